// Boundary candidate summaries in their stored form: every variant round
// trips, and a stored form that does not fit its constraint is refused.
#include "compiler/boundary_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/dynamic_compile.h"
#include "compiler/source_import.h"

namespace quenlor::compiler::boundary_candidates {
namespace boundary_candidates_test {

runtime::Constraint fixture() {
  // Ids 0..5 and 100; 7 is no token.
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "ba"}, {4, "c"}, {5, ""},
                                                   {100, "abc"}});
  auto c = compile_dynamic_from_source("root ::= \"ab\" | \"c\"", vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                       parse_ebnf_to_named, nullptr, {});
  if (!c) throw std::runtime_error(c.error().display());
  return c->primary();
}

std::vector<std::uint8_t> record(const BoundaryCandidateSummary& s) {
  std::vector<std::uint8_t> out;
  lexer::RecordWriter w(out);
  write_summary_record(s, w);
  return out;
}

Expected<BoundaryCandidateSummary, std::string> restored(const std::vector<std::uint8_t>& bytes,
                                                         const runtime::Constraint& c) {
  lexer::RecordReader in(bytes);
  auto wire = BoundaryCandidateSummaryWire::read_record(in);
  if (!wire) return Unexpected(std::move(wire.error()));
  EXPECT_EQ(in.remaining(), 0u);
  return restore_boundary_candidate_summary(std::move(*wire), c);
}

BoundaryCandidateSummary known(vocab::OriginalTokenSet tokens, SummaryPrecision precision) {
  BoundaryCandidateFingerprint f;
  for (std::uint8_t i = 0; i < 32; ++i) {
    f.component_semantics[i] = i;
    f.public_interface[i] = static_cast<std::uint8_t>(0x40 + i);
    f.vocabulary[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return {BoundaryCandidateSummary::Known{f, std::move(tokens), precision}};
}

TEST(BoundaryCandidateSummaryRecord, EveryVariantRoundTrips) {
  const runtime::Constraint c = fixture();
  std::vector<BoundaryCandidateSummary> summaries;
  for (std::uint8_t r = 0; r <= 7; ++r) {
    summaries.push_back({BoundaryCandidateSummary::Unknown{static_cast<SummaryUnavailable>(r)}});
  }
  summaries.push_back(known({}, SummaryPrecision::RegularUpperBound));
  summaries.push_back(known(vocab::OriginalTokenSet::from_sorted_unique({2, 3, 100}, 100),
                            SummaryPrecision::ContextRefinedUpperBound));
  summaries.push_back(
      known(vocab::OriginalTokenSet::all_byte_tokens_at_least_two(), SummaryPrecision::BudgetWidenedUpperBound));
  for (const BoundaryCandidateSummary& s : summaries) {
    const std::vector<std::uint8_t> bytes = record(s);
    auto back = restored(bytes, c);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(record(*back), bytes);
  }
  // A bit-set token set is stored as its ids and comes back as that list.
  const vocab::OriginalTokenSet dense = vocab::OriginalTokenSet::from_sorted_unique({0, 1, 2, 3, 4}, 4);
  ASSERT_TRUE(std::holds_alternative<vocab::OriginalTokenSet::Dense>(dense.form()));
  auto back = restored(record(known(dense, SummaryPrecision::RegularUpperBound)), c);
  ASSERT_TRUE(back) << back.error();
  const auto& k = std::get<BoundaryCandidateSummary::Known>(back->value);
  EXPECT_EQ(k.tokens.canonical_ids([](auto&&) {}), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(record(*back), record(known(dense, SummaryPrecision::RegularUpperBound)));
}

TEST(BoundaryCandidateSummaryRecord, RefusesWhatDoesNotFit) {
  const runtime::Constraint c = fixture();
  const auto error = [&](const std::vector<std::uint8_t>& bytes) {
    auto r = restored(bytes, c);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(error({0, 0, 0, 0, 8}), "invalid boundary summary unavailable code 8");
  const auto sparse = [](std::vector<std::uint32_t> ids, std::uint8_t precision) {
    std::vector<std::uint8_t> out = record(known({}, SummaryPrecision::RegularUpperBound));
    out.resize(out.size() - 5);  // the empty set's variant and the precision
    lexer::RecordWriter w(out);
    w.u32(1);
    w.u64(ids.size());
    for (const std::uint32_t id : ids) w.u32(id);
    w.u8(precision);
    return out;
  };
  EXPECT_EQ(error(sparse({2, 100}, 0)), "ok");
  EXPECT_EQ(error(sparse({3, 2}, 0)), "boundary summary sparse token IDs are not strictly sorted/unique");
  EXPECT_EQ(error(sparse({2, 2}, 0)), "boundary summary sparse token IDs are not strictly sorted/unique");
  EXPECT_EQ(error(sparse({2, 7}, 0)), "boundary summary token ID 7 is outside the artifact vocabulary");
  EXPECT_EQ(error(sparse({2}, 3)), "invalid boundary summary precision code 3");
  // A count far past the bytes fails before anything is reserved.
  std::vector<std::uint8_t> huge = sparse({}, 0);
  const std::uint64_t count = 1ull << 60;
  std::memcpy(huge.data() + huge.size() - 9, &count, 8);
  EXPECT_NE(error(huge), "ok");
}

}  // namespace boundary_candidates_test
}  // namespace quenlor::compiler::boundary_candidates

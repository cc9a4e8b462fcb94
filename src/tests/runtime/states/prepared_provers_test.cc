// Prepared master provers: the yes / no / unknown answers of the lookup over
// coverage rows and over quotient membership; the all-sources preparation in
// the rebuild, its yes answers checked against stepping every slice token
// through the tokenizer, its radii against the single-state search.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "runtime/artifact/quotient_radii.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/prepared_provers.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/artifact/slices/slice_radii.h"
#include "runtime/constraint/constraint.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime::artifact {
namespace {

using Rows = std::vector<std::vector<std::uint32_t>>;
using Answer = std::optional<bool>;
constexpr Answer kYes = true;
constexpr Answer kNo = false;
constexpr Answer kUnknown = std::nullopt;

PreparedMasterProverTables tables_of(Rows prover, Rows coverage, std::vector<std::uint32_t> complete) {
  PreparedMasterProverTables t;
  InternedTerminalRows p = intern_terminal_rows(std::move(prover));
  t.prover_row_ids = Table(std::move(p.row_ids));
  t.prover_offsets = Table(std::move(p.offsets));
  t.prover_terminals = Table(std::move(p.terminals));
  if (!coverage.empty()) {
    InternedTerminalRows c = intern_terminal_rows(std::move(coverage));
    t.coverage_row_ids = Table(std::move(c.row_ids));
    t.coverage_offsets = Table(std::move(c.offsets));
    t.coverage_terminals = Table(std::move(c.terminals));
  }
  t.safe_plus_complete_terminals = Table(std::move(complete));
  return t;
}

struct Question {
  std::uint32_t source, slot, terminal;
  Answer expected;
};

void expect_answers(const DynamicMaskVocab& vocab, const std::vector<Question>& questions) {
  for (const Question& q : questions) {
    EXPECT_EQ(vocab.prepared_master_proof_result(q.source, q.slot, q.terminal), q.expected)
        << "source " << q.source << " slot " << q.slot << " terminal " << q.terminal;
  }
}

TEST(PreparedMasterProofResult, CoverageRowsDecideWhatWasComputed) {
  DynamicMaskVocab vocab;
  expect_answers(vocab, {{0, 0, 1, kUnknown}, {0, 1, 1, kUnknown}});  // no tables: nothing is known
  // Rows 2s + slot for states 0 and 1.
  vocab.set_prepared_master_provers(tables_of({{1, 4}, {}, {4}, {1}}, {{1, 2, 4}, {1, 3}, {4, 5}, {}}, {2, 3, 7}));
  expect_answers(vocab, {
                            {0, 0, 1, kYes},
                            {0, 0, 4, kYes},
                            {0, 0, 2, kNo},       // computed, not proved
                            {0, 1, 1, kNo},       // computed, empty prover row
                            {0, 0, 7, kNo},       // not covered, but complete for the safe slot
                            {0, 1, 7, kUnknown},  // the whitespace slot never reads the complete list
                            {0, 0, 9, kUnknown},
                            {1, 0, 4, kYes},
                            {1, 0, 5, kNo},
                            {1, 0, 3, kNo},
                            {1, 1, 1, kUnknown},
                            {2, 0, 4, kUnknown},  // beyond the rows
                            {0, 2, 1, kUnknown},  // no such slot
                        });

  // Damaged tables never fail: a prover row without a valid range is a no, a
  // coverage row id past its offsets or rows past the coverage ids unknown.
  PreparedMasterProverTables t = vocab.prepared_master_provers();
  t.prover_row_ids = Table(std::vector<std::uint32_t>{0, 9, 0, 0});
  t.coverage_row_ids = Table(std::vector<std::uint32_t>{0, 0, 9});
  vocab.set_prepared_master_provers(t);
  expect_answers(vocab, {{0, 0, 1, kYes}, {0, 1, 1, kNo}, {1, 0, 4, kUnknown}, {1, 1, 1, kUnknown}});
  t.prover_offsets = Table(std::vector<std::uint32_t>{0, 2, 1, 99});
  vocab.set_prepared_master_provers(t);
  expect_answers(vocab, {{0, 0, 1, kYes}});
  t.prover_row_ids = Table(std::vector<std::uint32_t>{1, 2, 0, 0});
  vocab.set_prepared_master_provers(t);
  expect_answers(vocab, {{0, 0, 1, kNo}, {0, 1, 1, kNo}});  // a reversed range, a range past the terminals
}

// Terminals 2 and 3 are strings whose alphabets cover every safe token byte;
// 0 and 1 are one-byte literals without a quotient.
constexpr char kQuoted[] = "start: X A | Y B\nX: \"x\"\nY: \"y\"\nA: /\"[^\"]*\"/\nB: /\"a[^\"]*\"!/\n";

std::shared_ptr<const Constraint> compile_quoted() {
  const vocab::Vocab vocab =
      vocab::Vocab::create({{0, "x"}, {1, "y"}, {2, "\""}, {3, "ab"}, {4, "\"a"}, {5, "!"}, {6, "\\"}});
  return test_fixtures::compile_dynamic_fixture(kQuoted, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged)
      .shared_constraint(0);
}

TEST(PreparedMasterProofResult, WithoutCoverageRowsTheQuotientDecidesWhatWasComputed) {
  const auto c = compile_quoted();
  const lexer::Tokenizer& tok = *c->tokenizer;
  DynamicMaskVocab vocab = c->dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  vocab.prepare_runtime_projected_terminal_quotients(tok, base::U8Set::from_bytes("xyab!"), std::nullopt);
  const auto list = vocab.runtime_projected_terminal_quotients();
  ASSERT_TRUE(list);
  const auto it = std::find_if(list->begin(), list->end(), [](const auto& e) { return e.first == 2; });
  ASSERT_NE(it, list->end());
  const std::vector<std::uint32_t>& covered = it->second->full_states;
  ASSERT_GE(covered.size(), 2u);
  std::uint32_t outside = 0;
  while (std::binary_search(covered.begin(), covered.end(), outside)) ++outside;
  ASSERT_LT(outside, tok.num_states());

  Rows prover(2 * std::size_t{tok.num_states()});
  prover[2 * covered[0]] = {0, 2};  // terminal 0 has no quotient: its entry is never read
  prover[2 * outside] = {2};
  vocab.set_prepared_master_provers(tables_of(prover, {}, {}));
  expect_answers(vocab, {
                            {covered[0], 0, 2, kYes},
                            {covered[1], 0, 2, kNo},  // covered, not proved
                            {covered[0], 1, 2, kNo},  // covered, empty row
                            {outside, 0, 2, kUnknown},
                            {covered[0], 0, 0, kUnknown},
                        });
}

std::shared_ptr<const Constraint> compile(const char* lark, const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  return test_fixtures::compile_dynamic_fixture(lark, vocab::Vocab::create(tokens),
                                                glr::GlrTableConstruction::ExperimentalCoreMerged)
      .shared_constraint(0);
}

// The rebuild on a copy of `c` under the experiment switch; stderr is kept.
Constraint rebuilt(const Constraint& c, bool safe_radii, std::string& err) {
  test_support::ScopedEnv experiment("QUENLOR_EXPERIMENT_PREPARED_MASTER_PROVERS", "1");
  test_support::ScopedEnv radii("QUENLOR_EXPERIMENT_PREPARED_SAFE_RADII", safe_radii ? "1" : nullptr);
  test_support::ScopedEnv verify("QUENLOR_VERIFY_PREPARED_MASTER_PROVERS", "1");
  test_support::ScopedEnv profile("QUENLOR_PROFILE_PREPARED_MASTER_PROVERS", "1");
  Constraint out = c;
  out.dynamic_tables.dynamic_mask_vocab = DynamicMaskVocab();
  ::testing::internal::CaptureStderr();
  out.rebuild_dynamic_runtime_caches();
  err = ::testing::internal::GetCapturedStderr();
  return out;
}

// Whether `terminal` stays possible through every prefix of `bytes` read from
// lexer state `state`, stepping the tokenizer projected onto it.
bool keeps_terminal_alive(const lexer::Tokenizer& tok, std::uint32_t state, std::uint32_t terminal,
                          std::string_view bytes) {
  const std::uint32_t from[1] = {state};
  std::vector<std::uint32_t> states = lexer::terminal_projected_epsilon_closure(tok, from, terminal);
  std::uint64_t work = 0;
  for (const char byte : bytes) {
    if (states.empty()) return false;
    auto next = lexer::terminal_projected_step(tok, states, terminal, static_cast<std::uint8_t>(byte), work,
                                              std::numeric_limits<std::uint64_t>::max());
    if (!next) throw std::runtime_error("unbounded step refused");
    states = std::move(*next);
  }
  return !states.empty();
}

// A JSON-like language whose strings take escapes and whose blanks and
// comments are ignored, so that both slices have terminals to prove.
constexpr char kStrings[] =
    "start: value\n"
    "value: STRING | \"[\" [value (\",\" value)*] \"]\" | NUMBER\n"
    "STRING: /\"([^\"\\\\\\x00-\\x1f]|\\\\[\"\\\\nt])*\"/\n"
    "NUMBER: /[0-9]+/\n"
    "COMMENT: /#[^\\n]*/\n"
    "WS: /[ \\t\\n\\r]+/\n"
    "%ignore WS\n"
    "%ignore COMMENT\n";
const std::vector<std::pair<std::uint32_t, std::string>> kStringTokens{
    {0, "\""},   {1, "ab"},   {2, "a b"}, {3, "\\n"}, {4, "\\"}, {5, " "},   {6, "\n"},   {7, "  \t"},
    {8, "["},    {9, "]"},    {10, ","},  {11, "12"},  {12, "#"},  {13, "x\""}, {14, "\xc3\xa9"}, {15, "\r\n"},
    {16, "ab]"}, {17, "#c"}};

TEST(PreparedMasterProvers, EveryYesHoldsForEverySliceTokenAndRadiiMatchTheSearch) {
  const auto c = compile(kStrings, kStringTokens);
  std::string err;
  const Constraint built = rebuilt(*c, true, err);
  const DynamicMaskVocab& vocab = built.dynamic_tables.dynamic_mask_vocab;
  const lexer::Tokenizer& tok = *built.tokenizer;
  EXPECT_NE(err.find("[quenlor/profile][prepared_master_verify] verified="), std::string::npos) << err;
  EXPECT_NE(err.find(" mismatches=0 "), std::string::npos) << err;
  EXPECT_EQ(err.find("[quenlor/profile][prepared_master_verify] verified=0 "), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/profile][prepared_master_pair_work] jobs="), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/profile][prepared_master_provers] entries="), std::string::npos) << err;
  EXPECT_EQ(err.find("entries=0 "), std::string::npos) << err;

  const std::uint32_t slot_slices[2] = {kPreparedSafeSliceCacheId, kPreparedWhitespaceSliceCacheId};
  std::size_t yes[2] = {0, 0};
  std::size_t no = 0;
  for (std::uint32_t slot = 0; slot < 2; ++slot) {
    const lexer::VocabPartitionDfa& dfa = *vocab.llg_slice(slot_slices[slot])->dfa;
    std::vector<std::string> slice_tokens;
    for (const auto& [id, bytes] : kStringTokens) {
      if (dfa.accepts(bytes)) slice_tokens.push_back(bytes);
    }
    ASSERT_GE(slice_tokens.size(), 3u) << slot;
    for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
      for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
        const Answer a = vocab.prepared_master_proof_result(s, slot, t);
        if (a == kNo) ++no;
        if (a != kYes) continue;
        ++yes[slot];
        for (const std::string& token : slice_tokens) {
          EXPECT_TRUE(keeps_terminal_alive(tok, s, t, token)) << "state " << s << " terminal " << t << " token "
                                                               << token;
        }
      }
    }
  }
  EXPECT_GT(yes[0], 0u);
  EXPECT_GT(yes[1], 0u);
  EXPECT_GT(no, 0u);

  // Radii: per state the single-state search through the same quotient,
  // capped; zero radii are left out.
  const PreparedMasterProverTables& t = vocab.prepared_master_provers();
  const std::uint16_t cap = vocab.llg_master_max_safe_chars();
  ASSERT_GT(cap, 0);
  ASSERT_EQ(t.safe_radius_row_ids.size(), tok.num_states());
  const lexer::VocabPartitionDfa& safe = *vocab.llg_slice(kPreparedSafeSliceCacheId)->dfa;
  std::size_t radii = 0;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    const std::uint32_t row = t.safe_radius_row_ids[s];
    std::map<std::uint32_t, std::uint16_t> stored;
    for (std::uint32_t k = t.safe_radius_offsets[row]; k < t.safe_radius_offsets[row + 1]; ++k) {
      stored[t.safe_radius_entries[k].first] = t.safe_radius_entries[k].second;
    }
    for (std::uint32_t term = 0; term < tok.num_terminals(); ++term) {
      const auto q = vocab.projected_terminal_quotient(term, s);
      const std::optional<std::uint32_t> r =
          q ? quotient_slice_repeat_radius(*q, safe, s, cap, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
      const std::uint32_t expected = r ? *r : 0;
      const auto it = stored.find(term);
      EXPECT_EQ(it == stored.end() ? 0u : it->second, expected) << "state " << s << " terminal " << term;
      radii += expected != 0;
    }
  }
  EXPECT_GT(radii, 0u);
  EXPECT_TRUE(t.coverage_row_ids.empty());
  EXPECT_TRUE(t.safe_plus_complete_terminals.empty());
}

TEST(PreparedMasterProvers, SwitchesSlicesAndQuotientsDecideWhichTablesAreWritten) {
  // C gets a quotient (it covers the vocabulary's safe bytes "ab") but its
  // alphabet holds neither slice: its covered states answer no on both.
  const auto c = compile("start: A | C\nA: /\"[^\"]*\"/\nC: /[ab]+/\n", {{0, "ab"}, {1, "\""}, {2, "\n"}});
  std::string err;
  Constraint plain = rebuilt(*c, false, err);
  const DynamicMaskVocab& vocab = plain.dynamic_tables.dynamic_mask_vocab;
  const lexer::Tokenizer& tok = *plain.tokenizer;
  EXPECT_NE(err.find("[quenlor/profile][prepared_master_pair_work] jobs=4 "), std::string::npos) << err;
  EXPECT_TRUE(vocab.prepared_master_provers().safe_radius_row_ids.empty());  // radii need their own switch
  std::size_t c_covered = 0;
  std::size_t a_yes = 0;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      if (vocab.projected_terminal_quotient(1, s)) {
        ++c_covered;
        EXPECT_EQ(vocab.prepared_master_proof_result(s, slot, 1), kNo) << s;
      }
      a_yes += vocab.prepared_master_proof_result(s, slot, 0) == kYes;
    }
  }
  EXPECT_GT(c_covered, 0u);
  EXPECT_GT(a_yes, 0u);

  // Without the two slices nothing changes and nothing is counted.
  DynamicMaskVocab bare;
  const PreparedMasterProverTables before = vocab.prepared_master_provers();
  bare.set_prepared_master_provers(before);
  const PreparedMasterProverReport missing = bare.prepare_master_provers_all_sources(tok, {});
  EXPECT_FALSE(missing.slices_found);
  EXPECT_EQ(missing.entries, 0u);
  EXPECT_TRUE(bare.prepared_master_provers().prover_terminals.shares_storage_with(before.prover_terminals));

  // Without quotients every table is emptied.
  DynamicMaskVocab unquotiented = vocab;
  unquotiented.set_projected_terminal_quotients({});
  const PreparedMasterProverReport none = unquotiented.prepare_master_provers_all_sources(tok, {true, true, false});
  EXPECT_TRUE(none.slices_found);
  EXPECT_EQ(none.entries, 0u);
  EXPECT_EQ(unquotiented.prepared_master_provers().byte_size(), 0u);
  EXPECT_EQ(unquotiented.prepared_master_proof_result(0, 0, 0), kUnknown);

  // Rebuilt without the experiment switch: no tables.
  Constraint off = *c;
  off.dynamic_tables.dynamic_mask_vocab = DynamicMaskVocab();
  off.rebuild_dynamic_runtime_caches();
  EXPECT_EQ(off.dynamic_tables.dynamic_mask_vocab.prepared_master_provers().byte_size(), 0u);
}

// Forty string terminals among a hundred, so that the master gate (forced
// here) gives the tokenizer residual coordinates: each terminal's own DFA.
std::string many_strings() {
  std::string items, rules;
  for (int i = 0; i < 100; ++i) {
    items += (i == 0 ? "" : " | ") + std::string(i < 40 ? "S" : "T") + std::to_string(i);
    rules += i < 40 ? "S" + std::to_string(i) + ": /\"" + std::to_string(i) + "[^\"\\\\]*\"/\n"
                    : "T" + std::to_string(i) + ": /" + std::string(1, static_cast<char>('a' + i % 26)) +
                          std::to_string(i) + "[a-z]*/\n";
  }
  return "start: item+\nitem: " + items + "\n" + rules + "WS: /[ \\t]+/\n%ignore WS\n";
}
const std::vector<std::pair<std::uint32_t, std::string>> kManyTokens{
    {0, "\""}, {1, "ab"}, {2, "a b"}, {3, "1"}, {4, " "}, {5, "  \t"}, {6, "b2"}, {7, "x\""}, {8, "\xc3\xa9"},
    {9, "\"1"}, {10, "\\"}, {11, "z!"}, {12, "\t"}};

bool same_rows(const PreparedMasterProverTables& a, const PreparedMasterProverTables& b) {
  const auto eq = [](const auto& x, const auto& y) { return std::ranges::equal(x.span(), y.span()); };
  return eq(a.prover_row_ids, b.prover_row_ids) && eq(a.prover_offsets, b.prover_offsets) &&
         eq(a.prover_terminals, b.prover_terminals) && eq(a.coverage_row_ids, b.coverage_row_ids) &&
         eq(a.coverage_offsets, b.coverage_offsets) && eq(a.coverage_terminals, b.coverage_terminals) &&
         eq(a.safe_plus_complete_terminals, b.safe_plus_complete_terminals) &&
         eq(a.safe_radius_row_ids, b.safe_radius_row_ids) && eq(a.safe_radius_offsets, b.safe_radius_offsets) &&
         eq(a.safe_radius_entries, b.safe_radius_entries);
}

TEST(PreparedMasterProvers, FromResidualCoordinatesEveryYesHoldsForEverySliceToken) {
  test_support::ScopedEnv force("QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", "1");
  const auto c = compile(many_strings().c_str(), kManyTokens);
  const lexer::Tokenizer& tok = *c->tokenizer;
  ASSERT_NE(tok.terminal_residual_coordinates(), nullptr);
  const auto safe = runtime::compile_safe_slice();
  const auto whitespace = runtime::compile_whitespace_slice();
  std::vector<std::string> texts;
  for (const auto& [id, text] : kManyTokens) texts.push_back(text);
  const base::U8Set safe_bytes = runtime::llg_safe_slice_token_bytes(texts);
  const std::uint16_t cap = runtime::llg_master_max_safe_chars(texts);
  ASSERT_GT(cap, 0u);
  const std::uint32_t n = tok.num_states();
  const auto prepare = [&](DynamicMaskVocab& vocab, std::uint32_t states, std::uint16_t max_safe_chars) {
    return vocab.prepare_master_provers_from_residual_coordinates(tok, states, *safe, *whitespace, safe_bytes,
                                                                  max_safe_chars, {.verify_residual = true});
  };

  DynamicMaskVocab vocab;
  const std::optional<ResidualMasterProverCounts> counts = prepare(vocab, n, cap);
  ASSERT_TRUE(counts.has_value());
  EXPECT_GT(counts->entries, 0u);
  EXPECT_GT(counts->product_pairs, 0u);
  std::size_t yes = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t slot : {kPreparedSafeSlot, kPreparedWhitespaceSlot}) {
      const lexer::VocabPartitionDfa& slice = slot == kPreparedSafeSlot ? *safe : *whitespace;
      for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
        if (vocab.prepared_master_proof_result(s, slot, t) != kYes) continue;
        ++yes;
        for (const std::string& text : texts) {
          if (slice.accepts(text)) {
            EXPECT_TRUE(keeps_terminal_alive(tok, s, t, text)) << s << " " << slot << " " << t << " " << text;
          }
        }
      }
    }
  }
  EXPECT_GT(yes, 0u);
  const PreparedMasterProverTables& tables = vocab.prepared_master_provers();
  EXPECT_FALSE(tables.safe_plus_complete_terminals.empty());
  ASSERT_FALSE(tables.safe_radius_entries.empty());
  for (const auto& [terminal, radius] : tables.safe_radius_entries.span()) {
    EXPECT_GE(radius, 1u);
    EXPECT_LE(radius, cap);
  }

  // One thread gives the same tables, and so does a task group a failing
  // sibling has cancelled, whose loops would skip terminals' proofs.
  DynamicMaskVocab alone;
  tbb::task_arena(1).execute([&] { prepare(alone, n, cap); });
  EXPECT_TRUE(same_rows(alone.prepared_master_provers(), tables));
  DynamicMaskVocab cancelled;
  fork_safe::testing::in_cancelled_group([&] { prepare(cancelled, n, cap); });
  EXPECT_TRUE(same_rows(cancelled.prepared_master_provers(), tables));

  // No cap: the same proofs, no radii, nothing complete.
  DynamicMaskVocab uncapped;
  ASSERT_TRUE(prepare(uncapped, n, 0).has_value());
  const PreparedMasterProverTables& without = uncapped.prepared_master_provers();
  EXPECT_TRUE(without.safe_radius_entries.empty());
  EXPECT_TRUE(without.safe_plus_complete_terminals.empty());
  EXPECT_TRUE(std::ranges::equal(without.prover_terminals.span(), tables.prover_terminals.span()));

  // Sources from the bound on keep empty rows: no proof there.
  DynamicMaskVocab bounded;
  ASSERT_TRUE(prepare(bounded, 1, cap).has_value());
  for (std::uint32_t s = 1; s < n; ++s) {
    for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
      EXPECT_NE(bounded.prepared_master_proof_result(s, kPreparedSafeSlot, t), kYes);
    }
  }

  // Without residual coordinates: none, and the tables stay as they were;
  // no states: nothing proved, the tables kept too.
  const auto plain = compile(kStrings, kStringTokens);
  ASSERT_EQ(plain->tokenizer->terminal_residual_coordinates(), nullptr);
  DynamicMaskVocab kept = vocab;
  EXPECT_EQ(kept.prepare_master_provers_from_residual_coordinates(*plain->tokenizer, plain->tokenizer->num_states(),
                                                                   *safe, *whitespace, safe_bytes, cap,
                                                                   {.verify_residual = true}),
            std::nullopt);
  EXPECT_TRUE(same_rows(kept.prepared_master_provers(), tables));
  const std::optional<ResidualMasterProverCounts> none = prepare(kept, 0, cap);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->entries, 0u);
  EXPECT_TRUE(same_rows(kept.prepared_master_provers(), tables));
}

}  // namespace
}  // namespace quenlor::runtime::artifact

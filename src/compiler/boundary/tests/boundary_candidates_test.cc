// Boundary candidate summaries in their stored form: every variant round
// trips, and a stored form that does not fit its constraint is refused.
#include "compiler/boundary/candidates/candidates.h"

#include <gtest/gtest.h>

#include <blake3.h>

#include <algorithm>
#include <latch>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/tail.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "compiler/import/static_import.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/vocab/content_digest.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/source_import.h"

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
  base::RecordWriter w(out);
  write_summary_record(s, w);
  return out;
}

Expected<BoundaryCandidateSummary, std::string> restored(const std::vector<std::uint8_t>& bytes,
                                                         const runtime::Constraint& c) {
  base::RecordReader in(bytes);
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
    base::RecordWriter w(out);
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

// Tokens some proper prefix of which ends one of `texts`: their bytes begin
// inside the component and go on past its end.
std::set<std::uint32_t> crossing(const std::vector<std::pair<std::uint32_t, std::string>>& tokens,
                                 const std::vector<std::string>& texts) {
  std::set<std::uint32_t> out;
  for (const auto& [id, bytes] : tokens) {
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::string u = bytes.substr(0, cut);
      for (const std::string& w : texts) {
        if (w.size() >= u.size() && w.compare(w.size() - u.size(), u.size(), u) == 0) out.insert(id);
      }
    }
  }
  return out;
}

TEST(BoundaryCandidateScan, ContainsEveryCrossingToken) {
  struct Case {
    const char* grammar;
    std::vector<std::string> texts;  // every text, or enough of an infinite language
  };
  const Case cases[] = {
      {"root ::= \"ab\" | \"c\"", {"ab", "c"}},
      {"root ::= \"ab\" \"cd\" | \"b\"", {"abcd", "b"}},
      {"root ::= x \"a\"?\nx ::= \"b\" | \"cc\"", {"b", "ba", "cc", "cca"}},
      {"root ::= \"a\"+", {"a", "aa", "aaa", "aaaa"}},
      {"root ::= \"(\" root \")\" | \"x\"", {"x", "(x)", "((x))", "(((x)))"}},
  };
  std::mt19937 rng(11);
  for (const int size : {60, 3000}) {
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::set<std::string> seen;
    for (const char c : std::string("abcdx()")) {
      tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), std::string(1, c));
      seen.insert(std::string(1, c));
    }
    while (tokens.size() < static_cast<std::size_t>(size)) {
      std::string w;
      for (std::uint32_t n = 2 + rng() % 5; n > 0; --n) w.push_back("abcdx()"[rng() % 7]);
      if (seen.insert(w).second) tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), w);
    }
    const vocab::Vocab vocab = vocab::Vocab::create(tokens);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.grammar) + " over " + std::to_string(size) + " tokens");
      std::vector<runtime::Constraint> roads;
      auto dynamic = compile_dynamic_from_source(c.grammar, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                 parse_ebnf_to_named, nullptr, {});
      ASSERT_TRUE(dynamic) << dynamic.error().display();
      roads.push_back(dynamic->primary());
      auto fixed = compile_from_source(c.grammar, vocab, "ebnf", glr::GlrTableConstruction::ExperimentalCoreMerged,
                                       parse_ebnf_to_named, nullptr, {});
      ASSERT_TRUE(fixed) << fixed.error().display();
      roads.push_back(std::move(*fixed));
      const std::set<std::uint32_t> want = crossing(tokens, c.texts);
      for (const runtime::Constraint& k : roads) {
        auto rules = boundary_tail::retained_table_rules(k);
        ASSERT_TRUE(rules) << rules.error();
        const BoundaryCandidateSummary got = scan_boundary_candidates(k, vocab, *rules, {});
        const auto& known = std::get<BoundaryCandidateSummary::Known>(got.value);
        std::vector<std::uint32_t> ids = known.tokens.canonical_ids([&](auto&& f) {
          for (const auto& [id, bytes] : tokens) f(id, std::string_view(bytes));
        });
        const std::set<std::uint32_t> found(ids.begin(), ids.end());
        for (const std::uint32_t id : want) EXPECT_TRUE(found.contains(id)) << tokens[id].second;
        // Not everything either: a token must start with a byte the
        // grammar can write.
        std::set<char> written;
        for (const std::string& w : c.texts) written.insert(w.begin(), w.end());
        for (const std::uint32_t id : found) {
          EXPECT_GE(tokens[id].second.size(), 2u) << tokens[id].second;
          EXPECT_TRUE(written.contains(tokens[id].second[0])) << tokens[id].second;
        }
        if (size == 60) EXPECT_EQ(known.precision, SummaryPrecision::RegularUpperBound);
        // The stored summary (R1 here) holds every crossing token too.
        const BoundaryCandidateSummary stored = boundary_candidate_summary(k, vocab);
        const auto* summary = std::get_if<BoundaryCandidateSummary::Known>(&stored.value);
        ASSERT_NE(summary, nullptr);
        const std::vector<std::uint32_t> r1_ids = summary->tokens.canonical_ids([&](auto&& f) {
          for (const auto& [id, bytes] : tokens) f(id, std::string_view(bytes));
        });
        for (const std::uint32_t id : want) {
          EXPECT_TRUE(std::binary_search(r1_ids.begin(), r1_ids.end(), id)) << tokens[id].second;
        }
      }
    }
  }
}

TEST(BoundaryCandidateScan, SpentStepsWidenTheGroupsLeft) {
  // Every token over {a, b} up to 12 bytes: a trie of 8,190 nodes that never
  // leaves the word before "c", walked from two states, passes the budget.
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::size_t len = 1; len <= 12; ++len) {
    for (std::uint32_t bits = 0; bits < (1u << len); ++bits) {
      std::string w;
      for (std::size_t i = 0; i < len; ++i) w.push_back((bits >> i) & 1 ? 'b' : 'a');
      tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), w);
    }
  }
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  auto c = compile_dynamic_from_source("start: W \"c\"\nW: /[ab]+/\n", vocab,
                                       glr::GlrTableConstruction::ExperimentalCoreMerged, parse_lark_to_named, nullptr,
                                       {});
  ASSERT_TRUE(c) << c.error().display();
  auto rules = boundary_tail::retained_table_rules(c->primary());
  ASSERT_TRUE(rules) << rules.error();
  const BoundaryCandidateSummary got = scan_boundary_candidates(c->primary(), vocab, *rules, {});
  const auto& known = std::get<BoundaryCandidateSummary::Known>(got.value);
  EXPECT_EQ(known.precision, SummaryPrecision::BudgetWidenedUpperBound);
  std::vector<std::uint32_t> ids = known.tokens.canonical_ids([](auto&&) {});
  // Widened groups keep their longer tokens, never a one-byte one; the
  // largest tokens, visited last, are all in.
  for (const std::uint32_t id : ids) EXPECT_GE(tokens[id].second.size(), 2u);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), tokens.back().first) != ids.end());
}

Digest blake3_of(const std::vector<std::uint8_t>& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(BoundaryFingerprint, LeafDigests) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}});
  auto compiled = compile_dynamic_from_source("root ::= \"ab\" | \"c\"", vocab,
                                              glr::GlrTableConstruction::ExperimentalCoreMerged, parse_ebnf_to_named,
                                              nullptr, {});
  ASSERT_TRUE(compiled) << compiled.error().display();
  const runtime::Constraint c = compiled->primary();
  auto f = fingerprint_for_constraint_with_component_queries(c, vocab);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->algorithm_version, 5);
  EXPECT_EQ(f->vocabulary, vocab::vocab_content_digest(vocab));

  // The transcripts by hand: domain texts with their NUL, little-endian
  // integers, 0xFFFFFFFF for no ignore terminal.
  std::vector<std::uint8_t> semantics;
  append(semantics, "quenlor-boundary-component-semantics-v2-leaf");
  semantics.push_back(0);
  EXPECT_EQ(semantics.size(), 45u);
  {
    base::RecordWriter w(semantics);
    grammar::write_rules_record(*boundary_tail::retained_table_rules(c), w);
    ASSERT_TRUE(lexer::write_exprs_record(*c.tokenizer->exprs(), w));
  }
  ASSERT_FALSE(c.ignore_terminal);
  append_le(semantics, 0xFFFFFFFFu, 4);
  for (const std::uint32_t s : c.retained_table().skip_terminals) append_le(semantics, s, 4);
  for (const std::uint32_t t : c.parser_control_terminals()) append_le(semantics, t, 4);
  EXPECT_EQ(f->component_semantics, blake3_of(semantics));
  std::vector<std::uint8_t> interface;
  append(interface, "quenlor-boundary-public-interface-v2-leaf");
  interface.push_back(0);
  EXPECT_EQ(interface.size(), 42u);
  EXPECT_EQ(f->public_interface, blake3_of(interface));

  // A slot's name is interface, not semantics; its order is neither.
  runtime::Constraint one = c, two = c, swapped = c, renamed = c;
  one.composition.late_grammar_slots = {{"g", 0}, {"h", 1}};
  swapped.composition.late_grammar_slots = {{"h", 1}, {"g", 0}};
  renamed.composition.late_grammar_slots = {{"g", 0}, {"k", 1}};
  const auto fp = [&](const runtime::Constraint& k) { return *fingerprint_for_constraint_with_component_queries(k, vocab); };
  EXPECT_EQ(fp(one), fp(swapped));
  EXPECT_EQ(fp(one).component_semantics, fp(renamed).component_semantics);
  EXPECT_NE(fp(one).public_interface, fp(renamed).public_interface);
  std::vector<std::uint8_t> slots = interface;
  for (const auto& [name, terminal] : {std::pair<std::string_view, std::uint32_t>{"g", 0}, {"h", 1}}) {
    append_le(slots, name.size(), 8);
    append(slots, name);
    append_le(slots, terminal, 4);
  }
  EXPECT_EQ(fp(one).public_interface, blake3_of(slots));
  EXPECT_TRUE(public_interface_matches(swapped, fp(one)));
  EXPECT_FALSE(public_interface_matches(renamed, fp(one)));

  // A special token with bytes is semantics only; one without bytes (id 9)
  // or on a slot's terminal is interface too. Their order changes nothing.
  runtime::Constraint bytes_token = c, byteless = c, reordered = c;
  bytes_token.special_token_terminals = {{0, 2}};
  byteless.special_token_terminals = {{0, 9}, {1, 2}};
  reordered.special_token_terminals = {{1, 2}, {0, 9}};
  EXPECT_NE(fp(bytes_token).component_semantics, f->component_semantics);
  EXPECT_EQ(fp(bytes_token).public_interface, f->public_interface);
  EXPECT_NE(fp(byteless).public_interface, f->public_interface);
  EXPECT_EQ(fp(byteless), fp(reordered));
  two.special_token_terminals = {{0, 2}};
  two.composition.late_grammar_slots = {{"g", 0}};
  runtime::Constraint slot_only = c;
  slot_only.composition.late_grammar_slots = {{"g", 0}};
  EXPECT_NE(fp(two).public_interface, fp(slot_only).public_interface);

  // Another vocabulary content, another digest; no expressions, no print.
  const vocab::Vocab other = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "d"}});
  EXPECT_NE(fingerprint_for_constraint_with_component_queries(c, other)->vocabulary, f->vocabulary);
}

// ---- The summary driver.

TEST(BoundaryCandidateIdsR1, TailBytesBeforeTheLastOne) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "ab"}, {1, "ba"}, {2, "b"}, {3, "xbx"}, {4, ""}});
  base::U8Set tail;
  tail.insert('b');
  for (const bool scan : {false, true}) {
    std::optional<test_support::ScopedEnv> off;
    if (scan) off.emplace("QUENLOR_DISABLE_BOUNDARY_R1_TRIE_MAP", "1");
    EXPECT_EQ(candidate_ids_for_r1(vocab, tail, BoundarySettings::read()), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_TRUE(candidate_ids_for_r1(vocab, {}, BoundarySettings::read()).empty());
  }
}

// The definition: ids of the entries with a byte of `tail` before their
// last byte, in id order.
std::vector<std::uint32_t> r1_candidates_by_definition(const vocab::Vocab& vocab, const base::U8Set& tail) {
  std::vector<std::uint32_t> expected;
  vocab.for_each([&](vocab::TokenId id, std::string_view text) {
    for (std::size_t k = 0; k + 1 < text.size(); ++k) {
      if (tail.contains(static_cast<std::uint8_t>(text[k]))) {
        expected.push_back(id);
        return;
      }
    }
  });
  return expected;
}

// Every road (the byte postings, built when the prepared trie is missing or
// declines and then kept with the vocabulary; the trie; the scan) against
// the definition, on random vocabularies with sparse ids, empty and one-byte
// tokens, and tails from empty to every byte.
TEST(BoundaryCandidateIdsR1, EveryRoadMatchesTheDefinition) {
  std::mt19937 rng(7);
  const std::string alphabet = std::string("ab ,\"}\x00\xff", 8);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    const int count = round < 6 ? 40 : 600;
    for (int i = 0; i < count; ++i) {
      std::string text(rng() % 6, '\0');
      for (char& c : text) c = alphabet[rng() % alphabet.size()];
      pairs.emplace_back(static_cast<vocab::TokenId>(i * 3 + rng() % 3), std::move(text));
    }
    const vocab::Vocab vocab = vocab::Vocab::create(pairs);
    // Half the vocabularies carry the prepared trie, whose budget a large
    // tail exceeds on the larger ones.
    if (round % 2 == 1) (void)runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    for (int query = 0; query < 6; ++query) {
      base::U8Set tail;
      for (char c : alphabet) {
        if (query == 5 || rng() % 3 == 0) tail.insert(static_cast<std::uint8_t>(c));
      }
      const std::vector<std::uint32_t> expected = r1_candidates_by_definition(vocab, tail);
      EXPECT_EQ(candidate_ids_for_r1(vocab, tail, BoundarySettings::read()), expected) << round << " " << query;
      test_support::ScopedEnv scan("QUENLOR_DISABLE_BOUNDARY_R1_TRIE_MAP", "1");
      EXPECT_EQ(candidate_ids_for_r1(vocab, tail, BoundarySettings::read()), expected) << round << " " << query;
    }
  }
}

// First tails asked at once on a fresh vocabulary with no prepared trie:
// each thread may build the postings and one is kept; every answer (ids past
// 2^21 included) is the definition's, as is every later one from the kept
// postings.
TEST(BoundaryCandidateIdsR1, RacingFirstTailsAgreeWithTheDefinition) {
  std::mt19937 rng(11);
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (int i = 0; i < 60000; ++i) {
    std::string text(rng() % 9, '\0');
    for (char& c : text) c = static_cast<char>("xyz{}\"\n\x80"[rng() % 8]);
    pairs.emplace_back(static_cast<vocab::TokenId>(i * 100 + rng() % 100), std::move(text));
  }
  const vocab::Vocab vocab = vocab::Vocab::create(pairs);
  ASSERT_GT(vocab.max_token_id(), 1u << 21);
  constexpr int kThreads = 8;
  std::vector<base::U8Set> tails(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (const char c : std::string("xyz{}\"\n\x80", 8)) {
      if ((t + static_cast<unsigned char>(c)) % 3 != 0) tails[t].insert(static_cast<std::uint8_t>(c));
    }
  }
  std::vector<std::vector<std::uint32_t>> answers(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      answers[t] = candidate_ids_for_r1(vocab, tails[t], BoundarySettings::read());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<std::uint32_t> expected = r1_candidates_by_definition(vocab, tails[t]);
    EXPECT_EQ(answers[t], expected) << t;
    EXPECT_EQ(candidate_ids_for_r1(vocab, tails[t], BoundarySettings::read()), expected) << t;
  }
}

TEST(BoundaryCandidateSummaryDriver, CellRules) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "ba"}, {4, "c"}, {100, "abc"}});
  auto compiled = compile_dynamic_from_source("root ::= \"ab\" | \"c\"", vocab,
                                              glr::GlrTableConstruction::ExperimentalCoreMerged, parse_ebnf_to_named,
                                              nullptr, {});
  ASSERT_TRUE(compiled) << compiled.error().display();
  const runtime::Constraint base = compiled->primary();
  auto ids_of = [&](const BoundaryCandidateSummary& s) -> std::vector<std::uint32_t> {
    const auto* known = std::get_if<BoundaryCandidateSummary::Known>(&s.value);
    if (!known) return {9999};
    return known->tokens.canonical_ids([&](auto&& f) {
      for (std::size_t i = 0; i < vocab.entries().size(); ++i) f(vocab.entries().id_at(i), vocab.entries().bytes_at(i));
    });
  };
  auto reason_of = [](const BoundaryCandidateSummary* s) -> std::optional<SummaryUnavailable> {
    if (!s) return std::nullopt;
    if (const auto* u = std::get_if<BoundaryCandidateSummary::Unknown>(&s->value)) return u->reason;
    return std::nullopt;
  };
  auto with_cell = [](runtime::Constraint c, BoundaryCandidateSummary s) {
    c.composition.boundary_candidate_summary.get_or_init([&] { return s; });
    return c;
  };
  // "ba" and "abc" go on past the end of "ab"; R1's tail bytes {b, c} name them.
  const std::vector<std::uint32_t> fresh{3, 100};

  // An empty cell is filled with what is returned.
  runtime::Constraint empty = base;
  EXPECT_EQ(ids_of(boundary_candidate_summary(empty, vocab)), fresh);
  ASSERT_NE(empty.composition.boundary_candidate_summary.get(), nullptr);
  EXPECT_EQ(ids_of(*empty.composition.boundary_candidate_summary.get()), fresh);

  // Disabled answers as it is; another reason recomputes, the cell unchanged.
  const runtime::Constraint disabled = with_cell(base, {BoundaryCandidateSummary::Unknown{SummaryUnavailable::Disabled}});
  const BoundaryCandidateSummary still = boundary_candidate_summary(disabled, vocab);
  EXPECT_EQ(reason_of(&still), SummaryUnavailable::Disabled);
  runtime::Constraint deferred = with_cell(base, {BoundaryCandidateSummary::Unknown{SummaryUnavailable::Deferred}});
  EXPECT_EQ(ids_of(boundary_candidate_summary(deferred, vocab)), fresh);
  EXPECT_EQ(reason_of(deferred.composition.boundary_candidate_summary.get()), SummaryUnavailable::Deferred);

  // A stored Known whose fingerprint matches comes back as stored (its
  // tokens are not what R1 would give); another vocabulary recomputes.
  auto fingerprint = fingerprint_for_constraint_with_component_queries(base, vocab);
  ASSERT_TRUE(fingerprint);
  const runtime::Constraint stored = with_cell(
      base, {BoundaryCandidateSummary::Known{*fingerprint, vocab::OriginalTokenSet::from_sorted_unique({1}, 100),
                                             SummaryPrecision::RegularUpperBound}});
  EXPECT_EQ(ids_of(boundary_candidate_summary(stored, vocab)), (std::vector<std::uint32_t>{1}));
  // Token 4 becomes "cc", which R1's tail byte c names.
  const vocab::Vocab changed =
      vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "ba"}, {4, "cc"}, {100, "abc"}});
  EXPECT_EQ(ids_of(boundary_candidate_summary(stored, changed)), (std::vector<std::uint32_t>{3, 4, 100}));

  // With a cached saved body the cell stays empty.
  runtime::Constraint cached = base;
  cached.saved.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>();
  EXPECT_EQ(ids_of(boundary_candidate_summary(cached, vocab)), fresh);
  EXPECT_EQ(cached.composition.boundary_candidate_summary.get(), nullptr);

  // No rules to read: a template parser without its link grammar.
  runtime::Constraint bare;
  bare.template_parser = std::make_shared<runtime::TemplateParser>();
  const BoundaryCandidateSummary missing = boundary_candidate_summary(bare, vocab);
  EXPECT_EQ(reason_of(&missing), SummaryUnavailable::MissingGrammarMetadata);

  // Persisting replaces the old value and drops the cached body.
  deferred.saved.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>();
  persist_boundary_candidate_summary(deferred, vocab);
  EXPECT_EQ(deferred.saved.serialized_artifact_cache, nullptr);
  ASSERT_NE(deferred.composition.boundary_candidate_summary.get(), nullptr);
  EXPECT_EQ(ids_of(*deferred.composition.boundary_candidate_summary.get()), fresh);
}

TEST(PersistedBoundaryCandidateIds, ServeOnlyTheirGrammarAndVocabulary) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "ba"}, {4, "c"}, {100, "abc"}});
  auto compile = [&](const char* grammar, const vocab::Vocab& v) {
    auto compiled = compile_dynamic_from_source(grammar, v, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                parse_ebnf_to_named, nullptr, {});
    if (!compiled) throw std::runtime_error(compiled.error().display());
    return compiled->primary();
  };
  const runtime::Constraint base = compile("root ::= \"ab\" | \"c\"", vocab);
  EXPECT_EQ(persisted_boundary_candidate_ids(base, vocab), std::nullopt);

  runtime::Constraint installed = base;
  EXPECT_EQ(install_precomputed_boundary_candidate_ids(installed, vocab, {100, 3, 3}, false), std::nullopt);
  EXPECT_EQ(persisted_boundary_candidate_ids(installed, vocab), (std::vector<std::uint32_t>{3, 100}));
  EXPECT_EQ(install_precomputed_boundary_candidate_ids(installed, vocab, {3}, true),
            "boundary candidate summary was already installed");

  auto with_summary = [](runtime::Constraint c, BoundaryCandidateSummary s) {
    c.composition.boundary_candidate_summary.get_or_init([&] { return s; });
    return c;
  };
  const BoundaryCandidateSummary& stored = *installed.composition.boundary_candidate_summary.get();
  BoundaryCandidateSummary old_version = stored;
  std::get<BoundaryCandidateSummary::Known>(old_version.value).fingerprint.algorithm_version = 4;
  runtime::Constraint absent_id = base;
  ASSERT_EQ(install_precomputed_boundary_candidate_ids(absent_id, vocab, {3, 7}, false), std::nullopt);
  const vocab::Vocab changed = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "ba"}, {4, "cc"}, {100, "abc"}});
  struct Case {
    const char* name;
    runtime::Constraint constraint;
    const vocab::Vocab* vocab;
  };
  const Case none[] = {
      {"another vocabulary", installed, &changed},
      {"version 4", with_summary(base, old_version), &vocab},
      // Same interface, other grammar: the semantics digest differs.
      {"another grammar", with_summary(compile("root ::= \"ab\" | \"cb\"", vocab), stored), &vocab},
      {"an id outside the vocabulary", absent_id, &vocab},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(persisted_boundary_candidate_ids(c.constraint, *c.vocab), std::nullopt);
  }

  runtime::Constraint bare;
  bare.template_parser = std::make_shared<runtime::TemplateParser>();
  EXPECT_EQ(install_precomputed_boundary_candidate_ids(bare, vocab, {3}, false),
            "cannot fingerprint precomputed boundary summary: MissingGrammarMetadata");
}

}  // namespace boundary_candidates_test
}  // namespace quenlor::compiler::boundary_candidates

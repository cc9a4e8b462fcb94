// The mask a commit carries over: on random walks every carried mask is the
// mask computed afresh, and the carry-over switches change no mask; the
// parser-relative proof's profile lines, budget, equality cache and the
// roads that never carry.
#include "runtime/state/commit_reuse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/synthetic_vocab.h"
#include "tests/runtime/states/test_grammars.h"
#include "tests/runtime/states/union_fixture.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::runtime {
namespace {

using test_fixtures::byte_vocab;
using test_fixtures::compile_primary;
using test_fixtures::Pairs;
using test_support::ScopedEnv;

constexpr const char* kValidate = "QUENLOR_VALIDATE_COMMIT_MASK_REUSE";
constexpr const char* kNoParserRelative = "QUENLOR_DISABLE_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE";
constexpr const char* kNoProjection = "QUENLOR_DISABLE_DYNAMIC_MASK_PROJECTION_COMMIT_REUSE";
constexpr const char* kProfile = "QUENLOR_PROFILE_DYNAMIC_MASK_COMMIT_REUSE";
constexpr const char* kMaxSteps = "QUENLOR_DYNAMIC_MASK_PARSER_RELATIVE_COMMIT_REUSE_MAX_STEPS";

// Inside a bounded string every letter moves the lexer to the next count
// state; tokens far shorter than the bound cannot tell those apart.
constexpr const char* kBoundedStrings = R"(start: "s" STRING ("," STRING)*
STRING: /"[a-z]{0,40}"/
)";

constexpr const char* kJson = test_fixtures::kJsonGrammar;
constexpr const char* kAssign = test_fixtures::kAssignGrammar;

constexpr const char* kLines = R"(start: line+
line: WORD (" " WORD)* "\n" | COMMENT "\n"
WORD: /[a-z0-9]+/
COMMENT: /#[^\n]*/
)";

constexpr const char* kCLike = R"G(start: item*
item: "int" NAME "=" expr ";" | NAME "(" [expr ("," expr)*] ")" ";"
expr: NAME | NUMBER | STRING | expr "+" expr
NAME: /[a-z_][a-z0-9_]*/
NUMBER: /[0-9]+/
STRING: /"([^"\\]|\\.)*"/
COMMENT: /\/\*([^*]|\*+[^*\/])*\*+\//
%ignore COMMENT
%ignore /[ \n]+/
)G";


std::vector<std::uint32_t> allowed(const std::vector<std::uint32_t>& mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t w = 0; w < mask.size(); ++w) {
    for (std::uint32_t bits = mask[w]; bits != 0; bits &= bits - 1) out.push_back(w * 32 + std::countr_zero(bits));
  }
  return out;
}

// Whether the state's cached mask belongs to its current generation.
bool cache_is_current(const ConstraintState& state) {
  std::lock_guard lock(state.mask_cache_mutex());
  return state.mask_cache_locked().has_value() && state.mask_cache_locked()->generation == state.generation();
}

void commit_text(ConstraintState& state, std::string_view text) {
  for (const char c : text) {
    (void)state.mask();
    ASSERT_FALSE(state.commit_token(static_cast<unsigned char>(c)).has_value()) << text;
  }
}

TEST(CommitMaskReuse, CarriedMasksAreTheMasksOfTheNewStacks) {
  // Two states walk the same random token paths: one carries masks over
  // with every carried mask recomputed and compared, the other carries only
  // identical stacks. Their masks agree at every prefix, and the first
  // carries more.
  struct Case {
    const char* name;
    const char* grammar;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"bounded-strings", kBoundedStrings, {"\"abc", "def", "ghijkl\"", ",\"", "\",", "xyz"}},
      {"json", kJson, {"{\"", "\":", "\"a", "bc\"", "true", "null", ", ", "[1", "]}", "  ", "\\\"", "long", "word"}},
      {"assign", kAssign, {"if", " if", "ab", " =", ";", "x "}},
      {"lines", kLines, {"word", " the", "\n#", "comment", "ab\n", "12"}},
      {"c-like", kCLike, {"int", " x", " =", "/*", "*/", "**", " comment", "\"str", "ing\"", "f(", ");", "+"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs tokens = byte_vocab(c.words);
    const std::shared_ptr<Constraint> constraint = compile_primary(c.grammar, tokens);
    testing::SplitMix64 rng(17);
    std::size_t carried = 0;
    std::size_t carried_plain = 0;
    for (int walk = 0; walk < 6; ++walk) {
      // A state reads its switches where it starts.
      ConstraintState reused = [&] {
        const ScopedEnv validate(kValidate, "1");
        return start_dynamic(constraint);
      }();
      ConstraintState plain = [&] {
        const ScopedEnv no_relative(kNoParserRelative, "1");
        const ScopedEnv no_projection(kNoProjection, "1");
        return start_dynamic(constraint);
      }();
      for (int step = 0; step < 60; ++step) {
        const std::vector<std::uint32_t> mask = reused.mask();
        ASSERT_EQ(mask, plain.mask()) << "step " << step;
        const std::vector<std::uint32_t> ids = allowed(mask);
        if (ids.empty()) break;
        // Long strings and comments are where the proofs matter: bias the
        // walk towards letters.
        std::uint32_t id = ids[rng.below(ids.size())];
        for (const std::uint32_t letter : ids) {
          if (letter >= 'a' && letter <= 'z' && rng.below(3) == 0) id = letter;
        }
        ASSERT_FALSE(reused.commit_token(id).has_value());
        carried += cache_is_current(reused);
        ASSERT_FALSE(plain.commit_token(id).has_value());
        carried_plain += cache_is_current(plain);
      }
    }
    EXPECT_GE(carried, carried_plain);
    if (std::string_view(c.name) == "bounded-strings") EXPECT_GT(carried, carried_plain);
  }
}

// Commits `text` byte by byte from a fresh state (a mask before each
// commit, every carried mask validated) and returns the profile lines
// printed; `keep` receives the state.
std::string proof_lines(const std::shared_ptr<Constraint>& constraint, std::string_view text,
                        ConstraintState* keep = nullptr) {
  const ScopedEnv profile(kProfile, "");
  const ScopedEnv validate(kValidate, "1");
  ConstraintState state = start_dynamic(constraint);
  ::testing::internal::CaptureStderr();
  commit_text(state, text);
  std::string lines = ::testing::internal::GetCapturedStderr();
  if (keep != nullptr) *keep = std::move(state);
  return lines;
}

using test_support::count_of;

TEST(CommitMaskReuse, ProofOutcomesAndTheirLines) {
  // A fresh constraint per run: the result cache it shares between its
  // states would otherwise answer the second run before any proof.
  const auto fresh = [] { return compile_primary(kBoundedStrings, byte_vocab({})); };
  struct Case {
    const char* name;
    std::optional<std::string> max_steps;
    std::string text;
    std::string expected;  // the result every proof line of the string body shows
  };
  // Inside `s"abc...`: each letter moves the lexer to the next count state.
  const std::vector<Case> cases = {
      {"default budget", std::nullopt, "s\"abcdef", "result=equal"},
      {"budget 0", "0", "s\"abcdef", "result=decline reason=budget"},
      {"unparsable budget", "12x", "s\"abcdef", "result=equal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv steps(kMaxSteps, c.max_steps);
    const std::string lines = proof_lines(fresh(), c.text);
    // "a" through "f" each run one proof.
    EXPECT_EQ(count_of(lines, "[quenlor/profile][parser_relative_commit_reuse]"), 6u) << lines;
    EXPECT_EQ(count_of(lines, c.expected), 6u) << lines;
  }
  // A second string under other stacks but the same admitted terminals
  // finds its pairs in the cache.
  const std::string lines = proof_lines(fresh(), "s\"abc\",\"abc");
  EXPECT_EQ(count_of(lines, "result=equal"), 3u) << lines;
  EXPECT_EQ(count_of(lines, "result=cache_hit"), 3u) << lines;
  {
    // Shared observation classes lower the budget to 256 bytes; a walk
    // longer than that (the words below) ends in the class proof.
    std::vector<std::string> words;
    for (char c = 'a'; c <= 'z'; ++c) words.push_back(std::string(3, c));
    for (char c = 'a'; c <= 'z'; ++c) words.push_back(std::string(1, c) + "xy");
    const std::shared_ptr<Constraint> constraint = compile_primary(kBoundedStrings, byte_vocab(words));
    const auto& names = constraint->terminal_display_names;
    const auto string = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), "STRING") - names.begin());
    artifact::DynamicMaskVocab::TerminalObservationClasses table;
    table.emplace_back(string,
                       std::make_shared<const std::vector<std::uint32_t>>(constraint->tokenizer->num_states(), 1u));
    constraint->dynamic_tables.dynamic_mask_vocab.set_terminal_observation_classes(std::move(table));
    // Keeps the result cache from keying states by those classes.
    const ScopedEnv no_class_keys("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "");
    const std::string quotient = proof_lines(constraint, "s\"abcdef");
    EXPECT_EQ(count_of(quotient, "result=terminal_observation_quotient"), 6u) << quotient;
  }
  // With the proof switched off nothing proves.
  const ScopedEnv off(kNoParserRelative, "");
  EXPECT_EQ(proof_lines(fresh(), "s\"abcdef"), "");
}

// The budget counts every byte the walk steps, a pair met again under
// another trie node as much as a new one: the longest equal walk passes at
// a budget of its own length and declines one byte below it.
TEST(CommitMaskReuse, TheBudgetCountsEveryByteStepped) {
  std::vector<std::string> words;
  for (char c = 'a'; c <= 'h'; ++c) words.push_back(std::string(4, c));
  const auto fresh = [&] { return compile_primary(kBoundedStrings, byte_vocab(words)); };
  const std::string free_lines = proof_lines(fresh(), "s\"abcdef");
  ASSERT_EQ(count_of(free_lines, "result=equal"), 6u) << free_lines;
  std::uint64_t longest = 0;
  for (std::size_t at = free_lines.find(" bytes="); at != std::string::npos; at = free_lines.find(" bytes=", at + 1)) {
    longest = std::max<std::uint64_t>(longest, std::stoull(free_lines.substr(at + 7)));
  }
  ASSERT_GT(longest, 8u);
  {
    const ScopedEnv steps(kMaxSteps, std::to_string(longest));
    const std::string lines = proof_lines(fresh(), "s\"abcdef");
    EXPECT_EQ(count_of(lines, "result=equal"), 6u) << lines;
  }
  const ScopedEnv steps(kMaxSteps, std::to_string(longest - 1));
  const std::string lines = proof_lines(fresh(), "s\"abcdef");
  EXPECT_GE(count_of(lines, "result=decline reason=budget"), 1u) << lines;
  EXPECT_EQ(count_of(lines, "result=decline") + count_of(lines, "result=equal"), 6u) << lines;
}

TEST(CommitMaskReuse, EqualityCacheKeepsTheLatestEightPairs) {
  const std::shared_ptr<Constraint> constraint = compile_primary(kBoundedStrings, byte_vocab({}));
  ConstraintState state = start_dynamic(constraint);
  (void)proof_lines(constraint, "s\"abcdefghi", &state);
  // Nine pairs proven: q-a, a-b, ..., h-i. The first went out.
  const auto& cache = state.commit_buffers().mask_eq_cache;
  ASSERT_EQ(cache.size(), CommitBuffers::kMaskEqCacheEntries);
  // Replay the path on a fresh state to learn the lexer states.
  ConstraintState replay = start_dynamic(constraint);
  std::vector<std::uint32_t> lexer_states;
  for (const char c : std::string("s\"abcdefghi")) {
    ASSERT_FALSE(replay.commit_token(static_cast<unsigned char>(c)).has_value());
    ASSERT_EQ(replay.parser_states().size(), 1u);
    lexer_states.push_back(replay.parser_states().entries()[0].first);
  }
  // Pairs i = 1..9 join lexer_states[i] and [i + 1]; pair 1 is evicted.
  for (std::size_t k = 0; k < cache.size(); ++k) {
    const std::uint32_t a = lexer_states[k + 2];
    const std::uint32_t b = lexer_states[k + 3];
    EXPECT_EQ(cache[k].lo, std::min(a, b)) << k;
    EXPECT_EQ(cache[k].hi, std::max(a, b)) << k;
    // Each pair keeps the stacks it was proven under (the string's: they
    // never change inside it) and is found by them alone.
    ASSERT_TRUE(cache[k].graph.has_value()) << k;
    EXPECT_TRUE(*cache[k].graph == replay.parser_states().entries()[0].second) << k;
    EXPECT_EQ(state.commit_buffers().mask_eq_for_graph(*cache[k].graph, cache[k].lo, cache[k].hi), &cache[k]) << k;
  }
  // The evicted first pair is gone for its stacks too.
  EXPECT_EQ(state.commit_buffers().mask_eq_for_graph(*cache[0].graph, std::min(lexer_states[1], lexer_states[2]),
                                                     std::max(lexer_states[1], lexer_states[2])),
            nullptr);
  // A pair kept without its stacks is found only by its admitted set.
  CommitBuffers bare;
  bare.remember_mask_eq(cache[0].admitted, cache[0].lo, cache[0].hi);
  EXPECT_EQ(bare.mask_eq_for_graph(*cache[0].graph, cache[0].lo, cache[0].hi), nullptr);
  EXPECT_TRUE(bare.has_mask_eq(cache[0].admitted, cache[0].lo, cache[0].hi));
  // A token whose byte path fails empties it.
  EXPECT_TRUE(state.commit_token('!').has_value());
  EXPECT_TRUE(state.commit_buffers().mask_eq_cache.empty());
}

// The projection's pairing by brute force: every entry of `before` takes a
// distinct entry of `after` with an equal graph on a state of its mask
// state, the start state pairing with itself alone.
bool projection_pairs_by_force(const artifact::DynamicMaskVocab& vocab, const ParserStateMap& before,
                               const ParserStateMap& after) {
  if (before.size() != after.size()) return false;
  std::vector<bool> used(after.size(), false);
  for (const auto& [ps, pg] : before.entries()) {
    bool found = false;
    for (std::size_t j = 0; j < after.size() && !found; ++j) {
      const auto& [ns, ng] = after.entries()[j];
      const bool states = (ps == 0) == (ns == 0) &&
                          (ps == ns || vocab.mask_runtime_state(ps) == vocab.mask_runtime_state(ns));
      if (!used[j] && states && pg == ng) used[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

TEST(CommitMaskReuse, ProjectionCarriesAsItsPairingByForce) {
  // After every commit of random walks the projection's answer is the
  // brute-force pairing's, over maps with and without a start-state entry
  // on either side; the counted grammar's maps keep their size past its
  // bound.
  struct Case {
    const char* name;
    const char* grammar;
    std::vector<std::string> words;
    int steps;
    // Bytes a walk takes three times in four when allowed.
    std::string_view favoured;
  };
  const std::vector<Case> cases = {
      {"lines", kLines, {"word", " the", "\n#", "comment", "ab\n", "12"}, 60, ""},
      {"c-like", kCLike, {"int", " x", " =", "/*", "*/", " comment", "\"str", "ing\"", "f(", ");"}, 60, ""},
      {"counted-bound", "start: \"b\" start KW | \"b\" ID \"b\" | BIG \"b\"\nID: /[ab]+/\nKW: \"ab\"\nBIG: /[ab]{1,20}/\n",
       {"ab", "ba"}, 60, "b"},
  };
  CommitReuseSwitches projection_only;
  projection_only.parser_relative = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<Constraint> constraint = compile_primary(c.grammar, byte_vocab(c.words));
    Expected<const artifact::DynamicMaskVocab*, std::string> vocab = dynamic_mask::runtime_dynamic_mask_vocab(*constraint);
    ASSERT_TRUE(vocab.has_value()) << vocab.error();
    testing::SplitMix64 rng(29);
    std::size_t start_differs = 0;
    for (int walk = 0; walk < 8; ++walk) {
      ConstraintState state = start_dynamic(constraint);
      for (int step = 0; step < c.steps; ++step) {
        const std::vector<std::uint32_t> ids = allowed(state.mask());
        if (ids.empty()) break;
        std::vector<std::uint32_t> favoured;
        for (const char b : c.favoured) {
          if (std::ranges::find(ids, static_cast<std::uint32_t>(b)) != ids.end()) favoured.push_back(b);
        }
        const std::vector<std::uint32_t>& from = !favoured.empty() && rng.below(4) != 0 ? favoured : ids;
        const std::uint32_t id = from[rng.below(from.size())];
        const ParserStateMap before = state.parser_states();
        ASSERT_FALSE(state.commit_token(id).has_value());
        const ParserStateMap& after = state.parser_states();
        const bool expected = before == after || projection_pairs_by_force(**vocab, before, after);
        ASSERT_EQ(dynamic_mask::commit_mask_carries_over(state, before, projection_only), expected) << "step " << step;
        const bool both_start = !before.empty() && !after.empty() && before.entries()[0].first == 0 &&
                                after.entries()[0].first == 0;
        start_differs += both_start && before.size() == after.size() &&
                         !(before.entries()[0].second == after.entries()[0].second);
      }
    }
    // Past the bound the maps keep their size while the start state's graph
    // changes: the check answers there.
    if (std::string_view(c.name) == "counted-bound") EXPECT_GT(start_differs, 0u);
  }
}

TEST(CommitMaskReuse, StartStateBesideProjectedCountsCarries) {
  // Deep in a virtual counted run the counts share a mask state. A map
  // with the last count one state on, the start state's graph kept, pairs
  // up by projection and carries; with the start state's graph changed, or
  // gone, it does not.
  const std::shared_ptr<Constraint> constraint = compile_primary(
      "start: \"b\" start KW | \"b\" ID \"b\" | BIG \"b\"\nID: /[ab]+/\nKW: \"ab\"\nBIG: /[ab]{1,4200}/\n",
      byte_vocab({"ab", "ba"}));
  Expected<const artifact::DynamicMaskVocab*, std::string> vocab = dynamic_mask::runtime_dynamic_mask_vocab(*constraint);
  ASSERT_TRUE(vocab.has_value()) << vocab.error();
  ConstraintState state = start_dynamic(constraint);
  for (int step = 0; step < 40; ++step) ASSERT_FALSE(state.commit_token('b').has_value());
  const ParserStateMap::Entries& now = state.parser_states().entries();
  ASSERT_GT(now.size(), 3u);
  ASSERT_EQ(now[0].first, 0u);
  const std::uint32_t last = now.back().first;
  ASSERT_EQ((*vocab)->mask_runtime_state(last), (*vocab)->mask_runtime_state(last + 1));
  const auto map_of = [&](auto&& change) {
    ParserStateMap::Entries entries = now;
    change(entries);
    ParserStateMap map;
    map.adopt_ascending(std::move(entries));
    return map;
  };
  CommitReuseSwitches projection_only;
  projection_only.parser_relative = false;
  const ParserStateMap moved = map_of([&](ParserStateMap::Entries& e) { ++e.back().first; });
  EXPECT_TRUE(dynamic_mask::commit_mask_carries_over(state, moved, projection_only));
  const ParserStateMap other_start = map_of([&](ParserStateMap::Entries& e) {
    ++e.back().first;
    e[0].second = e[1].second;
  });
  EXPECT_FALSE(dynamic_mask::commit_mask_carries_over(state, other_start, projection_only));
  // Without the start state, one count more keeps the size.
  const ParserStateMap no_start = map_of([&](ParserStateMap::Entries& e) {
    e.erase(e.begin());
    e.emplace_back(last + 1, e.back().second);
  });
  EXPECT_FALSE(dynamic_mask::commit_mask_carries_over(state, no_start, projection_only));
  projection_only.projection = false;
  EXPECT_FALSE(dynamic_mask::commit_mask_carries_over(state, moved, projection_only));
}

TEST(CommitMaskReuse, RoadsThatNeverCarry) {
  const std::shared_ptr<Constraint> dynamic = compile_primary(kBoundedStrings, byte_vocab({}));
  auto static_copy = std::make_shared<Constraint>(*dynamic);
  static_copy->runtime_backend = ConstraintRuntimeBackend::Static;
  const CommitReuseSwitches switches;

  // The same commit inside a string, on either backend.
  for (const auto& [constraint, carries] : {std::pair{dynamic, true}, std::pair{static_copy, false}}) {
    ConstraintState state = start_dynamic(constraint);
    ASSERT_FALSE(state.commit_bytes(std::string_view("s\"a")).has_value());
    const ParserStateMap before = state.parser_states();
    ASSERT_FALSE(state.commit_bytes(std::string_view("b")).has_value());
    EXPECT_EQ(dynamic_mask::commit_mask_carries_over(state, before, switches), carries);
    // Identical stacks carry on every backend.
    EXPECT_TRUE(dynamic_mask::commit_mask_carries_over(state, state.parser_states(), switches));
  }

  // A failed commit leaves the cached mask stale.
  ConstraintState state = start_dynamic(dynamic);
  commit_text(state, "s\"ab");
  (void)state.mask();
  ASSERT_TRUE(cache_is_current(state));
  EXPECT_TRUE(state.commit_bytes(std::string_view("!")).has_value());
  EXPECT_FALSE(cache_is_current(state));
}

TEST(CommitMaskReuse, ObservationClassProof) {
  const std::shared_ptr<Constraint> constraint = compile_primary(kBoundedStrings, byte_vocab({}));
  const lexer::Tokenizer& tokenizer = *constraint->tokenizer;
  const auto& names = constraint->terminal_display_names;
  const auto string = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), "STRING") - names.begin());
  ASSERT_LT(string, names.size());
  // Two count states inside a string.
  ConstraintState state = start_dynamic(constraint);
  ASSERT_FALSE(state.commit_bytes(std::string_view("s\"a")).has_value());
  const std::uint32_t x = state.parser_states().entries()[0].first;
  ASSERT_FALSE(state.commit_bytes(std::string_view("b")).has_value());
  const std::uint32_t y = state.parser_states().entries()[0].first;
  ASSERT_NE(x, y);
  const std::uint32_t terminals = tokenizer.num_terminals();
  base::BitSet only_string(terminals);
  only_string.set(string);
  base::BitSet others = base::BitSet::all(terminals);
  others.clear(string);

  struct Case {
    const char* name;
    std::uint32_t class_x, class_y;
    bool with_table;
    const base::BitSet* admitted;
    bool proves;
  };
  const base::BitSet none(terminals);
  const std::vector<Case> cases = {
      {"equal classes", 5, 5, true, &only_string, true},
      {"different classes", 5, 6, true, &only_string, false},
      {"no class", 0, 0, true, &only_string, false},
      {"no table", 5, 5, false, &only_string, false},
      {"nothing admitted", 5, 5, true, &none, false},
      // Neither state can still match an admitted terminal: nothing to cover.
      {"no relevant terminal", 5, 5, true, &others, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    artifact::DynamicMaskVocab vocab = constraint->dynamic_mask_vocab_for_runtime().clone();
    std::vector<std::uint32_t> classes(tokenizer.num_states(), 0);
    classes[x] = c.class_x;
    classes[y] = c.class_y;
    artifact::DynamicMaskVocab::TerminalObservationClasses table;
    if (c.with_table) table.emplace_back(string, std::make_shared<const std::vector<std::uint32_t>>(classes));
    vocab.set_terminal_observation_classes(std::move(table));
    CommitBuffers buffers;
    EXPECT_EQ(dynamic_mask::try_terminal_observation_quotient_commit_reuse(vocab, tokenizer, x, y, *c.admitted,
                                                                           buffers),
              c.proves);
    EXPECT_EQ(buffers.has_mask_eq(*c.admitted, std::min(x, y), std::max(x, y)), c.proves);
  }
}

}  // namespace
}  // namespace quenlor::runtime

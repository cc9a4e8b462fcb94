// The possible-match original tokens of compiled static constraints against
// brute force: a token belongs to the set of (s, x) when some non-empty
// prefix of its bytes, lexed from s, reaches a state matching x. The proof
// of emptiness may only say true for an empty set and false for a non-empty
// one; the dynamic engine's masks, which block guarded tokens through these
// queries, equal the trie-scan road's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/commit/record_states.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/token_space/possible_match_tokens.h"
#include "runtime/constraint/token_space.h"
#include "runtime/tests/possible_match_reference.h"

namespace quenlor::runtime {
namespace {

using test_support::ScopedEnv;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

constexpr std::uint32_t kEnd = 200;

// Every string over {a, b, c} of 1 to `longest` bytes.
Tokens small_vocab(std::size_t longest) {
  Tokens out;
  std::vector<std::string> level{""};
  for (std::size_t len = 1; len <= longest; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : level) {
      for (char c : std::string("abc")) next.push_back(s + c);
    }
    for (const std::string& s : next) out.emplace_back(static_cast<std::uint32_t>(out.size()), s);
    level = std::move(next);
  }
  return out;
}

std::shared_ptr<const Constraint> compile(const std::string& source, const Tokens& tokens, Optimization road) {
  const Vocab vocab = Vocab::create(tokens);
  BuildOptions options;
  options.optimization = road;
  options.end_tokens = {kEnd};
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Lark, source).compile_with(vocab, options);
  if (!compiled.has_value()) {
    ADD_FAILURE() << source << ": " << compiled.error().display();
    return nullptr;
  }
  return std::make_shared<const Constraint>(std::move(*compiled));
}

// A value too long to unroll: the static roads run it on a repeat runtime
// and walk masks over a finite projection of it.
constexpr const char* kLongRepeat =
    "start: record+\nrecord: NAME \"=\" VALUE \";\"\nNAME: /[ab]+/\nVALUE: /[abc]{0,10000}/\n";

// Random grammars whose terminals overlap, so that a taken terminal can
// still grow (the facts the guards carry).
std::string random_grammar(std::mt19937& rng) {
  const std::vector<std::string> pool = {"/a+/", "\"ab\"", "/b+/", "/(ab)+/", "/a[bc]?/", "\"abc\"", "/c[ab]*/",
                                         "\"ba\"", "/ca?/", "\"aaa\"", "/(abc)+/", "/a{4,6}/"};
  std::vector<std::string> picked = pool;
  std::shuffle(picked.begin(), picked.end(), rng);
  const std::size_t n = 3 + rng() % 3;
  std::string out = "start: item+\nitem: ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += " | ";
    out += "T" + std::to_string(i);
    if (rng() % 3 == 0) out += " T" + std::to_string(rng() % n);
  }
  out += "\n";
  for (std::size_t i = 0; i < n; ++i) out += "T" + std::to_string(i) + ": " + picked[i] + "\n";
  return out;
}

std::set<std::uint32_t> brute_force(const Constraint& c, const Tokens& tokens, std::uint32_t state,
                                    std::uint32_t terminal) {
  return test_reference::brute_force_possible_matches(*c.tokenizer, tokens, state, terminal);
}

bool contains_terminal(const base::BitSet& set, std::uint32_t terminal) {
  return terminal < set.len() && set.contains(terminal);
}

std::set<std::uint32_t> visited(const Constraint& c, std::uint32_t state, std::uint32_t terminal, bool& answered) {
  std::set<std::uint32_t> out;
  answered = visit_possible_match_original_tokens(c, state, terminal, [&](std::uint32_t id) { out.insert(id); });
  return out;
}

// The visitor must give the brute-force set of (s, x), and a definite proof
// must agree with it. Returns the set and the proof.
std::pair<std::set<std::uint32_t>, std::optional<bool>> check_against_brute_force(const Constraint& c,
                                                                                  const Tokens& tokens,
                                                                                  std::uint32_t s, std::uint32_t x,
                                                                                  const std::string& source) {
  std::set<std::uint32_t> want = brute_force(c, tokens, s, x);
  bool answered = false;
  EXPECT_EQ(visited(c, s, x, answered), want) << source << "state " << s << " terminal " << x;
  EXPECT_TRUE(answered);
  const std::optional<bool> empty = possible_match_original_tokens_definitely_empty(c, s, x);
  if (empty) EXPECT_EQ(*empty, want.empty()) << source << "state " << s << " terminal " << x;
  return {std::move(want), empty};
}

// The terminals a guard can carry: those some state both matches and can
// still extend. The possible-match data covers only these.
std::vector<bool> delayed_terminals(const lexer::Tokenizer& lexer) {
  std::vector<bool> out(lexer.num_terminals(), false);
  for (std::uint32_t s = 0; s < lexer.num_states(); ++s) {
    for (const std::uint32_t x : lexer.possible_future_terminals_iter(s)) {
      const auto m = lexer.matched_terminals_slice(s);
      if (std::find(m.begin(), m.end(), x) != m.end()) out[x] = true;
    }
  }
  return out;
}

TEST(PossibleMatchTokens, ProofAndVisitorAgreeWithBruteForce) {
  std::mt19937 rng(11);
  std::size_t nonempty = 0;
  std::size_t proven_empty = 0;
  std::size_t proven_nonempty = 0;
  std::size_t static_constraints = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string source = random_grammar(rng);
    // A sparse vocabulary leaves some reachable pairs without a token.
    Tokens tokens;
    for (const auto& [id, text] : small_vocab(3)) {
      if (rng() % 3 == 0) tokens.emplace_back(id, text);
    }
    for (const Optimization road : {Optimization::Auto, Optimization::Balanced}) {
      const std::shared_ptr<const Constraint> c = compile(source, tokens, road);
      ASSERT_NE(c, nullptr);
      // Regular grammars may take the dynamic engine.
      if (c->runtime_backend != ConstraintRuntimeBackend::Static) continue;
      ++static_constraints;
      ASSERT_TRUE(c->static_tables.possible_matches_complete) << source;
      const lexer::Tokenizer& lexer = *c->tokenizer;
      const std::vector<bool> delayed = delayed_terminals(lexer);
      for (std::uint32_t s = 0; s < lexer.num_states(); ++s) {
        for (const std::uint32_t x : lexer.possible_future_terminals_iter(s)) {
          if (!delayed[x]) continue;
          const auto [want, empty] = check_against_brute_force(*c, tokens, s, x, source);
          nonempty += !want.empty();
          proven_empty += empty == true;
          proven_nonempty += empty == false;
        }
      }
    }
  }
  EXPECT_GE(static_constraints, 6u);
  EXPECT_GT(nonempty, 20u);
  EXPECT_GT(proven_empty, 5u);
  EXPECT_GT(proven_nonempty, 5u);
}


// The one state `bytes` lead to from `from`.
std::uint32_t state_after(const lexer::Tokenizer& lexer, std::uint32_t from, const std::string& bytes) {
  const lexer::TokenizerExecResult run = lexer.execute_from_state(bytes, from);
  EXPECT_EQ(run.end_states.size(), 1u) << bytes;
  return run.end_states.empty() ? from : run.end_states.front();
}

std::uint32_t terminal_matched_after(const lexer::Tokenizer& lexer, std::uint32_t from, const std::string& bytes) {
  const auto matched = lexer.matched_terminals_slice(state_after(lexer, from, bytes));
  EXPECT_EQ(matched.size(), 1u) << bytes;
  return matched.empty() ? 0 : matched.front();
}

// The profile lines of one proof.
std::string proof_lines(const Constraint& c, std::uint32_t state, std::uint32_t terminal, std::optional<bool>& proof) {
  testing::internal::CaptureStderr();
  proof = possible_match_original_tokens_definitely_empty(c, state, terminal, diag::Sink::when(true));
  return testing::internal::GetCapturedStderr();
}

TEST(PossibleMatchTokens, SearchReachesTheLongestTokenAndStopsAtVirtualStates) {
  // X is four bytes from the start: found with a four-byte token in the
  // vocabulary (though none spells it, so the weight proves it empty), out
  // of reach with three.
  const std::string source = "start: (X | Y)+\nX: /aaaa+/\nY: \"bb\"\n";
  for (const auto& [longest, tokens] : std::vector<std::pair<std::size_t, Tokens>>{
           {4, {{0, "a"}, {1, "bb"}, {2, "bbbb"}}}, {3, {{0, "a"}, {1, "bb"}, {2, "bbb"}}}}) {
    const std::shared_ptr<const Constraint> c = compile(source, tokens, Optimization::Auto);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->runtime_backend, ConstraintRuntimeBackend::Static);
    const lexer::Tokenizer& lexer = *c->tokenizer;
    const std::uint32_t start = initial_tokenizer_state(*c);
    ASSERT_FALSE(lexer.state_has_epsilon_transitions(start));
    const std::uint32_t x = terminal_matched_after(lexer, start, "aaaa");
    std::optional<bool> proof;
    const std::string lines = proof_lines(*c, start, x, proof);
    EXPECT_EQ(proof, std::optional<bool>(true)) << longest;
    const std::string verdict = longest == 4 ? "impossible=Some(false)" : "impossible=Some(true)";
    EXPECT_NE(lines.find(verdict + " epsilon=false virtual=false max_token_len=" + std::to_string(longest)),
              std::string::npos)
        << lines;
    // Only a search that found a way goes on to the weight.
    EXPECT_EQ(lines.find("[possible_match_public_empty]") != std::string::npos, longest == 4) << lines;
  }

  // A state of a virtual repeat runtime is never searched: its projected
  // state's TSIDs answer.
  const Tokens tokens = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "aa"}, {4, "="}, {5, ";"}};
  const std::shared_ptr<const Constraint> c = compile(kLongRepeat, tokens, Optimization::Auto);
  ASSERT_NE(c, nullptr);
  const lexer::Tokenizer& lexer = *c->tokenizer;
  ASSERT_TRUE(lexer.has_virtual_runtime());
  const std::uint32_t start = initial_tokenizer_state(*c);
  const std::uint32_t value = terminal_matched_after(lexer, start, "c");
  std::optional<std::uint32_t> virtual_state;
  for (std::size_t length = 1; length < 4 && !virtual_state; ++length) {
    const std::uint32_t s = state_after(lexer, start, std::string(length, 'c'));
    if (lexer.state_is_virtual_runtime(s)) virtual_state = s;
  }
  ASSERT_TRUE(virtual_state.has_value());
  std::optional<bool> proof;
  const std::string lines = proof_lines(*c, *virtual_state, value, proof);
  EXPECT_NE(lines.find("impossible=None epsilon=false virtual=true"), std::string::npos) << lines;
  EXPECT_EQ(proof, std::optional<bool>(false));
}

// Every state a few bytes from the start, physical or of a virtual repeat
// runtime, against brute force over the raw tokenizer: the possible-match
// tables are keyed by projected states, and a runtime state read as a
// projected one answers with another state's set. The second grammar's
// counted repeat walks states 6, 8, 10, ... that project onto one state.
TEST(PossibleMatchTokens, VirtualRuntimeStatesAgreeWithBruteForce) {
  const Tokens counted_vocab = {{0, "a"},  {1, "b"},   {2, "x"},  {3, "("},  {4, ")"},   {5, " "},  {6, "ba"},
                                {7, "(a"}, {8, "a "},  {9, "xa"}, {10, "ab "}, {11, "xx"}, {12, "aa"}, {13, "xx "}};
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {kLongRepeat, {{0, "a"}, {1, "b"}, {2, "c"}, {3, "aa"}, {4, "="}, {5, ";"}, {6, "c;"}, {7, "a="}}},
      {"start: \"bx\" \"b\" | BIG \"bx\"\nBIG: /(?:ab){0,4630}/\nWS: / +/\n%ignore WS\n", counted_vocab},
  };
  for (const auto& [source, tokens] : cases) {
    const std::shared_ptr<const Constraint> c = compile(source, tokens, Optimization::Auto);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->runtime_backend, ConstraintRuntimeBackend::Static) << source;
    ASSERT_TRUE(c->static_tables.possible_matches_complete) << source;
    const lexer::Tokenizer& lexer = *c->tokenizer;
    ASSERT_TRUE(lexer.has_virtual_runtime()) << source;
    // The states reachable in up to eight bytes of the grammar's alphabet.
    std::set<std::uint32_t> states{initial_tokenizer_state(*c)};
    std::vector<std::uint32_t> frontier(states.begin(), states.end());
    for (int depth = 0; depth < 8; ++depth) {
      std::vector<std::uint32_t> next;
      for (const std::uint32_t s : frontier) {
        for (const char byte : std::string("abcx=; ")) {
          for (const std::uint32_t t : lexer.step_all(lexer.singleton_epsilon_closure(s), byte)) {
            if (states.insert(t).second) next.push_back(t);
          }
        }
      }
      frontier = std::move(next);
    }
    std::size_t virtual_checked = 0;
    for (const std::uint32_t s : states) {
      for (const std::uint32_t x : static_mask::runtime_possible_match_terminals(*c)) {
        if (!contains_terminal(lexer.state_futures(s), x)) continue;
        const std::set<std::uint32_t> want = check_against_brute_force(*c, tokens, s, x, source).first;
        virtual_checked += lexer.state_is_virtual_runtime(s) && !want.empty();
      }
    }
    EXPECT_GE(virtual_checked, 3u) << source;

    // Without a prepared mask vocabulary there is no projection: a state of
    // a virtual runtime gets no answer rather than another state's.
    Constraint unprepared = *c;
    unprepared.dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab{};
    for (const std::uint32_t s : states) {
      if (!lexer.state_is_virtual_runtime(s)) continue;
      for (const std::uint32_t x : static_mask::runtime_possible_match_terminals(*c)) {
        if (!contains_terminal(lexer.state_futures(s), x)) continue;
        const std::set<std::uint32_t> want = brute_force(*c, tokens, s, x);
        if (possible_match_original_tokens_definitely_empty(unprepared, s, x) == true) {
          EXPECT_TRUE(want.empty()) << source << " state " << s;
        }
        std::set<std::uint32_t> visited;
        if (visit_possible_match_original_tokens(unprepared, s, x, [&](std::uint32_t t) { visited.insert(t); })) {
          EXPECT_EQ(visited, want) << source << " state " << s;
        } else {
          EXPECT_TRUE(visited.empty());
        }
      }
    }
  }
}

// A JSON Schema's lexer has epsilon moves: a state with them is never
// searched (stage 1 gives none and says so), so only the weight answers,
// and the visitor and the proof agree with brute force there.
TEST(PossibleMatchTokens, StatesWithEpsilonMovesAreLeftToTheWeight) {
  const Tokens tokens = {{0, "\""}, {1, "a"},   {2, "b"},   {3, "ab"},  {4, "\"a"}, {5, "a\""},  {6, "{"},
                         {7, "}"},  {8, "{\""}, {9, "\":"}, {10, "1"}, {11, "12"}, {12, ","}, {13, "\"a\":\""},
                         {14, "["}, {15, "]"}, {16, "null"}, {17, "-"}, {18, "a\","}};
  BuildOptions options;
  options.optimization = Optimization::Auto;
  options.end_tokens = {kEnd};
  std::size_t searched = 0;
  for (const std::string schema :
       {R"({"type": "object", "properties": {"a": {"type": "string", "maxLength": 6}, "b": {"type": "integer"}},)"
        R"( "additionalProperties": false})",
        R"({"type": "array", "items": {"anyOf": [{"type": "string", "maxLength": 5}, {"type": "number"},)"
        R"( {"type": "null"}]}})"}) {
    Result<Constraint> compiled =
        Grammar(GrammarSourceKind::JsonSchema, schema).compile_with(Vocab::create(tokens), options);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
    const Constraint& c = *compiled;
    ASSERT_EQ(c.runtime_backend, ConstraintRuntimeBackend::Static);
    ASSERT_TRUE(c.static_tables.possible_matches_complete);
    const lexer::Tokenizer& lexer = *c.tokenizer;
    for (std::uint32_t s = 0; s < lexer.num_states(); ++s) {
      if (!lexer.state_has_epsilon_transitions(s)) continue;
      // The terminals the possible-match data covers.
      for (const std::uint32_t x : static_mask::runtime_possible_match_terminals(c)) {
        if (!contains_terminal(lexer.state_futures(s), x)) continue;
        std::optional<bool> proof;
        const std::string lines = proof_lines(c, s, x, proof);
        EXPECT_NE(lines.find("impossible=None epsilon=true virtual=false"), std::string::npos) << lines;
        EXPECT_NE(lines.find("[possible_match_public_empty]"), std::string::npos) << lines;
        EXPECT_EQ(check_against_brute_force(c, tokens, s, x, schema).second, proof);
        ++searched;
      }
    }
  }
  EXPECT_GE(searched, 2u);
}

TEST(PossibleMatchTokens, IncompleteDataAndTheIdentityTokenSpace) {
  const Tokens tokens = {{0, "a"}, {1, "aa"}, {2, "b"}, {3, "ab"}, {4, "ba"}, {5, "aaa"}};
  const std::shared_ptr<const Constraint> c =
      compile("start: (A | B)+\nA: /a+/\nB: \"b\"\n", tokens, Optimization::Auto);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->static_tables.possible_matches_complete);
  const lexer::Tokenizer& lexer = *c->tokenizer;
  const std::uint32_t start = initial_tokenizer_state(*c);
  const std::uint32_t in_a = state_after(lexer, start, "a");
  const std::uint32_t a = terminal_matched_after(lexer, start, "a");
  bool answered = false;
  EXPECT_EQ(visited(*c, in_a, a, answered), (std::set<std::uint32_t>{0, 1, 3, 5}));

  // Without complete data the visitor declines untouched, and only the
  // search can prove anything.
  Constraint incomplete = *c;
  incomplete.static_tables.possible_matches_complete = false;
  std::set<std::uint32_t> seen = visited(incomplete, in_a, a, answered);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(possible_match_original_tokens_definitely_empty(incomplete, in_a, a), std::nullopt);
  const std::uint32_t b = terminal_matched_after(lexer, start, "b");
  EXPECT_EQ(possible_match_original_tokens_definitely_empty(incomplete, in_a, b), std::optional<bool>(true));

  // Without an internal token map the visitor hands out internal ids.
  Constraint identity = *c;
  identity.static_tables.original_token_to_internal.clear();
  identity.static_tables.packed_original_token_to_internal.reset();
  identity.static_tables.internal_token_to_tokens.clear();
  ASSERT_TRUE(internal_token_groups(identity).empty());
  std::set<std::uint32_t> internal;
  for (const std::uint32_t original : visited(*c, in_a, a, answered)) {
    internal.insert(*final_internal_token_for_original(*c, original));
  }
  EXPECT_EQ(visited(identity, in_a, a, answered), internal);
  EXPECT_TRUE(answered);
}

// The dynamic engine's masks over static constraints, whose pending guards
// take the possible-match road, equal those of a twin compile that scans the
// trie, and the static road's own masks.
TEST(PossibleMatchTokens, DynamicMasksEqualTheScanRoad) {
  std::mt19937 rng(5);
  std::size_t weighed = 0;
  for (int round = 0; round < 5; ++round) {
    // Repeats too long to unroll walk a projected mask tokenizer, whose
    // guards the walk is told not to follow itself.
    const std::string source = round == 0 ? kLongRepeat : random_grammar(rng);
    Tokens tokens = small_vocab(2);
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), "=");
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), ";");
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), "a=");
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), "b;");
    for (const Optimization road : {Optimization::Auto, Optimization::Balanced}) {
      const std::shared_ptr<const Constraint> weights = compile(source, tokens, road);
      const std::shared_ptr<const Constraint> scans = compile(source, tokens, road);
      ASSERT_TRUE(weights && scans);
      if (weights->runtime_backend != ConstraintRuntimeBackend::Static) continue;
      for (int walk = 0; walk < 4; ++walk) {
        ConstraintState a = start(weights);
        ConstraintState b = start(scans);
        for (int step = 0; step < 8; ++step) {
          std::vector<std::uint32_t> by_weights(mask_len(*weights), 0);
          std::vector<std::uint32_t> by_scans(mask_len(*scans), 0);
          // Every mask walks: a state the result cache answers asks no guard,
          // nor does one whose walk follows the guard from its mask states.
          const ScopedEnv walked("QUENLOR_DISABLE_DYNAMIC_MASK_CACHE", "");
          const ScopedEnv cleared("QUENLOR_DISABLE_MASK_STATE_GUARD_WALK", "");
          {
            const ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
            testing::internal::CaptureStderr();
            a.fill_mask_dynamic(by_weights);
            const std::string lines = testing::internal::GetCapturedStderr();
            weighed += lines.find("[possible_match_public_empty]") != std::string::npos;
          }
          {
            const ScopedEnv off("QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS", "");
            b.fill_mask_dynamic(by_scans);
          }
          ASSERT_EQ(by_weights, by_scans) << source << " step " << step;
          std::vector<std::uint32_t> body = a.mask();
          for (const std::uint32_t end : weights->end_tokens) body[end / 32] &= ~(1u << (end % 32));
          ASSERT_EQ(body, by_weights) << source << " step " << step;
          std::vector<std::uint32_t> allowed;
          for (const auto& [id, text] : tokens) {
            if (by_weights[id / 32] >> (id % 32) & 1) allowed.push_back(id);
          }
          if (allowed.empty()) break;
          const std::uint32_t token = allowed[rng() % allowed.size()];
          ASSERT_FALSE(a.commit_token(token).has_value());
          ASSERT_FALSE(b.commit_token(token).has_value());
        }
      }
    }
  }
  // The long repeat's guards take the road on both roads; its count states
  // write one record state, so one answer serves every count.
  EXPECT_GE(weighed, 2u);
}

// A pair's state is written as the smallest state its terminal cannot tell
// apart from it by the bytes that follow, up to the terminal's first
// completion. Against a brute-force reading of every state and terminal over
// every string of up to four bytes: two states written alike die, move on
// (to states written alike) or drop alike; and the cuts one lexeme makes do
// meet, where a repeat's bound or a literal's position does not.
TEST(PossibleMatchTokens, DisallowedPairStatesAreOnePerClass) {
  Tokens bytes;
  for (const char c : std::string_view("abcx")) {
    bytes.emplace_back(static_cast<std::uint32_t>(bytes.size()), std::string(1, c));
  }
  // The second grammar's counted terminal overlaps a literal, an unbounded
  // name and a keyword on every byte, as the count states of a long run do.
  const std::string named = "start: item+\nitem: ID | COUNT | \"abc\" | \"x\"\nID: /x[ax]*/\nCOUNT: /b{1,4}/";
  const std::string overlapping =
      "start: \"b\" start KW | \"b\" ID \"b\" | BIG \"b\"\nID: /(?:[ab]){1,}/\nKW: \"ab\"\nBIG: /[ab]{1,3}/";
  // A bound this long is counted by a virtual runtime, one state id per
  // count outside the physical states.
  std::string long_repeat = overlapping;
  long_repeat.replace(long_repeat.find("{1,3}"), 5, "{1,5786}");
  for (const auto& [source, road] : {std::pair(named, Optimization::Auto), std::pair(named, Optimization::FastBuild),
                                     std::pair(overlapping, Optimization::Auto),
                                     std::pair(overlapping, Optimization::FastBuild),
                                     std::pair(long_repeat, Optimization::Auto),
                                     std::pair(long_repeat, Optimization::FastBuild)}) {
    const std::shared_ptr<const Constraint> constraint = compile(source, bytes, road);
    ASSERT_TRUE(constraint);
    SCOPED_TRACE(source + (road == Optimization::Auto ? " AUTO" : " FAST_BUILD"));
    const lexer::Tokenizer& tok = *constraint->tokenizer;
    const auto& names = constraint->terminal_display_names;
    const auto span_of = [](std::string_view text) {
      return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    using Outcome = std::optional<std::set<std::uint32_t>>;  // none: the pair dies
    const auto outcome = [&](std::uint32_t s, std::uint32_t t, std::string_view bytes) -> Outcome {
      const lexer::TokenizerExecResult scan =
          commit::execute_tokenizer_from_state_small(*constraint, span_of(bytes), s);
      for (const lexer::TokenizerMatch& m : scan.matches) {
        if (m.id == t) return std::nullopt;
      }
      std::set<std::uint32_t> next;
      for (const std::uint32_t e : scan.end_states) {
        if (tok.possible_future_terminals(e).contains(t)) next.insert(commit::record_state(*constraint, e, t));
      }
      return next;
    };
    std::vector<std::string> words{""};
    for (std::size_t begin = 0, length = 0; length < 4; ++length) {
      const std::size_t end = words.size();
      for (std::size_t i = begin; i < end; ++i) {
        for (const char c : std::string_view("abcx")) words.push_back(words[i] + c);
      }
      begin = end;
    }
    // Every physical state, and the virtual ones the words reach.
    std::set<std::uint32_t> states;
    for (std::uint32_t s = 0; s < tok.num_states(); ++s) states.insert(s);
    for (const std::string& w : words) {
      for (const std::uint32_t e : commit::execute_tokenizer_from_state_small(*constraint, span_of(w), 0).end_states) {
        states.insert(e);
      }
    }
    EXPECT_EQ(states.size() > tok.num_states(), source == long_repeat);
    EXPECT_EQ(tok.has_virtual_runtime(), source == long_repeat);
    std::size_t moved = 0;
    for (std::uint32_t t = 0; t < names.size(); ++t) {
      for (const std::uint32_t s : states) {
        const std::uint32_t written = commit::record_state(*constraint, s, t);
        ASSERT_LE(written, s);
        if (written == s) continue;
        ++moved;
        EXPECT_NE(s, 0u);
        for (std::size_t w = 1; w < words.size(); ++w) {
          EXPECT_EQ(outcome(s, t, words[w]), outcome(written, t, words[w])) << names[t] << " " << s << " " << words[w];
        }
      }
    }
    // FAST_BUILD's tokenizer, and one with a virtual runtime, dispatches from
    // state 0 by epsilon edges to one root per terminal: its other states
    // move as a plain tokenizer's do.
    EXPECT_EQ(tok.has_epsilon_transitions(), road == Optimization::FastBuild || source == long_repeat);
    EXPECT_GT(moved, 0u);
    if (source == long_repeat) {
      // The count states far from the bound meet, as the short bound's do.
      const std::uint32_t big = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), "BIG") - names.begin());
      std::set<std::uint32_t> written;
      for (const std::string_view run : {"b", "bb", "bbb", "bbbb"}) {
        for (const std::uint32_t e : commit::execute_tokenizer_from_state_small(*constraint, span_of(run), 0).end_states) {
          if (tok.possible_future_terminals(e).contains(big)) written.insert(commit::record_state(*constraint, e, big));
        }
      }
      EXPECT_EQ(written.size(), 1u);
    }
    if (source != named) continue;
    const auto terminal = [&](std::string_view name) {
      return static_cast<std::uint32_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    // The end state in the terminal's reach (it matches there or can still
    // complete): a tokenizer with dispatch edges ends in one state per
    // terminal that read the bytes.
    const auto written = [&](std::string_view text, std::string_view name) {
      const std::uint32_t t = terminal(name);
      const lexer::TokenizerExecResult scan = commit::execute_tokenizer_from_state_small(*constraint, span_of(text), 0);
      const auto e = std::find_if(scan.end_states.begin(), scan.end_states.end(), [&](std::uint32_t s) {
        return tok.state_finalizers(s).contains(t) || tok.possible_future_terminals(s).contains(t);
      });
      EXPECT_NE(e, scan.end_states.end()) << text << " " << name;
      return e == scan.end_states.end() ? std::uint32_t{0} : commit::record_state(*constraint, *e, t);
    };
    EXPECT_EQ(written("x", "ID"), written("xax", "ID"));
    EXPECT_EQ(written("b", "COUNT"), written("bbb", "COUNT"));
    EXPECT_NE(written("b", "COUNT"), written("bbbb", "COUNT"));  // nothing completes COUNT past its bound
  }
}

// A unit repeat's counts are classed in closed form: every state written as
// reading every transition writes it (with no budget on the virtual
// reads), around the budget the reading road gives up at, for bounds near
// both ends and a counter beside other terminals on its bytes; past that
// budget the reading road keeps every count apart while the closed form
// still meets the counts short of the bound.
TEST(PossibleMatchTokens, UnitRepeatCountsClassedInClosedFormAsByReading) {
  Tokens bytes;
  for (const char c : std::string_view("abxz")) bytes.emplace_back(static_cast<std::uint32_t>(bytes.size()), std::string(1, c));
  const commit::RecordClassRoad closed;
  const commit::RecordClassRoad budgeted{false};
  const commit::RecordClassRoad unbudgeted{false, std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  struct Case {
    std::string counter;
    bool past_budget;  // body bytes x max over the virtual budget
  };
  // A min in the thousands takes as many refinement rounds on the reading
  // road, past any budget: {4096,4096} keeps every state on both.
  const std::vector<Case> cases = {{"[ab]{1,8193}", false},   {"[ab]{1,8194}", true},  {"[abx]{1,5461}", false},
                                   {"[abx]{1,5470}", true},   {"[a-z]{1,4096}", true}, {"[ab]{0,8200}", true},
                                   {"[ab]{3,8200}", true},    {"[ab]{40,8200}", true}, {"[ab]{4096,4096}", false},
                                   {"[ab]{1,16000}", true},   {"[ab]{5,8200}", true},  {"[ab]{6,8200}", true},
                                   {"[a-cx-z0-1]{5,7000}", true}};
  for (const Case& c : cases) {
    // Beside other terminals, alone among a few, as the whole tokenizer
    // (its root is state 0), and as an ignored terminal.
    for (const std::string& source : {"start: \"b\" start KW | \"b\" ID \"b\" | BIG \"b\"\nID: /(?:[ab]){1,}/\nKW: "
                                      "\"ab\"\nBIG: /" + c.counter + "/",
                                      "start: BIG \"z\" | \"x\"\nBIG: /" + c.counter + "/",
                                      "start: BIG\nBIG: /" + c.counter + "/",
                                      "start: \"x\" \"z\"\nBIG: /" + c.counter + "/\n%ignore BIG"}) {
      for (const Optimization road : {Optimization::Auto, Optimization::FastBuild}) {
        SCOPED_TRACE(source + (road == Optimization::Auto ? " AUTO" : " FAST_BUILD"));
        const std::shared_ptr<const Constraint> constraint = compile(source, bytes, road);
        ASSERT_TRUE(constraint);
        const lexer::Tokenizer& tok = *constraint->tokenizer;
        const auto& repeat = tok.virtual_unit_repeat();
        ASSERT_NE(repeat, nullptr);
        std::vector<std::uint32_t> states;
        for (std::uint32_t s = 0; s < tok.num_states(); ++s) states.push_back(s);
        for (std::uint64_t k = 1; k <= repeat->max(); ++k) {
          states.push_back(static_cast<std::uint32_t>(repeat->physical_state_count() + k - 1));
        }
        for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
          const std::vector<std::uint32_t> read = commit::record_states_on_road(*constraint, t, states, unbudgeted);
          ASSERT_EQ(commit::record_states_on_road(*constraint, t, states, closed), read) << t;
          if (t != repeat->terminal()) continue;
          const std::vector<std::uint32_t> today = commit::record_states_on_road(*constraint, t, states, budgeted);
          EXPECT_EQ(today, c.past_budget ? states : read);
          // The kills short of max, past the first two, write one state.
          const std::uint64_t first = std::max<std::uint64_t>(repeat->min(), 1) + 2;
          if (first + 1 < repeat->max()) {
            const std::size_t at = tok.num_states() + first - 1;
            EXPECT_EQ(std::set(read.begin() + static_cast<std::ptrdiff_t>(at), read.end() - 1).size(), 1u);
            EXPECT_LT(read[at], states[at]);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::runtime

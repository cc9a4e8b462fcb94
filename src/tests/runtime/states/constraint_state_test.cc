// Constraint states over real compiled grammars: commits by token, by bytes
// and by any split of them agree; the commit errors; end tokens; `forced`;
// clones; and the tokenizer scan forms against each other.
#include "runtime/state/constraint_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/glr/parser/step.h"
#include "runtime/commit/commit.h"
#include "runtime/state/commit_oracles.h"
#include "runtime/commit/profile.h"
#include "runtime/commit/record_states.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/tests/synthetic_vocab.h"
#include "tests/runtime/states/lr_table_fixture.h"
#include "tests/runtime/states/test_grammars.h"
#include "tests/runtime/states/union_fixture.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "tests/runtime/dynamic_compile_fixture.h"

// Allocations counted on this thread while a test asks for them.
namespace {
thread_local std::size_t* allocation_counter = nullptr;
}  // namespace
// Kept out of line so the optimizer never pairs them with the standard forms.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocation_counter != nullptr) ++*allocation_counter;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quenlor::runtime {
namespace {

using test_fixtures::byte_vocab;
using test_fixtures::Pairs;

constexpr const char* kJson = test_fixtures::kJsonGrammar;
constexpr const char* kAssign = test_fixtures::kAssignGrammar;

std::shared_ptr<Constraint> compile_grammar(const char* source, const Pairs& tokens, std::vector<std::uint32_t> ends = {},
                                    glr::GlrTableConstruction construction = glr::GlrTableConstruction::LegacyRowBisim) {
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  Constraint constraint = test_fixtures::compile_dynamic_fixture(source, vocab, construction).primary();
  if (!ends.empty()) constraint = *Constraint::with_end_tokens(std::move(constraint), std::move(ends));
  return std::make_shared<Constraint>(std::move(constraint));
}


// Per tokenizer state, the sorted distinct (stack, record pairs), a stack
// listed once per alternative record.
using Canon = std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::vector<std::uint32_t>,
                                                                        std::vector<glr::StateTerminal>>>>>;
Canon canon(const ConstraintState& state) {
  Canon out;
  for (const auto& [key, stacks] : state.parser_states()) {
    auto all = stacks.to_stacks(1 << 16);
    EXPECT_TRUE(all.has_value());
    std::vector<std::pair<std::vector<std::uint32_t>, std::vector<glr::StateTerminal>>> list;
    for (const auto& [values, acc] : *all) {
      for (const glr::TerminalsDisallowed& record : acc.records()) {
        list.emplace_back(values, std::vector(record.pairs().begin(), record.pairs().end()));
      }
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.emplace_back(key, std::move(list));
  }
  return out;
}

std::optional<std::uint32_t> id_of(const Pairs& tokens, std::string_view bytes) {
  for (const auto& [id, b] : tokens) {
    if (b == bytes) return id;
  }
  return std::nullopt;
}

// Greedy longest-match tokenization over the vocabulary.
std::vector<std::uint32_t> tokenize(const Pairs& tokens, std::string_view text) {
  std::vector<std::uint32_t> out;
  while (!text.empty()) {
    std::size_t best = 0;
    std::uint32_t best_id = 0;
    for (const auto& [id, b] : tokens) {
      if (!b.empty() && b.size() > best && text.starts_with(b)) {
        best = b.size();
        best_id = id;
      }
    }
    out.push_back(best_id);
    text.remove_prefix(best);
  }
  return out;
}

TEST(ConstraintState, TokensBytesAndEverySplitAgree) {
  struct Case {
    const char* grammar;
    std::vector<std::string> words;
    std::vector<std::string> texts;  // prefixes of sentences, some complete
  };
  const std::vector<Case> cases = {
      {kJson,
       {"true", "fal", "se", "null", "\"a", "bc\"", "12", "3.5", ", ", "{\"", "\":", "[1", "]}", "  ", "\"\\"},
       {"{\"abc\": [1, 2.5, true, null], \"x\": {\"y\": \"q\\\"z\"}}", "[12, 345, -6.75 ,false]",
        "  {\"k\":  [[], {}, 1 ", "\"a\\\"b\"", "[1.5, 22"}},
      {kAssign, {"if", "ifx", "i", "f", "x =", " = ", "; ", "abc"}, {"if x; ifx = y; i = f;", "iffy = if;if a;ab", "if"}},
  };
  testing::SplitMix64 rng(7);
  for (const Case& c : cases) {
    const Pairs tokens = byte_vocab(c.words);
    const std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, tokens);
    for (const std::string& text : c.texts) {
      SCOPED_TRACE(text);
      ConstraintState whole = start(constraint);
      ASSERT_FALSE(whole.commit_bytes(text).has_value());
      ConstraintState by_token = start(constraint);
      for (const std::uint32_t id : tokenize(tokens, text)) ASSERT_FALSE(by_token.commit_token(id).has_value()) << id;
      EXPECT_EQ(canon(by_token), canon(whole));
      EXPECT_EQ(by_token.is_accepting(), whole.is_accepting());
      for (int round = 0; round < 20; ++round) {
        ConstraintState split = start(constraint);
        std::size_t at = 0;
        while (at < text.size()) {
          const std::size_t len = std::min<std::size_t>(text.size() - at, 1 + rng.below(5));
          ASSERT_FALSE(split.commit_bytes(std::string_view(text).substr(at, len)).has_value()) << at;
          at += len;
        }
        ASSERT_EQ(canon(split), canon(whole));
        EXPECT_EQ(split.is_accepting(), whole.is_accepting());
      }
    }
  }
}

// The profiled byte commit leaves the stacks and the outcome of the plain
// one on every piece of a split text; its record sums the advances it lists.
TEST(ConstraintState, ProfiledByteCommitAgreesWithThePlainOne) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, byte_vocab({}));
  const std::string text = "{\"abc\": [1, 2.5, true, null], \"x\": {\"y\": \"q\\\"z\"}}";
  testing::SplitMix64 rng(59);
  for (int round = 0; round < 10; ++round) {
    ParserStateMap plain = start(constraint).parser_states();
    ParserStateMap profiled = plain;
    CommitBuffers plain_buffers, profiled_buffers;
    std::size_t at = 0;
    while (at <= text.size()) {
      // Pieces of 0 to 6 bytes, one of them past the text (a rejection).
      const std::size_t len = rng.below(7);
      const std::string piece = at < text.size() ? text.substr(at, len) : std::string("]");
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
      SCOPED_TRACE(piece);
      const bool plain_ok = commit::commit_bytes_impl(*constraint, plain, bytes, plain_buffers).has_value();
      commit::CommitProfile profile;
      std::vector<tooling::PerAdvanceEntry> entries;
      const bool profiled_ok =
          commit::commit_bytes_profiled(*constraint, profiled, bytes, profiled_buffers, profile, &entries, false)
              .has_value();
      ASSERT_EQ(profiled_ok, plain_ok);
      if (!plain_ok) break;
      ASSERT_EQ(commit::canonical_commit_state_for_equivalence_assert(profiled),
                commit::canonical_commit_state_for_equivalence_assert(plain));
      EXPECT_EQ(profile[commit::kNAdvances], entries.size());
      if (piece.empty()) {
        // Only the time and the entry count are recorded.
        for (std::size_t f = 0; f < profile.size(); ++f) {
          if (f != commit::kTotalNs && f != commit::kNTokenizerStates) EXPECT_EQ(profile[f], 0u) << f;
        }
      }
      if (!entries.empty()) EXPECT_EQ(profile[commit::kAdvVstackLen], entries.back().advance.vstack_len);
      for (const tooling::PerAdvanceEntry& e : entries) {
        EXPECT_EQ(e.match_bytes, piece.substr(e.match_start, e.match_end - e.match_start));
        EXPECT_EQ(e.token_bound, piece.size());
      }
      at += std::max<std::size_t>(len, 1);
    }
  }
}

// A mask bit is set exactly when committing the token succeeds: the dynamic
// entry against the trial-commit mask, at every byte of a few texts.
TEST(ConstraintState, DynamicMaskMatchesTrialCommits) {
  struct Case {
    const char* grammar;
    std::vector<std::string> words;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kJson, {"true", "fal", "se", "\"a", "bc\"", "12", "3.5", ", ", "{\"", "\":", "]}", "  "},
       "{\"ab\": [1, 2.5, true], \"x\": \"q\\\"z\"}"},
      {kAssign, {"if", "ifx", "x =", " = ", "; "}, "if x; ifx = y;"},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, byte_vocab(c.words));
    ConstraintState state = start(constraint);
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      SCOPED_TRACE(c.text.substr(0, i));
      if (i > 0) ASSERT_FALSE(state.commit_bytes(c.text.substr(i - 1, 1)).has_value());
      std::vector<std::uint32_t> dynamic(mask_len(*constraint), 0);
      std::vector<std::uint32_t> trial(mask_len(*constraint), 0);
      state.fill_mask_dynamic(dynamic);
      reference_fill_mask(state, trial);
      EXPECT_EQ(dynamic, trial);
    }
  }
}

TEST(ConstraintState, AcceptanceAndRejection) {
  const Pairs tokens = byte_vocab({});
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens);
  struct Case {
    const char* text;
    bool ok;
    bool accepting;
  };
  for (const Case& c : std::vector<Case>{{"if x;", true, true},
                                         {"if x", true, false},
                                         {"if", true, false},   // could be a name
                                         // Each terminal is taken at its own longest
                                         // completion: "if" then "x".
                                         {"ifx;", true, true},
                                         {"if;", false, false},
                                         {"ab = cd; if q;  ", true, true},
                                         {"=", false, false}}) {
    SCOPED_TRACE(c.text);
    ConstraintState state = start(constraint);
    const std::optional<Error> error = state.commit_bytes(c.text);
    EXPECT_EQ(!error.has_value(), c.ok);
    EXPECT_EQ(state.is_rejected(), !c.ok);
    EXPECT_EQ(state.is_accepting(), c.accepting);
    EXPECT_EQ(state.generation(), 1u);
    if (error) EXPECT_EQ(error->display(), "Constraint state error: commit rejected: no valid parser states remain");
  }
}

TEST(ConstraintState, CommitErrorsAndGeneration) {
  const Pairs tokens = byte_vocab({"abc"});
  const std::shared_ptr<Constraint> constraint = compile_grammar(R"(start: "abc")", tokens, {1000});
  ConstraintState state = start(constraint);

  // An unknown id changes nothing.
  std::optional<Error> error = state.commit_token(999);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ErrorKind::State);
  EXPECT_EQ(error->display(),
            "Constraint state error: commit_token: token_id 999 not in vocabulary or special-token terminals");
  EXPECT_EQ(state.generation(), 0u);
  EXPECT_EQ(state.parser_states().size(), 1u);
  EXPECT_TRUE(state.knows_token_id(256));
  EXPECT_FALSE(state.knows_token_id(1000));  // end tokens count only through their bytes

  // Empty bytes: a finished commit that changes no stack.
  EXPECT_FALSE(state.commit_bytes("").has_value());
  EXPECT_EQ(state.generation(), 1u);

  ASSERT_FALSE(state.commit_token(256).has_value());
  EXPECT_TRUE(state.is_accepting());
  ASSERT_FALSE(state.commit_token(1000).has_value());
  EXPECT_TRUE(state.terminated());
  EXPECT_TRUE(state.is_accepting());
  EXPECT_EQ(state.generation(), 3u);
  EXPECT_TRUE(state.forced().empty());
  for (auto commit : {+[](ConstraintState& s) { return s.commit_token(1000); },
                      +[](ConstraintState& s) { return s.commit_token(256); },
                      +[](ConstraintState& s) { return s.commit_bytes("a"); }}) {
    error = commit(state);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), "Constraint state error: sequence has already terminated");
    EXPECT_EQ(state.generation(), 3u);
  }

  // An end token where the text does not accept is refused, and the state
  // stays where it was: the text can still be completed.
  ConstraintState early = start(constraint);
  ASSERT_FALSE(early.commit_bytes("ab").has_value());
  const std::vector<std::uint32_t> before = early.mask();
  EXPECT_EQ(early.commit_token(1000)->display(),
            "Constraint state error: commit rejected: end token 1000 is allowed only where the text is complete");
  EXPECT_FALSE(early.is_rejected());
  EXPECT_FALSE(early.terminated());
  EXPECT_EQ(early.generation(), 1u);
  EXPECT_EQ(early.mask(), before);
  ASSERT_FALSE(early.commit_bytes("c").has_value());
  EXPECT_TRUE(early.is_accepting());
}

TEST(ConstraintState, EndTokensAreAllowedExactlyWhereTheStateAccepts) {
  const Pairs tokens = byte_vocab({});
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens, {300, 301});
  EXPECT_EQ(mask_len(*constraint), 301u / 32 + 1);
  ConstraintState state = start(constraint);
  const std::string text = "if x; ab = c;if y";
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i > 0) ASSERT_FALSE(state.commit_bytes(text.substr(i - 1, 1)).has_value());
    const std::vector<std::uint32_t> mask = state.mask_for_forced(true);
    for (const std::uint32_t end : {300u, 301u}) {
      EXPECT_EQ(((mask[end / 32] >> (end % 32)) & 1) != 0, state.is_accepting()) << i;
    }
  }
}

TEST(ConstraintState, ForcedTokens) {
  struct Case {
    const char* grammar;
    std::vector<std::string> words;
    const char* prefix;
    std::vector<std::string> expected;  // the bytes of the forced tokens
  };
  const std::vector<Case> cases = {
      {R"(start: "abc")", {"a", "ab", "abc", "b", "c"}, "", {"abc"}},
      {R"(start: "abc")", {"a", "ab", "abc", "b", "c"}, "a", {"b", "c"}},
      {R"(start: "abc")", {"a", "ab", "abc", "b", "c"}, "abc", {}},  // accepting
      // After the forced "ab" the grammar branches, and "abd" makes the cover
      // ambiguous; the token phase sees several tokens.
      {R"(start: "ab" ("c" | "d"))", {"a", "b", "ab", "abd", "c", "d"}, "", {}},
      {R"(start: "ab" ("c" | "d"))", {"a", "b", "ab", "c", "d"}, "", {"ab"}},
      // Without a "b" token the byte phase stops at "a", which "ab" extends.
      {R"(start: "ab" ("c" | "d"))", {"a", "ab", "c", "d"}, "", {}},
      // Two tokens with the same bytes: the one listed first wins.
      {R"(start: "xy" "z")", {"x", "y", "z", "xy", "xy"}, "", {"xy", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.grammar) + " after " + c.prefix);
    Pairs tokens;
    std::uint32_t id = 10;
    for (const std::string& w : c.words) tokens.emplace_back(id++, w);
    const std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, tokens);
    ConstraintState state = start(constraint);
    ASSERT_FALSE(state.commit_bytes(c.prefix).has_value());
    const std::uint64_t generation = state.generation();
    std::vector<std::uint32_t> expected;
    for (const std::string& w : c.expected) expected.push_back(*id_of(tokens, w));
    EXPECT_EQ(state.forced(), expected);
    EXPECT_EQ(state.generation(), generation);  // forced works on clones
  }

  // A rejected state forces nothing.
  const Pairs tokens = {{1, "a"}, {2, "b"}};
  ConstraintState rejected = start(compile_grammar(R"(start: "ab")", tokens));
  ASSERT_TRUE(rejected.commit_bytes("b").has_value());
  EXPECT_TRUE(rejected.forced().empty());
}

TEST(ConstraintState, SpecialTokensAdvanceFromTheResetState) {
  const Pairs tokens = {{1, "a"}, {2, "b"}, {5, ""}};
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  auto compiled = compiler::compile_dynamic_from_source("root ::= \"a\" @token(5) \"b\"\n", vocab,
                                                        glr::GlrTableConstruction::LegacyRowBisim,
                                                        compiler::parse_ebnf_to_named, nullptr, {});
  ASSERT_TRUE(compiled) << compiled.error().display();
  ConstraintState state = start(compiled->shared_constraint(0));
  EXPECT_EQ(state.commit_token(5)->display(), "Constraint state error: commit rejected: no valid parser states remain");
  state = start(compiled->shared_constraint(0));
  ASSERT_FALSE(state.commit_token(1).has_value());
  ASSERT_FALSE(state.commit_token(5).has_value());
  EXPECT_FALSE(state.is_accepting());
  EXPECT_EQ(state.forced(), std::vector<std::uint32_t>{2});
  ASSERT_FALSE(state.commit_token(2).has_value());
  EXPECT_TRUE(state.is_accepting());
}

TEST(ConstraintState, ClonesAreIndependentAndStatesOwnTheirConstraint) {
  const Pairs tokens = byte_vocab({});
  std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens);
  ConstraintState source = start(constraint);
  ASSERT_FALSE(source.commit_bytes("if").has_value());
  {
    std::lock_guard lock(source.mask_cache_mutex());
    source.mask_cache_locked() = MaskCacheData{{1, 2}, {}, source.generation()};
  }
  ConstraintState copy = source.clone();
  EXPECT_EQ(copy.generation(), source.generation());
  EXPECT_EQ(copy.commit_buffers().flat_frontier_reservation, source.commit_buffers().flat_frontier_reservation);
  EXPECT_EQ(canon(copy), canon(source));
  EXPECT_FALSE(copy.mask_cache_locked().has_value());

  const Canon before = canon(source);
  ASSERT_FALSE(copy.commit_bytes(" x;").has_value());
  EXPECT_TRUE(copy.is_accepting());
  EXPECT_EQ(canon(source), before);
  EXPECT_EQ(source.generation(), 1u);
  EXPECT_TRUE(source.mask_cache_locked().has_value());

  constraint.reset();  // the states hold the last references
  ASSERT_FALSE(source.commit_bytes("f = g;").has_value());
  EXPECT_TRUE(source.is_accepting());
}

TEST(ConstraintState, InterruptedCommitLeavesTheStateAsItWas) {
  const Pairs tokens = byte_vocab({});
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens);
  ConstraintState state = start(constraint);
  ASSERT_FALSE(state.commit_bytes("ab = ").has_value());
  const Canon before = canon(state);
  // Take the parser table away under the state: the next advance raises.
  const auto saved = std::move(constraint->table.table);
  constraint->table.table.reset();
  EXPECT_THROW((void)state.commit_bytes("cd;"), InternalInvariantViolation);
  constraint->table.table = std::move(saved);
  EXPECT_EQ(canon(state), before);
  EXPECT_EQ(state.generation(), 1u);
  ASSERT_FALSE(state.commit_bytes("cd;").has_value());
  EXPECT_TRUE(state.is_accepting());
}

TEST(ConstraintState, IdenticalStacksCarryTheCachedMaskOver) {
  const Pairs tokens = byte_vocab({});
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, tokens);
  ConstraintState state = start(constraint);
  ASSERT_FALSE(state.commit_bytes("[\"ab").has_value());
  // The stamped mask is a marker, not the state's mask: no validation.
  const test_support::ScopedEnv unvalidated("QUENLOR_VALIDATE_COMMIT_MASK_REUSE", nullptr);
  const auto stamp = [&](std::uint64_t generation) {
    std::lock_guard lock(state.mask_cache_mutex());
    state.mask_cache_locked() = MaskCacheData{{7}, {}, generation};
  };
  const auto cached_generation = [&] {
    std::lock_guard lock(state.mask_cache_mutex());
    return state.mask_cache_locked()->generation;
  };
  stamp(state.generation());
  ASSERT_FALSE(state.commit_bytes("c").has_value());  // loops inside the string
  EXPECT_EQ(cached_generation(), state.generation());
  ASSERT_FALSE(state.commit_bytes("\"").has_value());  // completes the string
  EXPECT_EQ(cached_generation() + 1, state.generation());
}

// A pair (s, t) on a path: bytes that complete t from s kill the path; bytes
// after which t is still possible move the pair; bytes after which it is not
// (or after which the lexer from s dies) drop it.
TEST(Commit, DisallowedPairsOverBytes) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, byte_vocab({}));
  const auto& names = constraint->terminal_display_names;
  const auto terminal = [&](std::string_view name) {
    return static_cast<std::uint32_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::uint32_t string = terminal("STRING");
  const std::uint32_t number = terminal("NUMBER");
  ASSERT_LT(string, names.size());
  ASSERT_LT(number, names.size());
  const auto span_of = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const auto state_after = [&](std::string_view text) {
    const lexer::TokenizerExecResult scan = commit::execute_tokenizer_from_state_small(*constraint, span_of(text), 0);
    EXPECT_EQ(scan.end_states.size(), 1u) << text;
    return scan.end_states.front();
  };
  const std::uint32_t in_string = state_after("\"ab");
  const std::uint32_t in_number = state_after("12");
  struct Case {
    std::uint32_t state;
    std::uint32_t terminal;
    const char* bytes;
    enum { Dies, Moves, Drops } outcome;
  };
  for (const Case& c : std::vector<Case>{{in_string, string, "c\"", Case::Dies},
                                         {in_string, string, "cd", Case::Moves},
                                         {in_number, number, "3", Case::Dies},
                                         {in_number, number, "x", Case::Drops},  // the lexer dies
                                         {in_number, number, ".", Case::Moves}}) {
    SCOPED_TRACE(c.bytes);
    const glr::TerminalsDisallowed acc = glr::TerminalsDisallowed().with_insert(c.state, c.terminal);
    const auto next = commit::advance_terminals_disallowed_over_bytes(*constraint, acc, span_of(c.bytes), std::nullopt);
    switch (c.outcome) {
      case Case::Dies:
        EXPECT_FALSE(next.has_value());
        break;
      case Case::Moves: {
        ASSERT_TRUE(next.has_value());
        const std::uint32_t moved = commit::execute_tokenizer_from_state_small(*constraint, span_of(c.bytes), c.state)
                                        .end_states.front();
        // Written with the smallest state its terminal cannot tell apart.
        EXPECT_EQ(*next, glr::TerminalsDisallowed().with_insert(commit::record_state(*constraint, moved, c.terminal),
                                                                 c.terminal));
        break;
      }
      case Case::Drops:
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next, glr::TerminalsDisallowed());
        break;
    }
  }
  // Inside both a keyword and a name: a name byte drops the keyword's pair.
  const std::shared_ptr<Constraint> assign = compile_grammar(kAssign, byte_vocab({}));
  const auto& assign_names = assign->terminal_display_names;
  const auto keyword = static_cast<std::uint32_t>(
      std::find_if(assign_names.begin(), assign_names.end(), [](const std::string& n) { return n.find("if") != std::string::npos; }) -
      assign_names.begin());
  ASSERT_LT(keyword, assign_names.size());
  const lexer::TokenizerExecResult after_i = commit::execute_tokenizer_from_state_small(*assign, span_of("i"), 0);
  glr::TerminalsDisallowed on_i;
  for (const std::uint32_t e : after_i.end_states) on_i = on_i.with_insert(e, keyword);
  EXPECT_EQ(commit::advance_terminals_disallowed_over_bytes(*assign, on_i, span_of("x"), std::nullopt),
            glr::TerminalsDisallowed());
  EXPECT_EQ(commit::advance_terminals_disallowed_over_bytes(*assign, on_i, span_of("f"), std::nullopt), std::nullopt);

  // The empty accumulator stays empty without scanning.
  EXPECT_EQ(commit::advance_terminals_disallowed_over_bytes(*constraint, {}, span_of("x"), std::nullopt),
            glr::TerminalsDisallowed());
}

TEST(ParserStateMap, KeyedOperations) {
  const auto graph = [](std::uint32_t top) {
    return ParserGss::from_single_stack({0, top}, glr::TerminalsDisallowed());
  };
  ParserStateMap map;
  EXPECT_FALSE(map.insert(5, graph(1)).has_value());
  EXPECT_FALSE(map.insert(2, graph(2)).has_value());
  const std::optional<ParserGss> previous = map.insert(5, graph(3));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, graph(1));
  map.merge_insert(2, ParserGss());
  EXPECT_EQ(map.values_for_key(2), std::vector<ParserGss>{graph(2)});
  EXPECT_EQ(map.keys(), (std::vector<std::uint32_t>{2, 5}));

  // Direct appends: adjacent repeats merge, other disorder stays.
  map.push_back_unordered(5, graph(4));
  map.normalize_duplicate_keys();
  EXPECT_EQ(map.keys(), (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(map.values_for_key(5), std::vector<ParserGss>{graph(3).merge(graph(4))});
  map.push_back_unordered(1, graph(1));
  map.normalize_duplicate_keys();
  EXPECT_EQ(map.keys(), (std::vector<std::uint32_t>{2, 5, 1}));

  ParserStateMap wide;
  for (std::uint32_t s = 100; s > 0; --s) wide.insert(s * 3, graph(s));
  ASSERT_EQ(wide.size(), 100u);
  const std::vector<std::uint32_t> wide_keys = wide.keys();
  EXPECT_TRUE(std::is_sorted(wide_keys.begin(), wide_keys.end()));
  EXPECT_EQ(wide.values_for_key(150), std::vector<ParserGss>{graph(50)});
}

TEST(ParserStateMap, SealsNameUnchangedEntriesAndAscendingAppendsSkipTheRepeatScan) {
  const auto graph = [](std::uint32_t top) {
    return ParserGss::from_single_stack({0, top}, glr::TerminalsDisallowed());
  };
  ParserStateMap map;
  for (std::uint32_t s = 1; s <= 4; ++s) map.push_back_unordered(s, graph(s));
  const std::uint64_t seal = map.seal();
  EXPECT_NE(seal, 0u);
  EXPECT_EQ(map.seal(), seal);
  ParserStateMap copy = map;
  EXPECT_EQ(copy.sealed(), seal);
  // Every change clears the seal; the next one is new.
  const std::vector<std::function<void(ParserStateMap&)>> changes = {
      [&](ParserStateMap& m) { m.push_back_unordered(9, graph(9)); },
      [&](ParserStateMap& m) { m.insert(2, graph(7)); },
      [&](ParserStateMap& m) { m.merge_insert(3, graph(8)); },
      [](ParserStateMap& m) { m.retain([](const ParserStateMap::Entry& e) { return e.first != 1; }); },
      [](ParserStateMap& m) { m.take_entries(); },
      [](ParserStateMap& m) { m.clear(); },
      [&](ParserStateMap& m) { m.adopt_ascending(copy.entries()); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ParserStateMap changed = map;
    changes[i](changed);
    EXPECT_EQ(changed.sealed(), 0u) << i;
    EXPECT_NE(changed.seal(), seal) << i;
    EXPECT_EQ(map.sealed(), seal) << i;
  }
  ParserStateMap moved = std::move(copy);
  EXPECT_EQ(moved.sealed(), seal);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.sealed(), 0u);
  copy = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copy, map);

  // Ascending appends hold no repeat; one that is not above the last is
  // merged as before, also after a retain brought two apart ones together.
  map.push_back_unordered(4, graph(5));
  map.normalize_duplicate_keys();
  EXPECT_EQ(map.keys(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(map.values_for_key(4), std::vector<ParserGss>{graph(4).merge(graph(5))});
  map.push_back_unordered(1, graph(6));
  map.push_back_unordered(3, graph(9));
  map.normalize_duplicate_keys();
  EXPECT_EQ(map.keys(), (std::vector<std::uint32_t>{1, 2, 3, 4, 1, 3}));
  map.retain([](const ParserStateMap::Entry& e) { return e.first != 1 && e.first != 4; });
  map.normalize_duplicate_keys();
  EXPECT_EQ(map.keys(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(map.values_for_key(3), std::vector<ParserGss>{graph(3).merge(graph(9))});
}

// A seal lets a reader find entries by binary search and move them in
// place, so entries out of order, or two on one state, are never sealed;
// normalizing merges repeats but leaves apart ones out of order.
TEST(ParserStateMap, EntriesOutOfOrderAreNeverSealed) {
  const auto graph = [](std::uint32_t top) {
    return ParserGss::from_single_stack({0, top}, glr::TerminalsDisallowed());
  };
  const auto refused = [](ParserStateMap& map) {
    return test_support::violation_text([&] { (void)map.seal(); }).find("not ascending and unique") !=
           std::string::npos;
  };
  const std::vector<std::pair<std::vector<std::uint32_t>, bool>> cases = {
      {{2, 1}, true}, {{1, 1}, false}, {{1, 2, 2}, false}, {{2, 1, 1}, false}, {{1, 3, 2}, true}};
  for (const auto& [keys, still_refused] : cases) {
    ParserStateMap map;
    for (const std::uint32_t k : keys) map.push_back_unordered(k, graph(k));
    EXPECT_TRUE(refused(map)) << keys.size();
    map.normalize_duplicate_keys();
    EXPECT_EQ(refused(map), still_refused) << keys.size();
  }
}

TEST(TokenizerScan, ReusableAndSmallScansAgree) {
  const Pairs tokens = byte_vocab({});
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens);
  ReusableTokenizerExecScratch scratch = ReusableTokenizerExecScratch::with_capacity(512);
  testing::SplitMix64 rng(3);
  const std::string alphabet = "ifxab =;";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (std::size_t n = rng.below(7); n > 0; --n) text.push_back(alphabet[rng.below(alphabet.size())]);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (const std::uint32_t from : {0u, 1u, 2u}) {
      if (from >= constraint->tokenizer->num_states()) continue;
      SCOPED_TRACE(text + " from " + std::to_string(from));
      ASSERT_TRUE(commit::execute_tokenizer_reusable(*constraint, bytes, from, scratch));
      const lexer::TokenizerExecResult small = commit::execute_tokenizer_from_state_small(*constraint, bytes, from);
      EXPECT_EQ(std::vector<std::uint32_t>(scratch.states.begin(), scratch.states.end()),
                std::vector<std::uint32_t>(small.end_states.begin(), small.end_states.end()));
      // The small scan may list a terminal once per end state; the widths agree.
      std::map<std::uint32_t, std::uint64_t> a, b;
      for (const auto& m : scratch.matches) {
        EXPECT_FALSE(a.contains(m.id));
        a[m.id] = m.width;
      }
      for (const auto& m : small.matches) b[m.id] = std::max(b[m.id], m.width);
      EXPECT_EQ(a, b);
      EXPECT_TRUE(std::is_sorted(scratch.matches.begin(), scratch.matches.end(),
                                 [](const auto& x, const auto& y) { return x.width < y.width; }));
    }
  }
  // "if" completes the keyword and a name at once: two matches overflow a
  // one-entry scratch; nothing is recorded before the first byte.
  ReusableTokenizerExecScratch tiny = ReusableTokenizerExecScratch::with_capacity(1);
  const std::string kw = "if";
  EXPECT_FALSE(commit::execute_tokenizer_reusable(
      *constraint, std::span(reinterpret_cast<const std::uint8_t*>(kw.data()), kw.size()), 0, tiny));
  EXPECT_TRUE(commit::execute_tokenizer_reusable(*constraint, {}, 0, scratch));
  EXPECT_TRUE(scratch.matches.empty());
  const lexer::TokenizerExecResult closure = commit::execute_tokenizer_from_state_small(*constraint, {}, 0);
  EXPECT_EQ(std::vector<std::uint32_t>(scratch.states.begin(), scratch.states.end()),
            std::vector<std::uint32_t>(closure.end_states.begin(), closure.end_states.end()));
  EXPECT_TRUE(commit::execute_tokenizer_reusable_from_states(*constraint, std::span<const std::uint8_t>(), {}, scratch));
  EXPECT_TRUE(scratch.states.empty());
}

TEST(Commit, FormatTokenBytes) {
  const std::string raw = std::string("a\t\"'\\\n\r") + '\x01' + '\xff';
  EXPECT_EQ(commit::format_token_bytes(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())),
            R"(b"a\t\"\'\\\n\r\x01\xff")");
  EXPECT_EQ(commit::format_optional_token_bytes(std::nullopt), "<no vocabulary bytes>");
}

// The text an internal invariant violation raised by `work` carries.
using test_support::violation_text;

// Disagreements planted straight into the oracles stop with their texts;
// agreeing commits, whichever order the entries come in, pass.
TEST(CommitOracles, PlantedDisagreementsStopWithTheirTexts) {
  Pairs tokens = byte_vocab({"ab", "if"});
  tokens.emplace_back(900, "");  // a token with empty bytes
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens);
  const std::uint32_t ab = *id_of(tokens, "ab");
  const ParserStateMap before = start(constraint).parser_states();
  ParserStateMap after = before;
  ASSERT_TRUE(commit::commit_token_no_fast_path_reference(*constraint, after, ab).has_value());
  const auto span_of = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };

  EXPECT_EQ(violation_text([&] { commit::assert_commit_oracles(constraint, ab, span_of("ab"), false, {}, after, true); }),
            "commit/mask mismatch for token_id 256 bytes b\"ab\": token_in_mask=false commit_succeeded=true");
  EXPECT_EQ(violation_text([&] { commit::assert_commit_oracles(constraint, 4242, std::nullopt, true, {}, {}, false); }),
            "commit/mask mismatch for token_id 4242 bytes <no vocabulary bytes>: token_in_mask=true "
            "commit_succeeded=false");
  EXPECT_EQ(violation_text([&] { commit::assert_commit_oracles(constraint, ab, span_of("ab"), true, before, after, true); }),
            "");
  EXPECT_EQ(violation_text([&] { commit::assert_commit_fast_path_equivalence(constraint, before, ab, {}, false); }),
            "assertion `left == right` failed: commit fast-path result mismatch for token_id 256: "
            "actual_succeeded=false reference=true");
  // A "successful" commit that left the start stacks: same acceptance, other mask.
  const std::string wrong =
      violation_text([&] { commit::assert_commit_fast_path_equivalence(constraint, before, ab, before, true); });
  EXPECT_TRUE(wrong.starts_with("assertion `left == right` failed: commit fast-path successor-mask mismatch for "
                                "token_id 256 bytes b\"ab\"\nactual=[(0, [([0], [[]])])]\nreference="))
      << wrong;

  // The same stacks split over two entries of one tokenizer state are the
  // same canonical state.
  ParserStateMap split;
  for (const auto& [state, stacks] : after) {
    const auto all = stacks.to_stacks(16);
    ASSERT_TRUE(all.has_value());
    for (const auto& stack : *all) split.push_back_unordered(state, ParserGss::from_stacks(std::span(&stack, 1)));
  }
  EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(split),
            commit::canonical_commit_state_for_equivalence_assert(after));
  EXPECT_EQ(violation_text([&] { commit::assert_commit_fast_path_equivalence(constraint, before, ab, split, true); }),
            "");
}

TEST(CommitOracles, ReferenceAgreesWithTheDriverAndPrimingChangesNothing) {
  const Pairs tokens = byte_vocab({"if", "ifx", "x =", " = ", "; ", "abc"});
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, tokens);
  ConstraintState state = start(constraint);
  const ParserStateMap initial = state.parser_states();
  std::vector<std::uint32_t> all;
  for (const auto& [id, bytes] : tokens) all.push_back(id);
  commit::prime_initial_commits(*constraint, initial, state.commit_buffers(), all);
  EXPECT_TRUE(state.parser_states() == initial);
  for (const std::uint32_t id : tokenize(tokens, "if x; ifx = abc; i = f;")) {
    ParserStateMap reference = state.parser_states();
    const bool reference_ok = commit::commit_token_no_fast_path_reference(*constraint, reference, id).has_value();
    ASSERT_EQ(!state.commit_token(id).has_value(), reference_ok) << id;
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(state.parser_states()),
              commit::canonical_commit_state_for_equivalence_assert(reference))
        << id;
  }
}

// One specialised commit path on the map a prefix leaves. A decline leaves
// the map as it was; a completion (success or rejection) agrees with the
// general scan of the same bytes.
using PathFn = std::function<commit::PathOutcome(const Constraint&, ParserStateMap&, std::span<const std::uint8_t>,
                                                 CommitBuffers&)>;
struct PathCase {
  const char* prefix;
  const char* bytes;
  commit::PathOutcome outcome;
  std::size_t entries;  // before the commit
};
void check_path_cases(const std::shared_ptr<Constraint>& constraint, const PathFn& path,
                      const std::vector<PathCase>& cases, bool same_stacks = false) {
  const auto span_of = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    ConstraintState state = start(constraint);
    ASSERT_FALSE(state.commit_bytes(c.prefix).has_value());
    ParserStateMap map = state.parser_states();
    ASSERT_EQ(map.size(), c.entries);
    const ParserStateMap before = map;
    // The graphs both pools hold; a decline may move some from the retired
    // pool to the spares, and the spares' order is not kept.
    const auto pooled = [&] {
      const FlatFrontierScratch& pools = state.commit_buffers().flat_scratch(*constraint);
      std::vector<const void*> tops;
      for (const auto* pool : {&pools.spare_gss, &pools.retired_gss}) {
        for (const ParserGss& graph : *pool) tops.push_back(graph.top().get());
      }
      std::sort(tops.begin(), tops.end());
      return tops;
    };
    const std::vector<const void*> pooled_before = pooled();
    ASSERT_EQ(path(*constraint, map, span_of(c.bytes), state.commit_buffers()), c.outcome);
    if (c.outcome == commit::PathOutcome::Declined) {
      EXPECT_TRUE(map == before);
      EXPECT_EQ(pooled(), pooled_before);
      continue;
    }
    // The lexer-only paths keep the very stack objects, under new keys.
    for (const auto& [key, stacks] : map) {
      if (!same_stacks) break;
      EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                              [&](const auto& old) { return old.second.top() == stacks.top(); }));
    }
    ParserStateMap reference = before;
    const bool reference_ok =
        commit::commit_bytes_general(*constraint, reference, span_of(c.bytes), state.commit_buffers()).has_value();
    EXPECT_EQ(reference_ok, c.outcome == commit::PathOutcome::Committed);
    if (c.outcome == commit::PathOutcome::Rejected) continue;  // what the map holds then is the path's own
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(map),
              commit::canonical_commit_state_for_equivalence_assert(reference));
  }
}

constexpr commit::PathOutcome kDeclined = commit::PathOutcome::Declined;
constexpr commit::PathOutcome kCommitted = commit::PathOutcome::Committed;
constexpr commit::PathOutcome kRejected = commit::PathOutcome::Rejected;

// Keywords that are also names, a word that may grow into a longer one, and
// a string terminal.
constexpr const char* kPrefixes = R"(start: item+
item: "a" | "abc" | STRING | NAME "=" NAME ";" | "if" NAME ";"
STRING: /'[a-z ]*'/
NAME: /[x-z]+|if/
%ignore " "
)";

TEST(CommitPaths, OneAdvanceDecidingCases) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, byte_vocab({}));
  const PathFn fast = [](const Constraint& constraint, ParserStateMap& map, std::span<const std::uint8_t> bytes,
                         CommitBuffers&) {
    const std::uint32_t from = map.begin()->first;
    const auto scan = commit::execute_tokenizer_from_state_small(constraint, bytes, from);
    return commit::commit_bytes_fast_path(constraint, map, bytes, from, scan);
  };
  check_path_cases(constraint, fast,
                   {
                       {"", "x ", kDeclined, 1},          // NAME ends one byte early
                       {"", "if", kDeclined, 1},          // "if" and NAME both taken at the start
                       {"x =", " ", kDeclined, 1},        // the ignore terminal ends the bytes
                       {"x = ", "if", kCommitted, 1},     // only NAME fits; "if" may grow into a name
                       {"x = y ", ";", kCommitted, 1},
                   });
  const PathFn full_width = [](const Constraint& constraint, ParserStateMap& map, std::span<const std::uint8_t> bytes,
                               CommitBuffers&) { return commit::commit_bytes_full_width(constraint, map, bytes); };
  check_path_cases(constraint, full_width,
                   {
                       {"", "x", kCommitted, 1},
                       {"x = ", "ab", kCommitted, 1},
                       {"x = y", "z", kDeclined, 2},     // the ended name's stacks cannot take a name
                       {"", "x =", kDeclined, 1},        // a terminal boundary inside the bytes
                       {"x =", " ", kDeclined, 1},
                       {"", "if", kDeclined, 1},
                   });
  check_path_cases(compile_grammar(kPrefixes, byte_vocab({})), full_width,
                   {
                       {"a", "b", kCommitted, 2},  // inside "abc" only
                       {"a", "q", kRejected, 2},
                   });
  // Three entries are past the bound, whatever the bytes complete.
  ConstraintState state = start(constraint);
  ParserStateMap three = state.parser_states();
  for (std::uint32_t key = 1; key < 3; ++key) three.push_back_unordered(key, three.begin()->second);
  const ParserStateMap before = three;
  const std::string_view x = "x";
  EXPECT_EQ(commit::commit_bytes_full_width(*constraint, three, std::span(reinterpret_cast<const std::uint8_t*>(x.data()), 1)),
            kDeclined);
  EXPECT_TRUE(three == before);
}

// Terminal by terminal while each step has one admissible completion that
// cannot grow; the bytes taken before an undecided step are handed back.
TEST(CommitPaths, LinearStepsAndWhereTheyStop) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, byte_vocab({}));
  using Kind = commit::LinearFastPathResult::Kind;
  struct Case {
    const char* prefix;
    const char* bytes;
    Kind kind;
    std::size_t consumed;
  };
  const std::vector<Case> cases = {
      {"[", "1,", Kind::Committed, 2},
      {"[", "1, \"ab", Kind::Continue, 3},  // the string is still open
      {"[", " 1", Kind::Continue, 1},        // the ignored space, then a number that may grow
      {"[", "]", Kind::Committed, 1},
      {"[1", "}", Kind::Declined, 0},        // nothing admissible
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    ConstraintState state = start(constraint);
    ASSERT_FALSE(state.commit_bytes(c.prefix).has_value());
    ParserStateMap map = state.parser_states();
    ASSERT_EQ(map.size(), c.kind == Kind::Declined ? 2u : 1u);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes), std::strlen(c.bytes));
    const auto& [from, stacks] = *map.begin();
    auto result = commit::commit_bytes_linear_fast_path(
        *constraint, stacks, bytes, commit::execute_tokenizer_from_state_small(*constraint, bytes, from));
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.consumed, c.consumed);
    if (c.kind != Kind::Committed) continue;
    ParserStateMap linear;
    linear.insert(initial_tokenizer_state(*constraint), result.stacks);
    ASSERT_TRUE(commit::commit_bytes_general(*constraint, map, bytes, state.commit_buffers()).has_value());
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(linear),
              commit::canonical_commit_state_for_equivalence_assert(map));
  }
}

// The same commit as seen from outside: acceptance and the next mask.
void expect_same_behaviour(const std::shared_ptr<Constraint>& constraint, const ParserStateMap& got,
                           const ParserStateMap& expected) {
  ConstraintState a = start(constraint);
  ConstraintState b = start(constraint);
  a.parser_states_mut() = got;
  b.parser_states_mut() = expected;
  EXPECT_EQ(a.is_accepting(), b.is_accepting());
  EXPECT_EQ(a.mask(), b.mask());
}

// The entry a prefix leaves inside a terminal (not under the reset state),
// alone in a map.
ParserStateMap inner_entry(const std::shared_ptr<Constraint>& constraint, const char* prefix) {
  ConstraintState state = start(constraint);
  EXPECT_FALSE(state.commit_bytes(prefix).has_value());
  ParserStateMap out;
  for (const auto& [key, stacks] : state.parser_states()) {
    if (key != initial_tokenizer_state(*constraint)) out.insert(key, stacks);
  }
  EXPECT_EQ(out.size(), 1u);
  return out;
}

// A walk's case: the map a prefix leaves, the bytes, the expected outcome
// and a count (bytes consumed, or map entries before).
template <typename Kind>
struct WalkCase {
  const char* grammar;
  const char* prefix;
  const char* bytes;
  Kind kind;
  std::size_t count = 0;
};
// A general commit keeps its scans from each start state for the next
// commit of the same bytes, as a counted terminal's count states make it
// token after token. Runs of one token, with others between, must leave the
// states a commit with fresh buffers leaves; a refused token ("x", or any
// after "c") leaves its scans behind, and the run goes on from the states
// before it.
TEST(CommitPaths, KeptScansAreThoseOfFreshBuffers) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(R"(start: "b"* BIG "c"
BIG: /[ab]{1,9}/)", byte_vocab({}));
  const char* const words[] = {"b", "a", "ab", "bb", "ba", "x", "c"};
  std::size_t shared_states = 0;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    std::mt19937 rng(seed);
    ConstraintState state = start(constraint);
    ParserStateMap kept = state.parser_states();
    ParserStateMap fresh = kept;
    std::size_t word = 0;
    for (int step = 0; step < 30; ++step) {
      // Mostly the last word again, as a counted run commits it.
      if (step == 0 || rng() % 4 == 0) word = rng() % std::size(words);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(words[word]), std::strlen(words[word]));
      shared_states = std::max(shared_states, kept.size());
      CommitBuffers scratch;
      const ParserStateMap before = kept;
      const bool kept_ok = commit::commit_bytes_general(*constraint, kept, bytes, state.commit_buffers()).has_value();
      const bool fresh_ok = commit::commit_bytes_general(*constraint, fresh, bytes, scratch).has_value();
      ASSERT_EQ(kept_ok, fresh_ok) << "seed " << seed << " step " << step;
      if (!kept_ok) {
        kept = before;
        fresh = before;
        continue;
      }
      ASSERT_EQ(commit::canonical_commit_state_for_equivalence_assert(kept),
                commit::canonical_commit_state_for_equivalence_assert(fresh))
          << "seed " << seed << " step " << step;
    }
  }
  EXPECT_GT(shared_states, 2u);  // scans from several count states were kept
}

// A commit that raises in its scans (an allocation) leaves the scans it had
// made of its bytes behind, under no bytes of theirs: the next commit must
// take none of them for its own bytes. Each state's scan of "c" is left
// where the raised commit leaves it, then "a" is committed again and again.
TEST(CommitPaths, ScansARaisedCommitLeftAreNotTakenForOtherBytes) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(R"(start: ("b" | BIG)+ "c"
BIG: /[ab]{1,9}/)", byte_vocab({}));
  const auto bytes = [](const char* word) {
    return std::span(reinterpret_cast<const std::uint8_t*>(word), std::strlen(word));
  };
  ConstraintState state = start(constraint);
  ParserStateMap kept = state.parser_states();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(commit::commit_bytes_general(*constraint, kept, bytes("b"), state.commit_buffers()).has_value());
  }
  ParserStateMap fresh = kept;
  CommitBuffers& buffers = state.commit_buffers();
  for (int step = 0; step < 4; ++step) {
    for (const auto& [s, stacks] : kept) {
      buffers.exec_cache.insert_or_assign(s, commit::execute_tokenizer_from_state_small(*constraint, bytes("c"), s));
    }
    CommitBuffers scratch;
    const bool kept_ok = commit::commit_bytes_general(*constraint, kept, bytes("a"), buffers).has_value();
    ASSERT_EQ(kept_ok, commit::commit_bytes_general(*constraint, fresh, bytes("a"), scratch).has_value()) << step;
    if (!kept_ok) break;
    ASSERT_EQ(commit::canonical_commit_state_for_equivalence_assert(kept),
              commit::canonical_commit_state_for_equivalence_assert(fresh))
        << "step " << step;
  }
}

// The map of a case (only its entry inside a terminal when `inner`) and the
// general scan of the bytes from it, the reference a walk is held to.
struct WalkFixture {
  std::shared_ptr<Constraint> constraint;
  ConstraintState state;
  ParserStateMap before;
  std::span<const std::uint8_t> bytes;
  ParserStateMap reference;
  bool reference_ok = false;
};
template <typename Kind>
WalkFixture walk_fixture(const WalkCase<Kind>& c, bool inner) {
  std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, byte_vocab({}));
  ConstraintState state = start(constraint);
  EXPECT_FALSE(state.commit_bytes(c.prefix).has_value());
  ParserStateMap before = inner ? inner_entry(constraint, c.prefix) : state.parser_states();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes), std::strlen(c.bytes));
  ParserStateMap reference = before;
  const bool ok = commit::commit_bytes_general(*constraint, reference, bytes, state.commit_buffers()).has_value();
  return WalkFixture{std::move(constraint), std::move(state), std::move(before), bytes, std::move(reference), ok};
}

// One step read on the transition table: where the one candidate ends, and
// when the bytes leave it open, two readings compete, or the start state has
// epsilon moves.
TEST(CommitPaths, DirectLinearStepsDecide) {
  using Kind = commit::DirectLinearStep::Kind;
  struct Case {
    const char* grammar;
    const char* prefix;  // empty: the start state
    const char* bytes;
    Kind kind;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {kJson, "[1", "2,", Kind::Ended, 1},      // the number cannot take ','
      {kJson, "[1", "23", Kind::Exhausted, 2},  // the number may grow
      {kJson, "[1", ".", Kind::Undecided, 0},   // no terminal yet
      {kJson, "[1", " ", Kind::Undecided, 0},   // the number ended before these bytes
      {kJson, "[\"a", "b\", ", Kind::Ended, 2},
      {kAssign, "x = y", "z;", Kind::Ended, 1},
      {kAssign, "x = y", "z", Kind::Exhausted, 1},
      {kAssign, "", "x", Kind::Undecided, 0},   // the start state has epsilon moves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    const std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, byte_vocab({}));
    const ParserStateMap map = *c.prefix == 0 ? start(constraint).parser_states() : inner_entry(constraint, c.prefix);
    const auto& [from, stacks] = *map.begin();
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes), std::strlen(c.bytes));
    // The answer is the same whether the top state is given or read off the graph.
    for (const std::optional<std::uint32_t> top : {stacks.single_exclusive_top_value(), std::optional<std::uint32_t>()}) {
      const commit::DirectLinearStep step = commit::choose_direct_linear_step(*constraint, stacks, bytes, from, top);
      EXPECT_EQ(step.kind, c.kind);
      if (c.kind != Kind::Undecided) EXPECT_EQ(step.width, c.width);
    }
  }
}

// The walk against the general scan of the same bytes; a partial walk is
// finished by the general scan of the rest.
TEST(CommitPaths, DirectLinearWalkAgreesWithTheGeneralScan) {
  using Kind = commit::LinearFastPathResult::Kind;
  const std::vector<WalkCase<Kind>> cases = {
      {kJson, "[1", "2", Kind::Declined, 0},     // the number may grow
      {kJson, "[1", "2,", Kind::Continue, 1},    // the next step starts at the start state
      {kJson, "[1", "2, 3", Kind::Continue, 1},
      {kJson, "[\"a", "b\"", Kind::Committed, 2},
      {kJson, "[\"a", "b", Kind::Declined, 0},    // still inside the string
      {kJson, "[1", "}", Kind::Declined, 0},
      {kAssign, "x = y", "z;", Kind::Continue, 1},
      {kAssign, "x = y", "z", Kind::Declined, 0},   // the name may grow
  };
  for (const WalkCase<Kind>& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    WalkFixture f = walk_fixture(c, true);
    auto result = commit::commit_bytes_direct_linear_fast_path(*f.constraint, f.before.begin()->second, f.bytes,
                                                               f.before.begin()->first);
    EXPECT_EQ(result.kind, c.kind);
    if (result.kind == Kind::Declined) continue;
    EXPECT_EQ(result.consumed, c.count);
    EXPECT_EQ(f.reference_ok, result.kind != Kind::Rejected);
    if (result.kind == Kind::Rejected) continue;
    ParserStateMap walked;
    walked.insert(initial_tokenizer_state(*f.constraint), result.stacks);
    if (result.kind == Kind::Continue) {
      ASSERT_TRUE(commit::commit_bytes_general(*f.constraint, walked, f.bytes.subspan(result.consumed),
                                               f.state.commit_buffers())
                      .has_value());
    }
    expect_same_behaviour(f.constraint, walked, f.reference);
  }
}

// Calls f(constraint, prefix, graph) for every entry that a few prefixes of
// a few grammars leave.
template <typename F>
void for_each_prefix_entry(F&& f) {
  struct Case {
    const char* grammar;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {kJson, {"", "[", "[1, ", "{\"a\": ", "{\"a\": [[true], ", "[{}, {\"b\": null"}},
      {kAssign, {"", "x = ", "x = y ", "if x; ", "if x; if"}},
      {kPrefixes, {"", "a", "x = ", "if x"}},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, byte_vocab({}));
    for (const std::string& prefix : c.prefixes) {
      ConstraintState state = start(constraint);
      ASSERT_FALSE(state.commit_bytes(prefix).has_value());
      for (const auto& [key, stacks] : state.parser_states()) f(*constraint, prefix, stacks);
    }
  }
}

// Wherever the single-top shortcut answers, it gives the stacks the step
// engine gives: every terminal with a cell, on the stacks of many prefixes.
TEST(CommitPaths, SingleTopActionAgreesWithTheStepEngine) {
  std::size_t answered = 0;
  for_each_prefix_entry([&](const Constraint& constraint, const std::string& prefix, const ParserGss& stacks) {
    const glr::GLRTable& table = commit::lr_table(constraint);
    const std::optional<std::uint32_t> top = stacks.single_top_value();
    if (!top.has_value()) return;
    for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
      const glr::Action* action = table.action[*top].get(t);
      if (action == nullptr) continue;
      const std::optional<ParserGss> fast = commit::apply_single_top_action_fast(constraint, stacks, *top, t, *action);
      if (!fast.has_value()) continue;
      ++answered;
      ParserStateMap got, expected;
      got.insert(0, *fast);
      expected.insert(0, commit::advance_parser_stacks(constraint, stacks, t));
      EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(got),
                commit::canonical_commit_state_for_equivalence_assert(expected))
          << prefix << " terminal " << t;
    }
  });
  EXPECT_GT(answered, 20u);
}

// Wherever the flat form decides, it agrees with the step engine: every
// terminal applied to the single-path stacks of many prefixes, and every
// lexer state's future terminals as an admission question.
TEST(CommitPaths, FlatApplicationAgreesWithTheStepEngine) {
  std::size_t applied = 0, admitted = 0;
  for_each_prefix_entry([&](const Constraint& constraint, const std::string& prefix, const ParserGss& stacks) {
    const glr::GLRTable& table = commit::lr_table(constraint);
    std::vector<std::uint32_t> path;
    path.reserve(kFlatStackStates);
    if (!stacks.copy_single_path_stack_into(path)) return;
    FlatActionScratch scratch;
    for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
      const FlatOutcome r = commit::apply_terminal_to_flat_stacks(constraint, t, path, scratch);
      if (r == FlatOutcome::Unknown) continue;
      ++applied;
      std::set<std::vector<std::uint32_t>> expected, got;
      const ParserGss advanced = commit::advance_parser_stacks(constraint, stacks, t);
      if (!advanced.is_empty()) {
        const auto all = advanced.to_stacks(1000);
        ASSERT_TRUE(all.has_value());
        for (const auto& [values, acc] : *all) expected.insert(values);
      }
      if (r == FlatOutcome::Yes) {
        for (const FlatStack& f : scratch.complete_stacks) got.emplace(f.begin(), f.end());
      }
      EXPECT_EQ(got, expected) << prefix << " terminal " << t;
    }
    for (std::uint32_t e = 0; e < constraint.tokenizer->num_states() && e < 300; ++e) {
      const base::BitSet& futures = constraint.tokenizer->state_futures(e);
      const FlatOutcome r = commit::flat_stack_may_advance_on_any(constraint, path, futures, scratch);
      if (r == FlatOutcome::Unknown) continue;
      ++admitted;
      EXPECT_EQ(r == FlatOutcome::Yes, commit::parser_may_advance_on_any(constraint, stacks, futures) ||
                                           commit::runtime_future_contains_ignore(constraint, futures))
          << prefix << " lexer state " << e;
    }
  });
  EXPECT_GT(applied, 20u);
  EXPECT_GT(admitted, 100u);
}

// The admission questions of one stack held as values answer as the graph
// of that stack does: every lexer state's futures, each terminal alone and
// the end of input, on the paths of many prefixes, finished ones, one
// deeper than the flat frontier holds, and a chain of one-byte lexemes
// whose top rows admit the chain's end where the walk does not.
TEST(CommitPaths, FlatStackAdmissionAgreesWithTheGraphQueries) {
  std::size_t answered = 0, finished = 0, refined = 0;
  const auto check = [&](const Constraint& constraint, const std::string& prefix, const ParserGss& stacks) {
    const glr::GLRTable& table = commit::lr_table(constraint);
    const auto paths = stacks.to_stacks(2);
    if (!table.control_terminals.empty() || !paths.has_value() || paths->size() != 1) return;
    const std::vector<std::uint32_t>& path = paths->front().first;
    const ParserGss graph = ParserGss::from_single_stack(path, {});
    std::vector<base::BitSet> sets;
    for (std::uint32_t e = 0; e < constraint.tokenizer->num_states() && e < 300; ++e) {
      sets.push_back(constraint.tokenizer->state_futures(e));
    }
    for (std::uint32_t t = 0; t <= table.num_terminals; ++t) {
      sets.emplace_back(table.num_terminals + 1).set(t);
    }
    for (const base::BitSet& set : sets) {
      const std::optional<bool> flat = glr::flat_stack_admits_any(table, path, set);
      if (!flat.has_value()) continue;
      ++answered;
      refined += !*flat && table.advance_row_intersects(path.back(), set) ? 1 : 0;
      EXPECT_EQ(*flat, glr::stack_may_advance_on_any(table, graph, set)) << prefix;
    }
    if (const std::optional<bool> done = glr::flat_stack_finished(table, path)) {
      finished += *done ? 1 : 0;
      EXPECT_EQ(*done, glr::stacks_finished(table, graph)) << prefix;
    }
  };
  for_each_prefix_entry(check);
  const std::shared_ptr<Constraint> json = compile_grammar(kJson, byte_vocab({}));
  const std::shared_ptr<Constraint> chain = compile_grammar(R"(start: "a"~300 "b")", byte_vocab({}), {}, glr::GlrTableConstruction::Lalr);
  const std::vector<std::pair<std::shared_ptr<Constraint>, std::string>> prefixes = {
      {json, "[1]"}, {json, "{\"a\": 2}"}, {json, std::string(80, '[')}, {chain, "a"}, {chain, std::string(150, 'a')},
      {chain, std::string(299, 'a')}, {chain, std::string(300, 'a') + "b"}};
  for (const auto& [constraint, prefix] : prefixes) {
    ConstraintState state = start(constraint);
    ASSERT_FALSE(state.commit_bytes(prefix).has_value());
    for (const auto& [key, stacks] : state.parser_states()) check(*constraint, prefix, stacks);
  }
  EXPECT_GT(answered, 200u);
  EXPECT_GT(finished, 0u);
  EXPECT_GT(refined, 0u);
}

TEST(CommitPaths, FlatStackLimits) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, byte_vocab({}));
  FlatStack full(kFlatStackStates, 1);
  EXPECT_EQ(commit::apply_flat_shift(full, 2, false), FlatOutcome::Unknown);
  FlatStack empty;
  EXPECT_EQ(commit::apply_flat_shift(empty, 2, true), FlatOutcome::Unknown);
  FlatStack two = {0, 1};
  EXPECT_EQ(commit::apply_flat_reduce(*constraint, two, 0, 2), FlatOutcome::No);  // pops the whole stack
  FlatStack no_goto = {0, 1};
  EXPECT_EQ(commit::apply_flat_reduce(*constraint, no_goto, 1u << 30, 1), FlatOutcome::Unknown);
  const std::uint32_t push[2] = {3, 4};
  FlatStack one = {0};
  EXPECT_EQ(commit::apply_flat_stack_effect(one, 2, std::span(push, 1)), FlatOutcome::No);
  FlatStack nearly_full(kFlatStackStates - 1, 0);
  EXPECT_EQ(commit::apply_flat_stack_effect(nearly_full, 0, push), FlatOutcome::Unknown);
  // A terminal without an action at the top is no death in the flat form.
  const glr::GLRTable& table = commit::lr_table(*constraint);
  FlatActionScratch scratch;
  const std::uint32_t start_stack[1] = {0};
  for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
    if (table.action[0].get(t) == nullptr) {
      EXPECT_EQ(commit::apply_terminal_to_flat_stacks(*constraint, t, start_stack, scratch), FlatOutcome::Unknown);
    }
  }
  // Equal stacks count once; a seventeenth distinct one does not fit.
  for (std::uint32_t i = 0; i < FlatActionScratch::kStacks; ++i) EXPECT_TRUE(scratch.push_complete(FlatStack{i}));
  EXPECT_TRUE(scratch.push_complete(FlatStack{0}));
  EXPECT_FALSE(scratch.push_complete(FlatStack{99}));
}

// The tops of a pool, as a multiset.
std::multiset<const void*> pool_tops(const std::vector<ParserGss>& pool) {
  std::multiset<const void*> out;
  for (const ParserGss& g : pool) out.insert(g.top().get());
  return out;
}

TEST(CommitPaths, FlatFrontierBranchesAndPools) {
  FlatFrontierScratch scratch = FlatFrontierScratch::with_reservation_policy(4, kFlatStackStates);
  EXPECT_EQ(scratch.spare_gss.size(), 4u);
  const std::uint32_t stack[2] = {0, 3};
  const glr::DisallowAlternatives a(glr::TerminalsDisallowed::from_inline_pairs({{1, 2}}));
  const glr::DisallowAlternatives b(glr::TerminalsDisallowed::from_inline_pairs({{1, 3}}));
  EXPECT_TRUE(scratch.enqueue(0, 5, stack, a));
  EXPECT_TRUE(scratch.enqueue(0, 5, stack, b));
  ASSERT_EQ(scratch.branch_count, 1u);
  EXPECT_EQ(scratch.branches[0].acc, a.merge(b));
  for (std::uint64_t p = 1; p < FlatFrontierScratch::kBranches; ++p) EXPECT_TRUE(scratch.enqueue(p, 5, stack, {}));
  EXPECT_FALSE(scratch.enqueue(0, 6, stack, {}));  // the 129th branch
  FlatFrontierScratch shadow = FlatFrontierScratch::with_reservation_policy(0, 0);
  EXPECT_FALSE(shadow.enqueue(0, 0, stack, {}));

  // Refused write-backs leave the map and the pool as they were.
  ConstraintState state = start(compile_grammar(kJson, byte_vocab({})));
  ParserStateMap map = state.parser_states();
  const ParserStateMap before = map;
  const std::multiset<const void*> spares = pool_tops(scratch.spare_gss);
  std::vector<std::uint32_t> many(65);
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = i;
  // 65 keys, unsorted keys, more keys than spares; the shared form takes
  // any number of sorted keys.
  const std::vector<std::pair<std::vector<std::uint32_t>, bool>> refused = {
      {many, false}, {{3, 1}, true}, {{0, 1, 2, 3, 4}, false}, {{}, true}};
  for (const auto& [keys, shared_refuses] : refused) {
    EXPECT_FALSE(commit::replace_state_with_uniform_stack_keys(scratch, map, keys, stack, {}));
    if (shared_refuses) EXPECT_FALSE(commit::replace_state_with_shared_uniform_stack_keys(scratch, map, keys, stack, {}));
    EXPECT_TRUE(map == before);
    EXPECT_EQ(pool_tops(scratch.spare_gss), spares);
  }
  // Accepted: every key holds the stack, in graphs of its own or one shared.
  const std::uint32_t two[2] = {1, 4};
  ASSERT_TRUE(commit::replace_state_with_uniform_stack_keys(scratch, map, two, stack, a));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_NE(map.entries()[0].second.top(), map.entries()[1].second.top());
  for (const auto& [key, graph] : map) EXPECT_EQ(graph.try_single_stack_bounded(8)->first, std::vector<std::uint32_t>(stack, stack + 2));
  ASSERT_TRUE(commit::replace_state_with_shared_uniform_stack_keys(scratch, map, two, stack, a));
  EXPECT_EQ(map.entries()[0].second.top(), map.entries()[1].second.top());

  // A graph another holder keeps waits among the retired until released.
  FlatFrontierScratch pools = FlatFrontierScratch::with_reservation_policy(0, kFlatStackStates);
  ParserGss held = ParserGss::from_single_stack({0, 3}, {});
  ASSERT_TRUE(is_recyclable_gss(ParserGss::from_single_stack({0, 3}, {})));
  pools.recycle(held);
  EXPECT_EQ(pools.retired_gss.size(), 1u);
  held = ParserGss();
  pools.reclaim_retired_gss();
  EXPECT_EQ(pools.retired_gss.size(), 0u);
  EXPECT_EQ(pools.spare_gss.size(), 1u);
}

// The final branches of a flat scan as a map.
ParserStateMap final_branches(const FlatFrontierScratch& scratch, std::size_t n) {
  ParserStateMap out;
  for (std::size_t i = 0; i < scratch.branch_count; ++i) {
    const FlatBranch& b = scratch.branches[i];
    if (b.position == n) out.push_back_unordered(b.tokenizer_state, ParserGss::from_single_stack(b.stack, b.acc));
  }
  return out;
}

// The flat scan against the general scan of the same map and bytes.
TEST(CommitPaths, FlatFrontierScanAgreesWithTheGeneralScan) {
  using Kind = commit::InPlaceScan::Kind;
  const std::vector<WalkCase<Kind>> cases = {
      {kJson, "[", "1, 2", Kind::Final, 1},
      {kJson, "[1", ", ", Kind::Final, 2},
      {kJson, "{", "\"a\": tr", Kind::Final, 1},
      {kJson, "[", " \"ab", Kind::Final, 1},
      {kJson, "[1", "}", Kind::Rejected, 2},
      {kAssign, "x = y", " ; if", Kind::Final, 2},
      {kAssign, "", "x = y; if", Kind::Final, 1},
      {kPrefixes, "a", "b", Kind::Final, 2},
      {kPrefixes, "'x", "y' a", Kind::Final, 1},
  };
  for (const WalkCase<Kind>& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    WalkFixture f = walk_fixture(c, false);
    ASSERT_EQ(f.before.size(), c.count);
    CommitBuffers& buffers = f.state.commit_buffers();
    const commit::InPlaceScan scan = commit::flat_frontier_scan(*f.constraint, f.before, f.bytes, buffers);
    EXPECT_EQ(scan.kind, c.kind) << (scan.reason ? scan.reason : "");
    EXPECT_EQ(f.reference_ok, scan.kind == Kind::Final);
    if (scan.kind != Kind::Final) continue;
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(final_branches(*buffers.flat_frontier, f.bytes.size())),
              commit::canonical_commit_state_for_equivalence_assert(f.reference));
    // Written back into pool graphs, the same stacks.
    ParserStateMap map = f.before;
    EXPECT_EQ(commit::try_commit_flat_frontier_in_place(*f.constraint, map, f.bytes, buffers), kCommitted);
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(map),
              commit::canonical_commit_state_for_equivalence_assert(f.reference));
  }
}

// Maps the flat scan does not take, each with its decline line (none for a
// map past the branch table).
TEST(CommitPaths, FlatFrontierDeclineLines) {
  // Seventeen terminals that all complete inside "a" * 17.
  std::string seventeen = "start: t+\nt: A1";
  for (int k = 2; k <= 17; ++k) seventeen += " | A" + std::to_string(k);
  seventeen += "\n";
  for (int k = 1; k <= 17; ++k) seventeen += "A" + std::to_string(k) + ": \"" + std::string(k, 'a') + "\"\n";
  const std::shared_ptr<Constraint> json = compile_grammar(kJson, byte_vocab({}));
  const std::shared_ptr<Constraint> as = compile_grammar(seventeen.c_str(), byte_vocab({}));
  const ParserStateMap initial = start(json).parser_states();
  ParserStateMap wide;
  for (std::uint32_t key = 0; key <= FlatFrontierScratch::kBranches; ++key) {
    wide.push_back_unordered(key, initial.begin()->second);
  }
  ConstraintState two_stacks = start(json);
  ASSERT_FALSE(two_stacks.commit_bytes("[1").has_value());
  ParserStateMap forked;
  const auto values = two_stacks.parser_states().values();
  forked.insert(0, merge_stack_graphs(values.front(), values.back()));
  struct Case {
    std::shared_ptr<Constraint> constraint;
    ParserStateMap map;
    std::string bytes;
    const char* line;
  };
  const std::vector<Case> cases = {
      {json, ParserStateMap(), "1", "[quenlor/debug][commit_path] flat_frontier_decline reason=input-shape\n"},
      {json, wide, "1", ""},
      {json, forked, "1", "[quenlor/debug][commit_path] flat_frontier_decline reason=input-not-single-path\n"},
      {as, start(as).parser_states(), std::string(17, 'a'),
       "[quenlor/debug][commit_path] flat_frontier_decline reason=tokenizer-scratch-or-matches\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConstraintState state = start(c.constraint);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // The scan prints through the sink its commit decided as it started.
    state.commit_buffers().path_lines = diag::Sink::when(true);
    ::testing::internal::CaptureStderr();
    const commit::InPlaceScan scan = commit::flat_frontier_scan(*c.constraint, c.map, bytes, state.commit_buffers());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(scan.kind, commit::InPlaceScan::Kind::Declined);
  }
}

// The direct-linear walk of the in-place commit against the general scan.
TEST(CommitPaths, DirectLinearInPlaceScanAgreesWithTheGeneralScan) {
  using Kind = commit::InPlaceScan::Kind;
  const std::vector<WalkCase<Kind>> cases = {
      {kJson, "[", "1,", Kind::Final},
      {kJson, "[", "]", Kind::Final},
      {kJson, "[", "\"ab", Kind::Final},  // still inside the string
      {kJson, "[", "12", Kind::Declined},  // the number ends here and may grow
      {kJson, "[", " 1", Kind::Declined},  // an ignored space
      {kJson, "[", "}", Kind::Rejected},
      {kAssign, "x = ", "y;", Kind::Final},
      {kAssign, "", "if", Kind::Declined},  // two completions
  };
  for (const WalkCase<Kind>& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    WalkFixture f = walk_fixture(c, false);
    ASSERT_EQ(f.before.size(), 1u);
    FlatStack stack;
    absl::InlinedVector<std::uint32_t, 64> keys;
    const commit::InPlaceScan scan =
        commit::direct_linear_in_place_scan(*f.constraint, f.before, f.bytes, f.state.commit_buffers(), stack, keys);
    EXPECT_EQ(scan.kind, c.kind);
    if (scan.kind == Kind::Declined) continue;
    EXPECT_EQ(f.reference_ok, scan.kind == Kind::Final);
    if (scan.kind != Kind::Final) continue;
    ParserStateMap walked;
    for (const std::uint32_t key : keys) {
      walked.push_back_unordered(key, ParserGss::from_single_stack({stack.begin(), stack.end()}, {}));
    }
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(walked),
              commit::canonical_commit_state_for_equivalence_assert(f.reference));
    ParserStateMap map = f.before;
    EXPECT_EQ(commit::try_commit_direct_linear_in_place(*f.constraint, map, f.bytes, f.state.commit_buffers()),
              kCommitted);
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(map),
              commit::canonical_commit_state_for_equivalence_assert(f.reference));
  }
}

// The driver's one-shift step in place: on an epsilon-free lexer a whole
// input that is one terminal the single top shifts is written onto the
// entry's own segment, equal to the general scan; every other shape leaves
// the map alone. A compiled lexer's start state has epsilon moves, so there
// the step never answers.
TEST(CommitPaths, DirectLinearStepInPlace) {
  std::shared_ptr<Constraint> json, assign;
  {
    const test_support::ScopedEnv epsilon_free("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "100000");
    json = compile_grammar(kJson, byte_vocab({}));
    assign = compile_grammar(kAssign, byte_vocab({}));
  }
  ASSERT_FALSE(json->tokenizer_has_epsilon_transitions);
  const std::shared_ptr<Constraint> epsilon = compile_grammar(kAssign, byte_vocab({}));
  ASSERT_TRUE(epsilon->tokenizer_has_epsilon_transitions);
  struct Case {
    std::shared_ptr<Constraint> constraint;
    const char* prefix;
    const char* bytes;
    bool applied;
  };
  const std::vector<Case> cases = {
      {json, "", "[", true},
      {json, "[", "1", false},      // the number may grow
      {json, "[", "1,", false},     // two terminals
      {json, "[", " ", false},      // the ignore terminal
      {json, "[1", ",", false},     // not at the initial tokenizer state
      {assign, "x = ", "y", false},  // the name may grow
      {assign, "x = y", ";", false},
      {assign, "x ", "=", true},
      {epsilon, "x ", "=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    ConstraintState state = start(c.constraint);
    ASSERT_FALSE(state.commit_bytes(c.prefix).has_value());
    ParserStateMap map = state.parser_states();
    const ParserStateMap before = map;
    const std::string_view text = c.bytes;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The map must hold the graph's root alone: each entry rebuilt from its
    // first stack (the applied cases are single stacks).
    ParserStateMap own;
    for (const auto& [key, graph] : map) {
      own.push_back_unordered(key, ParserGss::from_single_stack(graph.to_stacks(16)->front().first, {}));
    }
    const auto own_before = commit::canonical_commit_state_for_equivalence_assert(own);
    ASSERT_EQ(commit::try_direct_linear_step_in_place(*c.constraint, own, bytes), c.applied);
    if (!c.applied) {
      EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(own), own_before);
      continue;
    }
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(commit::commit_bytes_general(*c.constraint, map, bytes, state.commit_buffers()).has_value());
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(own),
              commit::canonical_commit_state_for_equivalence_assert(map));
  }
}

// Through the driver, each path completes some commit, equal to the general
// scan, and says so on its debug line. The in-place paths need pool graphs:
// a mask-only shadow state's buffers have none, so the paths after them
// answer there; a graph of two stacks is no flat frontier either.
TEST(CommitPaths, EveryDriverPathCompletesSomeCommit) {
  std::shared_ptr<Constraint> flat_json, flat_assign;
  {
    const test_support::ScopedEnv epsilon_free("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "100000");
    flat_json = compile_grammar(kJson, byte_vocab({}));
    flat_assign = compile_grammar(kAssign, byte_vocab({}));
  }
  const std::shared_ptr<Constraint> json = compile_grammar(kJson, byte_vocab({}));
  const std::shared_ptr<Constraint> lalr = compile_grammar(kJson, byte_vocab({}), {}, glr::GlrTableConstruction::Lalr);
  const std::shared_ptr<Constraint> assign = compile_grammar(kAssign, byte_vocab({}));
  const std::shared_ptr<Constraint> prefixes = compile_grammar(kPrefixes, byte_vocab({}));
  struct Case {
    std::shared_ptr<Constraint> constraint;
    // The map: the entries after the first prefix; with a second prefix
    // ending in the same single tokenizer state, one graph of both stacks.
    const char* prefix;
    const char* fork;
    bool shadow;  // buffers without pool graphs
    const char* bytes;
    const char* path;
  };
  const std::vector<Case> cases = {
      {json, "[", nullptr, false, "1,", "direct_linear"},
      {prefixes, "a", nullptr, false, "b", "multi_state_lexer_only"},
      {lalr, "[", nullptr, false, "1, 2", "early_small_queue"},
      {json, "[", nullptr, false, "1, \"ab", "flat_frontier"},
      {flat_json, "[\"a", "[[\"a", false, "b", "no_op"},
      {json, "[\"a", "[[\"a", false, "bc", "single_state_lexer_only"},
      {flat_json, "", nullptr, true, "[", "direct_linear_step"},
      {json, "[", nullptr, true, "1", "fast_path"},
      {flat_assign, "x = ", nullptr, true, "y;", "direct_linear_walk"},
      {json, "[", "[[", false, "1, 2", "small_queue"},
      {prefixes, "a", nullptr, true, "'abcdefghijklmnopq'", "full_width"},
      {flat_json, "[", "{\"a\":", true, "\"abcdefghijklmnopqrs\", \"x\"", "linear"},
      {json, "", nullptr, true, "[1, \"a\", 2", "general"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    ConstraintState state = start(c.constraint);
    ASSERT_FALSE(state.commit_bytes(c.prefix).has_value());
    ConstraintState other = start(c.constraint);
    if (c.fork != nullptr) {
      ASSERT_FALSE(other.commit_bytes(c.fork).has_value());
      ASSERT_EQ(state.parser_states().size(), 1u);
      ASSERT_EQ(other.parser_states().size(), 1u);
      ASSERT_EQ(state.parser_states().begin()->first, other.parser_states().begin()->first);
    }
    // A map whose graphs it alone holds, as a state's own map is.
    const auto make_map = [&] {
      ParserStateMap map;
      for (const auto& [key, graph] : state.parser_states()) {
        const auto stacks = graph.to_stacks(16);
        ParserGss own =
            stacks->size() == 1 ? ParserGss::from_single_stack(stacks->front().first, stacks->front().second) : graph;
        if (c.fork != nullptr) own = merge_stack_graphs(own, other.parser_states().begin()->second);
        map.push_back_unordered(key, std::move(own));
      }
      return map;
    };
    ParserStateMap map = make_map();
    const std::string_view text = c.bytes;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    ParserStateMap reference = make_map();
    CommitBuffers reference_buffers = CommitBuffers::with_flat_frontier_preallocation(0);
    const bool reference_ok = commit::commit_bytes_general(*c.constraint, reference, bytes, reference_buffers).has_value();
    CommitBuffers shadow = CommitBuffers::for_mask_only_shadow();
    CommitBuffers& buffers = c.shadow ? shadow : state.commit_buffers();
    buffers.path_lines = diag::Sink::when(true);
    ::testing::internal::CaptureStderr();
    const bool ok = commit::commit_bytes_impl_inner(*c.constraint, map, bytes, buffers).has_value();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    buffers.path_lines = {};
    std::string path = "general";
    for (std::size_t at = lines.find("[commit_path] "); at != std::string::npos;
         at = lines.find("[commit_path] ", at + 1)) {
      const std::size_t from = at + 14;
      const std::string name = lines.substr(from, lines.find(' ', from) - from);
      if (name != "flat_frontier_decline") path = name;
    }
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(ok, reference_ok);
    if (ok) {
      EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(map),
                commit::canonical_commit_state_for_equivalence_assert(reference));
    }
  }
}

// After a first run, the flat walks and the in-place commits allocate
// nothing: a result goes into a pool graph whose segment and run are
// rewritten where they are (or onto the live node of its content), and the
// lexer-only re-keying shares the graphs it has.
TEST(CommitPaths, InPlacePathsAllocateNothingAfterWarmUp) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, byte_vocab({}));
  ConstraintState state = start(constraint);
  ASSERT_FALSE(state.commit_bytes("[").has_value());
  const ParserStateMap before = state.parser_states();
  CommitBuffers& buffers = state.commit_buffers();
  const std::string_view text = "1, \"ab";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  FlatStack stack;
  absl::InlinedVector<std::uint32_t, 64> keys;
  const auto counted = [&](std::size_t& into, const auto& f) {
    allocation_counter = &into;
    f();
    allocation_counter = nullptr;
  };
  std::size_t walks = 0;
  for (int round = 0; round < 2; ++round) {
    walks = 0;
    counted(walks, [&] {
      EXPECT_EQ(commit::flat_frontier_scan(*constraint, before, bytes, buffers).kind,
                commit::InPlaceScan::Kind::Final);
      EXPECT_EQ(commit::direct_linear_in_place_scan(*constraint, before, bytes.first(2), buffers, stack, keys).kind,
                commit::InPlaceScan::Kind::Final);
    });
  }
  // Both bytes of "1," complete a terminal; "1, \"ab" and "1" end inside one.
  const std::shared_ptr<Constraint> prefixes = compile_grammar(kPrefixes, byte_vocab({}));
  ConstraintState two_entries = start(prefixes);
  ASSERT_FALSE(two_entries.commit_bytes("a").has_value());
  ASSERT_EQ(two_entries.parser_states().size(), 2u);
  struct Case {
    const char* name;
    commit::PathOutcome (*path)(const Constraint&, ParserStateMap&, std::span<const std::uint8_t>, CommitBuffers&);
    ConstraintState* state;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"flat_frontier", &commit::try_commit_flat_frontier_in_place, &state, "1,"},
      {"flat_frontier", &commit::try_commit_flat_frontier_in_place, &state, "1, \"ab"},
      {"direct_linear", &commit::try_commit_direct_linear_in_place, &state, "1,"},
      {"direct_linear", &commit::try_commit_direct_linear_in_place, &state, "\"ab"},
      {"multi_state_lexer_only", &commit::try_commit_multi_state_lexer_only, &two_entries, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.bytes));
    const Constraint& on = c.state->constraint();
    const ParserStateMap from = c.state->parser_states();
    CommitBuffers& scratch = c.state->commit_buffers();
    const auto input = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // The reference in scratch of its own: graphs it leaves in an admission
    // cache would share the pool graphs' nodes.
    const auto reference = [&] {
      ConstraintState other = c.state->clone();
      ParserStateMap map = from;
      EXPECT_TRUE(commit::commit_bytes_general(on, map, input, other.commit_buffers()).has_value());
      return commit::canonical_commit_state_for_equivalence_assert(map);
    }();
    std::size_t allocations = 0;
    // Each map is committed and given up again, so its graphs return to the
    // pool; the first round warms the pool graphs up.
    for (int round = 0; round < 3; ++round) {
      allocations = 0;
      ParserStateMap map = from;
      counted(allocations, [&] { EXPECT_EQ(c.path(on, map, input, scratch), kCommitted); });
      EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(map), reference);
      scratch.flat_scratch(on).recycle_old_entries(map.take_entries());
    }
    EXPECT_EQ(allocations, 0u);
  }
  EXPECT_EQ(walks, 0u);
}

// A word split over two tokens is still one word: "ab", "c", ";" is refused
// exactly like "abc;", by tokens and by bytes.
TEST(CommitPaths, SplitWordIsOneWord) {
  const Pairs tokens = byte_vocab({"ab", "c", ";"});
  const std::shared_ptr<Constraint> constraint = compile_grammar("start: WORD WORD \";\"\nWORD: /[a-z]+/\n", tokens);
  ConstraintState by_bytes = start(constraint);
  EXPECT_FALSE(by_bytes.commit_bytes("abc").has_value());
  EXPECT_TRUE(by_bytes.commit_bytes(";").has_value());
  ConstraintState by_tokens = start(constraint);
  EXPECT_FALSE(by_tokens.commit_token(*id_of(tokens, "ab")).has_value());
  EXPECT_FALSE(by_tokens.commit_token(*id_of(tokens, "c")).has_value());
  EXPECT_TRUE(by_tokens.commit_token(*id_of(tokens, ";")).has_value());
  EXPECT_TRUE(by_tokens.is_rejected());
}

TEST(CommitPaths, LexerOnlyDecidingCases) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kPrefixes, byte_vocab({}));
  const PathFn single = commit::try_commit_single_state_lexer_only;
  check_path_cases(constraint, single,
                   {
                       {"'", "ab c", kCommitted, 1},  // inside the string
                       {"'x", "y'", kDeclined, 1},    // the string ends and is taken
                       {"a ", " ", kDeclined, 1},     // ignore
                   },
                   true);
  const PathFn multi = commit::try_commit_multi_state_lexer_only;
  check_path_cases(constraint, multi,
                   {
                       {"a", "b", kCommitted, 2},  // "ab" may still become "abc"
                       {"a", "q", kRejected, 2},
                       {"a", "a", kDeclined, 2},   // another "a" is taken
                       {"a", " ", kDeclined, 2},
                   },
                   true);
  // Three entries are past the full-width bound.
  ConstraintState state = start(constraint);
  ParserStateMap three = state.parser_states();
  for (const std::uint32_t key : {1u, 2u}) three.push_back_unordered(key, three.begin()->second);
  const std::string_view a = "a";
  EXPECT_EQ(commit::commit_bytes_full_width(*constraint, three,
                                            std::span(reinterpret_cast<const std::uint8_t*>(a.data()), 1)),
            kDeclined);
}

// The admission cache answers as the uncached test does, and holds eight
// graphs: a ninth evicts the first, which then starts over empty.
TEST(CommitPaths, AdmissionCacheAnswersAndEvicts) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kJson, byte_vocab({}));
  ConstraintState state = start(constraint);
  CommitBuffers& buffers = state.commit_buffers();
  std::vector<std::uint32_t> states;
  for (std::uint32_t s = 0; s < constraint->tokenizer->num_states() && states.size() < 12; ++s) states.push_back(s);
  std::vector<ParserGss> graphs;
  for (const char* prefix : {"", "[", "{", "[1,", "{\"a\":", "[[", "[{", "{\"b\": [", "[true"}) {
    ConstraintState probe = start(constraint);
    ASSERT_FALSE(probe.commit_bytes(prefix).has_value()) << prefix;
    graphs.push_back(probe.parser_states().begin()->second);
  }
  for (const ParserGss& g : graphs) {
    const auto [batched, index] = commit::cached_batched_end_state_admission(*constraint, g, states, buffers);
    ASSERT_TRUE(batched);
    for (const std::uint32_t e : states) {
      const bool expected = commit::end_state_may_advance(*constraint, g, e);
      EXPECT_EQ(commit::end_state_may_advance_from_cache_entry(*constraint, e, buffers.admission_cache[index]), expected);
      EXPECT_EQ(commit::cached_single_end_state_may_advance(*constraint, g, e, buffers), expected);
    }
  }
  ASSERT_EQ(buffers.admission_cache.size(), 8u);
  EXPECT_TRUE(buffers.admission_cache.front().stacks.top() == graphs[1].top());
  const std::size_t again = commit::admission_cache_entry_index(buffers, graphs[0], 64);
  EXPECT_EQ(again, 7u);
  EXPECT_TRUE(buffers.admission_cache[again].tried.is_empty());
  EXPECT_TRUE(buffers.admission_cache.front().stacks.top() == graphs[2].top());
}

// Tables whose action presence is not enough: the row prefilter, with its
// per-top step for one undecided terminal per top, answers what the step
// engine answers, for single terminals, pairs and every lexer state's
// futures.
TEST(CommitPaths, ExactPrefilterAgreesWithTheStepEngine) {
  struct Case {
    const char* grammar;
    std::vector<std::string> prefixes;
  };
  const std::vector<Case> cases = {
      {kJson, {"", "[", "[1, ", "{\"a\": ", "{\"a\": [[true], ", "[{}, {\"b\": null", "[1"}},
      {kAssign, {"", "x = ", "x = y", "if x; ", "if"}},
  };
  std::size_t decided = 0;
  for (const Case& c : cases) {
    const std::shared_ptr<Constraint> constraint =
        compile_grammar(c.grammar, byte_vocab({}), {}, glr::GlrTableConstruction::Lalr);
    const glr::GLRTable& table = commit::lr_table(*constraint);
    ASSERT_EQ(table.admission_policy, glr::AdmissionPolicy::ExactSimulation);
    std::vector<base::BitSet> sets;
    for (std::uint32_t a = 0; a < table.num_terminals; ++a) {
      for (std::uint32_t b = a; b < table.num_terminals; ++b) {
        base::BitSet set(table.num_terminals);
        set.set(a);
        set.set(b);
        sets.push_back(std::move(set));
      }
    }
    for (std::uint32_t s = 0; s < constraint->tokenizer->num_states(); ++s) {
      sets.push_back(constraint->tokenizer->possible_future_terminals(s));
    }
    for (const std::string& prefix : c.prefixes) {
      ConstraintState state = start(constraint);
      ASSERT_FALSE(state.commit_bytes(prefix).has_value()) << prefix;
      for (const auto& [key, stacks] : state.parser_states()) {
        for (const base::BitSet& set : sets) {
          const std::uint8_t answer = commit::exact_simulation_prefilter_may_advance_on_any(*constraint, stacks, set);
          ASSERT_NE(answer, 2);
          EXPECT_EQ(answer == 1, glr::stack_may_advance_on_any(table, stacks, set)) << prefix;
          ++decided;
        }
      }
    }
  }
  EXPECT_GT(decided, 1000u);
}

// A dynamic constraint assembled from its parts, before any cache rebuild,
// knows its tokenizer's epsilon edges: the byte-stepping rule refuses it as
// it refuses the finished constraint.
TEST(CommitPaths, AssembledDynamicConstraintKnowsItsEpsilonEdges) {
  const Pairs tokens = byte_vocab({});
  const std::shared_ptr<Constraint> compiled = compile_grammar(kAssign, tokens);
  ASSERT_TRUE(compiled->tokenizer->has_epsilon_transitions());
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  DynamicRuntimeParts parts;
  parts.tokenizer = *compiled->tokenizer;
  parts.table = compiled->table.table;
  parts.ignore_terminal = compiled->ignore_terminal;
  parts.token_bytes = vocab.shared_entries();
  const Constraint assembled =
      constraint_from_runtime_parts(std::move(parts), artifact::runtime_dynamic_vocab_for_vocab(vocab), &vocab);
  EXPECT_TRUE(assembled.tokenizer_has_epsilon_transitions);
  const std::string_view x = "x";
  EXPECT_EQ(commit::advance_uniform_disallowed_interest_only(
                assembled, glr::TerminalsDisallowed().with_insert(0, 0),
                std::span(reinterpret_cast<const std::uint8_t*>(x.data()), x.size())),
            std::nullopt);
}

// The uniform accumulator rules: byte stepping refuses lexers with epsilon
// transitions; the rule at the source state kills on an actionable recorded
// match only, and keeps only the source state's group.
TEST(CommitPaths, UniformAccumulatorRules) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, byte_vocab({}));
  const auto span_of = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // The compiled lexers have epsilon transitions, which byte stepping on the
  // fast table does not follow: the stepping rule refuses.
  ASSERT_TRUE(constraint->tokenizer_has_epsilon_transitions);
  EXPECT_EQ(commit::advance_uniform_disallowed_interest_only(
                *constraint, glr::TerminalsDisallowed().with_insert(0, 0), span_of("x")),
            std::nullopt);

  const std::uint32_t reset = initial_tokenizer_state(*constraint);
  const lexer::TokenizerExecResult word = commit::execute_tokenizer_from_state_small(*constraint, span_of("x"), reset);
  ASSERT_EQ(word.matches.size(), 1u);
  const std::uint32_t name = word.matches[0].id;
  const std::uint32_t ignore = *constraint->ignore_terminal;
  const auto scan_of = [&](std::string_view bytes) {
    return commit::execute_tokenizer_from_state_small(*constraint, span_of(bytes), reset);
  };
  const auto run = [&](std::string_view bytes, const glr::TerminalsDisallowed& acc) {
    const lexer::TokenizerExecResult scan = scan_of(bytes);
    return commit::prune_uniform_accumulator_for_parts(*constraint, std::nullopt, acc, reset, scan.end_states,
                                                       scan.matches);
  };
  // The source group moved to every end state, whatever may follow there.
  const auto moved_to_ends = [&](std::string_view bytes, std::uint32_t terminal) {
    glr::TerminalsDisallowed out;
    for (const std::uint32_t e : scan_of(bytes).end_states) out = out.with_insert(e, terminal);
    return out;
  };
  const glr::TerminalsDisallowed on_name = glr::TerminalsDisallowed().with_insert(reset, name).with_insert(77, name);
  EXPECT_EQ(run("xy", on_name), std::nullopt);  // NAME completes from the source state
  EXPECT_EQ(run("=", on_name), moved_to_ends("=", name));  // the pair at state 77 is dropped
  EXPECT_EQ(run(" ", glr::TerminalsDisallowed().with_insert(reset, ignore)), moved_to_ends(" ", ignore));
  EXPECT_EQ(run("x", glr::TerminalsDisallowed().with_insert(77, name)), glr::TerminalsDisallowed());
}

// The batched rules: eight distinct guarded accumulators are collected, a
// ninth overflows; the lookup keeps unguarded paths, rewrites the others and
// removes those whose successor is none.
TEST(CommitPaths, BatchedAccumulatorsCollectEightAndLookUp) {
  const auto guarded = [](std::uint32_t s) { return glr::DisallowAlternatives(glr::TerminalsDisallowed().with_insert(s, 1)); };
  const auto graph = [&](std::uint32_t count) {
    std::vector<ParserGss::Stack> stacks;
    stacks.emplace_back(std::vector<std::uint32_t>{0, 100}, glr::DisallowAlternatives());
    for (std::uint32_t i = 0; i < count; ++i) {
      stacks.emplace_back(std::vector<std::uint32_t>{0, i + 1}, guarded(i));
      stacks.emplace_back(std::vector<std::uint32_t>{0, i + 1, 50}, guarded(i));  // a repeat
    }
    return ParserGss::from_stacks(stacks);
  };
  const commit::BatchedAccumulators eight = commit::collect_batched_accumulators(graph(8));
  EXPECT_FALSE(eight.overflow);
  EXPECT_EQ(eight.accs.size(), 8u);
  const commit::BatchedAccumulators nine = commit::collect_batched_accumulators(graph(9));
  EXPECT_TRUE(nine.overflow);
  EXPECT_EQ(nine.accs.size(), 8u);

  const ParserGss three = graph(3);
  const commit::BatchedAccumulators batch = commit::collect_batched_accumulators(three);
  ASSERT_EQ(batch.accs.size(), 3u);
  std::vector<std::optional<glr::DisallowAlternatives>> successors;
  for (const glr::DisallowAlternatives& acc : batch.accs) {
    const std::uint32_t s = acc.records()[0].pairs()[0].first;
    if (s == 1) successors.push_back(std::nullopt);
    else successors.push_back(guarded(s + 10));
  }
  const auto stacks = commit::apply_batched_accumulator_successors(three, batch, successors).to_stacks(64);
  ASSERT_TRUE(stacks.has_value());
  std::vector<std::pair<std::vector<std::uint32_t>, glr::DisallowAlternatives>> got(stacks->begin(), stacks->end());
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::vector<std::pair<std::vector<std::uint32_t>, glr::DisallowAlternatives>> expected = {
      {{0, 1}, guarded(10)}, {{0, 1, 50}, guarded(10)}, {{0, 3}, guarded(12)}, {{0, 3, 50}, guarded(12)},
      {{0, 100}, glr::DisallowAlternatives()}};
  EXPECT_EQ(got, expected);
  // Without a stored successor the guarded paths go.
  const auto bare = commit::apply_batched_accumulator_successors(three, batch, {}).to_stacks(64);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->size(), 1u);
}

TEST(CommitPaths, SmallQueueDecidingCases) {
  const PathFn small = [](const Constraint& constraint, ParserStateMap& map, std::span<const std::uint8_t> bytes,
                          CommitBuffers& buffers) {
    return commit::commit_bytes_small_queue_fast_path(constraint, map, bytes, buffers);
  };
  check_path_cases(compile_grammar(kAssign, byte_vocab({})), small,
                   {
                       {"", "x = y;", kCommitted, 1},
                       {"x = ", "abcdefghijklmnop", kCommitted, 1},   // 16 bytes
                       {"x = ", "abcdefghijklmnopq", kDeclined, 1},   // 17 bytes
                       {"x = ", ";", kRejected, 1},
                       {"x = y", "z ;", kCommitted, 2},
                   });
  check_path_cases(compile_grammar(kPrefixes, byte_vocab({})), small,
                   {
                       {"", "if", kCommitted, 1},   // "if" and NAME, both shifts of one width
                       {"a", "bc 'x", kCommitted, 2},
                       {"a", "q", kRejected, 2},
                   });
  check_path_cases(compile_grammar(kJson, byte_vocab({}), {}, glr::GlrTableConstruction::Lalr), small,
                   {
                       {"[", "1, 2", kCommitted, 1},
                       {"{\"a\": [", "tru", kCommitted, 1},
                       {"[1", "}", kRejected, 2},
                   });
  // Nine entries are past the bound.
  const std::shared_ptr<Constraint> constraint = compile_grammar(kAssign, byte_vocab({}));
  ConstraintState state = start(constraint);
  ParserStateMap nine = state.parser_states();
  for (std::uint32_t key = 1; key < 9; ++key) nine.push_back_unordered(key, nine.begin()->second);
  const ParserStateMap before = nine;
  const std::string_view x = "x";
  EXPECT_EQ(commit::commit_bytes_small_queue_fast_path(
                *constraint, nine, std::span(reinterpret_cast<const std::uint8_t*>(x.data()), 1), state.commit_buffers()),
            kDeclined);
  EXPECT_TRUE(nine == before);
}

// Stacks alive at the end that carry two to four distinct accumulators are
// split into one entry per accumulator under their tokenizer state; five
// stay one entry. Either way the stacks are the general scan's.
TEST(CommitPaths, SmallQueueSplitsUpToFourAccumulators) {
  const std::shared_ptr<Constraint> constraint = compile_grammar(R"(start: item+
item: A | B | C | D | E | F
A: /a+/
B: /a+b/
C: /a+c/
D: /a+d/
E: /a+e/
F: /a+f/
)", byte_vocab({}));
  const std::uint32_t reset = initial_tokenizer_state(*constraint);
  const auto a = std::span(reinterpret_cast<const std::uint8_t*>("a"), 1);
  const lexer::TokenizerExecResult scan = commit::execute_tokenizer_from_state_small(*constraint, a, reset);
  ASSERT_EQ(scan.matches.size(), 1u);
  std::vector<std::uint32_t> others;  // the terminals "a" may still grow into
  for (const std::uint32_t e : scan.end_states) {
    for (const std::uint32_t t : constraint->tokenizer->possible_future_terminals_iter(e)) {
      if (t != scan.matches[0].id && std::find(others.begin(), others.end(), t) == others.end()) others.push_back(t);
    }
  }
  ASSERT_EQ(others.size(), 5u);
  const ParserGss initial = start(constraint).parser_states().begin()->second;
  const auto single = initial.to_stacks(2);
  ASSERT_TRUE(single.has_value() && single->size() == 1);
  struct Case {
    std::size_t accumulators;
    std::size_t entries_per_key;
  };
  for (const Case& c : std::vector<Case>{{3, 3}, {4, 4}, {5, 1}}) {
    SCOPED_TRACE(c.accumulators);
    std::vector<ParserGss::Stack> stacks;
    for (std::size_t k = 0; k < c.accumulators; ++k) {
      std::vector<std::uint32_t> values(k, single->front().first.front());  // same top, deeper each time
      values.insert(values.end(), single->front().first.begin(), single->front().first.end());
      stacks.emplace_back(values, glr::DisallowAlternatives(glr::TerminalsDisallowed().with_insert(reset, others[k])));
    }
    ParserStateMap map;
    map.insert(reset, ParserGss::from_stacks(stacks));
    ParserStateMap reference = map;
    ConstraintState state = start(constraint);
    ASSERT_EQ(commit::commit_bytes_small_queue_fast_path(*constraint, map, a, state.commit_buffers()), kCommitted);
    // The reading with "a" ended; each guarded stack keeps its own record.
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [&](const auto& e) { return e.first == reset; }),
              static_cast<std::ptrdiff_t>(c.entries_per_key));
    ASSERT_TRUE(commit::commit_bytes_general(*constraint, reference, a, state.commit_buffers()).has_value());
    EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(map),
              commit::canonical_commit_state_for_equivalence_assert(reference));
  }
}

// Which fast road the profiled commit took, read off its record: the phases
// of a road are non-zero exactly when it answered the commit.
enum class Road { None, Fast, DirectLinear, Linear };
Road road_in_record(const commit::CommitProfile& profile) {
  bool fast = false, linear = false;
  for (std::size_t f = 0; f < profile.size(); ++f) {
    const std::string_view name = commit::kCommitProfileNames[f];
    if (name.starts_with("fast_path_")) fast |= profile[f] != 0;
    if (name.starts_with("linear_fast_path_")) linear |= profile[f] != 0;
  }
  EXPECT_FALSE(fast && linear);
  if (fast) return Road::Fast;
  if (!linear) return Road::None;
  // Only the linear walk rescans with the tokenizer's results.
  return profile[commit::kLinearFastPathExecNs] != 0 ? Road::Linear : Road::DirectLinear;
}

// The road the plain paths would give a single entry, tried on copies:
// the fast path, then the direct-linear walk (whose partial walk the
// profiled commit declines); otherwise the linear walk or the general scan.
std::optional<Road> expected_road(const Constraint& constraint, const ParserStateMap& map,
                                  std::span<const std::uint8_t> bytes) {
  if (map.size() != 1 || bytes.empty()) return Road::None;
  const auto& [from, stacks] = *map.begin();
  ParserStateMap copy = map;
  const auto scan = commit::execute_tokenizer_from_state_small(constraint, bytes, from);
  if (commit::commit_bytes_fast_path(constraint, copy, bytes, from, scan) != commit::PathOutcome::Declined) {
    return Road::Fast;
  }
  if (stacks.single_exclusive_top_value().has_value()) {
    using Kind = commit::LinearFastPathResult::Kind;
    const Kind kind = commit::commit_bytes_direct_linear_fast_path(constraint, stacks, bytes, from).kind;
    if (kind == Kind::Committed || kind == Kind::Rejected) return Road::DirectLinear;
  }
  return std::nullopt;  // the linear walk or the general scan
}

// The profiled commit with its fast roads allowed and forbidden against the
// plain one on random pieces of texts: the same stacks and outcome, one
// entry per counted advance, and the road its record names the one the plain
// paths take (nothing, or a failed probe only, when forbidden).
TEST(ConstraintState, ProfiledFastRoadsServeAsThePlainPaths) {
  struct Case {
    const char* grammar;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kJson, "{\"abc\": [1, 2.5, true, null], \"x\": {\"y\": \"q\\\"z\"}, \"k\": [[], [12, 345]]}"},
      {kAssign, "x = y; if z; abc = if; ifx = yy;"},
      {kPrefixes, "abc a 'x y' x = y; if z; 'q'"},
  };
  testing::SplitMix64 rng(59);
  std::map<Road, int> served;
  for (const Case& c : cases) {
    const std::shared_ptr<Constraint> constraint = compile_grammar(c.grammar, byte_vocab({}));
    for (int round = 0; round < 12; ++round) {
      ParserStateMap plain = start(constraint).parser_states();
      ParserStateMap allowed = plain, forbidden = plain;
      CommitBuffers plain_buffers, allowed_buffers, forbidden_buffers;
      std::size_t at = 0;
      while (at <= c.text.size()) {
        const std::size_t len = rng.below(8);
        const std::string piece = at < c.text.size() ? c.text.substr(at, len) : std::string("}");
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        SCOPED_TRACE(c.text.substr(0, at) + "|" + piece);
        const std::optional<Road> expected = expected_road(*constraint, allowed, bytes);
        const bool plain_ok = commit::commit_bytes_impl(*constraint, plain, bytes, plain_buffers).has_value();
        for (const bool allow : {true, false}) {
          ParserStateMap& map = allow ? allowed : forbidden;
          commit::CommitProfile profile;
          std::vector<tooling::PerAdvanceEntry> entries;
          const bool ok = commit::commit_bytes_profiled(*constraint, map, bytes, allow ? allowed_buffers
                                                                                        : forbidden_buffers,
                                                        profile, &entries, allow)
                              .has_value();
          ASSERT_EQ(ok, plain_ok) << allow;
          if (ok) {
            ASSERT_EQ(commit::canonical_commit_state_for_equivalence_assert(map),
                      commit::canonical_commit_state_for_equivalence_assert(plain));
          }
          EXPECT_EQ(profile[commit::kNAdvances], entries.size());
          const Road road = road_in_record(profile);
          if (!allow) {
            EXPECT_EQ(road, Road::None);
            EXPECT_EQ(profile[commit::kFailedFastPathProbeNs], 0u);
            continue;
          }
          if (expected.has_value()) {
            EXPECT_EQ(road, *expected);
          } else {
            EXPECT_TRUE(road == Road::Linear || road == Road::None);
          }
          ++served[road];
        }
        if (!plain_ok) break;
        at += std::max<std::size_t>(len, 1);
      }
    }
  }
  // Compiled lexers have epsilon moves at the start state: the walks rarely
  // answer a whole commit here; their profiled instances are held to the
  // plain ones below.
  EXPECT_GT(served[Road::None], 0);
  EXPECT_GT(served[Road::Fast], 0);
}

// The profiled instances of the two walks against the plain ones: the same
// outcome and stacks (a partial direct-linear walk declines instead), one
// entry per counted advance, a step count, and no fast-path phase.
TEST(CommitPaths, ProfiledWalksAgreeWithThePlainOnes) {
  using Kind = commit::LinearFastPathResult::Kind;
  const auto same = [](const commit::LinearFastPathResult& a, const commit::LinearFastPathResult& b) {
    EXPECT_EQ(a.consumed, b.consumed);
    if (a.kind != Kind::Committed && a.kind != Kind::Continue) return;
    EXPECT_EQ(a.stacks.to_stacks(1000), b.stacks.to_stacks(1000));
  };
  const auto check_record = [](const commit::CommitProfile& profile, std::size_t entries, Road road) {
    EXPECT_EQ(profile[commit::kNAdvances], entries);
    EXPECT_GT(profile[commit::kLinearFastPathTotalNs], 0u);
    EXPECT_GE(profile[commit::kLinearFastPathSteps], 1u);
    EXPECT_EQ(road_in_record(profile), road);
  };
  const std::vector<WalkCase<Kind>> linear_cases = {
      {kJson, "[", "1,", Kind::Committed, 2},
      {kJson, "[", "1, \"ab", Kind::Continue, 3},
      {kJson, "[", " 1", Kind::Continue, 1},
      {kJson, "[", "[1, [2]], ", Kind::Continue, 0},  // a space is left, and may grow
      {kJson, "[1", "}", Kind::Declined, 0},
  };
  for (const WalkCase<Kind>& c : linear_cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    WalkFixture f = walk_fixture(c, false);
    const auto& [from, stacks] = *f.before.begin();
    const auto scan = commit::execute_tokenizer_from_state_small(*f.constraint, f.bytes, from);
    const commit::LinearFastPathResult plain = commit::commit_bytes_linear_fast_path(*f.constraint, stacks, f.bytes, scan);
    EXPECT_EQ(plain.kind, c.kind);
    commit::CommitProfile profile{};
    std::vector<tooling::PerAdvanceEntry> entries;
    commit::CommitProfileSink sink{profile, &entries};
    const commit::LinearFastPathResult profiled =
        commit::commit_bytes_linear_fast_path_with(*f.constraint, stacks, f.bytes, from, scan, sink);
    EXPECT_EQ(profiled.kind, plain.kind);
    same(profiled, plain);
    profile[commit::kLinearFastPathExecNs] += 1;  // the driver's feed scan
    check_record(profile, entries.size(), Road::Linear);
    if (c.kind == Kind::Committed) EXPECT_GT(profile[commit::kNAdvances], 0u);
  }
  const std::vector<WalkCase<Kind>> direct_cases = {
      {kJson, "[1", "2", Kind::Declined, 0},
      {kJson, "[1", "2,", Kind::Continue, 1},
      {kJson, "[\"a", "b\"", Kind::Committed, 2},
      {kJson, "[1", "}", Kind::Declined, 0},
      {kAssign, "x = y", "z;", Kind::Continue, 1},
  };
  for (const WalkCase<Kind>& c : direct_cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.bytes);
    WalkFixture f = walk_fixture(c, true);
    const auto& [from, stacks] = *f.before.begin();
    const commit::LinearFastPathResult plain =
        commit::commit_bytes_direct_linear_fast_path(*f.constraint, stacks, f.bytes, from);
    EXPECT_EQ(plain.kind, c.kind);
    commit::CommitProfile profile{};
    std::vector<tooling::PerAdvanceEntry> entries;
    commit::CommitProfileSink sink{profile, &entries};
    const commit::LinearFastPathResult profiled =
        commit::commit_bytes_direct_linear_fast_path_with(*f.constraint, stacks, f.bytes, from, sink);
    if (plain.kind == Kind::Continue) {
      EXPECT_EQ(profiled.kind, Kind::Declined);
    } else {
      EXPECT_EQ(profiled.kind, plain.kind);
      same(profiled, plain);
    }
    check_record(profile, entries.size(), Road::DirectLinear);
    for (const tooling::PerAdvanceEntry& e : entries) EXPECT_LE(e.match_end, f.bytes.size());
  }
}

// State 1 reduces nonterminal 0 (pop 1) on both terminals; the goto from
// state 0 leads to state 2, which shifts both: the reduction is the same
// whatever comes next.
glr::GLRTable invariant_reduction_table() {
  std::vector<std::vector<glr::ActionRow::Sparse::Entry>> rows(4);
  for (std::uint32_t t = 0; t < 2; ++t) {
    rows[1].emplace_back(t, glr::Action::reduce(0, 1));
    rows[2].emplace_back(t, glr::Action::shift(3, false));
  }
  return test_fixtures::hand_lr_table(2, rows);
}

TEST(CommitPaths, EagerInvariantReductionsNeedTheExperimentAndAnOverlay) {
  Constraint c;
  c.table.table = invariant_reduction_table();
  const ParserGss stacks = ParserGss::from_single_stack({0, 1}, glr::DisallowAlternatives());
  const auto normalized = [&](bool eager) {
    ParserStateMap map;
    map.push_back_unordered(3, stacks);
    commit::maybe_normalize_lookahead_invariant_reductions(c, map, eager);
    EXPECT_EQ(map.size(), 1u);
    return map.entries().front().second;
  };
  EXPECT_EQ(normalized(true).top().get(), stacks.top().get());  // no overlay
  c.composition.static_dynamic_overlay.emplace();
  const auto reduced = normalized(true).to_stacks(8);
  ASSERT_TRUE(reduced.has_value());
  ASSERT_EQ(reduced->size(), 1u);
  EXPECT_EQ(reduced->front().first, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(normalized(false).top().get(), stacks.top().get());
  // A state reads the switch as it starts.
  const test_support::ScopedEnv on("QUENLOR_EXPERIMENT_EAGER_INVARIANT_REDUCTIONS", "");
  EXPECT_TRUE(commit::CommitSettings::read().eager_invariant_reductions);
}

// A counted terminal under a recursion that closes with "c", and its
// states with the counted run's shift on (`off` null) or off.
std::shared_ptr<const Constraint> counted_run_constraint() {
  return test_fixtures::compile_primary("start: \"b\" start \"c\" | BIG \"x\"\nBIG: /[ab]{2,4300}/\n",
                                        test_fixtures::byte_vocab());
}

ConstraintState started_counted(const std::shared_ptr<const Constraint>& constraint, const char* off) {
  const test_support::ScopedEnv env("QUENLOR_DISABLE_COUNTED_RUN_SHIFT", off);
  return start(constraint);
}

using CommitTrace = std::vector<std::pair<bool, std::vector<std::uint32_t>>>;

// Two states of one constraint, each moving a counted run on, on two
// threads at once: every commit result and mask is the per-state commit's.
TEST(ConstraintState, CountedRunsOnTwoThreadsMatchThePerStateCommit) {
  const std::shared_ptr<const Constraint> constraint = counted_run_constraint();
  using Trace = CommitTrace;
  const auto started = [&](const char* off) { return started_counted(constraint, off); };
  // "b", the run's byte, then an "a" that ends the run; then "x" and the
  // closers.
  std::vector<std::uint32_t> tokens;
  Trace expected;
  ConstraintState plain = started("1");
  for (int i = 0; i < 2200; ++i) {
    const std::vector<std::uint32_t> mask = plain.mask();
    const auto allowed = [&](std::uint32_t t) { return (mask[t / 32] >> (t % 32) & 1u) != 0; };
    std::uint32_t token = i < 1100 ? (i == 1000 ? 'a' : 'b') : 'x';
    for (const char other : std::string("c")) {
      if (!allowed(token)) token = static_cast<std::uint8_t>(other);
    }
    if (!allowed(token)) break;
    tokens.push_back(token);
    expected.emplace_back(!plain.commit_token(token), plain.mask());
  }
  ASSERT_GT(tokens.size(), 2000u);
  const auto run = [&](ConstraintState state) {
    Trace trace;
    for (const std::uint32_t token : tokens) trace.emplace_back(!state.commit_token(token), state.mask());
    return trace;
  };
  Trace first, second;
  ConstraintState a = started(nullptr), b = started(nullptr);
  std::thread ta([&] { first = run(std::move(a)); });
  std::thread tb([&] { second = run(std::move(b)); });
  ta.join();
  tb.join();
  EXPECT_TRUE(first == expected);
  EXPECT_TRUE(second == expected);
}

// A clone takes its source's counted run over; the clone and its source
// then go their own ways on two threads at once (one moves the run on, one
// ends it with an "a"), and each matches the per-state commit.
TEST(ConstraintState, ClonesThatTookACountedRunOverCommitOnTheirOwnThreads) {
  const std::shared_ptr<const Constraint> constraint = counted_run_constraint();
  using Trace = CommitTrace;
  const auto started = [&](const char* off) {
    ConstraintState state = started_counted(constraint, off);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(state.commit_token('b'));
    return state;
  };
  // The tokens each takes, read off the per-state road: the wanted one,
  // else a closer.
  const auto tokens_of = [](ConstraintState state, const std::string& wanted) {
    std::vector<std::uint32_t> tokens;
    Trace trace;
    for (const char c : wanted) {
      const std::vector<std::uint32_t> mask = state.mask();
      std::uint32_t token = static_cast<std::uint8_t>(c);
      if ((mask[token / 32] >> (token % 32) & 1u) == 0) token = 'c';
      if ((mask[token / 32] >> (token % 32) & 1u) == 0) break;
      tokens.push_back(token);
      trace.emplace_back(!state.commit_token(token), state.mask());
    }
    return std::pair(tokens, trace);
  };
  ConstraintState plain = started("1");
  const auto [moving, moving_expected] = tokens_of(plain.clone(), std::string(300, 'b') + std::string(400, 'x'));
  const auto [breaking, breaking_expected] = tokens_of(plain.clone(), "a" + std::string(40, 'b') + std::string(1100, 'x'));
  ASSERT_GT(moving.size(), 600u);
  ASSERT_GT(breaking.size(), 1000u);
  const auto run = [](ConstraintState& state, const std::vector<std::uint32_t>& tokens) {
    Trace trace;
    for (const std::uint32_t token : tokens) trace.emplace_back(!state.commit_token(token), state.mask());
    return trace;
  };
  ConstraintState source = started(nullptr);
  ConstraintState clone = source.clone();
  Trace first, second;
  std::thread ta([&] { first = run(source, moving); });
  std::thread tb([&] { second = run(clone, breaking); });
  ta.join();
  tb.join();
  EXPECT_TRUE(first == moving_expected);
  EXPECT_TRUE(second == breaking_expected);
}

// Caller's clones deep in a right recursion read the admission facts their
// source learned through layers they share with it. The source, a clone
// and a clone's clone then push their own frames on three threads at once,
// each past the facts' bound (where an owner lets its layers go), and each
// matches a plain clone of the source taking the same tokens alone.
TEST(ConstraintState, CallersClonesSharingAdmissionFactsGoTheirWaysOnTheirOwnThreads) {
  // The table the fast build makes, whose admission walks the stack.
  const std::uint32_t end[] = {7};
  const std::shared_ptr<const Constraint> constraint =
      std::make_shared<Constraint>(test_fixtures::compile_dynamic_fixture(
                                       "start: r \"a\"\nr: \"c\" r | \"b\" r \"d\" | \"\"\n",
                                       vocab::Vocab::create({{0, "c"}, {1, "b"}, {2, "d"}, {3, "a"}, {4, "cc"},
                                                             {5, "da"}, {6, "dd"}}),
                                       glr::GlrTableConstruction::ExperimentalCoreMerged, compiler::parse_lark_to_named,
                                       end)
                                       .primary());
  ConstraintState source = start(constraint);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_FALSE(source.commit_token(i == 1000 || i == 2000 ? 1 : i % 50 == 7 ? 4 : 0)) << i;
    if (i % 10 == 0) (void)source.mask();
  }
  ASSERT_GT(source.lower_set_caches().admission_fact_entries(), 0u);
  using Trace = CommitTrace;
  // Frames pushed, a "b" every `every` tokens, then closed by "d" and "a".
  const auto path = [](std::uint32_t push, int every) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 2500; ++i) out.push_back(i % every == every - 1 ? 1 : push);
    for (int i = 0; i < 2500 / every + 2; ++i) out.push_back(2);
    out.push_back(3);
    return out;
  };
  const std::vector<std::vector<std::uint32_t>> paths = {path(0, 37), path(4, 53), path(0, 101)};
  const auto run = [](ConstraintState& state, const std::vector<std::uint32_t>& path) {
    Trace trace;
    for (const std::uint32_t token : path) trace.emplace_back(!state.commit_token(token), state.mask());
    return trace;
  };
  std::vector<Trace> expected;
  for (const auto& p : paths) {
    ConstraintState plain = source.clone();
    expected.push_back(run(plain, p));
  }
  ConstraintState first = source.clone_for_caller();
  ASSERT_GT(first.lower_set_caches().admission_fact_entries(), 0u) << "the clone reads its source's facts";
  (void)first.mask();
  ConstraintState second = first.clone_for_caller();
  std::vector<ConstraintState*> states = {&source, &first, &second};
  std::vector<Trace> traces(states.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < states.size(); ++i) {
    threads.emplace_back([&, i] { traces[i] = run(*states[i], paths[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_EQ(traces[i].size(), expected[i].size());
    EXPECT_TRUE(traces[i] == expected[i]) << i;
    EXPECT_TRUE(expected[i].back().first) << "the path ends accepted";
  }
}

// Checkpoints taken inside a long counted run share the run's graphs; the
// run then moves on (past the terminal's bound too, where counts drop and
// come back), and each checkpoint still gives back its stacks: restored,
// the state masks and commits as the per-state road does from there. (Its
// own suite: thousands of commits are too many for the checked-commit run
// of the state's tests.)
// A counter below the virtual threshold runs on the DFA's own states, which
// this engine numbers downwards, so the checkpoint lists the run's counts
// last first.
struct CheckpointCase {
  const char* name;
  const char* source;
  int bound;
  bool downward;
};

class CountedRunCheckpoint : public ::testing::TestWithParam<CheckpointCase> {};

TEST_P(CountedRunCheckpoint, CheckpointsInsideTheRunGiveTheirStacksBack) {
  const CheckpointCase& c = GetParam();
  const std::shared_ptr<const Constraint> constraint = test_fixtures::compile_primary(c.source, test_fixtures::byte_vocab());
  ConstraintState state = started_counted(constraint, nullptr);
  ConstraintState plain = started_counted(constraint, "1");
  struct Kept {
    ConstraintState::Checkpoint checkpoint;
    ParserStateMap stacks;
    ConstraintState plain;
  };
  std::vector<Kept> kept;
  for (int i = 1; i <= c.bound + 100; ++i) {
    ASSERT_FALSE(state.commit_token('b')) << i;
    ASSERT_FALSE(plain.commit_token('b')) << i;
    if (i == c.bound / 4 || i == c.bound - 3 || i == c.bound) {
      kept.push_back({state.checkpoint(), state.parser_states(), plain.clone()});
      EXPECT_GE(kept.back().checkpoint.run.size(), 64u) << i;
      EXPECT_EQ(kept.back().checkpoint.run_downward, c.downward) << i;
    }
  }
  ASSERT_EQ(kept.size(), 3u);
  for (Kept& k : kept) {
    EXPECT_TRUE(k.checkpoint.same_stacks(k.stacks));
    EXPECT_TRUE(k.checkpoint.stacks() == k.stacks);
    EXPECT_EQ(k.checkpoint.size(), k.stacks.size());
    ConstraintState restored = state.clone();
    restored.restore(k.checkpoint);
    EXPECT_TRUE(restored.parser_states() == k.stacks);
    for (const char c : std::string("bbbacxx")) {
      EXPECT_EQ(restored.mask(), k.plain.mask()) << c;
      EXPECT_EQ(!restored.commit_token(static_cast<std::uint8_t>(c)), !k.plain.commit_token(static_cast<std::uint8_t>(c)));
    }
  }
  EXPECT_FALSE(kept[0].checkpoint.same_stacks(state.parser_states()));
}

INSTANTIATE_TEST_SUITE_P(Counters, CountedRunCheckpoint,
                         ::testing::Values(CheckpointCase{"Virtual", "start: \"b\" start \"c\" | BIG \"x\"\nBIG: /[ab]{2,4300}/\n", 4300, false},
                                           CheckpointCase{"Physical", "start: \"b\" start \"c\" | BIG \"x\"\nBIG: /[ab]{2,600}/\n", 600, true}),
                         [](const ::testing::TestParamInfo<CheckpointCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlor::runtime

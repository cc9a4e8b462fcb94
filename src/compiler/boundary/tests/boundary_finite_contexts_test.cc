// The finite-context lexer's contexts, labels and products, its guards, and
// the first-completion refinement's grouping of initial states: equal
// signatures share the lower state, foreign-reaching states stay alone,
// states outside the support are left as they are.
#include <gtest/gtest.h>

#include "automata_support.h"
#include "boundary_harness.h"
#include "compiler/boundary/crossing/finite_lexer.h"
#include "compiler/boundary/completion/first_completion.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler {
namespace {

namespace scope = terminal_dwa::scope;

// Three leaves "ad|bd|be", "ab" and "c+" joined; leaves 0 and 1 belong to
// component 0, leaf 2 to component 1.
struct Fixture {
  lexer::Tokenizer tokenizer;
  std::vector<std::uint32_t> roots;
  std::shared_ptr<const scope::BoundaryOwnership> ownership;

  Fixture() {
    const lexer::Tokenizer abd = lexer::testing::regexes({"ad|bd|be"});
    const lexer::Tokenizer ab = lexer::testing::regexes({"ab"});
    const lexer::Tokenizer cs = lexer::testing::regexes({"c+"});
    const std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> parts = {{&abd, 0}, {&ab, 1}, {&cs, 2}};
    auto [joined, r] = lexer::disjoint_union_with_terminal_offsets(parts);
    tokenizer = std::move(joined);
    roots = r;
    const std::vector<std::uint32_t> offsets = {0, 1, 2};
    const std::vector<std::uint32_t> owners = {0, 0, 1};
    ownership = std::make_shared<const scope::BoundaryOwnership>(
        scope::BoundaryOwnership::from_leaf_layout(offsets, 3, owners, 2).value());
  }

  // The one state reached from `state`'s closure by `bytes`.
  std::uint32_t after(std::uint32_t state, std::string_view bytes) const {
    lexer::StateList set = tokenizer.execute_from_state_end_only(std::string_view(), state);
    for (char ch : bytes) set = tokenizer.step_all(set, static_cast<std::uint8_t>(ch));
    EXPECT_EQ(set.size(), 1u);
    return set[0];
  }

  scope::BoundaryAnalysisScope scope_of(const std::vector<std::uint32_t>& initial, bool crossing_only = true) const {
    std::vector<bool> mask(tokenizer.num_states(), false);
    for (std::uint32_t s : initial) mask[s] = true;
    const lexer::StateList resets = tokenizer.deterministic_reset_states();
    return scope::BoundaryAnalysisScope::create(scope::InitialStateDomain::from_mask(mask.size(), mask).value(),
                                                std::vector<std::uint32_t>(resets.begin(), resets.end()), ownership,
                                                0, crossing_only, std::nullopt)
        .value();
  }
};

vocab::Vocab vocab_of(std::vector<std::string> tokens) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(static_cast<vocab::TokenId>(i), tokens[i]);
  return vocab::Vocab::create(std::move(pairs));
}

TEST(BoundaryFirstCompletion, GroupsInitialStatesBySignature) {
  const Fixture f;
  const auto table = boundary_flat_transitions::build(f.tokenizer, false);
  // After "a" and after "b" leaf 0 waits for "d" (and only after "b" for
  // "e"): distinct states that read the vocabulary alike.
  const std::uint32_t p = f.after(f.roots[0], "a");
  const std::uint32_t q = f.after(f.roots[0], "b");
  ASSERT_NE(p, q);
  const std::uint32_t c = f.after(f.roots[2], "c");
  const std::uint32_t outside = f.after(f.roots[0], "ad");
  const vocab::Vocab vocab = vocab_of({"d", "dx", "b"});
  const scope::BoundaryAnalysisScope s = f.scope_of({p, q, c, 0, f.roots[1]});
  const auto r = boundary_first_completion::prepare(f.tokenizer, vocab, s, *table);
  ASSERT_TRUE(r);
  // Equal signatures: the lower state stays, the higher copies it.
  EXPECT_TRUE(r->kept[std::min(p, q)]);
  EXPECT_FALSE(r->kept[std::max(p, q)]);
  EXPECT_EQ(r->representative[std::max(p, q)], std::min(p, q));
  // A state that matches or reaches a foreign terminal stays alone (the
  // union's root reaches every leaf) and represents nobody.
  for (std::uint32_t alone : {c, 0u}) {
    EXPECT_TRUE(r->kept[alone]);
    EXPECT_EQ(r->representative[alone], alone);
  }
  EXPECT_TRUE(r->kept[f.roots[1]]);
  // Outside the support nothing changes.
  EXPECT_FALSE(r->kept[outside]);
  EXPECT_EQ(r->representative[outside], outside);
  EXPECT_EQ(r->before, 5u);
  EXPECT_EQ(r->after, 4u);
  EXPECT_EQ(r->prefixes, 4u);  // the root, d, dx and b
}

TEST(BoundaryFirstCompletion, EmptySignaturesShareOneRepresentative) {
  const Fixture f;
  const auto table = boundary_flat_transitions::build(f.tokenizer, false);
  // After "a" no prefix of "c" or "cc" reads in either leaf.
  const std::uint32_t mid0 = f.after(f.roots[0], "a");
  const std::uint32_t mid1 = f.after(f.roots[1], "a");
  const std::uint32_t done = f.after(f.roots[1], "ab");
  const auto r = boundary_first_completion::prepare(f.tokenizer, vocab_of({"c", "cc"}), f.scope_of({mid0, mid1, done}),
                                                    *table);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->representative[std::max(mid0, mid1)], std::min(mid0, mid1));
  EXPECT_FALSE(r->kept[std::max(mid0, mid1)]);
  // "ab" is complete there: its signature holds the root node.
  EXPECT_TRUE(r->kept[done]);
  EXPECT_EQ(r->cells, 1u);
}

// A token that ends inside a terminal from one state and dies from another
// reads differently, though neither completes anything.
TEST(BoundaryFirstCompletion, TokenEndsInsideATerminal) {
  const lexer::Tokenizer tok = lexer::testing::regexes({"ab|cd"});
  const std::vector<std::uint32_t> offsets = {0};
  const std::vector<std::uint32_t> owners = {0};
  const auto ownership = std::make_shared<const scope::BoundaryOwnership>(
      scope::BoundaryOwnership::from_leaf_layout(offsets, 1, owners, 1).value());
  const lexer::StateList after_c = tok.step_all(tok.execute_from_state_end_only(std::string_view(), 0), 'c');
  ASSERT_EQ(after_c.size(), 1u);
  std::vector<bool> mask(tok.num_states(), false);
  mask[0] = mask[after_c[0]] = true;
  const lexer::StateList resets = tok.deterministic_reset_states();
  const auto s = scope::BoundaryAnalysisScope::create(scope::InitialStateDomain::from_mask(mask.size(), mask).value(),
                                                      std::vector<std::uint32_t>(resets.begin(), resets.end()),
                                                      ownership, 0, true, std::nullopt)
                     .value();
  const auto table = boundary_flat_transitions::build(tok, false);
  const auto r = boundary_first_completion::prepare(tok, vocab_of({"a"}), s, *table);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->kept[0]);
  EXPECT_TRUE(r->kept[after_c[0]]);
}

TEST(BoundaryFirstCompletion, Guards) {
  const Fixture f;
  const auto table = boundary_flat_transitions::build(f.tokenizer, false);
  const scope::BoundaryAnalysisScope s = f.scope_of({f.roots[0]});
  std::vector<std::string> many(4097, "a");
  struct Case {
    const char* name;
    vocab::Vocab vocab;
  };
  const std::vector<Case> cases = {
      {"4,097 tokens", vocab_of(many)}, {"no tokens", vocab_of({})}, {"a token without bytes", vocab_of({"a", ""})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(boundary_first_completion::prepare(f.tokenizer, c.vocab, s, *table));
  }
  many.pop_back();
  EXPECT_TRUE(boundary_first_completion::prepare(f.tokenizer, vocab_of(many), s, *table));
  // A scope that keeps every path is never refined.
  EXPECT_FALSE(
      boundary_first_completion::prepare(f.tokenizer, vocab_of({"a"}), f.scope_of({f.roots[0]}, false), *table));
  EXPECT_FALSE(boundary_first_completion::prepare(f.tokenizer, vocab_of({"a"}), s,
                                                  std::span<const std::uint32_t>(*table).first(table->size() - 1)));
}

TEST(BoundaryFiniteLexer, ContextsShareSubTries) {
  boundary_finite_lexer::Contexts contexts;
  // Suffixes of "abc": abc, bc and c all leave the root.
  const std::uint32_t suffix = *contexts.build({"abc"}, true);
  std::vector<std::uint8_t> bytes;
  for (const auto& [byte, child] : contexts.list[suffix]) bytes.push_back(byte);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  const std::uint32_t whole = *contexts.build({"abc"}, false);
  ASSERT_EQ(contexts.list[whole].size(), 1u);
  // Equal sub-tries share ids: "bc" after "a" in both builds, and "c"
  // after "ab" equals "c" after the suffix "b".
  const std::uint32_t after_a = contexts.list[whole][0].second;
  EXPECT_EQ(after_a, contexts.list[suffix][0].second);
  EXPECT_EQ(contexts.list[after_a][0].second, contexts.list[suffix][1].second);
  const std::uint32_t one = *contexts.build({"x"}, true);
  EXPECT_EQ(contexts.list[one].size(), 1u);
  // "ab" and "cb" share the context after their first byte.
  const std::uint32_t shared = *contexts.build({"ab", "cb"}, false);
  ASSERT_EQ(contexts.list[shared].size(), 2u);
  EXPECT_EQ(contexts.list[shared][0].second, contexts.list[shared][1].second);
  // The empty context is the leaf of every trie.
  EXPECT_EQ(contexts.list[contexts.list[one][0].second].size(), 0u);
}

TEST(BoundaryFiniteLexer, LabelsAndProducts) {
  boundary_finite_lexer::Labels labels;
  EXPECT_EQ(labels.intern({}), 0u);
  EXPECT_EQ(labels.intern({3, 1, 3}), 1u);
  EXPECT_EQ(labels.intern({1, 3}), 1u);
  EXPECT_EQ(labels.list[1], (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(labels.total, 2u);

  const Fixture f;
  boundary_finite_lexer::Contexts contexts;
  const std::uint32_t whole = *contexts.build({"ab", "zz"}, false);
  auto builder = boundary_finite_lexer::Builder::create(f.tokenizer, std::move(contexts));
  ASSERT_TRUE(builder);
  EXPECT_EQ(builder->product(0, whole, false), 0u);
  EXPECT_EQ(builder->product(0, whole, true), 0u);
  // From leaf 2's "c" state nothing of "ab" or "zz" reads: a row without
  // edges that still carries what the state matches.
  const std::uint32_t c = f.after(f.roots[2], "c");
  const std::uint32_t fc = *builder->frontier({c});
  const std::uint32_t row = *builder->product(fc, whole, false);
  EXPECT_NE(row, 0u);
  EXPECT_TRUE(builder->rows()[row].edges.empty());
  EXPECT_EQ(builder->labels().list[builder->rows()[row].end], (std::vector<std::uint32_t>{2}));
  // A pure product's future is what later bytes match: "ab" completes
  // terminal 1 after its second byte in leaf 1.
  const std::uint32_t fa = *builder->frontier(f.tokenizer.singleton_epsilon_closure(f.roots[1]));
  const std::uint32_t pure = *builder->product(fa, whole, true);
  EXPECT_EQ(builder->labels().list[builder->rows()[pure].future], (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(builder->frontier({f.tokenizer.num_states()}));
}

TEST(BoundaryFiniteLexer, PrepareGuardsAndModes) {
  const Fixture f;
  const scope::BoundaryAnalysisScope s = f.scope_of({f.roots[0], f.roots[2], 0});
  struct Case {
    const char* name;
    vocab::Vocab vocab;
  };
  const std::vector<Case> refused = {{"257-byte token", vocab_of({std::string(257, 'a')})},
                                     {"empty token", vocab_of({"ab", ""})},
                                     {"4,097 tokens", vocab_of(std::vector<std::string>(4097, "ab"))},
                                     {"no tokens", vocab_of({})}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(boundary_finite_lexer::prepare(f.tokenizer, c.vocab, s, true));
  }
  EXPECT_TRUE(boundary_finite_lexer::prepare(f.tokenizer, vocab_of({std::string(256, 'c')}), s, true));
  const vocab::Vocab vocab = vocab_of({"ab", "abc", "cc", "b"});
  const auto completion = boundary_finite_lexer::prepare(f.tokenizer, vocab, s, true);
  const auto full = boundary_finite_lexer::prepare(f.tokenizer, vocab, s, false);
  ASSERT_TRUE(completion && full);
  // Leaf 0's root is the only pure seed: leaf 2 and the union's root reach
  // component 1. Both modes count it.
  EXPECT_EQ(completion->profile.pure_seeds, 1u);
  EXPECT_EQ(full->profile.pure_seeds, 1u);
  EXPECT_EQ(completion->profile.source_seeds, 3u);
  EXPECT_EQ(completion->profile.source_states, f.tokenizer.num_states());
  for (std::uint32_t state = 0; state < f.tokenizer.num_states(); ++state) {
    EXPECT_EQ(completion->seed_map[state] != artifact::kUnmapped, s.initial_domain.contains(state));
  }
}

}  // namespace
}  // namespace quenlor::compiler

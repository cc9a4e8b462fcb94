// Dynamic masks of compositions in the scoped coordinate: the recursive
// road's masks against the exact path (the dynamic engine over the offset
// union, kept as the reference) and against committing every token, on
// random walks over installed compositions; the routing table's edges; the
// road's result cache, buffer rules and declines.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "composition.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/commit/scoped_commit.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/dynamic_mask/recursive/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/mask_ids.h"

namespace quenlor::recursive_mask_test {
namespace {

using runtime::Constraint;
using runtime::ConstraintState;
using runtime::ParserGss;
using runtime::ParserStateMap;
using runtime::dynamic_mask::RecursiveFillSwitches;
using runtime::dynamic_mask::RecursiveFullWalkTransitions;
using runtime::dynamic_mask::RecursiveMaskRequest;
using runtime::dynamic_mask::RecursiveParserCache;
using runtime::dynamic_mask::RecursiveWalkConstraint;
using test_support::ScopedEnv;

using test_support::vocab_of;

using Shape = test_support::LarkShape;

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"child twice", "start: G \";\" G | \"y\" G G\nG: @token(90)", {{"G", "start: A \"b\"?\nA: /a+/"}},
       {"a", "b", "ab", ";", "b;", "ab;a", "y", "ya", "aab", "ba"}},
      {"two children", "start: \"x\" H G | H\nG: @token(90)\nH: @token(91)",
       {{"G", "start: \"a\" \"b\"*"}, {"H", "start: \"y\"+ \"z\"?"}},
       {"a", "b", "x", "y", "z", "xy", "ya", "yz", "zx", "xyya", "ab", "bb"}},
      {"nullable child under repetition", "start: \"x\" (G \"c\")*\nG: @token(90)", {{"G", "start: \"a\"*"}},
       {"a", "c", "x", "xa", "xc", "ac", "aa", "xaac", "cx", "cc"}},
      {"ignoring child and parent", "start: \"x\" G \"c\"\nG: @token(90)\nWS: / +/\n%ignore WS",
       {{"G", "start: \"a\" \"b\"\nWS: / +/\n%ignore WS"}}, {"a", "b", "c", "x", " ", "x a", "a b", "b c", " c", "  "}},
      {"longest match across the boundary", "start: \"x\" G N\nG: @token(90)\nN: /[0-9]+/",
       {{"G", "start: D\nD: /[0-9]+/"}}, {"x", "1", "12", "x1", "1x", "123", "2"}},
      {"composed child", "start: \"x\" G | G G\nG: @token(90)", {{"G", "start: \"a\" | \"a\" \"b\""}},
       {"a", "b", "x", "c", "cx", "xa", "ab", "bc", "cxab", "ac", "aa"}, "start: \"c\" K \"c\"\nK: @token(92)"},
  };
  return all;
}

// The shape composed, with the template boundary installed (static shards)
// or as linking left it (direct shards); scoped either way.
std::shared_ptr<const Constraint> installed(const Shape& shape, const Vocab& vocab, Optimization road,
                                            bool install = true) {
  Expected<Constraint, std::string> joined =
      shape.outer == nullptr ? test_support::compose_lark(shape.parent, shape.children, vocab, road, install)
                             : Unexpected(std::string());
  if (shape.outer != nullptr) {
    Expected<Constraint, std::string> inner = test_support::compose_lark(shape.parent, shape.children, vocab, road, true);
    EXPECT_TRUE(inner) << shape.name;
    const std::shared_ptr<const Constraint> outer = test_support::compile_lark(shape.outer, vocab, Optimization::Auto);
    if (!inner || outer == nullptr) return nullptr;
    joined = test_support::join_compiled(*outer, {{"K", std::make_shared<const Constraint>(std::move(*inner))}}, vocab,
                                         install);
  }
  EXPECT_TRUE(joined) << shape.name << ": " << (joined ? "" : joined.error());
  if (!joined) return nullptr;
  EXPECT_TRUE(runtime::uses_scoped_state_coordinate(*joined)) << shape.name;
  return std::make_shared<const Constraint>(std::move(*joined));
}

const char* road_name(Optimization road) {
  switch (road) {
    case Optimization::Auto: return "AUTO";
    case Optimization::FastBuild: return "FAST_BUILD";
    case Optimization::Balanced: return "BALANCED";
    case Optimization::FastRuntime: return "FAST_RUNTIME";
  }
  return "?";
}

std::vector<std::uint32_t> recursive_mask(const ConstraintState& state) {
  std::vector<std::uint32_t> words(runtime::body_mask_len(state.constraint()), 0xDEADBEEFu);
  const Expected<bool, std::string> done =
      runtime::dynamic_mask::try_fill_recursive_mask_shared(RecursiveMaskRequest::of(state), words);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  EXPECT_TRUE(done && *done) << "the road declined";
  return words;
}

// The road's walk without its result cache (the additive fill over no
// tokens), so that switches read per request are seen.
std::vector<std::uint32_t> walked_mask(const ConstraintState& state) {
  std::vector<std::uint32_t> words(runtime::body_mask_len(state.constraint()), 0u);
  const std::vector<std::uint32_t> none(words.size(), 0u);
  const Expected<bool, std::string> done = runtime::dynamic_mask::fill_recursive_mask_additive_vocab(
      RecursiveMaskRequest::of(state), words, state.constraint().dynamic_mask_vocab_for_runtime(), none);
  EXPECT_TRUE(done && *done) << (done ? "declined" : done.error());
  return words;
}

// The kernel's walk over a fresh routing table from the state's roots, in
// its one-root or its many-root instance (the end passes left out, so both
// give the walk's own words); none when the state has not one root.
std::optional<std::vector<std::uint32_t>> kernel_mask(const ConstraintState& state, bool one_root) {
  std::optional<RecursiveFullWalkTransitions> table =
      RecursiveFullWalkTransitions::new_for_parser_routing(state.constraint(), RecursiveFillSwitches::read());
  EXPECT_TRUE(table.has_value());
  if (!table) return std::nullopt;
  const RecursiveMaskRequest request = RecursiveMaskRequest::of(state);
  Expected<runtime::dynamic_mask::RecursiveRoots, std::string> roots =
      runtime::dynamic_mask::prepare_recursive_mask_roots(request, *table);
  EXPECT_TRUE(roots);
  if (!roots || roots->size() != 1) return std::nullopt;
  const runtime::artifact::DynamicMaskVocab& vocab = state.constraint().dynamic_mask_vocab_for_runtime();
  const RecursiveWalkConstraint walk(state.constraint(), state.generation());
  std::vector<std::uint32_t> words(runtime::body_mask_len(state.constraint()), 0u);
  const std::span<const runtime::dynamic_mask::DynamicBranch<ParserGss>> span(roots->data(), roots->size());
  const runtime::dynamic_mask::FullWalkKernelOptions options = runtime::dynamic_mask::FullWalkKernelOptions::read();
  const Expected<bool, std::string> done =
      one_root ? runtime::dynamic_mask::try_full_walk_mask_with_table<true, false>(walk, vocab, *vocab.trie(), span,
                                                                                    words, *table, options)
               : runtime::dynamic_mask::try_full_walk_mask_with_table<false, false>(walk, vocab, *vocab.trie(), span,
                                                                                     words, *table, options);
  EXPECT_TRUE(done && *done);
  return words;
}

std::vector<std::uint32_t> exact_path_mask(const ConstraintState& state) {
  std::vector<std::uint32_t> words(runtime::body_mask_len(state.constraint()), 0u);
  const Expected<void, std::string> done = runtime::dynamic_mask::fill_mask_dynamic_impl(
      state.constraint(), state.parser_states(), state.generation(), words, false, std::nullopt);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  return words;
}

// At every prefix of random walks over installed and linked compositions
// the road's mask is the exact path's and what committing each token
// allows; the state's own mask (the route a caller takes) and the uncached
// walk are the same, also with the parser-stack memo off and with the
// deferred finalizer on; a single root's walk is the same in the kernel's
// one-root and many-root instances.
TEST(RecursiveMask, WalksMatchTheExactPathAndTheCommits) {
  std::mt19937 rng(7);
  std::size_t single_roots = 0;
  for (const Shape& shape : shapes()) {
    const Vocab vocab = vocab_of(shape.tokens);
    for (const auto& [road, install] : {std::pair(Optimization::Auto, true), std::pair(Optimization::FastRuntime, true),
                                        std::pair(Optimization::Balanced, true),
                                        std::pair(Optimization::Auto, false)}) {
      const std::string where = std::string(shape.name) + " " + road_name(road) +
                                (install ? " installed" : " linked");
      const std::shared_ptr<const Constraint> c = installed(shape, vocab, road, install);
      ASSERT_NE(c, nullptr) << where;
      for (int walk = 0; walk < 8; ++walk) {
        ConstraintState state = runtime::start(c);
        for (int step = 0; step < 7; ++step) {
          const std::string at = where + " walk " + std::to_string(walk) + " step " + std::to_string(step);
          const std::vector<std::uint32_t> mask = test_support::mask_ids(recursive_mask(state), shape.tokens.size());
          ASSERT_EQ(mask, test_support::mask_ids(exact_path_mask(state), shape.tokens.size())) << at;
          ASSERT_EQ(mask, test_support::committable_ids(state, shape.tokens.size())) << at;
          ASSERT_EQ(mask, test_support::mask_ids(state.mask(), shape.tokens.size())) << at;
          ASSERT_EQ(mask, test_support::mask_ids(walked_mask(state), shape.tokens.size())) << at;
          if (const auto one = kernel_mask(state, true)) {
            ASSERT_EQ(*one, *kernel_mask(state, false)) << at;
            ++single_roots;
          }
          for (const char* name : {"QUENLOR_PROFILE_PARSER_ACC_CACHE", "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER"}) {
            const ScopedEnv flipped(name, "0");
            ASSERT_EQ(mask, test_support::mask_ids(walked_mask(state), shape.tokens.size())) << at << " " << name;
          }
          if (mask.empty()) break;
          auto it = mask.begin();
          std::advance(it, rng() % mask.size());
          ASSERT_FALSE(state.commit_token(*it).has_value()) << at;
        }
      }
    }
  }
  EXPECT_GT(single_roots, 100u);
}

const Shape& shape_named(const char* name) {
  for (const Shape& shape : shapes()) {
    if (std::string(shape.name) == name) return shape;
  }
  ADD_FAILURE() << name;
  return shapes().front();
}

// A named shape installed on the automatic road, over its own tokens.
struct InstalledShape {
  explicit InstalledShape(const char* name)
      : shape(shape_named(name)), vocab(vocab_of(shape.tokens)), c(installed(shape, vocab, Optimization::Auto)) {}
  const Shape& shape;
  Vocab vocab;
  std::shared_ptr<const Constraint> c;
};

// The routing table of a scoped composition under the request's switches.
std::optional<RecursiveFullWalkTransitions> routing_table(const Constraint& c) {
  return RecursiveFullWalkTransitions::new_for_parser_routing(c, RecursiveFillSwitches::read());
}

// The walk's parser side at a composition's start: one root on the start
// state's first stacks.
struct StartWalk {
  StartWalk(const std::shared_ptr<const Constraint>& c, const RecursiveFullWalkTransitions& table)
      : walk(*c, 0), state(runtime::start(c)), roots(1) {
    roots[0].stacks = state.parser_states().begin()->second;
    cache = RecursiveParserCache::from_roots(walk, roots, false, table.total_tokenizer_states());
  }
  RecursiveWalkConstraint walk;
  ConstraintState state;
  std::vector<runtime::dynamic_mask::DynamicBranch<ParserGss>> roots;
  RecursiveParserCache cache;
};

// The routing table's coordinates on a real two-child composition: every
// state routes to the leaf whose range holds it, states outside every range
// are dead, fail as roots and match nothing; a leaf's reset state ends a
// token under any parser node; matches come back offset into the scoped
// terminals.
TEST(RecursiveMask, RoutingTableCoordinates) {
  const InstalledShape installed_shape("two children");
  const auto& [shape, vocab, c] = installed_shape;
  ASSERT_NE(c, nullptr);
  std::optional<RecursiveFullWalkTransitions> table = routing_table(*c);
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->all_leaves_plain());
  const auto leaves = table->leaves();
  ASSERT_GE(leaves.size(), 3u);
  const std::uint32_t total = table->total_tokenizer_states();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const auto& leaf = leaves[i];
    EXPECT_EQ(table->route(leaf.tokenizer_state_offset), std::optional(std::pair(i, 0u))) << i;
    const std::uint32_t last = leaf.tokenizer_state_offset + leaf.tokenizer_states - 1;
    EXPECT_EQ(table->route(last), std::optional(std::pair(i, leaf.tokenizer_states - 1))) << i;
    EXPECT_EQ(c->recursive_tokenizer_leaf_state(last), std::optional(std::pair(i, leaf.tokenizer_states - 1))) << i;
  }
  for (const std::uint32_t outside : {total, total + 7, 0xFFFFFFFEu}) {
    EXPECT_FALSE(table->route(outside).has_value());
    EXPECT_TRUE(table->cell(outside, 'a').none());
    EXPECT_TRUE(table->mapped_matches(outside).empty());
    EXPECT_EQ(table->finalizer_code(outside), 0xFFFFFFFFu);
    const Expected<std::uint32_t, std::string> root = table->root_state(outside);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "recursive full-walk root state " + std::to_string(outside) + " is not scoped");
  }
  // Matches: every state's local matches, offset by its leaf.
  for (std::uint32_t s = 0; s < total; ++s) {
    const auto routed = table->route(s);
    if (!routed) continue;
    const auto& leaf = leaves[routed->first];
    const auto local = leaf.constraint->tokenizer->matched_terminals_slice(routed->second);
    const auto mapped = table->mapped_matches(s);
    ASSERT_EQ(mapped.size(), local.size()) << s;
    for (std::size_t k = 0; k < local.size(); ++k) EXPECT_EQ(mapped[k], local[k] + leaf.terminal_offset) << s;
    EXPECT_EQ(table->finalizer_code(s), local.empty()       ? 0xFFFFFFFFu
                                        : local.size() == 1 ? local[0] + leaf.terminal_offset
                                                            : 0xFFFFFFFEu)
        << s;
  }
  // Reset states end tokens under any node, even one whose stacks are gone.
  StartWalk start(c, *table);
  const RecursiveWalkConstraint& walk = start.walk;
  RecursiveParserCache& cache = start.cache;
  const std::uint32_t dead = cache.push_stacks(ParserGss());
  for (const auto& leaf : leaves) {
    EXPECT_TRUE(table->token_boundary_allowed(cache, walk, leaf.reset_state, dead));
    EXPECT_TRUE(table->token_boundary_allowed(cache, walk, leaf.reset_state, cache.root_node(0)));
  }
  EXPECT_FALSE(table->token_boundary_allowed(cache, walk, total, cache.root_node(0)));
}

// Resets: a terminal the stacks cannot take gives no branch (and the same
// again from the memo); a leaf's ignore terminal never advances the parser
// but restarts its leaf on the closed stacks.
TEST(RecursiveMask, ScopedResets) {
  const InstalledShape installed_shape("ignoring child and parent");
  const auto& [shape, vocab, c] = installed_shape;
  ASSERT_NE(c, nullptr);
  std::optional<RecursiveFullWalkTransitions> table = routing_table(*c);
  ASSERT_TRUE(table.has_value());
  StartWalk start(c, *table);
  ASSERT_EQ(start.state.parser_states().size(), 1u);
  const RecursiveWalkConstraint& walk = start.walk;
  RecursiveParserCache& cache = start.cache;
  const auto& roots = start.roots;
  const std::uint32_t root = cache.root_node(0);
  const runtime::RecursiveParserLayout& layout = *c->recursive_parser_layout_ref();
  const std::uint32_t terminals = layout.outer_terminal_count + layout.total_leaf_terminals;
  std::size_t refused = 0, ignored = 0, advanced = 0;
  for (std::uint32_t t = layout.outer_terminal_count; t < terminals; ++t) {
    const auto branches = table->scoped_reset_branches(cache, walk, root, t);
    EXPECT_EQ(table->scoped_reset_branches(cache, walk, root, t), branches) << t;
    if (table->closing_terminal(t)) {
      ++ignored;
      ASSERT_EQ(branches.size(), 1u) << t;
      const std::optional<ParserGss> closed = c->close_compact_segmented_parser(roots[0].stacks);
      const ParserGss& expected = closed.has_value() ? *closed : roots[0].stacks;
      EXPECT_EQ(cache.node(branches[0].second).stacks.to_stacks(1000), expected.to_stacks(1000)) << t;
      continue;
    }
    const std::optional<ParserGss> next = c->advance_compact_segmented_parser(roots[0].stacks, t);
    if (!next.has_value() || next->is_empty()) {
      ++refused;
      EXPECT_TRUE(branches.empty()) << t;
    } else {
      ++advanced;
      EXPECT_FALSE(branches.empty()) << t;
      for (const auto& [lexer, node] : branches) EXPECT_TRUE(c->recursive_tokenizer_is_reset_state(lexer)) << t;
    }
  }
  EXPECT_GE(ignored, 1u);
  EXPECT_GE(refused, 1u);
  EXPECT_GE(advanced, 1u);
  EXPECT_GT(table->cached_parser_gss(), 0u);
  // With the parser-stack memo off the same resets keep nothing.
  const ScopedEnv off("QUENLOR_PROFILE_PARSER_ACC_CACHE", "off");
  std::optional<RecursiveFullWalkTransitions> plain = routing_table(*c);
  ASSERT_TRUE(plain.has_value());
  for (std::uint32_t t = layout.outer_terminal_count; t < terminals; ++t) {
    EXPECT_EQ(plain->scoped_reset_branches(cache, walk, root, t).size(),
              table->scoped_reset_branches(cache, walk, root, t).size())
        << t;
  }
  EXPECT_EQ(plain->cached_parser_gss(), 0u);
}

// The road's front door: not for other constraints (mask untouched); no
// stacks give an empty mask; a short buffer stops, longer ones get their extra words zeroed; an equal
// state's second request is a cache hit, which builds no table (no phase
// line); an additive fill never reads or writes the cache.
TEST(RecursiveMask, FrontDoorBufferAndCache) {
  const InstalledShape installed_shape("child twice");
  const auto& [shape, vocab, c] = installed_shape;
  ASSERT_NE(c, nullptr);
  const std::shared_ptr<const Constraint> flat = test_support::compile_lark("start: \"a\"+", vocab, Optimization::Auto);
  ASSERT_NE(flat, nullptr);
  {
    const ConstraintState other = runtime::start(flat);
    std::vector<std::uint32_t> words(4, 0x12345678u);
    const Expected<bool, std::string> done =
        runtime::dynamic_mask::try_fill_recursive_mask_shared(RecursiveMaskRequest::of(other), words);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(words, std::vector<std::uint32_t>(4, 0x12345678u));
  }
  {
    // No stacks at all: no root, so only the end passes, over zero words.
    const ParserStateMap none;
    std::vector<std::uint32_t> words(runtime::body_mask_len(*c), 0xFFFFFFFFu);
    const Expected<bool, std::string> done =
        runtime::dynamic_mask::try_fill_recursive_mask_shared(RecursiveMaskRequest{*c, none, 0}, words);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(words, std::vector<std::uint32_t>(words.size(), 0u));
  }
  ConstraintState state = runtime::start(c);
  ASSERT_FALSE(state.commit_token(0).has_value());  // "a"
  const std::size_t n = runtime::body_mask_len(*c);
  ASSERT_GE(n, 1u);
  std::vector<std::uint32_t> reference = exact_path_mask(state);
  {
    std::vector<std::uint32_t> shorter(n - 1, 0);
    try {
      (void)runtime::dynamic_mask::try_fill_recursive_mask_shared(RecursiveMaskRequest::of(state), shorter);
      ADD_FAILURE() << "a short mask was filled";
    } catch (const InternalInvariantViolation& error) {
      EXPECT_NE(std::string(error.what()).find("mask buffer is smaller than constraint mask"), std::string::npos);
    }
  }
  const auto fill_logged = [&](std::vector<std::uint32_t>& words) {
    const ScopedEnv profile("QUENLOR_PROFILE_RECURSIVE_PHASES", "1");
    ::testing::internal::CaptureStderr();
    const Expected<bool, std::string> done =
        runtime::dynamic_mask::try_fill_recursive_mask_shared(RecursiveMaskRequest::of(state), words);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done && *done);
    return log;
  };
  // The additive fill first: it leaves nothing in the cache.
  {
    const runtime::artifact::DynamicMaskVocab& v = c->dynamic_mask_vocab_for_runtime();
    std::vector<std::uint32_t> scratch(n, 0);
    const std::vector<std::uint32_t> existing(n, 0);
    const Expected<bool, std::string> done = runtime::dynamic_mask::fill_recursive_mask_additive_vocab(
        RecursiveMaskRequest::of(state), scratch, v, existing);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(scratch, reference);
  }
  std::vector<std::uint32_t> longer(n + 3, 0xFFFFFFFFu);
  const std::string first = fill_logged(longer);
  EXPECT_NE(first.find("[quenlor/profile][recursive_phases] road=routing"), std::string::npos) << first;
  EXPECT_EQ(std::vector<std::uint32_t>(longer.begin(), longer.begin() + n), reference);
  EXPECT_EQ(std::vector<std::uint32_t>(longer.begin() + n, longer.end()), std::vector<std::uint32_t>(3, 0u));
  ConstraintState equal = runtime::start(c);
  ASSERT_FALSE(equal.commit_token(0).has_value());
  std::vector<std::uint32_t> again(n, 0);
  const std::string second = [&] {
    const ScopedEnv profile("QUENLOR_PROFILE_RECURSIVE_PHASES", "1");
    ::testing::internal::CaptureStderr();
    const Expected<bool, std::string> done =
        runtime::dynamic_mask::try_fill_recursive_mask_shared(RecursiveMaskRequest::of(equal), again);
    EXPECT_TRUE(done && *done);
    return ::testing::internal::GetCapturedStderr();
  }();
  EXPECT_EQ(second.find("recursive_phases"), std::string::npos) << second;
  EXPECT_EQ(again, reference);
}

// An additive fill skips what the caller has: with every token already
// set the walk decides nothing new, and the OR stays the full mask.
TEST(RecursiveMask, AdditiveFillOverExistingTokens) {
  const InstalledShape installed_shape("two children");
  const auto& [shape, vocab, c] = installed_shape;
  ASSERT_NE(c, nullptr);
  ConstraintState state = runtime::start(c);
  const std::vector<std::uint32_t> reference = exact_path_mask(state);
  const std::size_t n = reference.size();
  const runtime::artifact::DynamicMaskVocab& v = c->dynamic_mask_vocab_for_runtime();
  for (const std::uint32_t base : {0u, 0xFFFFFFFFu, 0x5u}) {
    std::vector<std::uint32_t> existing(n, base);
    std::vector<std::uint32_t> scratch(n, 0);
    const Expected<bool, std::string> done =
        runtime::dynamic_mask::fill_recursive_mask_additive_vocab(RecursiveMaskRequest::of(state), scratch, v, existing);
    ASSERT_TRUE(done && *done);
    for (std::size_t w = 0; w < n; ++w) EXPECT_EQ(scratch[w] | existing[w], reference[w] | existing[w]) << base;
  }
}

// The unified entries refuse a composition whose masks take the recursive
// road; its state's own mask still comes from that road.
TEST(RecursiveMask, UnifiedEntriesRefuseRecursiveCompositions) {
  const Shape& shape = shape_named("two children");
  const Vocab vocab = vocab_of(shape.tokens);
  for (const bool install : {false, true}) {
    Expected<Constraint, std::string> joined =
        test_support::compose_lark(shape.parent, shape.children, vocab, Optimization::Auto, install);
    ASSERT_TRUE(joined) << joined.error();
    const auto c = std::make_shared<const Constraint>(std::move(*joined));
    if (!runtime::dynamic_mask::uses_recursive_provider_coordinates(*c)) {
      EXPECT_TRUE(install) << "a linked composition";
      continue;
    }
    const ConstraintState state = runtime::start(c);
    std::vector<std::uint32_t> words(runtime::mask_len(*c), 0);
    const std::vector<std::uint32_t> candidates(words.size(), 0xFFFFFFFFu);
    const std::vector<std::pair<std::string, std::function<void()>>> entries = {
        {"unified dynamic walker cannot consume recursive provider coordinates",
         [&] { runtime::dynamic_mask::fill_mask_dynamic(state, words); }},
        {"unified dynamic additions cannot consume recursive provider coordinates",
         [&] { runtime::dynamic_mask::or_mask_dynamic_additions(state, words); }},
        {"unified dynamic candidate additions cannot consume recursive provider coordinates",
         [&] { runtime::dynamic_mask::or_mask_dynamic_candidate_additions(state, words, candidates); }},
    };
    for (const auto& [text, entry] : entries) {
      try {
        entry();
        ADD_FAILURE() << "not refused: " << text;
      } catch (const InternalInvariantViolation& error) {
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
      }
    }
    EXPECT_EQ(test_support::mask_ids(state.mask(), shape.tokens.size()),
              test_support::committable_ids(state, shape.tokens.size()))
        << install;
  }
}

}  // namespace
}  // namespace quenlor::recursive_mask_test

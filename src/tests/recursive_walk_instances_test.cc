// The kernel instances over the routing table of a linked composition, by
// direct calls on the same states: one root against many roots, deferred
// finalizers on and off, and many-branch sets by memo handle against by
// value; each against the composed fill.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lark_composition.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/dynamic_mask/recursive/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {
namespace {

namespace dm = runtime::dynamic_mask;

// The routing table with a memo that interns nothing: every many-branch
// set is stepped by value.
struct ByValue : dm::RecursiveFullWalkTransitions {
  explicit ByValue(dm::RecursiveFullWalkTransitions table) : dm::RecursiveFullWalkTransitions(std::move(table)) {}
  static constexpr dm::FullWalkManyMemoOptions kManyTransitionMemo{0, false, false};
};

template <bool ONE_ROOT, bool DEFER, typename Table>
std::vector<std::uint32_t> instance_mask(const runtime::ConstraintState& state, Table& table,
                                     std::span<const dm::DynamicBranch<glr::ParserGss>> roots) {
  const runtime::Constraint& c = state.constraint();
  const auto vocab = dm::runtime_dynamic_mask_vocab(c);
  EXPECT_TRUE(vocab);
  const dm::RecursiveWalkConstraint walk(c, state.generation());
  std::vector<std::uint32_t> mask(runtime::body_mask_len(c), 0u);
  auto result = dm::try_full_walk_mask_with_table<ONE_ROOT, DEFER>(walk, **vocab, *(*vocab)->trie(), roots, mask, table,
                                                                   dm::FullWalkKernelOptions::read());
  EXPECT_TRUE(result && *result) << (result ? "declined" : result.error());
  dm::clear_recursive_root_token(**vocab, mask);
  dm::finish_recursive_mask(dm::RecursiveMaskRequest::of(state), mask);
  return mask;
}

std::shared_ptr<const runtime::Constraint> compose_linked(const char* parent, const char* child,
                                                  std::vector<std::pair<std::uint32_t, std::string>> tokens) {
  const Vocab vocab = Vocab::create(std::move(tokens));
  Expected<runtime::Constraint, std::string> joined =
      test_support::compose_lark(parent, {{"X", child}}, vocab, Optimization::FastRuntime, false);
  EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error());
  if (!joined) return nullptr;
  return std::make_shared<const runtime::Constraint>(std::move(*joined));
}

TEST(RecursiveWalkInstances, AgreeOnEveryState) {
  struct Case {
    const char* parent;
    const char* child;
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::vector<std::uint32_t> text;
  };
  const std::vector<Case> cases{
      {"start: \"(\" X \")\" | \"b\"\nX: @token(999)", "start: \"a\"+ (\"x\" \"a\"+)*",
       {{0, "a"}, {1, "b"}, {2, "("}, {3, ")"}, {4, "(a"}, {5, "a)"}, {6, "ax"}, {7, "xa"}, {8, "aa"}, {9, "(a)"}},
       {2, 0, 7, 8, 3}},
      // The child called twice, with a separator both sides can lex.
      {"start: X \",\" X\nX: @token(999)", "start: (\"a\" | \"ab\" | \"b\")+",
       {{0, "a"}, {1, "b"}, {2, ","}, {3, "ab"}, {4, "a,"}, {5, ",a"}, {6, "ba"}, {7, "a,b"}},
       {0, 3, 4, 1, 6}},
  };
  for (const Case& k : cases) {
    const auto c = compose_linked(k.parent, k.child, k.tokens);
    ASSERT_NE(c, nullptr);
    runtime::ConstraintState state = runtime::start(c);
    for (std::size_t step = 0; step <= k.text.size(); ++step) {
      std::vector<std::uint32_t> expected(runtime::body_mask_len(*c), 0u);
      {
        std::vector<std::uint32_t> full(runtime::mask_len(*c), 0u);
        ASSERT_FALSE(state.fill_mask(full).has_value());
        std::copy_n(full.begin(), expected.size(), expected.begin());
      }
      auto table = dm::RecursiveFullWalkTransitions::new_for_parser_routing(*c, dm::RecursiveFillSwitches::read());
      ASSERT_TRUE(table.has_value() && table->all_leaves_plain());
      auto roots = dm::prepare_recursive_mask_roots(dm::RecursiveMaskRequest::of(state), *table);
      ASSERT_TRUE(roots) << roots.error();
      const std::span<const dm::DynamicBranch<glr::ParserGss>> r(roots->data(), roots->size());
      const std::string where = std::string(k.child) + " step " + std::to_string(step);
      const auto fresh = [&] {
        return *dm::RecursiveFullWalkTransitions::new_for_parser_routing(*c, dm::RecursiveFillSwitches::read());
      };
      if (r.size() == 1) {
        auto t1 = fresh();
        EXPECT_EQ((instance_mask<true, false>(state, t1, r)), expected) << where;
        auto t2 = fresh();
        EXPECT_EQ((instance_mask<true, true>(state, t2, r)), expected) << where;
      }
      if (!r.empty()) {
        auto t3 = fresh();
        EXPECT_EQ((instance_mask<false, false>(state, t3, r)), expected) << where;
        auto t4 = fresh();
        EXPECT_EQ((instance_mask<false, true>(state, t4, r)), expected) << where;
        ByValue t5(fresh());
        EXPECT_EQ((instance_mask<false, false>(state, t5, r)), expected) << where;
      }
      if (step < k.text.size()) ASSERT_FALSE(state.commit_token(k.text[step]).has_value()) << where;
    }
  }
}

}  // namespace
}  // namespace quenlor

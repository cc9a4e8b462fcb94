// A child forked while other threads mask, commit and load with the same
// constraints: the locks of their shared memos (a constraint's caches, the
// process-wide stack and commit tables a load and a commit fill) must be
// free in the child and what they guard whole, so the child masks, commits,
// loads and compiles as the parent does. A lock left held shows as a child
// killed by its alarm.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/fork_safe/testing/forked_child.h"
#include "quenlor/state.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/constraint_state.h"
#include "runtime/state/dynamic_constraint_state.h"

namespace quenlor {
namespace {

constexpr std::string_view kSchema =
    R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"},
        "c": {"type": "array", "items": {"enum": ["x", "yz", 3]}}}, "required": ["a"]})";
constexpr std::string_view kWalk = R"({"a": "ab", "b": 12, "c": ["x", 3]})";

Vocab test_vocab() {
  std::vector<std::pair<TokenId, std::string>> pieces;
  for (int c = 32; c < 127; ++c) pieces.emplace_back(static_cast<TokenId>(pieces.size()), std::string(1, char(c)));
  for (const char* piece : {"{\"", "\":", "\"a", " true", "ab", "12", "},", "\",\"", "\"x\"", ", "}) {
    pieces.emplace_back(static_cast<TokenId>(pieces.size()), piece);
  }
  return Vocab::create(std::move(pieces));
}

BuildOptions options_ending_at(TokenId end) {
  BuildOptions options;
  options.end_tokens = {end};
  return options;
}

// The masks along the walk, each followed by its commit, then acceptance.
template <typename State>
std::vector<std::uint32_t> walk_masks(State& state, std::size_t words, std::size_t from = 0) {
  std::vector<std::uint32_t> seen;
  std::vector<std::uint32_t> mask(words);
  for (std::size_t k = from; k < kWalk.size(); ++k) {
    if (quenlor::fill_mask(state, mask)) return {};
    seen.insert(seen.end(), mask.begin(), mask.end());
    if (quenlor::commit_bytes(state, kWalk.substr(k, 1))) return {};
  }
  seen.push_back(quenlor::is_accepting(state) ? 1 : 0);
  return seen;
}

using fork_safe::testing::exit_code_of_child;

TEST(ForkedChild, MasksCommitsAndCompilesWhileParentThreadsMaskCommitAndLoad) {
  const Vocab vocab = test_vocab();
  const TokenId end = static_cast<TokenId>(vocab.size());
  const Grammar schema(GrammarSourceKind::JsonSchema, kSchema);
  auto compiled = quenlor::compile_shared(schema, vocab, options_ending_at(end));
  ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
  const std::shared_ptr<const runtime::Constraint> fixed = *compiled;
  auto dynamic_compiled = quenlor::compile_dynamic_shared(schema, vocab);
  ASSERT_TRUE(dynamic_compiled.has_value()) << dynamic_compiled.error().display();
  const std::shared_ptr<const runtime::DynamicConstraint> dynamic = *dynamic_compiled;
  auto saved = quenlor::save_constraint(*fixed, true);
  ASSERT_TRUE(saved.has_value());
  const std::size_t words = quenlor::mask_len(*fixed);
  const std::size_t dynamic_words = quenlor::mask_len(*dynamic);

  StateHandle first = quenlor::start(fixed);
  const std::vector<std::uint32_t> expected = walk_masks(*first, words);
  DynamicStateHandle dynamic_first = quenlor::start(*dynamic);
  const std::vector<std::uint32_t> dynamic_expected = walk_masks(*dynamic_first, dynamic_words);
  ASSERT_FALSE(expected.empty());
  ASSERT_FALSE(dynamic_expected.empty());
  // A state the parent started, half way along, for the child to finish.
  StateHandle kept = quenlor::start(fixed);
  ASSERT_FALSE(quenlor::commit_bytes(*kept, kWalk.substr(0, 7)));
  const std::vector<std::uint32_t> kept_expected(expected.begin() + 7 * words, expected.end());

  std::atomic<bool> stop{false};
  std::atomic<int> parent_failures{0};
  const auto churn = [&](int which) {
    while (!stop.load(std::memory_order_relaxed)) {
      bool same = true;
      if (which == 0) {
        StateHandle state = quenlor::start(fixed);
        same = walk_masks(*state, words) == expected;
      } else if (which == 1) {
        DynamicStateHandle state = quenlor::start(*dynamic);
        same = walk_masks(*state, dynamic_words) == dynamic_expected;
      } else {
        auto loaded = quenlor::load_constraint(*saved, &vocab);
        if (!loaded) {
          same = false;
        } else {
          StateHandle state = quenlor::start(*loaded);
          same = walk_masks(*state, words) == expected;
        }
      }
      if (!same) parent_failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int which : {0, 1, 2, 2}) threads.emplace_back(churn, which);

  std::vector<int> failed;
  for (int round = 0; round < 200 && failed.empty(); ++round) {
    const int code = exit_code_of_child([&] {
      if (walk_masks(*kept, words, 7) != kept_expected) return 3;
      StateHandle fresh = quenlor::start(fixed);
      if (walk_masks(*fresh, words) != expected) return 4;
      DynamicStateHandle dynamic_fresh = quenlor::start(*dynamic);
      if (walk_masks(*dynamic_fresh, dynamic_words) != dynamic_expected) return 5;
      auto loaded = quenlor::load_constraint(*saved, &vocab);
      if (!loaded) return 6;
      StateHandle from_load = quenlor::start(*loaded);
      if (walk_masks(*from_load, words) != expected) return 7;
      if (round % 20 != 0) return 0;
      auto again = quenlor::compile_shared(schema, vocab, options_ending_at(end));
      if (!again) return 8;
      StateHandle recompiled = quenlor::start(*again);
      return walk_masks(*recompiled, words) == expected ? 0 : 9;
    });
    if (code != 0) failed = {round, code};
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(failed.empty()) << "round " << failed[0] << ": the child ended with " << failed[1];
  EXPECT_EQ(parent_failures.load(), 0);
}

}  // namespace
}  // namespace quenlor

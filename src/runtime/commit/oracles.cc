// The canonical form of a stack map the commit oracles compare
// (state/commit_oracles.cc), and the priming commits of a rebuild.
#include <algorithm>
#include <cstdio>

#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"

namespace quenlor::runtime::commit {
namespace {

constexpr std::size_t kCanonicalStacksPerGraph = 100000;

}  // namespace

std::optional<CanonicalCommitState> canonical_commit_state_for_equivalence_assert(const ParserStateMap& map) {
  std::map<std::uint32_t, std::vector<CanonicalStack>> by_state;
  for (const auto& [state, stacks] : map) {
    std::optional<std::vector<ParserGss::Stack>> all = stacks.to_stacks(kCanonicalStacksPerGraph);
    if (!all.has_value()) return std::nullopt;
    std::vector<CanonicalStack>& into = by_state[state];
    for (auto& [values, acc] : *all) {
      CanonicalStack stack{std::move(values), {}};
      for (const glr::TerminalsDisallowed& record : acc.records()) {
        const auto pairs = record.pairs();
        stack.records.emplace_back(pairs.begin(), pairs.end());
      }
      std::stable_sort(stack.records.begin(), stack.records.end());
      into.push_back(std::move(stack));
    }
  }
  CanonicalCommitState out;
  for (auto& [state, stacks] : by_state) {
    std::stable_sort(stacks.begin(), stacks.end());
    out.emplace_back(state, std::move(stacks));
  }
  return out;
}

std::string canonical_commit_state_debug(const std::optional<CanonicalCommitState>& state) {
  if (!state.has_value()) return "<more than 100000 stacks>";
  const auto list = [](const auto& items, const auto& show) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += show(items[i]);
    }
    return out + "]";
  };
  const auto number = [](std::uint32_t v) { return std::to_string(v); };
  const auto pair = [](const std::pair<std::uint32_t, std::uint32_t>& p) {
    return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
  };
  return list(*state, [&](const auto& entry) {
    return "(" + std::to_string(entry.first) + ", " + list(entry.second, [&](const CanonicalStack& stack) {
             return "(" + list(stack.values, number) + ", " +
                    list(stack.records, [&](const auto& record) { return list(record, pair); }) + ")";
           }) + ")";
  });
}

void prime_initial_commits(const Constraint& constraint, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const std::uint32_t> token_ids) {
  for (const std::uint32_t token_id : token_ids) {
    ParserStateMap copy = map;
    (void)commit_token_impl(constraint, copy, buffers, token_id);
  }
}

}  // namespace quenlor::runtime::commit

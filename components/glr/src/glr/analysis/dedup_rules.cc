// Rule deduplication: drop every rule whose right side repeats an earlier
// rule of the same left side, where right sides count as equal after
// expanding nonterminals that stand for one fixed string of symbols
// ("expandable single productions": one distinct right side, no cycle
// through other single productions).
//
// The first of several equivalent rules survives; no surviving rule is
// rewritten; nonterminals with a single rule skip the comparison entirely.
// Runs at the end of null-production inlining's first phase and of the
// dynamic normalization.
#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "glr/analysis/flatten.h"
#include "quenlor/glr/analysis/normalize.h"

namespace quenlor::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;

// Per nonterminal: its first rule, whether its rules disagree, how many it
// has, and whether it is an expandable single production.
struct DedupSingleProductionIndex {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> first_rule;
  std::vector<char> has_distinct_productions;
  std::vector<std::uint64_t> rule_count;
  std::vector<char> expandable;

  explicit DedupSingleProductionIndex(const std::vector<Rule>& rules) {
    const std::size_t size = static_cast<std::size_t>(grammar::largest_nonterminal(rules)) + 1;
    first_rule.assign(size, kNone);
    has_distinct_productions.assign(size, 0);
    rule_count.assign(size, 0);
    expandable.assign(size, 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::uint32_t lhs = rules[i].lhs;
      ++rule_count[lhs];
      if (first_rule[lhs] == kNone) {
        first_rule[lhs] = i;
      } else if (rules[i].rhs != rules[first_rule[lhs]].rhs) {
        has_distinct_productions[lhs] = 1;
      }
    }
    enum : char { kUnvisited, kInProgress, kDoneTrue, kDoneFalse };
    std::vector<char> state(size, kUnvisited);
    auto trivially_true = [&](std::uint32_t id) {
      return id >= size || first_rule[id] == kNone || has_distinct_productions[id];
    };
    // Depth-first with an explicit stack; a cycle makes every nonterminal on
    // the current path non-expandable, as a recursive search would.
    auto visit = [&](std::uint32_t root) {
      if (state[root] == kDoneTrue) return true;
      if (state[root] == kDoneFalse) return false;
      struct Frame {
        std::uint32_t id;
        std::size_t next;
      };
      std::vector<Frame> stack{{root, 0}};
      state[root] = kInProgress;
      while (!stack.empty()) {
        Frame& f = stack.back();
        const std::vector<Symbol>& rhs = rules[first_rule[f.id]].rhs;
        bool pushed = false;
        bool failed = false;
        while (f.next < rhs.size()) {
          const Symbol s = rhs[f.next++];
          if (!s.is_nonterminal() || trivially_true(s.id) || state[s.id] == kDoneTrue) continue;
          if (state[s.id] != kUnvisited) {
            failed = true;
            break;
          }
          state[s.id] = kInProgress;
          stack.push_back({s.id, 0});
          pushed = true;
          break;
        }
        if (pushed) continue;
        if (failed) {
          for (const Frame& on_path : stack) state[on_path.id] = kDoneFalse;
          return false;
        }
        state[f.id] = kDoneTrue;
        stack.pop_back();
      }
      return true;
    };
    for (std::uint32_t i = 0; i < size; ++i) {
      if (first_rule[i] != kNone && !has_distinct_productions[i]) expandable[i] = visit(i);
    }
  }
};

}  // namespace

void dedup_rules(std::vector<Rule>& rules) {
  if (rules.empty()) return;
  const std::vector<char> keep = dedup_keep_decisions(rules);
  std::size_t out = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) rules[out] = std::move(rules[i]);
    ++out;
  }
  rules.resize(out);
}

std::vector<char> dedup_keep_decisions(const std::vector<Rule>& rules) {
  if (rules.empty()) return {};
  const DedupSingleProductionIndex index(rules);
  FlattenMemo memo;
  auto definition = [&](std::uint32_t nt) -> const std::vector<Symbol>* {
    if (nt >= index.expandable.size() || !index.expandable[nt]) return nullptr;
    return &rules[index.first_rule[nt]].rhs;
  };
  detail::RhsFlattener flattener(definition, memo);
  absl::flat_hash_set<std::pair<std::uint32_t, std::vector<Symbol>>> keys;
  std::vector<char> keep(rules.size(), 1);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (index.rule_count[rule.lhs] == 1) continue;
    const bool expands = std::any_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
      return s.is_nonterminal() && definition(s.id) != nullptr;
    });
    std::vector<Symbol> key = expands ? flattener.flatten(rule.rhs) : rule.rhs;
    keep[i] = keys.emplace(rule.lhs, std::move(key)).second;
  }
  return keep;
}

}  // namespace quenlor::glr

// Single-use nonterminal inlining, before and after the length bound.
//
// A nonterminal whose only job is to name one right-hand side costs a reduce
// step and a table row. The pre-bound pass inlines every eligible one at once
// (unit rules wherever they are used, other rules used exactly once), in
// iterations until nothing is eligible; each iteration removes at least one
// rule, so it ends. The post-bound pass inlines one nonterminal at a time and
// only where the enlarged rule keeps within the length bound. Both leave
// every field but `rules` alone.
#include <algorithm>
#include <set>

#include "absl/container/flat_hash_map.h"
#include "compiler/grammar/transforms.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

bool contains_nonterminal(std::span<const Symbol> rhs, std::uint32_t id) {
  return std::any_of(rhs.begin(), rhs.end(), [&](const Symbol& s) { return s.is_nonterminal() && s.id == id; });
}

// The eligibility test shared by both passes.
bool passes_shared_test(const SingleUseInlineIndexes& indexes, std::span<const Rule> rules, std::uint32_t id,
                        const SingleUseInlineIndexes::Entry& entry, const std::set<std::uint32_t>& protected_ids,
                        bool protected_inlinable, std::uint32_t start) {
  if (id == start) return false;
  if (!entry.rule_of_lhs || entry.has_several_rules) return false;
  const std::vector<Symbol>& rhs = rules[*entry.rule_of_lhs].rhs;
  if (rhs.empty() || contains_nonterminal(rhs, id)) return false;
  if (!protected_inlinable && protected_ids.contains(id)) return false;
  if (rhs.front().is_nonterminal() && indexes.left_corner_pairs.contains({id, rhs.front().id})) return false;
  return true;
}

// Each candidate's body with every other candidate spliced in, computed
// after the candidates it refers to (the candidate graph is acyclic).
absl::flat_hash_map<std::uint32_t, std::vector<Symbol>> expand_candidates(const InlineCandidates& candidates) {
  absl::flat_hash_map<std::uint32_t, std::vector<Symbol>> expanded;
  std::vector<std::pair<std::uint32_t, bool>> stack;  // (id, dependencies pushed)
  for (const auto& [root, unused] : candidates) {
    if (expanded.contains(root)) continue;
    stack.emplace_back(root, false);
    while (!stack.empty()) {
      auto [id, ready] = stack.back();
      stack.pop_back();
      if (expanded.contains(id)) continue;
      const auto it = candidates.find(id);
      QUENLOR_INVARIANT(it != candidates.end(), "candidate id must be present");
      const std::vector<Symbol>& body = it->second.rhs;
      if (!ready) {
        stack.emplace_back(id, true);
        for (const Symbol& symbol : body) {
          if (symbol.is_nonterminal() && symbol.id != id && candidates.contains(symbol.id) &&
              !expanded.contains(symbol.id)) {
            stack.emplace_back(symbol.id, false);
          }
        }
        continue;
      }
      std::vector<Symbol> out;
      for (const Symbol& symbol : body) {
        if (symbol.is_nonterminal() && symbol.id != id && candidates.contains(symbol.id)) {
          const auto dependency = expanded.find(symbol.id);
          QUENLOR_INVARIANT(dependency != expanded.end(), "dependency must be expanded before its dependent");
          out.insert(out.end(), dependency->second.begin(), dependency->second.end());
        } else {
          out.push_back(symbol);
        }
      }
      expanded.emplace(id, std::move(out));
    }
  }
  QUENLOR_INVARIANT(expanded.size() == candidates.size(), "all candidates must have expanded RHS");
  return expanded;
}

}  // namespace

SingleUseInlineIndexes SingleUseInlineIndexes::build(std::span<const Rule> rules) {
  SingleUseInlineIndexes indexes;
  std::uint32_t largest = 0;
  for (const Rule& rule : rules) {
    largest = std::max(largest, rule.lhs);
    for (const Symbol& symbol : rule.rhs) {
      if (symbol.is_nonterminal()) largest = std::max(largest, symbol.id);
    }
  }
  indexes.entries.resize(static_cast<std::size_t>(largest) + 1);
  // At most one left corner per rule: the table never grows while it fills.
  indexes.left_corner_pairs.reserve(rules.size());
  for (std::size_t position = 0; position < rules.size(); ++position) {
    const Rule& rule = rules[position];
    const auto rule_id = static_cast<std::uint32_t>(position);
    Entry& lhs = indexes.entries[rule.lhs];
    if (lhs.rule_of_lhs) lhs.has_several_rules = true;
    lhs.rule_of_lhs = rule_id;
    for (const Symbol& symbol : rule.rhs) {
      if (!symbol.is_nonterminal()) continue;
      Entry& used = indexes.entries[symbol.id];
      used.only_user_rule = used.use_count == 0 ? std::optional<std::uint32_t>(rule_id) : std::nullopt;
      ++used.use_count;
    }
    if (!rule.rhs.empty() && rule.rhs.front().is_nonterminal()) {
      ++indexes.left_corner_pairs[{rule.rhs.front().id, rule.lhs}];
    }
  }
  return indexes;
}

const SingleUseInlineIndexes::Entry* SingleUseInlineIndexes::find(std::uint32_t id) const {
  return id < entries.size() ? &entries[id] : nullptr;
}

void inline_single_use_nonterminals(GrammarDef& grammar, const std::set<std::uint32_t>& protected_nonterminals,
                                    std::uint32_t start, const TransformSettings& settings) {
  const bool protected_inlinable = settings.inline_protected_nonterminals;
  for (;;) {
    const auto indexes = SingleUseInlineIndexes::build(grammar.rules);
    InlineCandidates candidates;
    for (std::uint32_t id = 0; id < indexes.entries.size(); ++id) {
      const SingleUseInlineIndexes::Entry& entry = indexes.entries[id];
      if (entry.use_count == 0) continue;
      if (!passes_shared_test(indexes, grammar.rules, id, entry, protected_nonterminals, protected_inlinable,
                              start)) {
        continue;
      }
      const Rule& rule = grammar.rules[*entry.rule_of_lhs];
      if (rule.rhs.size() == 1 || entry.use_count == 1) {
        candidates.emplace(id, InlineCandidate{*entry.rule_of_lhs, rule.rhs});
      }
    }
    if (candidates.empty()) return;
    remove_cyclic_inline_candidates(candidates, settings);
    if (candidates.empty()) return;

    const auto expanded = expand_candidates(candidates);
    std::vector<bool> dropped(grammar.rules.size(), false);
    for (const auto& [id, candidate] : candidates) dropped[candidate.rule] = true;
    std::vector<Rule> rebuilt;
    rebuilt.reserve(grammar.rules.size() - candidates.size());
    for (std::size_t position = 0; position < grammar.rules.size(); ++position) {
      if (dropped[position]) continue;
      Rule& rule = grammar.rules[position];
      Rule out{rule.lhs, {}};
      out.rhs.reserve(rule.rhs.size());
      for (const Symbol& symbol : rule.rhs) {
        const auto it = symbol.is_nonterminal() ? expanded.find(symbol.id) : expanded.end();
        if (it != expanded.end()) {
          out.rhs.insert(out.rhs.end(), it->second.begin(), it->second.end());
        } else {
          out.rhs.push_back(symbol);
        }
      }
      rebuilt.push_back(std::move(out));
    }
    grammar.rules = std::move(rebuilt);
  }
}

bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar,
                                               const std::set<std::uint32_t>& protected_nonterminals,
                                               std::uint64_t max_len, std::uint32_t start,
                                               const TransformSettings& settings) {
  // One inlining changes two rules, so the indexes are updated in place to
  // what a fresh build over the new list would give, and the removed rule
  // stays behind as a hole until the end: positions keep their order, so
  // "last rule of a lhs" and "rule of the only use" mean what they mean in
  // the compacted list.
  //
  // Each inlining is of the smallest eligible id, yet the scan does not
  // restart from 0 (quadratic over the hundreds of thousands of rules a
  // normalization can leave): an inlining only grows the user rule, so every
  // length and self-use test it changes gets stricter, and the only tests it
  // could newly pass are the left-corner ones of the pairs it removes, those
  // of the two old left corners. Neither passes in fact: the own rule's
  // corner would need its one rule to start with the id, which then fails
  // its own left-corner test, and the user rule's corner keeps its pair
  // unless it is the id itself. The scan tests those two again first when
  // they lie behind it all the same: two tests at most an inlining.
  const bool protected_inlinable = settings.inline_protected_nonterminals;
  auto indexes = SingleUseInlineIndexes::build(grammar.rules);
  std::vector<bool> removed(grammar.rules.size(), false);
  auto corner_of = [](const Rule& rule) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (rule.rhs.empty() || !rule.rhs.front().is_nonterminal()) return std::nullopt;
    return std::pair{rule.rhs.front().id, rule.lhs};
  };
  auto drop_corner = [&](const Rule& rule) {
    const auto corner = corner_of(rule);
    if (!corner) return;
    const auto it = indexes.left_corner_pairs.find(*corner);
    QUENLOR_INVARIANT(it != indexes.left_corner_pairs.end(), "left corner of a listed rule must be indexed");
    if (--it->second == 0) indexes.left_corner_pairs.erase(it);
  };
  bool changed = false;
  std::uint32_t next = 0;
  std::set<std::uint32_t> behind;  // ids below `next` whose test may pass now
  for (;;) {
    std::uint32_t id = 0;
    if (!behind.empty()) {
      id = *behind.begin();
      behind.erase(behind.begin());
    } else if (next < indexes.entries.size()) {
      id = next++;
    } else {
      break;
    }
    const SingleUseInlineIndexes::Entry& entry = indexes.entries[id];
    if (entry.use_count != 1) continue;
    if (!passes_shared_test(indexes, grammar.rules, id, entry, protected_nonterminals, protected_inlinable,
                            start)) {
      continue;
    }
    QUENLOR_INVARIANT(entry.only_user_rule.has_value(), "one use must have a recorded user rule");
    const std::uint32_t user = *entry.only_user_rule;
    const std::uint32_t own = *entry.rule_of_lhs;
    const std::vector<Symbol>& body = grammar.rules[own].rhs;
    // The one use is replaced by the body; most candidates fail on length,
    // so the body is only spelt out for one that fits.
    if (grammar.rules[user].rhs.size() - 1 + body.size() > max_len) continue;
    std::vector<Symbol> candidate_body;
    for (const Symbol& symbol : grammar.rules[user].rhs) {
      if (symbol.is_nonterminal() && symbol.id == id) {
        candidate_body.insert(candidate_body.end(), body.begin(), body.end());
      } else {
        candidate_body.push_back(symbol);
      }
    }
    for (const Rule* rule : {&grammar.rules[own], &grammar.rules[user]}) {
      if (const auto corner = corner_of(*rule); corner && corner->first < next) behind.insert(corner->first);
    }
    drop_corner(grammar.rules[own]);
    drop_corner(grammar.rules[user]);
    grammar.rules[user].rhs = std::move(candidate_body);
    if (const auto corner = corner_of(grammar.rules[user])) ++indexes.left_corner_pairs[*corner];
    // `id` occurs nowhere now; the body's symbols are used by `user`
    // instead of `own`, as often as before.
    indexes.entries[id] = SingleUseInlineIndexes::Entry{};
    for (const Symbol& symbol : body) {
      if (!symbol.is_nonterminal()) continue;
      SingleUseInlineIndexes::Entry& used = indexes.entries[symbol.id];
      if (used.use_count == 1) used.only_user_rule = user;
    }
    grammar.rules[own].rhs.clear();
    removed[own] = true;
    changed = true;
  }
  if (changed) {
    std::vector<Rule> kept;
    kept.reserve(grammar.rules.size());
    for (std::size_t position = 0; position < grammar.rules.size(); ++position) {
      if (!removed[position]) kept.push_back(std::move(grammar.rules[position]));
    }
    grammar.rules = std::move(kept);
  }
  return changed;
}

}  // namespace quenlor::compiler::transforms

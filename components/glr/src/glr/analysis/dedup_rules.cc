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
#include <deque>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "glr/analysis/flatten.h"
#include "glr/analysis/rule_key.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;

// The rules a decision reads: a list, or rules held elsewhere (the
// normalizer's arena), so that deciding copies no rule.
struct RuleList {
  std::span<const Rule> rules;
  std::size_t size() const { return rules.size(); }
  const Rule& operator[](std::size_t i) const { return rules[i]; }
};
struct RuleRefs {
  std::span<const Rule* const> rules;
  std::size_t size() const { return rules.size(); }
  const Rule& operator[](std::size_t i) const { return *rules[i]; }
};

template <typename Rules>
std::uint32_t largest_listed_nonterminal(const Rules& rules) {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    m = std::max(m, rules[i].lhs);
    for (const Symbol& s : rules[i].rhs) {
      if (s.is_nonterminal()) m = std::max(m, s.id);
    }
  }
  return m;
}

// Per nonterminal: its first rule, whether its rules disagree, how many it
// has, and whether it is an expandable single production.
template <typename Rules>
struct DedupSingleProductionIndex {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> first_rule;
  std::vector<char> has_distinct_productions;
  std::vector<std::uint64_t> rule_count;
  std::vector<char> expandable;

  explicit DedupSingleProductionIndex(const Rules& rules) {
    const std::size_t size = static_cast<std::size_t>(largest_listed_nonterminal(rules)) + 1;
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

// A polynomial hash of the full expansion of a right side (every expandable
// nonterminal replaced, recursively, by its definition), computed from one
// memo per nonterminal without building the expansion. Flattening only
// expands part of the way, so equal flattenings expand fully to the same
// string: rules whose expansion hashes differ can never be duplicates, and
// only rules that share a hash with another rule of their left side are
// flattened and compared.
class ExpansionHasher {
 public:
  template <typename Definition>
  ExpansionHasher(std::size_t nonterminals, Definition definition) : memo_(nonterminals), known_(nonterminals, 0) {
    // Expandable nonterminals never reach themselves, so a depth-first pass
    // over definitions (an explicit stack, chains can be long) settles each
    // once.
    struct Frame {
      std::uint32_t nt;
      std::size_t next;
      Hash acc;
    };
    std::vector<Frame> stack;
    for (std::uint32_t root = 0; root < nonterminals; ++root) {
      if (known_[root] || definition(root) == nullptr) continue;
      stack.push_back({root, 0, {}});
      while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<Symbol>& def = *definition(top.nt);
        if (top.next == def.size()) {
          const std::uint32_t done = top.nt;
          memo_[done] = top.acc;
          known_[done] = 1;
          stack.pop_back();
          if (!stack.empty()) stack.back().acc = join(stack.back().acc, memo_[done]);
          continue;
        }
        const Symbol s = def[top.next++];
        if (s.is_nonterminal() && definition(s.id) != nullptr && !known_[s.id]) {
          QUENLOR_INVARIANT(stack.size() < nonterminals, "expandable single productions never reach themselves");
          stack.push_back({s.id, 0, {}});
          continue;
        }
        top.acc = join(top.acc, of(s));
      }
    }
  }

  // The hash of `rhs`'s full expansion, and whether that expansion stays
  // within the flattening bound (then flattening expands it all).
  std::pair<std::uint64_t, bool> operator()(std::span<const Symbol> rhs) const {
    Hash h;
    for (const Symbol& s : rhs) h = join(h, of(s));
    return {h.value, h.length <= kFlattenMaxSymbols};
  }

 private:
  static constexpr std::uint64_t kBase = 0x9e3779b97f4a7c15ULL;
  static constexpr std::uint64_t kLong = kFlattenMaxSymbols + 1;
  struct Hash {
    std::uint64_t value = 0;
    std::uint64_t power = 1;   // kBase to the expansion's length
    std::uint64_t length = 0;  // saturates just past the flattening bound
  };
  static Hash join(Hash a, Hash b) {
    return {a.value * b.power + b.value, a.power * b.power, std::min(a.length + b.length, kLong)};
  }
  Hash of(const Symbol& s) const {
    if (s.is_nonterminal() && s.id < known_.size() && known_[s.id]) return memo_[s.id];
    return {((static_cast<std::uint64_t>(s.kind) << 32) | s.id) * 0xff51afd7ed558ccdULL + 1, kBase, 1};
  }

  std::vector<Hash> memo_;
  std::vector<char> known_;
};

template <typename Rules>
std::vector<char> keep_decisions(const Rules& rules) {
  if (rules.size() == 0) return {};
  const DedupSingleProductionIndex<Rules> index(rules);
  FlattenMemo memo;
  auto definition = [&](std::uint32_t nt) -> const std::vector<Symbol>* {
    if (nt >= index.expandable.size() || !index.expandable[nt]) return nullptr;
    return &rules[index.first_rule[nt]].rhs;
  };
  detail::RhsFlattener flattener(definition, detail::MapMemo(memo));
  const ExpansionHasher expansion_hash(index.expandable.size(), definition);
  std::vector<std::uint64_t> hash_of(rules.size(), 0);
  std::vector<char> short_of(rules.size(), 1);
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> sharing;
  bool any_long = false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (index.rule_count[rules[i].lhs] == 1) continue;
    std::tie(hash_of[i], short_of[i]) = expansion_hash(rules[i].rhs);
    any_long = any_long || !short_of[i];
    ++sharing[{rules[i].lhs, hash_of[i]}];
  }
  // A key is the rule's own right side, or its flattening when that expands
  // something: only flattenings are stored.
  detail::RuleKeySet keys;
  std::deque<std::vector<Symbol>> flattened;
  std::vector<char> keep(rules.size(), 1);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (index.rule_count[rule.lhs] == 1) continue;
    const bool expands = std::any_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
      return s.is_nonterminal() && definition(s.id) != nullptr;
    });
    if (sharing.find({rule.lhs, hash_of[i]})->second == 1 && short_of[i]) {
      // Unique, so kept unflattened. A flattening within the bound memoizes
      // every expandable nonterminal it meets at its full expansion, whatever
      // came before; a later flattening that passes the bound reads which
      // ones are memoized, so they are memoized here as flattening the rule
      // would have.
      if (expands && any_long) {
        for (const Symbol& s : rule.rhs) {
          if (s.is_nonterminal() && definition(s.id) != nullptr && !memo.contains(s.id)) {
            flattener.flatten(std::span<const Symbol>(&s, 1));
          }
        }
      }
      continue;
    }
    std::span<const Symbol> key = rule.rhs;
    if (expands) key = flattened.emplace_back(flattener.flatten(rule.rhs));
    keep[i] = keys.emplace(rule.lhs, key).second;
    if (expands && !keep[i]) flattened.pop_back();
  }
  return keep;
}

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

std::vector<char> dedup_keep_decisions(const std::vector<Rule>& rules) { return keep_decisions(RuleList{rules}); }

std::vector<char> dedup_keep_decisions(std::span<const Rule* const> rules) { return keep_decisions(RuleRefs{rules}); }

}  // namespace quenlor::glr

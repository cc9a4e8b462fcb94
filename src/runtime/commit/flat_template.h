// A commit template applied to one flat stack (at most 64 states): POP down
// the vector, READ on the current top, PUSH through the prepared suffix
// lists. Whatever the flat form cannot settle (a READ catch-all, a PUSH link
// without a suffix list, a stack or result over 64 states, a spent budget of
// 256 units) is Unknown and the caller leaves the flat road. `ApplyMemo`
// answers an application again from the few top values its walk read.
//
// `Scratch` is the flat frontier's action scratch: `pending_stacks`,
// `complete_stacks` and `push_complete` (false when full; a stack already
// present counts as added).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "runtime/commit/flat_frontier.h"
#include "runtime/parser_backend/template_forms.h"

namespace quenlor::runtime::flat_template {

using template_advance::FastCommitTemplateDfas;
using template_advance::FastTemplateTransitionRow;
using template_advance::PreparedPushSuffixes;

inline constexpr std::uint32_t kBudget = 256;

// Adds prefix then suffix as one complete stack, paying its length + 1.
template <typename Scratch>
bool emit(std::span<const std::uint32_t> prefix, std::span<const std::uint32_t> suffix, Scratch& scratch,
          std::uint32_t& budget) {
  const std::size_t length = prefix.size() + suffix.size();
  if (length > kFlatStackStates || length >= budget) return false;
  budget -= static_cast<std::uint32_t>(length + 1);
  FlatStack stack(prefix.begin(), prefix.end());
  stack.insert(stack.end(), suffix.begin(), suffix.end());
  return scratch.push_complete(std::move(stack));
}

// `reached` is the depth the POP walk ended at: below it the walk read no
// value, and each result keeps at least that many of the stack's first.
template <typename Scratch>
FlatOutcome apply(const FastCommitTemplateDfas& program, std::span<const std::uint32_t> stack, Scratch& scratch,
                  std::size_t& reached) {
  scratch.pending_stacks.clear();
  scratch.complete_stacks.clear();
  std::size_t depth = stack.size();
  reached = depth;
  if (stack.size() > kFlatStackStates) return FlatOutcome::Unknown;
  std::uint32_t budget = kBudget;
  const auto unknown = [&] {
    scratch.pending_stacks.clear();
    scratch.complete_stacks.clear();
    reached = depth;
    return FlatOutcome::Unknown;
  };
  // A PUSH state without a prepared list: every path of the automaton from
  // it, depth first, each accepting state's path pushed, while they fit the
  // budget and the flat bound (a cycle runs into both).
  const auto walk_push = [&](std::uint32_t p) {
    struct Item {
      std::uint32_t state;
      std::uint32_t length;  // of the path that reaches it
      std::uint32_t symbol;  // the path's last symbol
    };
    absl::InlinedVector<Item, 8> work{{p, 0, 0}};
    absl::InlinedVector<std::uint32_t, 8> path;
    const auto prefix = stack.first(depth);
    while (!work.empty()) {
      const Item item = work.back();
      work.pop_back();
      const auto* push_state = program.push.state(item.state);
      if (push_state == nullptr || push_state->default_target || budget == 0) return false;
      --budget;
      path.resize(item.length);
      if (item.length > 0) path.back() = item.symbol;
      if (push_state->is_accepting && !emit(prefix, path, scratch, budget)) return false;
      // Rows are mostly inline: read in place; a hashed row is sorted on each visit.
      const auto& row = push_state->transitions;
      std::vector<FastTemplateTransitionRow::Entry> hashed;
      if (row.form() == FastTemplateTransitionRow::Form::Hash) hashed = row.entries_in_order();
      const std::span<const FastTemplateTransitionRow::Entry> entries =
          row.form() == FastTemplateTransitionRow::Form::Hash ? std::span(hashed) : row.inline_entries();
      if (!entries.empty() && prefix.size() + item.length + 1 > kFlatStackStates) return false;
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // A label that pushes nothing is a malformed program the general
        // road refuses: left to it.
        if (it->first >= 0) return false;
        work.push_back({it->second, item.length + 1, template_advance::pushed_symbol(it->first)});
      }
    }
    return true;
  };
  // The whole PUSH phase from `p` on the first `depth` values.
  const auto emit_suffixes = [&](std::uint32_t p) {
    if (p >= program.push_suffixes.size() || !program.push_suffixes[p]) return walk_push(p);
    const PreparedPushSuffixes& list = *program.push_suffixes[p];
    const auto prefix = stack.first(depth);
    if (list.accepts_empty && !emit(prefix, {}, scratch, budget)) return false;
    for (const auto& suffix : list.suffixes) {
      if (!emit(prefix, suffix, scratch, budget)) return false;
    }
    return true;
  };
  std::uint32_t m = program.pop.start_state;
  for (;;) {
    const auto* pop_state = program.pop.state(m);
    if (pop_state == nullptr) return unknown();
    --budget;
    if (pop_state->is_accepting && !emit(stack.first(depth), {}, scratch, budget)) return unknown();
    if (const auto p = template_advance::link_of(program.pop_to_push, m); p && !emit_suffixes(*p)) return unknown();
    if (const auto r0 = template_advance::link_of(program.pop_to_read, m)) {
      if (budget == 0) return unknown();
      std::uint32_t r = *r0;
      for (;;) {
        const auto* read_state = program.read.state(r);
        if (read_state == nullptr) return unknown();
        --budget;
        if (read_state->default_target) return unknown();
        if (read_state->is_accepting && !emit(stack.first(depth), {}, scratch, budget)) return unknown();
        if (const auto p = template_advance::link_of(program.read_to_push, r); p && !emit_suffixes(*p)) return unknown();
        if (depth == 0) break;
        const auto label = template_advance::value_label(stack[depth - 1]);
        const auto next = label ? read_state->transitions.find(*label) : std::nullopt;
        if (!next) break;
        if (budget == 0) return unknown();
        r = *next;
      }
    }
    if (depth == 0) break;
    const auto label = template_advance::value_label(stack[depth - 1]);
    auto next = label ? pop_state->transitions.find(*label) : std::nullopt;
    if (!next) next = pop_state->default_target;
    if (!next) break;
    if (budget == 0) return unknown();
    --depth;
    m = *next;
  }
  reached = depth;
  return scratch.complete_stacks.empty() ? FlatOutcome::No : FlatOutcome::Yes;
}

template <typename Scratch>
FlatOutcome apply(const FastCommitTemplateDfas& program, std::span<const std::uint32_t> stack, Scratch& scratch) {
  std::size_t reached = 0;
  return apply(program, stack, scratch, reached);
}

// Applications remembered by what they read. A walk that ended at depth d
// read the stack's length (each result pays its length from the budget)
// and its values from d - 1 up (all of them at d = 0), and each result is
// the stack's first k values (k >= d) and a suffix: the same program on a
// stack of that length and those values makes the same results over its
// own first values, with the same outcome. At most kEntries applications
// are kept; past them the walk runs each time.
class ApplyMemo {
 public:
  static constexpr std::size_t kEntries = 1024;

  template <typename Scratch>
  FlatOutcome apply(const FastCommitTemplateDfas& program, std::span<const std::uint32_t> stack, Scratch& scratch) {
    if (stack.empty() || stack.size() > kFlatStackStates) return flat_template::apply(program, stack, scratch);
    const auto length = static_cast<std::uint32_t>(stack.size());
    const Entry* hit = length > 1 ? find({&program, length, stack.back(), stack[length - 2]}, stack) : nullptr;
    if (hit == nullptr) hit = find({&program, length, stack.back(), kTopAlone}, stack);
    if (hit != nullptr) {
      scratch.pending_stacks.clear();
      scratch.complete_stacks.clear();
      for (const Result& result : hit->results) {
        FlatStack& made = scratch.complete_stacks.emplace_back(stack.begin(), stack.begin() + result.kept);
        made.insert(made.end(), result.suffix.begin(), result.suffix.end());
      }
      return hit->outcome;
    }
    std::size_t reached = 0;
    const FlatOutcome outcome = flat_template::apply(program, stack, scratch, reached);
    if (size_ == kEntries) return outcome;
    ++size_;
    const std::size_t from = reached == 0 ? 0 : reached - 1;
    const Key key{&program, length, stack.back(), from + 1 < length ? stack[length - 2] : kTopAlone};
    Entry& entry = entries_[key].emplace_back();
    entry.read.assign(stack.begin() + from, stack.end());
    entry.outcome = outcome;
    for (const FlatStack& made : scratch.complete_stacks) {
      const std::size_t kept =
          std::mismatch(made.begin(), made.begin() + std::min(made.size(), stack.size()), stack.begin()).first -
          made.begin();
      entry.results.push_back({static_cast<std::uint32_t>(kept), {made.begin() + kept, made.end()}});
    }
    return outcome;
  }
  // The applications kept.
  std::size_t size() const { return size_; }

 private:
  struct Result {
    std::uint32_t kept;
    absl::InlinedVector<std::uint32_t, 4> suffix;
  };
  struct Entry {
    absl::InlinedVector<std::uint32_t, 4> read;  // the stack's last values the walk read
    FlatOutcome outcome = FlatOutcome::Unknown;
    absl::InlinedVector<Result, 2> results;
  };
  // The program, the stack's length, its top and the value below it, or
  // kTopAlone for a walk that read the top alone.
  using Key = std::tuple<const FastCommitTemplateDfas*, std::uint32_t, std::uint32_t, std::uint64_t>;
  static constexpr std::uint64_t kTopAlone = ~std::uint64_t{0};

  // The entry of `key` whose values the stack holds at its top, compared
  // from below the two the key holds down: the entries of one key differ
  // there first.
  const Entry* find(const Key& key, std::span<const std::uint32_t> stack) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    for (const Entry& entry : found->second) {
      const std::uint32_t* value = stack.data() + stack.size() - entry.read.size();
      std::size_t i = entry.read.size() < 2 ? 0 : entry.read.size() - 2;
      while (i > 0 && entry.read[i - 1] == value[i - 1]) --i;
      if (i == 0) return &entry;
    }
    return nullptr;
  }

  absl::flat_hash_map<Key, absl::InlinedVector<Entry, 1>> entries_;
  std::size_t size_ = 0;
};

}  // namespace quenlor::runtime::flat_template

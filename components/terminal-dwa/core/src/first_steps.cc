#include "quenlor/terminal_dwa/first_steps.h"

#include <algorithm>
#include <map>
#include <utility>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"

namespace quenlor::terminal_dwa {

namespace {

// The bytes that begin some token: no other byte is ever asked of a group.
std::vector<std::uint8_t> first_bytes(const vocab::VocabEntries& entries) {
  std::array<bool, 256> first{};
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view w = entries.bytes_at(k);
    if (!w.empty()) first[static_cast<std::uint8_t>(w[0])] = true;
  }
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    if (first[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return bytes;
}

}  // namespace

FirstSteps::FirstSteps(std::uint32_t num_states, const vocab::VocabEntries& entries, const After& after) {
  std::vector<std::uint32_t> states(num_states);
  for (std::uint32_t s = 0; s < num_states; ++s) states[s] = s;
  build(states, first_bytes(entries), num_states, after);
}

FirstSteps::FirstSteps(std::span<const std::uint32_t> states, const After& after) {
  std::vector<std::uint8_t> bytes(256);
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<std::uint8_t>(b);
  build(states, bytes, states.empty() ? 0 : states.back() + 1, after);
}

FirstSteps::FirstSteps(std::span<const std::uint32_t> states, const vocab::VocabEntries& entries,
                       const After& after) {
  build(states, first_bytes(entries), states.empty() ? 0 : states.back() + 1, after);
}

namespace {

// Orders state sets of either container, so that a set is looked up as it
// comes and only a set met first is copied into a key.
struct SetLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

}  // namespace

void FirstSteps::build(std::span<const std::uint32_t> states, std::span<const std::uint8_t> bytes,
                       std::uint32_t rows, const After& after) {
  column_.fill(-1);
  for (std::uint8_t b : bytes) column_[b] = static_cast<std::int32_t>(used_++);
  group_of_.assign(std::size_t{rows} * used_, kNoGroup);
  std::array<std::map<std::vector<std::uint32_t>, std::uint32_t, SetLess>, 256> index;
  for (std::uint32_t s : states) {
    for (std::uint8_t b : bytes) {
      lexer::StateList set = after(s, b);
      if (set.empty()) continue;
      auto it = index[b].find(set);
      if (it == index[b].end()) {
        it = index[b]
                 .emplace(std::vector<std::uint32_t>(set.begin(), set.end()),
                          static_cast<std::uint32_t>(groups_[b].size()))
                 .first;
        groups_[b].push_back({std::move(set), {}});
      }
      groups_[b][it->second].states.push_back(s);
      group_of_[std::size_t{s} * used_ + static_cast<std::uint32_t>(column_[b])] = it->second;
    }
  }
}

FirstSteps::After step_after_start_set(const lexer::Tokenizer& tokenizer) {
  return [&tokenizer, start_of = std::optional<std::uint32_t>(), start_set = lexer::StateList()](
             std::uint32_t s, std::uint8_t b) mutable {
    if (start_of != s) start_set = tokenizer.execute_from_state_end_only(std::string_view(), s), start_of = s;
    return tokenizer.step_all(start_set, b);
  };
}

FirstSteps::FirstSteps(std::span<const std::uint32_t> states, const vocab::VocabEntries& entries, Flat flat) {
  build_flat(states, first_bytes(entries), states.empty() ? 0 : states.back() + 1, flat);
}

// Byte by byte, so that one slot per target state finds a lone state's
// group; groups still come in the order of their first state, as `build`
// numbers them, and a lone state's group is one group however it is reached.
void FirstSteps::build_flat(std::span<const std::uint32_t> states, std::span<const std::uint8_t> bytes,
                            std::uint32_t rows, Flat flat) {
  const lexer::Tokenizer& tokenizer = *flat.tokenizer;
  column_.fill(-1);
  for (std::uint8_t b : bytes) column_[b] = static_cast<std::int32_t>(used_++);
  group_of_.assign(std::size_t{rows} * used_, kNoGroup);
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::uint8_t> epsilon(n);
  for (std::uint32_t s = 0; s < n; ++s) epsilon[s] = tokenizer.state_has_epsilon_transitions(s) ? 1 : 0;
  for (const std::uint32_t s : states) QUENLOR_INVARIANT(s < n && s < rows, "a first step from outside the tokenizer");
  // The start sets of the states with epsilon moves, each found once.
  std::vector<lexer::StateList> start_sets(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (epsilon[states[i]]) start_sets[i] = tokenizer.execute_from_state_end_only(std::string_view(), states[i]);
  }
  std::vector<std::uint32_t> slot(n, kNoGroup);
  std::map<std::vector<std::uint32_t>, std::uint32_t, SetLess> index;
  for (std::uint8_t b : bytes) {
    std::vector<FirstStepGroup>& groups = groups_[b];
    const auto column = static_cast<std::uint32_t>(column_[b]);
    index.clear();
    const auto join = [&](std::uint32_t s, std::uint32_t g) {
      groups[g].states.push_back(s);
      group_of_[std::size_t{s} * used_ + column] = g;
    };
    for (std::size_t i = 0; i < states.size(); ++i) {
      const std::uint32_t s = states[i];
      lexer::StateList set;
      if (!epsilon[s]) {
        const std::uint32_t t = flat.table[std::size_t{s} * 256 + b];
        if (t == lexer::NO_TRANSITION) continue;
        QUENLOR_INVARIANT(t < n, "a flat transition leaves the tokenizer's states");
        if (epsilon[t]) {
          const std::uint32_t one[1] = {s};
          set = tokenizer.step_all(one, b);
        } else {
          set = lexer::StateList{t};
        }
      } else {
        set = tokenizer.step_all(start_sets[i], b);
      }
      if (set.empty()) continue;
      if (set.size() == 1) {
        std::uint32_t& g = slot[set[0]];
        if (g == kNoGroup) {
          g = static_cast<std::uint32_t>(groups.size());
          groups.push_back({std::move(set), {}});
        }
        join(s, g);
        continue;
      }
      auto it = index.find(set);
      if (it == index.end()) {
        it = index.emplace(std::vector<std::uint32_t>(set.begin(), set.end()), static_cast<std::uint32_t>(groups.size()))
                 .first;
        groups.push_back({std::move(set), {}});
      }
      join(s, it->second);
    }
    for (const FirstStepGroup& group : groups) {
      if (group.after.size() == 1) slot[group.after[0]] = kNoGroup;
    }
  }
}

FirstSteps tokenizer_first_steps(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states,
                                 const vocab::VocabEntries& entries, std::span<const std::uint32_t> flat) {
  if (flat.size() == std::size_t{tokenizer.num_states()} * 256 && !tokenizer.has_virtual_runtime()) {
    return FirstSteps(states, entries, FirstSteps::Flat{&tokenizer, flat});
  }
  return FirstSteps(states, entries, step_after_start_set(tokenizer));
}

namespace {

// The classes over `states` (ascending, closed under the byte transitions),
// numbered by rank; `rank` maps a tokenizer state to its rank, or is empty
// when `states` are all of them.
std::optional<lexer::BoundedStateClasses> lone_classes_over(const lexer::Tokenizer& tokenizer,
                                                            const vocab::VocabEntries& entries,
                                                            const std::function<std::uint32_t(std::uint32_t)>& label,
                                                            std::span<const std::uint32_t> states,
                                                            std::span<const std::uint32_t> rank,
                                                            std::span<const std::uint32_t> flat) {
  const std::uint32_t n = tokenizer.num_states();
  // The flat table answers a step by one read; a compressed or sparse row
  // is searched.
  const bool flat_steps = flat.size() == std::size_t{n} * 256;
  const auto m = static_cast<std::uint32_t>(states.size());
  const auto rank_of = [&](std::uint32_t s) { return rank.empty() ? s : rank[s]; };
  // Found backwards from the states with epsilon moves over the byte
  // transitions: whatever reaches one is not lone.
  std::vector<std::vector<std::uint32_t>> sources(m);
  std::vector<char> lone(m, 1);
  std::vector<std::uint32_t> stack;
  // Only targets matter here, so rows are read in bulk (a compressed row by
  // class, not byte by byte); a repeated source changes no closure.
  const bool plain = lexer::direct_rows_apply(tokenizer);
  for (std::uint32_t i = 0; i < m; ++i) {
    lexer::visit_transition_targets(tokenizer, plain, states[i], [&](std::uint32_t target) {
      if (target < n) sources[rank_of(target)].push_back(i);
    });
    if (tokenizer.state_has_epsilon_transitions(states[i])) lone[i] = 0, stack.push_back(i);
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t from : sources[s]) {
      if (lone[from]) lone[from] = 0, stack.push_back(from);
    }
  }
  std::vector<std::uint32_t> labels(m);
  std::uint32_t shared = 0;
  for (std::uint32_t i = 0; i < m; ++i) {
    if (lone[i]) shared = std::max(shared, labels[i] = label(states[i]));
  }
  // Labels of their own above every shared one; such a state steps nowhere
  // a lone one could follow, so its transitions are left out.
  std::uint32_t own = shared + 1;
  for (std::uint32_t i = 0; i < m; ++i) {
    if (!lone[i]) labels[i] = own++;
  }
  std::array<bool, 256> read{};
  std::size_t longest = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view w = entries.bytes_at(k);
    longest = std::max(longest, w.size());
    for (std::size_t i = 1; i < w.size(); ++i) read[static_cast<std::uint8_t>(w[i])] = true;
  }
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    if (read[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return lexer::BoundedStateClasses(
      labels, 0,
      [&](std::uint32_t i, std::uint8_t b) {
        if (!lone[i]) return lexer::NO_TRANSITION;
        const std::uint32_t t =
            flat_steps ? flat[std::size_t{states[i]} * 256 + b] : tokenizer.get_transition(states[i], b);
        if (t == lexer::NO_TRANSITION || t >= n) return lexer::NO_TRANSITION;
        QUENLOR_INVARIANT(rank_of(t) < m, "a lone state's transition leaves the states it reaches");
        return rank_of(t);
      },
      bytes, longest == 0 ? 0 : longest - 1, std::uint64_t{1} << 26);
}

}  // namespace

std::optional<lexer::BoundedStateClasses> lone_state_classes(const lexer::Tokenizer& tokenizer,
                                                             const vocab::VocabEntries& entries,
                                                             const std::function<std::uint32_t(std::uint32_t)>& label) {
  if (tokenizer.has_virtual_runtime()) return std::nullopt;
  std::vector<std::uint32_t> states(tokenizer.num_states());
  for (std::uint32_t s = 0; s < states.size(); ++s) states[s] = s;
  return lone_classes_over(tokenizer, entries, label, states, {}, {});
}

std::optional<ReachableLoneStateClasses> lone_state_classes(const lexer::Tokenizer& tokenizer,
                                                            const vocab::VocabEntries& entries,
                                                            const std::function<std::uint32_t(std::uint32_t)>& label,
                                                            std::span<const std::uint32_t> roots,
                                                            std::span<const std::uint32_t> flat) {
  if (tokenizer.has_virtual_runtime()) return std::nullopt;
  // Moore classes of a set closed under the transitions are those of the
  // whole automaton restricted to it: a state's class depends only on what
  // it reaches.
  const std::uint32_t n = tokenizer.num_states();
  constexpr std::uint32_t kOut = 0xFFFFFFFFu;
  std::vector<std::uint32_t> rank(n, kOut);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t r : roots) {
    if (r < n && rank[r] == kOut) rank[r] = 0, stack.push_back(r);
  }
  const bool plain = lexer::direct_rows_apply(tokenizer);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    lexer::visit_transition_targets(tokenizer, plain, s, [&](std::uint32_t target) {
      if (target < n && rank[target] == kOut) rank[target] = 0, stack.push_back(target);
    });
  }
  std::vector<std::uint32_t> states;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rank[s] != kOut) rank[s] = static_cast<std::uint32_t>(states.size()), states.push_back(s);
  }
  std::optional<lexer::BoundedStateClasses> classes = lone_classes_over(tokenizer, entries, label, states, rank, flat);
  if (!classes) return std::nullopt;
  return ReachableLoneStateClasses(std::move(*classes), std::move(states), std::move(rank));
}

}  // namespace quenlor::terminal_dwa

#include "quenlor/terminal_dwa/first_steps.h"

#include <algorithm>
#include <map>
#include <utility>

#include "quenlor/lexer/tokenizer.h"

namespace quenlor::terminal_dwa {

FirstSteps::FirstSteps(std::uint32_t num_states, const vocab::VocabEntries& entries, const After& after) {
  std::array<bool, 256> first{};
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view w = entries.bytes_at(k);
    if (!w.empty()) first[static_cast<std::uint8_t>(w[0])] = true;
  }
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    if (first[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  std::vector<std::uint32_t> states(num_states);
  for (std::uint32_t s = 0; s < num_states; ++s) states[s] = s;
  build(states, bytes, num_states, after);
}

FirstSteps::FirstSteps(std::span<const std::uint32_t> states, const After& after) {
  std::vector<std::uint8_t> bytes(256);
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<std::uint8_t>(b);
  build(states, bytes, states.empty() ? 0 : states.back() + 1, after);
}

void FirstSteps::build(std::span<const std::uint32_t> states, std::span<const std::uint8_t> bytes,
                       std::uint32_t rows, const After& after) {
  column_.fill(-1);
  for (std::uint8_t b : bytes) column_[b] = static_cast<std::int32_t>(used_++);
  group_of_.assign(std::size_t{rows} * used_, kNoGroup);
  std::array<std::map<std::vector<std::uint32_t>, std::uint32_t>, 256> index;
  for (std::uint32_t s : states) {
    for (std::uint8_t b : bytes) {
      lexer::StateList set = after(s, b);
      if (set.empty()) continue;
      auto [it, fresh] = index[b].try_emplace(std::vector<std::uint32_t>(set.begin(), set.end()),
                                              static_cast<std::uint32_t>(groups_[b].size()));
      if (fresh) groups_[b].push_back({std::move(set), {}});
      groups_[b][it->second].states.push_back(s);
      group_of_[std::size_t{s} * used_ + static_cast<std::uint32_t>(column_[b])] = it->second;
    }
  }
}

std::optional<lexer::BoundedStateClasses> lone_state_classes(const lexer::Tokenizer& tokenizer,
                                                             const vocab::VocabEntries& entries,
                                                             const std::function<std::uint32_t(std::uint32_t)>& label) {
  if (tokenizer.has_virtual_runtime()) return std::nullopt;
  const std::uint32_t n = tokenizer.num_states();
  // Found backwards from the states with epsilon moves over the byte
  // transitions: whatever reaches one is not lone.
  std::vector<std::vector<std::uint32_t>> sources(n);
  std::vector<char> lone(n, 1);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < n; ++s) {
    lexer::TokenizerTransitionsIter row = tokenizer.transitions_from(s);
    while (const auto t = row.next()) {
      if (t->target < n) sources[t->target].push_back(s);
    }
    if (tokenizer.state_has_epsilon_transitions(s)) lone[s] = 0, stack.push_back(s);
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t from : sources[s]) {
      if (lone[from]) lone[from] = 0, stack.push_back(from);
    }
  }
  std::vector<std::uint32_t> labels(n);
  std::uint32_t shared = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (lone[s]) shared = std::max(shared, labels[s] = label(s));
  }
  // Labels of their own above every shared one; such a state steps nowhere
  // a lone one could follow, so its transitions are left out.
  std::uint32_t own = shared + 1;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!lone[s]) labels[s] = own++;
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
      [&](std::uint32_t s, std::uint8_t b) { return lone[s] ? tokenizer.get_transition(s, b) : lexer::NO_TRANSITION; },
      bytes, longest == 0 ? 0 : longest - 1, std::uint64_t{1} << 26);
}

}  // namespace quenlor::terminal_dwa

#include "quenlor/terminal_dwa/first_steps.h"

#include <algorithm>
#include <map>
#include <utility>

namespace quenlor::terminal_dwa {

FirstSteps::FirstSteps(std::uint32_t num_states, const vocab::VocabEntries& entries,
                       const std::function<lexer::StateList(std::uint32_t, std::uint8_t)>& after) {
  column_.fill(-1);
  std::vector<std::uint8_t> bytes;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::string_view w = entries.bytes_at(k);
    if (w.empty()) continue;
    const auto b = static_cast<std::uint8_t>(w[0]);
    if (column_[b] >= 0) continue;
    column_[b] = 0;
    bytes.push_back(b);
  }
  std::sort(bytes.begin(), bytes.end());
  for (std::uint8_t b : bytes) column_[b] = static_cast<std::int32_t>(used_++);
  group_of_.assign(std::size_t{num_states} * used_, kNoGroup);
  std::array<std::map<std::vector<std::uint32_t>, std::uint32_t>, 256> index;
  for (std::uint32_t s = 0; s < num_states; ++s) {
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

}  // namespace quenlor::terminal_dwa

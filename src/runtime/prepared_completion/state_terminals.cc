// Terminal sets of tokenizer state sets: see runtime/prepared_completion/state_terminals.h.
#include "runtime/prepared_completion/state_terminals.h"

#include <algorithm>
#include <optional>

namespace quenlor::compiler::boundary_state_terminals {
namespace {

void sort_distinct(std::vector<std::uint32_t>& terminals) {
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
}

}  // namespace

std::vector<std::uint32_t> matched_terminals(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states) {
    const std::span<const std::uint32_t> m = tokenizer.matched_terminals_slice(s);
    out.insert(out.end(), m.begin(), m.end());
  }
  sort_distinct(out);
  return out;
}

std::vector<std::uint32_t> future_terminals(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states) {
    for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) out.push_back(static_cast<std::uint32_t>(t));
  }
  sort_distinct(out);
  return out;
}

bool reaches_foreign(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states,
                     const terminal_dwa::scope::BoundaryOwnership& ownership, std::uint32_t component) {
  auto foreign = [&](std::uint32_t t) { return ownership.owner(t) != std::optional<std::uint32_t>(component); };
  for (std::uint32_t s : states) {
    for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) {
      if (foreign(t)) return true;
    }
    for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) {
      if (foreign(static_cast<std::uint32_t>(t))) return true;
    }
  }
  return false;
}

}  // namespace quenlor::compiler::boundary_state_terminals

// Reset index reading and certification: see reset_index.h. Id lists are
// charged to their budgets before they are read, and every list is checked
// against the bytes left, so a forged count allocates nothing.
#include "runtime/prepared_completion/reset_index.h"

#include <algorithm>

#include "runtime/prepared_completion/wire_reader.h"
#include "runtime/prepared_completion/state_terminals.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace {

constexpr std::size_t kMinBytes = 8;
constexpr std::size_t kMaxBytes = 67108864;
constexpr std::uint32_t kMaxStates = 500000;
constexpr std::uint32_t kMaxNodes = 100000;
constexpr std::uint64_t kMaxStateIds = 2000000;
constexpr std::uint64_t kMaxTerminalIds = 8000000;
constexpr std::uint64_t kMaxEdges = 1000000;

// An ascending id list below `bound`, its count charged to `budget`.
std::optional<std::vector<std::uint32_t>> ids(WireReader& in, std::uint32_t bound, std::uint64_t& used,
                                              std::uint64_t budget) {
  const std::optional<std::uint32_t> k = in.u32();
  if (!k) return std::nullopt;
  used += *k;
  if (used > budget || std::uint64_t{*k} * 4 > in.left()) return std::nullopt;
  std::vector<std::uint32_t> out(*k);
  for (std::uint32_t i = 0; i < *k; ++i) {
    out[i] = *in.u32();
    if (out[i] >= bound || (i > 0 && out[i - 1] >= out[i])) return std::nullopt;
  }
  return out;
}

}  // namespace

namespace reset_index {

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> outputs(const lexer::Tokenizer& tokenizer,
                                                                          std::span<const std::uint32_t> states) {
  return {boundary_state_terminals::matched_terminals(tokenizer, states),
          boundary_state_terminals::future_terminals(tokenizer, states)};
}

std::vector<std::uint32_t> reset_root(const lexer::Tokenizer& tokenizer) {
  const lexer::StateList resets = tokenizer.deterministic_reset_states();
  const lexer::StateList closed = tokenizer.epsilon_closure_states(resets);
  return {closed.begin(), closed.end()};
}

}  // namespace reset_index

std::optional<ResetIndex> ResetIndex::from_bytes(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                                 std::span<const std::uint8_t> bytes) {
  if (tokenizer == nullptr || bytes.size() < kMinBytes || bytes.size() > kMaxBytes) return std::nullopt;
  if (!starts_with_magic(bytes, "QNLRFX01")) return std::nullopt;
  const std::uint32_t state_count = tokenizer->num_states();
  const std::uint32_t terminal_count = tokenizer->num_terminals();
  if (state_count == 0 || state_count > kMaxStates || !tokenizer->virtual_residuals().empty()) return std::nullopt;
  if (bytes.size() < 20) return std::nullopt;
  WireReader in(bytes.subspan(8));
  const std::uint32_t stored_states = *in.u32();
  const std::uint32_t stored_terminals = *in.u32();
  const std::uint32_t node_count = *in.u32();
  if (stored_states != state_count || stored_terminals != terminal_count || node_count == 0 ||
      node_count > kMaxNodes || in.left() < 16 * std::uint64_t{node_count}) {
    return std::nullopt;
  }
  ResetIndex out;
  out.nodes_.resize(node_count);
  std::uint64_t terminal_ids = 0;
  for (ResetNode& node : out.nodes_) {
    std::optional<std::vector<std::uint32_t>> states = ids(in, state_count, out.state_ids_, kMaxStateIds);
    if (!states || states->empty()) return std::nullopt;
    std::optional<std::vector<std::uint32_t>> matched = ids(in, terminal_count, terminal_ids, kMaxTerminalIds);
    if (!matched) return std::nullopt;
    std::optional<std::vector<std::uint32_t>> future = ids(in, terminal_count, terminal_ids, kMaxTerminalIds);
    if (!future) return std::nullopt;
    const std::optional<std::uint32_t> m = in.u32();
    if (!m || *m > 256 || std::uint64_t{*m} * 8 > in.left()) return std::nullopt;
    out.edges_ += *m;
    if (out.edges_ > kMaxEdges) return std::nullopt;
    std::optional<std::uint32_t> previous;
    for (std::uint32_t e = 0; e < *m; ++e) {
      const std::uint32_t byte = *in.u32();
      const std::uint32_t target = *in.u32();
      if (byte >= 256 || (previous && *previous >= byte)) return std::nullopt;
      if (target != kResetNoNode && target >= node_count) return std::nullopt;
      previous = byte;
      node.edges.emplace(static_cast<std::uint8_t>(byte), target);
    }
    node.states = std::move(*states);
    node.matched = std::move(*matched);
    node.future = std::move(*future);
  }
  if (!in.at_end()) return std::nullopt;
  out.terminal_ids_ = terminal_ids;
  out.tokenizer_ = std::move(tokenizer);
  if (!out.verify()) return std::nullopt;
  return out;
}

bool ResetIndex::verify() const {
  if (tokenizer_ == nullptr || nodes_.empty()) return false;
  const lexer::Tokenizer& tok = *tokenizer_;
  if (nodes_[0].states != reset_index::reset_root(tok)) return false;
  for (const ResetNode& node : nodes_) {
    for (std::size_t i = 1; i < node.states.size(); ++i) {
      if (node.states[i - 1] >= node.states[i]) return false;
    }
    const auto [matched, future] = reset_index::outputs(tok, node.states);
    if (matched != node.matched || future != node.future) return false;
    for (const auto& [byte, target] : node.edges) {
      const lexer::StateList stepped = tok.step_all(node.states, byte);
      std::vector<std::uint32_t> next(stepped.begin(), stepped.end());
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      if (target == kResetNoNode ? !next.empty() : next != nodes_[target].states) return false;
    }
  }
  return true;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion

// The reset index: a precomputed deterministic automaton of the tokenizer's
// restart after a terminal completes inside a token. Node 0 is the epsilon-
// closed reset set; every node is a set of tokenizer states with the
// terminals they match and can still reach, and its edges are byte steps
// (0xFFFFFFFF: the step leads to no state). Only the bytes listed on a node
// are covered. Stored bytes are untrusted: a node or edge is accepted only
// when the live tokenizer computes exactly it. Immutable after reading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::boundary_precomputed_completion {

inline constexpr std::uint32_t kResetNoNode = 0xFFFFFFFFu;

struct ResetNode {
  std::vector<std::uint32_t> states;   // ascending, never empty
  std::vector<std::uint32_t> matched;  // ascending
  std::vector<std::uint32_t> future;   // ascending
  std::map<std::uint8_t, std::uint32_t> edges;
};

class ResetIndex {
 public:
  // A certified index over `tokenizer` from "QNLRFX01" bytes, or nothing.
  static std::optional<ResetIndex> from_bytes(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                              std::span<const std::uint8_t> bytes);
  // Every node and edge matches the tokenizer.
  bool verify() const;

  const std::vector<ResetNode>& nodes() const { return nodes_; }
  const std::shared_ptr<const lexer::Tokenizer>& tokenizer() const { return tokenizer_; }
  std::uint64_t edge_count() const { return edges_; }
  std::uint64_t state_id_count() const { return state_ids_; }
  std::uint64_t terminal_id_count() const { return terminal_ids_; }

 private:
  std::vector<ResetNode> nodes_;
  std::shared_ptr<const lexer::Tokenizer> tokenizer_;
  std::uint64_t edges_ = 0;
  std::uint64_t state_ids_ = 0;
  std::uint64_t terminal_ids_ = 0;
};

namespace reset_index {

// The matched and the possible-future terminals of `states`, each the
// ascending union over the states.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> outputs(const lexer::Tokenizer& tokenizer,
                                                                          std::span<const std::uint32_t> states);

// The node 0 states: the reset states' epsilon closures, ascending.
std::vector<std::uint32_t> reset_root(const lexer::Tokenizer& tokenizer);

}  // namespace reset_index

}  // namespace quenlor::compiler::boundary_precomputed_completion

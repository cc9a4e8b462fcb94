// Compact memo of token-boundary answers for walks over wide lexer-state
// domains.
//
// The dense walk remembers, per (parser node, lexer state), whether an
// unfinished token may still end in a terminal the node takes: 0 unknown,
// 1 no, 2 yes. A byte row per node costs `domain` bytes, too much when the
// domain counts union states. Here each node gets 16 direct-mapped slots
// instead (state s lives in slot s mod 16 as (s << 2) | answer; word 0 is
// empty) and a counter of evictions. A node whose slots keep evicting each
// other (64 evictions) gets a full byte row, within 65536 bytes of such rows
// per cache; an evicted answer is simply computed again. The hot lane reads
// byte rows only, so it converts the whole memo once with `expand_into`.
//
// One memo per walk, owned by the walk's parser cache, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

class FullWalkBoundaryDirectCache {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::uint16_t kPromoteAtCollisions = 64;
  static constexpr std::size_t kPromotionBudget = 65536;

  struct Row {
    std::array<std::uint64_t, kSlots> slots{};
    // Once present (exactly `domain` bytes), the slots are no longer used.
    std::optional<std::vector<std::uint8_t>> promoted;
    // Stores that overwrote another state's answer; saturates.
    std::uint16_t collisions = 0;
  };

  explicit FullWalkBoundaryDirectCache(std::size_t domain) : domain_(domain) {}

  // A fresh row for the next parser node.
  void push_node() { node_rows_.emplace_back(); }

  std::uint8_t get(std::uint32_t node, std::uint32_t state) const {
    const Row& row = node_rows_[node];
    if (row.promoted) return state < row.promoted->size() ? (*row.promoted)[state] : 0;
    const std::uint64_t w = row.slots[state % kSlots];
    const auto answer = static_cast<std::uint8_t>(w & 3);
    return answer != 0 && (w >> 2) == state ? answer : 0;
  }

  // Records `answer` (1 or 2); may give the row a byte row.
  void set(std::uint32_t node, std::uint32_t state, std::uint8_t answer) {
    QUENLOR_INVARIANT(node < node_rows_.size(), "boundary memo node " + std::to_string(node) + " out of range");
    Row& row = node_rows_[node];
    if (row.promoted) {
      if (state < row.promoted->size()) (*row.promoted)[state] = answer;
      return;
    }
    std::uint64_t& w = row.slots[state % kSlots];
    if ((w & 3) != 0 && (w >> 2) != state && row.collisions != 0xFFFF) ++row.collisions;
    w = (std::uint64_t{state} << 2) | answer;
    const std::size_t left = promoted_bytes_ > kPromotionBudget ? 0 : kPromotionBudget - promoted_bytes_;
    if (row.collisions >= kPromoteAtCollisions && state < domain_ && domain_ <= left) promote(row);
  }

  // Hands every answer over to byte rows of `domain` bytes, one per node
  // (`rows` holds exactly one per node); the memo is consumed. A promoted
  // row is moved over whole; otherwise the byte row grows or shrinks to the
  // domain and takes the slot answers.
  void expand_into(std::vector<std::vector<std::uint8_t>>& rows, std::size_t domain) && {
    QUENLOR_INVARIANT(node_rows_.size() == rows.size(), "boundary memo rows " + std::to_string(node_rows_.size()) +
                                                            " != byte rows " + std::to_string(rows.size()));
    for (std::size_t k = 0; k < node_rows_.size(); ++k) {
      Row& row = node_rows_[k];
      if (row.promoted) {
        QUENLOR_INVARIANT(row.promoted->size() == domain, "promoted boundary row of " +
                                                              std::to_string(row.promoted->size()) + " bytes != domain " +
                                                              std::to_string(domain));
        rows[k] = std::move(*row.promoted);
        continue;
      }
      rows[k].resize(domain, 0);
      for (const std::uint64_t w : row.slots) {
        if ((w & 3) == 0) continue;
        const std::uint64_t s = w >> 2;
        QUENLOR_INVARIANT(s < domain, "only cache states in this walk's fixed domain");
        rows[k][s] = static_cast<std::uint8_t>(w & 3);
      }
    }
    node_rows_.clear();
    node_rows_.shrink_to_fit();
  }

  std::size_t node_count() const noexcept { return node_rows_.size(); }
  std::size_t domain() const noexcept { return domain_; }
  std::size_t promoted_bytes() const noexcept { return promoted_bytes_; }
  const Row& row(std::uint32_t node) const { return node_rows_.at(node); }
  // Rows that received a byte row.
  std::size_t promoted_rows() const noexcept {
    std::size_t n = 0;
    for (const Row& r : node_rows_) n += r.promoted ? 1 : 0;
    return n;
  }

 private:
  void promote(Row& row) {
    std::vector<std::uint8_t> bytes(domain_, 0);
    for (const std::uint64_t w : row.slots) {
      if ((w & 3) != 0 && (w >> 2) < domain_) bytes[w >> 2] = static_cast<std::uint8_t>(w & 3);
    }
    promoted_bytes_ += domain_;
    row.promoted = std::move(bytes);
  }

  std::vector<Row> node_rows_;
  std::size_t domain_ = 0;
  std::size_t promoted_bytes_ = 0;
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

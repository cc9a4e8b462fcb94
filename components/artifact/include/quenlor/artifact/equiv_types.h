// Id spaces of weighted artifacts.
//
// A `ManyToOneIdMap` is one dimension: per original id (raw tokenizer state
// or model token id) its internal class or kUnmapped, per class its members
// and a representative original. An `InternalIdMap` is the id space of one
// artifact: tokenizer states to TSIDs and tokens to internal tokens, where
// the token dimension may instead be a shared list of singleton classes
// (internal token i is original list[i]) until something needs it spelled
// out. A token dimension may also come without its per-original table
// (`lists_only`: members and representatives only), so that a partition of
// a few tokens does not fill a table as long as the whole vocabulary; the
// family merge, the speculative-p2 comparison and the L1 equivalence check
// read that form, and spell the table out where they need one. The maps are plain values; nothing here validates input except the
// global scanner-state quotient, which refuses any map that is not a total,
// consistent quotient.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

namespace quenlor::artifact {

inline constexpr std::uint32_t kUnmapped = 0xFFFFFFFFu;

struct ManyToOneIdMap {
  // Per original its class; kUnmapped or an id not below the class count
  // means the original belongs to no class.
  std::vector<std::uint32_t> original_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_to_originals;
  // Per class; kUnmapped for a class without members.
  std::vector<std::uint32_t> representative_original_ids;

  bool operator==(const ManyToOneIdMap&) const = default;

  // Members derived from `forward` (ascending); the smallest member is the
  // representative. Entries not below `num_classes` join no class.
  static ManyToOneIdMap from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t> forward,
                                                                    std::uint32_t num_classes);
  // The same map when the originals `forward` maps below `num_classes` are
  // exactly `mapped` (ascending): the members come from them, not from a
  // scan of the whole table, which over a vocabulary's id range can be
  // mostly unmapped.
  static ManyToOneIdMap from_original_to_internal_with_mapped(std::vector<std::uint32_t> forward,
                                                              std::uint32_t num_classes,
                                                              std::span<const std::uint32_t> mapped);
  // Members derived likewise; the representatives are stored unchecked.
  static ManyToOneIdMap from_original_to_internal_with_representatives(std::vector<std::uint32_t> forward,
                                                                       std::uint32_t num_classes,
                                                                       std::vector<std::uint32_t> representatives);
  // Class c is {representatives[c]}; nothing is checked.
  static ManyToOneIdMap from_singleton_original_to_internal_with_representatives(
      std::vector<std::uint32_t> forward, std::vector<std::uint32_t> representatives);

  std::size_t num_classes() const { return internal_to_originals.size(); }
  // Classes without the per-original table (see the file's head).
  bool lists_only() const { return original_to_internal.empty() && !internal_to_originals.empty(); }
  // Fills the per-original table, `length` entries, from the members; a
  // no-op unless the map is lists-only.
  void spell_out_forward(std::size_t length);
  // The per-original table, `length` entries, spelled from the members
  // without changing the map.
  std::vector<std::uint32_t> spelled_forward(std::size_t length) const;
  // This map's originals to `outer`'s classes (through this map's class);
  // representatives are recomputed.
  ManyToOneIdMap compose(const ManyToOneIdMap& outer) const;
  // Moves `original` into a new class of its own (id = old class count).
  // Nothing happens for an unmapped, out-of-range or sole member.
  void isolate_original(std::uint32_t original);
  // Every unmapped original joins one new class; unchanged when none is.
  ManyToOneIdMap fill_unmapped_with_new_class() &&;
  std::vector<std::vector<std::uint32_t>> internal_to_originals_vecs() const { return internal_to_originals; }
  // Renumbers the classes in stable order of key(representative).
  template <typename KeyFn>
  void reorder_internal_by_representative_key(KeyFn&& key);

 private:
  void apply_class_order(const std::vector<std::uint32_t>& order);
};

std::ostream& operator<<(std::ostream& os, const ManyToOneIdMap& map);

using SharedIdList = std::shared_ptr<const std::vector<std::uint32_t>>;

struct InternalIdMap {
  ManyToOneIdMap tokenizer_states;
  ManyToOneIdMap vocab_tokens;
  // When present, stands for `vocab_tokens`: internal token i is the single
  // original list[i] and every other token is unmapped. Entries distinct.
  SharedIdList deferred_vocab_singleton_original_ids;

  std::size_t num_tsids() const { return tokenizer_states.num_classes(); }
  std::size_t num_internal_tokens() const;
  // The count minus one as u32; 0 when there is at most one internal token.
  std::uint32_t max_internal_token_id() const;
  // Replaces the deferred list by an explicit `vocab_tokens`; no-op without one.
  void materialize_deferred_vocab_singletons();

  // Compares the deferred lists by content.
  friend bool operator==(const InternalIdMap& a, const InternalIdMap& b);
};

std::ostream& operator<<(std::ostream& os, const InternalIdMap& map);

// A total quotient of the raw lexer states whose representatives lie in
// their own classes; the constructor refuses anything else.
class GlobalScannerStateQuotient {
 public:
  static GlobalScannerStateQuotient from_total_raw_state_map(ManyToOneIdMap map, std::size_t num_raw_states);
  const ManyToOneIdMap& map() const { return map_; }
  ManyToOneIdMap into_map() && { return std::move(map_); }

 private:
  explicit GlobalScannerStateQuotient(ManyToOneIdMap map) : map_(std::move(map)) {}
  ManyToOneIdMap map_;
};

template <typename KeyFn>
void ManyToOneIdMap::reorder_internal_by_representative_key(KeyFn&& key) {
  const std::size_t k = representative_original_ids.size();
  std::vector<std::uint32_t> order(k);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::invoke(key, representative_original_ids[a]) < std::invoke(key, representative_original_ids[b]);
  });
  apply_class_order(order);
}

}  // namespace quenlor::artifact

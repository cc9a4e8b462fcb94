// Builders of the canonical token lists, word masks, token markers and
// subtree lists, and the stored form of the alias store.
//
// Every builder reads a canonical id's aliases through its offsets range and
// checks that range first, so a trie naming a canonical id the lists do not
// have, or offsets running past the originals, stop as internal invariant
// violations instead of reading out of bounds.
#include "runtime/artifact/token_aliases.h"

#include <algorithm>
#include <limits>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/record_io.h"

namespace quenlor::runtime::artifact {
namespace {

using PackedEntries = std::vector<std::optional<PackedDynamicMaskTokenAliases>>;

std::uint32_t running_total(std::size_t total) {
  QUENLOR_INVARIANT(total <= std::numeric_limits<std::uint32_t>::max(), "dynamic mask alias count exceeds u32");
  return static_cast<std::uint32_t>(total);
}

std::size_t canonical_count_of(const CanonicalOriginalTokens& canonical) {
  return canonical.offsets.empty() ? 0 : canonical.offsets.size() - 1;
}

// The aliases of canonical id `c`, after checking its range.
std::span<const std::uint32_t> aliases_of(const CanonicalOriginalTokens& canonical, std::uint64_t c) {
  QUENLOR_INVARIANT(c < canonical_count_of(canonical),
                    "canonical token " + std::to_string(c) + " has no entry in " +
                        std::to_string(canonical_count_of(canonical)) + " canonical offsets");
  const std::uint32_t start = canonical.offsets[c];
  const std::uint32_t end = canonical.offsets[c + 1];
  QUENLOR_INVARIANT(start <= end && end <= canonical.originals.size(),
                    "canonical offsets of token " + std::to_string(c) + " run past the originals");
  return canonical.originals.span().subspan(start, end - start);
}

std::size_t word_count_for(std::span<const std::uint32_t> ids) {
  if (ids.empty()) return 0;
  return std::size_t{*std::max_element(ids.begin(), ids.end())} / 32 + 1;
}

}  // namespace

void AliasLists::Builder::close() { offsets_.push_back(running_total(ids_.size())); }

AliasLists AliasLists::Builder::finish() && {
  return AliasLists(Table<std::uint32_t>(std::move(offsets_)), Table<std::uint32_t>(std::move(ids_)));
}

AliasLists::AliasLists(std::initializer_list<std::vector<std::uint32_t>> lists) {
  Builder builder;
  for (const std::vector<std::uint32_t>& list : lists) builder.push_back(list);
  *this = std::move(builder).finish();
}

AliasLists::AliasLists(const std::vector<std::vector<std::uint32_t>>& lists) {
  Builder builder;
  for (const std::vector<std::uint32_t>& list : lists) builder.push_back(list);
  *this = std::move(builder).finish();
}

AliasLists::AliasLists(Table<std::uint32_t> offsets, Table<std::uint32_t> ids)
    : offsets_(std::move(offsets)), ids_(std::move(ids)) {
  bool well_formed = offsets_.empty() ? ids_.empty() : offsets_.front() == 0 && offsets_.back() == ids_.size();
  for (std::size_t i = 1; well_formed && i < offsets_.size(); ++i) well_formed = offsets_[i - 1] <= offsets_[i];
  QUENLOR_INVARIANT(well_formed, "alias list offsets do not delimit their ids");
}

bool AliasLists::operator==(const AliasLists& other) const {
  if (size() != other.size()) return false;
  if (size() == 0) return true;
  return std::equal(offsets_.begin(), offsets_.end(), other.offsets_.begin()) &&
         std::equal(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end());
}

DynamicMaskAliasStore::DynamicMaskAliasStore()
    : form_(Packed{std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>()}) {}

std::size_t DynamicMaskAliasStore::canonical_count() const {
  if (const auto* ordered = std::get_if<Ordered>(&form_)) return ordered->lists->size();
  if (const auto* flat = std::get_if<Flat>(&form_)) return flat->offsets.empty() ? 0 : flat->offsets.size() - 1;
  return std::get<Packed>(form_).entries->size();
}

CanonicalOriginalTokens flatten_canonical_original_tokens(const DynamicMaskAliasStore& store) {
  if (const auto* flat = std::get_if<DynamicMaskAliasStore::Flat>(&store.form())) {
    return {flat->offsets, flat->originals};
  }
  if (const auto* ordered = std::get_if<DynamicMaskAliasStore::Ordered>(&store.form())) {
    // Already one array: shared, not copied. No lists still has its 0.
    if (ordered->lists->empty()) return {Table<std::uint32_t>(std::vector<std::uint32_t>{0}), Table<std::uint32_t>()};
    return {ordered->lists->offsets(), ordered->lists->ids()};
  }
  const std::size_t n = store.canonical_count();
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> originals;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  for (std::size_t c = 0; c < n; ++c) {
    store.for_each_alias(c, [&](std::uint32_t id) { originals.push_back(id); });
    offsets.push_back(running_total(originals.size()));
  }
  return {Table<std::uint32_t>(std::move(offsets)), Table<std::uint32_t>(std::move(originals))};
}

CanonicalOriginalWordMasks build_canonical_original_word_masks(const CanonicalOriginalTokens& canonical) {
  const std::size_t n = canonical_count_of(canonical);
  std::vector<std::uint32_t> scratch(word_count_for(canonical.originals.span()), 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> offsets;
  std::vector<WordBits> pairs;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::uint32_t id : aliases_of(canonical, c)) {
      const std::uint32_t word = id / 32;
      if (scratch[word] == 0) touched.push_back(word);
      scratch[word] |= std::uint32_t{1} << (id % 32);
    }
    for (std::uint32_t word : touched) {
      pairs.push_back({word, scratch[word]});
      scratch[word] = 0;
    }
    touched.clear();
    offsets.push_back(running_total(pairs.size()));
  }
  return {Table<std::uint32_t>(std::move(offsets)), Table<WordBits>(std::move(pairs))};
}

CanonicalOriginalWordMasks build_canonical_original_word_masks_sorted(const CanonicalOriginalTokens& canonical) {
  const std::size_t n = canonical_count_of(canonical);
  std::vector<std::uint32_t> offsets;
  std::vector<WordBits> pairs;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  for (std::size_t c = 0; c < n; ++c) {
    const std::span<const std::uint32_t> aliases = aliases_of(canonical, c);
    std::size_t k = 0;
    while (k < aliases.size()) {
      WordBits pair{aliases[k] / 32, 0};
      for (; k < aliases.size() && aliases[k] / 32 == pair.word; ++k) {
        pair.bits |= std::uint32_t{1} << (aliases[k] % 32);
      }
      pairs.push_back(pair);
    }
    offsets.push_back(running_total(pairs.size()));
  }
  return {Table<std::uint32_t>(std::move(offsets)), Table<WordBits>(std::move(pairs))};
}

Table<std::uint64_t> build_node_token_markers(const DynamicMaskTrie& trie, const CanonicalOriginalTokens& canonical) {
  std::vector<std::uint64_t> markers;
  markers.reserve(trie.nodes.size());
  for (const DynamicMaskTrieNode& node : trie.nodes) {
    if (!node.token_id) {
      markers.push_back(0);
      continue;
    }
    const std::uint32_t c = *node.token_id;
    const std::span<const std::uint32_t> aliases = aliases_of(canonical, c);
    bool one_word = !aliases.empty();
    std::uint32_t bits = 0;
    for (std::uint32_t id : aliases) {
      if (id / 32 != aliases.front() / 32) {
        one_word = false;
        break;
      }
      bits |= std::uint32_t{1} << (id % 32);
    }
    if (one_word) {
      markers.push_back((std::uint64_t{aliases.front() / 32} << 32) | bits);
    } else {
      markers.push_back(kMarkerPairsFlag | (std::uint64_t{c} + 1));
    }
  }
  return Table<std::uint64_t>(std::move(markers));
}

Table<std::uint64_t> build_full_walk_token_markers(const DynamicMaskTrie& trie,
                                                   const Table<std::uint64_t>& node_markers) {
  std::vector<std::uint64_t> markers;
  markers.reserve(trie.full_walk_token_nodes.size());
  for (std::uint32_t node : trie.full_walk_token_nodes) {
    QUENLOR_INVARIANT(node < node_markers.size(), "full-walk token node has no node marker");
    markers.push_back(node_markers[node]);
  }
  return Table<std::uint64_t>(std::move(markers));
}

SubtreeOriginalTokens flatten_subtree_original_tokens(const DynamicMaskTrie& trie,
                                                      const CanonicalOriginalTokens& canonical) {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> originals;
  offsets.reserve(trie.subtree_tokens.size() + 1);
  originals.reserve(canonical.originals.size());
  offsets.push_back(0);
  for (std::uint32_t c : trie.subtree_tokens) {
    const std::span<const std::uint32_t> aliases = aliases_of(canonical, c);
    originals.insert(originals.end(), aliases.begin(), aliases.end());
    offsets.push_back(running_total(originals.size()));
  }
  return {Table<std::uint32_t>(std::move(offsets)), Table<std::uint32_t>(std::move(originals))};
}

Table<DeadSubtreeSkip> build_dead_subtree_skips(const DynamicMaskTrie& trie, const Table<std::uint32_t>& offsets) {
  // Full-walk markers skip the root's own token (the empty string), so a
  // subtree range shifts down by one when the root has one.
  const bool root_has_token = !trie.nodes.empty() && trie.nodes[0].token_id.has_value();
  std::vector<DeadSubtreeSkip> skips;
  skips.reserve(trie.walk_edges.size());
  for (const DynamicMaskTrieWalkEdge& edge : trie.walk_edges) {
    QUENLOR_INVARIANT(edge.child < trie.nodes.size() && edge.subtree_end < trie.full_walk_edge_op_starts.size(),
                      "walk edge outside the trie");
    const DynamicMaskTrieNode& child = trie.nodes[edge.child];
    QUENLOR_INVARIANT(child.subtree_token_end < offsets.size(), "subtree token range outside the subtree offsets");
    const std::uint32_t end = child.subtree_token_end;
    skips.push_back({trie.full_walk_edge_op_starts[edge.subtree_end],
                     root_has_token && end != 0 ? end - 1 : end, offsets[child.subtree_token_start],
                     offsets[child.subtree_token_end]});
  }
  return Table<DeadSubtreeSkip>(std::move(skips));
}

Table<std::uint32_t> build_all_original_token_words(std::span<const std::uint32_t> ids) {
  std::vector<std::uint32_t> words(word_count_for(ids), 0);
  for (std::uint32_t id : ids) words[id / 32] |= std::uint32_t{1} << (id % 32);
  return Table<std::uint32_t>(std::move(words));
}

// ---------------------------------------------------------------------------
// Stored form

void DynamicMaskAliasStore::write_record(base::RecordWriter& out) const {
  if (const auto* ordered = std::get_if<Ordered>(&form_)) {
    out.u32(0);
    out.u64(ordered->lists->size());
    for (const AliasLists::List list : *ordered->lists) record_io::write_u32s(out, list);
  } else if (const auto* flat = std::get_if<Flat>(&form_)) {
    out.u32(1);
    record_io::write_u32s(out, flat->offsets.span());
    record_io::write_u32s(out, flat->originals.span());
  } else {
    const auto& entries = *std::get<Packed>(form_).entries;
    out.u32(2);
    out.u64(entries.size());
    for (const auto& entry : entries) {
      out.u8(entry ? 1 : 0);
      if (!entry) continue;
      if (const auto* single = std::get_if<PackedDynamicMaskTokenAliases::Single>(&entry->value)) {
        out.u32(0);
        out.u32(single->id);
      } else {
        out.u32(1);
        record_io::write_u32s(out, std::get<PackedDynamicMaskTokenAliases::Many>(entry->value).ids);
      }
    }
  }
}

Expected<DynamicMaskAliasStore, std::string> DynamicMaskAliasStore::read_record(base::RecordReader& in) {
  try {
    const std::uint32_t variant = record_io::read_u32(in);
    if (variant == 0) {
      AliasLists::Builder lists;
      for (std::size_t c = record_io::read_count(in, 8); c > 0; --c) lists.push_back(record_io::read_u32s(in));
      return DynamicMaskAliasStore(Ordered{std::make_shared<const AliasLists>(std::move(lists).finish())});
    }
    if (variant == 1) {
      std::vector<std::uint32_t> offsets = record_io::read_u32s(in);
      std::vector<std::uint32_t> originals = record_io::read_u32s(in);
      // Readers of a flat store index `originals` by these offsets.
      bool well_formed = !offsets.empty() && offsets.front() == 0 && offsets.back() == originals.size();
      for (std::size_t i = 1; well_formed && i < offsets.size(); ++i) well_formed = offsets[i - 1] <= offsets[i];
      if (!well_formed) throw record_io::RecordReadError{"dynamic mask alias store has malformed offsets"};
      return DynamicMaskAliasStore(
          Flat{Table<std::uint32_t>(std::move(offsets)), Table<std::uint32_t>(std::move(originals))});
    }
    if (variant == 2) {
      PackedEntries entries(record_io::read_count(in, 1));
      for (auto& entry : entries) {
        if (!record_io::read_bool(in)) continue;
        const std::uint32_t kind = record_io::read_u32(in);
        if (kind == 0) {
          entry = PackedDynamicMaskTokenAliases{PackedDynamicMaskTokenAliases::Single{record_io::read_u32(in)}};
        } else if (kind == 1) {
          entry = PackedDynamicMaskTokenAliases{PackedDynamicMaskTokenAliases::Many{record_io::read_u32s(in)}};
        } else {
          throw record_io::RecordReadError{"invalid PackedDynamicMaskTokenAliases variant index " + std::to_string(kind)};
        }
      }
      return DynamicMaskAliasStore(
          Packed{std::make_shared<const PackedEntries>(std::move(entries))});
    }
    throw record_io::RecordReadError{"invalid DynamicMaskAliasStore variant index " + std::to_string(variant)};
  } catch (record_io::RecordReadError& error) {
    return Unexpected(std::move(error.message));
  }
}

}  // namespace quenlor::runtime::artifact

// Token deduplication by byte class, class expansion and the vocabulary id
// maps of the combined equivalence analysis. Deduplication fingerprints each
// token's class sequence in 128 bits and confirms every hit byte by byte, so
// a collision only costs a side-list search, never a wrong merge.
#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <numeric>
#include <optional>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace {

using Fingerprint = unsigned __int128;
using artifact::ManyToOneIdMap;
using artifact::kUnmapped;

struct FingerprintHash {
  std::size_t operator()(Fingerprint v) const {
    return absl::Hash<std::pair<std::uint64_t, std::uint64_t>>()(
        {static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)});
  }
};

Fingerprint class_fingerprint(std::string_view token, const ByteClasses& classes) {
  Fingerprint h = (Fingerprint{0xC448B7DC4709DA62ull} << 64) | 0xED77E7F1C90AA277ull;
  h += token.size();
  for (char c : token) h = h * 0x9E3779B97F4A7C15ull + classes[static_cast<std::uint8_t>(c)];
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h;
}

bool same_classes(std::string_view a, std::string_view b, const ByteClasses& classes) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (classes[static_cast<std::uint8_t>(a[i])] != classes[static_cast<std::uint8_t>(b[i])]) return false;
  }
  return true;
}

// Classes as (smallest id, ids in class order), sorted by smallest id.
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> keyed_classes(
    const ClassSet& classes, std::span<const std::uint32_t> token_ids) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  out.reserve(classes.size());
  for (const std::vector<std::uint32_t>& positions : classes) {
    std::vector<std::uint32_t> ids;
    ids.reserve(positions.size());
    for (std::uint32_t p : positions) {
      QUENLOR_INVARIANT(p < token_ids.size(), "vocabulary class member outside the token list");
      ids.push_back(token_ids[p]);
    }
    const std::uint32_t key = ids.empty() ? kUnmapped : *std::min_element(ids.begin(), ids.end());
    out.emplace_back(key, std::move(ids));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::shared_ptr<const VocabLexicalEntryOrder> lexical_entry_order(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabLexicalEntryOrder>()) return cached;
  const vocab::VocabEntries& entries = vocab.entries();
  auto order = std::make_shared<VocabLexicalEntryOrder>();
  order->positions.resize(entries.size());
  std::iota(order->positions.begin(), order->positions.end(), 0u);
  std::stable_sort(order->positions.begin(), order->positions.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries.bytes_at(a) < entries.bytes_at(b);
  });
  vocab.vocab_derived_cache_set_internal<VocabLexicalEntryOrder>(order);
  // A racing thread may have stored an equal order first; either serves.
  return order;
}

void inherit_lexical_entry_order(const vocab::Vocab& parent, const vocab::Vocab& child,
                                 std::span<const std::size_t> parent_positions) {
  const std::shared_ptr<const VocabLexicalEntryOrder> whole = lexical_entry_order(parent);
  std::vector<std::uint32_t> child_at(whole->positions.size(), kUnmapped);
  for (std::size_t c = 0; c < parent_positions.size(); ++c) {
    QUENLOR_INVARIANT(parent_positions[c] < child_at.size() && (c == 0 || parent_positions[c - 1] < parent_positions[c]),
                      "a sub-vocabulary's parent positions must ascend within the parent");
    child_at[parent_positions[c]] = static_cast<std::uint32_t>(c);
  }
  // Equal byte strings keep their parent order, which is their child order.
  auto order = std::make_shared<VocabLexicalEntryOrder>();
  order->positions.reserve(parent_positions.size());
  for (std::uint32_t p : whole->positions) {
    if (child_at[p] != kUnmapped) order->positions.push_back(child_at[p]);
  }
  child.vocab_derived_cache_set_internal<VocabLexicalEntryOrder>(std::move(order));
}

namespace {

// Every position listed once.
bool lists_every_position(std::span<const std::uint32_t> order, std::size_t n) {
  if (order.size() != n) return false;
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t p : order) {
    if (p >= n || seen[p]) return false;
    seen[p] = 1;
  }
  return true;
}

// The classes numbered in the order `order` lists their representatives
// (the smallest position of each), the representatives copied once.
TokenDedup numbered_by_order(std::span<const std::string_view> tokens, std::span<const std::uint32_t> order,
                             std::span<const std::uint32_t> class_of, std::span<const std::uint32_t> representative) {
  TokenDedup out;
  std::vector<std::uint32_t> renumber(representative.size(), kUnmapped);
  out.representatives.reserve(representative.size());
  out.representative_positions.reserve(representative.size());
  for (std::uint32_t p : order) {
    const std::uint32_t c = class_of[p];
    if (representative[c] != p) continue;
    renumber[c] = static_cast<std::uint32_t>(out.representatives.size());
    out.representatives.emplace_back(tokens[p]);
    out.representative_positions.push_back(p);
  }
  out.token_to_representative.reserve(tokens.size());
  for (std::uint32_t c : class_of) out.token_to_representative.push_back(renumber[c]);
  return out;
}

// Identity classes over a byte-sorted order: equal tokens are neighbours,
// so the classes are the order's runs. None when the order is not sorted.
std::optional<TokenDedup> dedup_sorted_runs(std::span<const std::string_view> tokens,
                                            std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> class_of(tokens.size()), representative;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t p = order[i];
    const int cmp = i == 0 ? 1 : tokens[order[i - 1]].compare(tokens[p]);
    if (cmp < 0 || i == 0) {
      representative.push_back(p);
    } else if (cmp == 0) {
      representative.back() = std::min(representative.back(), p);
    } else {
      return std::nullopt;
    }
    class_of[p] = static_cast<std::uint32_t>(representative.size() - 1);
  }
  return numbered_by_order(tokens, order, class_of, representative);
}

// Each token's class, numbered by first position, and each class's first
// position: fingerprints, every hit confirmed byte by byte against the
// class's first token, so a collision only costs a side-list search.
struct PositionClasses {
  std::vector<std::uint32_t> class_of;
  std::vector<std::uint32_t> representative;
};

PositionClasses classes_by_position(std::span<const std::string_view> tokens, const ByteClasses& classes) {
  PositionClasses out;
  out.class_of.reserve(tokens.size());
  absl::flat_hash_map<Fingerprint, std::uint32_t, FingerprintHash> primary;
  primary.reserve(tokens.size() / 2);
  absl::flat_hash_map<Fingerprint, std::vector<std::uint32_t>, FingerprintHash> side;
  const auto fresh = [&](std::uint32_t p) {
    out.representative.push_back(p);
    return static_cast<std::uint32_t>(out.representative.size() - 1);
  };
  for (std::uint32_t p = 0; p < tokens.size(); ++p) {
    const std::string_view w = tokens[p];
    const Fingerprint h = class_fingerprint(w, classes);
    std::uint32_t cls = kUnmapped;
    if (const auto hit = primary.find(h); hit == primary.end()) {
      cls = fresh(p);
      primary.emplace(h, cls);
    } else if (same_classes(w, tokens[out.representative[hit->second]], classes)) {
      cls = hit->second;
    } else {
      std::vector<std::uint32_t>& others = side[h];
      for (std::uint32_t other : others) {
        if (same_classes(w, tokens[out.representative[other]], classes)) {
          cls = other;
          break;
        }
      }
      if (cls == kUnmapped) others.push_back(cls = fresh(p));
    }
    out.class_of.push_back(cls);
  }
  return out;
}

// The general road: classes numbered by first position, or in the order
// `order` lists their representatives when one is given.
TokenDedup dedup_by_position(std::span<const std::string_view> tokens, const ByteClasses& classes,
                             std::span<const std::uint32_t> order) {
  const PositionClasses found = classes_by_position(tokens, classes);
  if (order.empty()) return numbered_by_order(tokens, found.representative, found.class_of, found.representative);
  std::vector<std::uint8_t> listed(found.representative.size(), 0);
  std::size_t listed_count = 0;
  for (std::uint32_t p : order) {
    QUENLOR_INVARIANT(p < tokens.size(), "lexical entry order lists a position outside the token list");
    const std::uint32_t c = found.class_of[p];
    if (found.representative[c] != p) continue;
    // A representative listed twice could hide one left out, whose class
    // would then index past the renumbered lists.
    QUENLOR_INVARIANT(!listed[c], "lexical entry order must list every representative once");
    listed[c] = 1;
    ++listed_count;
  }
  QUENLOR_INVARIANT(listed_count == found.representative.size(),
                    "lexical entry order must list every representative once");
  return numbered_by_order(tokens, order, found.class_of, found.representative);
}

}  // namespace

TokenDedup deduplicate_tokens_by_byte_class(std::span<const std::string_view> tokens, const ByteClasses& classes,
                                            std::span<const std::uint32_t> order) {
  return deduplicate_tokens_by_byte_class(tokens, classes, order,
                                          !StateEquivalenceSettings::read().ordered_token_dedup_disabled);
}

TokenDedup deduplicate_tokens_by_byte_class(std::span<const std::string_view> tokens, const ByteClasses& classes,
                                            std::span<const std::uint32_t> order, bool ordered) {
  if (!ordered || !lists_every_position(order, tokens.size())) return dedup_by_position(tokens, classes, order);
  bool identity = true;
  for (std::size_t b = 0; b < 256; ++b) identity = identity && classes[b] == b;
  if (identity) {
    if (std::optional<TokenDedup> runs = dedup_sorted_runs(tokens, order)) return std::move(*runs);
  }
  return dedup_by_position(tokens, classes, order);
}

ClassSet expand_vocab_classes(ClassSet classes, std::span<const std::uint32_t> token_to_representative,
                              std::size_t num_representatives) {
  std::vector<std::uint32_t> class_of(num_representatives, kUnmapped);
  std::uint32_t index = 0;
  for (const std::vector<std::uint32_t>& members : classes) {
    for (std::uint32_t r : members) {
      QUENLOR_INVARIANT(r < num_representatives, "vocabulary class names a representative out of range");
      class_of[r] = index;
    }
    ++index;
  }
  std::vector<std::vector<std::uint32_t>> lists(classes.size());
  for (std::uint32_t p = 0; p < token_to_representative.size(); ++p) {
    const std::uint32_t r = token_to_representative[p];
    QUENLOR_INVARIANT(r < num_representatives && class_of[r] != kUnmapped, "representative outside every class");
    lists[class_of[r]].push_back(p);
  }
  ClassSet out;
  for (std::vector<std::uint32_t>& list : lists) {
    if (!list.empty()) out.insert(std::move(list));
  }
  return out;
}

std::vector<std::string> representative_tokens_for_vocab_classes(const ClassSet& classes,
                                                                 std::span<const std::string_view> tokens) {
  std::vector<std::string> out;
  out.reserve(classes.size());
  for (const std::vector<std::uint32_t>& members : classes) {
    QUENLOR_INVARIANT(!members.empty() && members.front() < tokens.size(), "vocabulary class without a token");
    out.emplace_back(tokens[members.front()]);
  }
  return out;
}

std::size_t tokenizer_group_count(const TokenizerView& view) {
  std::size_t count = 0;
  for (const FlatDfaState& s : view.states) {
    for (const std::vector<std::size_t>* list : {&s.finalizers, &s.possible_future_group_ids}) {
      for (std::size_t g : *list) count = std::max(count, g + 1);
    }
  }
  return count;
}

ManyToOneIdMap build_vocab_map(const ClassSet& classes, std::span<const std::uint32_t> token_ids,
                               std::uint32_t max_token_id) {
  ManyToOneIdMap out;
  out.original_to_internal.assign(std::size_t{max_token_id} + 1, kUnmapped);
  for (auto& [key, ids] : keyed_classes(classes, token_ids)) {
    const auto c = static_cast<std::uint32_t>(out.internal_to_originals.size());
    for (std::uint32_t id : ids) {
      QUENLOR_INVARIANT(id <= max_token_id, "vocabulary class member above the largest token id");
      out.original_to_internal[id] = c;
    }
    out.representative_original_ids.push_back(key);
    out.internal_to_originals.push_back(std::move(ids));
  }
  return out;
}

ManyToOneIdMap build_vocab_group_map(const ClassSet& classes, std::span<const std::uint32_t> token_ids) {
  ManyToOneIdMap out;
  for (auto& [key, ids] : keyed_classes(classes, token_ids)) {
    std::sort(ids.begin(), ids.end());
    out.representative_original_ids.push_back(key);
    out.internal_to_originals.push_back(std::move(ids));
  }
  return out;
}

ManyToOneIdMap build_identity_vocab_map(std::span<const std::uint32_t> token_ids, std::uint32_t max_token_id) {
  std::vector<std::uint32_t> ids(token_ids.begin(), token_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ManyToOneIdMap out;
  out.original_to_internal.assign(std::size_t{max_token_id} + 1, kUnmapped);
  for (std::uint32_t id : ids) {
    QUENLOR_INVARIANT(id <= max_token_id, "token id above the largest token id");
    out.original_to_internal[id] = static_cast<std::uint32_t>(out.internal_to_originals.size());
    out.internal_to_originals.push_back({id});
    out.representative_original_ids.push_back(id);
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis

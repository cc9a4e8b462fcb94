#include "quenlor/artifact/equiv_types.h"

#include <string>

#include "quenlor/invariant/invariant.h"

namespace quenlor::artifact {
namespace {

// Calls f(i, c) for every entry i of `forward` with a class c below k, in
// ascending i. A partition's map spans the whole vocabulary but holds only
// its own tokens: blocks of unmapped entries are passed over with one
// vectorisable test instead of a branch per entry.
template <typename F>
void for_each_mapped(const std::vector<std::uint32_t>& forward, std::uint32_t k, F&& f) {
  constexpr std::size_t kBlock = 16;
  const std::size_t n = forward.size();
  const std::uint32_t* data = forward.data();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    std::uint32_t all = kUnmapped;
    for (std::size_t j = 0; j < kBlock; ++j) all &= data[i + j];
    if (all == kUnmapped) continue;
    for (std::size_t j = 0; j < kBlock; ++j) {
      if (data[i + j] < k) f(i + j, data[i + j]);
    }
  }
  for (; i < n; ++i) {
    if (data[i] < k) f(i, data[i]);
  }
}

std::vector<std::vector<std::uint32_t>> members_of(const std::vector<std::uint32_t>& forward, std::uint32_t k) {
  // Sized first: over a whole vocabulary a few classes hold most tokens,
  // and growing them one push at a time copies each list many times.
  // Each list is then filled through its own write cursor.
  std::vector<std::uint32_t> count(k, 0);
  for_each_mapped(forward, k, [&](std::size_t, std::uint32_t c) { ++count[c]; });
  std::vector<std::vector<std::uint32_t>> members(k);
  std::vector<std::uint32_t*> cursor(k);
  for (std::uint32_t c = 0; c < k; ++c) {
    members[c].resize(count[c]);
    cursor[c] = members[c].data();
  }
  for_each_mapped(forward, k, [&](std::size_t i, std::uint32_t c) { *cursor[c]++ = static_cast<std::uint32_t>(i); });
  return members;
}

void write_list(std::ostream& os, const std::vector<std::uint32_t>& v) {
  os << '[';
  for (std::size_t i = 0; i < v.size(); ++i) os << (i ? ", " : "") << v[i];
  os << ']';
}

}  // namespace

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t> forward,
                                                                           std::uint32_t num_classes) {
  ManyToOneIdMap map;
  map.internal_to_originals = members_of(forward, num_classes);
  map.representative_original_ids.assign(num_classes, kUnmapped);
  for (std::uint32_t c = 0; c < num_classes; ++c) {
    if (!map.internal_to_originals[c].empty()) map.representative_original_ids[c] = map.internal_to_originals[c][0];
  }
  map.original_to_internal = std::move(forward);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_with_mapped(std::vector<std::uint32_t> forward,
                                                                     std::uint32_t num_classes,
                                                                     std::span<const std::uint32_t> mapped) {
  ManyToOneIdMap map;
  std::vector<std::uint32_t> count(num_classes, 0);
  for (std::uint32_t o : mapped) {
    QUENLOR_INVARIANT(o < forward.size() && forward[o] < num_classes, "a mapped original without a class");
    ++count[forward[o]];
  }
  map.internal_to_originals.resize(num_classes);
  for (std::uint32_t c = 0; c < num_classes; ++c) map.internal_to_originals[c].reserve(count[c]);
  for (std::uint32_t o : mapped) map.internal_to_originals[forward[o]].push_back(o);
  map.representative_original_ids.assign(num_classes, kUnmapped);
  for (std::uint32_t c = 0; c < num_classes; ++c) {
    if (!map.internal_to_originals[c].empty()) map.representative_original_ids[c] = map.internal_to_originals[c][0];
  }
  map.original_to_internal = std::move(forward);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_with_representatives(
    std::vector<std::uint32_t> forward, std::uint32_t num_classes, std::vector<std::uint32_t> representatives) {
  ManyToOneIdMap map;
  map.internal_to_originals = members_of(forward, num_classes);
  map.original_to_internal = std::move(forward);
  map.representative_original_ids = std::move(representatives);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
    std::vector<std::uint32_t> forward, std::vector<std::uint32_t> representatives) {
  ManyToOneIdMap map;
  map.internal_to_originals.reserve(representatives.size());
  for (std::uint32_t r : representatives) map.internal_to_originals.push_back({r});
  map.original_to_internal = std::move(forward);
  map.representative_original_ids = std::move(representatives);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::compose(const ManyToOneIdMap& outer) const {
  std::vector<std::uint32_t> forward(original_to_internal.size(), kUnmapped);
  for (std::size_t i = 0; i < forward.size(); ++i) {
    const std::uint32_t c = original_to_internal[i];
    if (c != kUnmapped && c < outer.original_to_internal.size()) forward[i] = outer.original_to_internal[c];
  }
  return from_original_to_internal_allowing_unmapped(std::move(forward),
                                                     static_cast<std::uint32_t>(outer.num_classes()));
}

void ManyToOneIdMap::isolate_original(std::uint32_t o) {
  if (o >= original_to_internal.size()) return;
  const std::uint32_t c = original_to_internal[o];
  if (c == kUnmapped || c >= internal_to_originals.size()) return;
  std::vector<std::uint32_t>& members = internal_to_originals[c];
  if (members.size() < 2) return;
  const auto it = std::find(members.begin(), members.end(), o);
  if (it == members.end()) return;
  *it = members.back();
  members.pop_back();
  if (c < representative_original_ids.size() && representative_original_ids[c] == o) {
    representative_original_ids[c] = members.front();
  }
  const auto fresh = static_cast<std::uint32_t>(internal_to_originals.size());
  internal_to_originals.push_back({o});
  representative_original_ids.push_back(o);
  original_to_internal[o] = fresh;
}

void ManyToOneIdMap::spell_out_forward(std::size_t length) {
  if (lists_only()) original_to_internal = spelled_forward(length);
}

std::vector<std::uint32_t> ManyToOneIdMap::spelled_forward(std::size_t length) const {
  std::vector<std::uint32_t> out(length, kUnmapped);
  for (std::size_t c = 0; c < internal_to_originals.size(); ++c) {
    for (std::uint32_t original : internal_to_originals[c]) {
      QUENLOR_INVARIANT(original < length, "id map member beyond the spelled-out table");
      out[original] = static_cast<std::uint32_t>(c);
    }
  }
  return out;
}

ManyToOneIdMap ManyToOneIdMap::fill_unmapped_with_new_class() && {
  std::vector<std::uint32_t> filled;
  const auto fresh = static_cast<std::uint32_t>(internal_to_originals.size());
  for (std::size_t i = 0; i < original_to_internal.size(); ++i) {
    if (original_to_internal[i] != kUnmapped) continue;
    original_to_internal[i] = fresh;
    filled.push_back(static_cast<std::uint32_t>(i));
  }
  if (!filled.empty()) {
    representative_original_ids.push_back(filled.front());
    internal_to_originals.push_back(std::move(filled));
  }
  return std::move(*this);
}

void ManyToOneIdMap::apply_class_order(const std::vector<std::uint32_t>& order) {
  const std::size_t k = order.size();
  std::vector<std::uint32_t> new_id(k);
  for (std::size_t j = 0; j < k; ++j) new_id[order[j]] = static_cast<std::uint32_t>(j);
  for (std::uint32_t& c : original_to_internal) {
    if (c < k) c = new_id[c];
  }
  std::vector<std::vector<std::uint32_t>> members(k);
  std::vector<std::uint32_t> reps(k);
  for (std::size_t j = 0; j < k; ++j) {
    if (order[j] < internal_to_originals.size()) members[j] = std::move(internal_to_originals[order[j]]);
    reps[j] = representative_original_ids[order[j]];
  }
  internal_to_originals = std::move(members);
  representative_original_ids = std::move(reps);
}

std::ostream& operator<<(std::ostream& os, const ManyToOneIdMap& map) {
  os << "ManyToOneIdMap { original_to_internal: ";
  write_list(os, map.original_to_internal);
  os << ", internal_to_originals: [";
  for (std::size_t c = 0; c < map.internal_to_originals.size(); ++c) {
    if (c) os << ", ";
    write_list(os, map.internal_to_originals[c]);
  }
  os << "], representative_original_ids: ";
  write_list(os, map.representative_original_ids);
  return os << " }";
}

std::size_t InternalIdMap::num_internal_tokens() const {
  return deferred_vocab_singleton_original_ids ? deferred_vocab_singleton_original_ids->size()
                                               : vocab_tokens.num_classes();
}

std::uint32_t InternalIdMap::max_internal_token_id() const {
  const std::size_t n = num_internal_tokens();
  return n == 0 ? 0 : static_cast<std::uint32_t>(n) - 1;
}

void InternalIdMap::materialize_deferred_vocab_singletons() {
  const SharedIdList list = std::move(deferred_vocab_singleton_original_ids);
  deferred_vocab_singleton_original_ids.reset();
  if (!list) return;
  ManyToOneIdMap tokens;
  if (!list->empty()) {
    const std::uint32_t largest = *std::max_element(list->begin(), list->end());
    tokens.original_to_internal.assign(static_cast<std::size_t>(largest) + 1, kUnmapped);
    tokens.internal_to_originals.reserve(list->size());
    tokens.representative_original_ids.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::uint32_t o = (*list)[i];
      tokens.original_to_internal[o] = static_cast<std::uint32_t>(i);
      tokens.internal_to_originals.push_back({o});
      tokens.representative_original_ids.push_back(o);
    }
  }
  vocab_tokens = std::move(tokens);
}

bool operator==(const InternalIdMap& a, const InternalIdMap& b) {
  if (!(a.tokenizer_states == b.tokenizer_states) || !(a.vocab_tokens == b.vocab_tokens)) return false;
  const auto& x = a.deferred_vocab_singleton_original_ids;
  const auto& y = b.deferred_vocab_singleton_original_ids;
  if (!x || !y) return !x && !y;
  return *x == *y;
}

std::ostream& operator<<(std::ostream& os, const InternalIdMap& map) {
  os << "InternalIdMap { tokenizer_states: " << map.tokenizer_states << ", vocab_tokens: " << map.vocab_tokens
     << ", deferred_vocab_singleton_original_ids: ";
  if (map.deferred_vocab_singleton_original_ids) {
    write_list(os, *map.deferred_vocab_singleton_original_ids);
  } else {
    os << "None";
  }
  return os << " }";
}

GlobalScannerStateQuotient GlobalScannerStateQuotient::from_total_raw_state_map(ManyToOneIdMap map,
                                                                               std::size_t n) {
  if (map.original_to_internal.size() != n) {
    fail_internal_invariant("global scanner-state quotient must cover every raw lexer state (left: " +
                            std::to_string(n) + ", right: " + std::to_string(map.original_to_internal.size()) +
                            ")");
  }
  const std::size_t k = map.internal_to_originals.size();
  if (k != map.representative_original_ids.size()) {
    fail_internal_invariant("global scanner-state quotient must have one representative slot per class (left: " +
                            std::to_string(k) + ", right: " +
                            std::to_string(map.representative_original_ids.size()) + ")");
  }
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t c = map.original_to_internal[s];
    if (c == kUnmapped || c >= k) {
      fail_internal_invariant("global scanner-state quotient omitted raw lexer state " + std::to_string(s));
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    const std::uint32_t r = map.representative_original_ids[c];
    if (r >= n || map.original_to_internal[r] != c) {
      fail_internal_invariant("global scanner-state quotient representative must belong to its class");
    }
  }
  return GlobalScannerStateQuotient(std::move(map));
}

}  // namespace quenlor::artifact

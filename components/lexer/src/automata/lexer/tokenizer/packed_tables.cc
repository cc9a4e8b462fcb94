// Packed run-time tables; see packed_tables.h.
#include "quenlor/lexer/tokenizer/packed_tables.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

template <typename T>
std::optional<std::uint32_t> owned_get(const artifact_bytes::Table<T>& t, std::uint64_t i) {
  if (i >= t.size()) return std::nullopt;
  return static_cast<std::uint32_t>(t[i]);
}

// Element count and widened element of an owned-or-window variant.
template <typename V>
std::uint64_t element_count(const V& v) {
  return std::visit(Overloaded{[](const auto& t) -> std::uint64_t {
                      if constexpr (requires { t.len; }) return t.len;
                      else return t.size();
                    }},
                    v);
}

template <typename V>
std::optional<std::uint32_t> element_u32(const V& v, std::uint64_t index) {
  return std::visit(Overloaded{[&](const auto& t) -> std::optional<std::uint32_t> {
                      if constexpr (requires { t.len; }) {
                        if (auto e = t.get(index)) return static_cast<std::uint32_t>(*e);
                        return std::nullopt;
                      } else {
                        return owned_get(t, index);
                      }
                    }},
                    v);
}

template <typename T>
std::optional<std::span<const std::uint8_t>> table_bytes(const artifact_bytes::Table<T>& t) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.byte_size());
}

}  // namespace

unsigned PackedRowIds::width() const {
  switch (kind()) {
    case Kind::U8:
    case Kind::BackedU8: return 1;
    case Kind::U16:
    case Kind::BackedU16: return 2;
    default: return 4;
  }
}

std::uint64_t PackedRowIds::size() const { return element_count(ids_); }

std::optional<std::uint32_t> PackedRowIds::get(std::uint64_t index) const { return element_u32(ids_, index); }

bool PackedRowIds::all_lt(std::uint32_t bound) const {
  return std::visit(Overloaded{[&](const auto& t) -> bool {
                      if constexpr (requires { t.len; }) {
                        if (!t.inside()) return false;
                        for (std::uint64_t i = 0; i < t.len; ++i) {
                          if (*t.get(i) >= bound) return false;
                        }
                        return true;
                      } else {
                        return std::all_of(t.begin(), t.end(), [&](auto v) { return std::uint64_t{v} < bound; });
                      }
                    }},
                    ids_);
}

std::optional<std::span<const std::uint8_t>> PackedRowIds::owned_le_bytes(unsigned w) const {
  if (w != width()) return std::nullopt;
  return std::visit(Overloaded{[&](const auto& t) -> std::optional<std::span<const std::uint8_t>> {
                      if constexpr (requires { t.len; }) return t.raw_bytes();
                      else return table_bytes(t);
                    }},
                    ids_);
}

std::uint64_t PackedRuntimeBytes::size() const {
  if (const auto* w = std::get_if<Window<std::uint8_t>>(&bytes_)) return w->len;
  return std::get<0>(bytes_).size();
}

std::optional<std::span<const std::uint8_t>> PackedRuntimeBytes::bytes() const {
  if (const auto* w = std::get_if<Window<std::uint8_t>>(&bytes_)) return w->raw_bytes();
  return std::get<0>(bytes_).span();
}

const BackingRef* PackedRuntimeBytes::backing() const {
  const auto* w = std::get_if<Window<std::uint8_t>>(&bytes_);
  return w == nullptr ? nullptr : &w->backing;
}

std::uint64_t PackedI16Values::size() const {
  if (const auto* w = std::get_if<Window<std::int16_t>>(&values_)) return w->len;
  return std::get<0>(values_).size();
}

std::optional<std::int16_t> PackedI16Values::get(std::uint64_t index) const {
  if (const auto* w = std::get_if<Window<std::int16_t>>(&values_)) return w->get(index);
  const auto& t = std::get<0>(values_);
  if (index >= t.size()) return std::nullopt;
  return t[index];
}

std::optional<std::span<const std::uint8_t>> PackedI16Values::backed_le_bytes() const {
  if (const auto* w = std::get_if<Window<std::int16_t>>(&values_)) return w->raw_bytes();
  return std::nullopt;
}

std::uint64_t PackedRuntimeTargets::size() const { return element_count(targets_); }

std::optional<std::uint32_t> PackedRuntimeTargets::get(std::uint64_t index) const {
  return element_u32(targets_, index);
}

std::optional<std::span<const std::uint8_t>> PackedRuntimeTargets::le_bytes() const {
  return std::visit(Overloaded{[&](const auto& t) -> std::optional<std::span<const std::uint8_t>> {
                      if constexpr (requires { t.len; }) return t.raw_bytes();
                      else return table_bytes(t);
                    }},
                    targets_);
}

const BackingRef* PackedRuntimeTargets::backing() const {
  if (const auto* w = std::get_if<Window<std::uint16_t>>(&targets_)) return &w->backing;
  if (const auto* w = std::get_if<Window<std::uint32_t>>(&targets_)) return &w->backing;
  return nullptr;
}

PackedRuntimeTransitions::PackedRuntimeTransitions(artifact_bytes::Table<std::uint32_t> byte_offsets,
                                                   PackedRuntimeBytes bytes, PackedRuntimeTargets targets)
    : byte_offsets_(std::move(byte_offsets)), bytes_(std::move(bytes)), targets_(std::move(targets)) {
  std::optional<std::span<const std::uint8_t>> b = bytes_.bytes();
  std::optional<std::span<const std::uint8_t>> t = targets_.le_bytes();
  const std::uint64_t total = transition_count();
  covers_ = b && t && b->size() >= total && t->size() / targets_.width() >= total;
  if (covers_) {
    bytes_data_ = b->data();
    targets_data_ = t->data();
  }
}

PackedRuntimeTransitions::Row PackedRuntimeTransitions::row(std::uint32_t state) const {
  QUENLOR_INVARIANT(covers_ && std::size_t{state} + 1 < byte_offsets_.size() &&
                        byte_offsets_[state] <= byte_offsets_[state + 1] &&
                        byte_offsets_[state + 1] <= transition_count(),
                    "packed runtime transition rows must cover every state");
  const std::uint32_t begin = byte_offsets_[state];
  return Row{bytes_data_ + begin, targets_data_ + std::size_t{begin} * targets_.width(), targets_.width(),
             byte_offsets_[state + 1] - begin};
}

std::optional<std::uint32_t> PackedRuntimeTransitions::step(std::uint32_t state, std::uint8_t byte) const {
  const Row r = row(state);
  const std::uint8_t* end = r.bytes + r.count;
  const std::uint8_t* at = std::lower_bound(r.bytes, end, byte);
  if (at == end || *at != byte) return std::nullopt;
  return r.target(static_cast<std::uint32_t>(at - r.bytes));
}

const base::BitSet* PackedTokenizerMetadata::finalizers(std::uint32_t state) const {
  std::optional<std::uint32_t> row = finalizer_row_ids.get(state);
  if (state >= state_count || !row || *row >= finalizer_rows.size()) return nullptr;
  return &finalizer_rows[*row];
}

const base::BitSet* PackedTokenizerMetadata::futures(std::uint32_t state) const {
  std::optional<std::uint32_t> row = future_row_ids.get(state);
  if (state >= state_count || !row || *row >= future_rows.size()) return nullptr;
  return &future_rows[*row];
}

std::optional<std::span<const std::uint32_t>> PackedTokenizerMetadata::finalizer_list(std::uint32_t state) const {
  std::optional<std::uint32_t> row = finalizer_row_ids.get(state);
  if (state >= state_count || !row || *row >= finalizer_lists.size()) return std::nullopt;
  return std::span<const std::uint32_t>(finalizer_lists[*row]);
}

std::span<const std::uint32_t> PackedTokenizerMetadata::epsilon_targets_of(std::uint32_t state) const {
  if (epsilon_states.empty()) return {};
  auto it = std::upper_bound(epsilon_states.begin(), epsilon_states.end(), state);
  if (it == epsilon_states.begin()) return {};
  const std::size_t k = static_cast<std::size_t>(it - epsilon_states.begin()) - 1;
  if (epsilon_states[k] != state || k + 1 >= epsilon_offsets.size()) return {};
  const std::uint32_t a = epsilon_offsets[k];
  const std::uint32_t b = epsilon_offsets[k + 1];
  if (b < a || b > epsilon_targets.size()) return {};
  return epsilon_targets.span().subspan(a, b - a);
}

std::shared_ptr<const PackedTokenizerMetadata> PackedTokenizerMetadata::rebased_terminals(
    std::uint32_t offset, std::uint32_t merged_count) const {
  auto shift = [&](std::uint64_t t) {
    const std::uint64_t moved = t + offset;
    if (moved > std::numeric_limits<std::uint32_t>::max()) {
      fail_internal_invariant("packed tokenizer terminal offset overflow");
    }
    return static_cast<std::uint32_t>(moved);
  };
  auto rebase_rows = [&](const std::vector<base::BitSet>& rows) {
    std::vector<base::BitSet> out;
    out.reserve(rows.size());
    for (const base::BitSet& row : rows) {
      base::BitSet moved(merged_count);
      for (std::uint64_t t : row.iter()) {
        const std::uint32_t id = shift(t);
        if (id >= merged_count) fail_internal_invariant("rebased packed tokenizer terminal exceeds merged domain");
        moved.set(id);
      }
      out.push_back(std::move(moved));
    }
    return out;
  };
  auto out = std::make_shared<PackedTokenizerMetadata>(*this);
  out->finalizer_rows = rebase_rows(finalizer_rows);
  for (std::vector<std::uint32_t>& list : out->finalizer_lists) {
    for (std::uint32_t& t : list) t = shift(t);
  }
  out->future_rows = rebase_rows(future_rows);
  return out;
}

PackedRowIds packed_row_ids_from_u32(std::vector<std::uint32_t> ids, std::uint64_t row_count) {
  if (row_count <= 256) {
    std::vector<std::uint8_t> narrow(ids.begin(), ids.end());
    return PackedRowIds(artifact_bytes::Table<std::uint8_t>(std::move(narrow)));
  }
  if (row_count <= 65536) {
    std::vector<std::uint16_t> narrow(ids.begin(), ids.end());
    return PackedRowIds(artifact_bytes::Table<std::uint16_t>(std::move(narrow)));
  }
  return PackedRowIds(artifact_bytes::Table<std::uint32_t>(std::move(ids)));
}

namespace {

template <typename T>
PackedRowIds read_ids(const std::uint8_t* at, std::uint64_t count, const BackingRef& backing, std::uint64_t start) {
  if (backing != nullptr) return PackedRowIds(Window<T>{backing, start, count});
  std::vector<T> ids(count);
  if (count != 0) std::memcpy(ids.data(), at, count * sizeof(T));
  return PackedRowIds(artifact_bytes::Table<T>(std::move(ids)));
}

}  // namespace

Expected<PackedRowIds, std::string> read_packed_row_ids(std::span<const std::uint8_t> bytes, std::uint64_t& pos,
                                                        std::uint64_t count, unsigned width,
                                                        const BackingRef& backing, std::uint64_t base) {
  if (count != 0 && width > UINT64_MAX / count) return Unexpected(std::string("packed tokenizer row-id offset overflow"));
  const std::uint64_t len = count * width;
  if (pos > UINT64_MAX - len) return Unexpected(std::string("packed tokenizer row-id offset overflow"));
  if (bytes.size() < pos + len) return Unexpected(std::string("truncated packed tokenizer row ids"));
  const std::uint64_t at = pos;
  std::uint64_t start = 0;
  if (backing != nullptr) {
    if (base > UINT64_MAX - at) return Unexpected(std::string("packed tokenizer backing offset overflow"));
    start = base + at;
  }
  if (width != 1 && width != 2 && width != 4) return Unexpected(std::string("invalid packed tokenizer row-id width"));
  pos = at + len;
  const std::uint8_t* from = bytes.data() + at;
  switch (width) {
    case 1: return read_ids<std::uint8_t>(from, count, backing, start);
    case 2: return read_ids<std::uint16_t>(from, count, backing, start);
    default: return read_ids<std::uint32_t>(from, count, backing, start);
  }
}

namespace {

void put_id(std::vector<std::uint8_t>& out, std::uint32_t id, unsigned width) {
  switch (width) {
    case 1: out.push_back(static_cast<std::uint8_t>(id)); break;
    case 2: artifact_bytes::store_le(out, static_cast<std::uint16_t>(id)); break;
    case 4: artifact_bytes::store_le(out, id); break;
    default: fail_internal_invariant("internal error: entered unreachable code: packed row-id width");
  }
}

}  // namespace

void write_packed_row_ids(std::span<const std::uint32_t> ids, std::vector<std::uint8_t>& out, unsigned width) {
  QUENLOR_INVARIANT(width == 1 || width == 2 || width == 4,
                    "internal error: entered unreachable code: packed row-id width");
  out.reserve(out.size() + ids.size() * width);
  for (std::uint32_t id : ids) put_id(out, id, width);
}

void write_packed_row_ids_any(const PackedRowIds& ids, std::vector<std::uint8_t>& out, unsigned width) {
  QUENLOR_INVARIANT(width == 1 || width == 2 || width == 4,
                    "internal error: entered unreachable code: packed row-id width");
  const bool owned = ids.kind() == PackedRowIds::Kind::U8 || ids.kind() == PackedRowIds::Kind::U16 ||
                     ids.kind() == PackedRowIds::Kind::U32;
  if (owned) {
    if (std::optional<std::span<const std::uint8_t>> raw = ids.owned_le_bytes(width)) {
      out.insert(out.end(), raw->begin(), raw->end());
      return;
    }
  }
  for (std::uint64_t i = 0; i < ids.size(); ++i) {
    std::optional<std::uint32_t> id = ids.get(i);
    QUENLOR_INVARIANT(id.has_value(), "packed row id was validated to cover every state");
    put_id(out, *id, width);
  }
}

}  // namespace quenlor::lexer

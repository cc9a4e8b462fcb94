// Byte-set construction, iteration, debug text and the stored forms.
#include "quenlor/base/u8set.h"

#include <algorithm>

#include "quenlor/base/json_forms.h"

namespace quenlor::base {
namespace {

int popcount128(u128 v) {
  return std::popcount(static_cast<std::uint64_t>(v)) + std::popcount(static_cast<std::uint64_t>(v >> 64));
}

int countr_zero128(u128 v) {
  auto low = static_cast<std::uint64_t>(v);
  return low ? std::countr_zero(low) : 64 + std::countr_zero(static_cast<std::uint64_t>(v >> 64));
}

// Readers never reserve room for more sets than this before reading them.
constexpr std::size_t MAX_PRERESERVED_SETS = 32768;

}  // namespace

std::optional<std::uint8_t> U8SetIter::next() {
  if (lo_ != 0) {
    int bit = countr_zero128(lo_);
    lo_ &= lo_ - 1;
    return static_cast<std::uint8_t>(bit);
  }
  if (hi_ != 0) {
    int bit = countr_zero128(hi_);
    hi_ &= hi_ - 1;
    return static_cast<std::uint8_t>(128 + bit);
  }
  return std::nullopt;
}

U8Set U8Set::from_bytes(std::span<const std::uint8_t> bytes) {
  U8Set set;
  for (std::uint8_t b : bytes) set.insert(b);
  return set;
}

U8Set U8Set::from_bytes(std::string_view bytes) {
  return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

U8Set U8Set::from_range(std::uint8_t start, std::uint8_t end) {
  U8Set set;
  for (unsigned b = start; b <= end; ++b) set.insert(static_cast<std::uint8_t>(b));
  return set;
}

int U8Set::count() const { return popcount128(lo_) + popcount128(hi_); }

std::vector<std::uint8_t> U8Set::to_vec() const {
  std::vector<std::uint8_t> out;
  U8SetIter it = iter();
  while (auto b = it.next()) out.push_back(*b);
  return out;
}

std::string U8Set::debug_string() const {
  int n = count();
  if (n > 16) return "U8Set(" + std::to_string(n) + " bytes)";
  std::string out = "U8Set([";
  bool first = true;
  for (std::uint8_t b : to_vec()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  return out + "])";
}

void U8Set::write_record(RecordWriter& out) const {
  out.u128(lo_);
  out.u128(hi_);
}

Expected<U8Set, std::string> U8Set::read_record(RecordReader& in) {
  auto lo = in.u128();
  if (!lo) return Unexpected(std::move(lo.error()));
  auto hi = in.u128();
  if (!hi) return Unexpected(std::move(hi.error()));
  return U8Set(*lo, *hi);
}

void U8Set::write_records(std::span<const U8Set> sets, RecordWriter& out) {
  out.u64(sets.size());
  for (const U8Set& set : sets) set.write_record(out);
}

Expected<std::vector<U8Set>, std::string> U8Set::read_records(RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<U8Set> sets;
  sets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, MAX_PRERESERVED_SETS)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto set = read_record(in);
    if (!set) return Unexpected(std::move(set.error()));
    sets.push_back(*set);
  }
  return sets;
}

Expected<U8Set, std::string> U8Set::from_json(std::string_view text) {
  return json::read_document(text, json::read_u8set);
}

namespace json {

Expected<U8Set, std::string> read_u8set(const Value& value) {
  auto fields = struct_fields(value, "struct U8Set", {"lo", "hi"});
  if (!fields) return Unexpected(std::move(fields.error()));
  auto lo_bits = unsigned_integer(*(*fields)[0], ~u128{0}, "u128");
  if (!lo_bits) return Unexpected(std::move(lo_bits.error()));
  auto hi_bits = unsigned_integer(*(*fields)[1], ~u128{0}, "u128");
  if (!hi_bits) return Unexpected(std::move(hi_bits.error()));
  return U8Set(*lo_bits, *hi_bits);
}

}  // namespace json
}  // namespace quenlor::base

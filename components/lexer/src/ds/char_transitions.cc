// Sorted byte-transition lists: bisection lookup, insert-or-replace with an
// append fast path (builders usually add bytes in increasing order), and the
// stored forms.
#include "quenlor/lexer/char_transitions.h"

#include <algorithm>

#include "ds/json_forms.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint64_t MAX_ENTRIES = 256;

template <typename Entries>
auto lower_bound_byte(Entries& entries, std::uint8_t byte) {
  return std::lower_bound(entries.begin(), entries.end(), byte,
                          [](const CharTransition& e, std::uint8_t b) { return e.byte < b; });
}

}  // namespace

std::optional<std::uint32_t> CharTransitions::get(std::uint8_t byte) const {
  auto it = lower_bound_byte(entries_, byte);
  if (it == entries_.end() || it->byte != byte) return std::nullopt;
  return it->target;
}

std::optional<std::uint32_t> CharTransitions::insert(std::uint8_t byte, std::uint32_t target) {
  if (entries_.empty() || byte > entries_.back().byte) {
    entries_.push_back({byte, target});
    return std::nullopt;
  }
  auto it = lower_bound_byte(entries_, byte);
  if (it != entries_.end() && it->byte == byte) {
    return std::exchange(it->target, target);
  }
  entries_.insert(it, {byte, target});
  return std::nullopt;
}

void CharTransitions::write_record(base::RecordWriter& out) const {
  out.u64(entries_.size());
  for (const CharTransition& e : entries_) {
    out.u8(e.byte);
    out.u32(e.target);
  }
}

Expected<CharTransitions, std::string> CharTransitions::read_record(base::RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  if (*count > MAX_ENTRIES) {
    return Unexpected("CharTransitions has " + std::to_string(*count) + " entries; at most 256 are possible");
  }
  std::vector<CharTransition> entries;
  entries.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto byte = in.u8();
    if (!byte) return Unexpected(std::move(byte.error()));
    auto target = in.u32();
    if (!target) return Unexpected(std::move(target.error()));
    entries.push_back({*byte, *target});
  }
  return CharTransitions(std::move(entries));
}

Expected<CharTransitions, std::string> CharTransitions::from_json(std::string_view text) {
  return json::read_document(text, json::read_char_transitions);
}

namespace json {

Expected<CharTransitions, std::string> read_char_transitions(const Value& value) {
  auto fields = struct_fields(value, "struct CharTransitions", {"entries"});
  if (!fields) return Unexpected(std::move(fields.error()));
  const Value* list = (*fields)[0];
  if (list->kind != Value::Kind::Array) return Unexpected(invalid_type(*list, "a sequence"));
  if (list->items.size() > MAX_ENTRIES) {
    return Unexpected("CharTransitions has " + std::to_string(list->items.size()) +
                      " entries; at most 256 are possible");
  }
  std::vector<CharTransition> entries;
  for (const Value& pair : list->items) {
    if (pair.kind != Value::Kind::Array) return Unexpected(invalid_type(pair, "a tuple of size 2"));
    if (pair.items.size() != 2) {
      return Unexpected("invalid length " + std::to_string(pair.items.size()) + ", expected a tuple of size 2");
    }
    auto byte = unsigned_integer(pair.items[0], 0xFF, "u8");
    if (!byte) return Unexpected(std::move(byte.error()));
    auto target = unsigned_integer(pair.items[1], 0xFFFFFFFFu, "u32");
    if (!target) return Unexpected(std::move(target.error()));
    entries.push_back({static_cast<std::uint8_t>(*byte), static_cast<std::uint32_t>(*target)});
  }
  return CharTransitions(std::move(entries));
}

}  // namespace json
}  // namespace quenlor::lexer

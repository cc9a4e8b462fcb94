// Reading helpers for the table's record forms. Nested readers throw
// `RecordError` at the first malformed value; each public `read_record`
// catches it at its boundary and returns the message, so nothing partial
// survives and no exception leaves the table code. Sequence counts never size
// an allocation by themselves: at most 1 MiB worth of elements is reserved
// ahead and the rest grows as elements actually arrive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/glr/table/action.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::glr::record_io {

struct RecordError {
  std::string message;
};

template <typename T>
T take(Expected<T, std::string> value) {
  if (!value) throw RecordError{std::move(value.error())};
  return std::move(*value);
}

inline std::uint8_t read_u8(base::RecordReader& in) { return take(in.u8()); }
inline std::uint32_t read_u32(base::RecordReader& in) { return take(in.u32()); }
inline std::uint64_t read_u64(base::RecordReader& in) { return take(in.u64()); }

inline bool read_bool(base::RecordReader& in) {
  const std::uint8_t byte = read_u8(in);
  if (byte > 1) throw RecordError{invalid_value_message(byte, "a boolean")};
  return byte == 1;
}

inline bool read_option_tag(base::RecordReader& in) {
  const std::uint8_t byte = read_u8(in);
  if (byte > 1) throw RecordError{invalid_value_message(byte, "an option tag")};
  return byte == 1;
}

inline std::uint32_t read_variant(base::RecordReader& in, std::uint32_t count) {
  const std::uint32_t index = read_u32(in);
  if (index >= count) {
    throw RecordError{invalid_value_message(index, "variant index 0 <= i < " + std::to_string(count))};
  }
  return index;
}

template <typename T>
void reserve_bounded(std::vector<T>& out, std::uint64_t count) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  const std::size_t cap = std::max<std::size_t>(1, kBudget / sizeof(T));
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cap)));
}

// A u64 count, then that many items as `read_item` reads them.
template <typename ReadItem>
auto read_counted(base::RecordReader& in, ReadItem&& read_item) {
  const std::uint64_t count = read_u64(in);
  std::vector<decltype(read_item(in))> out;
  reserve_bounded(out, count);
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(read_item(in));
  return out;
}

inline std::vector<std::uint32_t> read_u32_list(base::RecordReader& in) { return read_counted(in, read_u32); }

inline void write_u32_list(base::RecordWriter& out, const std::vector<std::uint32_t>& values) {
  out.u64(values.size());
  for (std::uint32_t v : values) out.u32(v);
}

inline void write_string(base::RecordWriter& out, const std::string& text) {
  out.u64(text.size());
  for (char c : text) out.u8(static_cast<std::uint8_t>(c));
}

inline std::string read_string(base::RecordReader& in) {
  const std::uint64_t count = read_u64(in);
  if (count > in.remaining()) throw RecordError{base::RecordReader::UNEXPECTED_END};
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(static_cast<char>(read_u8(in)));
  return out;
}

// Runs a throwing reader and turns its failure into an error value.
template <typename F>
auto catch_record_error(F&& read) -> Expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (RecordError& error) {
    return Unexpected<std::string>(std::move(error.message));
  }
}

// A grammar rule's record: u32 lhs, then its symbols as (u32 kind, u32 id).
void write_rule(base::RecordWriter& out, const grammar::Rule& rule);
grammar::Rule read_rule(base::RecordReader& in);

// The four trailing fields of a table record (forwarded shifts, control and
// skip terminals, wide frontiers), shared by the plain and compact forms.
void write_table_tail(base::RecordWriter& out, const GLRTable& t);
void read_table_tail(base::RecordReader& in, GLRTable& t);

// Reads one action; throws on failure.
Action read_action(base::RecordReader& in);

}  // namespace quenlor::glr::record_io

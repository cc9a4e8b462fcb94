// Methods the two state classes share: masks, commits and the read-only
// queries, which only differ in the record type. A record holds the library
// state in `state`, the handle of its constraint (or dynamic union) in
// `constraint`, `max_token_id` and its borrow flag.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/state.h"

namespace quenlor::python {

// Zeroed words for `bits` mask bits; a size that cannot be allocated is a
// MemoryError, never the end of the process.
inline std::vector<std::uint32_t> zeroed_mask_words(std::uint64_t bits) {
  std::vector<std::uint32_t> words;
  try {
    words.assign(bits / 32 + (bits % 32 != 0 ? 1 : 0), 0u);
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  return words;
}

// Runs a query of a state. A parser resource limit the query reaches (a deep
// stack, a step budget) is the library's State error for it, raised as
// ValueError; the state is only read, so it stays usable. Invariant failures
// pass on to the panic exception.
template <typename F>
auto run_state_query(F&& query) -> std::invoke_result_t<F> {
  auto result = catch_compilation_resource_limit(std::forward<F>(query));
  if (!result) throw ApiError(parser_resource_limit_error(std::move(result).error()));
  if constexpr (!std::is_void_v<std::invoke_result_t<F>>) return *std::move(result);
}

// Fills the caller's buffer in place. The library refuses a buffer shorter
// than the mask length and leaves it untouched; that is a caller mistake,
// raised as ValueError naming the words needed.
template <typename State, typename Constraint>
void fill_caller_mask(const State& state, const Constraint& constraint, std::span<std::uint32_t> words) {
  run_state_query([&] {
    if (fill_mask(state, words).has_value()) {
      throw nb::value_error(("mask needs at least " + std::to_string(mask_len(constraint)) + " packed words").c_str());
    }
  });
}

template <typename Record>
void state_fill_mask(const Record& self, nb::handle bitmask) {
  BorrowFlag::Shared borrow(self.borrow);
  MaskBuffer buffer(bitmask);
  fill_caller_mask(*self.state, *self.constraint, buffer.words());
}

// A new boolean mask of `size` tokens (max_token_id + 1 when None).
template <typename Record>
nb::object state_mask(const Record& self, nb::handle size_arg) {
  BorrowFlag::Shared borrow(self.borrow);
  std::optional<std::uint64_t> size;
  if (!size_arg.is_none()) size = convert_argument("size", [&] { return to_size(size_arg); });
  const std::uint64_t bits = resolved_mask_size(self.max_token_id, size);
  std::vector<std::uint32_t> words = zeroed_mask_words(bits);
  fill_caller_mask(*self.state, *self.constraint, words);
  return words_to_bool_array(words, bits);
}

template <typename Record>
void state_commit_token(Record& self, nb::handle token) {
  BorrowFlag::Exclusive borrow(self.borrow);
  const std::uint32_t id = convert_argument("token_id", [&] { return to_token_id(token); });
  if (std::optional<Error> failure = commit_token(*self.state, id)) throw ApiError(std::move(*failure));
}

template <typename Record>
void state_commit_bytes(Record& self, nb::handle data) {
  BorrowFlag::Exclusive borrow(self.borrow);
  const std::string bytes = convert_argument("data", [&] { return to_bytes(data); });
  if (std::optional<Error> failure = commit_bytes(*self.state, std::string_view(bytes))) {
    throw ApiError(std::move(*failure));
  }
}

// `forced`, `is_accepting` and `is_rejected`; each takes a shared borrow.
template <typename Record, typename Class>
void def_state_queries(Class& cls) {
  cls.def(
         "forced",
         [](const Record& self) {
           BorrowFlag::Shared borrow(self.borrow);
           nb::list ids;
           for (const std::uint32_t id : run_state_query([&] { return forced(*self.state); })) ids.append(id);
           return ids;
         },
         nb::sig("def forced(self)"))
      .def(
          "is_accepting",
          [](const Record& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return run_state_query([&] { return is_accepting(*self.state); });
          },
          nb::sig("def is_accepting(self)"))
      .def(
          "is_rejected",
          [](const Record& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return is_rejected(*self.state);
          },
          nb::sig("def is_rejected(self)"));
}

}  // namespace quenlor::python

// Pieces the two state classes share: the zeroed word buffer behind
// `mask` and the read-only queries, which only differ in the record type.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/state/constraint_state.h"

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
// stack, a step budget) is a State error worded as a commit's, raised as
// ValueError; the state is only read, so it stays usable. Invariant failures
// pass on to the panic exception.
template <typename F>
auto run_state_query(F&& query) -> std::invoke_result_t<F> {
  auto result = catch_compilation_resource_limit(std::forward<F>(query));
  if (!result) throw ApiError(Error::state(std::string(runtime::kParserResourceLimit) + std::move(result).error()));
  if constexpr (!std::is_void_v<std::invoke_result_t<F>>) return *std::move(result);
}

// `forced`, `is_accepting` and `is_rejected` of a record whose `state`
// answers them; each takes a shared borrow.
template <typename Record, typename Class>
void def_state_queries(Class& cls) {
  cls.def(
         "forced",
         [](const Record& self) {
           BorrowFlag::Shared borrow(self.borrow);
           nb::list ids;
           for (const std::uint32_t id : run_state_query([&] { return self.state->forced(); })) ids.append(id);
           return ids;
         },
         nb::sig("def forced(self)"))
      .def(
          "is_accepting",
          [](const Record& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return run_state_query([&] { return self.state->is_accepting(); });
          },
          nb::sig("def is_accepting(self)"))
      .def(
          "is_rejected",
          [](const Record& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return self.state->is_rejected();
          },
          nb::sig("def is_rejected(self)"));
}

}  // namespace quenlor::python

// Pieces the two state classes share: the zeroed word buffer behind
// `mask` and the read-only queries, which only differ in the record type.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "convert.h"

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

// `forced`, `is_accepting` and `is_rejected` of a record whose `state`
// answers them; each takes a shared borrow.
template <typename Record, typename Class>
void def_state_queries(Class& cls) {
  cls.def(
         "forced",
         [](const Record& self) {
           BorrowFlag::Shared borrow(self.borrow);
           nb::list ids;
           for (const std::uint32_t id : self.state->forced()) ids.append(id);
           return ids;
         },
         nb::sig("def forced(self)"))
      .def(
          "is_accepting",
          [](const Record& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return self.state->is_accepting();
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

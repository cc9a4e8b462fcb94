// Records behind the module's Python classes and their registration.
//
// Each Python instance holds one record plus its borrow flag. Records hold
// library values by shared handle, so objects made from one another (exact
// tokens from a vocabulary, say) stay valid in any order of collection.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "convert.h"
#include "public_api.h"

namespace quenlor::python {

struct PyVocab {
  std::vector<std::uint32_t> llama_cpp_end_token_ids;  // ascending
  Vocab vocab;
  mutable BorrowFlag borrow;
};

struct PyExactToken {
  ExactToken token;
  mutable BorrowFlag borrow;
};

struct PyExactTokens {
  ExactTokens tokens;
  mutable BorrowFlag borrow;
};

// The three option enumerations share one shape: a single member byte.
struct PyOptimization {
  std::uint8_t value;
};
struct PyBoundaryTriggerDetail {
  std::uint8_t value;
};
struct PyParserBackend {
  std::uint8_t value;
};

// Registration, in the module's fixed order; each appends to __all__.
void register_exact_tokens(nb::module_ module);
void register_option_enums(nb::module_ module);
void register_parser_backend(nb::module_ module);
void register_vocab(nb::module_ module);
// Builds `_internal` and attaches it to `module`.
void add_internal_module(nb::module_ module);

// Assembles BuildOptions from the Python option values (each may be None):
// end tokens as a sequence of ids, an Optimization and a ParserBackend.
BuildOptions options(nb::handle end_tokens, nb::handle optimization, nb::handle backend);

}  // namespace quenlor::python

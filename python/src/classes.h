// Records behind the module's Python classes and their registration.
//
// Each Python instance holds one record plus its borrow flag. Records hold
// library values by shared handle, so objects made from one another (exact
// tokens from a vocabulary, say) stay valid in any order of collection.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "convert.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "quenlor/state.h"
#include "quenlor/unlinked.h"
#include "quenlor/vocabulary.h"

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

struct PyGrammar;
// A bound slot value: a nested description or exact tokens.
using PyBinding = std::variant<std::shared_ptr<const PyGrammar>, ExactToken, ExactTokens>;

struct PyGrammar {
  // Held by pointer so that library descriptions can borrow the text while
  // the Python object lives, whatever happens to this record.
  std::shared_ptr<const std::string> source;
  std::map<std::string, PyBinding> bindings;
  std::uint8_t kind;  // 0 EBNF, 1 Lark, 2 QLOR, 3 JSON Schema
};

// An unlinked constraint; every `bind` makes a new one.
struct PyUnlinkedConstraint {
  std::shared_ptr<const UnlinkedConstraint> value;
  mutable BorrowFlag borrow;
};

struct PyConstraint {
  std::shared_ptr<const runtime::Constraint> constraint;
  std::uint32_t max_token_id;
  mutable BorrowFlag borrow;
};

// The handle is declared first so that the state, which refers into the
// constraint, is destroyed before it.
struct PyConstraintState {
  std::shared_ptr<const runtime::Constraint> constraint;
  StateHandle state;
  std::uint32_t max_token_id;
  mutable BorrowFlag borrow;
};

// A `DynamicConstraint` shared by every state started from it.
struct PyDynamicConstraint {
  std::shared_ptr<const runtime::DynamicConstraint> constraint;
  std::uint32_t max_token_id;
  mutable BorrowFlag borrow;
};

// The union's handle is declared first so that the state, whose alternatives
// refer into it, is destroyed before it.
struct PyDynamicConstraintState {
  std::shared_ptr<const runtime::DynamicConstraint> constraint;
  DynamicStateHandle state;
  std::uint32_t max_token_id;
  mutable BorrowFlag borrow;
};

// The `Vocab` behind a Python argument; TypeError for any other object.
const PyVocab& to_vocab(nb::handle value);

// Compiles a grammar description with the interpreter lock released; a
// library error is raised as ValueError.
nb::object compile_grammar(const PyGrammar& grammar, const PyVocab& vocab, BuildOptions build);

// A load's `data` (exactly bytes; TypeError naming `data` otherwise) copied
// out, and its optional `vocab` (TypeError for anything but a Vocab).
std::vector<std::uint8_t> load_bytes_argument(nb::handle data);
std::optional<Vocab> optional_vocab_argument(nb::handle vocab_arg);

// Wraps a compiled constraint for Python.
nb::object wrap_constraint(std::shared_ptr<const runtime::Constraint> constraint);
// Links an unlinked constraint with the interpreter lock released; a
// library error is raised as ValueError.
nb::object link_unlinked(const PyUnlinkedConstraint& unlinked, BuildOptions build);

// Registration, in the module's fixed order; each appends to __all__.
void register_grammar(nb::module_ module);
void register_unlinked_constraint(nb::module_ module);
void register_exact_tokens(nb::module_ module);
void register_option_enums(nb::module_ module);
void register_parser_backend(nb::module_ module);
// `_internal.ParserProgram`.
void register_parser_program(nb::module_ module);
void register_vocab(nb::module_ module);
void register_vocab_partition(nb::module_ module);
void register_constraint(nb::module_ module);
void register_dynamic_constraint(nb::module_ module);
// Builds `_internal` and attaches it to `module`.
void add_internal_module(nb::module_ module);

// The byte of a BoundaryTriggerDetail argument; 255 for None.
std::uint8_t boundary_trigger_byte(nb::handle boundary_trigger);

// Assembles BuildOptions from the Python option values (each may be None):
// end tokens as a sequence of ids, an Optimization and a ParserBackend.
BuildOptions options(nb::handle end_tokens, nb::handle optimization, nb::handle backend);

}  // namespace quenlor::python

// The Python `Grammar`: grammar text of one kind plus bound slots; rebuilt
// into a library description for every bind and compile.
#include <string>
#include <utility>

#include "classes.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar.h"

namespace quenlor::python {
namespace {

nb::object make_grammar(std::uint8_t kind, nb::handle source, const char* argument) {
  std::string text = convert_argument(argument, [&] { return to_text(source); });
  return nb::cast(PyGrammar{std::make_shared<const std::string>(std::move(text)), {}, kind});
}

GrammarSourceKind library_kind(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return GrammarSourceKind::Ebnf;
    case 1:
      return GrammarSourceKind::Lark;
    case 2:
      return GrammarSourceKind::Qlor;
    default:
      return GrammarSourceKind::JsonSchema;
  }
}

Result<Grammar> to_library_grammar(const PyGrammar& grammar) {
  Grammar result(library_kind(grammar.kind), *grammar.source);
  for (const auto& [name, value] : grammar.bindings) {
    Result<Grammar> bound = Unexpected(Error::compilation(""));
    if (const auto* nested = std::get_if<std::shared_ptr<const PyGrammar>>(&value)) {
      Result<Grammar> child = to_library_grammar(**nested);
      if (!child) return child;
      bound = result.bind(name, std::move(*child));
    } else if (const auto* token = std::get_if<ExactToken>(&value)) {
      bound = result.bind(name, *token);
    } else {
      bound = result.bind(name, std::get<ExactTokens>(value));
    }
    if (!bound) return bound;
    result = std::move(*bound);
  }
  return result;
}

nb::object bind(const PyGrammar& self, nb::handle name_arg, nb::handle value) {
  std::string name = convert_argument("name", [&] { return to_text(name_arg); });
  if (self.bindings.contains(name)) {
    throw nb::value_error(("external " + debug_quote(name) + " was bound more than once").c_str());
  }
  PyBinding binding;
  if (nb::isinstance<PyGrammar>(value)) {
    binding = std::make_shared<const PyGrammar>(nb::cast<const PyGrammar&>(value));
  } else if (nb::isinstance<PyExactToken>(value)) {
    binding = nb::cast<const PyExactToken&>(value).token;
  } else if (nb::isinstance<PyExactTokens>(value)) {
    binding = nb::cast<const PyExactTokens&>(value).tokens;
  } else {
    throw nb::type_error("Grammar.bind accepts Grammar, ExactToken, or ExactTokens");
  }
  PyGrammar candidate{self.source, self.bindings, self.kind};
  candidate.bindings.emplace(std::move(name), std::move(binding));
  unwrap(to_library_grammar(candidate));
  return nb::cast(std::move(candidate));
}

nb::object compile(const PyGrammar& self, nb::handle vocab_arg, nb::handle end_tokens, nb::handle optimization,
                   nb::handle boundary_trigger) {
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  BuildOptions build = options(end_tokens, optimization, nb::none());
  build.boundary_trigger = boundary_trigger_byte(boundary_trigger);
  return compile_grammar(self, vocab, std::move(build));
}

nb::object compile_unlinked(const PyGrammar& self, nb::handle vocab_arg, nb::handle boundary_trigger) {
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  BuildOptions build;
  build.boundary_trigger = boundary_trigger_byte(boundary_trigger);
  Grammar library = unwrap(to_library_grammar(self));
  Vocab shared = vocab.vocab;
  std::shared_ptr<const std::string> source = self.source;  // keeps the text alive without the GIL
  Result<UnlinkedConstraint> compiled = without_gil([&] { return library.compile_unlinked_with(shared, build); });
  return nb::cast(PyUnlinkedConstraint{std::make_shared<const UnlinkedConstraint>(unwrap(std::move(compiled))), {}});
}

}  // namespace

std::uint8_t boundary_trigger_byte(nb::handle boundary_trigger) {
  if (boundary_trigger.is_none()) return kBoundaryTriggerNotGiven;
  return convert_argument("boundary_trigger", [&] {
    if (!nb::isinstance<PyBoundaryTriggerDetail>(boundary_trigger)) {
      throw nb::type_error(
          ("'" + std::string(Py_TYPE(boundary_trigger.ptr())->tp_name) + "' object is not an option member").c_str());
    }
    return nb::cast<const PyBoundaryTriggerDetail&>(boundary_trigger).value;
  });
}

nb::object compile_grammar(const PyGrammar& grammar, const PyVocab& vocab, BuildOptions build) {
  Grammar library = unwrap(to_library_grammar(grammar));
  Vocab shared = vocab.vocab;
  std::shared_ptr<const std::string> source = grammar.source;  // keeps the text alive without the GIL
  Result<std::shared_ptr<const runtime::Constraint>> compiled =
      without_gil([&] { return compile_shared(library, shared, std::move(build)); });
  return wrap_constraint(unwrap(std::move(compiled)));
}

void register_grammar(nb::module_ module) {
  nb::class_<PyGrammar>(module, "Grammar", nb::is_final(), nb::type_slots(no_constructor_slots),
                        "Immutable grammar description with source-grammar or exact-token bindings.\n\n"
                        "bind returns another description. compile produces a complete runnable\n"
                        "Constraint; compile_unlinked intentionally preserves unresolved slots.")
      .def_static(
          "from_ebnf", [](nb::handle source) { return make_grammar(0, source, "source"); },
          nb::arg("source").none(), nb::sig("def from_ebnf(source)"), "Create a grammar from EBNF source text.")
      .def_static(
          "from_lark", [](nb::handle source) { return make_grammar(1, source, "source"); },
          nb::arg("source").none(), nb::sig("def from_lark(source)"), "Create a grammar from Lark source text.")
      .def_static(
          "from_qlor", [](nb::handle source) { return make_grammar(2, source, "source"); },
          nb::arg("source").none(), nb::sig("def from_qlor(source)"),
          "Create a grammar from native QLOR source text.")
      .def_static(
          "from_json_schema",
          [](nb::handle schema) {
            if (PyUnicode_Check(schema.ptr())) return make_grammar(3, schema, "schema");
            nb::object text = nb::module_::import_("json").attr("dumps")(schema);
            return make_grammar(3, text, "schema");
          },
          nb::arg("schema").none(), nb::sig("def from_json_schema(schema)"),
          "Create a grammar from JSON Schema text or a JSON-serializable object.")
      .def("bind", &bind, nb::arg("name").none(), nb::arg("value").none(), nb::sig("def bind(self, name, value)"),
           "Return a new description with one declared slot bound. No compilation occurs.")
      .def("compile", &compile, nb::arg("vocab").none(), nb::kw_only(), nb::arg("end_tokens").none() = nb::none(),
           nb::arg("optimization").none() = nb::none(), nb::arg("boundary_trigger").none() = nb::none(),
           nb::sig("def compile(self, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)"),
           "Compile a closed, immediately runnable constraint for this vocabulary.\n\n"
           "end_tokens are reserved generation controls, allowed only at acceptance.\n"
           "Their policy is not inherited when the result is later embedded as a child.")
      .def("compile_unlinked", &compile_unlinked, nb::arg("vocab").none(), nb::kw_only(),
           nb::arg("boundary_trigger").none() = nb::none(),
           nb::sig("def compile_unlinked(self, vocab, *, boundary_trigger=None)"),
           "Compile reusable machinery while preserving unresolved grammar/token slots.")
      .attr("__module__") = "quenlor";
  append_to_all(module, "Grammar");
}

}  // namespace quenlor::python

// `_internal.ParserProgram`: a parser given as POP/READ/PUSH stack templates
// in JSON, validated once and compiled against vocabularies with one lexer
// pattern per terminal. Only argument conversion lives here.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "quenlor/parser_program.h"

namespace quenlor::python {
namespace {

struct PyParserProgram {
  std::shared_ptr<const template_parser::ParserProgram> program;
  std::size_t terminal_count = 0;
};

constexpr const char* kDoc =
    "Immutable, validated acyclic parser program described by JSON-compatible\n"
    "POP/READ/PUSH phase graphs. It can be compiled with multiple vocabularies.";

void construct(PyParserProgram* self, nb::handle definition) {
  std::string text;
  if (PyUnicode_Check(definition.ptr())) {
    text = to_text(definition);
  } else {
    nb::object dumped = nb::module_::import_("json").attr("dumps")(definition);
    text = convert_argument("definition", [&] { return to_text(dumped); });
  }
  if (text.size() > template_parser::kMaxParserDefinitionBytes) {
    throw nb::value_error("parser definition exceeds the 64 MiB JSON input limit");
  }
  Expected<std::shared_ptr<const template_parser::ParserProgram>, std::string> program =
      without_gil([&] { return template_parser::read_parser_program(text); });
  if (!program) throw nb::value_error(program.error().c_str());
  const std::size_t count = template_parser::terminal_count(**program);
  new (self) PyParserProgram{std::move(*program), count};
}

nb::object compile(const PyParserProgram& self, nb::handle vocab_arg, nb::handle patterns, nb::handle ignore_terminal,
                   nb::handle end_tokens, nb::handle optimization) {
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  std::optional<std::uint32_t> ignore;
  if (!ignore_terminal.is_none()) ignore = convert_argument("ignore_terminal", [&] { return to_token_id(ignore_terminal); });
  BuildOptions build = options(end_tokens, optimization, nb::none());
  if (optimization.is_none()) build.optimization = Optimization::Balanced;

  template_parser::LexerDefinition lexer;
  lexer.ignore_terminal = ignore;
  lexer.patterns.reserve(self.terminal_count);
  nb::iterator items = nb::iter(patterns);
  while (true) {
    PyObject* raw = PyIter_Next(items.ptr());
    if (raw == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    nb::object item = nb::steal(raw);
    if (lexer.patterns.size() == self.terminal_count) {
      throw nb::value_error("too many terminal patterns for the parser definition");
    }
    if (PyBytes_Check(item.ptr())) {
      lexer.patterns.push_back(template_parser::TerminalPattern::literal(
          std::string(PyBytes_AS_STRING(item.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())))));
    } else if (PyUnicode_Check(item.ptr())) {
      lexer.patterns.push_back(template_parser::TerminalPattern::regex(to_text(item), true));
    } else {
      throw nb::type_error("a terminal pattern must be bytes (literal) or str (regex)");
    }
  }
  BorrowFlag::Shared borrow(vocab.borrow);
  Vocab shared = vocab.vocab;
  std::shared_ptr<const template_parser::ParserProgram> program = self.program;
  Result<std::shared_ptr<const runtime::Constraint>> compiled = without_gil([&] {
    return template_parser::compile_parser_program(*program, std::move(lexer), shared, std::move(build));
  });
  return wrap_constraint(unwrap(std::move(compiled)));
}

}  // namespace

void register_parser_program(nb::module_ module) {
  nb::class_<PyParserProgram>(module, "ParserProgram", nb::is_final(), kDoc)
      .def("__init__", &construct, nb::arg("definition").none(), nb::sig("def __init__(self, definition)"))
      .def_prop_ro("terminal_count", [](const PyParserProgram& self) { return self.terminal_count; })
      .def("compile", &compile, nb::arg("vocab").none(), nb::arg("terminal_patterns").none(), nb::kw_only(),
           nb::arg("ignore_terminal").none() = nb::none(), nb::arg("end_tokens").none() = nb::none(),
           nb::arg("optimization").none() = nb::none(),
           nb::sig("def compile(self, vocab, terminal_patterns, *, ignore_terminal=None, end_tokens=None, "
                   "optimization=None)"))
      .attr("__module__") = "quenlor._internal";
  append_to_all(module, "ParserProgram");
}

}  // namespace quenlor::python

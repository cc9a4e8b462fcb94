// The parser-definition JSON reader and the program validation behind
// `_internal.ParserProgram`: any text either reads and validates or gives a
// message, and a valid small program compiles against a tiny vocabulary.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "quenlor/constraint.h"
#include "quenlor/parser_program.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tp = quenlor::template_parser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quenlor::fuzz::run_guarded([&] {
    auto program = tp::read_parser_program(text);
    if (!program || tp::terminal_count(**program) > 8) return;
    static const quenlor::Vocab vocab = quenlor::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "("}, {4, ")"}});
    tp::LexerDefinition lexer;
    for (std::size_t i = 0; i < tp::terminal_count(**program); ++i) {
      lexer.patterns.push_back(i % 2 ? tp::TerminalPattern::literal(std::string(1, static_cast<char>('a' + i)))
                                     : tp::TerminalPattern::regex("[()]"));
    }
    quenlor::BuildOptions options;
    options.optimization = quenlor::Optimization::Balanced;
    auto compiled = tp::compile_parser_program(**program, lexer, vocab, options);
    if (!compiled) quenlor::fuzz::check_error(compiled.error());
  });
  return 0;
}

// The static road of a parser program; not built yet.
#include "template_parser/static_compile/compile.h"

#include "template_parser/program.h"

namespace quenlor::template_parser::static_compile {

Result<runtime::Constraint> compile(const ParserProgram&, lexer::Tokenizer, std::optional<std::uint32_t>,
                                    const vocab::Vocab&, std::vector<runtime::SpecialTokenTerminal>) {
  return Unexpected(Error::compilation("the static road of parser programs is not built yet"));
}

}  // namespace quenlor::template_parser::static_compile

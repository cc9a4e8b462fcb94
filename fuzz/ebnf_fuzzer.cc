// The EBNF front end and the lowering of what it accepts.
#include "front_end.h"
#include "quenlor/grammar/ebnf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text;
  if (!quenlor::fuzz::front_end_text(data, size, text)) return 0;
  quenlor::fuzz::run_guarded([&] { quenlor::fuzz::lower_parsed(quenlor::grammar::parse_ebnf_to_named(text)); });
  return 0;
}

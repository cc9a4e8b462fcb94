// The Lark front end (compressed and uncompressed forms) and the lowering of
// what it accepts.
#include "front_end.h"
#include "quenlor/grammar/lark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text;
  if (!quenlor::fuzz::front_end_text(data, size, text)) return 0;
  quenlor::fuzz::run_guarded([&] {
    quenlor::fuzz::lower_parsed(quenlor::grammar::parse_lark_to_named(text));
    (void)quenlor::grammar::parse_lark_to_named_uncompressed(text);
  });
  return 0;
}

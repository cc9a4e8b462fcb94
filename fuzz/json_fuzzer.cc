// The JSON reader and the readers of the stored lexer values built on it:
// bit sets, byte sets and transition lists.
#include <string_view>

#include "ds/json_value.h"
#include "fuzz_support.h"
#include "quenlor/lexer/bitset.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/u8set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lexer = quenlor::lexer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quenlor::fuzz::run_guarded([&] {
    (void)lexer::json::parse(text);
    (void)lexer::BitSet::from_json(text);
    (void)lexer::U8Set::from_json(text);
    (void)lexer::CharTransitions::from_json(text);
  });
  return 0;
}

// The JSON reader and the readers built on it: bit sets, byte sets,
// transition lists, DFAs, lexer expressions and whole flat grammars.
#include <string_view>

#include "fuzz_support.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/json_value.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/base/u8set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = quenlor::base;
  namespace lexer = quenlor::lexer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quenlor::fuzz::run_guarded([&] {
    (void)base::json::parse(text);
    (void)base::BitSet::from_json(text);
    (void)base::U8Set::from_json(text);
    (void)lexer::CharTransitions::from_json(text);
    (void)lexer::dfa_from_json(text);
    (void)lexer::expr_from_json(text);
    (void)quenlor::grammar::grammar_def_from_json(text);
  });
  return 0;
}

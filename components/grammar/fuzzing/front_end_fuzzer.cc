// libFuzzer target for the grammar text front ends: any UTF-8 text goes
// through QLOR (every entry point that takes only text), EBNF and Lark.
// Every outcome must be a grammar or a grammar error; resource limits and
// invariant failures surface as exceptions, which would be findings too
// except for the documented resource limits.
//
// The front ends take text from Python strings, so inputs that are not
// valid UTF-8 are skipped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grammar/flat/utf8_lossy.h"
#include "quenlor/grammar/ebnf.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/invariant/invariant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!quenlor::grammar::detail::is_valid_utf8(text)) return 0;
  try {
    (void)quenlor::grammar::from_qlor(text);
    (void)quenlor::grammar::external_declarations(text);
    (void)quenlor::grammar::special_token_ids(text);
    (void)quenlor::grammar::from_qlor_with_bindings_and_external_subgrammars(text, 1000, {}, {});
    (void)quenlor::grammar::parse_ebnf_to_named(text);
    (void)quenlor::grammar::parse_lark_to_named(text);
  } catch (const quenlor::CompilationResourceLimit&) {
    // Documented outcome for oversized input.
  }
  return 0;
}

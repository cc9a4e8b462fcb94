// The template-parser wire on hostile bytes: a "TPR7" body either decodes
// or gives its message; a decoded seed either installs on an empty
// constraint or gives its message. An installed parser encodes again: a
// flat parser to the very input (the form is canonical), a composed one to
// bytes that decode.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = quenlor::runtime::parser_backend::wire;
  const std::span<const std::uint8_t> input(data, size);
  quenlor::fuzz::run_guarded([&] {
    auto seed = wire::compact::decode(input);
    if (!seed) return;
    const bool composed = seed->composition.has_value();
    quenlor::runtime::Constraint target;
    if (!std::move(*seed).install(target)) return;
    const std::vector<std::uint8_t> again = wire::compact::encode(
        *target.template_parser, target.template_dfas_by_terminal, target.template_link_grammar.get());
    if (!composed && !std::equal(again.begin(), again.end(), input.begin(), input.end())) {
      quenlor::fuzz::finding("template wire", "a flat parser did not encode back to its bytes");
    }
    if (auto reread = wire::compact::decode(again); !reread) {
      quenlor::fuzz::finding("template wire", "re-encoded parser does not decode: " + reread.error());
    }
  });
  return 0;
}

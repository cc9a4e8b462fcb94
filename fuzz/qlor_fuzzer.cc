// The QLOR front end through every entry that takes text: plain, the
// declaration and special-token queries, and the bound form with every
// declared `extern token` bound and every `extern grammar` left open as a
// placeholder; the bound grammar is lowered. The declarations are read
// outside compile entries, so a resource limit they raise is a finding.
#include <optional>
#include <string>
#include <vector>

#include "front_end.h"
#include "quenlor/grammar/qlor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace grammar = quenlor::grammar;
  std::string_view text;
  if (!quenlor::fuzz::front_end_text(data, size, text)) return 0;
  quenlor::fuzz::run_guarded([&] {
    quenlor::fuzz::lower_parsed(grammar::from_qlor(text));
    (void)grammar::special_token_ids(text);
    // Binding checks read the declarations outside any compile entry.
    std::optional<quenlor::Expected<grammar::QlorExternalDeclarations, grammar::Error>> declared;
    quenlor::fuzz::at_api_entry([&] { declared.emplace(grammar::external_declarations(text)); });
    if (!*declared) return;
    std::vector<grammar::ExternalTerminalBinding> terminals;
    for (const std::string& name : (*declared)->terminal_names) terminals.push_back({name, {1, 2}});
    const std::uint32_t in_use[] = {1, 2, 1000};
    const auto bound = grammar::from_qlor_with_bindings_and_external_subgrammars(text, 1000, in_use, terminals);
    if (bound) (void)grammar::lower(bound->grammar);
  });
  return 0;
}

// The completion template: the completion domain characterized as terminal
// 0, compiled to a template automaton, specialized for commit, checked
// acyclic, split into its phases, and validated by compiling its admission
// domain (which is then dropped).
#include "quenlor/parser_dwa/templates/completion.h"

#include <map>

#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/parser_dwa/templates/template_domain.h"

namespace quenlor::parser_dwa::templates {

Expected<CommitTemplateDfas, std::string> compile_completion_template(const glr::GLRTable& table) {
  const Settings settings = Settings::read();
  auto domain = characterize_completion_domain(table, settings);
  if (!domain) return Unexpected(std::move(domain).error());
  std::optional<DFA> dfa;
  {
    std::map<std::uint32_t, TerminalCharacterization> map;
    map.emplace(0, std::move(*domain));
    auto [templates, profile] = Templates::from_characterizations_with_outputs(map, true, settings);
    auto found = templates.dfas.find(0);
    if (found == templates.dfas.end()) return Unexpected(std::string("missing completion template"));
    dfa = std::move(found->second);
  }
  const DFA specialized = specialize_template_dfa_defaults_for_commit_determinized(*dfa, settings);
  dfa.reset();
  if (!specialized.compute_is_acyclic()) return Unexpected(std::string("completion template is cyclic"));
  std::optional<CommitTemplateDfas> split = try_split_commit_template_dfas(specialized, settings);
  if (!split) return Unexpected(std::string("completion relation violates the POP/READ/PUSH phase discipline"));
  if (auto checked = TemplateDomain::compile(*split); !checked) return Unexpected(std::move(checked).error());
  return std::move(*split);
}

}  // namespace quenlor::parser_dwa::templates

// The non-generic pieces of the parser action providers: symbol debug text,
// global nonterminal ids and the value rules of the traversal's switches.
#include "quenlor/glr/parser/provider.h"

#include <cctype>
#include <string_view>

namespace quenlor::glr {

std::string scoped_symbol_debug_string(const ScopedParserSymbol& symbol) {
  if (const auto* t = std::get_if<scoped::Terminal>(&symbol)) {
    return "Terminal { component: " + std::to_string(t->component) + ", terminal: " + std::to_string(t->terminal) +
           " }";
  }
  if (const auto* e = std::get_if<scoped::Entry>(&symbol)) return "Entry { link: " + std::to_string(e->link) + " }";
  return "Finish { component: " + std::to_string(std::get<scoped::Finish>(symbol).component) + " }";
}

Expected<std::uint32_t, std::string> scoped_provider_nonterminal(
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>& ids, std::uint32_t component,
    std::uint32_t nonterminal) {
  const auto found = ids.find({component, nonterminal});
  if (found != ids.end()) return found->second;
  if (ids.size() > 0xFFFFFFFFull) return Unexpected(std::string("scoped provider nonterminal coordinate overflow"));
  const auto id = static_cast<std::uint32_t>(ids.size());
  ids.emplace(std::pair{component, nonterminal}, id);
  return id;
}

bool provider_reduction_policy_value(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string_view text = *value;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string lowered;
  for (char c : text) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

bool provider_light_start_policy(const std::optional<std::string>& value) {
  return !value || *value == "1" || *value == "true";
}

}  // namespace quenlor::glr

// Composition helpers of the table model: the child-table checks that give a
// finished child's return pop, and the markers kept on the augmented start's
// display name (see quenlor/glr/table/compose.h for the layout).
#include "quenlor/glr/table/compose.h"

#include <vector>

namespace quenlor::glr {
namespace {

const std::string* augmented_start_name(const GLRTable& table) {
  if (table.rules.empty()) return nullptr;
  const std::uint32_t start = table.rules.front().lhs;
  return start < table.nonterminal_display_names.size() ? &table.nonterminal_display_names[start] : nullptr;
}

std::string_view without_nullable_marker(std::string_view name) {
  if (name.ends_with(compose::kNullableStartMarker)) name.remove_suffix(compose::kNullableStartMarker.size());
  return name;
}

// Optional "+", then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_token_id(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string symbols_debug(const std::vector<grammar::Symbol>& symbols) {
  std::string out = "[";
  for (const grammar::Symbol& symbol : symbols) {
    out += (out.size() > 1 ? ", " : "") + std::string(symbol.is_nonterminal() ? "Nonterminal(" : "Terminal(") +
           std::to_string(symbol.id) + ")";
  }
  return out + "]";
}

}  // namespace

bool GLRTable::embedded_start_nullable() const {
  const std::string* name = augmented_start_name(*this);
  return name != nullptr && name->ends_with(compose::kNullableStartMarker);
}

void GLRTable::set_embedded_start_nullable(bool nullable) {
  auto* name = const_cast<std::string*>(augmented_start_name(*this));
  if (name == nullptr) return;
  if (name->ends_with(compose::kNullableStartMarker)) name->resize(name->size() - compose::kNullableStartMarker.size());
  if (nullable) name->append(compose::kNullableStartMarker);
}

std::vector<std::uint32_t> GLRTable::embedded_end_token_ids() const {
  std::vector<std::uint32_t> ids;
  const std::string* name = augmented_start_name(*this);
  if (name == nullptr) return ids;
  const std::string_view rest = without_nullable_marker(*name);
  const std::size_t at = rest.rfind(compose::kEndTokenIdsMarker);
  if (at == std::string_view::npos) return ids;
  std::string_view list = rest.substr(at + compose::kEndTokenIdsMarker.size());
  while (true) {
    const std::size_t comma = list.find(',');
    if (const auto id = parse_token_id(list.substr(0, comma))) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return ids;
}

namespace compose {

Expected<std::uint32_t, std::string> accept_state(std::span<const ActionRow> rows) {
  std::uint32_t found = 0;
  std::uint32_t state = 0;
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    const Action* action = rows[s].get(kEndOfInput);
    if (action != nullptr && action->kind() == Action::kAccept) {
      if (found++ == 0) state = s;
    }
  }
  if (found != 1) {
    return Unexpected("standalone child table must have exactly one EOF accept state, found " +
                      std::to_string(found));
  }
  return state;
}

Expected<std::uint32_t, std::string> subgrammar_child_return_pop(const GLRTable& table,
                                                                 std::span<const grammar::Rule> rules) {
  if (rules.empty()) return Unexpected(std::string("standalone child table contains no augmented-start rule"));
  const auto& rhs = rules.front().rhs;
  if (rhs.size() != 1 || !rhs[0].is_nonterminal()) {
    return Unexpected("standalone child augmented-start rule must contain exactly one nonterminal, found " +
                      symbols_debug(rhs));
  }
  auto accepting = accept_state(table.action);
  if (!accepting) return Unexpected(std::move(accepting).error());
  const GotoTarget* go = table.goto_.empty() ? nullptr : table.goto_[0].get(rhs[0].id);
  if (go == nullptr) return Unexpected(std::string("child start row has no goto for its root nonterminal"));
  if (go->target != *accepting) {
    return Unexpected("child root goto targets state " + std::to_string(go->target) + ", expected accept state " +
                      std::to_string(*accepting));
  }
  return go->replace ? 1u : 2u;
}

}  // namespace compose
}  // namespace quenlor::glr

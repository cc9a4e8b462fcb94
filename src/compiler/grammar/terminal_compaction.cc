// Terminal compaction, the last step of every transform chain.
//
// After the rewrites some terminals are no longer referenced and some may be
// indistinguishable. Compaction keeps exactly the terminals the rules, the
// ignore terminal, the direct-regular automaton and open slots can meet,
// merges those with the same identity (definition, ignore role, partition,
// residual class), renumbers them densely in ascending old position and
// rewrites every reference. Afterwards every terminal's own id is its position. The common
// case (nothing to change) costs one pass over the references and touches
// nothing.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "compiler/grammar/transforms.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {
namespace {

using grammar::Terminal;

// Whether two definitions are equal but for their ids: the variants'
// defaulted equality with the id left out.
bool same_definition(const Terminal::Value& a, const Terminal::Value& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        const V& y = std::get<V>(b);
        if constexpr (std::is_same_v<V, Terminal::Literal>) {
          return x.bytes == y.bytes;
        } else if constexpr (std::is_same_v<V, Terminal::Pattern>) {
          return x.pattern == y.pattern && x.utf8 == y.utf8;
        } else if constexpr (std::is_same_v<V, Terminal::Expr>) {
          return x.expr == y.expr;
        } else {
          return x.token_ids == y.token_ids;
        }
      },
      a);
}

// What two terminals must share to merge. The definition is the grammar's
// own (compared without its id, never copied: an expression terminal is a
// whole tree); the grammar's terminals stay in place while a key lives.
struct TerminalIdentity {
  const Terminal::Value* definition = nullptr;
  bool is_ignore = false;
  std::optional<std::string> partition;
  std::optional<std::uint32_t> residual_class;

  friend bool operator==(const TerminalIdentity& a, const TerminalIdentity& b) {
    return a.is_ignore == b.is_ignore && a.partition == b.partition && a.residual_class == b.residual_class &&
           same_definition(*a.definition, *b.definition);
  }

  template <typename H>
  friend H AbslHashValue(H h, const TerminalIdentity& key) {
    h = H::combine(std::move(h), key.definition->index(), key.is_ignore, key.partition, key.residual_class);
    return std::visit(
        [&](const auto& v) -> H {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Terminal::Literal>) {
            return H::combine(std::move(h), v.bytes);
          } else if constexpr (std::is_same_v<V, Terminal::Pattern>) {
            return H::combine(std::move(h), v.pattern, v.utf8);
          } else if constexpr (std::is_same_v<V, Terminal::Expr>) {
            return H::combine(std::move(h), v.expr.stable_hash());
          } else {
            return H::combine(std::move(h), v.token_ids);
          }
        },
        *key.definition);
  }
};

void set_terminal_id(Terminal& terminal, std::uint32_t id) {
  std::visit([&](auto& v) { v.id = id; }, terminal.value);
}

TerminalIdentity identity_of(const GrammarDef& grammar, std::uint32_t position) {
  TerminalIdentity key{&grammar.terminals[position].value, grammar.ignore_terminal == position, std::nullopt,
                       std::nullopt};
  if (const auto it = grammar.lexer_partitions.find(position); it != grammar.lexer_partitions.end()) {
    key.partition = it->second;
  }
  if (const auto it = grammar.residual_isolation_classes.find(position);
      it != grammar.residual_isolation_classes.end()) {
    key.residual_class = it->second;
  }
  return key;
}

template <typename V>
std::map<std::uint32_t, V> remap_consistent(const std::map<std::uint32_t, V>& entries,
                                             const std::map<std::uint32_t, std::uint32_t>& old_to_new,
                                             const char* what) {
  std::map<std::uint32_t, V> out;
  for (const auto& [old_id, value] : entries) {
    const auto mapped = old_to_new.find(old_id);
    if (mapped == old_to_new.end()) continue;
    const auto [it, inserted] = out.emplace(mapped->second, value);
    if (!inserted && it->second != value) {
      if constexpr (std::is_same_v<V, std::string>) {
        fail_internal_invariant(std::string("terminal compaction merged terminals from distinct ") + what + " " +
                                it->second + " and " + value);
      } else {
        fail_internal_invariant(std::string("terminal compaction merged distinct ") + what + " " +
                                std::to_string(it->second) + " and " + std::to_string(value));
      }
    }
  }
  return out;
}

}  // namespace

bool compact_unused_terminals(GrammarDef& grammar) {
  const std::size_t n = grammar.terminals.size();
  std::vector<bool> used(n, false);
  for (const Rule& rule : grammar.rules) {
    for (const Symbol& symbol : rule.rhs) {
      if (!symbol.is_terminal()) continue;
      if (symbol.id >= n) {
        fail_internal_invariant("terminal id " + std::to_string(symbol.id) +
                                " referenced by a rule but missing from grammar.terminals");
      }
      used[symbol.id] = true;
    }
  }
  if (grammar.ignore_terminal) {
    if (*grammar.ignore_terminal >= n) {
      fail_internal_invariant("ignore terminal id " + std::to_string(*grammar.ignore_terminal) +
                              " missing from grammar.terminals");
    }
    used[*grammar.ignore_terminal] = true;
  }
  if (!grammar.kept_special_tokens.empty()) {
    for (std::size_t position = 0; position < n; ++position) {
      const auto* special = grammar.terminals[position].as<Terminal::SpecialToken>();
      if (special == nullptr) continue;
      for (const std::uint32_t id : special->token_ids) {
        if (grammar.kept_special_tokens.contains(id)) used[position] = true;
      }
    }
  }
  if (grammar.direct_regular_automaton) {
    for (const auto& state : grammar.direct_regular_automaton->states) {
      for (const auto& [terminal, targets] : state.transitions) {
        if (terminal >= n) {
          fail_internal_invariant("direct regular terminal id " + std::to_string(terminal) +
                                  " missing from grammar.terminals");
        }
        used[terminal] = true;
      }
    }
  }

  // Fast path: all used, ids equal positions, identities pairwise distinct.
  bool unchanged = std::all_of(used.begin(), used.end(), [](bool u) { return u; });
  for (std::size_t position = 0; unchanged && position < n; ++position) {
    unchanged = grammar.terminals[position].id() == position;
  }
  if (unchanged) {
    absl::flat_hash_map<TerminalIdentity, std::uint32_t> seen;
    for (std::uint32_t position = 0; unchanged && position < n; ++position) {
      unchanged = seen.emplace(identity_of(grammar, position), position).second;
    }
    if (unchanged) return false;
  }

  absl::flat_hash_map<TerminalIdentity, std::uint32_t> kept_ids;
  std::map<std::uint32_t, std::uint32_t> old_to_new;
  std::vector<Terminal> kept;
  for (std::uint32_t position = 0; position < n; ++position) {
    if (!used[position]) continue;
    const auto [it, inserted] =
        kept_ids.emplace(identity_of(grammar, position), static_cast<std::uint32_t>(kept.size()));
    if (inserted) {
      kept.push_back(grammar.terminals[position]);
      set_terminal_id(kept.back(), it->second);
    }
    old_to_new.emplace(position, it->second);
  }

  for (Rule& rule : grammar.rules) {
    for (Symbol& symbol : rule.rhs) {
      if (!symbol.is_terminal()) continue;
      const auto it = old_to_new.find(symbol.id);
      QUENLOR_INVARIANT(it != old_to_new.end(), "used terminal must have been assigned a compacted id");
      symbol.id = it->second;
    }
  }
  if (grammar.direct_regular_automaton) {
    for (auto& state : grammar.direct_regular_automaton->states) {
      std::map<std::uint32_t, std::vector<std::uint32_t>> transitions;
      for (auto& [terminal, targets] : state.transitions) {
        const auto it = old_to_new.find(terminal);
        QUENLOR_INVARIANT(it != old_to_new.end(), "direct regular terminal must have been assigned a compacted id");
        auto& joined = transitions[it->second];
        joined.insert(joined.end(), targets.begin(), targets.end());
      }
      for (auto& [terminal, targets] : transitions) {
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      }
      state.transitions = std::move(transitions);
    }
  }
  grammar.terminals = std::move(kept);
  if (grammar.ignore_terminal) grammar.ignore_terminal = old_to_new.at(*grammar.ignore_terminal);

  // Names: the entry of the highest old id wins a merge (ascending walk).
  std::map<std::uint32_t, std::string> names;
  for (auto& [old_id, name] : grammar.terminal_names) {
    const auto it = old_to_new.find(old_id);
    if (it != old_to_new.end()) names[it->second] = std::move(name);
  }
  grammar.terminal_names = std::move(names);
  grammar.lexer_partitions = remap_consistent(grammar.lexer_partitions, old_to_new, "lexer partitions");
  grammar.residual_isolation_classes =
      remap_consistent(grammar.residual_isolation_classes, old_to_new, "residual isolation classes");
  return true;
}

}  // namespace quenlor::compiler::transforms

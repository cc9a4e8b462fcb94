// Commit in the scoped coordinate of a composed constraint, and the exact
// path's view of a scoped map; see scoped_commit.h.
#include "runtime/commit/scoped_commit.h"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/tokenizer_scan.h"

namespace quenlor::runtime::commit {
namespace {

// A scoped match from a leaf's: its end state and terminal in scoped ids.
std::optional<lexer::TokenizerMatch> scoped_match(const Constraint& constraint, std::size_t leaf,
                                                  const lexer::TokenizerMatch& m) {
  const std::optional<std::uint32_t> end = constraint.recursive_tokenizer_scoped_state(leaf, m.end_state);
  const std::optional<std::uint32_t> terminal = constraint.recursive_terminal_scoped_id(leaf, m.id);
  if (!end || !terminal) return std::nullopt;
  return lexer::TokenizerMatch{*terminal, m.width, *end};
}

// The union's first state of each leaf (see the header).
std::vector<std::uint64_t> union_leaf_bases(const Constraint& constraint, const RecursiveParserLayout& layout) {
  std::vector<std::uint64_t> bases;
  bases.reserve(layout.leaves.size());
  for (const RecursiveParserLeafLayout& leaf : layout.leaves) {
    const Constraint* at = &constraint;
    std::uint64_t base = 0;
    for (const std::uint32_t index : leaf.component_path) {
      QUENLOR_INVARIANT(at->composition.static_dynamic_overlay && index < at->composition.static_dynamic_overlay->segmented_parser_components.size(),
                        "scoped leaf path leaves its composition");
      const SegmentedParserComponent& component = at->composition.static_dynamic_overlay->segmented_parser_components[index];
      base += 1 + std::uint64_t{component.tokenizer_state_offset};
      at = component.constraint.get();
    }
    bases.push_back(base);
  }
  return bases;
}

struct UnionCoordinate {
  const Constraint& constraint;
  std::vector<std::uint64_t> bases;
  std::uint32_t outer_terminals = 0;

  std::uint32_t state(std::uint32_t scoped) const {
    if (constraint.recursive_tokenizer_is_reset_state(scoped)) return 0;
    const auto leaf_local = constraint.recursive_tokenizer_leaf_state(scoped);
    const Constraint* leaf = leaf_local ? constraint.recursive_leaf_constraint(leaf_local->first) : nullptr;
    if (leaf == nullptr || leaf_local->second >= leaf->tokenizer->num_states() ||
        bases[leaf_local->first] + leaf_local->second >= constraint.tokenizer->num_states()) {
      fail_internal_invariant("scoped tokenizer state " + std::to_string(scoped) + " has no state in the offset union");
    }
    return static_cast<std::uint32_t>(bases[leaf_local->first] + leaf_local->second);
  }
  std::uint32_t terminal(std::uint32_t scoped) const {
    return scoped >= outer_terminals ? scoped - outer_terminals : scoped;
  }
  glr::TerminalsDisallowed record(const glr::TerminalsDisallowed& scoped) const {
    if (scoped.kind() == glr::TerminalsDisallowed::Kind::Empty) return scoped;
    glr::TerminalMap out;
    scoped.for_each_group([&](std::uint32_t s, glr::TerminalSetRef terminals) {
      auto& into = out[state(s)];
      for (std::size_t i = 0; i < terminals.size(); ++i) into.insert(terminal(terminals[i]));
    });
    return glr::TerminalsDisallowed::from_map(std::move(out));
  }
};

// The inverse of UnionCoordinate: the union's states and terminals in the
// scoped coordinate.
struct ScopedCoordinate {
  const Constraint& constraint;
  const RecursiveParserLayout& layout;
  std::vector<std::uint64_t> bases;

  // None for the union's root.
  std::optional<std::uint32_t> state(std::uint32_t u) const {
    if (u == 0) return std::nullopt;
    const auto after = std::upper_bound(bases.begin(), bases.end(), std::uint64_t{u});
    const Constraint* leaf = after == bases.begin() ? nullptr
                                                    : constraint.recursive_leaf_constraint(after - bases.begin() - 1);
    const std::size_t i = static_cast<std::size_t>(after - bases.begin()) - 1;
    const std::optional<std::uint32_t> scoped =
        leaf != nullptr && u - bases[i] < leaf->tokenizer->num_states()
            ? constraint.recursive_tokenizer_scoped_state(i, static_cast<std::uint32_t>(u - bases[i]))
            : std::nullopt;
    if (!scoped) fail_internal_invariant("offset union state " + std::to_string(u) + " has no scoped state");
    return scoped;
  }
  glr::TerminalsDisallowed record(const glr::TerminalsDisallowed& exact) const {
    if (exact.kind() == glr::TerminalsDisallowed::Kind::Empty) return exact;
    glr::TerminalMap out;
    exact.for_each_group([&](std::uint32_t u, glr::TerminalSetRef terminals) {
      // The root is never an end state; a group there stands with the root leaf.
      const std::optional<std::uint32_t> s = state(u);
      auto& into = out[s ? *s : constraint.recursive_tokenizer_reset_state(0).value_or(0)];
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        const std::uint32_t t = terminals[i];
        into.insert(t < layout.total_leaf_terminals ? t + layout.outer_terminal_count : t);
      }
    });
    return glr::TerminalsDisallowed::from_map(std::move(out));
  }
};

template <typename Coordinate>
ParserGss with_records(const ParserGss& stacks, const Coordinate& coordinate) {
  if (stacks.all_accs_satisfy([](const glr::DisallowAlternatives& acc) { return acc.is_unguarded(); })) return stacks;
  return stacks.apply<glr::DisallowAlternatives>([&](const glr::DisallowAlternatives& acc) {
    return *acc.map_records([&](const glr::TerminalsDisallowed& record) -> std::optional<glr::TerminalsDisallowed> {
      return coordinate.record(record);
    });
  });
}

}  // namespace

std::uint32_t scoped_terminal_count(const Constraint& constraint) {
  if (const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref()) {
    const std::uint64_t total = std::uint64_t{layout->outer_terminal_count} + layout->total_leaf_terminals;
    if (total <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(total);
  }
  return parser_terminal_count(constraint);
}

base::BitSet scoped_future_terminals(const Constraint& constraint, std::uint32_t state) {
  RecursiveFutureTerminals futures = constraint.recursive_tokenizer_future_scoped_terminals(state);
  if (const base::BitSet* const* held = std::get_if<const base::BitSet*>(&futures)) return **held;
  if (base::BitSet* owned = std::get_if<base::BitSet>(&futures)) return std::move(*owned);
  return base::BitSet(scoped_terminal_count(constraint));
}

bool is_scoped_reset_state(const Constraint& constraint, std::uint32_t state) {
  return constraint.recursive_tokenizer_is_reset_state(state);
}

bool is_scoped_ignore_terminal(const Constraint& constraint, std::uint32_t terminal) {
  const auto leaf_local = constraint.recursive_terminal_leaf_local(terminal);
  if (!leaf_local) return false;
  const Constraint* leaf = constraint.recursive_leaf_constraint(leaf_local->first);
  return leaf != nullptr && leaf->ignore_terminal == leaf_local->second;
}

bool execute_scoped_tokenizer_reusable(const Constraint& constraint, std::span<const std::uint8_t> bytes,
                                       std::uint32_t start, ReusableTokenizerExecScratch& scratch) {
  const auto leaf_local = constraint.recursive_tokenizer_leaf_state(start);
  if (!leaf_local) return false;
  const Constraint* leaf = constraint.recursive_leaf_constraint(leaf_local->first);
  if (leaf == nullptr || !execute_tokenizer_reusable(*leaf, bytes, leaf_local->second, scratch)) return false;
  // A leaf's scoped states keep its order: they are its own plus an offset.
  for (std::uint32_t& s : scratch.states) {
    const std::optional<std::uint32_t> scoped = constraint.recursive_tokenizer_scoped_state(leaf_local->first, s);
    if (!scoped) return false;
    s = *scoped;
  }
  for (lexer::TokenizerMatch& m : scratch.matches) {
    const std::optional<lexer::TokenizerMatch> scoped = scoped_match(constraint, leaf_local->first, m);
    if (!scoped) return false;
    m = *scoped;
  }
  return true;
}

lexer::TokenizerExecResult execute_scoped_tokenizer_small(const Constraint& constraint,
                                                          std::span<const std::uint8_t> bytes, std::uint32_t start) {
  const auto leaf_local = constraint.recursive_tokenizer_leaf_state(start);
  const Constraint* leaf = leaf_local ? constraint.recursive_leaf_constraint(leaf_local->first) : nullptr;
  if (leaf == nullptr) return {};
  const lexer::TokenizerExecResult own = execute_tokenizer_from_state_small(*leaf, bytes, leaf_local->second);
  lexer::TokenizerExecResult out;
  for (const std::uint32_t e : own.end_states) {
    const std::optional<std::uint32_t> scoped = constraint.recursive_tokenizer_scoped_state(leaf_local->first, e);
    if (!scoped) return {};
    if (std::find(out.end_states.begin(), out.end_states.end(), *scoped) == out.end_states.end()) {
      out.end_states.push_back(*scoped);
    }
  }
  for (const lexer::TokenizerMatch& m : own.matches) {
    const std::optional<lexer::TokenizerMatch> scoped = scoped_match(constraint, leaf_local->first, m);
    if (!scoped) return {};
    const auto it = std::find_if(out.matches.begin(), out.matches.end(),
                                 [&](const lexer::TokenizerMatch& o) { return o.id == scoped->id; });
    if (it != out.matches.end() && scoped->width >= it->width) {
      *it = *scoped;
    } else {
      out.matches.push_back(*scoped);
    }
  }
  return out;
}

bool for_each_scoped_reset_part(const Constraint& constraint, const ParserGss& stacks,
                                absl::FunctionRef<void(std::uint32_t, ParserGss)> f) {
  std::optional<RecursiveLeafGraphs> parts = constraint.partition_recursive_parser_gss_by_active_leaf(stacks);
  if (!parts) return false;
  for (auto& [leaf, part] : *parts) {
    const std::optional<std::uint32_t> reset = constraint.recursive_tokenizer_reset_state(leaf);
    if (!reset) return false;
    f(*reset, std::move(part));
  }
  return true;
}

ParserStateMap exact_path_state_map(const Constraint& constraint, const ParserStateMap& scoped) {
  const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref();
  QUENLOR_INVARIANT(layout != nullptr, "a scoped composition has its layout");
  const UnionCoordinate coordinate{constraint, union_leaf_bases(constraint, *layout), layout->outer_terminal_count};
  ParserStateMap out;
  for (const auto& [state, stacks] : scoped) out.merge_insert(coordinate.state(state), with_records(stacks, coordinate));
  return out;
}

ParserStateMap scoped_state_map_from_exact_path(const Constraint& constraint, const ParserStateMap& exact) {
  const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref();
  QUENLOR_INVARIANT(layout != nullptr, "a scoped composition has its layout");
  const ScopedCoordinate coordinate{constraint, *layout, union_leaf_bases(constraint, *layout)};
  ParserStateMap out;
  for (const auto& [state, stacks] : exact) {
    ParserGss moved = with_records(stacks, coordinate);
    if (const std::optional<std::uint32_t> scoped = coordinate.state(state)) {
      out.merge_insert(*scoped, std::move(moved));
      continue;
    }
    const bool routed = for_each_scoped_reset_part(
        constraint, moved, [&](std::uint32_t reset, ParserGss part) { out.merge_insert(reset, std::move(part)); });
    if (!routed) fail_internal_invariant(std::string(kResetRoutingFailed));
  }
  return out;
}

}  // namespace quenlor::runtime::commit

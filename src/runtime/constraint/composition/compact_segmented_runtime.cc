// The parser of a composed constraint as commit and masks drive it; see the
// query block of constraint.h.
//
// Two forms answer the same queries. A template parser whose program carries
// composition data runs on its composition provider, which takes outer
// terminals and, from the terminal count on, scoped terminals (the views).
// Without one, the compact form builds a table-backed provider over the
// layout's leaves per call, on the caller's stack; a constraint that passed
// the predicate always has the layout and the provider, so failing to build
// either is an invariant failure.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/composition.h"

namespace quenlor::runtime {
namespace {

using glr::ParserGss;
using parser_backend::TemplateCompositionProvider;

// The composition provider of a composed template parser, when there is one.
std::optional<TemplateCompositionProvider> template_form(const Constraint& constraint) {
  const TemplateParser* parser = constraint.template_parser.get();
  if (parser == nullptr || parser->composition == nullptr) return std::nullopt;
  return TemplateCompositionProvider{*parser, *parser->composition};
}

template <typename P>
ParserGss closed_over_controls(const P& provider, const ParserGss& stacks) {
  return glr::close_provider_control_stacks_budgeted(provider, stacks, glr::kProviderControlClosureBudget);
}

template <typename P>
ParserGss advance_and_close(const P& provider, const ParserGss& stacks, const typename P::Symbol& symbol) {
  return closed_over_controls(provider, glr::advance_provider_traversal(provider, stacks, symbol, false).stacks);
}

template <typename P>
bool finished(const P& provider, const ParserGss& stacks, const typename P::Symbol& end) {
  if (stacks.is_empty()) return false;
  return glr::advance_provider_traversal(provider, closed_over_controls(provider, stacks), end, true).accepted;
}

using CompactProvider = glr::DisjointComponentActionProvider<RecursiveSegmentedParserTables>;
using glr::ScopedParserSymbol;

// Runs `f` on the compact provider of a constraint that passed the
// predicate, with the parser symbols of its terminals; the layout and the
// provider live for the call.
template <typename F>
auto with_compact_form(const Constraint& constraint, F&& f) {
  const Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> built =
      constraint.build_recursive_parser_layout_root_expanded();
  if (!built) fail_internal_invariant("validated recursive compact parser metadata: " + built.error());
  const RecursiveParserLayout& layout = **built;
  const RecursiveSegmentedParserTables tables{&constraint, &layout};
  Expected<CompactProvider, std::string> provider =
      CompactProvider::with_state_offsets(tables, layout.links, layout.leaf_state_offsets);
  if (!provider) fail_internal_invariant("validated compact segmented parser metadata: " + provider.error());
  const RecursiveExplicitControlTable controls = recursive_explicit_control_table(layout.terminal_targets);
  const auto symbols = [&](std::uint32_t terminal, ScopedParserSymbols& out) {
    return constraint.recursive_parser_symbols_for_runtime_terminal(controls, terminal, out);
  };
  return f(*provider, symbols);
}

const ScopedParserSymbol kEndOfInputSymbol = glr::scoped::Terminal{0, glr::kEndOfInput};

}  // namespace

bool uses_scoped_state_coordinate(const Constraint& constraint) {
  if (!constraint.composition.static_dynamic_overlay || !template_form(constraint) ||
      !constraint.uses_compact_segmented_parser_runtime()) {
    return false;
  }
  // Every composition with a boundary shard runs in its layout's scoped
  // coordinate, whatever its shards' backends and its own runtime backend:
  // the offset union is the tests' reference only. So does an observed one
  // without a shard: its leaves run virtual runtimes, which the offset
  // union, a plain automaton, does not carry.
  if (constraint.composition.static_dynamic_overlay->recursive_static_observation != nullptr) return true;
  const auto& components = constraint.composition.static_dynamic_overlay->segmented_parser_components;
  return std::any_of(components.begin(), components.end(),
                     [](const SegmentedParserComponent& component) { return component.boundary.has_value(); });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Constraint::compact_segmented_parser_component(
    std::uint32_t state) const {
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  const Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> built =
      build_recursive_parser_layout_root_expanded();
  if (!built) fail_internal_invariant("validated recursive compact parser metadata: " + built.error());
  const RecursiveParserLayout& layout = **built;
  if (state >= layout.total_states) return std::nullopt;
  const auto& offsets = layout.leaf_state_offsets;
  const auto after = std::upper_bound(offsets.begin(), offsets.end(), state);
  if (after == offsets.begin()) return std::nullopt;
  const auto leaf = static_cast<std::size_t>(after - offsets.begin() - 1);
  if (leaf >= layout.leaves.size()) return std::nullopt;
  const std::uint32_t c = layout.leaves[leaf].top_component;
  if (c >= layout.component_offsets.size() || state < layout.component_offsets[c]) return std::nullopt;
  return std::pair(c, state - layout.component_offsets[c]);
}

std::optional<ParserGss> Constraint::advance_compact_segmented_parser(const ParserGss& stacks,
                                                                       std::uint32_t terminal) const {
  if (const std::optional<TemplateCompositionProvider> provider = template_form(*this)) {
    return advance_and_close(*provider, stacks, terminal);
  }
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto& symbols_of) {
    ScopedParserSymbols symbols;
    ParserGss result;
    if (!symbols_of(terminal, symbols)) return result;
    for (const ScopedParserSymbol& symbol : symbols) {
      ParserGss closed = advance_and_close(provider, stacks, symbol);
      if (closed.is_empty()) continue;
      result = result.is_empty() ? std::move(closed) : result.merge(closed);
    }
    return result;
  });
}

std::optional<ParserGss> Constraint::close_compact_segmented_parser(const ParserGss& stacks) const {
  if (const std::optional<TemplateCompositionProvider> provider = template_form(*this)) {
    return closed_over_controls(*provider, stacks);
  }
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto&) { return closed_over_controls(provider, stacks); });
}

std::optional<bool> Constraint::compact_segmented_parser_is_finished(const ParserGss& stacks) const {
  if (const std::optional<TemplateCompositionProvider> provider = template_form(*this)) {
    return finished(*provider, stacks, TemplateCompositionProvider::kCompletion);
  }
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  if (stacks.is_empty()) return false;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto&) {
    return finished(provider, stacks, kEndOfInputSymbol);
  });
}

std::optional<bool> Constraint::compact_segmented_parser_may_advance_on(const ParserGss& stacks,
                                                                        std::uint32_t terminal) const {
  if (const std::optional<TemplateCompositionProvider> provider = template_form(*this)) {
    return glr::stack_may_advance_on_with_provider(*provider, stacks, terminal);
  }
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto& symbols_of) {
    ScopedParserSymbols symbols;
    if (!symbols_of(terminal, symbols)) return false;
    return std::any_of(symbols.begin(), symbols.end(), [&](const ScopedParserSymbol& symbol) {
      return glr::stack_may_advance_on_with_provider(provider, stacks, symbol);
    });
  });
}

std::optional<base::BitSet> Constraint::compact_segmented_parser_admitted_terminals(
    const ParserGss& stacks, const base::BitSet& candidates) const {
  if (template_form(*this)) return template_parser->admitted(stacks, candidates);
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto& symbols_of) {
    std::vector<std::pair<std::uint32_t, ScopedParserSymbol>> pairs;
    ScopedParserSymbols symbols;
    for (const std::uint32_t t : candidates.to_u32_vec()) {
      if (!symbols_of(t, symbols)) continue;
      for (const ScopedParserSymbol& symbol : symbols) pairs.emplace_back(t, symbol);
    }
    base::BitSet admitted(candidates.len());
    glr::for_each_admitted_symbol_with_provider(provider, stacks, pairs, [&](std::uint32_t t) { admitted.set(t); });
    return admitted;
  });
}

std::optional<bool> Constraint::compact_segmented_parser_may_advance_on_any(const ParserGss& stacks,
                                                                            const base::BitSet& terminals) const {
  if (const std::optional<TemplateCompositionProvider> provider = template_form(*this)) {
    const std::vector<std::uint32_t> symbols = terminals.to_u32_vec();
    return glr::stack_may_advance_on_any_with_provider(*provider, stacks, std::span<const std::uint32_t>(symbols));
  }
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto& symbols_of) {
    std::vector<ScopedParserSymbol> all;
    ScopedParserSymbols symbols;
    for (const std::uint32_t t : terminals.to_u32_vec()) {
      if (symbols_of(t, symbols)) all.insert(all.end(), symbols.begin(), symbols.end());
    }
    return glr::stack_may_advance_on_any_with_provider(provider, stacks, std::span<const ScopedParserSymbol>(all));
  });
}

std::optional<bool> Constraint::compact_segmented_parser_may_advance_on_any_matching(
    const ParserGss& stacks, std::span<const std::uint32_t> terminals,
    absl::FunctionRef<bool(std::uint32_t)> filter) const {
  if (const std::optional<TemplateCompositionProvider> provider = template_form(*this)) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> candidates;
    for (std::uint32_t t : terminals) candidates.emplace_back(t, t);
    return glr::find_admitted_symbol_with_provider(*provider, stacks, candidates, filter).has_value();
  }
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  return with_compact_form(*this, [&](const CompactProvider& provider, const auto& symbols_of) {
    std::vector<std::pair<std::uint32_t, ScopedParserSymbol>> pairs;
    ScopedParserSymbols symbols;
    for (const std::uint32_t t : terminals) {
      if (!symbols_of(t, symbols)) continue;
      for (const ScopedParserSymbol& symbol : symbols) pairs.emplace_back(t, symbol);
    }
    return glr::find_admitted_symbol_with_provider(provider, stacks, pairs, filter).has_value();
  });
}

}  // namespace quenlor::runtime

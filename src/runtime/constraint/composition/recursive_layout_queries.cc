// The recursive layout queries of `Constraint` and the leaves' table source.
//
// A scoped id belongs to the last leaf whose offset is at most it (a binary
// search over the ascending offsets); ids below the first offset, past the
// totals or past their leaf's own count have no leaf.
#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime {
namespace {

using LeafLocal = std::pair<std::size_t, std::uint32_t>;

// The index of the last offset at most `id`.
std::optional<std::size_t> last_at_most(std::span<const std::uint32_t> offsets, std::uint32_t id) {
  const auto at = std::upper_bound(offsets.begin(), offsets.end(), id);
  if (at == offsets.begin()) return std::nullopt;
  return static_cast<std::size_t>(at - offsets.begin() - 1);
}

std::optional<std::uint32_t> checked_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
  const std::uint64_t sum = a + b + c;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

// The constraint at `path` below `root`; null when the path leaves the tree.
const Constraint* constraint_at(const Constraint& root, std::span<const std::uint32_t> path) {
  const Constraint* at = &root;
  for (std::uint32_t index : path) {
    if (!at->composition.static_dynamic_overlay || index >= at->composition.static_dynamic_overlay->segmented_parser_components.size()) {
      return nullptr;
    }
    at = at->composition.static_dynamic_overlay->segmented_parser_components[index].constraint.get();
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::uint32_t terminal_count(const Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->terminal_count;
  return constraint.retained_table().num_terminals;
}

// The component's own translation of (leaf below it, local id) for the
// root-scoped id `scoped`, one of its leaf's ids: `own` translates in a
// recursive component, `direct` answers for a component that is the leaf.
template <typename Find, typename Own, typename Direct>
std::optional<std::uint32_t> for_component(const Constraint& root, std::size_t component, std::uint32_t scoped,
                                           Find find, Own own, Direct direct) {
  const RecursiveParserLayout* layout = root.recursive_parser_layout_ref();
  const std::optional<LeafLocal> found = find(scoped);
  if (!layout || !found || found->first >= layout->leaves.size()) return std::nullopt;
  const std::vector<std::uint32_t>& path = layout->leaves[found->first].component_path;
  const auto& components = root.composition.static_dynamic_overlay->segmented_parser_components;
  if (path.empty() || path.front() != component || component >= components.size()) return std::nullopt;
  const Constraint* part = components[component].constraint.get();
  if (part == nullptr) return std::nullopt;
  if (part->uses_compact_segmented_parser_runtime()) {
    const RecursiveParserLayout* inner = part->recursive_parser_layout_ref();
    if (!inner) return std::nullopt;
    const std::span<const std::uint32_t> rest = std::span(path).subspan(1);
    for (std::size_t leaf = 0; leaf < inner->leaves.size(); ++leaf) {
      const std::vector<std::uint32_t>& candidate = inner->leaves[leaf].component_path;
      if (std::equal(candidate.begin(), candidate.end(), rest.begin(), rest.end())) {
        return own(*part, leaf, found->second);
      }
    }
    return std::nullopt;
  }
  if (path.size() == 1) return direct(*part, found->second);
  return std::nullopt;
}

}  // namespace

RecursiveExplicitControlTable recursive_explicit_control_table(
    const std::vector<absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>>& pairs) {
  RecursiveExplicitControlTable table(pairs.size());
  for (std::size_t t = 0; t < pairs.size(); ++t) {
    for (const auto& [scope, terminal] : pairs[t]) table[t].push_back(glr::scoped::Terminal{scope, terminal});
  }
  return table;
}

Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> Constraint::recursive_parser_layout() const {
  if (!uses_compact_segmented_parser_runtime()) return std::shared_ptr<const RecursiveParserLayout>();
  return build_recursive_parser_layout_root_expanded();
}

const RecursiveParserLayout* Constraint::recursive_parser_layout_ref() const {
  if (!uses_compact_segmented_parser_runtime()) return nullptr;
  if (const auto* held = composition.static_dynamic_overlay->recursive_parser_layout.get()) return held->get();
  Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> built =
      build_recursive_parser_layout_root_expanded();
  // The overlay's cell keeps the layout alive as long as this constraint.
  return built ? built->get() : nullptr;
}

Expected<std::shared_ptr<const RecursiveParserLayout>, std::string>
Constraint::recursive_parser_layout_for_pending_root() const {
  if (!composition.static_dynamic_overlay || composition.static_dynamic_overlay->segmented_parser_components.empty() ||
      composition.static_dynamic_overlay->segmented_parser_links.empty()) {
    return std::shared_ptr<const RecursiveParserLayout>();
  }
  return build_recursive_parser_layout_root_expanded();
}

const Constraint* Constraint::recursive_leaf_constraint(std::size_t leaf) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  if (!layout || leaf >= layout->leaves.size()) return nullptr;
  return constraint_at(*this, layout->leaves[leaf].component_path);
}

std::optional<LeafLocal> Constraint::recursive_parser_leaf_state(std::uint32_t scoped) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  if (!layout || scoped >= layout->total_states) return std::nullopt;
  const std::optional<std::size_t> leaf = last_at_most(layout->leaf_state_offsets, scoped);
  if (!leaf || *leaf >= layout->leaves.size()) return std::nullopt;
  const RecursiveParserLeafLayout& entry = layout->leaves[*leaf];
  if (scoped < entry.state_offset || scoped - entry.state_offset >= entry.state_count) return std::nullopt;
  return LeafLocal(*leaf, scoped - entry.state_offset);
}

std::optional<LeafLocal> Constraint::recursive_tokenizer_leaf_state(std::uint32_t scoped) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  if (!layout) return std::nullopt;
  if (scoped >= layout->total_tokenizer_states) {
    const auto local = composition.static_dynamic_overlay->recursive_virtual_tokenizer_states->local_state(scoped);
    if (!local) return std::nullopt;
    return LeafLocal(local->first, local->second);
  }
  const std::optional<std::size_t> leaf = last_at_most(layout->leaf_tokenizer_state_offsets, scoped);
  if (!leaf) return std::nullopt;
  const Constraint* constraint = recursive_leaf_constraint(*leaf);
  const std::uint32_t local = scoped - layout->leaf_tokenizer_state_offsets[*leaf];
  if (constraint == nullptr || local >= constraint->tokenizer->num_states()) return std::nullopt;
  return LeafLocal(*leaf, local);
}

std::optional<std::uint32_t> Constraint::recursive_tokenizer_scoped_state(std::size_t leaf,
                                                                          std::uint32_t local) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  const Constraint* constraint = recursive_leaf_constraint(leaf);
  if (!layout || constraint == nullptr || leaf >= layout->leaf_tokenizer_state_offsets.size()) return std::nullopt;
  const lexer::Tokenizer& tokenizer = *constraint->tokenizer;
  if (local < tokenizer.num_states()) return checked_sum(layout->leaf_tokenizer_state_offsets[leaf], local);
  // Past the physical states, only a state of a virtual runtime.
  if (!tokenizer.contains_runtime_state(local)) return std::nullopt;
  return composition.static_dynamic_overlay->recursive_virtual_tokenizer_states->scoped_state(layout->total_tokenizer_states,
                                                                                  leaf, local);
}

std::optional<std::uint32_t> Constraint::recursive_tokenizer_reset_state(std::size_t leaf) const {
  const Constraint* constraint = recursive_leaf_constraint(leaf);
  if (constraint == nullptr) return std::nullopt;
  return recursive_tokenizer_scoped_state(leaf, initial_tokenizer_state(*constraint));
}

bool Constraint::recursive_tokenizer_is_reset_state(std::uint32_t scoped) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  if (!layout || scoped >= layout->total_tokenizer_states) return false;
  const std::optional<LeafLocal> found = recursive_tokenizer_leaf_state(scoped);
  if (!found) return false;
  return found->second == initial_tokenizer_state(*recursive_leaf_constraint(found->first));
}

std::optional<std::uint32_t> Constraint::recursive_terminal_scoped_id(std::size_t leaf, std::uint32_t local) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  const Constraint* constraint = recursive_leaf_constraint(leaf);
  if (!layout || constraint == nullptr || leaf >= layout->leaf_terminal_offsets.size() ||
      local >= terminal_count(*constraint)) {
    return std::nullopt;
  }
  return checked_sum(layout->outer_terminal_count, layout->leaf_terminal_offsets[leaf], local);
}

std::optional<LeafLocal> Constraint::recursive_terminal_leaf_local(std::uint32_t scoped) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  if (!layout || scoped < layout->outer_terminal_count) return std::nullopt;
  const std::uint32_t inner = scoped - layout->outer_terminal_count;
  if (inner >= layout->total_leaf_terminals) return std::nullopt;
  const std::optional<std::size_t> leaf = last_at_most(layout->leaf_terminal_offsets, inner);
  if (!leaf) return std::nullopt;
  const Constraint* constraint = recursive_leaf_constraint(*leaf);
  const std::uint32_t local = inner - layout->leaf_terminal_offsets[*leaf];
  if (constraint == nullptr || local >= terminal_count(*constraint)) return std::nullopt;
  return LeafLocal(*leaf, local);
}

std::optional<std::uint32_t> Constraint::recursive_terminal_for_component(std::size_t component,
                                                                          std::uint32_t scoped) const {
  return for_component(
      *this, component, scoped, [&](std::uint32_t id) { return recursive_terminal_leaf_local(id); },
      [](const Constraint& part, std::size_t leaf, std::uint32_t local) {
        return part.recursive_terminal_scoped_id(leaf, local);
      },
      [](const Constraint& part, std::uint32_t local) -> std::optional<std::uint32_t> {
        if (local >= terminal_count(part)) return std::nullopt;
        return local;
      });
}

std::optional<std::uint32_t> Constraint::recursive_tokenizer_state_for_component(std::size_t component,
                                                                                 std::uint32_t scoped) const {
  return for_component(
      *this, component, scoped, [&](std::uint32_t id) { return recursive_tokenizer_leaf_state(id); },
      [](const Constraint& part, std::size_t leaf, std::uint32_t local) {
        return part.recursive_tokenizer_scoped_state(leaf, local);
      },
      [](const Constraint& part, std::uint32_t local) -> std::optional<std::uint32_t> {
        if (!part.tokenizer->contains_runtime_state(local)) return std::nullopt;
        return local;
      });
}

RecursiveFutureTerminals Constraint::recursive_tokenizer_future_scoped_terminals(std::uint32_t scoped) const {
  const RecursiveParserLayout* layout = recursive_parser_layout_ref();
  const std::optional<LeafLocal> found = recursive_tokenizer_leaf_state(scoped);
  if (!layout || !found) return std::monostate{};
  const bool physical = scoped < layout->total_tokenizer_states;
  if (physical && scoped >= layout->tokenizer_future_scoped.size()) return std::monostate{};
  const auto [leaf, local] = *found;
  const auto build = [&, leaf = leaf, local = local] {
    base::BitSet set(std::uint64_t{layout->outer_terminal_count} + layout->total_leaf_terminals);
    const Constraint& constraint = *recursive_leaf_constraint(leaf);
    const std::uint32_t count = terminal_count(constraint);
    const std::uint64_t base = std::uint64_t{layout->outer_terminal_count} + layout->leaf_terminal_offsets[leaf];
    for (std::uint32_t terminal : constraint.tokenizer->possible_future_terminals_iter(local)) {
      if (terminal < count && base + terminal < set.len()) set.set(base + terminal);
    }
    return set;
  };
  if (physical) return &layout->tokenizer_future_scoped[scoped].get_or_init(build);
  return build();
}

std::optional<RecursiveLeafGraphs> Constraint::partition_recursive_parser_gss_by_active_leaf(
    const glr::ParserGss& stacks) const {
  if (!uses_compact_segmented_parser_runtime()) return std::nullopt;
  RecursiveLeafGraphs parts;
  bool stray = false;
  stacks.for_each_top_value([&](std::uint32_t top) {
    if (stray) return;
    const std::optional<LeafLocal> found = recursive_parser_leaf_state(top);
    if (!found) {
      stray = true;
      return;
    }
    glr::ParserGss isolated = stacks.isolate(top);
    if (isolated.is_empty()) return;
    const auto entry = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == found->first; });
    if (entry == parts.end()) {
      parts.emplace_back(found->first, std::move(isolated));
    } else {
      entry->second = entry->second.merge(isolated);
    }
  });
  if (stray) return std::nullopt;
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return parts;
}

bool Constraint::recursive_parser_symbols_for_runtime_terminal(const RecursiveExplicitControlTable& table,
                                                               std::uint32_t terminal,
                                                               ScopedParserSymbols& out) const {
  out.clear();
  if (const std::optional<LeafLocal> local = recursive_terminal_leaf_local(terminal)) {
    out.push_back(glr::scoped::Terminal{static_cast<std::uint32_t>(local->first), local->second});
  }
  if (terminal < table.size()) {
    for (const glr::ScopedParserSymbol& symbol : table[terminal]) {
      if (std::find(out.begin(), out.end(), symbol) == out.end()) out.push_back(symbol);
    }
  }
  return !out.empty();
}

const glr::GLRTable* RecursiveSegmentedParserTables::component_table(std::uint32_t c) const {
  if (c >= layout->leaves.size()) return nullptr;
  const Constraint* leaf = constraint_at(*root, layout->leaves[c].component_path);
  if (leaf == nullptr || !leaf->table.table) return nullptr;
  return &*leaf->table.table;
}

std::optional<std::uint32_t> RecursiveSegmentedParserTables::component_ignore_terminal(std::uint32_t c) const {
  if (c >= layout->leaves.size()) return std::nullopt;
  const Constraint* leaf = constraint_at(*root, layout->leaves[c].component_path);
  if (leaf == nullptr || !leaf->ignore_terminal) return std::nullopt;
  if (!leaf->template_parser && !leaf->table.table) return std::nullopt;
  if (leaf->parser_skip_terminals().contains(*leaf->ignore_terminal)) return std::nullopt;
  return leaf->ignore_terminal;
}

}  // namespace quenlor::runtime

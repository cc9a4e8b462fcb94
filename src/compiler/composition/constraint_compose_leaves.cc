// Leaf possible matches and lexer facts: see constraint_compose_leaves.h.
// The union's state classes are built leaf by leaf from the leaves' TSID
// groups, so a union state belongs to exactly one class (two leaves landing
// on one state is refused); each leaf's weights are then re-addressed from
// its TSIDs and internal tokens to the union classes and token coordinates
// and joined per composed terminal.
#include "compiler/composition/constraint_compose_leaves.h"

#include <chrono>
#include <cstdio>

#include "compiler/switches.h"
#include "compiler/composition/token_coordinates.h"
#include "quenlor/artifact/compaction.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/elapsed.h"
#include "runtime/save/constraint_save.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::compiler::constraint_compose {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A one-terminal language without an ignore terminal may hold its terminal
// automaton's start weight as its possible matches (the tokens that stay
// inside the terminal), which is not the analysis's relation (the tokens
// whose bytes complete it, whatever follows): re-addressed into a union
// where other terminals follow, it would lose the tokens that complete the
// terminal and go on. Such a leaf is not prepared, and the union is analysed.
bool may_hold_terminal_automaton_matches(const runtime::Constraint& leaf) {
  return leaf.tokenizer->num_terminals() == 1 && !leaf.ignore_terminal;
}

bool leaf_is_prepared(const runtime::Constraint& leaf) {
  if (may_hold_terminal_automaton_matches(leaf)) return false;
  const lexer::Tokenizer& tokenizer = *leaf.tokenizer;
  const bool offsets_absent = leaf.static_tables.state_internal_tsid_offsets.empty() ||
                              (leaf.static_tables.state_internal_tsid_offsets.size() == 1 && leaf.static_tables.state_internal_tsid_offsets[0] == kNone);
  return leaf.static_tables.possible_matches_complete && tokenizer.virtual_unit_repeat() == nullptr &&
         tokenizer.virtual_repeat_intersections().empty() && tokenizer.virtual_residuals().empty() && offsets_absent &&
         leaf.static_tables.state_to_internal_tsid.size() == tokenizer.num_states();
}

// TSID k -> its raw states: the stored inverse, else the one the state map
// gives.
std::vector<std::vector<std::uint32_t>> tsid_groups(const runtime::Constraint& leaf) {
  if (leaf.static_tables.static_mask_tables && !leaf.static_tables.static_mask_tables->internal_tsid_to_states.empty()) {
    return leaf.static_tables.static_mask_tables->internal_tsid_to_states;
  }
  return runtime::save::internal_tsid_inverse(leaf.static_tables.state_to_internal_tsid);
}

// The leaf's possible matches keyed by composed terminal, as owned weights
// in the leaf's own ids; a packed weight past its store is left out.
std::map<std::uint32_t, weight::Weight> component_possible_matches(const runtime::Constraint& leaf,
                                                                   std::uint32_t terminal_offset) {
  std::map<std::uint32_t, weight::Weight> out;
  for (std::uint32_t t : runtime::static_mask::runtime_possible_match_terminals(leaf)) {
    const std::optional<runtime::RuntimeWeightRef> ref = runtime::static_mask::runtime_possible_match_weight(leaf, t);
    if (!ref) continue;
    out.emplace(terminal_offset + t, ref->is_full() ? weight::Weight::all() : ref->to_weight());
  }
  return out;
}

// The retained expressions of a leaf when there is one per terminal.
const std::vector<lexer::Expr>* retained_exprs(const runtime::Constraint& leaf) {
  const std::shared_ptr<const std::vector<lexer::Expr>>& exprs = leaf.retained_terminal_exprs();
  return exprs != nullptr ? exprs.get() : nullptr;
}

bool parser_skips_terminals(const runtime::Constraint& leaf) {
  if (leaf.template_parser) return !leaf.template_parser->skip_terminals.empty();
  return leaf.table.table && !leaf.table.table->skip_terminals.empty();
}

std::optional<lexer::Expr> ignore_expression(const runtime::Constraint& leaf) {
  if (leaf.ignore_expr) return leaf.ignore_expr;
  const std::vector<lexer::Expr>* exprs = retained_exprs(leaf);
  if (exprs == nullptr || !leaf.ignore_terminal || *leaf.ignore_terminal >= exprs->size()) return std::nullopt;
  return (*exprs)[*leaf.ignore_terminal];
}

}  // namespace

Expected<std::optional<LeafPossibleMatches>, std::string> prepared_leaf_possible_matches(
    std::span<const runtime::Constraint* const> leaves, std::span<const std::uint32_t> state_offsets,
    std::span<const std::uint32_t> terminal_offsets, std::uint32_t union_state_count, const vocab::Vocab& vocab,
    bool profile) {
  if (leaves.size() != state_offsets.size() || leaves.size() != terminal_offsets.size()) {
    return Unexpected(std::string("prepared PM leaf coordinate count disagrees"));
  }
  for (const runtime::Constraint* leaf : leaves) {
    if (!leaf_is_prepared(*leaf)) return std::optional<LeafPossibleMatches>();
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> tokens;
  tokens.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) tokens.push_back(vocab.entries().id_at(i));
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());

  std::vector<std::uint32_t> union_map(union_state_count, kNone);
  std::vector<std::vector<std::uint32_t>> classes;
  if (union_state_count > 0) union_map[0] = 0;
  classes.push_back({0});
  std::vector<artifact::LocalToCommonMap> tsid_classes(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const runtime::Constraint& leaf = *leaves[i];
    const std::vector<std::vector<std::uint32_t>> groups = tsid_groups(leaf);
    tsid_classes[i].assign(groups.size(), {});
    for (std::size_t k = 0; k < groups.size(); ++k) {
      if (groups[k].empty()) continue;
      const auto c = static_cast<std::uint32_t>(classes.size());
      std::vector<std::uint32_t> members;
      for (std::uint32_t s : groups[k]) {
        const std::uint64_t g = std::uint64_t{state_offsets[i]} + s;
        if (g > 0xFFFFFFFFull) return Unexpected(std::string("prepared PM tokenizer state overflow"));
        if (g >= union_state_count) return Unexpected(std::string("prepared PM state lies outside lexical union"));
        if (union_map[g] != kNone) return Unexpected(std::string("prepared PM leaf state coordinates overlap"));
        union_map[g] = c;
        members.push_back(static_cast<std::uint32_t>(g));
      }
      tsid_classes[i][k].push_back(c);
      classes.push_back(std::move(members));
    }
    const std::uint32_t initial = leaf.static_tables.state_to_internal_tsid.empty() ? kNone : leaf.static_tables.state_to_internal_tsid[0];
    if (initial == kNone) continue;
    if (initial >= groups.size()) return Unexpected(std::string("prepared PM initial class is invalid"));
    tsid_classes[i][initial].push_back(0);
  }
  const auto class_count = static_cast<std::uint32_t>(classes.size());
  LeafPossibleMatches out;
  out.id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(union_map), class_count);

  Expected<DirectComponentTokenCoordinates, std::string> coordinates =
      build_direct_component_token_coordinates(leaves, tokens);
  if (!coordinates) return Unexpected(std::move(coordinates.error()));
  const auto coordinate_end = std::chrono::steady_clock::now();

  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::map<std::uint32_t, weight::Weight> weights = component_possible_matches(*leaves[i], terminal_offsets[i]);
    artifact::WeightListMut refs;
    for (auto& [terminal, w] : weights) refs.push_back(&w);
    artifact::remap_weights_with_maps(refs, tsid_classes[i], coordinates->component_class_to_coordinates[i],
                                      class_count);
    for (auto& [terminal, w] : weights) {
      if (w.is_empty()) continue;
      const auto [it, inserted] = out.artifact.try_emplace(terminal, w);
      if (!inserted) it->second = it->second.union_with(w);
    }
  }
  const auto remap_end = std::chrono::steady_clock::now();

  out.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(
      std::move(coordinates->original_to_coordinate),
      static_cast<std::uint32_t>(coordinates->coordinate_to_tokens.size()),
      std::move(coordinates->coordinate_representative));
  artifact::compact_dimensions_fast(out);
  const auto end = std::chrono::steady_clock::now();
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][prepared_leaf_possible_matches] leaves=%zu rows=%zu tsids=%zu tokens=%zu "
                 "coordinate_ms=%.3f remap_ms=%.3f compact_ms=%.3f total_ms=%.3f\n",
                 leaves.size(), out.artifact.size(), out.id_map.num_tsids(), out.id_map.vocab_tokens.num_classes(),
                 ms_between(start, coordinate_end), ms_between(coordinate_end, remap_end),
                 ms_between(remap_end, end), ms_between(start, end));
  }
  return std::optional<LeafPossibleMatches>(std::move(out));
}

std::optional<std::vector<lexer::Expr>> merged_retained_terminal_exprs(std::span<const runtime::Constraint* const> leaves,
                                                                       std::span<const std::uint32_t> terminal_offsets,
                                                                       std::uint32_t terminal_count) {
  if (leaves.size() != terminal_offsets.size()) return std::nullopt;
  std::vector<std::optional<lexer::Expr>> slots(terminal_count);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const std::vector<lexer::Expr>* exprs = retained_exprs(*leaves[i]);
    if (exprs == nullptr || exprs->size() != leaves[i]->tokenizer->num_terminals()) return std::nullopt;
    for (std::size_t t = 0; t < exprs->size(); ++t) {
      const std::uint64_t slot = std::uint64_t{terminal_offsets[i]} + t;
      if (slot >= slots.size() || slots[slot]) return std::nullopt;
      slots[slot] = (*exprs)[t];
    }
  }
  std::vector<lexer::Expr> out;
  out.reserve(slots.size());
  for (std::optional<lexer::Expr>& slot : slots) {
    if (!slot) return std::nullopt;
    out.push_back(std::move(*slot));
  }
  return out;
}

bool leaf_ignores_are_globally_erasable(std::span<const runtime::Constraint* const> leaves) {
  for (const runtime::Constraint* leaf : leaves) {
    if (parser_skips_terminals(*leaf)) return false;
  }
  if (leaves.empty()) return true;
  if (!leaves[0]->ignore_terminal) {
    return std::none_of(leaves.begin(), leaves.end(), [](const runtime::Constraint* l) { return l->ignore_terminal; });
  }
  const std::optional<lexer::Expr> first = ignore_expression(*leaves[0]);
  if (!first) return false;
  for (const runtime::Constraint* leaf : leaves) {
    if (!leaf->ignore_terminal) return false;
    const std::optional<lexer::Expr> expr = ignore_expression(*leaf);
    if (!expr || !(*expr == *first)) return false;
  }
  return true;
}

}  // namespace quenlor::compiler::constraint_compose

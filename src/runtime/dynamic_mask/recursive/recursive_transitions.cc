// The recursive routing table (see the header).
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/fast_transitions.h"
#include "runtime/parser_backend/template_parser.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

namespace {

// Stacks with every accumulator emptied; the graph itself when it has none
// to drop.
glr::ParserGss unguarded(const glr::ParserGss& stacks) {
  if (stacks.is_empty()) return stacks;
  if (std::optional<glr::DisallowAlternatives> acc = stacks.uniform_accumulator();
      acc.has_value() && acc->is_unguarded()) {
    return stacks;
  }
  return stacks.apply<glr::DisallowAlternatives>(
      [](const glr::DisallowAlternatives&) { return glr::DisallowAlternatives(); });
}

std::uint32_t leaf_terminal_count(const Constraint& leaf) {
  if (leaf.template_parser) return leaf.template_parser->terminal_count;
  if (leaf.table.table) return leaf.table.table->num_terminals;
  fail_internal_invariant(
      "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this operation "
      "through native parser programs");
}

}  // namespace

// ---- The walk constraint.

RecursiveWalkConstraint::RecursiveWalkConstraint(const Constraint& constraint, std::uint64_t generation)
    : constraint_(&constraint), generation_(generation) {
  const RecursiveParserLayout* layout = constraint.recursive_parser_layout_ref();
  terminal_count_ = layout != nullptr ? layout->outer_terminal_count + layout->total_leaf_terminals : 0;
}

std::optional<glr::ParserGss> RecursiveWalkConstraint::parser_child(const Stack& stacks,
                                                                    std::uint32_t terminal) const {
  std::optional<glr::ParserGss> next = constraint_->advance_compact_segmented_parser(stacks, terminal);
  if (!next.has_value() || next->is_empty()) return std::nullopt;
  return unguarded(*next);
}

base::BitSet RecursiveWalkConstraint::parser_admission(const Stack& stacks) const {
  std::optional<base::BitSet> admitted =
      constraint_->compact_segmented_parser_admitted_terminals(stacks, base::BitSet::all(terminal_count_));
  return admitted.has_value() ? std::move(*admitted) : base::BitSet(terminal_count_);
}

bool RecursiveWalkConstraint::parser_admits_any(const Stack& stacks, const base::BitSet& terminals) const {
  return constraint_->compact_segmented_parser_may_advance_on_any(stacks, terminals).value_or(false);
}

// ---- Interning reset stacks into parser nodes.

struct RecursiveParserCanonicalizer::Semantic {
  glr::GssSemanticKeyInterner<glr::DisallowAlternatives> interner =
      glr::GssSemanticKeyInterner<glr::DisallowAlternatives>::with_budget(16384, 8192, 16384);
  absl::flat_hash_map<std::uint32_t, std::uint32_t> nodes;
};

std::uint32_t RecursiveParserCanonicalizer::intern(RecursiveParserCache& cache, glr::ParserGss stacks) {
  const auto by_identity = [&]() -> std::uint32_t {
    for (std::uint32_t id = 0; id < cache.node_count(); ++id) {
      if (cache.node(id).stacks.top() == stacks.top()) return id;
    }
    return cache.push_stacks(std::move(stacks));
  };
  if (semantic_ == nullptr) {
    if (cache.node_count() < threshold_) return by_identity();
    semantic_ = std::make_shared<Semantic>();
    // Existing nodes are keyed in node order; the lowest id wins a key.
    for (std::uint32_t id = 0; id < cache.node_count(); ++id) {
      const std::uint32_t key = semantic_->interner.key(cache.node(id).stacks);
      if (semantic_->interner.is_exhausted()) break;
      semantic_->nodes.try_emplace(key, id);
    }
  }
  if (semantic_->interner.is_exhausted()) return by_identity();
  const std::uint32_t key = semantic_->interner.key(stacks);
  if (semantic_->interner.is_exhausted()) return by_identity();
  if (const auto it = semantic_->nodes.find(key); it != semantic_->nodes.end()) return it->second;
  const std::uint32_t id = cache.push_stacks(std::move(stacks));
  semantic_->nodes.emplace(key, id);
  return id;
}

// ---- Construction.

std::optional<RecursiveFullWalkTransitions> RecursiveFullWalkTransitions::new_for_parser_routing(
    const Constraint& constraint, const RecursiveFillSwitches& switches) {
  const Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> built = constraint.recursive_parser_layout();
  if (!built || *built == nullptr) return std::nullopt;
  const RecursiveParserLayout& layout = **built;
  if (layout.leaves.empty() || layout.leaf_tokenizer_state_offsets.size() < layout.leaves.size() ||
      layout.leaf_terminal_offsets.size() < layout.leaves.size()) {
    return std::nullopt;
  }
  RecursiveFullWalkTransitions table;
  table.constraint_ = &constraint;
  table.total_states_ = layout.total_tokenizer_states;
  table.scoped_terminals_ = layout.outer_terminal_count + layout.total_leaf_terminals;
  for (std::size_t i = 0; i < layout.leaves.size(); ++i) {
    const Constraint* leaf = constraint.recursive_leaf_constraint(i);
    if (leaf == nullptr) return std::nullopt;
    const std::uint64_t terminal_offset =
        std::uint64_t{layout.outer_terminal_count} + layout.leaf_terminal_offsets[i];
    if (terminal_offset > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const std::optional<std::uint32_t> reset = constraint.recursive_tokenizer_reset_state(i);
    if (!reset.has_value()) return std::nullopt;
    table.leaves_.push_back(RecursiveFullWalkLeaf{leaf, layout.leaf_tokenizer_state_offsets[i],
                                                  leaf->tokenizer->num_states(),
                                                  static_cast<std::uint32_t>(terminal_offset),
                                                  leaf_terminal_count(*leaf), *reset});
  }
  // Routing binary-searches the offsets; the layout lists them ascending.
  if (!std::is_sorted(table.leaves_.begin(), table.leaves_.end(), [](const auto& a, const auto& b) {
        return a.tokenizer_state_offset < b.tokenizer_state_offset;
      })) {
    return std::nullopt;
  }
  table.cache_parser_gss_ = switches.cache_parser_gss;
  table.canonicalizer_ = RecursiveParserCanonicalizer(switches.intern_threshold);
  return table;
}

bool RecursiveFullWalkTransitions::all_leaves_plain() const {
  return std::all_of(leaves_.begin(), leaves_.end(), [](const RecursiveFullWalkLeaf& leaf) {
    return !leaf.constraint->tokenizer_has_epsilon_transitions && !leaf.constraint->tokenizer->has_virtual_runtime();
  });
}

// ---- Routing and the lexer side.

std::optional<std::pair<std::size_t, std::uint32_t>> RecursiveFullWalkTransitions::route(std::uint32_t state) const {
  if (state >= total_states_) return std::nullopt;
  const auto after = std::upper_bound(leaves_.begin(), leaves_.end(), state,
                                      [](std::uint32_t s, const RecursiveFullWalkLeaf& leaf) {
                                        return s < leaf.tokenizer_state_offset;
                                      });
  if (after == leaves_.begin()) return std::nullopt;
  const auto leaf = static_cast<std::size_t>(after - leaves_.begin() - 1);
  const std::uint32_t local = state - leaves_[leaf].tokenizer_state_offset;
  if (local >= leaves_[leaf].tokenizer_states) return std::nullopt;
  return std::pair(leaf, local);
}

FullWalkCell RecursiveFullWalkTransitions::cell(std::uint32_t state, std::uint8_t byte) const {
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return {};
  const RecursiveFullWalkLeaf& leaf = leaves_[routed->first];
  const std::int32_t next = transition(leaf.constraint->tokenizer_fast_transitions, *leaf.constraint->tokenizer,
                                       routed->second, byte);
  if (next < 0) return {};
  const auto local = static_cast<std::uint32_t>(next);
  if (local >= leaf.tokenizer_states) return {};
  const std::uint64_t scoped = std::uint64_t{local} + leaf.tokenizer_state_offset;
  if (scoped >= kDeadLexerState) return {};
  return {static_cast<std::uint32_t>(scoped), !leaf.constraint->tokenizer->matched_terminals_slice(local).empty()};
}

Expected<std::uint32_t, std::string> RecursiveFullWalkTransitions::root_state(std::uint32_t state) const {
  if (!route(state).has_value()) {
    return Unexpected("recursive full-walk root state " + std::to_string(state) + " is not scoped");
  }
  return state;
}

std::optional<std::uint32_t> RecursiveFullWalkTransitions::merge_states(std::span<const std::uint32_t> states) const {
  if (states.empty()) return std::nullopt;
  for (const std::uint32_t s : states) {
    if (s != states[0]) return std::nullopt;
  }
  return states[0];
}

FullWalkTerminals RecursiveFullWalkTransitions::mapped_matches(std::uint32_t state) const {
  FullWalkTerminals out;
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return out;
  const RecursiveFullWalkLeaf& leaf = leaves_[routed->first];
  for (const std::uint32_t t : leaf.constraint->tokenizer->matched_terminals_slice(routed->second)) {
    out.push_back(t + leaf.terminal_offset);
  }
  return out;
}

std::uint32_t RecursiveFullWalkTransitions::finalizer_code(std::uint32_t state) const {
  const FullWalkTerminals matched = mapped_matches(state);
  if (matched.empty()) return kNoFinalizerCode;
  return matched.size() == 1 ? matched[0] : kManyFinalizerCode;
}

bool RecursiveFullWalkTransitions::single_finalizer_continues(std::uint32_t state) const {
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return false;
  const lexer::Tokenizer& lexer = *leaves_[routed->first].constraint->tokenizer;
  const std::span<const std::uint32_t> matched = lexer.matched_terminals_slice(routed->second);
  if (matched.size() != 1) return false;
  const base::BitSet& futures = lexer.state_futures(routed->second);
  return matched[0] < futures.len() && futures.contains(matched[0]);
}

bool RecursiveFullWalkTransitions::future_contains(std::uint32_t state, std::uint32_t terminal) const {
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return false;
  const RecursiveFullWalkLeaf& leaf = leaves_[routed->first];
  if (terminal < leaf.terminal_offset) return false;
  const std::uint32_t local = terminal - leaf.terminal_offset;
  const base::BitSet& futures = leaf.constraint->tokenizer->state_futures(routed->second);
  return local < futures.len() && futures.contains(local);
}

base::BitSet RecursiveFullWalkTransitions::scoped_futures(std::uint32_t state) const {
  base::BitSet out(scoped_terminals_);
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return out;
  const RecursiveFullWalkLeaf& leaf = leaves_[routed->first];
  for (const std::uint32_t t : leaf.constraint->tokenizer->state_futures(routed->second).iter_ones()) {
    const std::uint64_t scoped = std::uint64_t{t} + leaf.terminal_offset;
    if (scoped < scoped_terminals_) out.set(static_cast<std::uint32_t>(scoped));
  }
  return out;
}

bool RecursiveFullWalkTransitions::future_intersects(std::uint32_t state, const base::BitSet& terminals) const {
  // The leaf's own futures, shifted on the fly: no scoped set is built.
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return false;
  const RecursiveFullWalkLeaf& leaf = leaves_[routed->first];
  for (const std::uint32_t t : leaf.constraint->tokenizer->state_futures(routed->second).iter_ones()) {
    const std::uint64_t scoped = std::uint64_t{t} + leaf.terminal_offset;
    if (scoped >= scoped_terminals_) break;
    if (scoped < terminals.len() && terminals.contains(static_cast<std::uint32_t>(scoped))) return true;
  }
  return false;
}

bool RecursiveFullWalkTransitions::closing_terminal(std::uint32_t terminal) const {
  // The last leaf whose terminal offset is at most the terminal owns it.
  const auto after = std::upper_bound(leaves_.begin(), leaves_.end(), terminal,
                                      [](std::uint32_t t, const RecursiveFullWalkLeaf& leaf) {
                                        return t < leaf.terminal_offset;
                                      });
  if (after == leaves_.begin()) return false;
  const RecursiveFullWalkLeaf& leaf = *(after - 1);
  return leaf.constraint->ignore_terminal == terminal - leaf.terminal_offset;
}

// ---- The parser side.

glr::ParserGss RecursiveFullWalkTransitions::parser_gss(RecursiveParserCache& cache, std::uint32_t node) {
  if (!cache_parser_gss_) return unguarded(cache.node(node).stacks);
  if (parser_gss_cache_.size() < cache.node_count()) parser_gss_cache_.resize(cache.node_count());
  std::optional<glr::ParserGss>& slot = parser_gss_cache_[node];
  if (!slot.has_value()) slot = unguarded(cache.node(node).stacks);
  return *slot;
}

std::size_t RecursiveFullWalkTransitions::cached_parser_gss() const {
  return static_cast<std::size_t>(
      std::count_if(parser_gss_cache_.begin(), parser_gss_cache_.end(), [](const auto& s) { return s.has_value(); }));
}

bool RecursiveFullWalkTransitions::token_boundary_allowed(RecursiveParserCache& cache,
                                                          const RecursiveWalkConstraint& /*walk*/, std::uint32_t state,
                                                          std::uint32_t node) {
  const std::optional<std::pair<std::size_t, std::uint32_t>> routed = route(state);
  if (!routed.has_value()) return false;
  if (state == leaves_[routed->first].reset_state) return true;
  const std::pair<std::uint32_t, std::uint32_t> key{state, node};
  if (const auto it = boundary_memo_.find(key); it != boundary_memo_.end()) return it->second;
  const RecursiveFutureTerminals futures = constraint_->recursive_tokenizer_future_scoped_terminals(state);
  const base::BitSet* set = nullptr;
  if (const auto* p = std::get_if<const base::BitSet*>(&futures)) set = *p;
  if (const auto* v = std::get_if<base::BitSet>(&futures)) set = v;
  bool allowed = false;
  if (set != nullptr) {
    for (const std::uint32_t t : set->iter_ones()) {
      const std::optional<std::pair<std::size_t, std::uint32_t>> local = constraint_->recursive_terminal_leaf_local(t);
      if (!local.has_value()) continue;
      const Constraint* leaf = constraint_->recursive_leaf_constraint(local->first);
      if (leaf != nullptr && leaf->ignore_terminal == local->second) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      allowed = constraint_->compact_segmented_parser_may_advance_on_any(parser_gss(cache, node), *set).value_or(false);
    }
  }
  boundary_memo_.emplace(key, allowed);
  return allowed;
}

RecursiveResetBranches RecursiveFullWalkTransitions::scoped_reset_branches(RecursiveParserCache& cache,
                                                                           const RecursiveWalkConstraint& /*walk*/,
                                                                           std::uint32_t node, std::uint32_t terminal) {
  const std::pair<std::uint32_t, std::uint32_t> key{node, terminal};
  if (const auto it = reset_memo_.find(key); it != reset_memo_.end()) return it->second;
  const glr::ParserGss stacks = parser_gss(cache, node);
  glr::ParserGss next;
  const std::optional<std::pair<std::size_t, std::uint32_t>> local = constraint_->recursive_terminal_leaf_local(terminal);
  const Constraint* leaf = local.has_value() ? constraint_->recursive_leaf_constraint(local->first) : nullptr;
  if (leaf != nullptr && leaf->ignore_terminal == local->second) {
    std::optional<glr::ParserGss> closed = constraint_->close_compact_segmented_parser(stacks);
    next = closed.has_value() ? std::move(*closed) : stacks;
  } else if (std::optional<glr::ParserGss> advanced = constraint_->advance_compact_segmented_parser(stacks, terminal)) {
    next = std::move(*advanced);
  }
  RecursiveResetBranches out;
  if (!next.is_empty()) {
    if (std::optional<RecursiveLeafGraphs> parts = constraint_->partition_recursive_parser_gss_by_active_leaf(next)) {
      for (auto& [leaf_index, part] : *parts) {
        if (leaf_index >= leaves_.size()) continue;
        const std::uint32_t id = canonicalizer_.intern(cache, unguarded(part));
        const std::pair<std::uint32_t, std::uint32_t> branch{leaves_[leaf_index].reset_state, id};
        if (std::find(out.begin(), out.end(), branch) == out.end()) out.push_back(branch);
      }
    }
  }
  reset_memo_.emplace(key, out);
  return out;
}

}  // namespace quenlor::runtime::dynamic_mask

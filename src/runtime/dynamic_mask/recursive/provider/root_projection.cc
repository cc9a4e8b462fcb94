// Where the recursive provider's branches start: walk roots and scoped
// resets, narrowed to the few terminals the parser stacks admit when that
// is cheap and sound, and the epsilon-only resets of leaves the parser can
// consume nothing of.
//
// A narrowed start is only an optimisation: every refusal below falls back
// to the start configuration of the raw state, which lexes every terminal
// the leaf could begin.
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/boundary_reset_support.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/recursive/provider/transitions.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {

namespace {

// Whether local parser state `state` of `leaf` has an action on local
// terminal `terminal` (kEndOfInput: the end of the input). A form that
// cannot tell answers true, which only keeps a root unnarrowed.
constexpr std::uint32_t kEndOfInput = 0xFFFFFFFF;

bool state_has_action(const Constraint& leaf, std::uint32_t state, std::uint32_t terminal) {
  if (const auto& parser = leaf.template_parser) {
    if (parser->composition) return state < parser->state_count;
    const std::uint64_t code = terminal == kEndOfInput ? parser->terminal_count : terminal;
    if (state >= parser->possible.size() || code >= parser->possible[state].len()) return true;
    return parser->possible[state].contains(code);
  }
  const glr::GLRTable& table = leaf.retained_table();
  if (state >= table.action.size()) return true;
  return table.action[state].get(terminal == kEndOfInput ? table.num_terminals : terminal) != nullptr;
}

}  // namespace

std::optional<base::BitSet> RecursiveConfigTransitions::admitted_terminals(std::size_t leaf,
                                                                            const glr::ParserGss& stacks,
                                                                            bool for_root) const {
  const RecursiveFullWalkLeaf& l = leaves_[leaf];
  const Constraint& own = *l.constraint;
  const RecursiveParserLayout* layout = root_->recursive_parser_layout_ref();
  base::BitSet admitted(l.terminal_count);
  bool ok = true;
  stacks.for_each_top_value([&](std::uint32_t top) {
    if (!ok) return;
    const std::optional<std::pair<std::size_t, std::uint32_t>> found = root_->recursive_parser_leaf_state(top);
    if (!found.has_value() || found->first != leaf) {
      ok = false;
      return;
    }
    const std::uint32_t local = found->second;
    if (for_root) {
      // A top that can enter a linked child, or start this leaf nullably,
      // lets terminals of another leaf follow at once.
      for (const glr::ScopedSubgrammarLink& link : layout->links) {
        if ((link.parent_component == leaf && state_has_action(own, local, link.slot_terminal)) ||
            (link.child_component == leaf && link.child_start_nullable && link.child_start == local)) {
          ok = false;
          return;
        }
      }
      if (state_has_action(own, local, kEndOfInput)) {
        ok = false;
        return;
      }
    }
    const base::BitSet* row = own.parser_advance_row(local);
    if (row == nullptr) {
      ok = false;
      return;
    }
    for (const std::uint32_t t : row->to_u32_vec()) {
      if (t >= l.terminal_count) break;
      admitted.set(t);
    }
  });
  if (!ok) return std::nullopt;
  if (own.ignore_terminal.has_value() && *own.ignore_terminal < l.terminal_count) admitted.set(*own.ignore_terminal);
  for (const std::uint32_t t : own.parser_skip_terminals()) {
    if (t < l.terminal_count) admitted.set(t);
  }
  return admitted;
}

Expected<std::uint32_t, std::string> RecursiveConfigTransitions::root_state_for_parser(std::uint32_t s,
                                                                                      const glr::ParserGss& stacks) {
  if (!switches_.initial_root_projection) return root_state(s);
  const bool direct = switches_.direct_root_projection;
  std::optional<std::uint32_t> reference;
  if (!direct) {
    Expected<std::uint32_t, std::string> r = root_state(s);
    if (!r) return r;
    reference = *r;
  }
  const std::optional<Coordinate> found = leaf_state(s);
  if (!found.has_value()) return Unexpected("recursive lexer root " + std::to_string(s) + " is not scoped");
  const auto [leaf, local] = *found;
  const bool reset = s == leaves_[leaf].reset_state;
  if (!reset) {
    if (!direct) return *reference;
    if (!switches_.partial_root_projection) return root_state(s);
  }
  const auto fallback = [&]() -> Expected<std::uint32_t, std::string> {
    if (direct) return root_state(s);
    return *reference;
  };
  if (!projects(leaf) || !stacks.isolate(std::nullopt).is_empty()) return fallback();
  const Constraint& own = *leaves_[leaf].constraint;
  const lexer::Tokenizer& tokenizer = *own.tokenizer;
  if (!reset && (tokenizer.has_virtual_runtime() || local >= tokenizer.num_states())) return fallback();
  if (own.parser_has_controls()) return fallback();
  Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> layout = root_->recursive_parser_layout();
  if (!layout) return Unexpected(std::move(layout).error());
  if (*layout == nullptr) return Unexpected(std::string("missing recursive layout for initial projection"));

  const std::optional<base::BitSet> admitted = admitted_terminals(leaf, stacks, true);
  if (!admitted.has_value()) return fallback();
  const std::size_t count = admitted->count_ones();
  if (count < 1 || count > kMaxProjectedTerminals) return fallback();
  if (!reset && tokenizer.state_futures(local).is_disjoint(*admitted) &&
      tokenizer.state_finalizers(local).is_disjoint(*admitted)) {
    return fallback();
  }

  std::uint32_t config = 0;
  if (direct) {
    Expected<std::optional<std::uint32_t>, std::string> narrowed =
        scans_[leaf]->config_for_parser_admitted(local, *admitted);
    if (!narrowed) return Unexpected(std::move(narrowed).error());
    if (!narrowed->has_value()) return fallback();
    config = **narrowed;
    if (reset) {
      Expected<std::uint32_t, std::string> fresh = scans_[leaf]->fresh_reset_config(config);
      if (!fresh) return fresh;
      config = *fresh;
    }
  } else {
    QUENLOR_INVARIANT(reference.has_value(), "reference root was prepared");
    config = tables_[leaf]->parser_initial_state(coords_[*reference].second, *admitted);
  }
  if (switches_.profile_root_projection) {
    switches_.root_projection_lines().line(
        "[quenlor/profile][initial_root_projection] raw=%u leaf=%zu admitted=%zu direct=%s reset=%s configs=%zu", s,
        leaf, count, direct ? "true" : "false", reset ? "true" : "false", scans_[leaf]->config_count());
  }
  return intern(leaf, config);
}

std::optional<bool> RecursiveConfigTransitions::epsilon_only_reset(std::size_t leaf, const glr::ParserGss* stacks) {
  if (stacks == nullptr || stacks->node_count_at_most(kEpsilonResetStackBound + 1) > kEpsilonResetStackBound) {
    return std::nullopt;
  }
  const std::optional<glr::ParserVStack> cursor = stacks->try_virtual_stack();
  if (!cursor.has_value()) return std::nullopt;
  return boundary_reset_support::bounded_mask_same_leaf_support_empty_cursor(*root_, *cursor, leaf);
}

ProviderBranches RecursiveConfigTransitions::scoped_reset_branches(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> routed,
    absl::FunctionRef<const glr::ParserGss*(std::uint32_t)> node_stacks) {
  ProviderBranches out;
  for (const auto& [r, m] : routed) {
    // A reset whose leaf the parser can consume nothing of starts empty.
    if (epsilon_reset_budget_ != 0) {
      const std::optional<Coordinate> found = leaf_state(r);
      if (found.has_value() && r == leaves_[found->first].reset_state && projects(found->first)) {
        --epsilon_reset_budget_;
        if (epsilon_only_reset(found->first, node_stacks(m)) == std::optional<bool>(true)) {
          Expected<std::uint32_t, std::string> empty = scans_[found->first]->fresh_empty_reset_config();
          if (empty) {
            Expected<std::uint32_t, std::string> c = intern(found->first, *empty);
            if (c) {
              out.emplace_back(*c, m);
              continue;
            }
          }
        }
      }
    }
    Expected<std::uint32_t, std::string> c = root_state(r);
    if (!c) {
      record(std::move(c).error());
      continue;
    }
    std::uint32_t coordinate = *c;
    const std::size_t leaf = coords_[coordinate].first;
    if (switches_.project_scoped_resets && projects(leaf)) {
      if (auto it = reset_projections_.find({leaf, m}); it != reset_projections_.end()) {
        coordinate = it->second;
      } else if (const glr::ParserGss* stacks = node_stacks(m);
                 stacks != nullptr && !leaves_[leaf].constraint->parser_has_controls()) {
        const std::optional<base::BitSet> admitted = admitted_terminals(leaf, *stacks, false);
        const std::size_t count = admitted.has_value() ? admitted->count_ones() : 0;
        if (count >= 1 && count <= kMaxProjectedTerminals) {
          const std::uint32_t config = tables_[leaf]->parser_initial_state(coords_[coordinate].second, *admitted);
          Expected<std::uint32_t, std::string> projected = intern(leaf, config);
          if (projected) {
            reset_projections_.emplace(std::pair{leaf, m}, *projected);
            coordinate = *projected;
          } else {
            record(std::move(projected).error());
          }
        }
      }
    }
    out.emplace_back(coordinate, m);
  }
  return out;
}

ProviderBranches RecursiveConfigTransitions::scoped_reset_branches(RecursiveParserCache& cache,
                                                                  const RecursiveWalkConstraint& walk,
                                                                  std::uint32_t node, std::uint32_t terminal) {
  const RecursiveResetBranches routed = routing_.scoped_reset_branches(cache, walk, node, terminal);
  return scoped_reset_branches(std::span<const std::pair<std::uint32_t, std::uint32_t>>(routed.data(), routed.size()),
                               [&](std::uint32_t m) -> const glr::ParserGss* {
                                 return m < cache.node_count() ? &cache.node(m).stacks : nullptr;
                               });
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider

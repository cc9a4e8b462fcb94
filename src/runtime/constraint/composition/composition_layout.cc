// What composition asks of a compiled constraint: its reset tokens, its
// child return pop, and the layout of a composition tree.
//
// The layout walks expand a tree of compositions depth-first. Trees nest as
// deep as their builders nested them, so every walk keeps its own stack.
#include <algorithm>
#include <limits>
#include <string>

#include <absl/strings/str_format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/glr/table/compose.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/embedding.h"

namespace quenlor::runtime {
namespace {

using Path = std::vector<std::uint32_t>;
using Targets = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>;

constexpr char kOverlayRequired[] = "recursive segmented parser tree requires overlay";

const StaticDynamicOverlayMetadata& overlay_of(const Constraint& constraint) {
  if (!constraint.composition.static_dynamic_overlay) fail_internal_invariant(kOverlayRequired);
  return *constraint.composition.static_dynamic_overlay;
}

std::uint32_t parser_state_count(const Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->state_count;
  return constraint.retained_table().num_states;
}

std::uint32_t parser_terminal_count(const Constraint& constraint) {
  if (constraint.template_parser) return constraint.template_parser->terminal_count;
  return constraint.retained_table().num_terminals;
}

// The distinct (leaf, terminal) pairs terminal `terminal` of `constraint`
// (at `path` below the root) stands for, in depth-first order: per
// component, its own terminal range first, then its aliases.
Expected<void, std::string> append_terminal_targets(const Constraint& constraint, std::uint32_t terminal,
                                                    bool is_node, const Path& path,
                                                    const std::vector<RecursiveParserLeafLayout>& leaves,
                                                    Targets& targets) {
  struct Task {
    const Constraint* constraint;
    std::uint32_t terminal;
    bool is_node;
    Path path;
  };
  std::vector<Task> stack;
  stack.push_back({&constraint, terminal, is_node, path});
  while (!stack.empty()) {
    Task task = std::move(stack.back());
    stack.pop_back();
    if (!task.is_node) {
      if (task.terminal >= parser_terminal_count(*task.constraint)) continue;
      auto leaf = std::find_if(leaves.begin(), leaves.end(),
                               [&](const RecursiveParserLeafLayout& l) { return l.component_path == task.path; });
      if (leaf == leaves.end()) return Unexpected(std::string("recursive parser terminal target has no leaf layout"));
      const std::pair target(static_cast<std::uint32_t>(leaf - leaves.begin()), task.terminal);
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
      continue;
    }
    const auto& components = overlay_of(*task.constraint).segmented_parser_components;
    // Pushed in reverse so that they are taken in order.
    for (std::size_t i = components.size(); i-- > 0;) {
      const SegmentedParserComponent& component = components[i];
      const Constraint& child = *component.constraint;
      Path child_path = task.path;
      child_path.push_back(static_cast<std::uint32_t>(i));
      const bool child_is_node = child.uses_compact_segmented_parser_runtime();
      for (auto alias = component.global_terminal_aliases.rbegin(); alias != component.global_terminal_aliases.rend();
           ++alias) {
        if (alias->first == task.terminal) stack.push_back({&child, alias->second, child_is_node, child_path});
      }
      const std::uint32_t begin = component.terminal_offset;
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{begin} + parser_terminal_count(child),
                                                        std::numeric_limits<std::uint32_t>::max());
      if (begin <= task.terminal && task.terminal < end) {
        stack.push_back({&child, task.terminal - begin, child_is_node, std::move(child_path)});
      }
    }
  }
  return {};
}

// The links of `node` (at `path`) in leaf terms; `roots` holds the root leaf
// of each of its components.
Expected<void, std::string> append_node_links(const Constraint& node, Path& path,
                                              const std::vector<RecursiveParserLeafLayout>& leaves,
                                              const std::vector<std::uint32_t>& roots,
                                              std::vector<glr::ScopedSubgrammarLink>& links) {
  const StaticDynamicOverlayMetadata& overlay = overlay_of(node);
  const auto& components = overlay.segmented_parser_components;
  for (std::size_t k = 0; k < overlay.segmented_parser_links.size(); ++k) {
    const glr::ScopedSubgrammarLink& link = overlay.segmented_parser_links[k];
    if (link.parent_component >= components.size()) {
      return Unexpected(absl::StrFormat("recursive parser link %d has missing parent component", k));
    }
    if (link.child_component >= roots.size()) {
      return Unexpected(absl::StrFormat("recursive parser link %d has missing child component", k));
    }
    if (link.child_start != 0) {
      return Unexpected(absl::StrFormat("recursive parser link %d has unsupported non-root child start %d", k,
                                    link.child_start));
    }
    const Constraint& parent = *components[link.parent_component].constraint;
    path.push_back(link.parent_component);
    Targets targets;
    Expected<void, std::string> found = append_terminal_targets(
        parent, link.slot_terminal, parent.uses_compact_segmented_parser_runtime(), path, leaves, targets);
    path.pop_back();
    if (!found) return found;
    if (targets.size() != 1) {
      return Unexpected(absl::StrFormat(
          "recursive parser link %d slot terminal %d resolves to %d leaf targets, expected exactly one", k,
          link.slot_terminal, targets.size()));
    }
    links.push_back({targets[0].first, targets[0].second, roots[link.child_component], 0, link.return_pop,
                     link.child_start_nullable});
  }
  return {};
}

Expected<std::uint32_t, std::string> add_u32(std::uint32_t total, std::uint64_t amount, const char* overflow) {
  const std::uint64_t sum = std::uint64_t{total} + amount;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return Unexpected(std::string(overflow));
  return static_cast<std::uint32_t>(sum);
}

// Leaves, links and the per-leaf constraints of the tree below `root`.
struct TreeWalk {
  std::vector<std::uint32_t> component_offsets;
  std::vector<RecursiveParserLeafLayout> leaves;
  std::vector<const Constraint*> leaf_constraints;
  std::vector<glr::ScopedSubgrammarLink> links;
  std::uint32_t total_states = 0;
};

Expected<TreeWalk, std::string> walk_tree(const Constraint& root) {
  struct Frame {
    const Constraint* node;
    std::size_t next = 0;
    std::vector<std::uint32_t> roots;  // root leaf per laid-out component
  };
  TreeWalk walk;
  Path path;
  std::uint32_t top = 0;
  std::vector<Frame> stack;
  stack.push_back({&root});
  while (!stack.empty()) {
    const Constraint& node = *stack.back().node;
    const auto& components = overlay_of(node).segmented_parser_components;
    if (stack.back().next < components.size()) {
      const auto i = static_cast<std::uint32_t>(stack.back().next++);
      if (stack.size() == 1) {
        walk.component_offsets.push_back(walk.total_states);
        top = i;
      }
      path.push_back(i);
      const Constraint& child = *components[i].constraint;
      if (child.uses_compact_segmented_parser_runtime()) {
        stack.push_back({&child});
        continue;
      }
      if (walk.leaves.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(std::string("recursive parser leaf index overflow"));
      }
      const std::uint32_t count = parser_state_count(child);
      walk.leaves.push_back({walk.total_states, count, top, path});
      walk.leaf_constraints.push_back(&child);
      Expected<std::uint32_t, std::string> next =
          add_u32(walk.total_states, count, "recursive parser-state coordinate overflow");
      if (!next) return Unexpected(std::move(next.error()));
      walk.total_states = *next;
      stack.back().roots.push_back(static_cast<std::uint32_t>(walk.leaves.size() - 1));
      path.pop_back();
      continue;
    }
    // Every component of `node` is laid out.
    const bool is_root = stack.size() == 1;
    if (!is_root && components.empty()) {
      return Unexpected(std::string("recursive parser composition has no root component"));
    }
    if (Expected<void, std::string> linked = append_node_links(node, path, walk.leaves, stack.back().roots, walk.links);
        !linked) {
      return Unexpected(std::move(linked.error()));
    }
    if (is_root) break;
    const std::uint32_t root_leaf = stack.back().roots.front();
    stack.pop_back();
    stack.back().roots.push_back(root_leaf);
    path.pop_back();
  }
  return walk;
}

Expected<RecursiveParserLayout, std::string> build_layout(const Constraint& root) {
  Expected<TreeWalk, std::string> walked = walk_tree(root);
  if (!walked) return Unexpected(std::move(walked.error()));
  TreeWalk& walk = *walked;
  RecursiveParserLayout layout;
  layout.component_offsets = std::move(walk.component_offsets);
  layout.links = std::move(walk.links);
  layout.total_states = walk.total_states;
  for (std::size_t i = 0; i < walk.leaves.size(); ++i) {
    const Constraint& leaf = *walk.leaf_constraints[i];
    layout.leaf_state_offsets.push_back(walk.leaves[i].state_offset);
    layout.leaf_tokenizer_state_offsets.push_back(layout.total_tokenizer_states);
    Expected<std::uint32_t, std::string> states = add_u32(layout.total_tokenizer_states, leaf.tokenizer->num_states(),
                                                          "recursive tokenizer-state coordinate overflow");
    if (!states) return Unexpected(std::move(states.error()));
    layout.total_tokenizer_states = *states;
    layout.leaf_terminal_offsets.push_back(layout.total_leaf_terminals);
    Expected<std::uint32_t, std::string> terminals =
        add_u32(layout.total_leaf_terminals, parser_terminal_count(leaf), "recursive terminal coordinate overflow");
    if (!terminals) return Unexpected(std::move(terminals.error()));
    layout.total_leaf_terminals = *terminals;
    layout.has_virtual_residuals = layout.has_virtual_residuals || !leaf.tokenizer->virtual_residuals().empty();
  }
  layout.tokenizer_future_scoped.resize(layout.total_tokenizer_states);
  layout.leaves = std::move(walk.leaves);
  layout.outer_terminal_count = parser_terminal_count(root);
  layout.terminal_targets.resize(layout.outer_terminal_count);
  for (std::uint32_t t = 0; t < layout.outer_terminal_count; ++t) {
    Expected<void, std::string> found =
        append_terminal_targets(root, t, true, {}, layout.leaves, layout.terminal_targets[t]);
    if (!found) return Unexpected(std::move(found.error()));
  }
  return layout;
}

}  // namespace

bool overlay_uses_compact_segmented_parser_runtime(const StaticDynamicOverlayMetadata& overlay) {
  const auto& components = overlay.segmented_parser_components;
  // A terminal-trie boundary, or a static one without its parser-level
  // automaton, has no road in the compact runtime.
  const auto qualifies = [](const SegmentedParserComponent& component) {
    if (!component.boundary) return true;
    const SegmentedBoundaryBackend& backend = component.boundary->backend;
    if (std::holds_alternative<BoundaryBackendDynamicDirect>(backend)) return true;
    const auto* parser = std::get_if<BoundaryBackendStaticParser>(&backend);
    return parser != nullptr && parser->parser != nullptr && parser->parser->recursive_parser_dwa.has_value();
  };
  return overlay.segmented_mask_authoritative && !overlay.segmented_parser_links.empty() && !components.empty() &&
         std::all_of(components.begin(), components.end(), qualifies);
}

bool Constraint::uses_compact_segmented_parser_runtime() const {
  return composition.static_dynamic_overlay && overlay_uses_compact_segmented_parser_runtime(*composition.static_dynamic_overlay);
}

Expected<std::shared_ptr<const RecursiveParserLayout>, std::string>
Constraint::build_recursive_parser_layout_root_expanded() const {
  const StaticDynamicOverlayMetadata& overlay = overlay_of(*this);
  if (const auto* held = overlay.recursive_parser_layout.get()) return *held;
  Expected<RecursiveParserLayout, std::string> built = build_layout(*this);
  if (!built) return Unexpected(std::move(built.error()));
  // A concurrent builder may have stored its own first; that one is kept.
  return overlay.recursive_parser_layout.get_or_init(
      [&] { return std::make_shared<const RecursiveParserLayout>(std::move(*built)); });
}


Expected<std::uint32_t, std::string> Constraint::composition_child_return_pop() const {
  const Constraint* own = this;
  if (!template_parser && uses_compact_segmented_parser_runtime()) {
    const RecursiveParserLayout* layout = recursive_parser_layout_ref();
    if (!layout) return Unexpected(std::string("recursive composition layout is unavailable"));
    if (layout->leaves.empty()) return Unexpected(std::string("recursive composition has no root leaf"));
    for (std::uint32_t index : layout->leaves.front().component_path) {
      if (!own->composition.static_dynamic_overlay || index >= own->composition.static_dynamic_overlay->segmented_parser_components.size()) {
        return Unexpected(std::string("recursive composition root leaf does not resolve"));
      }
      own = own->composition.static_dynamic_overlay->segmented_parser_components[index].constraint.get();
    }
  }
  // A leaf answers as any component does: its embedding, else its table.
  if (own->template_parser) {
    if (!own->template_parser->embedding) {
      return Unexpected(std::string("native parser lacks a finite return convention"));
    }
    return own->template_parser->embedding->return_pop;
  }
  const glr::GLRTable& table = own->retained_table();
  std::optional<glr::artifact_serde::DeferredRuleBytes> deferred;
  if (own->table.deferred_rules) deferred = *own->table.deferred_rules;
  Expected<std::span<const grammar::Rule>, std::string> rules = glr::artifact_serde::retained_table_rules(table, deferred);
  if (!rules) return Unexpected(std::move(rules.error()));
  return glr::compose::subgrammar_child_return_pop(table, *rules);
}

void Constraint::ensure_composition_reset_tokens_by_terminal() {
  const std::uint32_t n = tokenizer->num_terminals();
  if (composition.composition_reset_tokens_by_terminal.size() == n) return;
  using Lists = std::vector<std::vector<std::uint32_t>>;
  const vocab::VocabEntries& entries = *token_bytes;
  Lists lists = fork_safe::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, entries.size()), Lists(n),
      [&](const tbb::blocked_range<std::size_t>& range, Lists part) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          const std::string_view bytes = entries.bytes_at(i);
          if (bytes.empty()) continue;
          const lexer::TokenizerExecSummary summary = tokenizer->execute_summary_from_state(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
          for (const auto& [terminal, end] : summary.terminal_widths) {
            if (end == bytes.size() && terminal < n) part[terminal].push_back(entries.id_at(i));
          }
        }
        return part;
      },
      [](Lists left, const Lists& right) {
        for (std::size_t t = 0; t < left.size(); ++t) left[t].insert(left[t].end(), right[t].begin(), right[t].end());
        return left;
      });
  for (std::vector<std::uint32_t>& list : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  composition.composition_reset_tokens_by_terminal = std::move(lists);
}

}  // namespace quenlor::runtime

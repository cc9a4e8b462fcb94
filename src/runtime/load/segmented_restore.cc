#include "runtime/load/segmented_restore.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::runtime::load {
namespace {

using save::BoundaryParserRecord;
using save::FlatSegmentedRecord;
using save::RecursiveSegmentedRecord;
using save::SegmentedRuntimeRecord;
using Variant = SegmentedRuntimeRecord::Variant;

constexpr std::uint32_t kAbsentIndex = 0xFFFFFFFFu;
constexpr std::int32_t kRecursiveWildcardLabel = 2147483646;

Error refused(std::string message) { return Error::serialization(std::move(message)); }
std::string decimal(std::uint64_t value) { return std::to_string(value); }

// The parser's state count; none (the caller refuses with the LR-access
// text) for a constraint with neither parser.
std::optional<std::uint32_t> parser_states_of(const Constraint& c) {
  if (c.template_parser) return c.template_parser->state_count;
  if (c.table.table) return c.table.table->num_states;
  return std::nullopt;
}

std::uint32_t boundary_tsid_bound(const Constraint& c) {
  if (c.static_tables.static_mask_tables && !c.static_tables.static_mask_tables->internal_tsid_to_states.empty()) {
    return static_cast<std::uint32_t>(c.static_tables.static_mask_tables->internal_tsid_to_states.size());
  }
  std::uint64_t count = 0;
  for (const std::uint32_t tsid : c.static_tables.state_to_internal_tsid) {
    if (tsid != kAbsentIndex) count = std::max<std::uint64_t>(count, std::uint64_t{tsid} + 1);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kAbsentIndex));
}

std::shared_ptr<const std::vector<std::uint32_t>> restored_candidates(std::optional<std::vector<std::uint32_t>> ids) {
  if (!ids) return nullptr;
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(*ids));
}

// Every weight of the automaton inside the domain, each distinct one
// checked once; `labels` checks a transition label (true: accepted).
template <typename Label, typename F>
std::optional<std::string> check_boundary_dwa(const weighted_automata::DWA& dwa, std::uint32_t tsids, std::uint32_t tokens,
                                     const char* prefix, Label&& label_ok, F&& bad_label) {
  const std::size_t states = dwa.states.size();
  if (dwa.start_state >= states) return std::string(prefix) + " has an invalid start state";
  absl::flat_hash_set<std::uintptr_t> accepted;
  const auto inside = [&](const weight::Weight& w) {
    const std::uintptr_t key = w.ptr_key();
    if (accepted.contains(key)) return true;
    if (!weight_within_boundary_domain(w, tsids, tokens)) return false;
    accepted.insert(key);
    return true;
  };
  for (std::size_t s = 0; s < states; ++s) {
    const weighted_automata::DWAState& state = dwa.states[s];
    if (state.final_weight && !inside(*state.final_weight)) {
      return std::string(prefix) + " state " + decimal(s) + " has an out-of-domain final weight";
    }
    weighted_automata::DwaTransitionEntries entries = state.transitions.entries();
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) {
      if (e->target >= states || !inside(*e->weight)) {
        return std::string(prefix) + " state " + decimal(s) + " has an invalid transition";
      }
      if (!label_ok(e->label)) return bad_label(s, e->label);
    }
  }
  return std::nullopt;
}

// What sets the two record forms' boundary parsers apart: the words of
// their texts, the tokenizer states a private map covers, and for the
// recursive form the parser states its labels may name (its automaton then
// fills the recursive field).
struct BoundaryParserForm {
  const char* prefix;  // "" or "recursive "
  const char* states_word;
  std::uint32_t tokenizer_states;
  std::optional<std::uint32_t> recursive_parser_states;
  // An observed composition's TSIDs are its observation's keys, which
  // projected states may take past the physical states' own.
  std::optional<std::uint32_t> observed_tsids = std::nullopt;
};

Result<SegmentedBoundaryParser> restore_boundary_parser(const Constraint& c, BoundaryParserRecord r,
                                                        const BoundaryParserForm& form) {
  const std::string prefix = form.prefix;
  std::uint32_t tsids = 0;
  if (r.uses_composed_tsid_coordinate) {
    if (!r.tokenizer_state_to_tsid.empty()) {
      return Unexpected(
          refused(prefix + "composed-coordinate boundary shard redundantly stores a private tokenizer-state map"));
    }
    tsids = form.observed_tsids ? *form.observed_tsids : boundary_tsid_bound(c);
  } else {
    if (r.tokenizer_state_to_tsid.size() != form.tokenizer_states) {
      return Unexpected(refused(prefix + "private-coordinate boundary shard has " +
                                decimal(r.tokenizer_state_to_tsid.size()) + " tokenizer-state entries for " +
                                decimal(form.tokenizer_states) + " " + form.states_word + " states"));
    }
    for (const std::uint32_t t : r.tokenizer_state_to_tsid) {
      if (t != kAbsentIndex) tsids = std::max(tsids, t + 1);
    }
  }
  const auto tokens = static_cast<std::uint32_t>(std::min<std::size_t>(r.internal_token_to_originals.size(), kAbsentIndex));
  const std::string what = "serialized " + prefix + "boundary parser";
  const std::optional<std::uint32_t> parser_states = form.recursive_parser_states;
  std::optional<std::string> bad = check_boundary_dwa(
      r.dwa, tsids, tokens, what.c_str(),
      [&](std::int32_t label) {
        return !parser_states || label == kRecursiveWildcardLabel ||
               (label >= 0 && static_cast<std::uint32_t>(label) < *parser_states);
      },
      [&](std::size_t s, std::int32_t label) {
        return what + " state " + decimal(s) + " references parser state " + std::to_string(label) +
               " outside the recursive domain";
      });
  if (bad) return Unexpected(refused(std::move(*bad)));
  SegmentedBoundaryParser parser;
  if (parser_states) {
    parser.recursive_parser_dwa = std::move(r.dwa);
  } else {
    parser.parser_dwa = std::move(r.dwa);
  }
  parser.uses_composed_tsid_coordinate = r.uses_composed_tsid_coordinate;
  parser.tokenizer_state_to_tsid = std::move(r.tokenizer_state_to_tsid);
  parser.internal_token_to_originals = std::move(r.internal_token_to_originals);
  return parser;
}

// Every component body of a record, loaded in parallel, each result in its
// record's place; the caller reports the first failure in record order,
// whichever finished first.
template <typename Records>
std::vector<std::optional<Result<Constraint>>> load_component_bodies(Records& records, BodyNesting nesting) {
  std::vector<std::optional<Result<Constraint>>> loaded(records.size());
  const BodyNesting inner{nesting.depth + 1, nesting.warm};
  fork_safe::parallel_for(std::size_t{0}, records.size(), [&](std::size_t i) {
    loaded[i] = load_component_body(std::move(records[i].body), inner);
  });
  return loaded;
}

Result<std::vector<Constraint>> load_recursive_components(RecursiveSegmentedRecord& record, BodyNesting nesting) {
  std::vector<std::optional<Result<Constraint>>> loaded = load_component_bodies(record.components, nesting);
  std::vector<Constraint> out;
  out.reserve(loaded.size());
  for (auto& result : loaded) {
    if (!*result) return Unexpected(std::move(result->error()));
    out.push_back(std::move(**result));
  }
  return out;
}

// ---- The flat form.

// The outer parser's domain labels, checked before the refusal of a parser.
std::optional<Error> refuse_flat_baseline_parser(const FlatSegmentedRecord& record, std::uint32_t outer_states) {
  if (!record.parser_dwa) {
    if (!record.parser_state_domain_labels.empty()) {
      return refused("serialized static component parser labels exist without a parser");
    }
  } else {
    const std::size_t labels = record.parser_state_domain_labels.size();
    if (labels != 0 && labels != outer_states) {
      return refused("serialized static component parser has " + decimal(labels) + " domain labels for " + decimal(outer_states) +
                  " outer states");
    }
    // The engines of this build have no segmented static baseline to run.
    return refused("a segmented static baseline parser cannot be loaded by this build");
  }
  return std::nullopt;
}

// Each component's body checked against the outer domains, in component
// order; its terminal aliases go to `aliases`, checked once every component
// is installed.
std::optional<Error> restore_flat_components(FlatSegmentedRecord& record,
                                             std::vector<std::optional<Result<Constraint>>>& bodies,
                                             std::uint32_t outer_states, std::uint32_t outer_terminals,
                                             std::uint32_t outer_tokenizer,
                                             std::vector<SegmentedParserComponent>& components,
                                             std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& aliases) {
  components.reserve(record.components.size());
  for (std::size_t i = 0; i < record.components.size(); ++i) {
    save::FlatComponentRecord& r = record.components[i];
    aliases.push_back(std::move(r.global_terminal_aliases));
    if (r.global_to_local_parser_state.size() != outer_states) {
      return refused("segmented component " + decimal(i) + " parser-state projection has " +
                  decimal(r.global_to_local_parser_state.size()) + " entries for " + decimal(outer_states) + " outer states");
    }
    if (r.root_entry_terminals.len() != outer_terminals) {
      return refused("segmented component " + decimal(i) + " root-entry terminal set has length " +
                  decimal(r.root_entry_terminals.len()) + " for " + decimal(outer_terminals) + " outer terminals");
    }
    Result<Constraint>& loaded = *bodies[i];
    if (!loaded) return std::move(loaded.error());
    const std::optional<std::uint32_t> terminals = save::parser_terminal_count_if_any(*loaded);
    const std::optional<std::uint32_t> states = parser_states_of(*loaded);
    if (!terminals || !states) return refused(kLrAccessForbidden);
    if (std::uint64_t{r.terminal_offset} + *terminals > outer_terminals) {
      return refused("segmented component " + decimal(i) + " terminal range lies outside outer terminal domain");
    }
    const std::uint32_t count = loaded->tokenizer->num_states();
    const std::uint64_t last = std::uint64_t{r.tokenizer_state_offset} + (count == 0 ? 0 : count - 1);
    if (last > kAbsentIndex || last >= outer_tokenizer) {
      return refused("segmented component " + decimal(i) + " tokenizer-state range lies outside outer tokenizer");
    }
    if (r.root_disallowed_terminal && *r.root_disallowed_terminal >= *terminals) {
      return refused("segmented component " + decimal(i) + " root-disallowed terminal lies outside the component");
    }
    for (const std::uint32_t local : r.global_to_local_parser_state) {
      if (local != kAbsentIndex && local >= *states) {
        return refused("segmented component " + decimal(i) + " parser-state projection references an invalid local state");
      }
    }
    SegmentedParserComponent component;
    component.constraint = std::make_shared<const Constraint>(std::move(*loaded));
    component.tokenizer_state_offset = r.tokenizer_state_offset;
    component.terminal_offset = r.terminal_offset;
    component.root_disallowed_terminal = r.root_disallowed_terminal;
    component.global_to_local_parser_state = std::move(r.global_to_local_parser_state);
    components.push_back(std::move(component));
  }
  return std::nullopt;
}

std::optional<Error> refuse_flat_root_dispatch(const FlatSegmentedRecord& record, std::uint32_t outer_states,
                                               std::size_t components) {
  if (!record.root_dispatch.empty()) {
    if (record.root_dispatch.size() != outer_states) {
      return refused("segmented component root dispatch has the wrong outer parser-state domain");
    }
    for (const std::uint32_t k : record.root_dispatch) {
      if (k != kAbsentIndex && k >= components) return refused("segmented component root dispatch references an unknown component");
    }
    return refused("a segmented component root dispatch cannot be loaded by this build");
  }
  return std::nullopt;
}

// The boundary shards: global ones (at most one parser and one trie) or
// one per start component, never both.
std::optional<Error> restore_flat_shards(const Constraint& c, FlatSegmentedRecord& record,
                                         StaticDynamicOverlayMetadata& overlay, std::uint32_t outer_states,
                                         std::uint32_t outer_terminals) {
  const bool empty_starts_allowed = !record.links.empty();
  std::vector<bool> seen(overlay.segmented_parser_components.size(), false);
  std::vector<SegmentedBoundaryShard> shards;
  std::shared_ptr<const SegmentedBoundaryParser> global_parser;
  std::shared_ptr<const SegmentedBoundaryTerminalTrie> global_trie;
  for (std::size_t i = 0; i < record.shards.size(); ++i) {
    save::FlatShardRecord& r = record.shards[i];
    SegmentedBoundaryBackend backend = BoundaryBackendDynamicDirect{};
    if (r.parser) {
      Result<SegmentedBoundaryParser> parser = restore_boundary_parser_v23(c, std::move(*r.parser));
      if (!parser) return std::move(parser.error());
      backend = BoundaryBackendStaticParser{std::make_shared<const SegmentedBoundaryParser>(std::move(*parser))};
    } else if (r.trie) {
      Result<SegmentedBoundaryTerminalTrie> trie = restore_boundary_terminal_trie_v22(std::move(*r.trie), outer_terminals);
      if (!trie) return std::move(trie.error());
      backend = BoundaryBackendDynamicTerminalTrie{std::make_shared<const SegmentedBoundaryTerminalTrie>(std::move(*trie))};
    }
    if (!r.scope) {
      if (r.candidate_tokens) return refused("global boundary shard " + decimal(i) + " unexpectedly carries component trigger tokens");
      if (const auto* p = std::get_if<BoundaryBackendStaticParser>(&backend)) {
        if (global_parser) return refused("serialized v23 runtime contains multiple global static boundary shards");
        global_parser = p->parser;
      } else if (const auto* t = std::get_if<BoundaryBackendDynamicTerminalTrie>(&backend)) {
        if (global_trie) return refused("serialized v23 runtime contains multiple global dynamic boundary shards");
        global_trie = t->trie;
      } else {
        return refused("serialized v23 runtime cannot use an unscoped direct-dynamic boundary shard");
      }
      continue;
    }
    const std::uint32_t k = r.scope->start_component;
    if (k >= seen.size()) return refused("boundary shard " + decimal(i) + " references unknown component " + decimal(k));
    if (seen[k]) return refused("serialized v23 runtime contains multiple boundary shards for component " + decimal(k));
    seen[k] = true;
    const std::uint64_t len = r.scope->start_parser_states.len();
    if (len != outer_states && !(empty_starts_allowed && len == 0)) {
      return refused("boundary shard " + decimal(i) + " start-state set has length " + decimal(len) + " for " + decimal(outer_states) +
                  " outer states");
    }
    if (r.scope->accepts_empty_stack && k != 0) {
      return refused("boundary shard " + decimal(i) + " gives empty-stack ownership to non-root component " + decimal(k));
    }
    SegmentedBoundaryShard shard;
    shard.backend = std::move(backend);
    shard.start_component = k;
    shard.start_parser_states = std::move(r.scope->start_parser_states);
    shard.accepts_empty_stack = r.scope->accepts_empty_stack;
    shard.candidate_tokens = restored_candidates(std::move(r.candidate_tokens));
    shards.push_back(std::move(shard));
  }
  if (!shards.empty() && (global_parser || global_trie)) {
    return refused("serialized v23 runtime mixes global and component-scoped boundary shards");
  }
  for (SegmentedParserComponent& component : overlay.segmented_parser_components) component.boundary.reset();
  for (const SegmentedBoundaryShard& shard : shards) overlay.segmented_parser_components[shard.start_component].boundary = shard;
  overlay.segmented_boundary_shards = std::move(shards);
  overlay.segmented_boundary_parser = std::move(global_parser);
  overlay.segmented_boundary_terminal_trie = std::move(global_trie);
  return std::nullopt;
}

// The aliases, checked against both terminal domains.
std::optional<Error> install_flat_aliases(StaticDynamicOverlayMetadata& overlay, std::uint32_t outer_terminals,
                                          std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> aliases) {
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const std::uint32_t local_terminals =
        *save::parser_terminal_count_if_any(*overlay.segmented_parser_components[i].constraint);
    for (const auto& [outer, local] : aliases[i]) {
      if (outer >= outer_terminals || local >= local_terminals) {
        return refused("serialized v24 component " + decimal(i) + " contains an invalid terminal alias");
      }
    }
    overlay.segmented_parser_components[i].global_terminal_aliases = std::move(aliases[i]);
  }
  return std::nullopt;
}

// A boundary that is not direct starts from its component's own states.
void settle_flat_boundary_starts(StaticDynamicOverlayMetadata& overlay, std::uint32_t outer_states) {
  const bool all_direct = !overlay.segmented_boundary_parser && !overlay.segmented_boundary_terminal_trie &&
                          std::all_of(overlay.segmented_parser_components.begin(),
                                      overlay.segmented_parser_components.end(), [](const SegmentedParserComponent& k) {
                                        return !k.boundary ||
                                               std::holds_alternative<BoundaryBackendDynamicDirect>(k.boundary->backend);
                                      });
  if (all_direct) {
    // Such an arrangement runs as one segmented parser, whose shards open by
    // component: the per-state starts and projections of the older form are
    // dropped, and the shards are listed in component order.
    if (!overlay.segmented_parser_components.empty() && overlay.segmented_mask_authoritative &&
        !overlay.segmented_parser_links.empty()) {
      std::vector<SegmentedBoundaryShard> cleared;
      for (SegmentedParserComponent& k : overlay.segmented_parser_components) {
        k.global_to_local_parser_state.clear();
        if (!k.boundary) continue;
        k.boundary->start_parser_states = base::BitSet(0);
        cleared.push_back(*k.boundary);
      }
      overlay.segmented_boundary_shards = std::move(cleared);
    }
    return;
  }
  std::vector<SegmentedBoundaryShard> rebuilt;
  for (SegmentedParserComponent& k : overlay.segmented_parser_components) {
    if (!k.boundary) continue;
    if (k.boundary->start_parser_states.len() == 0) {
      base::BitSet starts(outer_states);
      for (std::size_t s = 0; s < k.global_to_local_parser_state.size(); ++s) {
        if (k.global_to_local_parser_state[s] != kAbsentIndex) starts.set(s);
      }
      k.boundary->start_parser_states = std::move(starts);
    }
    rebuilt.push_back(*k.boundary);
  }
  overlay.segmented_boundary_shards = std::move(rebuilt);
  overlay.segmented_parser_links.clear();
}

std::optional<Error> restore_flat(Constraint& c, FlatSegmentedRecord record, BodyNesting nesting) {
  const std::optional<std::uint32_t> outer_states = parser_states_of(c);
  const std::optional<std::uint32_t> outer_terminals = save::parser_terminal_count_if_any(c);
  if (!outer_states || !outer_terminals) return refused(kLrAccessForbidden);
  const std::uint32_t outer_tokenizer = c.tokenizer->num_states();
  if (std::optional<Error> error = refuse_flat_baseline_parser(record, *outer_states)) return error;
  // The bodies load in parallel; the checks below still meet each
  // component's failures in the order a sequential reading would.
  std::vector<std::optional<Result<Constraint>>> bodies = load_component_bodies(record.components, nesting);
  std::vector<SegmentedParserComponent> components;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> aliases;
  if (std::optional<Error> error = restore_flat_components(record, bodies, *outer_states, *outer_terminals,
                                                           outer_tokenizer, components, aliases)) {
    return error;
  }
  if (std::optional<Error> error = refuse_flat_root_dispatch(record, *outer_states, components.size())) return error;
  if (!c.composition.static_dynamic_overlay) c.composition.static_dynamic_overlay.emplace();
  StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
  overlay.segmented_parser_components = std::move(components);
  overlay.segmented_mask_authoritative = record.segmented_mask_authoritative;
  overlay.segmented_boundary_parser.reset();
  overlay.segmented_boundary_terminal_trie.reset();
  overlay.segmented_boundary_shards.clear();
  if (std::optional<Error> error = restore_flat_shards(c, record, overlay, *outer_states, *outer_terminals)) {
    return error;
  }
  if (std::optional<Error> error = install_flat_aliases(overlay, *outer_terminals, std::move(aliases))) return error;
  if (!record.segmented_parser_state_offsets.empty()) {
    return refused("segmented parser-state offsets cannot be loaded by this build");
  }
  overlay.segmented_parser_links = std::move(record.links);
  settle_flat_boundary_starts(overlay, *outer_states);
  return std::nullopt;
}

// ---- The recursive form.

std::optional<Error> restore_recursive(Constraint& c, RecursiveSegmentedRecord record, BodyNesting nesting,
                                       std::uint32_t tsids, std::optional<std::uint32_t> observed_tsids) {
  if (!record.segmented_mask_authoritative) return refused("recursive v27 segmented runtime must be mask-authoritative");
  if (c.template_parser && !record.compiler_table.empty()) {
    return refused("template composition contains a packed LR compiler table");
  }
  const std::optional<std::uint32_t> outer_terminals = save::parser_terminal_count_if_any(c);
  if (!outer_terminals) return refused(kLrAccessForbidden);
  // Every composition of this build is a template program: an LR one keeps
  // a compiler table this build has no engine for.
  if (!c.template_parser) return refused("a recursive segmented runtime over an LR table cannot be loaded by this build");
  Result<std::vector<Constraint>> loaded = load_recursive_components(record, nesting);
  if (!loaded) return std::move(loaded.error());

  std::vector<SegmentedParserComponent> components;
  components.reserve(loaded->size());
  std::uint32_t running = 0;
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    save::RecursiveComponentRecord& r = record.components[i];
    Constraint& child = (*loaded)[i];
    const std::optional<std::uint32_t> terminals = save::parser_terminal_count_if_any(child);
    if (!terminals) return refused(kLrAccessForbidden);
    if (r.root_entry_terminals.len() != *outer_terminals) {
      return refused("recursive v27 component " + decimal(i) + " root-entry terminal set has length " +
                  decimal(r.root_entry_terminals.len()) + " for " + decimal(*outer_terminals) + " outer terminals");
    }
    if (std::uint64_t{r.terminal_offset} + *terminals > *outer_terminals) {
      return refused("recursive v27 component " + decimal(i) + " terminal range lies outside outer terminal domain");
    }
    if (r.tokenizer_state_offset != running) {
      return refused("recursive v27 component " + decimal(i) + " tokenizer-state offset is " + decimal(r.tokenizer_state_offset) +
                  ", expected " + decimal(running));
    }
    // Components sit in the composed tokenizer's coordinate: the disjoint
    // union of their whole tokenizers (a composed component's union start
    // state included), as the composition built it.
    const std::uint64_t next = std::uint64_t{running} + child.tokenizer->num_states();
    if (next > kAbsentIndex) return refused("recursive v27 tokenizer-state coordinate overflow");
    running = static_cast<std::uint32_t>(next);
    if (r.root_disallowed_terminal && *r.root_disallowed_terminal >= *terminals) {
      return refused("recursive v27 component " + decimal(i) + " root-disallowed terminal lies outside the component");
    }
    for (const auto& [outer, local] : r.global_terminal_aliases) {
      if (outer >= *outer_terminals || local >= *terminals) {
        return refused("recursive v27 component " + decimal(i) + " contains an invalid terminal alias");
      }
    }
    SegmentedParserComponent component;
    component.constraint = std::make_shared<const Constraint>(std::move(child));
    component.tokenizer_state_offset = r.tokenizer_state_offset;
    component.terminal_offset = r.terminal_offset;
    component.global_terminal_aliases = std::move(r.global_terminal_aliases);
    component.root_disallowed_terminal = r.root_disallowed_terminal;
    components.push_back(std::move(component));
  }
  if (components.empty() || record.links.empty()) {
    return refused("recursive v27 segmented runtime requires components and linker controls");
  }
  if (!c.composition.static_dynamic_overlay) c.composition.static_dynamic_overlay.emplace();
  StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
  overlay.segmented_parser_components = std::move(components);
  overlay.segmented_parser_links = std::move(record.links);
  overlay.segmented_boundary_shards.clear();
  overlay.segmented_mask_authoritative = true;
  overlay.segmented_boundary_parser.reset();
  overlay.segmented_boundary_terminal_trie.reset();
  overlay.recursive_parser_layout = {};

  const auto layout = c.recursive_parser_layout_for_pending_root();
  if (!layout) return refused(layout.error());
  if (*layout == nullptr) return refused("recursive v27 runtime failed to derive its parser layout");
  const RecursiveParserLayout& l = **layout;
  // The relation has a row per scoped tokenizer state of the layout.
  if (record.tokenizer_internal_tsids.size() != l.total_tokenizer_states) {
    return refused("recursive v27 tokenizer-state relation has " + decimal(record.tokenizer_internal_tsids.size()) +
                   " rows for " + decimal(l.total_tokenizer_states) + " recursive states");
  }
  if (std::optional<std::string> bad =
          install_recursive_tokenizer_internal_tsids(overlay, std::move(record.tokenizer_internal_tsids), tsids)) {
    return refused(std::move(*bad));
  }

  std::vector<bool> has_shard(overlay.segmented_parser_components.size(), false);
  std::vector<SegmentedBoundaryShard> shards;
  for (std::size_t j = 0; j < record.shards.size(); ++j) {
    save::RecursiveShardRecord& r = record.shards[j];
    if (r.start_component >= has_shard.size()) {
      return refused("recursive v27 boundary shard " + decimal(j) + " references unknown component " + decimal(r.start_component));
    }
    if (has_shard[r.start_component]) {
      return refused("recursive v27 runtime contains multiple boundary shards for component " + decimal(r.start_component));
    }
    has_shard[r.start_component] = true;
    if (r.accepts_empty_stack && r.start_component != 0) {
      return refused("recursive v27 boundary shard " + decimal(j) + " gives empty-stack ownership to non-root component " +
                  decimal(r.start_component));
    }
    SegmentedBoundaryShard shard;
    if (r.parser) {
      Result<SegmentedBoundaryParser> parser = restore_boundary_parser(
          c, std::move(*r.parser), {"recursive ", "leaf", l.total_tokenizer_states, l.total_states, observed_tsids});
      if (!parser) return std::move(parser.error());
      shard.backend = BoundaryBackendStaticParser{std::make_shared<const SegmentedBoundaryParser>(std::move(*parser))};
    }
    shard.start_component = r.start_component;
    shard.accepts_empty_stack = r.accepts_empty_stack;
    shard.candidate_tokens = restored_candidates(std::move(r.candidate_tokens));
    shards.push_back(std::move(shard));
  }
  for (SegmentedParserComponent& k : overlay.segmented_parser_components) k.boundary.reset();
  for (const SegmentedBoundaryShard& shard : shards) overlay.segmented_parser_components[shard.start_component].boundary = shard;
  overlay.segmented_boundary_shards = std::move(shards);
  if (!c.uses_compact_segmented_parser_runtime()) {
    return refused("recursive v27 segmented runtime did not restore a provider-native parser");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> install_recursive_tokenizer_internal_tsids(StaticDynamicOverlayMetadata& overlay,
                                                                      std::vector<std::vector<std::uint32_t>> relation,
                                                                      std::uint32_t tsids) {
  // Every TSID is checked before anything is stored: the static tables are
  // sized by the largest one.
  for (std::size_t s = 0; s < relation.size(); ++s) {
    std::vector<std::uint32_t>& row = relation[s];
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    if (row.empty()) return "recursive tokenizer state " + decimal(s) + " has no internal TSID image";
    // The compile marks a scoped state no TSID covers with the absent id;
    // it names no table entry.
    const auto last = row.back() == kAbsentIndex && row.size() > 1 ? row.end() - 2 : row.end() - 1;
    if (*last != kAbsentIndex && *last >= tsids) {
      return "recursive tokenizer state " + decimal(s) + " references out-of-range internal TSID " + decimal(*last) +
             "/" + decimal(tsids);
    }
  }
  using Relation = std::vector<std::vector<std::uint32_t>>;
  if (const auto* held = overlay.recursive_tokenizer_internal_tsids.get()) {
    if (*held == nullptr || **held != relation) return std::string("recursive tokenizer TSID relation disagrees with existing view");
    return std::nullopt;
  }
  bool filled = false;
  (void)overlay.recursive_tokenizer_internal_tsids.get_or_init([&] {
    filled = true;
    return std::make_shared<const Relation>(std::move(relation));
  });
  if (!filled) return std::string("recursive tokenizer TSID relation initialized twice");
  return std::nullopt;
}

bool weight_within_boundary_domain(const weight::Weight& w, std::uint32_t tsids, std::uint32_t tokens) {
  if (w.is_empty() || w.is_full()) return true;
  for (const weight::TsidMapEntry& entry : w.range_entries()) {
    if (entry.end >= tsids) return false;
    if (entry.set == nullptr) continue;
    for (const weight::U32Range& range : entry.set->ranges()) {
      if (range.end >= tokens) return false;
    }
  }
  return true;
}

Result<SegmentedBoundaryParser> restore_boundary_parser_v23(const Constraint& outer, BoundaryParserRecord r) {
  return restore_boundary_parser(outer, std::move(r), {"", "outer", outer.tokenizer->num_states(), std::nullopt});
}

Result<SegmentedBoundaryTerminalTrie> restore_boundary_terminal_trie_v22(SegmentedBoundaryTerminalTrie trie,
                                                                         std::uint32_t outer_terminals) {
  const std::size_t nodes = trie.nodes.size();
  const std::size_t tsids = trie.root_by_tsid.size();
  const std::size_t classes = trie.internal_token_to_originals.size();
  for (const std::uint32_t root : trie.root_by_tsid) {
    if (root != kAbsentIndex && root >= nodes) return Unexpected(refused("serialized boundary terminal trie references an invalid root node"));
  }
  for (const std::uint32_t tsid : trie.tokenizer_state_to_tsid) {
    if (tsid != kAbsentIndex && tsid >= tsids) return Unexpected(refused("serialized boundary terminal trie references an invalid TSID"));
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    for (const auto& [label, child] : trie.nodes[i].children) {
      if (child >= nodes) return Unexpected(refused("serialized boundary terminal trie node " + decimal(i) + " references an invalid child"));
    }
    for (const std::uint32_t output : trie.nodes[i].outputs) {
      if (output >= classes) {
        return Unexpected(refused("serialized boundary terminal trie node " + decimal(i) + " references an invalid token class"));
      }
    }
  }
  if (trie.symbolic_nwa) {
    const BoundaryTerminalNwa& nwa = *trie.symbolic_nwa;
    const std::size_t m = nwa.nodes.size();
    if (nwa.topological_order.size() != m) return Unexpected(refused("serialized boundary terminal NWA has an incomplete topological order"));
    std::vector<std::uint32_t> position(m, kAbsentIndex);
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint32_t s = nwa.topological_order[j];
      if (s >= m) return Unexpected(refused("serialized boundary terminal NWA topological order references an invalid state"));
      if (position[s] != kAbsentIndex) return Unexpected(refused("serialized boundary terminal NWA topological order contains a duplicate state"));
      position[s] = static_cast<std::uint32_t>(j);
    }
    for (const std::uint32_t s : nwa.start_states) {
      if (s >= m) return Unexpected(refused("serialized boundary terminal NWA references an invalid start state"));
    }
    const auto t = static_cast<std::uint32_t>(std::min<std::size_t>(tsids, kAbsentIndex));
    const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(classes, kAbsentIndex));
    for (std::size_t s = 0; s < m; ++s) {
      const BoundaryTerminalNwaNode& node = nwa.nodes[s];
      if (node.final_weight && !weight_within_boundary_domain(*node.final_weight, t, k)) {
        return Unexpected(refused("serialized boundary terminal NWA state " + decimal(s) + " has an out-of-domain final weight"));
      }
      for (const BoundaryTerminalNwaTransition& edge : node.transitions) {
        if (edge.terminal >= outer_terminals || edge.target >= m || position[s] >= position[edge.target] ||
            !weight_within_boundary_domain(edge.weight, t, k)) {
          return Unexpected(refused("serialized boundary terminal NWA state " + decimal(s) + " has an invalid labeled transition"));
        }
      }
      for (const auto& [target, weight] : node.epsilons) {
        if (target >= m || position[s] >= position[target] || !weight_within_boundary_domain(weight, t, k)) {
          return Unexpected(refused("serialized boundary terminal NWA state " + decimal(s) + " has an invalid epsilon transition"));
        }
      }
    }
  }
  return trie;
}

std::optional<Error> restore_segmented_runtime(Constraint& c, SegmentedRuntimeRecord record, BodyNesting nesting,
                                               std::uint32_t tsids) {
  switch (record.variant) {
    case Variant::Flat:
      return restore_flat(c, std::move(*record.flat), nesting);
    case Variant::LegacyObservation:
      return refused("experimental projected artifact lacks a full-vocabulary observation contract; rebuild it");
    case Variant::Recursive:
      return restore_recursive(c, std::move(*record.recursive), nesting, tsids, std::nullopt);
    case Variant::WithObservation: {
      // Validated by the caller once the TSID groups are installed.
      // Observed, the relation names the observation's keys.
      const std::vector<std::uint32_t>& keys = record.observation->leaf_offsets;
      if (std::optional<Error> error = restore_recursive(
              c, std::move(*record.recursive), nesting, keys.empty() ? tsids : std::max(tsids, keys.back()),
              keys.empty() ? std::nullopt : std::optional<std::uint32_t>(keys.back()))) {
        return error;
      }
      c.composition.static_dynamic_overlay->recursive_static_observation =
          std::make_shared<const static_observation::RecursiveStaticObservation>(std::move(*record.observation));
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime::load

#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/partition_build.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/base/held_failures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/branch_active_state_map.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/definition_reports.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/partition_local_tokenizers.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/terminal_dwa/speculative_p2.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/terminal_interchange/tokenizer_outputs.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "report_text.h"

namespace quenlor::terminal_dwa {

namespace {

using Clock = std::chrono::steady_clock;
using artifact::ManyToOneIdMap;

std::uint64_t count_set(std::span<const std::uint8_t> flags) {
  return static_cast<std::uint64_t>(std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return f != 0; }));
}

struct BranchResult {
  std::optional<LocalIdMapTerminalDwa> dwa;
  double wall = 0;
  std::size_t token_ids = 0;  // the largest token id + 1 of the branch's vocabulary
};

struct L2pBranchResult {
  BranchResult boundary;
  BranchResult single;
  double wall = 0;
};

const char* word(bool b) { return b ? "true" : "false"; }

// What a branch runs on besides the partition's tokenizer: its own state
// map, and a compact tokenizer materialised from it when the branch is
// selected for one and it is clearly smaller.
struct BranchRoad {
  std::optional<std::pair<ManyToOneIdMap, double>> map;
  std::optional<MaterializedActiveTokenizer> active;
  SharedFlatTable active_flat;
  const ManyToOneIdMap* state_map(const ManyToOneIdMap* inherited) const { return map ? &map->first : inherited; }
};

bool p1_l2p_preset(const std::string& branch, std::uint64_t tokens, std::uint64_t active, std::uint32_t states) {
  return branch == "p1.l2p" && tokens >= 8000 && tokens <= 30000 && active >= 48 && active <= 128 &&
         states >= 10000 && states <= 24000;
}

BranchRoad branch_road(const lexer::Tokenizer& tokenizer, const vocab::Vocab& branch_vocab,
                       std::span<const std::uint8_t> mask, const ManyToOneIdMap* inherited, const std::string& branch,
                       std::uint64_t active_terminals, const PartitionSettings& settings) {
  const std::uint32_t state_count =
      inherited != nullptr ? static_cast<std::uint32_t>(inherited->num_classes()) : tokenizer.num_states();
  const bool use_active =
      structural_branch_tokenizer_selected(branch, branch_vocab.size(), active_terminals, state_count, settings) ||
      materialize_branch_active_tokenizer_selected(branch, settings);
  const bool preset = !use_active && p1_l2p_preset(branch, branch_vocab.size(), active_terminals, state_count);
  BranchRoad road;
  road.map = inactive_component_branch_state_map(tokenizer, mask, inherited, branch, settings);
  if (!road.map) {
    road.map = build_branch_active_state_map(tokenizer, branch_vocab, mask, inherited, branch, use_active || preset,
                                             settings);
  }
  if (use_active && road.map) {
    road.active = materialize_active_tokenizer(tokenizer, branch_vocab, mask, road.map->first);
    if (road.active) road.active_flat = build_flat_transition_table(road.active->tokenizer);
  }
  return road;
}

// A result built on the compact tokenizer, its state classes lifted onto
// the source states and the materialisation charged to its id maps.
void lift_active_result(std::optional<LocalIdMapTerminalDwa>& result, const MaterializedActiveTokenizer& active) {
  if (!result) return;
  std::optional<ManyToOneIdMap> lifted = active.state_map.lift_internal_tsid_map(result->id_map.tokenizer_states);
  QUENLOR_INVARIANT(lifted.has_value(), "verified active-tokenizer lift must cover every source state");
  result->id_map.tokenizer_states = std::move(*lifted);
  result->profile.id_map_ms += active.materialize_ms;
}

void print_branch_active_tokenizer(const std::string& branch, const lexer::Tokenizer& tokenizer,
                                   const BranchRoad& road, bool profile) {
  if (!profile) return;
  const bool used = road.active.has_value();
  std::fprintf(stderr,
               "[quenlor/profile][branch_active_tokenizer] branch=%s path=%s selected=%s source_states=%u "
               "compact_states=%u materialize_ms=%.3f\n",
               branch.c_str(), used ? "active_quotient" : "none", word(used), tokenizer.num_states(),
               used ? road.active->tokenizer.num_states() : tokenizer.num_states(),
               used ? road.active->materialize_ms : 0.0);
}

// A scoped member reads from the scope's states only: the states the
// single-terminal builder's exact domain completes with classes of their
// own (which no weight names) leave them again, class ids kept, so that
// the boundary analysis finds every state outside the scope unmapped.
void restrict_to_domain(std::optional<LocalIdMapTerminalDwa>& member, const ManyToOneIdMap& domain) {
  if (!member) return;
  ManyToOneIdMap& map = member->id_map.tokenizer_states;
  std::vector<std::uint32_t> forward = map.original_to_internal;
  for (std::uint32_t s = 0; s < forward.size(); ++s) {
    if (s >= domain.original_to_internal.size() || domain.original_to_internal[s] == artifact::kUnmapped) {
      forward[s] = artifact::kUnmapped;
    }
  }
  if (forward == map.original_to_internal) return;
  map = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward),
                                                                    static_cast<std::uint32_t>(map.num_classes()));
}

std::uint16_t l1_flags(bool map_only, bool scoped) {
  return static_cast<std::uint16_t>((map_only ? l1::kVocabOnlyFlag : 0) | (scoped ? l1::kExactDomainFlag : 0));
}

}  // namespace

CombineDecision decide_combine_l1_single(std::string_view label, bool has_single, bool any_l1,
                                         std::uint64_t vocab_tokens, std::uint64_t single_tokens,
                                         std::uint64_t l2p_terminals, std::optional<bool> forced) {
  CombineDecision out;
  out.avoided_pairs = single_split_avoided_pairs(vocab_tokens, single_tokens, l2p_terminals);
  out.auto_separate = has_single && single_split_pays(out.avoided_pairs, vocab_tokens, single_tokens);
  out.considered = label == "p1" && has_single && any_l1;
  if (!out.considered) return out;
  out.combined = forced.value_or(!out.auto_separate);
  return out;
}

std::uint64_t single_split_avoided_pairs(std::uint64_t vocab_tokens, std::uint64_t single_tokens,
                                         std::uint64_t l2p_terminals) {
  return saturating_mul(l2p_terminals, vocab_tokens > single_tokens ? vocab_tokens - single_tokens : 0);
}

bool single_split_pays(std::uint64_t avoided_pairs, std::uint64_t vocab_tokens, std::uint64_t single_tokens) {
  return avoided_pairs >= 1'500'000 && saturating_mul(16, single_tokens) <= vocab_tokens;
}

std::optional<std::size_t> critical_path_member(const std::array<std::pair<bool, double>, 3>& members) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!members[i].first) continue;
    if (!best || members[i].second > members[*best].second) best = i;
  }
  return best;
}

namespace {

// One partition build: the working state of its steps (classification,
// routing, the branches and the closing timings) and one short function
// per step, called in order by the entry point below. The two branch
// functions run concurrently and only read the state the routing left.
struct PartitionBuild {
  const PartitionBuildInputs& in;
  const PartitionBuildSettings& settings;
  const vocab::Vocab& vocab;
  const lexer::Tokenizer& tokenizer;
  const std::string& label;
  const std::uint32_t T;
  const bool profile = settings.room.compile_profile_enabled;
  const bool scoped;
  PartitionBuildTimings timings;
  Clock::time_point total_start;
  // Classification and routing.
  std::vector<std::uint8_t> classes;
  std::vector<std::uint8_t> l1_mask, l2p_mask;
  std::vector<std::uint32_t> l2p_ids;
  bool any_l1 = false, any_l2p = false, hit = false;
  std::shared_ptr<const TokenBoundedAnalysisTrie> trie;
  std::optional<L2pVocabBoundarySplit> split;
  bool has_single = false, combined = false;
  std::vector<std::uint8_t> combined_mask;
  std::span<const std::uint8_t> l1_branch_mask;
  std::shared_ptr<const l1::L1IdentityVocabOrder> single_parent_order;
  std::optional<ManyToOneIdMap> split_single_own_map;
  const ManyToOneIdMap* split_single_map = nullptr;

  PartitionBuild(const PartitionBuildInputs& inputs, const PartitionBuildSettings& s)
      : in(inputs),
        settings(s),
        vocab(*inputs.vocab),
        tokenizer(*inputs.tokenizer),
        label(inputs.label),
        T(inputs.num_terminals),
        scoped(inputs.scope != nullptr) {}

  // Every terminal's path-length class: forced, precomputed or classified,
  // then restricted to the mask when one is given.
  void classify() {
    total_start = Clock::now();
    const bool force_all_l2p = settings.room.force_all_l2p;
    timings.pre_classify_setup_ms = ms_since(total_start);

    const Clock::time_point classify_start = Clock::now();
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][partition_classify_start] partition=%s vocab_tokens=%zu tokenizer_states=%u "
                   "terminals=%u force_all_l2p=%s\n",
                   label.c_str(), vocab.size(), tokenizer.num_states(), T, word(force_all_l2p));
    }
    if (force_all_l2p) {
      classes.assign(T, 2);
    } else if (in.precomputed_lengths) {
      QUENLOR_INVARIANT(in.precomputed_lengths->size() == T,
                        "precomputed terminal path lengths must cover the terminal domain (" +
                            std::to_string(in.precomputed_lengths->size()) + " != " + std::to_string(T) + ")");
      classes.assign(in.precomputed_lengths->begin(), in.precomputed_lengths->end());
    } else {
      classes = classify_terminal_path_lengths_with_probe(label, tokenizer, vocab, *in.disallowed, T, in.classify_cell,
                                                          in.probe, settings.l2p);
    }
    if (in.restricted_mask) {
      QUENLOR_INVARIANT(in.restricted_mask->size() == classes.size(),
                        "restricted terminal mask must cover the merged terminal domain (" +
                            std::to_string(in.restricted_mask->size()) + " != " + std::to_string(classes.size()) +
                            ")");
      for (std::size_t t = 0; t < classes.size(); ++t) {
        if ((*in.restricted_mask)[t] == 0) classes[t] = 0;
      }
    }
    timings.classify_ms = ms_since(classify_start);
    if (profile) {
      std::fprintf(stderr, "[quenlor/profile][partition_classify_end] partition=%s classify_ms=%.3f\n", label.c_str(),
                   timings.classify_ms);
    }
  }

  // The L1 and L2P masks, the speculative hit, the vocabulary split and
  // whether the single-terminal part joins the L1 branch.
  void route(bool* speculative_hit) {
    const Clock::time_point routing_start = Clock::now();
    l1_mask.assign(classes.size(), 0);
    l2p_mask.assign(classes.size(), 0);
    for (std::size_t t = 0; t < classes.size(); ++t) {
      if (classes[t] == 0) {
        ++timings.length0;
      } else if (classes[t] == 1) {
        ++timings.length1;
        l1_mask[t] = 1;
      } else {
        ++timings.length2plus;
        l2p_mask[t] = 1;
        l2p_ids.push_back(static_cast<std::uint32_t>(t));
      }
    }
    any_l1 = timings.length1 > 0;
    any_l2p = timings.length2plus > 0;
    hit = in.speculative && speculative_p2_hit(in.witness, l2p_mask, l2p_ids, profile);
    if (speculative_hit != nullptr) *speculative_hit = hit;
    report_partition(label, tokenizer, vocab, in.inherited_state_map, l1_mask, l2p_mask, settings.room);
    if (settings.room.dump_l2p_masks) {
      std::string ids = "[";
      for (std::size_t i = 0; i < l2p_ids.size(); ++i) ids += (i > 0 ? ", " : "") + std::to_string(l2p_ids[i]);
      std::fprintf(stderr, "[quenlor/dump][l2p_mask] partition=%s ids=%s]\n", label.c_str(), ids.c_str());
    }
    // The vocabulary's token-bounded trie, for the routing's exact test.
    trie = settings.room.prebuilt_l1_token_trie && (any_l1 || any_l2p) ? l1_token_bounded_analysis_trie(vocab) : nullptr;
    if (any_l2p && settings.split_l2p_vocab) {
      split = split_vocab_for_active_l2p_terminals(tokenizer, in.flat, vocab, in.disallowed, T, l2p_mask,
                                                   in.classify_cell, settings.route, settings.l2p, trie.get());
    }
    has_single = split && split->single_tokens != 0;
    const CombineDecision combine = decide_combine_l1_single(label, has_single, any_l1, vocab.size(),
                                                             split ? split->single_tokens : 0, count_set(l2p_mask),
                                                             settings.room.combine_l1_single);
    if (combine.considered && profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][combine_l1_single] combined=%s auto_separate=%s vocab_tokens=%zu "
                   "single_tokens=%llu l2p_terminals=%llu avoided_pairs=%llu\n",
                   word(combine.combined), word(combine.auto_separate), vocab.size(),
                   static_cast<unsigned long long>(split->single_tokens),
                   static_cast<unsigned long long>(count_set(l2p_mask)),
                   static_cast<unsigned long long>(combine.avoided_pairs));
    }
    combined = combine.combined;
    if (combined) {
      combined_mask.resize(std::min(l1_mask.size(), l2p_mask.size()));
      for (std::size_t t = 0; t < combined_mask.size(); ++t) combined_mask[t] = l1_mask[t] | l2p_mask[t];
    }
    l1_branch_mask = combined ? std::span<const std::uint8_t>(combined_mask) : std::span<const std::uint8_t>(l1_mask);
    timings.routing_ms = ms_since(routing_start);
  }

  // What the split single-terminal build reads: its sub-vocabulary's order
  // and its own state map.
  void prepare_single_split() {
    // The split single-terminal build's sub-vocabulary takes its order from
    // the partition's. The partition's own L1 branch sorts the partition
    // anyway, so then the order is made here, once, instead of in both
    // branches; without that branch only a cached order is used.
    if (has_single && !combined && settings.room.derive_l1_subset_order) {
      single_parent_order =
          any_l1 ? l1::l1_identity_vocab_order(vocab, settings.l1) : l1::cached_l1_identity_vocab_order(vocab);
    }
    if (has_single && !combined && !scoped) {
      std::optional<ManyToOneIdMap> map = inactive_dispatch_component_state_map(tokenizer, l2p_mask, settings.room);
      if (map && (in.inherited_state_map == nullptr || map->num_classes() < in.inherited_state_map->num_classes())) {
        split_single_own_map = std::move(map);
      }
    }
    split_single_map = split_single_own_map ? &*split_single_own_map : in.inherited_state_map;
    if (profile) {
      const std::size_t raw = tokenizer.num_states();
      std::fprintf(stderr,
                   "[quenlor/profile][inactive_component_state_map] partition=%s raw_states=%zu inherited_reps=%zu "
                   "split_l1_reps=%zu\n",
                   label.c_str(), raw, in.inherited_state_map ? in.inherited_state_map->num_classes() : raw,
                   split_single_map ? split_single_map->num_classes() : raw);
    }
  }

  l1::BuildContext l1_context(const vocab::Vocab& v, std::span<const std::uint8_t> mask,
                              const ManyToOneIdMap* map) const {
    l1::BuildContext context;
    context.label = label;
    context.tokenizer = &tokenizer;
    context.vocab = &v;
    context.num_terminals = T;
    context.active = mask;
    context.flat = in.flat;
    context.column_classes = in.flat_columns;
    context.exact_domain = map;
    context.lists_only_vocab_map = in.lists_only_token_maps && !in.map_only && !scoped;
    return context;
  }

  // A branch's road; a scoped member has none, as it reads the scope's
  // states only.
  BranchRoad road_of(const vocab::Vocab& branch_vocab, std::span<const std::uint8_t> mask,
                     std::uint64_t active_terminals, const std::string& branch) const {
    if (scoped) return {};
    return branch_road(tokenizer, branch_vocab, mask, in.inherited_state_map, branch, active_terminals,
                       settings.room);
  }

  // The road's state map is charged to the branch's id maps.
  void settle_road(std::optional<LocalIdMapTerminalDwa>& result, const BranchRoad& road,
                   const std::string& branch) const {
    if (result && road.map) result->profile.id_map_ms += road.map->second;
    print_branch_active_tokenizer(branch, tokenizer, road, profile);
  }

  BranchResult l1_branch() const {
    if (!any_l1) return {};
    const Clock::time_point start = Clock::now();
    const std::string branch = label + ".l1";
    const BranchRoad road = road_of(vocab, l1_branch_mask, count_set(l1_mask), branch);
    std::optional<LocalIdMapTerminalDwa> result;
    if (road.active) {
      l1::BuildContext context = l1_context(vocab, l1_branch_mask, nullptr);
      context.tokenizer = &road.active->tokenizer;
      context.flat = *road.active_flat;
      result = l1::build_l1_id_map_and_terminal_dwa_mode(std::move(context), l1_flags(in.map_only, scoped), settings.l1);
      lift_active_result(result, *road.active);
    } else {
      result = l1::build_l1_id_map_and_terminal_dwa_mode(
          l1_context(vocab, l1_branch_mask, road.state_map(in.inherited_state_map)), l1_flags(in.map_only, scoped),
          settings.l1);
    }
    settle_road(result, road, branch);
    return {std::move(result), ms_since(start), token_id_count(vocab)};
  }

  std::optional<LocalIdMapTerminalDwa> l2p_build(const vocab::Vocab& v, const ManyToOneIdMap* map_only_states) const {
    l2p_reference::Inputs l2p{label,   &tokenizer, &v, l2p_mask, in.l2p_disallowed, in.ignore, in.map_only, in.flat,
                              map_only_states, in.flat_table};
    if (scoped) l2p.domain = &in.scope->initial_domain.state_map;
    return build_l2p_terminal_dwa(l2p, in.ti_output_cache, settings.l2p);
  }

  // One write for the whole block: the other branches print their profile
  // lines concurrently and would otherwise land inside it.
  void dump_boundary_vocab(const vocab::Vocab& boundary) const {
    const std::string head = "[quenlor/dump][l2p_boundary_vocab] partition=" + label;
    std::string block = head + " count=" + std::to_string(boundary.size()) + "\n";
    boundary.for_each([&](vocab::TokenId id, std::string_view bytes) {
      block += head + " token_id=" + std::to_string(static_cast<unsigned>(id)) + " bytes=[";
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        block += (i > 0 ? ", " : "") + std::to_string(static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
      }
      block += "]\n";
    });
    std::fputs(block.c_str(), stderr);
  }

  BranchResult boundary_closure() const {
    if (split->boundary_tokens == 0) return {};
    const Clock::time_point start = Clock::now();
    if (in.map_only &&
        !vocab_partition_exact_l2p_selected(label, split->boundary_tokens, 16, settings.room)) {
      return {singleton_id_map_only_artifact_from_token_ids(tokenizer, split->boundary_token_ids,
                                                            in.inherited_state_map),
              ms_since(start)};
    }
    const vocab::Vocab boundary = split->boundary_vocab(vocab);
    if (settings.room.dump_l2p_boundary_vocab && (label == "p7" || label == "p8")) dump_boundary_vocab(boundary);
    const std::string branch = label + ".l2p";
    const BranchRoad road = road_of(boundary, l2p_mask, count_set(l2p_mask), branch);
    std::optional<LocalIdMapTerminalDwa> result;
    if (road.active) {
      // The compact tokenizer's outputs are its own: no shared caches.
      const lexer::Tokenizer& compact = road.active->tokenizer;
      result = build_l2p_terminal_dwa({label, &compact, &boundary, l2p_mask, in.l2p_disallowed, in.ignore,
                                       in.map_only, *road.active_flat, nullptr, road.active_flat},
                                      nullptr, settings.l2p);
      lift_active_result(result, *road.active);
    } else {
      result = l2p_build(boundary, in.map_only ? road.state_map(in.inherited_state_map) : nullptr);
    }
    settle_road(result, road, branch);
    return {std::move(result), ms_since(start)};
  }

  BranchResult single_closure() const {
    if (split->single_tokens == 0 || combined) return {};
    const Clock::time_point start = Clock::now();
    const vocab::Vocab single = split->single_vocab(vocab);
    l1::BuildContext context = l1_context(single, l2p_mask, split_single_map);
    context.parent_order = single_parent_order;
    std::optional<LocalIdMapTerminalDwa> result =
        l1::build_l1_id_map_and_terminal_dwa_mode(std::move(context), l1_flags(in.map_only, scoped), settings.l1);
    return {std::move(result), ms_since(start), token_id_count(single)};
  }

  L2pBranchResult l2p_branch() const {
    if (!any_l2p || hit) return {};
    const Clock::time_point start = Clock::now();
    if (!split) {
      // The whole partition to the multi-terminal builder; no boundary wall.
      std::optional<LocalIdMapTerminalDwa> result = l2p_build(vocab, in.map_only ? in.inherited_state_map : nullptr);
      return {{std::move(result), 0.0}, {}, ms_since(start)};
    }
    auto [boundary, single] = compile_profile_join("l2p_boundary_and_single_l1", settings.l2p.core,
                                                   [&] { return boundary_closure(); },
                                                   [&] { return single_closure(); });
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][l2p_vocab_split] partition=%s total_tokens=%zu adjacent_tokens=%llu "
                   "boundary_tokens=%llu single_tokens=%llu irrelevant_tokens=%llu boundary_ms=%.3f single_ms=%.3f\n",
                   label.c_str(), vocab.size(), static_cast<unsigned long long>(split->adjacent_tokens),
                   static_cast<unsigned long long>(split->boundary_tokens),
                   static_cast<unsigned long long>(split->single_tokens),
                   static_cast<unsigned long long>(split->irrelevant_tokens), boundary.wall, single.wall);
    }
    return {std::move(boundary), std::move(single), ms_since(start)};
  }

  // The critical path over the branches and the dominant one.
  void critical_path_timings() {
    timings.l2p_parallel_critical_path_ms =
        std::max(timings.l2p_boundary_wall_ms, timings.l2p_single_l1_wall_ms) +
        std::max(timings.l2p_branch_wall_ms - timings.l2p_boundary_wall_ms - timings.l2p_single_l1_wall_ms, 0.0);
    timings.parallel_critical_path_ms =
        std::max(timings.l1_branch_wall_ms, timings.l2p_parallel_critical_path_ms) +
        std::max(timings.total_ms - timings.l1_branch_wall_ms - timings.l2p_branch_wall_ms, 0.0);
    timings.dominant_branch = timings.l1_branch_wall_ms < timings.l2p_parallel_critical_path_ms
                                  ? (timings.l2p_boundary_wall_ms < timings.l2p_single_l1_wall_ms ? "l2p_nested_l1"
                                                                                                  : "l2p_boundary")
                                  : "l1";
  }

  void print_partition(const TerminalDwaPhaseProfile& durations) const {
    const double critical_profile_ms = durations.id_map_ms + durations.terminal_dwa_ms + durations.compact_ms;
    const double accounted = timings.pre_classify_setup_ms + timings.classify_ms + timings.routing_ms +
                             timings.branch_build_wall_ms + timings.post_branch_ms + timings.profile_bookkeeping_ms;
    std::fprintf(
        stderr,
        "[quenlor/profile][partition] label=%s vocab_tokens=%zu length0=%llu length1=%llu length2plus=%llu "
        "dominant_branch=%s parallel_critical_path_ms=%.3f l2p_parallel_critical_path_ms=%.3f "
        "pre_classify_setup_ms=%.3f classify_ms=%.3f routing_ms=%.3f branch_build_wall_ms=%.3f l1_branch_wall_ms=%.3f "
        "l2p_branch_wall_ms=%.3f l2p_boundary_wall_ms=%.3f l2p_single_l1_wall_ms=%.3f post_branch_ms=%.3f "
        "profile_bookkeeping_ms=%.3f critical_path_id_map_ms=%.3f critical_path_terminal_dwa_ms=%.3f "
        "critical_path_compact_ms=%.3f critical_path_profile_ms=%.3f accounted_wall_ms=%.3f timing_residual_ms=%.3f "
        "total_ms=%.3f\n",
        label.c_str(), vocab.size(), static_cast<unsigned long long>(timings.length0),
        static_cast<unsigned long long>(timings.length1), static_cast<unsigned long long>(timings.length2plus),
        timings.dominant_branch, timings.parallel_critical_path_ms, timings.l2p_parallel_critical_path_ms,
        timings.pre_classify_setup_ms, timings.classify_ms, timings.routing_ms, timings.branch_build_wall_ms,
        timings.l1_branch_wall_ms, timings.l2p_branch_wall_ms, timings.l2p_boundary_wall_ms,
        timings.l2p_single_l1_wall_ms, timings.post_branch_ms, timings.profile_bookkeeping_ms, durations.id_map_ms,
        durations.terminal_dwa_ms, durations.compact_ms, critical_profile_ms, accounted,
        std::max(timings.total_ms - accounted, 0.0), timings.total_ms);
  }

  // The branches' members, scoped where the build is, with the critical
  // member's phase profile; nothing when no branch built one.
  std::optional<PartitionTerminalDwas> finish(BranchResult& l1_result, L2pBranchResult& l2p_result,
                                              PartitionBuildTimings* timings_out) {
    const Clock::time_point post_start = Clock::now();
    timings.l1_branch_wall_ms = l1_result.wall;
    timings.l2p_branch_wall_ms = l2p_result.wall;
    timings.l2p_boundary_wall_ms = l2p_result.boundary.wall;
    timings.l2p_single_l1_wall_ms = l2p_result.single.wall;
    const std::optional<std::size_t> critical = critical_path_member(
        {{{l1_result.dwa.has_value(), l1_result.wall},
          {l2p_result.boundary.dwa.has_value(), l2p_result.boundary.wall},
          {l2p_result.single.dwa.has_value(), l2p_result.single.wall}}});
    if (!critical && !hit) {
      if (timings_out != nullptr) {
        timings.split = std::move(split);
        *timings_out = std::move(timings);
      }
      return std::nullopt;
    }
    if (scoped) {
      for (std::optional<LocalIdMapTerminalDwa>* member :
           {&l1_result.dwa, &l2p_result.boundary.dwa, &l2p_result.single.dwa}) {
        restrict_to_domain(*member, in.scope->initial_domain.state_map);
      }
    }
    TerminalDwaPhaseProfile durations;
    if (critical) {
      const BranchResult* members[3] = {&l1_result, &l2p_result.boundary, &l2p_result.single};
      durations = members[*critical]->dwa->profile;
    }
    timings.post_branch_ms = ms_since(post_start);

    const Clock::time_point bookkeeping_start = Clock::now();
    durations.id_map_ms += timings.classify_ms;
    timings.profile_bookkeeping_ms = ms_since(bookkeeping_start);
    timings.total_ms = ms_since(total_start);
    critical_path_timings();
    if (profile || settings.room.profile_compile_top) print_partition(durations);
    timings.split = std::move(split);
    if (timings_out != nullptr) *timings_out = std::move(timings);
    return PartitionTerminalDwas{std::move(l1_result.dwa), std::move(l2p_result.boundary.dwa),
                                 std::move(l2p_result.single.dwa), durations, l1_result.token_ids,
                                 l2p_result.single.token_ids};
  }
};

}  // namespace

std::optional<PartitionTerminalDwas> build_partition_id_map_and_terminal_dwa_impl(
    const PartitionBuildInputs& in, const PartitionBuildSettings& settings, PartitionBuildTimings* timings_out,
    bool* speculative_hit) {
  if (in.vocab->size() == 0) return std::nullopt;
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.disallowed != nullptr,
                    "a partition build needs its tokenizer and follow relation");
  QUENLOR_INVARIANT(in.flat.size() == std::size_t{in.tokenizer->num_states()} * 256,
                    "the flat transition table must hold 256 entries per tokenizer state");
  QUENLOR_INVARIANT(in.scope == nullptr || in.inherited_state_map == &in.scope->initial_domain.state_map,
                    "a scoped partition build reads from its scope's domain map");
  PartitionBuild b(in, settings);
  b.classify();
  base::stop_if_an_earlier_item_failed();
  b.route(speculative_hit);
  b.prepare_single_split();
  base::stop_if_an_earlier_item_failed();
  const Clock::time_point branch_start = Clock::now();
  auto [l1_result, l2p_result] = compile_profile_join("partition_l1_and_l2p_branches", b.settings.l2p.core,
                                                      [&] { return b.l1_branch(); }, [&] { return b.l2p_branch(); });
  b.timings.branch_build_wall_ms = ms_since(branch_start);
  return b.finish(l1_result, l2p_result, timings_out);
}

namespace {

std::optional<PartitionTerminalDwas> build_partition(const PartitionBuildInputs& inputs,
                                                     const PartitionBuildSettings& settings) {
  // The speculative road builds terminal DWAs; id-map-only requests keep
  // the plain road, and so does a forked child, whose loops run on one
  // thread, so a speculative second build would only add its own work.
  if (inputs.label == "p2" && !inputs.map_only && settings.room.speculative_p2_l2p &&
      !fork_safe::in_forked_child()) {
    return build_partition_speculative_p2(inputs, settings);
  }
  return build_partition_id_map_and_terminal_dwa_impl(inputs, settings);
}

// The partition built on its local tokenizer, every member's
// tokenizer-state classes lifted onto the full tokenizer's states; nothing
// when the build yields nothing or some member does not lift.
std::optional<PartitionTerminalDwas> build_on_local_tokenizer(const PartitionBuildInputs& full,
                                                              const ReadyPartitionLocalTokenizer& ready,
                                                              const PartitionBuildSettings& settings) {
  const lexer::Tokenizer& tokenizer = ready.local.tokenizer;
  // A map that does not cover the full states cannot be lifted.
  if (ready.local.state_map.full_to_synthesized.size() != full.tokenizer->num_states()) return std::nullopt;
  PartitionBuildInputs p = full;
  p.tokenizer = &tokenizer;
  p.flat = *ready.flat;
  p.flat_table = ready.flat;
  // The full build's state map speaks of full states; the local build
  // starts from its own states.
  p.inherited_state_map = nullptr;
  p.classify_cell = ready.classify.get();
  const std::optional<terminal_interchange::SharedTiTokenizerOutputCache> ti_outputs =
      terminal_interchange::SharedTiTokenizerOutputCache::new_with_classify_bytesets(
          shared_classify_bytesets(*ready.classify, tokenizer, tokenizer.num_terminals()));
  p.ti_output_cache = ti_outputs ? &*ti_outputs : nullptr;
  std::optional<PartitionTerminalDwas> built = build_partition(p, settings);
  if (!built) return std::nullopt;
  for (std::optional<LocalIdMapTerminalDwa>* member : {&built->l1, &built->l2p, &built->split_l1}) {
    if (!*member) continue;
    std::optional<ManyToOneIdMap> lifted =
        ready.local.state_map.lift_internal_tsid_map((*member)->id_map.tokenizer_states);
    if (!lifted) return std::nullopt;
    (*member)->id_map.tokenizer_states = std::move(*lifted);
  }
  built->profile.id_map_ms += ready.local.build_ms;
  return built;
}

}  // namespace

std::optional<PartitionTerminalDwas> build_partition_id_map_and_terminal_dwa(const PartitionBuildInputs& inputs) {
  return build_partition(inputs, PartitionBuildSettings::from_env());
}

PartitionBuildOutcome build_vocab_partition(std::size_t index, PartitionBuildInputs inputs,
                                            const PartitionLocalInputs& local) {
  return build_vocab_partition(index, std::move(inputs), local, PartitionBuildSettings::from_env());
}

PartitionBuildOutcome build_vocab_partition(std::size_t index, PartitionBuildInputs inputs,
                                            const PartitionLocalInputs& local, const PartitionBuildSettings& settings) {
  const Clock::time_point start = Clock::now();
  inputs.label = vocab_partition_label(static_cast<std::uint32_t>(index));
  const bool profile = settings.room.compile_profile_enabled;
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][partition_build_entry] label=%s tokens=%zu\n", inputs.label.c_str(),
                 inputs.vocab->size());
  }
  PartitionBuildOutcome out;
  out.index = index;
  // A crossing-only scope reads only from the states where one of the
  // partition's tokens can start a crossing.
  std::optional<scope::BoundaryAnalysisScope> own_scope;
  if (inputs.scope != nullptr && inputs.vocab->size() > 0 && inputs.scope->crossing_only &&
      !settings.room.boundary_prefix_seeds_disabled) {
    const scope::BoundaryAnalysisScope& driver_scope = *inputs.scope;
    const Clock::time_point seeds_start = Clock::now();
    const std::optional<scope::CrossingPrefixSeedSupport> support = scope::crossing_prefix_seed_support(
        *inputs.tokenizer, *inputs.vocab, inputs.flat, *driver_scope.ownership->terminal_owners,
        driver_scope.start_component);
    if (support) {
      own_scope = driver_scope.intersect_initial_support(support->support);
      if (profile) {
        const std::size_t before = driver_scope.initial_domain.count();
        std::fprintf(stderr,
                     "[quenlor/profile][boundary_partition_prefix_support] partition=%s tokens=%zu seeds_before=%zu "
                     "seeds_after=%zu observation_states=%zu elapsed_ms=%.3f\n",
                     inputs.label.c_str(), inputs.vocab->size(), before,
                     own_scope ? own_scope->initial_domain.count() : before, support->observed, ms_since(seeds_start));
      }
    }
  }
  if (own_scope) {
    inputs.scope = &*own_scope;
    inputs.inherited_state_map = &own_scope->initial_domain.state_map;
  }
  if (inputs.scope == nullptr && (local.plan != nullptr || local.prepared != nullptr)) {
    const PartitionLocalLexerServices& services =
        local.services != nullptr ? *local.services : default_partition_local_lexer_services();
    std::optional<ReadyPartitionLocalTokenizer> ready = partition_local_tokenizer_for(
        index, *inputs.tokenizer, *inputs.vocab, local.plan, local.prepared, services);
    if (ready && partition_local_synthesis_selected(inputs.label, settings.room)) {
      const lexer::Tokenizer& tokenizer = ready->local.tokenizer;
      Expected<std::optional<PartitionTerminalDwas>, std::string> attempt =
          catch_compilation_resource_limit([&] { return build_on_local_tokenizer(inputs, *ready, settings); });
      std::optional<PartitionTerminalDwas> built = attempt ? std::move(*attempt) : std::nullopt;
      if (profile) {
        const std::string head = "[quenlor/profile][partition_local_synthesis] partition=" + inputs.label +
                                 " horizon=" + std::to_string(inputs.vocab->max_token_byte_len()) +
                                 " global_states=" + std::to_string(inputs.tokenizer->num_states()) +
                                 " local_states=" + std::to_string(tokenizer.num_states());
        if (built) {
          std::fprintf(stderr, "%s local_transitions=%llu build_ms=%.3f selected=true\n", head.c_str(),
                       static_cast<unsigned long long>(tokenizer.transition_count()), ready->local.build_ms);
        } else {
          std::fprintf(stderr, "%s build_ms=%.3f selected=false reason=build_or_lift_failed\n", head.c_str(),
                       ready->local.build_ms);
        }
      }
      if (built) {
        out.built.emplace(std::move(*built), ms_since(start));
        return out;
      }
    }
  }
  if (std::optional<PartitionTerminalDwas> built = build_partition(inputs, settings)) {
    out.built.emplace(std::move(*built), ms_since(start));
  }
  return out;
}

}  // namespace quenlor::terminal_dwa

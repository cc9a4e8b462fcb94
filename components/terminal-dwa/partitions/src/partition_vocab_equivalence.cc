// The big-vocabulary builder's partition road: classify, route, build the
// token maps straight from the projected single-terminal equivalence and the
// boundary-token analysis, refine. The projected classes are exact over
// every raw state; the boundary analysis groups exactly the tokens with
// equal readings.
#include "quenlor/terminal_dwa/partition_vocab_equivalence.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {

namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;

// The equivalence road asks for the boundary analysis from this many
// boundary tokens on.
constexpr std::uint64_t kExactL2pMinTokens = 1024;

std::uint32_t internal_id_of(const ManyToOneIdMap& map, std::uint32_t id) {
  return id < map.original_to_internal.size() ? map.original_to_internal[id] : kUnmapped;
}

bool covers(const ManyToOneIdMap& map, const vocab::Vocab& vocab) {
  for (vocab::TokenId id : vocab.entries().ids()) {
    if (internal_id_of(map, id) == kUnmapped) return false;
  }
  return true;
}

bool sparse_singletons(const ManyToOneIdMap& map) {
  return std::all_of(map.internal_to_originals.begin(), map.internal_to_originals.end(),
                     [](const std::vector<std::uint32_t>& members) { return members.size() == 1; });
}

// Classes opened one after another, each with its members' forward entries
// and its first member as representative.
struct ClassList {
  explicit ClassList(const vocab::Vocab& vocab) { map.original_to_internal.assign(token_id_count(vocab), kUnmapped); }

  void add(std::vector<std::uint32_t> members) {
    const auto c = static_cast<std::uint32_t>(map.internal_to_originals.size());
    for (std::uint32_t id : members) {
      if (id < map.original_to_internal.size()) map.original_to_internal[id] = c;
    }
    map.representative_original_ids.push_back(members.front());
    map.internal_to_originals.push_back(std::move(members));
  }

  // Every token of `vocab` without a class, alone, in ascending id order.
  void add_unclassed(const vocab::Vocab& vocab) {
    for (vocab::TokenId id : vocab.entries().ids()) {
      if (map.original_to_internal[id] == kUnmapped) add({id});
    }
  }

  ManyToOneIdMap map;
};

// The classes of `maps` in order, non-empty ones, then every token of
// `vocab` still unmapped alone.
ManyToOneIdMap disjoint_union(const vocab::Vocab& vocab, const std::vector<const ManyToOneIdMap*>& maps) {
  ClassList out(vocab);
  for (const ManyToOneIdMap* map : maps) {
    for (const std::vector<std::uint32_t>& members : map->internal_to_originals) {
      if (!members.empty()) out.add(members);
    }
  }
  out.add_unclassed(vocab);
  return std::move(out.map);
}

// The projected single-terminal equivalence of `mask`'s terminals. Its
// kernels step the flat table; the shared byte sets' byte-major table has
// no reader among them.
std::optional<ManyToOneIdMap> l1_vocab_map(const PartitionBuildInputs& in, const vocab::Vocab& vocab,
                                           std::span<const std::uint8_t> mask, bool print,
                                           const L1Settings& settings) {
  l1::BuildContext context;
  context.label = in.label;
  context.tokenizer = in.tokenizer;
  context.vocab = &vocab;
  context.num_terminals = in.num_terminals;
  context.active = mask;
  context.flat = in.flat;
  context.exact_domain = in.inherited_state_map;
  std::optional<l1::projected::ProjectedVocabEquivalence> built =
      l1::projected::build_projected_vocab_equivalence(context, settings);
  if (!built) return std::nullopt;
  if (print && settings.compile_profile_enabled) {
    diag::line("[quenlor/profile][vocab_partition_l1] partition=%s kernel=%s tokens=%zu classes=%zu prep_ms=%.3f "
               "scan_ms=%.3f compact_ms=%.3f total_ms=%.3f",
               in.label.c_str(), std::string(built->kernel).c_str(), vocab.size(), built->map.num_classes(),
               built->prep_ms, built->scan_ms, built->compact_ms, built->total_ms);
  }
  return std::move(built->map);
}

}  // namespace

ManyToOneIdMap singleton_vocab_map(const vocab::Vocab& vocab) {
  std::vector<std::uint32_t> forward(token_id_count(vocab), kUnmapped);
  std::uint32_t next = 0;
  for (vocab::TokenId id : vocab.entries().ids()) forward[id] = next++;
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), next);
}

ManyToOneIdMap refine_full_map_with_sparse_singletons(const vocab::Vocab& vocab,
                                                      const std::vector<std::vector<std::uint32_t>>& full,
                                                      const std::vector<std::uint32_t>& sparse) {
  ClassList out(vocab);
  for (const std::vector<std::uint32_t>& members : full) {
    std::vector<std::uint32_t> rest;
    for (std::uint32_t id : members) {
      if (id < sparse.size() && sparse[id] != kUnmapped) {
        out.add({id});
      } else {
        rest.push_back(id);
      }
    }
    if (!rest.empty()) out.add(std::move(rest));
  }
  return std::move(out.map);
}

ManyToOneIdMap common_refine_partition_maps(const vocab::Vocab& vocab, const std::vector<const ManyToOneIdMap*>& maps,
                                            bool generic_refine) {
  if (maps.empty()) return singleton_vocab_map(vocab);
  if (maps.size() == 2 && !generic_refine) {
    const ManyToOneIdMap& a = *maps[0];
    const ManyToOneIdMap& b = *maps[1];
    if (covers(b, vocab) && sparse_singletons(a)) {
      return refine_full_map_with_sparse_singletons(vocab, b.internal_to_originals, a.original_to_internal);
    }
    if (covers(a, vocab) && sparse_singletons(b)) {
      return refine_full_map_with_sparse_singletons(vocab, a.internal_to_originals, b.original_to_internal);
    }
    const bool shared = std::any_of(vocab.entries().ids().begin(), vocab.entries().ids().end(), [&](vocab::TokenId id) {
      return internal_id_of(a, id) != kUnmapped && internal_id_of(b, id) != kUnmapped;
    });
    if (!shared) return disjoint_union(vocab, maps);
  }
  std::vector<std::uint32_t> forward(token_id_count(vocab), kUnmapped);
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> classes;
  std::uint32_t next = 0;
  std::vector<std::uint32_t> signature(maps.size());
  for (vocab::TokenId id : vocab.entries().ids()) {
    bool covered = false;
    for (std::size_t m = 0; m < maps.size(); ++m) {
      signature[m] = internal_id_of(*maps[m], id);
      covered = covered || signature[m] != kUnmapped;
    }
    if (!covered) {
      forward[id] = next++;
      continue;
    }
    auto [it, inserted] = classes.try_emplace(signature, next);
    if (inserted) ++next;
    forward[id] = it->second;
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), next);
}

namespace {

std::optional<ManyToOneIdMap> partition_vocab_equivalence(const PartitionBuildInputs& in,
                                                          const PartitionBuildSettings& settings) {
  const vocab::Vocab& vocab = *in.vocab;
  if (vocab.size() == 0) return std::nullopt;
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.disallowed != nullptr,
                    "a partition's token classes need its tokenizer and follow relation");
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const std::uint32_t T = in.num_terminals;
  const std::string& label = in.label;

  const std::vector<std::uint8_t> classes =
      classify_terminal_path_lengths_with_probe(label, tokenizer, vocab, *in.disallowed, T, in.classify_cell, nullptr,
                                                settings.l2p);
  std::vector<std::uint8_t> l1_mask(classes.size(), 0), l2p_mask(classes.size(), 0);
  std::uint64_t l1_terminals = 0, l2p_terminals = 0;
  for (std::size_t t = 0; t < classes.size(); ++t) {
    if (classes[t] == 1) {
      l1_mask[t] = 1;
      ++l1_terminals;
    } else if (classes[t] == 2) {
      l2p_mask[t] = 1;
      ++l2p_terminals;
    }
  }

  std::optional<L2pVocabBoundarySplit> split;
  if (l2p_terminals > 0 && settings.split_l2p_vocab) {
    const std::shared_ptr<const TokenBoundedAnalysisTrie> trie =
        settings.room.prebuilt_l1_token_trie ? l1_token_bounded_analysis_trie(vocab) : nullptr;
    split = split_vocab_for_active_l2p_terminals(tokenizer, in.flat, vocab, in.disallowed, T, l2p_mask,
                                                 in.classify_cell, settings.route, settings.l2p, trie.get());
  }
  const std::uint64_t split_boundary = split ? split->boundary_tokens : 0;
  const std::uint64_t split_single = split ? split->single_tokens : 0;
  const bool exact = split_boundary > 0 && vocab_partition_exact_l2p_selected(label, split_boundary, kExactL2pMinTokens, settings.room);
  if (settings.room.compile_profile_enabled) {
    diag::line("[quenlor/profile][vocab_partition_route] partition=%s tokens=%zu l1_terminals=%llu l2p_terminals=%llu "
               "split_single=%llu split_boundary=%llu exact_l2p=%s",
               label.c_str(), vocab.size(), static_cast<unsigned long long>(l1_terminals),
               static_cast<unsigned long long>(l2p_terminals), static_cast<unsigned long long>(split_single),
               static_cast<unsigned long long>(split_boundary), exact ? "true" : "false");
  }

  // "p1" keeps its routed-apart single tokens with the single-terminal scan
  // unless that would cost much crossing work and they are few.
  bool merged = false;
  if (label == "p1" && l1_terminals > 0 && split_single > 0 && !exact) {
    if (!single_split_pays(single_split_avoided_pairs(vocab.size(), split_single, l2p_terminals), vocab.size(),
                           split_single)) {
      for (std::size_t t = 0; t < l1_mask.size(); ++t) l1_mask[t] |= l2p_mask[t];
      merged = true;
    }
  }

  std::vector<ManyToOneIdMap> maps;
  if (l1_terminals > 0) {
    if (std::optional<ManyToOneIdMap> map = l1_vocab_map(in, vocab, l1_mask, true, settings.l1)) {
      if (l2p_terminals == 0) return map;
      maps.push_back(std::move(*map));
    }
  }
  if (split) {
    if (split_boundary > 0) {
      const vocab::Vocab boundary = split->boundary_vocab(vocab);
      if (exact) {
        const Clock::time_point start = Clock::now();
        l2p_reference::TokenClasses classes = l2p_reference::token_classes(
            {label, &tokenizer, &boundary, l2p_mask, in.l2p_disallowed, in.ignore, true, in.flat, nullptr, in.flat_table},
            false);
        maps.push_back(std::move(classes.map));
        if (settings.room.compile_profile_enabled) {
          const double ms = ms_since(start);
          diag::line("[quenlor/profile][vocab_partition_l2p_exact] partition=%s tokens=%llu classes=%zu total_ms=%.3f "
                     "vocab_equiv_ms=%.3f exact_state_ms=%.3f analysis_view_ms=%.3f",
                     label.c_str(), static_cast<unsigned long long>(split_boundary), maps.back().num_classes(), ms,
                     classes.vocab_equiv_ms, classes.exact_state_ms, classes.analysis_view_ms);
        }
      } else {
        maps.push_back(singleton_vocab_map(boundary));
      }
    }
    if (split_single > 0 && !merged) {
      const vocab::Vocab single = split->single_vocab(vocab);
      if (std::optional<ManyToOneIdMap> map = l1_vocab_map(in, single, l2p_mask, false, settings.l1)) {
        maps.push_back(std::move(*map));
      }
    }
  } else if (l2p_terminals > 0) {
    maps.push_back(singleton_vocab_map(vocab));
  }

  const Clock::time_point refine_start = Clock::now();
  std::vector<const ManyToOneIdMap*> views;
  for (const ManyToOneIdMap& map : maps) views.push_back(&map);
  ManyToOneIdMap out = common_refine_partition_maps(vocab, views, settings.room.vocab_partition_generic_refine);
  if (settings.room.compile_profile_enabled) {
    diag::line("[quenlor/profile][vocab_partition_refine] partition=%s maps=%zu total_ms=%.3f", label.c_str(),
               maps.size(), ms_since(refine_start));
  }
  return out;
}

}  // namespace

std::optional<ManyToOneIdMap> build_partition_vocab_equivalence(const PartitionBuildInputs& in) {
  return partition_vocab_equivalence(in, PartitionBuildSettings::from_env());
}

ManyToOneIdMap build_vocab_equivalence_partition(const FamilyBuildInputs& in) {
  QUENLOR_INVARIANT(in.tokenizer != nullptr && in.vocab != nullptr && in.grammar != nullptr &&
                        in.disallowed != nullptr && in.flat != nullptr && in.global_max_length != nullptr,
                    "vocabulary equivalence partition without its inputs");
  const Clock::time_point start = Clock::now();
  // Read once for every partition's task.
  const PartitionBuildSettings settings = PartitionBuildSettings::from_env();
  const bool profile = settings.room.compile_profile_enabled;
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const vocab::Vocab& vocab = *in.vocab;
  const auto transparent =
      std::make_shared<const DisallowedFollows>(ignore_transparent_disallowed_follows(*in.disallowed, in.ignore));

  const Clock::time_point prewarm_start = Clock::now();
  SharedClassifyCell own_classify;
  const SharedClassifyCell& classify = in.classify_cell != nullptr ? *in.classify_cell : own_classify;
  (void)shared_classify_bytesets(classify, tokenizer, in.grammar->num_terminals);
  const double prewarm_ms = ms_since(prewarm_start);

  const Clock::time_point sub_start = Clock::now();
  const std::shared_ptr<const std::vector<vocab::Vocab>> parts = build_char_type_sub_vocabs(
      vocab, in.synthesis_plan != nullptr, automatic_p2_overflow_threshold(tokenizer.num_states()), std::nullopt,
      settings.room);
  const double sub_vocab_ms = ms_since(sub_start);
  const double setup_ms = ms_since(start);

  const Clock::time_point branches_start = Clock::now();
  const PartitionSchedule schedule =
      settings.room.macro_parallelism_disabled ? PartitionSchedule::Serial : PartitionSchedule::Parallel;
  std::vector<std::optional<ManyToOneIdMap>> maps =
      run_partition_schedule(schedule, parts->size(), [&](std::size_t i) -> std::optional<ManyToOneIdMap> {
        const vocab::Vocab& part = (*parts)[i];
        if (part.size() == 0) return std::nullopt;
        const Clock::time_point branch_start = Clock::now();
        PartitionBuildInputs p = family_partition_inputs(in, part, transparent, classify);
        p.label = vocab_partition_label(static_cast<std::uint32_t>(i));
        std::optional<ManyToOneIdMap> map = partition_vocab_equivalence(p, settings);
        if (profile) {
          diag::line("[quenlor/profile][vocab_partition_branch] partition=%s tokens=%zu classes=%zu total_ms=%.3f",
                     p.label.c_str(), part.size(), map ? map->num_classes() : 0, ms_since(branch_start));
        }
        return map;
      });
  const double branches_ms = ms_since(branches_start);

  const Clock::time_point merge_start = Clock::now();
  std::vector<const ManyToOneIdMap*> present;
  for (const std::optional<ManyToOneIdMap>& map : maps) {
    if (map) present.push_back(&*map);
  }
  ManyToOneIdMap out = disjoint_union(vocab, present);
  if (profile) {
    diag::line("[quenlor/profile][vocab_partition_outer] setup_ms=%.3f prewarm_ms=%.3f sub_vocab_ms=%.3f "
               "branches_ms=%.3f merge_ms=%.3f sub_vocabs=%zu classes=%zu",
               setup_ms, prewarm_ms, sub_vocab_ms, branches_ms, ms_since(merge_start), parts->size(),
               out.num_classes());
  }
  return out;
}

}  // namespace quenlor::terminal_dwa

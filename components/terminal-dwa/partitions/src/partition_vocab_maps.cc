#include "quenlor/terminal_dwa/partition_vocab_maps.h"

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"

namespace quenlor::terminal_dwa {

namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;

// A partition has at most three parts.
constexpr std::size_t kMaxParts = 3;
using Signature = std::array<std::uint32_t, kMaxParts>;

// Per map, token id -> class, read from the member lists (the forward table
// of a map-only part may be empty).
std::vector<std::uint32_t> class_by_token(const ManyToOneIdMap& map, std::size_t ids) {
  std::vector<std::uint32_t> out(ids, kUnmapped);
  for (std::uint32_t c = 0; c < map.internal_to_originals.size(); ++c) {
    for (std::uint32_t id : map.internal_to_originals[c]) {
      if (id < ids) out[id] = c;
    }
  }
  return out;
}

}  // namespace

ManyToOneIdMap refine_partition_maps_map_only(const vocab::Vocab& vocab, const std::vector<const ManyToOneIdMap*>& maps) {
  QUENLOR_INVARIANT(maps.size() <= kMaxParts, "a partition refines at most three part maps");
  const std::size_t ids = token_id_count(vocab);
  std::vector<std::vector<std::uint32_t>> lookups;
  lookups.reserve(maps.size());
  for (const ManyToOneIdMap* map : maps) lookups.push_back(class_by_token(*map, ids));

  ManyToOneIdMap out;
  std::map<Signature, std::uint32_t> classes;
  std::uint32_t uncovered = kUnmapped;
  auto open = [&](std::uint32_t id) {
    out.internal_to_originals.push_back({});
    out.representative_original_ids.push_back(id);
    return static_cast<std::uint32_t>(out.internal_to_originals.size() - 1);
  };
  for (vocab::TokenId id : vocab.entries().ids()) {
    Signature signature;
    signature.fill(kUnmapped);
    bool covered = false;
    for (std::size_t m = 0; m < lookups.size(); ++m) {
      signature[m] = lookups[m][id];
      covered = covered || signature[m] != kUnmapped;
    }
    std::uint32_t c;
    if (!covered) {
      if (uncovered == kUnmapped) uncovered = open(id);
      c = uncovered;
    } else {
      auto [it, inserted] = classes.try_emplace(signature, 0);
      if (inserted) it->second = open(id);
      c = it->second;
    }
    out.internal_to_originals[c].push_back(id);
  }
  return out;
}

std::optional<ManyToOneIdMap> partition_parts_vocab_map(const vocab::Vocab& vocab, PartitionTerminalDwas parts) {
  std::vector<ManyToOneIdMap> maps;
  for (std::optional<LocalIdMapTerminalDwa>* part : {&parts.l1, &parts.l2p, &parts.split_l1}) {
    if (!*part) continue;
    (*part)->id_map.materialize_deferred_vocab_singletons();
    maps.push_back(std::move((*part)->id_map.vocab_tokens));
  }
  if (maps.empty()) return std::nullopt;
  if (maps.size() == 1) {
    // The tokens the one part leaves out are read by no terminal: one class,
    // as the refinement gives them. Without it they would have no class,
    // and a class-less token is not rejected by every mask road.
    ManyToOneIdMap map = std::move(maps.front());
    const std::size_t ids = std::size_t{vocab.max_token_id()} + 1;
    const std::vector<std::uint32_t> lookup = class_by_token(map, ids);
    std::vector<std::uint32_t> rest;
    for (vocab::TokenId id : vocab.entries().ids()) {
      if (lookup[id] == kUnmapped) rest.push_back(id);
    }
    if (!rest.empty()) {
      if (!map.original_to_internal.empty()) {
        const auto c = static_cast<std::uint32_t>(map.internal_to_originals.size());
        for (std::uint32_t id : rest) {
          if (id < map.original_to_internal.size()) map.original_to_internal[id] = c;
        }
      }
      map.representative_original_ids.push_back(rest.front());
      map.internal_to_originals.push_back(std::move(rest));
    }
    return map;
  }
  std::vector<const ManyToOneIdMap*> views;
  for (const ManyToOneIdMap& map : maps) views.push_back(&map);
  return refine_partition_maps_map_only(vocab, views);
}

std::optional<ManyToOneIdMap> build_partition_vocab_map_only(PartitionBuildInputs inputs) {
  inputs.map_only = true;
  std::optional<PartitionTerminalDwas> parts = build_partition_id_map_and_terminal_dwa(inputs);
  if (!parts) return std::nullopt;
  return partition_parts_vocab_map(*inputs.vocab, std::move(*parts));
}

TerminalDwaFamilies build_static_id_map_families(const FamilyBuildInputs& in,
                                                 std::shared_ptr<const DisallowedFollows> transparent,
                                                 const VocabSplit& split, const SharedClassifyCell& classify,
                                                 const terminal_interchange::SharedTiTokenizerOutputCache& ti_outputs,
                                                 const TerminalDwaPhaseProfile& profile,
                                                 const PartitionSettings& settings) {
  TerminalDwaFamilies out;
  out.profile = profile;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<vocab::Vocab>& parts = *split.partitions;
  const PartitionSchedule schedule =
      settings.macro_parallelism_disabled ? PartitionSchedule::Serial : PartitionSchedule::Parallel;
  std::vector<std::optional<ManyToOneIdMap>> maps =
      run_partition_schedule(schedule, parts.size(), [&](std::size_t i) -> std::optional<ManyToOneIdMap> {
        if (parts[i].size() == 0) return std::nullopt;
        PartitionBuildInputs p = family_partition_inputs(in, parts[i], transparent, classify);
        p.ti_output_cache = &ti_outputs;
        p.label = "p" + std::to_string(i);
        return build_partition_vocab_map_only(std::move(p));
      });

  ManyToOneIdMap classes;
  auto add = [&](std::vector<std::uint32_t> members) {
    classes.representative_original_ids.push_back(members.front());
    classes.internal_to_originals.push_back(std::move(members));
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (maps[i]) {
      for (std::vector<std::uint32_t>& members : maps[i]->internal_to_originals) {
        if (!members.empty()) add(std::move(members));
      }
    } else if (parts[i].size() != 0) {
      const std::span<const vocab::TokenId> ids = parts[i].entries().ids();
      add(std::vector<std::uint32_t>(ids.begin(), ids.end()));
    }
  }
  if (!split.omitted_token_ids.empty()) add(split.omitted_token_ids);

  out.l1 = MappedTerminalAutomaton{weighted_automata::TerminalAutomaton::dwa(weighted_automata::DWA()),
                                   artifact::InternalIdMap{*in.global_max_length, std::move(classes), nullptr}};
  if (settings.compile_profile_enabled) {
    diag::line("[quenlor/profile][vocab_partition_static_id_map_only] partitions=%zu classes=%zu total_ms=%.3f",
               parts.size(), out.l1->id_map.vocab_tokens.num_classes(), detail::elapsed_ms(start));
  }
  return out;
}

}  // namespace quenlor::terminal_dwa

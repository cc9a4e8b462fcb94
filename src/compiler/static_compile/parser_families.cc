// Parser-DWA families. A family of a direct-regular grammar may be served by
// acceptance parts (no parser DWA); every other present family gets its
// parser DWA, L1 and L2P built side by side. Parts fold onto one id space
// first; then either the parser DWAs and parts pair up, or, without parts,
// the DWAs merge with their top-accept overlay.
#include "compiler/static_compile/parser_families.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "compiler/pool.h"
#include "compiler/switches.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/dwa_merge/merge.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/direct_regular_top_accept.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/parser_nwa.h"

namespace quenlor::compiler {
namespace {

using Clock = std::chrono::steady_clock;

template <typename K>
void unite_into(std::map<K, Weight>& into, std::map<K, Weight>& from) {
  for (auto& [key, w] : from) {
    auto [slot, fresh] = into.try_emplace(key, w);
    if (!fresh) slot->second = slot->second.union_with(w);
  }
}

// A family's parser-DWA build cost, as far as it can be told beforehand: its
// terminal DWA's transitions (nothing to build for a direct family).
std::uint64_t family_build_size(const std::optional<MappedTerminalAutomaton>& family, bool direct) {
  if (!family || direct) return 0;
  if (const DWA* dwa = family->artifact.as_dwa()) return dwa->num_transitions();
  return family->artifact.as_nwa()->num_transitions();
}

}  // namespace

void append_weight_refs(const ParserTopAccept& accept, artifact::WeightList& out) {
  artifact::append_weight_refs(accept.parser_top_accept, out);
  artifact::append_weight_refs(accept.parser_top_accept_parts, out);
  artifact::append_weight_refs(accept.direct_regular_l1_complete_by_terminal, out);
}

void append_weight_refs_mut(ParserTopAccept& accept, artifact::WeightListMut& out) {
  artifact::append_weight_refs_mut(accept.parser_top_accept, out);
  artifact::append_weight_refs_mut(accept.parser_top_accept_parts, out);
  artifact::append_weight_refs_mut(accept.direct_regular_l1_complete_by_terminal, out);
}

bool FinalCoordinateMapCell::publish(InternalIdMap map) {
  std::lock_guard lock(mutex_);
  if (filled_.load(std::memory_order_relaxed)) return false;
  map_ = std::move(map);
  filled_.store(true, std::memory_order_release);
  return true;
}

const InternalIdMap* FinalCoordinateMapCell::get() const {
  return filled_.load(std::memory_order_acquire) ? &map_ : nullptr;
}

InternalIdMap FinalCoordinateMapCell::take() {
  std::lock_guard lock(mutex_);
  QUENLOR_INVARIANT(filled_.load(std::memory_order_relaxed), "a final ID map is taken after it is published");
  return std::move(map_);
}

HugeCollapseStats collapse_huge_top_accept_parts(ParserTopAccept& accept, std::uint32_t terminal_count) {
  const auto start = Clock::now();
  HugeCollapseStats stats;
  for (const auto& [label, parts] : accept.parser_top_accept_parts) {
    stats.part_refs_before += parts.size();
    stats.max_parts_before = std::max(stats.max_parts_before, parts.size());
  }
  std::map<std::vector<std::uintptr_t>, Weight> unions;
  for (auto it = accept.parser_top_accept_parts.begin(); it != accept.parser_top_accept_parts.end();) {
    std::vector<Weight>& parts = it->second;
    absl::flat_hash_set<std::uintptr_t> seen;
    std::vector<Weight> unique;
    for (Weight& w : parts) {
      if (seen.insert(w.ptr_key()).second) unique.push_back(std::move(w));
    }
    if (unique.size() >= kHugeTopAcceptPartsMin && unique.size() + 5 >= terminal_count) {
      std::vector<std::uintptr_t> key;
      key.reserve(unique.size());
      for (const Weight& w : unique) key.push_back(w.ptr_key());
      std::sort(key.begin(), key.end());
      auto found = unions.find(key);
      if (found == unions.end()) {
        found = unions.emplace(std::move(key), Weight::union_all(unique)).first;
        ++stats.unique_unions;
      }
      auto [slot, fresh] = accept.parser_top_accept.try_emplace(it->first, found->second);
      if (!fresh) slot->second = slot->second.union_with(found->second);
      ++stats.collapsed_labels;
      it = accept.parser_top_accept_parts.erase(it);
    } else {
      stats.part_refs_after += unique.size();
      parts = std::move(unique);
      ++it;
    }
  }
  stats.ms = ms_since(start);
  return stats;
}

std::optional<DWA> build_parser_dwa_for_terminal_family(
    std::string_view label, const std::optional<MappedTerminalAutomaton>& family, const glr::GLRTable& table,
    const glr::AnalyzedGrammar& analysis, const parser_dwa::templates::Templates& templates,
    bool tokenizer_epsilon_free, bool profile, const ParserDwaSettings& settings) {
  if (!family) return std::nullopt;
  const std::uint32_t terminal_count = analysis.num_terminals;
  std::optional<DWA> dwa =
      parser_dwa::try_build_immediate_parser_dwa(family->artifact, terminal_count, table, settings.build);
  const bool immediate = dwa.has_value();
  if (!immediate) {
    dwa = parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
        table, terminal_count, family->artifact, templates, tokenizer_epsilon_free, settings.build,
        settings.templates);
  }
  if (profile) {
    const auto stats = dwa->stats();
    std::fprintf(stderr,
                 "[quenlor/profile][parser_dwa_family] family=%.*s terminal_states=%llu terminal_transitions=%llu "
                 "parser_states=%llu parser_transitions=%llu immediate_fast_path=%s\n",
                 static_cast<int>(label.size()), label.data(),
                 static_cast<unsigned long long>(family->artifact.num_states()),
                 static_cast<unsigned long long>(family->artifact.num_transitions()),
                 static_cast<unsigned long long>(stats.states), static_cast<unsigned long long>(stats.transitions),
                 immediate ? "true" : "false");
  }
  return dwa;
}

namespace {

// A family's parser DWA with its own copy of a map: the published common
// map when there is one, its weights remapped from the family's map read in
// place, else the family's.
MappedArtifact<DWA> in_map(DWA dwa, const InternalIdMap& family_map, const InternalIdMap* common,
                           const artifact::Settings& settings) {
  if (common == nullptr || artifact::same_id_space(family_map, *common)) return {std::move(dwa), family_map};
  artifact::remap_weights_into_existing_common(artifact::weight_refs_mut(dwa), family_map, *common, settings);
  return {std::move(dwa), *common};
}

}  // namespace

MappedArtifact<ParserTopAccept> reconcile_parser_top_accept_parts(std::vector<MappedArtifact<ParserTopAccept>> inputs,
                                                                  const artifact::Settings& settings) {
  if (inputs.empty()) fail_internal_invariant("reconcile_parser_top_accept_parts called with empty inputs");
  // Most tokenizer-state classes first; the stable sort keeps family order
  // among equal counts.
  std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) {
    return a.id_map.num_tsids() > b.id_map.num_tsids();
  });
  MappedArtifact<ParserTopAccept> acc = std::move(inputs.front());
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    auto paired = artifact::pair_forced_common(std::move(acc), std::move(inputs[i]), settings);
    ParserTopAccept merged = std::move(paired.left);
    // Acceptance keyed by parser-DWA label reads its default entry as a
    // fallback, so the label-keyed maps unite with it.
    dwa_merge::unite_with_default_fallback(merged.parser_top_accept, paired.right.parser_top_accept,
                                           [](Weight& into, const Weight& w) { into = into.union_with(w); });
    unite_into(merged.direct_regular_l1_complete_by_terminal, paired.right.direct_regular_l1_complete_by_terminal);
    dwa_merge::unite_with_default_fallback(
        merged.parser_top_accept_parts, paired.right.parser_top_accept_parts,
        [](std::vector<Weight>& into, const std::vector<Weight>& parts) {
          into.insert(into.end(), parts.begin(), parts.end());
        });
    acc = MappedArtifact<ParserTopAccept>{std::move(merged), std::move(paired.id_map)};
  }
  return acc;
}

ParserDwaArtifact build_and_merge_parser_dwa_families(const TerminalDwaFamilies& families, const glr::GLRTable& table,
                                                      const glr::AnalyzedGrammar& analysis,
                                                      const parser_dwa::templates::Templates& templates,
                                                      const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const FinalCoordinateMapCell* final_map, bool profile,
                                                      bool parallel, const ParserDwaSettings& settings,
                                                      const artifact::Settings& artifact_settings) {
  const auto start = Clock::now();
  const bool epsilon_free = !tokenizer.has_epsilon_transitions();
  const std::uint32_t terminal_count = analysis.num_terminals;

  // Direct acceptance, family by family.
  std::optional<MappedArtifact<ParserTopAccept>> l1_part, l2p_part, special_part;
  if (analysis.direct_regular_automaton) {
    if (families.l1) {
      const auto& automaton = families.l1->artifact;
      if (auto weights = parser_dwa::try_build_immediate_terminal_completion_weights(automaton, terminal_count, table)) {
        ParserTopAccept accept;
        for (auto& [terminal, w] : *weights) {
          accept.direct_regular_l1_complete_by_terminal.emplace(static_cast<std::int32_t>(terminal), std::move(w));
        }
        l1_part = MappedArtifact<ParserTopAccept>{std::move(accept), families.l1->id_map};
      }
    }
    auto direct_parts = [&](const std::optional<MappedTerminalAutomaton>& family) {
      std::optional<MappedArtifact<ParserTopAccept>> out;
      if (!family) return out;
      auto parts = parser_dwa::try_build_direct_regular_parser_top_accept_parts(family->artifact, analysis, table);
      if (parts) {
        ParserTopAccept accept;
        accept.parser_top_accept_parts = std::move(*parts);
        out = MappedArtifact<ParserTopAccept>{std::move(accept), family->id_map};
      }
      return out;
    };
    l2p_part = direct_parts(families.l2p);
    special_part = direct_parts(families.split_l1);
    if (templates.dfas.empty()) {
      if (families.l1 && !l1_part) {
        fail_internal_invariant("direct-regular L1 family must have an exact direct acceptance path");
      }
      if (families.l2p && !l2p_part) {
        fail_internal_invariant("direct-regular L2P family must have an exact direct acceptance path");
      }
      if (families.split_l1 && !special_part) {
        fail_internal_invariant("direct-regular special-token family must have an exact direct acceptance path");
      }
    }
  }
  const bool l1_direct = l1_part.has_value(), l2p_direct = l2p_part.has_value(),
             special_direct = special_part.has_value();

  auto build = [&](std::string_view label, const std::optional<MappedTerminalAutomaton>& family, bool direct) {
    std::optional<DWA> out;
    if (!direct) {
      out = build_parser_dwa_for_terminal_family(label, family, table, analysis, templates, epsilon_free, profile,
                                                 settings);
    }
    return out;
  };
  auto build_l1 = [&] { return build("l1", families.l1, l1_direct); };
  auto build_l2p = [&] { return build("l2p", families.l2p, l2p_direct); };
  std::optional<DWA> l1_dwa, l2p_dwa;
  // The inline lane is the one this thread runs first; the other is offered
  // to a worker, which is often still on the token-cache prebuild beside
  // this stage and comes for it only when that is done. The family with
  // the larger terminal DWA therefore runs inline, so the smaller one is
  // what waits (behind the larger on this thread, or the prebuild on the
  // other), not the larger one behind the smaller. L1's stop is the
  // compile's error in either order, so an L2P build not yet begun when L1
  // stops is not started.
  if (family_build_size(families.l2p, l2p_direct) > family_build_size(families.l1, l1_direct)) {
    std::tie(l2p_dwa, l1_dwa) =
        macro_join_decided(parallel, "parser_family_builds", build_l2p, build_l1,
                           compile_context::JoinFailure::kSecondWins);
  } else {
    std::tie(l1_dwa, l2p_dwa) = macro_join_decided(parallel, "parser_family_builds", build_l1, build_l2p);
  }
  auto special_dwa = build("special", families.split_l1, special_direct);

  // Each family's DWA with the family that built it, in family order.
  std::vector<std::pair<DWA, const InternalIdMap*>> built_dwas;
  const std::pair<std::optional<DWA>*, const std::optional<MappedTerminalAutomaton>*> built_by[] = {
      {&l1_dwa, &families.l1}, {&l2p_dwa, &families.l2p}, {&special_dwa, &families.split_l1}};
  for (const auto& [built, family] : built_by) {
    if (*built) built_dwas.emplace_back(std::move(**built), &(*family)->id_map);
  }
  // In the families' own maps, or (`common`) in the published one.
  const auto mapped_dwas = [&](const InternalIdMap* common) {
    std::vector<MappedArtifact<DWA>> out(built_dwas.size());
    const auto one = [&](std::size_t i) {
      out[i] = in_map(std::move(built_dwas[i].first), *built_dwas[i].second, common, artifact_settings);
    };
    if (common != nullptr && out.size() == 2) {
      macro_join_decided(
          parallel, "parser_family_remap", [&] { one(0); return true; }, [&] { one(1); return true; });
    } else {
      for (std::size_t i = 0; i < out.size(); ++i) one(i);
    }
    return out;
  };
  std::vector<MappedArtifact<ParserTopAccept>> parts;
  for (auto* part : {&l1_part, &l2p_part, &special_part}) {
    if (*part) parts.push_back(std::move(**part));
  }

  const std::uint32_t vocab_max = vocab.max_token_id();
  const std::uint32_t largest_token = std::max(families.max_original_token_id().value_or(vocab_max), vocab_max);
  const auto tokenizer_states = static_cast<std::uint32_t>(tokenizer.num_states());

  if (!parts.empty()) {
    MappedArtifact<ParserTopAccept> accumulated =
        reconcile_parser_top_accept_parts(std::move(parts), artifact_settings);
    const bool have_dwas = !built_dwas.empty();
    MappedArtifact<DWA> merged;
    if (have_dwas) {
      merged = dwa_merge::merge_mapped_parser_dwas(mapped_dwas(nullptr), tokenizer_states, largest_token,
                                                   settings.merge);
    } else {
      // No automaton: the acceptance data answer alone.
      merged = MappedArtifact<DWA>{DWA(), accumulated.id_map};
    }
    const bool parts_first = !have_dwas || accumulated.id_map.num_tsids() > merged.id_map.num_tsids();
    ParserDwaArtifact out;
    if (parts_first) {
      auto paired = artifact::pair_forced_common(std::move(accumulated), std::move(merged), artifact_settings);
      out = ParserDwaArtifact{{std::move(paired.right), std::move(paired.left)}, std::move(paired.id_map)};
    } else {
      auto paired = artifact::pair_forced_common(std::move(merged), std::move(accumulated), artifact_settings);
      out = ParserDwaArtifact{{std::move(paired.left), std::move(paired.right)}, std::move(paired.id_map)};
    }
    ParserTopAccept& accept = out.artifact.second;
    const HugeCollapseStats huge = collapse_huge_top_accept_parts(accept, terminal_count);
    if (profile) {
      std::size_t part_refs = 0;
      absl::flat_hash_set<std::uintptr_t> unique;
      for (const auto& [label, list] : accept.parser_top_accept_parts) {
        part_refs += list.size();
        for (const Weight& w : list) unique.insert(w.ptr_key());
      }
      const auto stats = out.artifact.first.stats();
      std::fprintf(stderr,
                   "[quenlor/profile][parser_dwa_merge] mode=top_accept_parts l1_direct=%s l2p_direct=%s "
                   "special_direct=%s id_order=%s labels=%zu part_refs=%zu unique_part_weights=%zu "
                   "huge_collapsed_labels=%zu huge_part_refs_before=%zu huge_part_refs_after=%zu "
                   "huge_max_parts_before=%zu huge_unique_unions=%zu huge_collapse_ms=%.3f states=%llu "
                   "transitions=%llu total_ms=%.3f\n",
                   l1_direct ? "true" : "false", l2p_direct ? "true" : "false", special_direct ? "true" : "false",
                   parts_first ? "parts" : "primary", accept.parser_top_accept_parts.size(), part_refs, unique.size(),
                   huge.collapsed_labels, huge.part_refs_before, huge.part_refs_after, huge.max_parts_before,
                   huge.unique_unions, huge.ms, static_cast<unsigned long long>(stats.states),
                   static_cast<unsigned long long>(stats.transitions), ms_since(start));
    }
    return out;
  }

  // Whether the map is published by now is timing. Three families merge in
  // their own maps: token-disjoint ones join there by a direct union, which
  // in the published map's shared domain would be a minimising merge with
  // other bytes.
  const InternalIdMap* common = final_map != nullptr && built_dwas.size() <= 2 ? final_map->get() : nullptr;
  std::vector<MappedArtifact<DWA>> dwas = mapped_dwas(common);
  auto merged =
      dwa_merge::merge_mapped_parser_dwas_with_top_accept(std::move(dwas), tokenizer_states, largest_token, settings.merge);
  ParserTopAccept accept;
  accept.parser_top_accept = std::move(merged.artifact.second);
  return ParserDwaArtifact{{std::move(merged.artifact.first), std::move(accept)}, std::move(merged.id_map)};
}

}  // namespace quenlor::compiler

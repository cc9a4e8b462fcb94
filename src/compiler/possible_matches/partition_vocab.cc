#include "compiler/possible_matches/partition_vocab.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/vocab/content_digest.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::compiler::possible_matches {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Expected<runtime::artifact::DynamicMaskVocab, std::string> runtime_dynamic_vocab_for_partition(
    const vocab::Vocab& vocab, artifact::ManyToOneIdMap partition, bool materialize_runtime_indexes, bool profile) {
  using runtime::artifact::DynamicMaskVocab;
  if (partition.internal_to_originals.size() != partition.representative_original_ids.size()) {
    return Unexpected(std::string("vocabulary partition has inconsistent class metadata"));
  }
  const Clock::time_point t_start = Clock::now();

  const Clock::time_point t_classes = Clock::now();
  std::vector<std::tuple<std::string_view, std::uint32_t>> classes;  // (bytes, class)
  classes.reserve(partition.representative_original_ids.size());
  for (std::uint32_t c = 0; c < partition.representative_original_ids.size(); ++c) {
    const std::uint32_t rep = partition.representative_original_ids[c];
    const auto bytes = vocab.get(rep);
    if (!bytes) {
      return Unexpected("vocabulary partition representative " + std::to_string(rep) +
                        " is absent from the vocabulary");
    }
    classes.emplace_back(*bytes, c);
  }
  std::sort(classes.begin(), classes.end());

  const Clock::time_point t_groups = Clock::now();
  std::vector<std::string> token_bytes;
  runtime::artifact::AliasLists::Builder groups;
  std::vector<bool> taken(partition.internal_to_originals.size(), false);
  for (std::size_t i = 0; i < classes.size();) {
    std::size_t j = i;
    std::vector<std::uint32_t> members;
    while (j < classes.size() && std::get<0>(classes[j]) == std::get<0>(classes[i])) {
      const std::uint32_t c = std::get<1>(classes[j]);
      QUENLOR_INVARIANT(!taken[c], "partition class consumed twice");
      taken[c] = true;
      std::vector<std::uint32_t> list = std::move(partition.internal_to_originals[c]);
      members.insert(members.end(), list.begin(), list.end());
      ++j;
    }
    std::sort(members.begin(), members.end());
    token_bytes.emplace_back(std::get<0>(classes[i]));
    groups.push_back(members);
    i = j;
  }

  const Clock::time_point t_prefix = Clock::now();
  const vocab::VocabPrefixTree tree = runtime::artifact::build_ordered_vocab_prefix_tree(token_bytes);
  const Clock::time_point t_trie = Clock::now();
  auto trie = std::make_shared<const runtime::artifact::DynamicMaskTrie>(
      runtime::artifact::DynamicMaskTrie::from_vocab_prefix_tree(tree));
  const Clock::time_point t_trie_end = Clock::now();

  const auto [artifacts, cache_profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  const runtime::artifact::SharedDynamicMaskVocab& full = artifacts.prepared_dynamic_vocab_with_llg->get_or_init(
      [&] { return runtime::artifact::prepared_runtime_dynamic_vocab_with_llg(artifacts); });

  const Clock::time_point t_runtime = Clock::now();
  auto lists = std::make_shared<const runtime::artifact::AliasLists>(std::move(groups).finish());
  DynamicMaskVocab result =
      materialize_runtime_indexes
          ? DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
                std::move(trie), lists, full->all_original_token_words())
          : DynamicMaskVocab::from_materialized_ordered_for_transfer(std::move(trie), lists);
  const Clock::time_point t_runtime_end = Clock::now();
  result.inherit_llg_vocab_acceleration_without_master_from(*full);
  const Clock::time_point t_inherit = Clock::now();
  result.set_grammar_quotiented(true);
  result.set_source_vocab_digest(vocab::vocab_content_digest(vocab));
  const Clock::time_point t_end = Clock::now();
  if (profile) {
    diag::line("[quenlor/profile][o2_quotient_materialize] materialize_runtime_indexes=%s destructure_ms=%.3f "
               "classes_ms=%.3f groups_ms=%.3f prefix_ms=%.3f trie_ms=%.3f runtime_ms=%.3f inherit_ms=%.3f "
               "total_ms=%.3f",
               materialize_runtime_indexes ? "true" : "false", ms_between(t_start, t_classes),
               ms_between(t_classes, t_groups), ms_between(t_groups, t_prefix), ms_between(t_prefix, t_trie),
               ms_between(t_trie, t_trie_end), ms_between(t_runtime, t_runtime_end), ms_between(t_inherit, t_end),
               ms_between(t_start, t_end));
  }
  return result;
}

}  // namespace quenlor::compiler::possible_matches

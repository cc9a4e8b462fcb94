// Token partitions of a vocabulary by character type, with the long-token
// overflow: a token of cell 2, 1, 4 or 0 longer than that cell's threshold
// moves to partition 9, 10, 11 or 12. The split of a vocabulary is cached
// per overflow configuration in the vocabulary's derived-data cache, and its
// sub-vocabularies are built once, when first asked for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/base/u8set.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct PartitionSettings;

// The length of a table indexed by the vocabulary's token ids: the largest
// entry id + 1, 0 when there are no entries.
inline std::size_t token_id_count(const vocab::Vocab& vocab) {
  return vocab.size() == 0 ? 0 : std::size_t{vocab.max_token_id()} + 1;
}

// The number of partitions under `config`: the rule count of a custom set;
// otherwise 13 with a p0 threshold, else 12 with p4, 11 with p1, 10 with
// p2, else 9.
std::uint32_t char_type_partition_count(const CharTypePartitionConfig& config);

// The partition id of a token under the process-wide rule set and `config`.
std::uint32_t char_type_partition_id(std::string_view bytes, const CharTypePartitionConfig& config);

// One sub-vocabulary per list, in list order, from the listed ids the parent
// holds (others are skipped).
std::vector<vocab::Vocab> vocab_from_token_partitions(const vocab::Vocab& parent,
                                                      const std::vector<std::vector<vocab::TokenId>>& lists);

class CharTypeSubVocabPartition;
using CharTypePartitions = std::vector<CharTypeSubVocabPartition>;

// One partition of one vocabulary under one configuration.
class CharTypeSubVocabPartition {
 public:
  std::vector<vocab::TokenId> token_ids;  // ascending
  base::U8Set bytes;                     // every byte of its tokens
  // Filled by the split, which reads every token anyway: each token's entry
  // in the parent, and per byte the bytes that follow it in some token, so
  // that the first `materialize` neither searches the parent for its tokens
  // nor reads their bytes again. Empty: searched and read there.
  std::vector<std::uint32_t> positions;
  std::array<base::U8Set, 256> successor_bytes{};

  // Its sub-vocabulary (the parent's bytes of its tokens, no exact-only ids,
  // its classification facts already in its derived-data cache), built on
  // the first call; concurrent callers wait for that one build. A partition
  // with the tokens of one in another configuration's split answers a copy
  // of that one's sub-vocabulary: equal tokens, one derived-data cache, so
  // what either configuration's builds derive serves both.
  const vocab::Vocab& materialize(const vocab::Vocab& parent) const;

  // Makes `other` (of `owner`, a split stored before) this partition's
  // source when both hold the same tokens.
  void share_tokens_of(const CharTypeSubVocabPartition& other, std::shared_ptr<const CharTypePartitions> owner);

 private:
  fork_safe::OnceValue<vocab::Vocab> vocab_;
  const CharTypeSubVocabPartition* same_tokens_ = nullptr;
  std::shared_ptr<const CharTypePartitions> same_tokens_owner_;
};

// The per-vocabulary cache: one split per configuration asked for, never
// replaced. Shared by every copy of the vocabulary.
class CharTypeSubVocabs {
 public:
  // The split stored under `config`, or null.
  std::shared_ptr<const CharTypePartitions> find(const CharTypePartitionConfig& config) const;
  // Stores `partitions` under `config` unless a split is already there;
  // returns the stored split.
  std::shared_ptr<const CharTypePartitions> insert(const CharTypePartitionConfig& config,
                                                   std::shared_ptr<const CharTypePartitions> partitions) const;
  std::size_t variant_count() const;
  // Every split stored so far, in storing order.
  std::vector<std::shared_ptr<const CharTypePartitions>> variants() const;

 private:
  mutable fork_safe::Mutex mutex_;
  mutable std::vector<std::pair<CharTypePartitionConfig, std::shared_ptr<const CharTypePartitions>>> variants_;
};

// The vocabulary's cache, created on first use (racing creators end with
// the same one).
std::shared_ptr<const CharTypeSubVocabs> char_type_sub_vocab_cache(const vocab::Vocab& vocab);

// The split of `vocab` under `config`, from the cache or computed and
// stored. Vocabularies of 16,384 tokens or more are classified by a parallel
// fold on the current pool unless the settings disable macro parallelism;
// the result is the same. The forms without settings read them.
std::shared_ptr<const CharTypePartitions> char_type_sub_vocab_partitions(const vocab::Vocab& vocab,
                                                                         const CharTypePartitionConfig& config);
std::shared_ptr<const CharTypePartitions> char_type_sub_vocab_partitions(const vocab::Vocab& vocab,
                                                                         const CharTypePartitionConfig& config,
                                                                         const PartitionSettings& settings);

// The sub-vocabularies of `vocab`, index = partition id, under the
// configuration of `char_type_partition_config(enable_default_overflows,
// automatic_p2_overflow)`. With `relevant_bytes`, a partition sharing no
// byte with it is one empty vocabulary, the same for all of them.
std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool enable_default_overflows, bool automatic_p2_overflow,
    const std::optional<base::U8Set>& relevant_bytes);
std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool enable_default_overflows, bool automatic_p2_overflow,
    const std::optional<base::U8Set>& relevant_bytes, const PartitionSettings& settings);

// The tokens of the partitions sharing no byte with `relevant_bytes`,
// partition by partition in id order: those `build_char_type_sub_vocabs`
// leaves out.
std::vector<vocab::TokenId> char_type_relevance_omitted_token_ids(const CharTypePartitions& partitions,
                                                                 const base::U8Set& relevant_bytes);

// The vocabulary cut of the terminal-DWA build, index = partition index.
struct VocabSplit {
  std::shared_ptr<const std::vector<vocab::Vocab>> partitions;
  // On the id-map-only road: the tokens the cut leaves out (their partitions
  // share no byte with the relevant bytes); empty otherwise.
  std::vector<vocab::TokenId> omitted_token_ids;
  double ms = 0;  // time of the cut
  // Whether the scheme was "char_type": the partition-0 pool and the
  // proven-disjoint merges are for that scheme only.
  bool char_type_scheme = true;
};

// What the cost schemes read besides the vocabulary: the compile's
// classification byte sets and the (ignore-transparent) follow relation,
// both borrowed for the call.
struct CostCutInputs {
  const SharedClassifyBytesets* bytesets = nullptr;
  const DisallowedFollows* disallowed = nullptr;
  std::uint32_t num_terminals = 0;
};

// Cuts `vocab` by the scheme of QUENLOR_PARTITION_SCHEME (other words raise
// InternalInvariantViolation), read at each call with the cost settings of
// partition_settings.h:
//   char_type: the character-type sub-vocabularies with the default
//     overflows when a partition-local synthesis plan is present, the
//     automatic p2 overflow by the tokenizer's state count, and partitions
//     without a relevant byte left empty; `relevant_bytes` is the union of
//     the terminals' byte sets. The id-map-only road also gets the tokens
//     left out.
//   l2p_cost: the buckets of the L2P cost cut (l2p_cost_partition.h), in
//     its order, empty ones included.
//   auto_l2p_cost: the cost cut only when the grammar has at least
//     QUENLOR_L2P_AUTO_MIN_GRAMMAR_TERMINALS terminals, its second-largest
//     bucket is within QUENLOR_L2P_AUTO_SECOND_LARGEST_LIMIT, its largest
//     estimated L2P terminal count lies within
//     QUENLOR_L2P_AUTO_{MIN,MAX}_ESTIMATED_L2P_TERMINALS, and it scores
//     strictly below the nine character-type cells (no overflow); those
//     cells otherwise.
// The cost schemes need `cost` filled (an invariant). A `scoped` cut under
// QUENLOR_DEBUG_SCOPED_FORCE_FULL_VOCAB is the whole vocabulary, whatever
// the scheme. Under the compile profile it prints
// "[quenlor/profile][partition_vocab_start] scheme={}", the cost schemes'
// l2p_cost_partitioning or auto_l2p_partition line, and
// "[quenlor/profile][partition_vocab_end] partitions={} ms={:.3}".
VocabSplit partition_vocab(const vocab::Vocab& vocab, std::uint32_t tokenizer_states,
                           const base::U8Set& relevant_bytes, bool plan_present, bool id_map_only,
                           const CostCutInputs& cost = {}, bool scoped = false);
// The same on settings the caller read where its build started.
VocabSplit partition_vocab(const vocab::Vocab& vocab, std::uint32_t tokenizer_states,
                           const base::U8Set& relevant_bytes, bool plan_present, bool id_map_only,
                           const CostCutInputs& cost, bool scoped, const PartitionSettings& settings);

}  // namespace quenlor::terminal_dwa

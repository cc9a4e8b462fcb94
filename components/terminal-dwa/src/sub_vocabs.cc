#include "quenlor/terminal_dwa/sub_vocabs.h"

#include <chrono>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "switches.h"

namespace quenlor::terminal_dwa {
namespace {

// Below this many tokens the split is classified on the calling thread.
constexpr std::size_t kParallelSplitMinTokens = 16384;

// Token lists and byte sets per partition, over a run of the vocabulary.
struct SplitFold {
  std::vector<std::vector<vocab::TokenId>> ids;
  std::vector<lexer::U8Set> bytes;

  explicit SplitFold(std::size_t n) : ids(n), bytes(n) {}

  void add(const vocab::VocabEntries& entries, std::size_t begin, std::size_t end,
           const CharTypePartitionConfig& config) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view token = entries.bytes_at(i);
      const std::uint32_t p = char_type_partition_id(token, config);
      bytes[p].union_with(lexer::U8Set::from_bytes(token));
      ids[p].push_back(entries.id_at(i));
    }
  }
  // `right` covers the tokens after this fold's: its ids go after ours.
  void append(SplitFold&& right) {
    for (std::size_t p = 0; p < ids.size(); ++p) {
      if (ids[p].empty()) {
        ids[p] = std::move(right.ids[p]);
      } else {
        ids[p].insert(ids[p].end(), right.ids[p].begin(), right.ids[p].end());
      }
      bytes[p].union_with(right.bytes[p]);
    }
  }
};

std::shared_ptr<const CharTypePartitions> split_vocab(const vocab::Vocab& vocab, const CharTypePartitionConfig& config) {
  const std::size_t n = char_type_partition_count(config);
  const vocab::VocabEntries& entries = vocab.entries();
  SplitFold fold(n);
  if (entries.size() >= kParallelSplitMinTokens && !macro_parallelism_disabled()) {
    // A body takes consecutive runs left to right, and a split-off body the
    // runs after its parent's, joined back in order: the serial lists.
    struct Body {
      const vocab::VocabEntries& entries;
      const CharTypePartitionConfig& config;
      SplitFold fold;
      Body(const vocab::VocabEntries& e, const CharTypePartitionConfig& c, std::size_t n)
          : entries(e), config(c), fold(n) {}
      Body(Body& parent, tbb::split) : entries(parent.entries), config(parent.config), fold(parent.fold.ids.size()) {}
      void operator()(const tbb::blocked_range<std::size_t>& range) {
        fold.add(entries, range.begin(), range.end(), config);
      }
      void join(Body& right) { fold.append(std::move(right.fold)); }
    } body(entries, config, n);
    tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, entries.size(), 2048), body);
    fold = std::move(body.fold);
  } else {
    fold.add(entries, 0, entries.size(), config);
  }
  auto partitions = std::make_shared<CharTypePartitions>(n);
  for (std::size_t p = 0; p < n; ++p) {
    (*partitions)[p].token_ids = std::move(fold.ids[p]);
    (*partitions)[p].token_ids.shrink_to_fit();
    (*partitions)[p].bytes = fold.bytes[p];
  }
  return partitions;
}

}  // namespace

const vocab::Vocab& CharTypeSubVocabPartition::materialize(const vocab::Vocab& parent) const {
  return vocab_.get_or_init([&] {
    auto facts = std::make_shared<VocabClassificationFacts>();
    facts->present_bytes = bytes;
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    pairs.reserve(token_ids.size());
    for (vocab::TokenId id : token_ids) {
      const std::optional<std::string_view> token = parent.get(id);
      QUENLOR_INVARIANT(token.has_value(), "char-type partition token must exist in parent vocab");
      for (std::size_t i = 1; i < token->size(); ++i) {
        facts->successor_bytes[static_cast<std::uint8_t>((*token)[i - 1])].insert(static_cast<std::uint8_t>((*token)[i]));
      }
      pairs.emplace_back(id, std::string(*token));
    }
    vocab::Vocab sub = vocab::Vocab::create(std::move(pairs));
    sub.vocab_derived_cache_set_internal<VocabClassificationFacts>(std::move(facts));
    return sub;
  });
}

std::shared_ptr<const CharTypePartitions> CharTypeSubVocabs::find(const CharTypePartitionConfig& config) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, partitions] : variants_) {
    if (key == config) return partitions;
  }
  return nullptr;
}

std::shared_ptr<const CharTypePartitions> CharTypeSubVocabs::insert(
    const CharTypePartitionConfig& config, std::shared_ptr<const CharTypePartitions> partitions) const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, stored] : variants_) {
    if (key == config) return stored;
  }
  variants_.emplace_back(config, partitions);
  return partitions;
}

std::size_t CharTypeSubVocabs::variant_count() const {
  std::lock_guard lock(mutex_);
  return variants_.size();
}

std::shared_ptr<const CharTypeSubVocabs> char_type_sub_vocab_cache(const vocab::Vocab& vocab) {
  if (auto cache = vocab.vocab_derived_cache_get_internal<CharTypeSubVocabs>()) return cache;
  vocab.vocab_derived_cache_set_internal<CharTypeSubVocabs>(std::make_shared<const CharTypeSubVocabs>());
  // The first store wins; a broken cache keeps nothing, and then this
  // call's split is simply not shared.
  if (auto cache = vocab.vocab_derived_cache_get_internal<CharTypeSubVocabs>()) return cache;
  return std::make_shared<const CharTypeSubVocabs>();
}

std::shared_ptr<const CharTypePartitions> char_type_sub_vocab_partitions(const vocab::Vocab& vocab,
                                                                         const CharTypePartitionConfig& config) {
  const std::shared_ptr<const CharTypeSubVocabs> cache = char_type_sub_vocab_cache(vocab);
  if (auto stored = cache->find(config)) return stored;
  // Built outside the lock: racing builders of one configuration end with
  // the split stored first.
  return cache->insert(config, split_vocab(vocab, config));
}

std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool enable_default_overflows, bool automatic_p2_overflow,
    const std::optional<lexer::U8Set>& relevant_bytes) {
  const CharTypePartitionConfig config = char_type_partition_config(enable_default_overflows, automatic_p2_overflow);
  const std::shared_ptr<const CharTypePartitions> partitions = char_type_sub_vocab_partitions(vocab, config);
  auto out = std::make_shared<std::vector<vocab::Vocab>>();
  out->reserve(partitions->size());
  std::optional<vocab::Vocab> skipped;
  for (const CharTypeSubVocabPartition& partition : *partitions) {
    if (!relevant_bytes || !partition.bytes.intersection(*relevant_bytes).is_empty()) {
      out->push_back(partition.materialize(vocab));
    } else {
      if (!skipped) skipped.emplace(vocab::Vocab::create({}));
      out->push_back(*skipped);
    }
  }
  return out;
}

std::vector<vocab::TokenId> char_type_relevance_omitted_token_ids(const CharTypePartitions& partitions,
                                                                 const lexer::U8Set& relevant_bytes) {
  std::vector<vocab::TokenId> out;
  for (const CharTypeSubVocabPartition& partition : partitions) {
    if (partition.bytes.intersection(relevant_bytes).is_empty()) {
      out.insert(out.end(), partition.token_ids.begin(), partition.token_ids.end());
    }
  }
  return out;
}

std::uint32_t char_type_partition_count(const CharTypePartitionConfig& config) {
  const VocabPartitionSet& set = vocab_partition_set();
  if (set.custom) return static_cast<std::uint32_t>(set.rules.size());
  if (config.p0) return 13;
  if (config.p4) return 12;
  if (config.p1) return 11;
  if (config.p2) return 10;
  return 9;
}

std::uint32_t char_type_partition_id(std::string_view bytes, const CharTypePartitionConfig& config) {
  const VocabPartitionSet& set = vocab_partition_set();
  if (set.custom) return classify_with_set(set, bytes);
  const std::uint32_t cell = fast_eval_char_type_regular_partition(bytes);
  auto over = [&](const std::optional<std::uint64_t>& threshold) { return threshold && bytes.size() > *threshold; };
  switch (cell) {
    case 2: return over(config.p2) ? 9 : cell;
    case 1: return over(config.p1) ? 10 : cell;
    case 4: return over(config.p4) ? 11 : cell;
    case 0: return over(config.p0) ? 12 : cell;
    default: return cell;
  }
}

std::vector<vocab::Vocab> vocab_from_token_partitions(const vocab::Vocab& parent,
                                                      const std::vector<std::vector<vocab::TokenId>>& lists) {
  std::vector<vocab::Vocab> out;
  out.reserve(lists.size());
  for (const std::vector<vocab::TokenId>& ids : lists) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (vocab::TokenId id : ids) {
      if (std::optional<std::string_view> bytes = parent.get(id)) pairs.emplace_back(id, std::string(*bytes));
    }
    out.push_back(vocab::Vocab::create(std::move(pairs)));
  }
  return out;
}

VocabSplit partition_vocab(const vocab::Vocab& vocab, std::uint32_t tokenizer_states,
                           const lexer::U8Set& relevant_bytes, bool plan_present, bool id_map_only) {
  const auto start = std::chrono::steady_clock::now();
  const bool profile = compile_profile_enabled();
  if (profile) {
    const std::optional<std::string> scheme = partition_scheme_text();
    diag::line("[quenlor/profile][partition_vocab_start] scheme=%s", scheme ? scheme->c_str() : "char_type");
  }
  (void)partition_scheme_from_env();  // the character-type scheme, or a refusal
  const bool automatic_p2 = automatic_p2_overflow_threshold(tokenizer_states);
  VocabSplit split;
  split.partitions = build_char_type_sub_vocabs(vocab, plan_present, automatic_p2, relevant_bytes);
  if (id_map_only) {
    const CharTypePartitionConfig config = char_type_partition_config(plan_present, automatic_p2);
    if (const auto partitions = char_type_sub_vocab_cache(vocab)->find(config)) {
      split.omitted_token_ids = char_type_relevance_omitted_token_ids(*partitions, relevant_bytes);
    }
  }
  split.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (profile) {
    diag::line("[quenlor/profile][partition_vocab_end] partitions=%zu ms=%.3f", split.partitions->size(), split.ms);
  }
  return split;
}

}  // namespace quenlor::terminal_dwa

#include "quenlor/terminal_dwa/sub_vocabs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/l2p_cost_partition.h"
#include "quenlor/terminal_dwa/regular_partition.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
namespace {

// Below this many tokens the split is classified on the calling thread.
constexpr std::size_t kParallelSplitMinTokens = 16384;

// Token lists, entry positions, byte sets and successor bytes per
// partition, over a run of the vocabulary.
struct SplitFold {
  std::vector<std::vector<vocab::TokenId>> ids;
  std::vector<std::vector<std::uint32_t>> positions;
  std::vector<base::U8Set> bytes;
  std::vector<std::array<base::U8Set, 256>> successors;

  explicit SplitFold(std::size_t n) : ids(n), positions(n), bytes(n), successors(n) {}

  void add(const vocab::VocabEntries& entries, std::size_t begin, std::size_t end,
           const CharTypePartitionConfig& config) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view token = entries.bytes_at(i);
      const std::uint32_t p = char_type_partition_id(token, config);
      base::U8Set& seen = bytes[p];
      std::array<base::U8Set, 256>& next = successors[p];
      for (std::size_t j = 0; j < token.size(); ++j) {
        const auto b = static_cast<std::uint8_t>(token[j]);
        seen.insert(b);
        if (j > 0) next[static_cast<std::uint8_t>(token[j - 1])].insert(b);
      }
      ids[p].push_back(entries.id_at(i));
      positions[p].push_back(static_cast<std::uint32_t>(i));
    }
  }
  // `right` covers the tokens after this fold's: its lists go after ours.
  void append(SplitFold&& right) {
    const auto join = [](auto& left, auto& later) {
      if (left.empty()) {
        left = std::move(later);
      } else {
        left.insert(left.end(), later.begin(), later.end());
      }
    };
    for (std::size_t p = 0; p < ids.size(); ++p) {
      join(ids[p], right.ids[p]);
      join(positions[p], right.positions[p]);
      bytes[p].union_with(right.bytes[p]);
      for (std::size_t b = 0; b < 256; ++b) successors[p][b].union_with(right.successors[p][b]);
    }
  }
};

std::shared_ptr<CharTypePartitions> split_vocab(const vocab::Vocab& vocab, const CharTypePartitionConfig& config,
                                                const PartitionSettings& settings) {
  const std::size_t n = char_type_partition_count(config);
  const vocab::VocabEntries& entries = vocab.entries();
  QUENLOR_INVARIANT(entries.size() <= std::numeric_limits<std::uint32_t>::max(),
                    "vocabulary entries beyond the 32-bit positions");
  SplitFold fold(n);
  if (entries.size() >= kParallelSplitMinTokens && !settings.macro_parallelism_disabled) {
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
    fork_safe::parallel_reduce(tbb::blocked_range<std::size_t>(0, entries.size(), 2048), body);
    fold = std::move(body.fold);
  } else {
    fold.add(entries, 0, entries.size(), config);
  }
  auto partitions = std::make_shared<CharTypePartitions>(n);
  for (std::size_t p = 0; p < n; ++p) {
    (*partitions)[p].token_ids = std::move(fold.ids[p]);
    (*partitions)[p].token_ids.shrink_to_fit();
    (*partitions)[p].positions = std::move(fold.positions[p]);
    (*partitions)[p].positions.shrink_to_fit();
    (*partitions)[p].bytes = fold.bytes[p];
    (*partitions)[p].successor_bytes = fold.successors[p];
  }
  return partitions;
}

// The parent's entries `at` as a vocabulary, with its classification facts
// and its relevant bytes (`bytes`, every byte of its tokens) already in its
// derived-data cache.
vocab::Vocab sub_vocab_with_facts(const vocab::Vocab& parent, const std::vector<std::size_t>& at,
                                  std::shared_ptr<VocabClassificationFacts> facts, const base::U8Set& bytes) {
  vocab::Vocab sub = parent.subset_at(at);
  sub.vocab_derived_cache_set_internal<VocabClassificationFacts>(std::move(facts));
  auto relevant = std::make_shared<std::vector<std::uint8_t>>();
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (bytes.contains(static_cast<std::uint8_t>(b))) relevant->push_back(static_cast<std::uint8_t>(b));
  }
  sub.vocab_derived_cache_set_internal(
      std::make_shared<const vocab::VocabRelevantBytes>(vocab::VocabRelevantBytes{std::move(relevant)}));
  return sub;
}

}  // namespace

void CharTypeSubVocabPartition::share_tokens_of(const CharTypeSubVocabPartition& other,
                                                std::shared_ptr<const CharTypePartitions> owner) {
  QUENLOR_INVARIANT(other.token_ids == token_ids, "a shared sub-vocabulary must hold the same tokens");
  same_tokens_ = &other;
  same_tokens_owner_ = std::move(owner);
}

const vocab::Vocab& CharTypeSubVocabPartition::materialize(const vocab::Vocab& parent) const {
  if (same_tokens_ != nullptr) return vocab_.get_or_init([&] { return same_tokens_->materialize(parent); });
  return vocab_.get_or_init([&] {
    auto facts = std::make_shared<VocabClassificationFacts>();
    facts->present_bytes = bytes;
    const std::span<const vocab::TokenId> ids = parent.entries().ids();
    if (!positions.empty()) {
      // The split's positions and facts: only checked here.
      QUENLOR_INVARIANT(positions.size() == token_ids.size(), "char-type partition positions cover its tokens");
      std::vector<std::size_t> at(positions.size());
      for (std::size_t k = 0; k < positions.size(); ++k) {
        QUENLOR_INVARIANT(positions[k] < ids.size() && ids[positions[k]] == token_ids[k],
                          "char-type partition token must exist in parent vocab");
        at[k] = positions[k];
      }
      facts->successor_bytes = successor_bytes;
      return sub_vocab_with_facts(parent, at, std::move(facts), bytes);
    }
    // The ids ascend, so each position is searched for past the previous
    // one, galloping: a dense partition finds its next entry in a step or two.
    std::vector<std::size_t> found;
    found.reserve(token_ids.size());
    std::size_t from = 0;
    for (vocab::TokenId id : token_ids) {
      std::size_t step = 1, to = from;
      while (to < ids.size() && ids[to] < id) {
        from = to + 1;
        to = std::min(ids.size(), to + step);
        step *= 2;
      }
      const std::size_t at =
          static_cast<std::size_t>(std::lower_bound(ids.begin() + from, ids.begin() + to, id) - ids.begin());
      QUENLOR_INVARIANT(at < ids.size() && ids[at] == id, "char-type partition token must exist in parent vocab");
      const std::string_view token = parent.entries().bytes_at(at);
      for (std::size_t i = 1; i < token.size(); ++i) {
        facts->successor_bytes[static_cast<std::uint8_t>(token[i - 1])].insert(static_cast<std::uint8_t>(token[i]));
      }
      found.push_back(at);
      from = at + 1;
    }
    return sub_vocab_with_facts(parent, found, std::move(facts), bytes);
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

std::vector<std::shared_ptr<const CharTypePartitions>> CharTypeSubVocabs::variants() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<const CharTypePartitions>> out;
  for (const auto& [key, partitions] : variants_) out.push_back(partitions);
  return out;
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
  return char_type_sub_vocab_partitions(vocab, config, PartitionSettings::read());
}

std::shared_ptr<const CharTypePartitions> char_type_sub_vocab_partitions(const vocab::Vocab& vocab,
                                                                         const CharTypePartitionConfig& config,
                                                                         const PartitionSettings& settings) {
  const std::shared_ptr<const CharTypeSubVocabs> cache = char_type_sub_vocab_cache(vocab);
  if (auto stored = cache->find(config)) return stored;
  // Built outside the lock: racing builders of one configuration end with
  // the split stored first.
  std::shared_ptr<CharTypePartitions> split = split_vocab(vocab, config, settings);
  // The configurations differ only in which long tokens they move, so most
  // partitions recur in the splits stored before: those share their
  // sub-vocabulary and everything derived from it.
  const std::vector<std::shared_ptr<const CharTypePartitions>> earlier_splits = cache->variants();
  for (CharTypeSubVocabPartition& partition : *split) {
    if (partition.token_ids.empty()) continue;
    bool shared = false;
    for (const std::shared_ptr<const CharTypePartitions>& earlier : earlier_splits) {
      for (const CharTypeSubVocabPartition& other : *earlier) {
        if (other.token_ids == partition.token_ids) {
          partition.share_tokens_of(other, earlier);
          shared = true;
          break;
        }
      }
      if (shared) break;
    }
  }
  return cache->insert(config, std::move(split));
}

std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool enable_default_overflows, bool automatic_p2_overflow,
    const std::optional<base::U8Set>& relevant_bytes) {
  return build_char_type_sub_vocabs(vocab, enable_default_overflows, automatic_p2_overflow, relevant_bytes,
                                    PartitionSettings::read());
}

std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool enable_default_overflows, bool automatic_p2_overflow,
    const std::optional<base::U8Set>& relevant_bytes, const PartitionSettings& settings) {
  const CharTypePartitionConfig config = char_type_partition_config(enable_default_overflows, automatic_p2_overflow);
  const std::shared_ptr<const CharTypePartitions> partitions = char_type_sub_vocab_partitions(vocab, config, settings);
  auto out = std::make_shared<std::vector<vocab::Vocab>>();
  out->reserve(partitions->size());
  auto relevant = [&](const CharTypeSubVocabPartition& partition) {
    return !relevant_bytes || !partition.bytes.intersection(*relevant_bytes).is_empty();
  };
  // A first use copies every partition's tokens out of the vocabulary: the
  // partitions are filled side by side, each into its own cell.
  std::vector<const CharTypeSubVocabPartition*> todo;
  for (const CharTypeSubVocabPartition& partition : *partitions) {
    if (relevant(partition) && !partition.token_ids.empty()) todo.push_back(&partition);
  }
  if (todo.size() > 1 && !settings.macro_parallelism_disabled) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, todo.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) (void)todo[i]->materialize(vocab);
                      });
  }
  std::optional<vocab::Vocab> skipped;
  for (const CharTypeSubVocabPartition& partition : *partitions) {
    if (relevant(partition)) {
      out->push_back(partition.materialize(vocab));
    } else {
      if (!skipped) skipped.emplace(vocab::Vocab::create({}));
      out->push_back(*skipped);
    }
  }
  return out;
}

std::vector<vocab::TokenId> char_type_relevance_omitted_token_ids(const CharTypePartitions& partitions,
                                                                 const base::U8Set& relevant_bytes) {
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

namespace {

// Rust-style debug form of a list of costs: shortest round-trip digits, a
// ".0" on whole numbers, "inf" for infinity.
std::string cost_list(const std::vector<double>& costs) {
  std::string out = "[";
  for (std::size_t i = 0; i < costs.size(); ++i) {
    if (i > 0) out += ", ";
    const double c = costs[i];
    if (std::isinf(c)) {
      out += c > 0 ? "inf" : "-inf";
      continue;
    }
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, c);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find_first_of(".eE") == std::string::npos && text.find("nan") == std::string::npos) text += ".0";
    out += text;
  }
  return out + "]";
}

template <typename T>
std::string number_list(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

std::vector<std::size_t> list_sizes(const std::vector<std::vector<vocab::TokenId>>& lists) {
  std::vector<std::size_t> sizes;
  sizes.reserve(lists.size());
  for (const std::vector<vocab::TokenId>& ids : lists) sizes.push_back(ids.size());
  return sizes;
}

const CostCutInputs& checked(const CostCutInputs& cost) {
  QUENLOR_INVARIANT(cost.bytesets != nullptr && cost.disallowed != nullptr,
                    "the L2P cost schemes need the classification byte sets and the follow relation");
  return cost;
}

std::vector<std::vector<vocab::TokenId>> l2p_cost_lists(const vocab::Vocab& vocab, const CostCutInputs& cost,
                                                        bool profile, const PartitionSettings& settings) {
  const L2pCostFn fn = settings.l2p_cost_fn();
  const L2pCostObjective objective = settings.l2p_cost_objective();
  const std::uint64_t k = settings.l2p_cost_partitions;
  L2pCostPartition cut =
      partition_vocab_by_l2p_cost(vocab, *cost.bytesets, *cost.disallowed, cost.num_terminals, k, fn, objective);
  if (profile) {
    diag::line("[quenlor/profile][l2p_cost_partitioning] cost_fn=%s objective=%s partitions=%llu estimated_costs=%s "
               "estimated_l2p_terminals=%s objective_score=%.3f",
               l2p_cost_fn_name(fn), l2p_cost_objective_name(objective), static_cast<unsigned long long>(k),
               cost_list(cut.estimated_costs).c_str(), number_list(cut.estimated_l2p_terminals).c_str(),
               cut.objective_score);
  }
  return std::move(cut.partitions);
}

std::vector<std::vector<vocab::TokenId>> auto_l2p_cost_lists(const vocab::Vocab& vocab, const CostCutInputs& cost,
                                                             bool profile, const PartitionSettings& settings) {
  const L2pCostFn fn = settings.l2p_cost_fn();
  const L2pCostObjective objective = settings.l2p_cost_objective();
  const std::uint64_t k = settings.l2p_cost_partitions;
  const std::uint64_t min_terminals = settings.l2p_auto_min_grammar_terminals;
  // The character-type cut it scores against: the nine built-in cells,
  // without the long-token overflows.
  std::vector<std::vector<vocab::TokenId>> char_lists = partition_vocab_char_type_tokens(vocab, false, std::nullopt);
  const std::string char_sizes = number_list(list_sizes(char_lists));
  const char* fn_name = l2p_cost_fn_name(fn);
  const char* objective_name = l2p_cost_objective_name(objective);
  if (cost.num_terminals < min_terminals) {
    if (profile) {
      diag::line("[quenlor/profile][auto_l2p_partition] cost_fn=%s objective=%s l2p_partitions=%llu "
                 "grammar_terminals=%u disallowed_follows_len=%zu min_grammar_terminals_limit=%llu "
                 "char_partition_sizes=%s chosen=char_type reason=low_grammar_terminal_count",
                 fn_name, objective_name, static_cast<unsigned long long>(k), cost.num_terminals,
                 cost.disallowed->size(), static_cast<unsigned long long>(min_terminals), char_sizes.c_str());
    }
    return char_lists;
  }
  const std::uint64_t second_limit = settings.l2p_auto_second_largest_limit;
  const std::uint64_t max_limit = settings.l2p_auto_max_estimated_l2p_terminals;
  const std::uint64_t min_limit = settings.l2p_auto_min_estimated_l2p_terminals;
  L2pCostPartition cut = partition_vocab_by_l2p_cost_with_token_map(vocab, *cost.bytesets, *cost.disallowed,
                                                                    cost.num_terminals, k, fn, objective);
  const std::vector<std::size_t> l2p_sizes = list_sizes(cut.partitions);
  std::vector<std::size_t> descending = l2p_sizes;
  std::sort(descending.begin(), descending.end(), std::greater<>());
  const std::uint64_t second_largest = descending.size() >= 2 ? descending[1] : 0;
  const std::uint64_t max_estimated =
      cut.estimated_l2p_terminals.empty()
          ? 0
          : *std::max_element(cut.estimated_l2p_terminals.begin(), cut.estimated_l2p_terminals.end());
  double char_score = std::numeric_limits<double>::infinity();
  L2pObjectiveEstimate char_estimate;
  bool chosen_l2p = false;
  if (second_largest <= second_limit && max_estimated >= min_limit && max_estimated <= max_limit) {
    char_estimate = estimate_l2p_objective_for_token_partitions(char_lists, *cut.token_map, fn, objective);
    char_score = char_estimate.objective_score;
    chosen_l2p = cut.objective_score < char_score;
  }
  if (profile) {
    diag::line("[quenlor/profile][auto_l2p_partition] cost_fn=%s objective=%s l2p_partitions=%llu l2p_score=%.3f "
               "char_score=%.3f second_largest=%llu second_largest_limit=%llu disallowed_follows_len=%zu "
               "max_estimated_l2p_terminals=%llu min_estimated_l2p_terminals_limit=%llu "
               "max_estimated_l2p_terminals_limit=%llu char_partition_sizes=%s chosen=%s l2p_sizes=%s l2p_costs=%s "
               "char_costs=%s l2p_l2p_terminals=%s char_l2p_terminals=%s",
               fn_name, objective_name, static_cast<unsigned long long>(k), cut.objective_score, char_score,
               static_cast<unsigned long long>(second_largest), static_cast<unsigned long long>(second_limit),
               cost.disallowed->size(), static_cast<unsigned long long>(max_estimated),
               static_cast<unsigned long long>(min_limit), static_cast<unsigned long long>(max_limit),
               char_sizes.c_str(), chosen_l2p ? "l2p_cost" : "char_type", number_list(l2p_sizes).c_str(),
               cost_list(cut.estimated_costs).c_str(), cost_list(char_estimate.estimated_costs).c_str(),
               number_list(cut.estimated_l2p_terminals).c_str(),
               number_list(char_estimate.estimated_l2p_terminals).c_str());
  }
  return chosen_l2p ? std::move(cut.partitions) : std::move(char_lists);
}

}  // namespace

VocabSplit partition_vocab(const vocab::Vocab& vocab, std::uint32_t tokenizer_states,
                           const base::U8Set& relevant_bytes, bool plan_present, bool id_map_only,
                           const CostCutInputs& cost, bool scoped) {
  return partition_vocab(vocab, tokenizer_states, relevant_bytes, plan_present, id_map_only, cost, scoped,
                         PartitionSettings::read());
}

VocabSplit partition_vocab(const vocab::Vocab& vocab, std::uint32_t tokenizer_states,
                           const base::U8Set& relevant_bytes, bool plan_present, bool id_map_only,
                           const CostCutInputs& cost, bool scoped, const PartitionSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const bool profile = settings.compile_profile_enabled;
  if (profile) {
    const std::optional<std::string>& scheme = settings.partition_scheme_text;
    diag::line("[quenlor/profile][partition_vocab_start] scheme=%s", scheme ? scheme->c_str() : "char_type");
  }
  const PartitionScheme scheme = settings.partition_scheme();
  const bool automatic_p2 = automatic_p2_overflow_threshold(tokenizer_states);
  VocabSplit split;
  split.char_type_scheme = scheme == PartitionScheme::CharType;
  if (scoped && settings.debug_scoped_force_full_vocab) {
    split.partitions = std::make_shared<const std::vector<vocab::Vocab>>(1, vocab);
  } else if (scheme == PartitionScheme::CharType) {
    split.partitions = build_char_type_sub_vocabs(vocab, plan_present, automatic_p2, relevant_bytes, settings);
    if (id_map_only) {
      const CharTypePartitionConfig config = char_type_partition_config(plan_present, automatic_p2);
      if (const auto partitions = char_type_sub_vocab_cache(vocab)->find(config)) {
        split.omitted_token_ids = char_type_relevance_omitted_token_ids(*partitions, relevant_bytes);
      }
    }
  } else {
    const std::vector<std::vector<vocab::TokenId>> lists = scheme == PartitionScheme::L2pCost
                                                               ? l2p_cost_lists(vocab, checked(cost), profile, settings)
                                                               : auto_l2p_cost_lists(vocab, checked(cost), profile, settings);
    split.partitions = std::make_shared<const std::vector<vocab::Vocab>>(vocab_from_token_partitions(vocab, lists));
  }
  split.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (profile) {
    diag::line("[quenlor/profile][partition_vocab_end] partitions=%zu ms=%.3f", split.partitions->size(), split.ms);
  }
  return split;
}

}  // namespace quenlor::terminal_dwa

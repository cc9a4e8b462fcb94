// The driver: domain check, analysis DFA, trivial answers, state order,
// batch sizes and the batched refinement.
//
// Refinement keeps one class id per token. After each batch the active
// tokens are grouped by (class, signature) in the order their signatures
// come out (active order, or lexical order on the trie road); the first
// group of an old class keeps its id, each further group opens a new one.
// Groups of two or more stay active. Parallel state batches instead fold
// per-range signatures into one per token over all states
// (acc = (acc - e) * phi^len + sig) and group once.
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/terminal_dwa/vocab_equivalence/compaction.h"
#include "quenlor/terminal_dwa/vocab_equivalence/factoring.h"
#include "signature_internal.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::Clock;
using detail::ms_since;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

const char* yes_no(bool b) { return b ? "true" : "false"; }

constexpr std::size_t kTrieChunkTokens = 128;
constexpr std::size_t kTrieMinTokens = 256;
constexpr std::uint64_t kSequentialDirectWork = 256;

struct Counters {
  std::uint64_t batches = 0;
  std::uint64_t sequential_trie_batches = 0;
  bool used_trie_walk = false;
  std::uint64_t active_final = 0;
  double sort_tokens_ms = 0;
  double signature_ms = 0;
  double refinement_ms = 0;
  TrieWalkChunkStats stats;
};

// The working state of one refinement.
class Refinement {
 public:
  Refinement(const Dfa& dfa, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
             std::uint64_t batch_size, const std::vector<std::uint32_t>* lexical, bool profile,
             std::shared_ptr<ScratchPool> pool, bool planned, const VocabEquivalenceSettings& settings)
      : dfa_(dfa),
        tokens_(tokens),
        states_(states),
        b_(batch_size),
        lexical_(lexical),
        profile_(profile),
        threads_(static_cast<std::uint64_t>(fork_safe::max_concurrency())),
        planned_(planned),
        settings_(settings),
        pool_(std::move(pool)),
        group_(tokens.size(), 0),
        active_mark_(tokens.size(), 0) {
    active_.resize(tokens.size());
    for (std::uint32_t t = 0; t < tokens.size(); ++t) active_[t] = t;
    std::fill(active_mark_.begin(), active_mark_.end(), 1);
    // No batch is longer than the states, whatever size was asked for.
    const std::uint64_t longest = std::min<std::uint64_t>(b_, states.size());
    if (threads_ == 1) single_ = std::make_unique<ScratchWorker>(ScratchWorker{Scratch(longest, dfa.num_groups), {}});
  }

  void run() {
    if (planned_ || !try_parallel_state_batches()) batch_loop();
    counters_.active_final = active_.size();
  }

  const std::vector<std::uint64_t>& groups() const { return group_; }
  std::uint64_t class_count() const { return class_count_; }
  Counters& counters() { return counters_; }
  std::pair<std::uint64_t, std::uint64_t> pool_stats() const { return pool_->stats(); }

 private:
  bool try_parallel_state_batches() {
    const std::optional<std::uint64_t> r = settings_.parallel_state_batch_size;
    const std::uint64_t S = states_.size();
    if (!r || tokens_.size() < kTrieMinTokens || settings_.trie_walk_disabled || threads_ < 2 || *r >= S) return false;
    QUENLOR_INVARIANT(lexical_ != nullptr, "parallel state batches require lexical token order");
    const std::uint64_t ranges = (S + *r - 1) / *r;
    std::vector<Pairs> results(ranges);
    std::vector<TrieWalkChunkStats> stats(ranges);
    const Clock::time_point start = Clock::now();
    fork_safe::parallel_for(tbb::blocked_range<std::uint64_t>(0, ranges), [&](const tbb::blocked_range<std::uint64_t>& rr) {
      for (std::uint64_t k = rr.begin(); k != rr.end(); ++k) {
        const std::uint64_t lo = k * *r;
        const std::uint64_t len = std::min(S, lo + *r) - lo;
        ScratchWorker worker{Scratch(len, dfa_.num_groups), {}};
        auto [pairs, st] = trie_walk_chunk_signatures_from_prefix(dfa_, tokens_, *lexical_, states_.subspan(lo, len), 0,
                                                                  worker, profile_, settings_);
        results[k] = std::move(pairs);
        stats[k] = st;
      }
    });
    const double wall = ms_since(start);
    const Clock::time_point grouping = Clock::now();
    std::vector<std::uint64_t> acc(tokens_.size(), kEmptyBatchSignature);
    for (std::uint64_t k = 0; k < ranges; ++k) {
      const std::uint64_t lo = k * *r;
      const std::uint64_t m = signature_multiplier_power(std::min(S, lo + *r) - lo);
      for (const auto& [t, sig] : results[k]) acc[t] = sig + (acc[t] - kEmptyBatchSignature) * m;
      counters_.stats.add(stats[k]);
    }
    absl::flat_hash_map<std::uint64_t, std::uint64_t> ids;
    for (std::uint32_t t = 0; t < tokens_.size(); ++t) {
      group_[t] = ids.try_emplace(acc[t], ids.size()).first->second;
    }
    class_count_ = std::max<std::uint64_t>(1, ids.size());
    active_.clear();
    std::fill(active_mark_.begin(), active_mark_.end(), 0);
    const double grouping_ms = ms_since(grouping);
    counters_.batches += ranges;
    counters_.sequential_trie_batches += ranges;
    counters_.used_trie_walk = true;
    counters_.signature_ms += wall;
    counters_.refinement_ms += grouping_ms;
    if (profile_) {
      std::fprintf(stderr,
                   "[quenlor/profile][vocab_parallel_state_batches] states=%llu tokens=%zu batch_size=%llu batches=%llu "
                   "singleton_probe=false signature_wall_ms=%.3f refinement_ms=%.3f classes=%zu\n",
                   static_cast<unsigned long long>(S), tokens_.size(), static_cast<unsigned long long>(*r),
                   static_cast<unsigned long long>(ranges), wall, grouping_ms, ids.size());
    }
    return true;
  }

  void batch_loop() {
    const std::uint64_t S = states_.size();
    const bool short_first = tokens_.size() <= 64 && S >= 17 && b_ > 16;
    for (std::uint64_t p = 0; p < S && !active_.empty();) {
      const std::uint64_t len = std::min(S - p, (p == 0 && short_first) ? std::uint64_t{16} : b_);
      const std::span<const std::uint64_t> batch = states_.subspan(p, len);
      ++counters_.batches;
      const Clock::time_point start = Clock::now();
      const Pairs pairs = signatures(batch);
      counters_.signature_ms += ms_since(start);
      const Clock::time_point refine = Clock::now();
      refine_by(pairs);
      counters_.refinement_ms += ms_since(refine);
      p += len;
    }
  }

  Pairs signatures(std::span<const std::uint64_t> batch) {
    const std::uint64_t len = batch.size();
    const std::uint64_t g = dfa_.num_groups;
    const std::uint64_t step = vocab_state_group_size(len, g, settings_.ungrouped_batch);
    Pairs pairs(active_.size());
    if (active_.size() < kTrieMinTokens || settings_.trie_walk_disabled) {
      const auto direct = [&](Scratch& scratch, std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
          const std::uint32_t t = active_[k];
          pairs[k] = {t, token_signature(dfa_, tokens_[t], batch, step, scratch)};
        }
      };
      if (single_) {
        direct(single_->scratch, 0, active_.size());
      } else if (active_.size() * len <= kSequentialDirectWork) {
        Scratch scratch(len, g);
        direct(scratch, 0, active_.size());
      } else {
        fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, active_.size()),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                            ScratchLease lease = pool_->checkout(len, g);
                            direct(lease.worker_mut().scratch, r.begin(), r.end());
                          });
      }
      return pairs;
    }
    QUENLOR_INVARIANT(lexical_ != nullptr, "trie walk must precompute lexical token order");
    const Clock::time_point sort = Clock::now();
    const std::vector<std::uint32_t> order = active_indices_in_lexical_order(*lexical_, active_mark_);
    counters_.sort_tokens_ms += ms_since(sort);
    counters_.used_trie_walk = true;
    const std::uint64_t work_max = settings_.sequential_trie_work_max(threads_);
    const std::uint64_t work = order.size() > 0 && len > UINT64_MAX / order.size() ? UINT64_MAX : order.size() * len;
    if (states_.size() <= b_ && work_max != 0 && work <= work_max) {
      ++counters_.sequential_trie_batches;
      std::optional<ScratchLease> lease;
      if (!single_) lease.emplace(pool_->checkout(len, g));
      ScratchWorker& worker = single_ ? *single_ : lease->worker_mut();
      auto [out, st] =
          trie_walk_chunk_signatures_from_prefix(dfa_, tokens_, order, batch, 0, worker, profile_, settings_);
      counters_.stats.add(st);
      return std::move(out);
    }
    const std::size_t chunks = (order.size() + kTrieChunkTokens - 1) / kTrieChunkTokens;
    std::vector<Pairs> results(chunks);
    std::vector<TrieWalkChunkStats> stats(chunks);
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), [&](const tbb::blocked_range<std::size_t>& r) {
      ScratchLease lease = pool_->checkout(len, g);
      for (std::size_t c = r.begin(); c != r.end(); ++c) {
        const std::size_t lo = c * kTrieChunkTokens;
        const std::size_t hi = std::min(order.size(), lo + kTrieChunkTokens);
        auto [out, st] = trie_walk_chunk_signatures_from_prefix(
            dfa_, tokens_, std::span<const std::uint32_t>(order).subspan(lo, hi - lo), batch, 0, lease.worker_mut(),
            profile_, settings_);
        results[c] = std::move(out);
        stats[c] = st;
      }
    });
    pairs.clear();
    for (std::size_t c = 0; c < chunks; ++c) {
      pairs.insert(pairs.end(), results[c].begin(), results[c].end());
      counters_.stats.add(stats[c]);
    }
    return pairs;
  }

  void refine_by(const Pairs& pairs) {
    // Groups in order of first appearance; the first group of an old class
    // keeps its id.
    absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> index;
    index.reserve(pairs.size() / 2 + 1);
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<std::uint64_t> old_class;
    for (const auto& [t, sig] : pairs) {
      auto [it, fresh] = index.try_emplace(std::make_pair(group_[t], sig), static_cast<std::uint32_t>(members.size()));
      if (fresh) {
        members.emplace_back();
        old_class.push_back(group_[t]);
      }
      members[it->second].push_back(t);
    }
    absl::flat_hash_map<std::uint64_t, bool> kept;
    std::vector<std::uint32_t> next;
    for (std::size_t k = 0; k < members.size(); ++k) {
      std::uint64_t id = old_class[k];
      if (!kept.try_emplace(id, true).second) id = class_count_++;
      for (std::uint32_t t : members[k]) group_[t] = id;
      if (members[k].size() >= 2) next.insert(next.end(), members[k].begin(), members[k].end());
    }
    std::fill(active_mark_.begin(), active_mark_.end(), 0);
    for (std::uint32_t t : next) active_mark_[t] = 1;
    active_ = std::move(next);
  }

  const Dfa& dfa_;
  std::span<const std::string> tokens_;
  std::span<const std::uint64_t> states_;
  std::uint64_t b_;
  const std::vector<std::uint32_t>* lexical_;
  bool profile_;
  std::uint64_t threads_;
  bool planned_;
  const VocabEquivalenceSettings& settings_;
  std::shared_ptr<ScratchPool> pool_;
  std::unique_ptr<ScratchWorker> single_;
  std::vector<std::uint64_t> group_;
  std::uint64_t class_count_ = 1;
  std::vector<std::uint32_t> active_;
  std::vector<std::uint8_t> active_mark_;
  Counters counters_;
};

TokenClasses one_class(std::size_t n) {
  std::vector<std::uint32_t> all(n);
  for (std::uint32_t t = 0; t < n; ++t) all[t] = t;
  return TokenClasses{std::move(all)};
}

// `view` is the caller's view, or its compaction (never cached, no hint).
SharedDfa obtain_dfa(const VocabEquivalenceInput& in, const TokenizerView& view, const DisallowedFollows& disallowed) {
  const bool own_view = &view == in.view;
  const auto build = [&] {
    return std::make_shared<const Dfa>(build_dfa_with_group_filter(
        view, disallowed, own_view ? in.class_hint : std::nullopt, in.group_filter, in.shared_base));
  };
  if (in.cache == nullptr || !own_view) return build();
  const std::shared_ptr<fork_safe::OnceValue<SharedDfa>> slot =
      in.cache->slot(AnalysisDfaCacheKey::for_analysis_view(*in.view, in.group_filter, disallowed));
  return slot->get_or_init(build);
}

// What step 5 did to the DFA, for the profile lines.
struct CompactionFacts {
  std::uint64_t original_states = 0;
  std::uint64_t effective_states = 0;
  bool compacted = false;
  double compact_ms = 0;
};

std::vector<std::uint64_t> through(std::span<const std::uint64_t> states, const std::vector<std::uint64_t>* kept) {
  std::vector<std::uint64_t> out(states.begin(), states.end());
  if (kept != nullptr) {
    for (std::uint64_t& s : out) s = (*kept)[s];
  }
  return out;
}

void print_factor_lines(std::size_t n, std::size_t states, const std::optional<FirstTransitionFactorPlan>& plan,
                        double wall_ms) {
  std::fprintf(stderr,
               "[quenlor/profile][vocab_first_transition_factor_attempt] strings=%zu initial_states=%zu selected=%s "
               "total_ms=%.3f\n",
               n, states, yes_no(plan.has_value()), wall_ms);
  if (!plan) return;
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  const double reduction =
      (1.0 - static_cast<double>(plan->preliminary_state_token_pairs) /
                 static_cast<double>(std::max<std::uint64_t>(plan->full_state_token_pairs, 1))) * 100.0;
  std::fprintf(stderr,
               "[quenlor/profile][vocab_first_transition_factor] strings=%zu initial_states=%zu semantic_buckets=%llu "
               "factored_buckets=%llu parallel_buckets=%s min_bucket_tokens=%llu source_state_buckets_before=%llu "
               "source_state_buckets_after=%llu full_state_token_pairs=%llu preliminary_state_token_pairs=%llu "
               "work_reduction_pct=%.2f preliminary_classes=%llu representative_tokens=%zu bounded_work=%llu "
               "bounded_blocks=%llu bounded_walked_targets=%llu bounded_quotient_ms=%.3f setup_ms=%.3f signature_cpu_ms=%.3f "
               "grouping_cpu_ms=%.3f wall_ms=%.3f\n",
               n, states, u(plan->semantic_buckets), u(plan->factored_buckets), yes_no(plan->parallel_buckets),
               u(plan->min_bucket_tokens), u(plan->source_state_buckets_before), u(plan->source_state_buckets_after),
               u(plan->full_state_token_pairs), u(plan->preliminary_state_token_pairs), reduction,
               u(plan->preliminary_class_count), plan->representatives.size(), u(plan->bounded_work),
               u(plan->bounded_blocks),
               u(plan->bounded_walked_targets), plan->bounded_quotient_ms, plan->setup_ms, plan->signature_cpu_ms,
               plan->grouping_cpu_ms, wall_ms);
}

void print_short_line(std::size_t tokens, std::size_t states, const CompactionFacts& facts, double build_ms,
                      double total_ms) {
  std::fprintf(stderr,
               "[quenlor/profile][vocab_equiv] strings=%zu initial_states=%zu batches=0 used_trie_walk=false "
               "active_final=%zu original_states=%llu effective_states=%llu compacted=%s build_dfa_ms=%.3f "
               "compact_dfa_ms=%.3f state_order_ms=0.000 sort_tokens_ms=0.000 signature_ms=0.000 "
               "refinement_ms=0.000 final_groups_ms=0.000 dfs_step_ms=0.000 collect_targets_ms=0.000 "
               "single_target_suffix_ms=0.000 multi_target_suffix_ms=0.000 finish_signature_ms=0.000 dfs_steps=0 "
               "dfs_steps_without_new_dirty=0 dfs_states_visited=0 dfs_dead_transitions=0 "
               "dfs_dead_without_new_dirty=0 dfs_new_dirty_groups=0 dfs_new_dirty_states=0 clean_tokens=%zu "
               "dirty_tokens=0 single_target_tokens=0 multi_target_tokens=0 total_targets=0 total_ms=%.3f\n",
               tokens, states, tokens, static_cast<unsigned long long>(facts.original_states),
               static_cast<unsigned long long>(facts.effective_states), yes_no(facts.compacted), build_ms,
               facts.compact_ms, tokens, total_ms);
}

// Every analysed state lies in the view.
void check_view_states(std::span<const std::uint64_t> states, const TokenizerView& view, std::size_t n) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint64_t s = states[i];
    if (s >= view.states.size()) {
      fail_internal_invariant("vocabulary-equivalence input state is outside the analysis-view domain: position=" +
                              std::to_string(i) + " state=" + std::to_string(s) +
                              " state_count=" + std::to_string(view.states.size()) +
                              " sentinel=" + yes_no(s == kNoTarget) + " token_count=" + std::to_string(n));
    }
  }
}

// Every state, remapped through a compaction, lies in the DFA.
void check_dfa_states(std::span<const std::uint64_t> states, const Dfa& dfa, const CompactionFacts& facts,
                      std::size_t n) {
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint64_t s = states[i];
    if (s >= dfa.num_states) {
      fail_internal_invariant(
          "vocabulary-equivalence state remapping produced an invalid compact-DFA coordinate: position=" +
          std::to_string(i) + " state=" + std::to_string(s) + " compact_state_count=" +
          std::to_string(dfa.num_states) + " source_state_count=" + std::to_string(facts.original_states) +
          " compacted=" + yes_no(facts.compacted) + " sentinel=" + yes_no(s == kNoTarget) +
          " token_count=" + std::to_string(n));
    }
  }
}

// The states the caller's refinement keeps, one per position it names.
std::vector<std::uint64_t> authority_states(const VocabEquivalenceInput& in, const FirstTransitionFactorPlan& plan,
                                            std::span<const std::uint64_t> states, bool profile) {
  std::vector<std::uint64_t> authority;
  const std::vector<std::uint32_t> positions = in.factor_state_refinement(plan.representatives);
  if (positions.empty()) fail_internal_invariant("factor state refinement returned no authority states");
  std::vector<std::uint8_t> taken(states.size(), 0);
  for (std::uint32_t p : positions) {
    if (p >= states.size()) {
      fail_internal_invariant("factor state authority position " + std::to_string(p) + " exceeds input state count " +
                              std::to_string(states.size()));
    }
    if (taken[p] == 0) {
      taken[p] = 1;
      authority.push_back(states[p]);
    }
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][vocab_factor_state_refinement] selected=true input_states=%zu "
                 "authority_states=%zu preliminary_tokens=%zu\n",
                 states.size(), authority.size(), plan.representatives.size());
  }
  return authority;
}

// The token-pair verifications and the row certificate, each under its
// switch.
void run_verification_diagnostics(const Dfa& dfa, std::span<const std::string> tokens,
                                  const std::vector<std::uint64_t>& ordered, const std::vector<std::uint64_t>& reporting,
                                  std::uint64_t b, const std::vector<std::vector<std::uint32_t>>& buckets,
                                  const VocabEquivalenceSettings& settings) {
  const bool ungrouped = settings.ungrouped_batch;
  if (const auto pair = settings.verify_token_pair) {
    log_vocab_pair_verification(dfa, tokens, pair->first, pair->second, ordered, reporting, b, ungrouped);
  }
  if (settings.verify_token_pair_from_final_classes) {
    for (const auto& bucket : buckets) {
      if (bucket.size() >= 2) {
        log_vocab_pair_verification(dfa, tokens, bucket[0], bucket[1], ordered, reporting, b, ungrouped);
        break;
      }
    }
    if (buckets.size() >= 2) {
      log_vocab_pair_verification(dfa, tokens, buckets[0][0], buckets[1][0], ordered, reporting, b, ungrouped);
    }
  }
  if (settings.row_cert_diag) run_vocab_row_cert_diag(dfa, tokens, ordered, b, buckets, ungrouped);
}

// The closing line of a full analysis.
void print_full_line(std::size_t n, std::size_t initial_states, std::uint64_t b, bool final_single_batch,
                     Refinement& refinement, const CompactionFacts& facts, double build_ms, double state_order_ms,
                     double final_groups_ms, double total_ms) {
  const Counters& c = refinement.counters();
  const auto [allocations, reuses] = refinement.pool_stats();
  std::string stats;
  TrieWalkChunkStatsFields::append_profile(stats, c.stats);
  std::fprintf(
      stderr,
      "[quenlor/profile][vocab_equiv] strings=%zu initial_states=%zu batch_size=%llu factor_final_single_batch=%s "
      "batches=%llu sequential_trie_batches=%llu used_trie_walk=%s active_final=%llu original_states=%llu "
      "effective_states=%llu compacted=%s build_dfa_ms=%.3f compact_dfa_ms=%.3f state_order_ms=%.3f "
      "sort_tokens_ms=%.3f signature_ms=%.3f refinement_ms=%.3f final_groups_ms=%.3f%s "
      "scratch_pool_allocations=%llu scratch_pool_reuses=%llu total_ms=%.3f\n",
      n, initial_states, static_cast<unsigned long long>(b), yes_no(final_single_batch),
      static_cast<unsigned long long>(c.batches), static_cast<unsigned long long>(c.sequential_trie_batches),
      yes_no(c.used_trie_walk), static_cast<unsigned long long>(c.active_final),
      static_cast<unsigned long long>(facts.original_states), static_cast<unsigned long long>(facts.effective_states),
      yes_no(facts.compacted), build_ms, facts.compact_ms, state_order_ms, c.sort_tokens_ms, c.signature_ms,
      c.refinement_ms, final_groups_ms, stats.c_str(), static_cast<unsigned long long>(allocations),
      static_cast<unsigned long long>(reuses), total_ms);
}

// The refinement's classes in token order; with a plan, each
// representative expanded to its preliminary class.
std::vector<std::vector<std::uint32_t>> final_buckets(Refinement& refinement, std::size_t processed,
                                                      const std::optional<FirstTransitionFactorPlan>& plan) {
  std::vector<std::vector<std::uint32_t>> buckets(std::max<std::uint64_t>(1, refinement.class_count()));
  for (std::uint32_t t = 0; t < processed; ++t) buckets[refinement.groups()[t]].push_back(t);
  std::erase_if(buckets, [](const std::vector<std::uint32_t>& b) { return b.empty(); });
  if (plan) {
    for (std::vector<std::uint32_t>& bucket : buckets) {
      std::vector<std::uint32_t> expanded;
      for (std::uint32_t r : bucket) {
        const std::vector<std::uint32_t>& members =
            plan->preliminary_classes[plan->representative_class[plan->representatives[r]]];
        expanded.insert(expanded.end(), members.begin(), members.end());
      }
      std::sort(expanded.begin(), expanded.end());
      bucket = std::move(expanded);
    }
  }
  return buckets;
}

}  // namespace

std::uint64_t default_vocab_batch_size(std::uint64_t states, std::uint64_t groups, std::uint64_t tokens) {
  if (states == 0) return 0;
  if (groups == 0) return std::min<std::uint64_t>(states, 4000);
  const std::uint64_t w = groups > UINT64_MAX / 4 ? UINT64_MAX : 4 * groups;
  const std::uint64_t cap = (states >= 2000 && tokens >= 8000) ? std::max<std::uint64_t>(1, 786432 / w) : 4000;
  return std::min({states, cap, std::max<std::uint64_t>(1, 4194304 / w), std::uint64_t{4000}});
}

std::uint64_t vocab_state_group_size(std::uint64_t batch_length, std::uint64_t groups, bool ungrouped) {
  if (ungrouped || batch_length < 2 || groups == 0) return batch_length;
  const std::uint64_t w = groups > UINT64_MAX / 4 ? UINT64_MAX : 4 * groups;
  return std::min(batch_length, std::max<std::uint64_t>(1, 262144 / w));
}

std::vector<std::uint32_t> token_indices_in_lexical_order(std::span<const std::string> tokens) {
  std::vector<std::uint32_t> order(tokens.size());
  for (std::uint32_t t = 0; t < tokens.size(); ++t) order[t] = t;
  bool sorted = true;
  for (std::size_t t = 1; t < tokens.size() && sorted; ++t) sorted = !(tokens[t] < tokens[t - 1]);
  if (!sorted) {
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return tokens[a] != tokens[b] ? tokens[a] < tokens[b] : a < b;
    });
  }
  return order;
}

std::vector<std::uint32_t> active_indices_in_lexical_order(std::span<const std::uint32_t> lexical,
                                                           std::span<const std::uint8_t> active) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t : lexical) {
    if (t < active.size() && active[t]) out.push_back(t);
  }
  return out;
}

std::pair<TokenClasses, double> find_vocab_equivalence_classes_with_group_filter_profiled_impl(
    const VocabEquivalenceInput& in) {
  QUENLOR_INVARIANT(in.view != nullptr, "vocabulary equivalence needs a view");
  const TokenizerView& view = *in.view;
  const std::size_t n = in.tokens.size();
  check_view_states(in.analysed_states, view, n);
  const bool profile = compile_profile_enabled();
  const VocabEquivalenceSettings settings = VocabEquivalenceSettings::read();
  const Clock::time_point total = Clock::now();
  static const DisallowedFollows kNoFollows;
  const DisallowedFollows& disallowed = in.disallowed != nullptr ? *in.disallowed : kNoFollows;
  if (auto probe = try_pre_dfa_singleton_identity_probe(view, in.tokens, in.analysed_states, disallowed,
                                                        in.group_filter, profile, settings.ungrouped_batch)) {
    return {TokenClasses(probe->classes.begin(), probe->classes.end()), probe->build_dfa_ms};
  }
  std::span<const std::uint64_t> states = in.analysed_states;
  std::optional<Compacted<TokenizerView>> small_view;
  if (in.shared_base == nullptr && in.cache == nullptr && !in.group_filter &&
      view_compaction_applies(n, view.states.size())) {
    small_view = compact_tokenizer_view_for_tokens(view, in.tokens, states);
    if (small_view) states = small_view->analysed_states;
  }
  const Clock::time_point build = Clock::now();
  SharedDfa shared = obtain_dfa(in, small_view ? small_view->value : view, disallowed);
  const double build_ms = ms_since(build);
  CompactionFacts facts;
  facts.original_states = shared->num_states;
  std::optional<Compacted<Dfa>> small_dfa;
  if (dfa_compaction_applies(n, states.size())) {
    const Clock::time_point compact = Clock::now();
    small_dfa = compact_dfa_for_tokens(*shared, in.tokens, states);
    facts.compact_ms = ms_since(compact);
    if (small_dfa) {
      states = small_dfa->analysed_states;
      facts.compacted = true;
    }
  }
  const Dfa& dfa = small_dfa ? small_dfa->value : *shared;
  facts.effective_states = dfa.num_states;
  check_dfa_states(states, dfa, facts, n);
  if (n == 0 || states.empty()) return {one_class(n), build_ms};
  if (std::all_of(states.begin(), states.end(), [&](std::uint64_t s) { return dfa.no_future[s] != 0; })) {
    if (profile) print_short_line(n, states.size(), facts, build_ms, ms_since(total));
    return {one_class(n), build_ms};
  }
  const bool factoring = in.factoring_mode != 0 && (in.factoring_mode != 1 || settings.first_transition_factor_enabled);
  const Clock::time_point sort = Clock::now();
  std::optional<std::vector<std::uint32_t>> lexical;
  if (factoring || (n >= kTrieMinTokens && !settings.trie_walk_disabled)) {
    lexical = token_indices_in_lexical_order(in.tokens);
  }
  const double sort_ms = lexical ? ms_since(sort) : 0;
  const std::shared_ptr<ScratchPool> pool = ScratchPool::create();
  std::optional<FirstTransitionFactorPlan> plan;
  double factor_ms = 0;
  if (factoring) {
    const Clock::time_point start = Clock::now();
    VocabEquivalenceSettings plan_settings = settings;
    if (!plan_settings.factor_max_work_ratio) plan_settings.factor_max_work_ratio = in.factor_max_work_ratio;
    plan = try_first_transition_factor_plan(dfa, in.tokens, states, &*lexical, pool, profile, in.factoring_mode,
                                            plan_settings);
    factor_ms = ms_since(start);
    if (profile) print_factor_lines(n, states.size(), plan, factor_ms);
  }
  if (in.preliminary_only) {
    if (plan) return {TokenClasses(plan->preliminary_classes.begin(), plan->preliminary_classes.end()), build_ms};
    TokenClasses singletons;
    for (std::uint32_t t = 0; t < n; ++t) singletons.insert({t});
    return {std::move(singletons), build_ms};
  }
  // The caller may narrow the states to one per class the plan's
  // representatives tell apart: they read those representatives alike.
  std::vector<std::uint64_t> authority;
  if (plan && in.factor_state_refinement) {
    authority = authority_states(in, *plan, states, profile);
    states = authority;
  }
  // With a plan only the representatives are analysed, in their own index
  // space; the final classes expand through the plan.
  std::vector<std::string> representative_tokens;
  std::optional<std::vector<std::uint32_t>> representative_lexical;
  if (plan) {
    for (std::uint32_t t : plan->representatives) representative_tokens.push_back(in.tokens[t]);
    representative_lexical = token_indices_in_lexical_order(representative_tokens);
  }
  const std::span<const std::string> processed = plan ? std::span<const std::string>(representative_tokens) : in.tokens;
  const std::vector<std::uint32_t>* processed_lexical =
      plan ? &*representative_lexical : (lexical ? &*lexical : nullptr);
  const Clock::time_point order_start = Clock::now();
  const std::vector<std::uint64_t> ordered =
      settings.diversity_state_order_disabled
          ? std::vector<std::uint64_t>(states.begin(), states.end())
          : states_by_transition_diversity(dfa, states);
  const double state_order_ms = ms_since(order_start);
  // The diagnostics report view states of the caller's view.
  const std::vector<std::uint64_t> reporting = through(
      through(ordered, small_dfa ? &small_dfa->kept : nullptr), small_view ? &small_view->kept : nullptr);
  std::uint64_t b = default_vocab_batch_size(ordered.size(), dfa.num_groups, processed.size());
  bool final_single_batch = false;
  if (plan && settings.factor_final_single_batch) {
    const std::uint64_t work = processed.size() > 0 && ordered.size() > UINT64_MAX / processed.size()
                                   ? UINT64_MAX
                                   : processed.size() * ordered.size();
    const std::uint64_t threads = static_cast<std::uint64_t>(fork_safe::max_concurrency());
    if (work <= settings.sequential_trie_work_max(threads)) {
      b = ordered.size();
      final_single_batch = true;
    }
  }
  if (const auto fixed = settings.batch_size_override) b = *fixed;
  Refinement refinement(dfa, processed, ordered, b, processed_lexical, profile, pool, plan.has_value(), settings);
  refinement.counters().sort_tokens_ms = sort_ms;
  if (plan) {
    refinement.counters().signature_ms = factor_ms;
    refinement.counters().stats = plan->stats;
    refinement.counters().used_trie_walk = plan->stats.dfs_steps > 0;
  }
  refinement.run();
  const Clock::time_point final_start = Clock::now();
  const std::vector<std::vector<std::uint32_t>> buckets = final_buckets(refinement, processed.size(), plan);
  const double final_groups_ms = ms_since(final_start);
  run_verification_diagnostics(dfa, in.tokens, ordered, reporting, b, buckets, settings);
  if (profile) {
    print_full_line(n, in.analysed_states.size(), b, final_single_batch, refinement, facts, build_ms, state_order_ms,
                    final_groups_ms, ms_since(total));
  }
  TokenClasses classes(buckets.begin(), buckets.end());
  if (plan && settings.factor_strict_reference) {
    const Clock::time_point compare = Clock::now();
    VocabEquivalenceInput plain = in;
    plain.factoring_mode = 0;
    plain.preliminary_only = false;
    plain.factor_state_refinement = nullptr;
    const TokenClasses reference = find_vocab_equivalence_classes_with_group_filter_profiled_impl(plain).first;
    check_factored_partition(classes, reference);
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][vocab_first_transition_factor_strict_reference] exact_classes=%zu "
                   "reference_classes=%zu differs=false compare_ms=%.3f\n",
                   classes.size(), reference.size(), ms_since(compare));
    }
  }
  return {std::move(classes), build_ms};
}

void check_factored_partition(const TokenClasses& factored, const TokenClasses& reference) {
  if (factored == reference) return;
  const auto text = [](const TokenClasses& classes) {
    std::string out;
    for (const auto& c : classes) {
      out += "[";
      for (std::size_t i = 0; i < c.size(); ++i) out += (i ? "," : "") + std::to_string(c[i]);
      out += "]";
    }
    return out;
  };
  fail_internal_invariant("first-transition factored vocabulary partition differs from ordinary exact analysis: "
                          "factored=" + text(factored) + " reference=" + text(reference));
}

}  // namespace quenlor::terminal_dwa::vocab_equiv

// Token signatures by trie walk: a chunk of tokens in lexical order is
// walked as a trie over one batch of states. Each depth keeps an undo log
// of what its byte changed (states, last positions, group words, dirty
// flags); moving to the next token backtracks to the common prefix and
// steps only the new bytes. A clean token (no state matched a group) is
// the all-dead signature plus the codes of its live states, weighted by
// their powers of phi; a dirty one hashes its suffixes as the per-token
// road does and corrects the clean sum at its dirty positions only.
#include <algorithm>
#include <bit>
#include <chrono>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "signature_internal.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::entry_code;
using detail::Clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class TrieWalk {
 public:
  TrieWalk(const Dfa& dfa, std::size_t prefix, ScratchWorker& worker, bool profile, TrieWalkChunkStats& stats,
           const VocabEquivalenceSettings& settings)
      : dfa_(dfa),
        s_(worker.scratch),
        t_(worker.trie),
        prefix_(prefix),
        profile_(profile),
        dense_(settings.dense_trie_suffix_dag),
        reuse_{settings.reuse_dense_disallowed_slots, settings.reuse_single_target_disallowed},
        stats_(stats) {}

  // `weights` empty: the batch signature (positions weighted by their
  // powers of phi); else per token the sum of weights[i] * (word i - dead
  // code), the part of a signature the batch's words add.
  void setup(std::span<const std::uint64_t> batch, std::span<const std::uint64_t> weights = {}) {
    n_ = batch.size();
    QUENLOR_INVARIANT(weights.empty() || weights.size() == n_, "trie-walk weights must match the batch");
    QUENLOR_INVARIANT(n_ <= s_.batch_capacity(), "trie-walk batch exceeds the scratch capacity");
    // The step reads the flags unchecked, one a state.
    QUENLOR_INVARIANT(dfa_.matches.size() == dfa_.num_states, "trie-walk DFA lacks its per-state match flags");
    const std::uint64_t G = dfa_.num_groups;
    const std::size_t stride = s_.word_stride();
    std::copy(batch.begin(), batch.end(), s_.cur.begin());
    std::fill_n(s_.group_words.begin(), n_ * stride, 0);
    std::fill_n(s_.dirty.begin(), n_, 0);
    std::fill_n(s_.dirty_bits.begin(), (n_ + 63) / 64, 0);
    t_.root_live.clear();
    weighted_ = !weights.empty();
    if (weighted_) {
      weights_ = weights.data();
      base_ = 0;
    } else {
      s_.ensure_completion_weights(n_);
      weights_ = s_.completion_weights.data();
      base_ = kEmptyBatchSignature;
      for (std::size_t i = 0; i < n_; ++i) base_ = base_ * kSignatureMultiplier + dfa_.dead_code;
    }
    root_dirty_ = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::uint64_t q = s_.cur[i];
      if (q == kDeadState && prefix_ > 0) continue;
      QUENLOR_INVARIANT(q < dfa_.num_states, "trie-walk batch entry is not a DFA state");
      if (prefix_ > 0) {
        for (std::uint64_t g : dfa_.groups[q]) {
          if (g >= G) continue;
          s_.last_pos[i * G + g] = static_cast<std::uint32_t>(prefix_);
          s_.group_words[i * stride + g / 64] |= std::uint64_t{1} << (g % 64);
          if (!s_.dirty[i]) {
            s_.dirty[i] = 1;
            s_.dirty_bits[i / 64] |= std::uint64_t{1} << (i % 64);
            ++root_dirty_;
          }
        }
      }
      if (dfa_.no_future[q]) {
        s_.cur[i] = kDeadState;
      } else {
        t_.root_live.push_back(static_cast<std::uint32_t>(i));
      }
    }
    dirty_ = root_dirty_;
    depth_ = 0;
  }

  std::uint64_t token(std::string_view full, std::string_view prev_rest) {
    QUENLOR_INVARIANT(full.size() >= prefix_, "trie-walk token is shorter than its prefix");
    const std::string_view rest = full.substr(prefix_);
    std::size_t c = 0;
    const std::size_t bound = std::min({rest.size(), prev_rest.size(), depth_});
    while (c < bound && rest[c] == prev_rest[c]) ++c;
    const Clock::time_point t0 = profile_ ? Clock::now() : Clock::time_point{};
    backtrack(c);
    if (t_.logs.size() < rest.size()) t_.logs.resize(rest.size());
    for (std::size_t d = c; d < rest.size(); ++d) step(static_cast<std::uint8_t>(rest[d]), d);
    depth_ = rest.size();
    const std::vector<std::uint32_t>& live = depth_ == 0 ? t_.root_live : t_.logs[depth_ - 1].live;
    const Clock::time_point t1 = profile_ ? Clock::now() : Clock::time_point{};
    if (profile_) stats_.dfs_step_ms += ms_between(t0, t1);
    if (dirty_ == 0) {
      if (profile_) ++stats_.clean_tokens;
      return clean_sum(live);
    }
    // Dirty: collect targets over the dirty positions, hash, correct.
    s_.single_target_result = {std::nullopt, 0};
    detail::reset_targets(s_, full.size());
    for_each_dirty([&](std::size_t i) { detail::collect_position_targets(s_, i); });
    const Clock::time_point t2 = profile_ ? Clock::now() : Clock::time_point{};
    if (!s_.target_positions.empty()) detail::hash_token_suffixes(dfa_, full, s_, dense_, reuse_);
    const Clock::time_point t3 = profile_ ? Clock::now() : Clock::time_point{};
    std::uint64_t sig = clean_part(live);
    for_each_dirty([&](std::size_t i) {
      sig += weights_[i] * (detail::dirty_word(dfa_, s_, i, full.size(), false) - entry_code(dfa_, s_.cur[i]));
    });
    if (profile_) {
      const Clock::time_point t4 = Clock::now();
      ++stats_.dirty_tokens;
      const std::size_t targets = s_.target_positions.size();
      stats_.total_targets += targets;
      if (targets == 1) ++stats_.single_target_tokens;
      if (targets > 1) ++stats_.multi_target_tokens;
      stats_.collect_targets_ms += ms_between(t1, t2);
      (targets > 1 ? stats_.multi_target_suffix_ms : stats_.single_target_suffix_ms) += ms_between(t2, t3);
      stats_.finish_signature_ms += ms_between(t3, t4);
    }
    return sig;
  }

  // Back to the state after the root: every depth undone, root records
  // removed, the batch's flags and words zero.
  void finish_chunk(std::span<const std::uint64_t> batch) {
    backtrack(0);
    const std::uint64_t G = dfa_.num_groups;
    if (prefix_ > 0) {
      for (std::size_t i = 0; i < n_; ++i) {
        const std::uint64_t q = batch[i];
        if (q == kDeadState) continue;
        for (std::uint64_t g : dfa_.groups[q]) {
          if (g < G) s_.last_pos[i * G + g] = kUnsetPosition;
        }
      }
    }
    std::fill_n(s_.group_words.begin(), n_ * s_.word_stride(), 0);
    std::fill_n(s_.dirty.begin(), n_, 0);
    std::fill_n(s_.dirty_bits.begin(), (n_ + 63) / 64, 0);
  }

 private:
  template <typename F>
  void for_each_dirty(F&& f) {
    for (std::size_t w = 0; w < (n_ + 63) / 64; ++w) {
      for (std::uint64_t bits = s_.dirty_bits[w]; bits != 0; bits &= bits - 1) {
        f(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      }
    }
  }

  std::uint64_t clean_sum(const std::vector<std::uint32_t>& live) const {
    std::uint64_t sig = base_;
    for (std::uint32_t i : live) sig += (entry_code(dfa_, s_.cur[i]) - dfa_.dead_code) * weights_[i];
    return sig;
  }

  // The fold of every position's plain code: direct when most are live.
  std::uint64_t clean_part(const std::vector<std::uint32_t>& live) const {
    if (weighted_ || n_ >= 2 * live.size()) return clean_sum(live);
    std::uint64_t sig = kEmptyBatchSignature;
    for (std::size_t i = 0; i < n_; ++i) sig = sig * kSignatureMultiplier + entry_code(dfa_, s_.cur[i]);
    return sig;
  }

  // One byte over the live states of depth d. The tables are read through
  // local pointers: the byte stores below (dirty flags) may alias any
  // vector's storage, so reading through the vectors would reload them on
  // every state.
  void step(std::uint8_t x, std::size_t d) {
    const std::uint64_t G = dfa_.num_groups;
    const std::size_t stride = s_.word_stride();
    DepthChangeLog& log = t_.logs[d];
    log.clear();
    const std::vector<std::uint32_t>& input = d == 0 ? t_.root_live : t_.logs[d - 1].live;
    const auto position = static_cast<std::uint32_t>(prefix_ + d + 1);
    const std::size_t new_groups_before = log.word_changes.size();
    const GroupList* const groups = dfa_.groups.data();
    const std::uint8_t* const matches = dfa_.matches.data();
    const std::uint8_t* const no_future = dfa_.no_future.data();
    const base::U8Set* const loops = dfa_.self_loops->data();
    const std::uint32_t* const column =
        dfa_.transitions_by_class->data() + std::size_t{dfa_.byte_to_class[x]} * dfa_.num_states;
    std::uint64_t* const cur = s_.cur.data();
    std::uint32_t* const last_pos = s_.last_pos.data();
    std::uint64_t* const group_words = s_.group_words.data();
    std::uint8_t* const dirty = s_.dirty.data();
    std::uint64_t* const dirty_bits = s_.dirty_bits.data();
    for (const std::uint32_t i : input) {
      const std::uint64_t q = cur[i];
      if (!matches[q] && loops[q].contains(x)) {
        log.live.push_back(i);
        if (profile_) ++stats_.dfs_noop_self_loops;
        continue;
      }
      log.state_changes.emplace_back(i, q);
      const std::uint32_t t = column[q];
      if (t == kNoTarget) {
        cur[i] = kDeadState;
        if (profile_) ++stats_.dfs_dead_transitions, ++stats_.dfs_dead_without_new_dirty;
        continue;
      }
      cur[i] = t;
      bool fresh = false;
      if (matches[t]) {
        for (std::uint64_t g : groups[t]) {
          if (g >= G) continue;
          const std::size_t at = i * G + g;
          const std::uint32_t old = last_pos[at];
          log.observation_changes.emplace_back(at, old);
          if (old == kUnsetPosition) {
            const std::size_t w = i * stride + g / 64;
            log.word_changes.emplace_back(w, group_words[w]);
            group_words[w] |= std::uint64_t{1} << (g % 64);
            fresh = true;
            if (!dirty[i]) {
              log.dirty_changes.emplace_back(i, 0);
              dirty[i] = 1;
              dirty_bits[i / 64] |= std::uint64_t{1} << (i % 64);
            }
          }
          last_pos[at] = position;
        }
      }
      if (no_future[t]) {
        cur[i] = kDeadState;
        if (profile_) {
          ++stats_.dfs_dead_transitions;
          if (!fresh) ++stats_.dfs_dead_without_new_dirty;
        }
      } else {
        log.live.push_back(i);
      }
    }
    dirty_ += log.dirty_changes.size();
    if (profile_) {
      ++stats_.dfs_steps;
      stats_.dfs_states_visited += input.size();
      const std::size_t fresh_groups = log.word_changes.size() - new_groups_before;
      stats_.dfs_new_dirty_groups += fresh_groups;
      stats_.dfs_new_dirty_states += log.dirty_changes.size();
      if (log.observation_changes.empty() || fresh_groups == 0) ++stats_.dfs_steps_without_new_dirty;
    }
  }

  void backtrack(std::size_t to) {
    for (std::size_t d = depth_; d-- > to;) {
      DepthChangeLog& log = t_.logs[d];
      dirty_ -= log.dirty_changes.size();
      for (auto it = log.observation_changes.rbegin(); it != log.observation_changes.rend(); ++it) {
        s_.last_pos[it->first] = it->second;
      }
      for (auto it = log.word_changes.rbegin(); it != log.word_changes.rend(); ++it) s_.group_words[it->first] = it->second;
      for (auto it = log.dirty_changes.rbegin(); it != log.dirty_changes.rend(); ++it) {
        s_.dirty[it->first] = it->second;
        s_.dirty_bits[it->first / 64] &= ~(std::uint64_t{1} << (it->first % 64));
      }
      for (auto it = log.state_changes.rbegin(); it != log.state_changes.rend(); ++it) s_.cur[it->first] = it->second;
    }
    depth_ = std::min(depth_, to);
  }

  const Dfa& dfa_;
  Scratch& s_;
  TrieWalkState& t_;
  std::size_t prefix_;
  bool profile_;
  bool dense_;
  detail::DenseReuse reuse_;  // from the classification's settings, never per token
  TrieWalkChunkStats& stats_;
  std::size_t n_ = 0;
  bool weighted_ = false;
  const std::uint64_t* weights_ = nullptr;
  std::uint64_t base_ = 0;
  std::size_t root_dirty_ = 0;
  std::size_t dirty_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

namespace {

std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, TrieWalkChunkStats> walk_chunk(
    const Dfa& dfa, std::span<const std::string> tokens, std::span<const std::uint32_t> chunk,
    std::span<const std::uint64_t> batch, std::span<const std::uint64_t> weights, std::size_t prefix_length,
    ScratchWorker& worker, bool profile, const VocabEquivalenceSettings& settings) {
  TrieWalkChunkStats stats;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  out.reserve(chunk.size());
  TrieWalk walk(dfa, prefix_length, worker, profile, stats, settings);
  walk.setup(batch, weights);
  std::string_view prev;
  for (std::uint32_t id : chunk) {
    QUENLOR_INVARIANT(id < tokens.size(), "trie-walk token index outside the vocabulary");
    out.emplace_back(id, walk.token(tokens[id], prev));
    prev = std::string_view(tokens[id]).substr(prefix_length);
  }
  walk.finish_chunk(batch);
  return {std::move(out), stats};
}

}  // namespace

std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, TrieWalkChunkStats>
trie_walk_chunk_signatures_from_prefix(const Dfa& dfa, std::span<const std::string> tokens,
                                       std::span<const std::uint32_t> chunk, std::span<const std::uint64_t> batch,
                                       std::size_t prefix_length, ScratchWorker& worker, bool profile,
                                       const VocabEquivalenceSettings& settings) {
  return walk_chunk(dfa, tokens, chunk, batch, {}, prefix_length, worker, profile, settings);
}

std::pair<std::vector<std::pair<std::uint32_t, std::uint64_t>>, TrieWalkChunkStats>
trie_walk_chunk_weighted_words_from_prefix(const Dfa& dfa, std::span<const std::string> tokens,
                                           std::span<const std::uint32_t> chunk, std::span<const std::uint64_t> batch,
                                           std::span<const std::uint64_t> weights, std::size_t prefix_length,
                                           ScratchWorker& worker, bool profile,
                                           const VocabEquivalenceSettings& settings) {
  QUENLOR_INVARIANT(!weights.empty(), "a weighted trie walk needs a batch and its weights");
  return walk_chunk(dfa, tokens, chunk, batch, weights, prefix_length, worker, profile, settings);
}

}  // namespace quenlor::terminal_dwa::vocab_equiv

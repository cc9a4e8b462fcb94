// Token signatures by token: the batch walks the token sub-batch by
// sub-batch, records the last position of every group each state matched,
// then hashes the suffix behaviour of every target position (last positions
// of some state) once per token, from the longest suffix down, and folds
// one word per state.
//
// Suffix runs restart lexing at a target position from the start state;
// a group matched in a suffix inside the token makes its position a further
// worklist entry, and the disallowed follows of the groups matched at a
// position narrow what the position's suffix may observe. A token whose
// only target position has a suffix that matches nothing inside the token
// skips the worklist (the single-target fast path).
#include <algorithm>
#include <bit>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/invariant.h"
#include "signature_internal.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using detail::entry_code;

std::uint64_t words_for(std::uint64_t groups) { return (groups + 63) / 64; }

void intersect_into(std::optional<base::BitSet>& acc, const base::BitSet& set) {
  if (acc) {
    acc->intersect_with(set);
  } else {
    acc = set;
  }
}

// Lexing restarted at `base` on the rest of the token.
SuffixResult run_suffix(const Dfa& dfa, std::string_view token, std::size_t base, Scratch& scratch) {
  SuffixResult result;
  const std::uint64_t G = dfa.num_groups;
  scratch.suffix_touched.clear();
  const auto touch = [&](std::uint64_t q, std::int32_t k) {
    for (std::uint64_t g : dfa.groups[q]) {
      if (g >= G) continue;
      if (scratch.suffix_last[g] < 0) scratch.suffix_touched.push_back(g);
      scratch.suffix_last[g] = k;
    }
  };
  std::uint64_t q = dfa.start_state;
  touch(q, 0);
  bool ok = true;
  for (std::size_t k = 1; base + k <= token.size(); ++k) {
    if (dfa.no_future[q]) {
      ok = false;
      break;
    }
    const std::uint32_t t = dfa.step(q, static_cast<std::uint8_t>(token[base + k - 1]));
    if (t == kNoTarget) {
      ok = false;
      break;
    }
    q = t;
    touch(q, static_cast<std::int32_t>(k));
  }
  if (ok && dfa.no_future[q]) ok = false;
  result.ok = ok;
  result.final_state = ok ? q : kDeadState;
  result.effective_final = result.final_state;
  for (std::uint64_t g : scratch.suffix_touched) {
    const std::int32_t k = scratch.suffix_last[g];
    if (k >= 1) result.pairs.emplace_back(g, static_cast<std::uint32_t>(base + static_cast<std::size_t>(k)));
    scratch.suffix_last[g] = -1;
  }
  return result;
}

std::uint64_t hash_result(const Dfa& dfa, const SuffixResult& r, const base::BitSet* disallowed,
                          const std::vector<std::optional<SuffixResult>>& results, std::size_t length) {
  SignatureHasher h;
  h.write(dfa.completion_with_disallowed(r.effective_final, disallowed));
  for (const auto& [g, p] : r.pairs) {
    if (disallowed != nullptr && disallowed->contains(g)) continue;
    h.write(g);
    h.write(p >= length ? 0 : results[p]->hash);
  }
  return h.finish();
}

base::BitSet group_disallowed(const Dfa& dfa, std::span<const std::uint64_t> gids) {
  std::optional<base::BitSet> d;
  for (std::uint64_t g : gids) intersect_into(d, dfa.disallowed_follows[g]);
  return d ? *d : base::BitSet(dfa.num_groups);
}

// The hash of a single target's run whose pairs all end the token.
std::uint64_t single_target_hash(const Dfa& dfa, const SuffixResult& r, const base::BitSet& d) {
  SignatureHasher h;
  h.write(dfa.completion_with_disallowed(r.effective_final, &d));
  for (const auto& [g, pos] : r.pairs) {
    if (d.contains(g)) continue;
    h.write(g);
    h.write(0);
  }
  return h.finish();
}

bool try_hash_single_target_suffix(const Dfa& dfa, std::string_view token, Scratch& scratch) {
  if (!scratch.single_target) return false;
  const std::uint32_t p = *scratch.single_target;
  if (p >= token.size()) {
    scratch.single_target_result = {p, 0};
    return true;
  }
  if (scratch.single_target_gids.empty()) return false;
  const base::BitSet d = group_disallowed(dfa, scratch.single_target_gids);
  SuffixResult r = run_suffix(dfa, token, p, scratch);
  for (const auto& pair : r.pairs) {
    if (pair.second < token.size()) return false;
  }
  scratch.single_target_result = {p, single_target_hash(dfa, r, d)};
  return true;
}

void hash_suffixes(const Dfa& dfa, std::string_view token, Scratch& scratch) {
  const std::size_t L = token.size();
  auto& results = scratch.suffix_results;
  auto& worklist = scratch.suffix_worklist;
  auto& disallowed = scratch.position_disallowed;
  results.assign(L + 1, std::nullopt);
  disallowed.assign(L + 1, std::nullopt);
  worklist.clear();
  for (std::uint32_t p : scratch.target_positions) {
    if (p >= L) continue;
    for (std::uint64_t g : scratch.targets[p]) intersect_into(disallowed[p], dfa.disallowed_follows[g]);
    worklist.push_back(p);
    results[p].emplace();  // marks the position as queued
  }
  for (std::size_t w = 0; w < worklist.size(); ++w) {
    const std::uint32_t p = worklist[w];
    results[p] = run_suffix(dfa, token, p, scratch);
    for (const auto& pair : results[p]->pairs) {
      const std::uint32_t q = pair.second;
      if (q < L && !results[q]) {
        results[q].emplace();
        worklist.push_back(q);
      }
    }
  }
  std::sort(worklist.begin(), worklist.end());
  for (std::uint32_t p : worklist) {
    const std::optional<base::BitSet>& dp = disallowed[p];
    for (const auto& [g, q] : results[p]->pairs) {
      if ((dp && dp->contains(g)) || q >= L) continue;
      intersect_into(disallowed[q], dfa.disallowed_follows[g]);
    }
  }
  for (std::size_t w = worklist.size(); w-- > 0;) {
    const std::uint32_t p = worklist[w];
    const base::BitSet* dp = disallowed[p] ? &*disallowed[p] : nullptr;
    results[p]->hash = hash_result(dfa, *results[p], dp, results, L);
  }
}

// The disallowed set of each position on the dense road: fresh optional
// copies, or (`reuse`) the scratch's slots refilled in place.
class DenseDisallowed {
 public:
  DenseDisallowed(Scratch& s, bool reuse, std::size_t n) : s_(s), reuse_(reuse) {
    if (reuse_) {
      if (s_.dense_disallowed_slots.size() < n) s_.dense_disallowed_slots.resize(n);
      if (s_.dense_slot_valid.size() < n) s_.dense_slot_valid.resize(n, 0);
      std::fill(s_.dense_slot_valid.begin(), s_.dense_slot_valid.begin() + static_cast<std::ptrdiff_t>(n), 0);
    } else {
      s_.position_disallowed.assign(n, std::nullopt);
    }
  }
  const base::BitSet* at(std::size_t p) const {
    if (reuse_) return s_.dense_slot_valid[p] != 0 ? &s_.dense_disallowed_slots[p] : nullptr;
    return s_.position_disallowed[p] ? &*s_.position_disallowed[p] : nullptr;
  }
  void meet(std::size_t p, const base::BitSet& set) {
    if (!reuse_) {
      intersect_into(s_.position_disallowed[p], set);
    } else if (s_.dense_slot_valid[p] != 0) {
      s_.dense_disallowed_slots[p].intersect_with(set);
    } else {
      s_.dense_disallowed_slots[p] = set;  // copy-assignment keeps the slot's storage
      s_.dense_slot_valid[p] = 1;
    }
  }

 private:
  Scratch& s_;
  bool reuse_;
};

// The same values as `hash_suffixes` without the worklist and its sort:
// a suffix run only reports later positions, so the positions needing a run
// form a DAG in position order, and one ascending sweep finds and runs
// them. `root`, when given, is a position whose run was already made.
void hash_suffixes_dense(const Dfa& dfa, std::string_view token, Scratch& scratch,
                         std::optional<std::pair<std::uint32_t, SuffixResult>> root, bool reuse) {
  const std::size_t L = token.size();
  auto& results = scratch.suffix_results;
  results.assign(L + 1, std::nullopt);
  DenseDisallowed disallowed(scratch, reuse, L + 1);
  for (std::uint32_t p : scratch.target_positions) {
    if (p >= L) continue;
    for (std::uint64_t g : scratch.targets[p]) disallowed.meet(p, dfa.disallowed_follows[g]);
    results[p].emplace();
  }
  for (std::size_t p = 0; p < L; ++p) {
    if (!results[p]) continue;
    if (root && root->first == p) {
      results[p] = std::move(root->second);
    } else {
      results[p] = run_suffix(dfa, token, p, scratch);
    }
    for (const auto& pair : results[p]->pairs) {
      if (pair.second < L && !results[pair.second]) results[pair.second].emplace();
    }
  }
  for (std::size_t p = 0; p < L; ++p) {
    if (!results[p]) continue;
    const base::BitSet* dp = disallowed.at(p);
    for (const auto& [g, q] : results[p]->pairs) {
      if ((dp != nullptr && dp->contains(g)) || q >= L) continue;
      disallowed.meet(q, dfa.disallowed_follows[g]);
    }
  }
  for (std::size_t p = L; p-- > 0;) {
    if (!results[p]) continue;
    results[p]->hash = hash_result(dfa, *results[p], disallowed.at(p), results, L);
  }
}

// The single-target path of the dense road: when the run from the target
// reports a pair inside the token it hands that run on instead of
// repeating it.
void hash_single_target_suffix_dense(const Dfa& dfa, std::string_view token, Scratch& scratch,
                                     detail::DenseReuse reuse) {
  const std::uint32_t p = *scratch.single_target;
  if (p >= token.size()) {
    scratch.single_target_result = {p, 0};
    return;
  }
  // The general sweeps read the target's groups from the per-position lists.
  const auto general = [&](std::optional<std::pair<std::uint32_t, SuffixResult>> root) {
    scratch.targets[p].assign(scratch.single_target_gids.begin(), scratch.single_target_gids.end());
    scratch.targets_in_use = true;
    hash_suffixes_dense(dfa, token, scratch, std::move(root), reuse.slots);
  };
  if (scratch.single_target_gids.empty()) {
    general(std::nullopt);
    return;
  }
  std::optional<base::BitSet> fresh;
  if (reuse.single_target) {
    base::BitSet& d = scratch.single_target_disallowed;
    d = dfa.disallowed_follows[scratch.single_target_gids[0]];
    for (std::size_t i = 1; i < scratch.single_target_gids.size(); ++i) {
      d.intersect_with(dfa.disallowed_follows[scratch.single_target_gids[i]]);
    }
  } else {
    fresh = group_disallowed(dfa, scratch.single_target_gids);
  }
  const base::BitSet& d = fresh ? *fresh : scratch.single_target_disallowed;
  SuffixResult r = run_suffix(dfa, token, p, scratch);
  for (const auto& pair : r.pairs) {
    if (pair.second < token.size()) {
      general(std::make_pair(p, std::move(r)));
      return;
    }
  }
  scratch.single_target_result = {p, single_target_hash(dfa, r, d)};
}

// The suffix hash of position h once the token's suffixes are hashed.
std::uint64_t suffix_hash(const Scratch& scratch, std::uint32_t h, std::size_t length) {
  if (scratch.single_target_result.first && *scratch.single_target_result.first == h) {
    return scratch.single_target_result.second;
  }
  if (h < length && h < scratch.suffix_results.size() && scratch.suffix_results[h]) {
    return scratch.suffix_results[h]->hash;
  }
  return 0;
}

void check_batch(const Dfa& dfa, std::span<const std::uint64_t> batch, const Scratch& scratch) {
  QUENLOR_INVARIANT(batch.size() <= scratch.batch_capacity(), "signature batch exceeds the scratch capacity");
  for (std::uint64_t q : batch) QUENLOR_INVARIANT(q < dfa.num_states, "signature batch entry is not a DFA state");
}

// Walks positions [lo, hi) of `cur` through the token.
void run_batch_inner(const Dfa& dfa, std::string_view token, Scratch& s, std::size_t lo, std::size_t hi) {
  const std::uint64_t G = dfa.num_groups;
  const std::size_t stride = s.word_stride();
  const std::size_t L = token.size();
  s.live.clear();
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint64_t q = s.cur[i];
    if (dfa.no_future[q] || (L > 0 && dfa.step(q, static_cast<std::uint8_t>(token[0])) == kNoTarget)) {
      s.cur[i] = kDeadState;
    } else {
      s.live.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const auto record = [&](std::size_t i, std::uint64_t q, std::uint32_t k) {
    for (std::uint64_t g : dfa.groups[q]) {
      if (g >= G) continue;
      std::uint32_t& last = s.last_pos[i * G + g];
      if (last == kUnsetPosition) {
        s.dirty[i] = 1;
        s.group_words[i * stride + g / 64] |= std::uint64_t{1} << (g % 64);
      }
      last = k;
    }
  };
  for (std::size_t k = 1; k <= L && !s.live.empty(); ++k) {
    const auto byte = static_cast<std::uint8_t>(token[k - 1]);
    std::size_t kept = 0;
    for (std::uint32_t i : s.live) {
      const std::uint32_t t = dfa.step(s.cur[i], byte);
      if (t == kNoTarget) {
        s.cur[i] = kDeadState;
        continue;
      }
      s.cur[i] = t;
      record(i, t, static_cast<std::uint32_t>(k));
      if (dfa.no_future[t]) {
        s.cur[i] = kDeadState;
      } else {
        s.live[kept++] = i;
      }
    }
    s.live.resize(kept);
    // Every live state idles on the rest of the token: they stay put, and
    // their groups' last position becomes the token's end.
    if (k < L && !s.live.empty() && s.live.size() <= 512) {
      base::U8Set common = base::U8Set::all();
      for (std::uint32_t i : s.live) common = common.intersection((*dfa.self_loops)[s.cur[i]]);
      bool idle = true;
      for (std::size_t j = k; j < L && idle; ++j) idle = common.contains(static_cast<std::uint8_t>(token[j]));
      if (idle) {
        for (std::uint32_t i : s.live) record(i, s.cur[i], static_cast<std::uint32_t>(L));
        break;
      }
    }
  }
}

void run_batch(const Dfa& dfa, Scratch& s, std::string_view token, std::span<const std::uint64_t> batch,
               std::uint64_t step) {
  detail::reset_targets(s, token.size());
  if (batch.empty()) return;
  if (step == 0) fail_internal_invariant("vocabulary signature step must not be 0");
  std::copy(batch.begin(), batch.end(), s.cur.begin());
  for (std::size_t lo = 0; lo < batch.size(); lo += step) {
    const std::size_t hi = std::min<std::size_t>(batch.size(), lo + step);
    run_batch_inner(dfa, token, s, lo, hi);
    for (std::size_t i = lo; i < hi; ++i) {
      if (s.dirty[i]) detail::collect_position_targets(s, i);
    }
  }
}

// Walks, hashes and leaves the words to `emit` (i, word), cleaning up.
template <typename Emit>
void walk_words(const Dfa& dfa, std::string_view token, std::span<const std::uint64_t> batch, std::uint64_t step,
                Scratch& s, Emit&& emit) {
  check_batch(dfa, batch, s);
  s.single_target_result = {std::nullopt, 0};
  run_batch(dfa, s, token, batch, step);
  if (!s.target_positions.empty()) detail::hash_token_suffixes(dfa, token, s, false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    emit(i, s.dirty[i] ? detail::dirty_word(dfa, s, i, token.size(), true) : entry_code(dfa, s.cur[i]));
  }
}

}  // namespace

namespace detail {

void reset_targets(Scratch& s, std::size_t length) {
  const std::size_t stride = s.word_stride();
  for (std::uint32_t p : s.target_positions) {
    if (p < s.targets.size()) {
      s.targets[p].clear();
      std::fill_n(s.target_group_bits.begin() + static_cast<std::ptrdiff_t>(p * stride), stride, 0);
    }
  }
  s.target_positions.clear();
  s.single_target.reset();
  s.single_target_gids.clear();
  s.targets_in_use = false;
  if (s.targets.size() < length + 1) {
    s.targets.resize(length + 1);
    s.target_group_bits.resize(s.targets.size() * stride, 0);
  }
}

void collect_position_targets(Scratch& s, std::size_t i) {
  const std::uint64_t G = s.num_groups;
  const std::size_t stride = s.word_stride();
  for (std::size_t w = 0; w < s.num_group_words; ++w) {
    for (std::uint64_t bits = s.group_words[i * stride + w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t g = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      const std::uint32_t h = s.last_pos[i * G + g];
      if (h == kUnsetPosition || h == 0 || h >= s.targets.size()) continue;
      if (!s.single_target && !s.targets_in_use) {
        s.target_positions.push_back(h);
        s.single_target = h;
        s.advance_seen_epoch();
        s.group_marks[g] = s.seen_epoch;
        s.single_target_gids.push_back(g);
        continue;
      }
      if (!s.targets_in_use && *s.single_target == h) {
        if (s.group_marks[g] != s.seen_epoch) {
          s.group_marks[g] = s.seen_epoch;
          s.single_target_gids.push_back(g);
        }
        continue;
      }
      if (!s.targets_in_use) {
        s.targets_in_use = true;
        const std::uint32_t p = *s.single_target;
        s.targets[p].assign(s.single_target_gids.begin(), s.single_target_gids.end());
        for (std::uint64_t gid : s.single_target_gids) {
          s.target_group_bits[p * stride + gid / 64] |= std::uint64_t{1} << (gid % 64);
        }
      }
      auto& list = s.targets[h];
      if (list.empty()) s.target_positions.push_back(h);
      std::uint64_t& held = s.target_group_bits[h * stride + g / 64];
      const std::uint64_t bit = std::uint64_t{1} << (g % 64);
      if ((held & bit) == 0) {
        held |= bit;
        list.push_back(g);
      }
    }
  }
}

void hash_token_suffixes(const Dfa& dfa, std::string_view token, Scratch& s, bool dense, DenseReuse reuse) {
  if (dense) {
    if (s.target_positions.size() == 1) {
      hash_single_target_suffix_dense(dfa, token, s, reuse);
    } else {
      hash_suffixes_dense(dfa, token, s, std::nullopt, reuse.slots);
    }
    return;
  }
  if (s.target_positions.size() == 1) {
    if (try_hash_single_target_suffix(dfa, token, s)) return;
    s.targets[*s.single_target].assign(s.single_target_gids.begin(), s.single_target_gids.end());
    s.targets_in_use = true;
  }
  hash_suffixes(dfa, token, s);
}

std::uint64_t dirty_word(const Dfa& dfa, Scratch& s, std::size_t i, std::size_t length, bool clear) {
  const std::uint64_t G = s.num_groups;
  const std::size_t stride = s.word_stride();
  SignatureHasher h;
  h.write(entry_code(dfa, s.cur[i]));
  for (std::size_t w = 0; w < s.num_group_words; ++w) {
    std::uint64_t& word = s.group_words[i * stride + w];
    for (std::uint64_t bits = word; bits != 0; bits &= bits - 1) {
      const std::uint64_t g = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      std::uint32_t& last = s.last_pos[i * G + g];
      h.write(g);
      h.write(suffix_hash(s, last, length));
      if (clear) last = kUnsetPosition;
    }
    if (clear) word = 0;
  }
  if (clear) s.dirty[i] = 0;
  return h.finish();
}

}  // namespace detail

std::uint64_t signature_multiplier_power(std::uint64_t exponent) {
  std::uint64_t result = 1;
  std::uint64_t base = kSignatureMultiplier;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result *= base;
    base *= base;
  }
  return result;
}

Scratch::Scratch(std::uint64_t batch_capacity, std::uint64_t groups)
    : cur(batch_capacity, 0),
      last_pos(batch_capacity * groups, kUnsetPosition),
      group_words(batch_capacity * std::max<std::uint64_t>(1, words_for(groups)), 0),
      dirty(batch_capacity, 0),
      dirty_bits((batch_capacity + 63) / 64, 0),
      group_marks(groups, 0),
      suffix_last(groups, -1),
      num_groups(groups),
      num_group_words(words_for(groups)) {}

void Scratch::advance_seen_epoch() {
  if (seen_epoch == 0xFFFFFFFFu) {
    std::fill(group_marks.begin(), group_marks.end(), 0);
    seen_epoch = 1;
  } else {
    ++seen_epoch;
  }
}

void Scratch::ensure_completion_weights(std::size_t n) {
  if (completion_weights.size() == n) return;
  completion_weights.assign(n, 1);
  for (std::size_t i = n; i-- > 1;) completion_weights[i - 1] = completion_weights[i] * kSignatureMultiplier;
}

void Scratch::grow(std::uint64_t b) {
  if (cur.size() < b) cur.resize(b, 0);
  if (last_pos.size() < b * num_groups) last_pos.resize(b * num_groups, kUnsetPosition);
  if (dirty.size() < b) dirty.resize(b, 0);
  if (dirty_bits.size() < (b + 63) / 64) dirty_bits.resize((b + 63) / 64, 0);
  if (group_words.size() < b * word_stride()) group_words.resize(b * word_stride(), 0);
}

void DepthChangeLog::clear() {
  live.clear();
  state_changes.clear();
  observation_changes.clear();
  word_changes.clear();
  dirty_changes.clear();
}

ScratchLease::~ScratchLease() {
  if (worker_ && pool_) pool_->give_back(std::move(worker_));
}

ScratchWorker& ScratchLease::worker_mut() {
  if (!worker_) fail_internal_invariant("scratch lease must hold its worker");
  return *worker_;
}

ScratchLease ScratchPool::checkout(std::uint64_t b, std::uint64_t g) {
  std::unique_ptr<ScratchWorker> worker;
  {
    std::lock_guard<fork_safe::Mutex> lock(mutex_);
    if (!idle_.empty()) {
      worker = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!worker) {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    worker = std::make_unique<ScratchWorker>(ScratchWorker{Scratch(b, g), TrieWalkState{}});
  } else {
    reuses_.fetch_add(1, std::memory_order_relaxed);
    if (worker->scratch.num_groups == g && worker->scratch.num_group_words == words_for(g)) {
      worker->scratch.grow(b);
    } else {
      worker->scratch = Scratch(b, g);
    }
  }
  return ScratchLease(std::move(worker), shared_from_this());
}

void ScratchPool::give_back(std::unique_ptr<ScratchWorker> worker) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  idle_.push_back(std::move(worker));
}

std::pair<std::uint64_t, std::uint64_t> ScratchPool::stats() const {
  return {allocations_.load(std::memory_order_relaxed), reuses_.load(std::memory_order_relaxed)};
}

std::uint64_t token_signature(const Dfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                              std::uint64_t step, Scratch& scratch) {
  std::uint64_t sig = kEmptyBatchSignature;
  walk_words(dfa, token, batch, step, scratch,
             [&](std::size_t, std::uint64_t word) { sig = sig * kSignatureMultiplier + word; });
  return sig;
}

void compute_token_state_observation_words(const Dfa& dfa, std::string_view token, std::span<const std::uint64_t> batch,
                                           std::uint64_t step, Scratch& scratch, std::span<std::uint64_t> out) {
  QUENLOR_INVARIANT(out.size() >= batch.size(), "observation words need one entry per batch state");
  walk_words(dfa, token, batch, step, scratch, [&](std::size_t i, std::uint64_t word) { out[i] = word; });
}

void TrieWalkChunkStats::add(const TrieWalkChunkStats& o) { TrieWalkChunkStatsFields::add(*this, o); }

}  // namespace quenlor::terminal_dwa::vocab_equiv

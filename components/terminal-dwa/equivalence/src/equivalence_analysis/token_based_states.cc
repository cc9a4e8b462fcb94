// Token-based state equivalence: the driver, its phases and refinement, the
// per-state phase signature walk and its scratch pool, and the wrappers.
//
// A phase signature of state x is the sum over the phase's tokens of
// weight(token) * node hash of reading the token from x. The phase's tokens
// are byte-sorted, so x walks them as a trie: each token resumes at the
// prefix it shares with the previous one, and the group matches recorded
// deeper are undone from a log. Runs of tokens whose first byte dies at
// once from x are counted in one step from the weight prefix sums.
#include <algorithm>
#include <mutex>
#include <numeric>
#include <string>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace {

constexpr std::uint64_t kCompressFromStates = 16000;
constexpr std::uint64_t kDefaultBatch = 250;

struct TrellisFrame {
  bool dead = false;
  std::size_t undo_len = 0;
  std::uint32_t state = 0;
};

struct StateBatchScratch {
  std::vector<TrellisFrame> frames;
  std::vector<std::int32_t> positions;
  std::vector<std::uint64_t> group_bits;
  std::vector<std::pair<std::size_t, std::int32_t>> undo;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // a signature's token ranges; reset() leaves them

  void reset() {
    frames.clear();
    for (std::size_t w = 0; w < group_bits.size(); ++w) {
      for (std::uint64_t word = group_bits[w]; word != 0; word &= word - 1) {
        positions[w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))] = -1;
      }
      group_bits[w] = 0;
    }
    undo.clear();
  }
  void set(std::size_t g, std::int32_t p) {
    positions[g] = p;
    if (p < 0) {
      group_bits[g / 64] &= ~(std::uint64_t{1} << (g % 64));
    } else {
      group_bits[g / 64] |= std::uint64_t{1} << (g % 64);
    }
  }
};

// Idle scratches of one call; the lock guards only the pop and the push.
class StateBatchScratchPool {
 public:
  std::unique_ptr<StateBatchScratch> checkout(std::size_t groups) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<StateBatchScratch> s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<StateBatchScratch>();
    s->positions.assign(groups, -1);
    s->group_bits.assign((groups + 63) / 64, 0);
    return s;
  }
  void give_back(std::unique_ptr<StateBatchScratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<StateBatchScratch>> idle_;
};

class StateBatchScratchLease {
 public:
  StateBatchScratchLease(StateBatchScratchPool& pool, std::size_t groups) : pool_(pool), s_(pool.checkout(groups)) {}
  ~StateBatchScratchLease() {
    if (s_) pool_.give_back(std::move(s_));
  }
  StateBatchScratchLease(const StateBatchScratchLease&) = delete;
  StateBatchScratchLease& operator=(const StateBatchScratchLease&) = delete;
  StateBatchScratch& get() {
    if (!s_) fail_internal_invariant("state scratch lease must be populated");
    return *s_;
  }

 private:
  StateBatchScratchPool& pool_;
  std::unique_ptr<StateBatchScratch> s_;
};

struct Phase {
  std::vector<std::size_t> positions;  // sorted positions
  bool discovery = false;
};

struct PreparedPhase {
  std::vector<std::string_view> tokens;
  std::vector<std::size_t> sorted;
  std::vector<std::size_t> common;  // with the previous phase token
  std::vector<u128> weight_sums;    // prefix sums
  std::size_t empty = 0;            // leading tokens of length 0
  struct Run {
    std::uint8_t byte;
    std::size_t start, end;
  };
  std::vector<Run> runs;
};

class TokenBasedStates {
 public:
  TokenBasedStates(const TokenBasedStateInput& in, const StateEquivalenceSettings& settings)
      : in_(in), settings_(settings), view_(*in.view) {}

  std::vector<std::uint64_t> run() {
    const std::size_t N = view_.states.size();
    for (std::uint64_t s : in_.analysed_states) {
      if (s >= N) {
        fail_internal_invariant("analysed state " + std::to_string(s) + " outside a view of " + std::to_string(N) +
                                " states");
      }
    }
    for (const std::string& t : in_.tokens) {
      if (t.size() >= static_cast<std::size_t>(INT32_MAX)) {
        fail_compilation_resource_limit("token-based state equivalence reads tokens below 2^31 bytes");
      }
    }
    prepare_transitions();
    prepare_groups();
    sort_tokens();
    const bool early_stop = in_.early_stop.value_or(settings_.early_stop);
    const std::size_t n = in_.tokens.size();
    std::vector<Phase> batches;
    if (n > 0) {
      const std::uint64_t size = in_.batch_size ? std::max<std::uint64_t>(*in_.batch_size, 1) : kDefaultBatch;
      for (std::size_t lo = 0; lo < n; lo += size) {
        Phase p;
        for (std::size_t q = lo; q < std::min<std::size_t>(n, lo + size); ++q) p.positions.push_back(q);
        batches.push_back(std::move(p));
      }
    }
    mask_.assign(n, 1);
    Phase sample{{}, true};
    if (in_.batch_limit) {
      std::fill(mask_.begin(), mask_.end(), 0);
      std::uint64_t taken = 0;
      for (const Phase& b : batches) {
        if (taken == *in_.batch_limit) break;
        if (b.positions.empty()) continue;
        for (std::size_t q : b.positions) mask_[q] = 1;
        ++taken;
      }
    } else {
      const std::uint64_t s = discovery_sample_size(n, in_.analysed_states.size(), settings_);
      if (s > 0 && s < n) {
        for (std::uint64_t i = 0; i < s; ++i) {
          const std::size_t lo = static_cast<std::size_t>(i * n / s);
          const std::size_t hi = std::max(static_cast<std::size_t>((i + 1) * n / s), lo + 1);
          if (lo >= hi) fail_internal_invariant("nonempty discovery stratum");
          std::size_t best = lo;
          for (std::size_t q = lo; q < hi; ++q) {
            if (sorted_[q].first.size() >= sorted_[best].first.size()) best = q;
          }
          sample.positions.push_back(best);
        }
      }
    }
    prepare_resets();
    check_suffix_table_size();
    suffixes_.assign(resets_.size(), std::vector<std::optional<TokenSuffixHashes>>(n));
    hs_.resize(N);
    for (std::size_t x = 0; x < N; ++x) {
      hs_[x] = hash_trellis_node_from_positions(static_cast<std::uint32_t>(x), {}, {}, 0, futures_[0], contexts_,
                                                nullptr);
    }
    hd_ = hash_trellis_node_from_positions(std::nullopt, {}, {}, 0, futures_[0], contexts_, nullptr);

    std::vector<Phase> phases;
    if (!sample.positions.empty()) phases.push_back(std::move(sample));
    for (Phase& b : batches) phases.push_back(std::move(b));
    return refine(phases, early_stop);
  }

 private:
  void prepare_transitions() {
    const std::size_t N = view_.states.size();
    const vocab_equiv::SharedVocabDfaBase* base = in_.shared_base;
    bool usable = false;
    if (base != nullptr && base->self_loops && base->self_loops->size() == N) {
      if (base->flat_transitions) {
        usable = view_.flat_trans &&
                 (base->flat_transitions == view_.flat_trans || *base->flat_transitions == *view_.flat_trans);
      } else {
        usable = base->by_state_class.is_filled() &&
                 base->transitions_by_state_class()->size() == base->num_classes * N;
      }
    }
    if (usable) {
      owned_shared_ = base->transitions_by_state_class();
      tr_.table = *owned_shared_;
      tr_.byte_to_class = base->byte_to_class;
      tr_.num_classes = base->num_classes;
      return;
    }
    if (!view_.flat_trans) fail_internal_invariant("token-based state equivalence needs the view's transition table");
    const std::vector<std::uint32_t>& flat = *view_.flat_trans;
    if (in_.raw_transitions || N < kCompressFromStates) {
      tr_.table = flat;
      for (std::size_t b = 0; b < 256; ++b) tr_.byte_to_class[b] = static_cast<std::uint8_t>(b);
      tr_.num_classes = 256;
      return;
    }
    std::array<std::uint64_t, 256> hashes{};
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashBase + flat[r * 256 + b];
    }
    tr_.byte_to_class = byte_classes_from_column_hashes(flat, N, hashes);
    std::size_t classes = 0;
    for (std::uint8_t c : tr_.byte_to_class) classes = std::max<std::size_t>(classes, std::size_t{c} + 1);
    tr_.num_classes = classes;
    owned_.assign(N * classes, kNoTransition);
    for (std::size_t r = 0; r < N; ++r) {
      for (std::size_t b = 0; b < 256; ++b) owned_[r * classes + tr_.byte_to_class[b]] = flat[r * 256 + b];
    }
    tr_.table = owned_;
  }

  void prepare_groups() {
    std::uint64_t groups = 0;
    has_future_.resize(view_.states.size());
    for (std::size_t x = 0; x < view_.states.size(); ++x) {
      const FlatDfaState& st = view_.states[x];
      for (std::size_t g : st.finalizers) groups = std::max<std::uint64_t>(groups, g + 1);
      for (std::size_t g : st.possible_future_group_ids) groups = std::max<std::uint64_t>(groups, g + 1);
      has_future_[x] = st.possible_future_group_ids.empty() ? 0 : 1;
    }
    G_ = std::max(groups, in_.follow_rows.num_groups_hint());
    matches_.resize(view_.states.size());
    for (std::size_t x = 0; x < view_.states.size(); ++x) {
      const std::vector<std::size_t>& f = view_.states[x].finalizers;
      matches_[x] = std::any_of(f.begin(), f.end(), [&](std::size_t g) { return g < G_; }) ? 1 : 0;
    }
    contexts_ = FollowContextTable::build(G_, in_.follow_rows);
    futures_ = build_future_group_hashes_by_context(contexts_, view_.states);
    // A child is read in the context of a group some state matches.
    read_contexts_.assign(contexts_.num_contexts(), 0);
    for (const FlatDfaState& st : view_.states) {
      for (std::size_t g : st.finalizers) {
        if (g < G_) read_contexts_[contexts_.group_context[g]] = 1;
      }
    }
  }

  void sort_tokens() {
    const std::size_t n = in_.tokens.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    fork_safe::parallel_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int c = in_.tokens[a].compare(in_.tokens[b]);
      return c != 0 ? c < 0 : a < b;
    });
    sorted_.reserve(n);
    weights_.reserve(n);
    for (std::size_t i : order) {
      sorted_.emplace_back(in_.tokens[i], i);
      weights_.push_back(fmix128(u128{i} + 1));
    }
  }

  void prepare_resets() {
    const std::size_t N = view_.states.size();
    absl::flat_hash_map<std::uint64_t, std::size_t> index;
    reset_index_.reserve(in_.analysed_states.size());
    for (std::size_t i = 0; i < in_.analysed_states.size(); ++i) {
      const std::uint64_t r =
          in_.reset_states && i < in_.reset_states->size() ? (*in_.reset_states)[i] : view_.start_state;
      if (r >= N) fail_internal_invariant("invalid scanner reset state");
      auto [it, fresh] = index.try_emplace(r, resets_.size());
      if (fresh) resets_.push_back(static_cast<std::uint32_t>(r));
      reset_index_.push_back(it->second);
    }
  }

  // The tables grow with reset states x contexts x token bytes: bounded
  // before anything is built.
  void check_suffix_table_size() const {
    std::uint64_t bytes = 0;
    for (std::size_t p = 0; p < sorted_.size(); ++p) {
      if (mask_[p] != 0) bytes += sorted_[p].first.size();
    }
    const std::uint64_t limit = settings_.max_suffix_hash_bytes;
    const std::uint64_t per_byte = std::uint64_t{resets_.size()} * contexts_.num_contexts() * sizeof(u128);
    if (bytes != 0 && (per_byte > limit / bytes)) {
      fail_compilation_resource_limit("token-based state equivalence needs more than " + std::to_string(limit) +
                                      " bytes of suffix hashes (QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES): " +
                                      std::to_string(resets_.size()) + " reset states, " +
                                      std::to_string(contexts_.num_contexts()) + " follow contexts, " +
                                      std::to_string(bytes) + " token bytes",
                                      {"QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES"});
    }
  }

  // The tables of a phase's tokens are built when the phase runs and those
  // of a batch are dropped after it: only the phases still to come hold
  // memory, and phases the refinement never reaches cost nothing. The
  // discovery sample's tables stay for the batch that holds their token.
  void build_suffix_tables(const Phase& phase) {
    const SuffixHashTables tables{tr_, view_.states, has_future_, contexts_, futures_};
    for (std::size_t r = 0; r < resets_.size(); ++r) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, phase.positions.size()),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          std::vector<std::int32_t> positions(G_, -1);
                          std::vector<std::uint64_t> bits((G_ + 63) / 64, 0);
                          for (std::size_t k = range.begin(); k < range.end(); ++k) {
                            const std::size_t p = phase.positions[k];
                            if (mask_[p] == 0 || suffixes_[r][p]) continue;
                            suffixes_[r][p] = build_token_suffix_hashes_for_contexts(
                                sorted_[p].first, resets_[r], tables, positions, bits, read_contexts_);
                          }
                        });
    }
  }

  void release_suffix_tables(const Phase& phase) {
    if (phase.discovery) return;
    for (auto& tables : suffixes_) {
      for (std::size_t p : phase.positions) tables[p].reset();
    }
  }

  PreparedPhase prepare(const Phase& phase) const {
    PreparedPhase pp;
    pp.sorted = phase.positions;
    pp.weight_sums.push_back(0);
    for (std::size_t j = 0; j < phase.positions.size(); ++j) {
      const std::string_view t = sorted_[phase.positions[j]].first;
      std::size_t c = 0;
      if (j > 0) {
        const std::string_view prev = pp.tokens.back();
        const std::size_t most = std::min(prev.size(), t.size());
        while (c < most && prev[c] == t[c]) ++c;
      }
      pp.tokens.push_back(t);
      pp.common.push_back(c);
      pp.weight_sums.push_back(pp.weight_sums.back() + weights_[phase.positions[j]]);
    }
    while (pp.empty < pp.tokens.size() && pp.tokens[pp.empty].empty()) ++pp.empty;
    for (std::size_t j = pp.empty; j < pp.tokens.size();) {
      const auto b = static_cast<std::uint8_t>(pp.tokens[j][0]);
      std::size_t end = j;
      while (end < pp.tokens.size() && static_cast<std::uint8_t>(pp.tokens[end][0]) == b) ++end;
      pp.runs.push_back({b, j, end});
      j = end;
    }
    return pp;
  }

  u128 phase_signature(std::size_t i, const PreparedPhase& pp, StateBatchScratch& s) const {
    const auto x = static_cast<std::uint32_t>(in_.analysed_states[i]);
    const std::size_t r = reset_index_[i];
    u128 acc = 0;
    bool x_matches = false;
    if (in_.initial_finalizers) {
      for (std::size_t g : view_.states[x].finalizers) x_matches = x_matches || g < G_;
    }
    std::vector<std::pair<std::size_t, std::size_t>>& ranges = s.ranges;
    ranges.clear();
    if (pp.empty > 0) ranges.emplace_back(0, pp.empty);
    for (const PreparedPhase::Run& run : pp.runs) {
      if (tr_.step(x, run.byte) != kNoTransition || x_matches) {
        ranges.emplace_back(run.start, run.end);
      } else {
        acc += (pp.weight_sums[run.end] - pp.weight_sums[run.start]) * hd_;
      }
    }
    for (const auto& [start, end] : ranges) {
      s.reset();
      if (in_.initial_finalizers && G_ > 0) {
        for (std::size_t g : view_.states[x].finalizers) {
          if (g < G_) s.set(g, 0);
        }
      }
      s.frames.push_back({false, 0, x});
      for (std::size_t j = start; j < end; ++j) {
        const std::string_view t = pp.tokens[j];
        const std::size_t c = j == start ? 0 : pp.common[j];
        const std::size_t y = std::min(c, s.frames.size() - 1);
        if (s.frames.size() > y + 1) {
          while (s.undo.size() > s.frames[y].undo_len) {
            const auto [g, old] = s.undo.back();
            s.undo.pop_back();
            s.set(g, old);
          }
          s.frames.resize(y + 1);
        }
        std::optional<std::uint32_t> node_end;
        if (!s.frames[y].dead) {
          std::uint32_t state = s.frames[y].state;
          bool dead = false;
          for (std::size_t k = y; k < t.size(); ++k) {
            const std::uint32_t next = tr_.step(state, static_cast<std::uint8_t>(t[k]));
            if (next == kNoTransition) {
              s.frames.push_back({true, s.undo.size(), 0});
              dead = true;
              break;
            }
            const auto q = static_cast<std::int32_t>(k + 1);
            if (matches_[next]) {
              for (std::size_t g : view_.states[next].finalizers) {
                if (g >= G_ || s.positions[g] == q) continue;
                s.undo.emplace_back(g, s.positions[g]);
                s.set(g, q);
              }
            }
            s.frames.push_back({false, s.undo.size(), next});
            state = next;
          }
          if (!dead) node_end = state;
        }
        bool any = false;
        for (std::uint64_t w : s.group_bits) any = any || w != 0;
        u128 h;
        if (!any) {
          h = node_end ? hs_[*node_end] : hd_;
        } else {
          const std::optional<TokenSuffixHashes>& table = suffixes_[r][pp.sorted[j]];
          h = hash_trellis_node_from_positions(node_end, s.positions, s.group_bits, t.size(), futures_[0], contexts_,
                                               table ? &*table : nullptr);
        }
        acc += weights_[pp.sorted[j]] * h;
      }
    }
    return acc;
  }

  std::vector<std::uint64_t> refine(const std::vector<Phase>& phases, bool early_stop) {
    const std::size_t m = in_.analysed_states.size();
    const std::size_t n = sorted_.size();
    std::vector<std::size_t> cls(m, 0);
    std::vector<std::size_t> members{m};
    std::size_t class_count = 1;
    std::vector<std::size_t> active(m);
    std::iota(active.begin(), active.end(), 0);
    std::uint64_t batches_done = 0;
    std::size_t covered = 0;
    bool mark = false;
    std::size_t previous = 1;
    StateBatchScratchPool pool;
    std::vector<u128> sigs;
    for (const Phase& phase : phases) {
      if (active.empty()) break;
      if (phase.discovery) {
        if (phase.positions.empty()) continue;
      } else {
        if (in_.batch_limit && batches_done >= *in_.batch_limit) break;
        if (phase.positions.empty()) continue;
        covered += phase.positions.size();
      }
      const PreparedPhase pp = prepare(phase);
      build_suffix_tables(phase);
      sigs.assign(active.size(), 0);
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, active.size()),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          StateBatchScratchLease lease(pool, G_);
                          for (std::size_t k = range.begin(); k < range.end(); ++k) {
                            sigs[k] = phase_signature(active[k], pp, lease.get());
                          }
                        });
      release_suffix_tables(phase);
      // Refinement by (class, signature), ids dense.
      absl::flat_hash_map<std::tuple<std::size_t, std::uint64_t, std::uint64_t>, std::size_t> ids;
      const auto key = [&](std::size_t old, u128 sig) {
        return std::make_tuple(old, static_cast<std::uint64_t>(sig >> 64), static_cast<std::uint64_t>(sig));
      };
      if (active.size() == m) {
        class_count = 0;
        members.clear();
        for (std::size_t k = 0; k < active.size(); ++k) {
          auto [it, fresh] = ids.try_emplace(key(cls[active[k]], sigs[k]), class_count);
          if (fresh) {
            ++class_count;
            members.push_back(0);
          }
          cls[active[k]] = it->second;
          ++members[it->second];
        }
      } else {
        for (std::size_t pos : active) members[cls[pos]] = 0;
        std::vector<std::uint8_t> old_taken(class_count, 0);
        for (std::size_t k = 0; k < active.size(); ++k) {
          const std::size_t old = cls[active[k]];
          auto it = ids.find(key(old, sigs[k]));
          std::size_t id;
          if (it != ids.end()) {
            id = it->second;
          } else if (old_taken[old] == 0) {
            old_taken[old] = 1;
            id = old;
            ids.emplace(key(old, sigs[k]), id);
          } else {
            id = class_count++;
            members.push_back(0);
            old_taken.push_back(1);
            ids.emplace(key(old, sigs[k]), id);
          }
          cls[active[k]] = id;
          ++members[id];
        }
      }
      std::vector<std::size_t> next;
      for (std::size_t pos : active) {
        if (members[cls[pos]] > 1) next.push_back(pos);
      }
      active = std::move(next);
      if (early_stop && covered >= n) {
        if (class_count == previous) {
          if (in_.confirm_with_representatives && !mark) {
            std::vector<std::uint8_t> seen(class_count, 0);
            std::vector<std::size_t> reps;
            for (std::size_t pos : active) {
              if (seen[cls[pos]] == 0) {
                seen[cls[pos]] = 1;
                reps.push_back(pos);
              }
            }
            active = std::move(reps);
            mark = true;
          } else if (mark) {
            break;
          } else {
            mark = true;
          }
        } else {
          mark = false;
        }
      }
      if (!phase.discovery) ++batches_done;
      previous = class_count;
    }
    std::vector<std::uint64_t> first(class_count, UINT64_MAX);
    for (std::size_t i = 0; i < m; ++i) {
      if (first[cls[i]] == UINT64_MAX) first[cls[i]] = in_.analysed_states[i];
    }
    std::vector<std::uint64_t> out(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = first[cls[i]];
    return out;
  }

  const TokenBasedStateInput& in_;
  const StateEquivalenceSettings& settings_;
  const TokenizerView& view_;
  vocab_equiv::SharedU32Table owned_shared_;
  std::vector<std::uint32_t> owned_;
  ClassTransitions tr_;
  std::vector<std::uint8_t> has_future_;
  // Per view state: some finalizer is a group below G_. One byte a state, so
  // the walk skips a state's finalizer list without loading it.
  std::vector<std::uint8_t> matches_;
  std::uint64_t G_ = 0;
  FollowContextTable contexts_;
  std::vector<std::vector<u128>> futures_;
  std::vector<std::uint8_t> read_contexts_;  // per context: some matchable group leads to it
  std::vector<std::pair<std::string_view, std::size_t>> sorted_;
  std::vector<u128> weights_;  // by sorted position
  std::vector<std::uint8_t> mask_;
  std::vector<std::uint32_t> resets_;
  std::vector<std::size_t> reset_index_;
  std::vector<std::vector<std::optional<TokenSuffixHashes>>> suffixes_;
  std::vector<u128> hs_;
  u128 hd_ = 0;
};

FollowRows dense_rows(std::optional<std::span<const base::BitSet>> rows) {
  FollowRows f;
  f.kind = FollowRows::Kind::Dense;
  f.dense = rows;
  return f;
}

TokenBasedStateInput input_of(const TokenizerView& view, std::span<const std::string> tokens,
                              std::span<const std::uint64_t> states, FollowRows rows) {
  TokenBasedStateInput in;
  in.view = &view;
  in.tokens = tokens;
  in.analysed_states = states;
  in.follow_rows = rows;
  return in;
}

}  // namespace

std::uint64_t discovery_sample_size(std::uint64_t tokens, std::uint64_t states,
                                    const StateEquivalenceSettings& settings) {
  if (const std::optional<std::uint64_t> set = settings.discovery_sample_size) return *set;
  return states >= 512 && tokens >= 4096 ? 125 : 0;
}

std::vector<std::uint64_t> find_state_equivalence_classes_token_based(const TokenBasedStateInput& input) {
  if (input.analysed_states.empty()) return {};
  const StateEquivalenceSettings settings = StateEquivalenceSettings::read();
  TokenBasedStates driver(input, settings);
  return driver.run();
}

std::vector<std::uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base) {
  TokenBasedStateInput in = input_of(view, tokens, states, dense_rows(disallowed));
  in.shared_base = shared_base;
  return find_state_equivalence_classes_token_based(in);
}

std::vector<std::uint64_t> find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base) {
  TokenBasedStateInput in = input_of(view, tokens, states, dense_rows(disallowed));
  in.shared_base = shared_base;
  in.initial_finalizers = true;
  return find_state_equivalence_classes_token_based(in);
}

std::vector<std::uint64_t> find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::uint64_t> batch_limit, std::optional<std::uint64_t> batch_size, std::optional<bool> early_stop,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base) {
  TokenBasedStateInput in = input_of(view, tokens, states, dense_rows(disallowed));
  in.batch_limit = batch_limit;
  in.batch_size = batch_size;
  in.early_stop = early_stop;
  in.confirm_with_representatives = true;
  in.shared_base = shared_base;
  return find_state_equivalence_classes_token_based(in);
}

std::vector<std::uint64_t>
find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, const vocab_equiv::SharedVocabDfaBase* shared_base) {
  TokenBasedStateInput in = input_of(view, tokens, states, dense_rows(disallowed));
  in.early_stop = true;
  in.confirm_with_representatives = true;
  in.shared_base = shared_base;
  in.initial_finalizers = true;
  return find_state_equivalence_classes_token_based(in);
}

std::vector<std::uint64_t> find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    const std::map<std::uint32_t, base::BitSet>& disallowed) {
  FollowRows rows;
  rows.kind = FollowRows::Kind::Sparse;
  rows.sparse = &disallowed;
  TokenBasedStateInput in = input_of(view, tokens, states, rows);
  in.raw_transitions = true;
  in.initial_finalizers = true;
  return find_state_equivalence_classes_token_based(in);
}

std::vector<std::uint64_t> find_state_equivalence_classes_with_state_resets(
    const TokenizerView& view, std::span<const std::string> tokens, std::span<const std::uint64_t> states,
    std::optional<std::span<const base::BitSet>> disallowed, std::span<const std::uint64_t> reset_states,
    bool initial_finalizers) {
  if (reset_states.size() != states.size()) {
    fail_internal_invariant("one scanner reset state is required per analyzed state: resets=" +
                            std::to_string(reset_states.size()) + " states=" + std::to_string(states.size()));
  }
  if (states.empty()) return {};
  TokenBasedStateInput in = input_of(view, tokens, states, dense_rows(disallowed));
  const StateEquivalenceSettings settings = StateEquivalenceSettings::read();
  in.batch_size = settings.synth_vocab_cert_batch_size;
  in.initial_finalizers = initial_finalizers;
  in.reset_states = reset_states;
  TokenBasedStates driver(in, settings);
  return driver.run();
}

std::set<std::set<std::uint64_t>> mapping_to_equivalence_classes(std::span<const std::uint64_t> states,
                                                                 std::span<const std::uint64_t> mapping) {
  if (states.size() < mapping.size()) fail_internal_invariant("state list shorter than the mapping list");
  std::map<std::uint64_t, std::set<std::uint64_t>> by_key;
  for (std::size_t i = 0; i < mapping.size(); ++i) by_key[mapping[i]].insert(states[i]);
  std::set<std::set<std::uint64_t>> out;
  for (auto& [key, members] : by_key) out.insert(std::move(members));
  return out;
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis

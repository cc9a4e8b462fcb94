// Bounded signature refinement over flat views (see kbounded.h): the
// representative-byte table, the two interchangeable iterations, the
// k-bounded classes of query states and the canonical maps by depth.
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include "quenlor/base/mix.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace quenlor::terminal_dwa {

namespace {

std::uint32_t block_id(std::size_t value) {
  if (value >= kNoState) fail_internal_invariant("partition block id exceeds u32::MAX");
  return static_cast<std::uint32_t>(value);
}

template <typename F>
void parallel_states(std::size_t n, F&& body) {
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s != r.end(); ++s) body(s);
  });
}

// The signature of `s`: its initial label, then per byte the current label
// of its target or the no-transition marker.
void write_row(const ActiveTransitionTable& table, std::span<const std::uint32_t> initial,
               const LabelPartition& current, std::size_t s, std::uint32_t* row) {
  row[0] = initial[s];
  const std::uint32_t* t = table.targets.data() + s * table.width;
  for (std::size_t j = 0; j < table.width; ++j) {
    row[1 + j] = t[j] == kNoState ? kNoState : current.labels.at(t[j]);
  }
}

std::uint64_t row_hash(const std::uint32_t* row, std::size_t length) {
  std::uint64_t h = base::splitmix_finalize(std::uint64_t{length} ^ 0x9e3779b97f4a7c15ull);
  for (std::size_t i = 0; i < length; ++i) h = base::splitmix_finalize(h ^ (std::uint64_t{row[i]} + 0xa24baed4963ee407ull));
  return h;
}

// The sorted iteration's total order: hash, then row word by word, then id.
template <typename Row>
bool signature_less(const std::vector<std::uint64_t>& hashes, const Row& row, std::size_t a, std::size_t b) {
  if (hashes[a] != hashes[b]) return hashes[a] < hashes[b];
  const auto ra = row(a), rb = row(b);
  const auto [x, y] = std::mismatch(ra.begin(), ra.end(), rb.begin());
  if (x != ra.end()) return *x < *y;
  return a < b;
}

bool size_eligible_for_sorted(std::size_t n, std::size_t r) { return (n <= 16384 && r <= 16) || r >= 58; }

std::vector<std::size_t> filtered_group_ids(const std::vector<std::size_t>& ids, std::optional<TerminalMask> filter) {
  if (!filter) return ids;
  std::vector<std::size_t> out;
  for (std::size_t g : ids) {
    if (terminal_passes(*filter, g)) out.push_back(g);
  }
  return out;
}

}  // namespace

RefinementScratch::RefinementScratch(std::size_t states, std::size_t width)
    : signature_rows(states * (width + 1), 0), hashes(states, 0), order(states) {
  std::iota(order.begin(), order.end(), std::size_t{0});
}

ActiveTransitionTable build_active_transition_table(const TokenizerView& view, std::span<const std::uint8_t> bytes) {
  ActiveTransitionTable table;
  table.width = bytes.size();
  const std::size_t n = view.states.size();
  table.targets.assign(n * bytes.size(), kNoState);
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  QUENLOR_INVARIANT(flat.size() >= n * 256, "view table holds a row per state");
  parallel_states(n, [&](std::size_t s) {
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      const std::uint32_t t = flat[s * 256 + bytes[j]];
      QUENLOR_INVARIANT(t == kNoState || t < n, "view target out of range");
      table.targets[s * bytes.size() + j] = t;
    }
  });
  return table;
}

ActiveTransitionTable build_active_transition_table(const lexer::Tokenizer& tokenizer,
                                                    std::span<const std::uint8_t> bytes) {
  ActiveTransitionTable table;
  table.width = bytes.size();
  const std::size_t n = tokenizer.num_states();
  table.targets.assign(n * bytes.size(), kNoState);
  parallel_states(n, [&](std::size_t s) {
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      table.targets[s * bytes.size() + j] = tokenizer.get_transition(static_cast<std::uint32_t>(s), bytes[j]);
    }
  });
  return table;
}

LabelPartition refine_once_sorted(const ActiveTransitionTable& table, std::span<const std::uint32_t> initial,
                                  const LabelPartition& current, RefinementScratch& scratch) {
  const std::size_t n = current.labels.size();
  const std::size_t w = table.width + 1;
  std::uint32_t* rows = scratch.signature_rows.data();
  parallel_states(n, [&](std::size_t s) {
    write_row(table, initial, current, s, rows + s * w);
    scratch.hashes[s] = row_hash(rows + s * w, w);
  });
  const auto row = [&](std::size_t s) { return std::span<const std::uint32_t>(rows + s * w, w); };
  fork_safe::parallel_sort(scratch.order.begin(), scratch.order.end(),
                     [&](std::size_t a, std::size_t b) { return signature_less(scratch.hashes, row, a, b); });
  LabelPartition out;
  out.labels.assign(n, 0);
  std::uint32_t label = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = scratch.order[i];
    if (i > 0) {
      const std::size_t p = scratch.order[i - 1];
      if (scratch.hashes[p] != scratch.hashes[s] || !std::ranges::equal(row(p), row(s))) label = block_id(label + 1ull);
    }
    out.labels[s] = label;
  }
  out.block_count = n == 0 ? 0 : std::size_t{label} + 1;
  return out;
}

LabelPartition refine_once_interned(std::span<const std::uint32_t> initial, const LabelPartition& current,
                                    const ActiveTransitionTable& table, std::vector<std::uint64_t>& hashes) {
  const std::size_t n = current.labels.size();
  const std::size_t w = table.width + 1;
  parallel_states(n, [&](std::size_t s) {
    std::vector<std::uint32_t> row(w);
    write_row(table, initial, current, s, row.data());
    hashes[s] = row_hash(row.data(), w);
  });
  const auto same_row = [&](std::size_t a, std::size_t b) {
    if (initial[a] != initial[b]) return false;
    const std::uint32_t* ta = table.targets.data() + a * table.width;
    const std::uint32_t* tb = table.targets.data() + b * table.width;
    for (std::size_t j = 0; j < table.width; ++j) {
      const std::uint32_t la = ta[j] == kNoState ? kNoState : current.labels[ta[j]];
      const std::uint32_t lb = tb[j] == kNoState ? kNoState : current.labels[tb[j]];
      if (la != lb) return false;
    }
    return true;
  };
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::size_t, std::uint32_t>>> buckets;
  LabelPartition out;
  out.labels.assign(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    auto& bucket = buckets[hashes[s]];
    bool found = false;
    for (const auto& [r, label] : bucket) {
      if (same_row(r, s)) {
        out.labels[s] = label;
        found = true;
        break;
      }
    }
    if (!found) {
      const std::uint32_t label = block_id(out.block_count++);
      bucket.emplace_back(s, label);
      out.labels[s] = label;
    }
  }
  return out;
}

std::pair<LabelPartition, bool> refine_once_sorted_monotone(const ActiveTransitionTable& table,
                                                            std::span<const std::uint32_t> initial,
                                                            const LabelPartition& current,
                                                            std::span<const std::uint32_t> block_sizes,
                                                            RefinementScratch& scratch) {
  const std::size_t n = current.labels.size();
  const std::size_t w = table.width + 1;
  std::uint32_t* rows = scratch.signature_rows.data();
  const auto single = [&](std::size_t s) { return block_sizes[current.labels[s]] == 1; };
  parallel_states(n, [&](std::size_t s) {
    if (single(s)) {
      scratch.hashes[s] = 0;
      return;
    }
    write_row(table, initial, current, s, rows + s * w);
    scratch.hashes[s] = row_hash(rows + s * w, w);
  });
  scratch.order.clear();
  for (std::size_t s = 0; s < n; ++s) {
    if (!single(s)) scratch.order.push_back(s);
  }
  const auto row = [&](std::size_t s) { return std::span<const std::uint32_t>(rows + s * w, w); };
  fork_safe::parallel_sort(scratch.order.begin(), scratch.order.end(), [&](std::size_t a, std::size_t b) {
    if (current.labels[a] != current.labels[b]) return current.labels[a] < current.labels[b];
    return signature_less(scratch.hashes, row, a, b);
  });
  LabelPartition out;
  out.labels.assign(n, 0);
  std::size_t next = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (single(s)) out.labels[s] = block_id(next++);
  }
  for (std::size_t i = 0; i < scratch.order.size(); ++i) {
    const std::size_t s = scratch.order[i];
    if (i > 0) {
      const std::size_t p = scratch.order[i - 1];
      if (current.labels[p] == current.labels[s] && scratch.hashes[p] == scratch.hashes[s] &&
          std::ranges::equal(row(p), row(s))) {
        out.labels[s] = out.labels[p];
        continue;
      }
    }
    out.labels[s] = block_id(next++);
  }
  out.block_count = next;
  // The sorted iteration expects a full permutation in `order`.
  scratch.order.resize(n);
  std::iota(scratch.order.begin(), scratch.order.end(), std::size_t{0});
  const bool unchanged = out.block_count == current.block_count;
  return {std::move(out), unchanged};
}

bool same_partition(const LabelPartition& a, const LabelPartition& b) {
  if (a.labels.size() != b.labels.size() || a.block_count != b.block_count) return false;
  std::vector<std::uint32_t> forward(a.block_count, kNoState), backward(a.block_count, kNoState);
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    const std::uint32_t x = a.labels[i], y = b.labels[i];
    if (x >= a.block_count || y >= a.block_count) return false;
    if (forward[x] != kNoState && forward[x] != y) return false;
    if (backward[y] != kNoState && backward[y] != x) return false;
    forward[x] = y;
    backward[y] = x;
  }
  return true;
}

LabelPartition initial_label_partition(const std::vector<std::vector<std::size_t>>& finalizers,
                                       const std::vector<std::vector<std::size_t>>& futures,
                                       const std::vector<std::uint8_t>& any) {
  const std::size_t n = finalizers.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t s) { return std::tie(finalizers[s], futures[s], any[s]); };
  fork_safe::parallel_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return a < b;
  });
  LabelPartition out;
  out.labels.assign(n, 0);
  std::size_t label = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && key(order[i]) != key(order[i - 1])) ++label;
    if (label >= kNoState) fail_internal_invariant("initial label id exceeds u32::MAX");
    out.labels[order[i]] = static_cast<std::uint32_t>(label);
  }
  out.block_count = n == 0 ? 0 : label + 1;
  return out;
}

std::vector<std::size_t> build_subset_mapping(std::span<const std::size_t> query_states,
                                              std::span<const std::uint32_t> labels) {
  struct Triple {
    std::uint32_t label;
    std::size_t state, position;
  };
  std::vector<Triple> triples(query_states.size());
  parallel_states(query_states.size(), [&](std::size_t i) {
    triples[i] = {labels[query_states[i]], query_states[i], i};
  });
  fork_safe::parallel_sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return std::tie(a.label, a.state, a.position) < std::tie(b.label, b.state, b.position);
  });
  std::vector<std::size_t> out(query_states.size());
  std::size_t rep = 0;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    if (i == 0 || triples[i].label != triples[i - 1].label) rep = triples[i].state;
    out[triples[i].position] = rep;
  }
  return out;
}

namespace {

// Iterations a call runs as whole-view passes before it turns incremental.
constexpr std::size_t kWholePassIterations = 16;

// One incremental refinement: the predecessor lists, the blocks as segments
// of one permutation (a block's dirty members gathered at the front of its
// segment) and the rows the dirty states sign, with one function per step
// of an iteration.
class IncrementalRefiner {
 public:
  IncrementalRefiner(const ActiveTransitionTable& table, LabelPartition& current)
      : table_(table), current_(current), label_(current.labels), n_(label_.size()), w_(table.width) {
    predecessors();
    segments();
    stamp_.assign(n_, 0);
    sig_index_.assign(n_, 0);
  }

  std::size_t run(std::size_t done, std::size_t k) {
    // The first incremental iteration signs every state: the partition it
    // starts from carries no record of which ids changed.
    bool everything = true;
    std::size_t t = done;
    while (t < k) {
      ++t;
      collect_dirty(everything, static_cast<std::uint32_t>(t - done));
      everything = false;
      sign_dirty();
      changed_.clear();
      sign_references();
      for (std::size_t i = 0; i < touched_blocks_.size(); ++i) split_block(i);
      if (changed_.empty() || current_.block_count == n_) break;
    }
    return t;
  }

 private:
  // Predecessors per state, one entry per (source, byte); offsets in
  // size_t, as states times bytes may pass 32 bits.
  void predecessors() {
    start_.assign(n_ + 1, 0);
    for (std::size_t s = 0; s < n_; ++s) {
      for (std::size_t j = 0; j < w_; ++j) {
        const std::uint32_t t = table_.targets[s * w_ + j];
        if (t != kNoState) ++start_[t + 1];
      }
    }
    for (std::size_t i = 0; i < n_; ++i) start_[i + 1] += start_[i];
    preds_.assign(start_[n_], 0);
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t s = 0; s < n_; ++s) {
      for (std::size_t j = 0; j < w_; ++j) {
        const std::uint32_t t = table_.targets[s * w_ + j];
        if (t != kNoState) preds_[fill[t]++] = static_cast<std::uint32_t>(s);
      }
    }
  }

  // Blocks as segments of one permutation.
  void segments() {
    elems_.assign(n_, 0);
    pos_.assign(n_, 0);
    first_.assign(current_.block_count, 0);
    end_.assign(current_.block_count, 0);
    marked_.assign(current_.block_count, 0);
    std::vector<std::uint32_t> sizes(current_.block_count, 0);
    for (std::size_t s = 0; s < n_; ++s) ++sizes[label_[s]];
    std::uint32_t at = 0;
    for (std::size_t b = 0; b < current_.block_count; ++b) {
      first_[b] = end_[b] = at;
      at += sizes[b];
    }
    for (std::size_t s = 0; s < n_; ++s) {
      const std::uint32_t b = label_[s];
      elems_[end_[b]] = static_cast<std::uint32_t>(s);
      pos_[s] = end_[b]++;
    }
  }

  void sign(std::uint32_t s, std::uint32_t* row) const {
    const std::uint32_t* t = table_.targets.data() + std::size_t{s} * w_;
    for (std::size_t j = 0; j < w_; ++j) row[j] = t[j] == kNoState ? kNoState : label_[t[j]];
  }

  void mark(std::uint32_t s) {
    const std::uint32_t b = label_[s];
    if (marked_[b] == 0) touched_blocks_.push_back(b);
    const std::uint32_t slot = first_[b] + marked_[b]++;
    const std::uint32_t other = elems_[slot];
    std::swap(elems_[slot], elems_[pos_[s]]);
    pos_[other] = pos_[s];
    pos_[s] = slot;
  }

  // The states to sign: every one, or the predecessors of those whose id
  // changed.
  void collect_dirty(bool everything, std::uint32_t round) {
    dirty_.clear();
    if (everything) {
      for (std::size_t s = 0; s < n_; ++s) dirty_.push_back(static_cast<std::uint32_t>(s));
      return;
    }
    for (const std::uint32_t c : changed_) {
      for (std::size_t i = start_[c]; i < start_[c + 1]; ++i) {
        const std::uint32_t p = preds_[i];
        if (stamp_[p] != round) {
          stamp_[p] = round;
          dirty_.push_back(p);
        }
      }
    }
    std::sort(dirty_.begin(), dirty_.end());
  }

  // Every row is read before any id moves: all of them sign by the ids of
  // the previous iteration. The dirty states gather at their segments'
  // fronts.
  void sign_dirty() {
    signatures_.resize(dirty_.size() * w_);
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
      sign(dirty_[i], signatures_.data() + i * w_);
      sig_index_[dirty_[i]] = static_cast<std::uint32_t>(i);
    }
    touched_blocks_.clear();
    for (const std::uint32_t s : dirty_) mark(s);
    std::sort(touched_blocks_.begin(), touched_blocks_.end());
  }

  // The signature the undirtied members of each touched block share, taken
  // before any id moves.
  void sign_references() {
    has_reference_.assign(touched_blocks_.size(), 0);
    references_.resize(touched_blocks_.size() * w_);
    for (std::size_t i = 0; i < touched_blocks_.size(); ++i) {
      const std::uint32_t b = touched_blocks_[i];
      if (first_[b] + marked_[b] < end_[b]) {
        sign(elems_[first_[b] + marked_[b]], references_.data() + i * w_);
        has_reference_[i] = 1;
      }
    }
  }

  const std::uint32_t* row(std::uint32_t s) const { return signatures_.data() + std::size_t{sig_index_[s]} * w_; }
  bool row_less(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t *ra = row(a), *rb = row(b);
    const auto [x, y] = std::mismatch(ra, ra + w_, rb);
    if (x != ra + w_) return *x < *y;
    return a < b;
  }
  bool row_equal(std::uint32_t a, std::uint32_t b) const { return std::equal(row(a), row(a) + w_, row(b)); }

  // A fresh block for elems [from, to), its segment starting at `at`.
  void leave(std::uint32_t* from, std::uint32_t* to, std::uint32_t at) {
    const std::uint32_t fresh = block_id(current_.block_count++);
    first_.push_back(at);
    end_.push_back(at + static_cast<std::uint32_t>(to - from));
    marked_.push_back(0);
    for (std::uint32_t* e = from; e != to; ++e) {
      label_[*e] = fresh;
      changed_.push_back(*e);
    }
  }

  // Splits the i-th touched block by its dirty members' rows.
  void split_block(std::size_t i) {
    const std::uint32_t b = touched_blocks_[i];
    const std::uint32_t lo = first_[b], hi = lo + marked_[b], tail = end_[b];
    marked_[b] = 0;
    std::sort(elems_.begin() + lo, elems_.begin() + hi,
              [&](std::uint32_t x, std::uint32_t y) { return row_less(x, y); });
    const std::uint32_t* reference = has_reference_[i] ? references_.data() + i * w_ : nullptr;
    // The dirty members' groups, as [begin, end) of the sorted zone; the
    // group signing like the undirtied members also holds those.
    groups_.clear();
    std::size_t reference_group = SIZE_MAX;
    for (std::uint32_t cursor = lo; cursor < hi;) {
      std::uint32_t group_end = cursor + 1;
      while (group_end < hi && row_equal(elems_[cursor], elems_[group_end])) ++group_end;
      if (reference != nullptr && std::equal(reference, reference + w_, row(elems_[cursor]))) {
        reference_group = groups_.size();
      }
      groups_.push_back({cursor, group_end});
      cursor = group_end;
    }
    if (reference != nullptr && reference_group == SIZE_MAX) {
      reference_group = groups_.size();
      groups_.push_back({hi, hi});
    }
    const auto size_of = [&](std::size_t g) {
      return (groups_[g].second - groups_[g].first) + (g == reference_group ? tail - hi : 0);
    };
    // The largest part keeps the id (the undirtied one on a tie), so that a
    // state changes id only when its part is at most half its block: the few
    // states that change are all the next iteration signs.
    std::size_t keeper = reference_group == SIZE_MAX ? 0 : reference_group;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (size_of(g) > size_of(keeper)) keeper = g;
    }
    if (keeper == reference_group) {
      keep_undirtied(b, lo, hi, keeper);
    } else {
      keep_dirty_group(b, lo, hi, tail, keeper, reference_group);
    }
  }

  // Leaving groups move to the segment's front; the undirtied members stay
  // where they are.
  void keep_undirtied(std::uint32_t b, std::uint32_t lo, std::uint32_t hi, std::size_t keeper) {
    leaving_.clear();
    staying_.clear();
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const auto [from, to] = groups_[g];
      if (g == keeper) {
        staying_.insert(staying_.end(), elems_.begin() + from, elems_.begin() + to);
        continue;
      }
      leaving_.insert(leaving_.end(), elems_.begin() + from, elems_.begin() + to);
    }
    std::copy(leaving_.begin(), leaving_.end(), elems_.begin() + lo);
    std::copy(staying_.begin(), staying_.end(), elems_.begin() + lo + leaving_.size());
    std::uint32_t at = lo;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (g == keeper) continue;
      const std::uint32_t size = groups_[g].second - groups_[g].first;
      leave(elems_.data() + at, elems_.data() + at + size, at);
      at += size;
    }
    for (std::uint32_t j = lo; j < hi; ++j) pos_[elems_[j]] = j;
    first_[b] = at;
  }

  // A dirty group keeps the id: the whole segment is laid out again, the
  // keeper last. The undirtied members are fewer than it.
  void keep_dirty_group(std::uint32_t b, std::uint32_t lo, std::uint32_t hi, std::uint32_t tail, std::size_t keeper,
                        std::size_t reference_group) {
    laid_.clear();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (g == keeper) continue;
      const auto at = static_cast<std::uint32_t>(laid_.size());
      laid_.insert(laid_.end(), elems_.begin() + groups_[g].first, elems_.begin() + groups_[g].second);
      if (g == reference_group) laid_.insert(laid_.end(), elems_.begin() + hi, elems_.begin() + tail);
      spans.emplace_back(at, static_cast<std::uint32_t>(laid_.size()));
    }
    const auto keeper_at = static_cast<std::uint32_t>(laid_.size());
    laid_.insert(laid_.end(), elems_.begin() + groups_[keeper].first, elems_.begin() + groups_[keeper].second);
    std::copy(laid_.begin(), laid_.end(), elems_.begin() + lo);
    for (std::uint32_t j = lo; j < tail; ++j) pos_[elems_[j]] = j;
    for (const auto& [from, to] : spans) leave(elems_.data() + lo + from, elems_.data() + lo + to, lo + from);
    first_[b] = lo + keeper_at;
  }

  const ActiveTransitionTable& table_;
  LabelPartition& current_;
  std::vector<std::uint32_t>& label_;
  const std::size_t n_;
  const std::size_t w_;
  std::vector<std::size_t> start_;
  std::vector<std::uint32_t> preds_;
  std::vector<std::uint32_t> elems_, pos_, first_, end_, marked_;
  std::vector<std::uint32_t> stamp_;
  std::vector<std::uint32_t> dirty_, touched_blocks_, changed_;
  std::vector<std::uint32_t> signatures_;  // dirty-order rows of target ids
  std::vector<std::uint32_t> sig_index_;
  std::vector<std::uint8_t> has_reference_;
  std::vector<std::uint32_t> references_, leaving_, staying_, laid_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups_;
};

// Continues the refinement from `current` (the partition after `done`
// iterations) for up to `k` iterations in all, touching per iteration only
// the states whose targets changed block in the one before. Block ids stay
// put when a block keeps its part, so a state whose targets kept their ids
// signs as it did, and it still signs like the block-mates it was grouped
// with; only the others need signing again. Each iteration thus gives the
// whole-view iteration's partition, and the loop stops where that one
// does, so the count matches too. A long chain of states that split off one
// per iteration (a counted repeat) costs its length, not its square.
std::size_t refine_incrementally(const ActiveTransitionTable& table, LabelPartition& current, std::size_t done,
                                 std::size_t k) {
  return IncrementalRefiner(table, current).run(done, k);
}

}  // namespace

std::vector<std::size_t> find_state_equivalence_classes_kbounded(const TokenizerView& view,
                                                                 std::span<const std::size_t> query_states,
                                                                 const KBoundedQuery& query) {
  if (query_states.empty()) return {};
  const bool profile = compile_profile_enabled();
  const StateEquivalenceSettings settings = StateEquivalenceSettings::read();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  const std::vector<std::uint8_t> reps = active_byte_representatives(query.active_bytes, query.byte_classes);
  const double active_bytes_ms = profile ? ms_since(start) : 0.0;
  const std::size_t n = view.states.size();
  for (std::size_t q : query_states) QUENLOR_INVARIANT(q < n, "query state out of range");
  bool full = query_states.size() == n;
  for (std::size_t i = 0; full && i < n; ++i) full = query_states[i] == i;
  const Clock::time_point compute_start = profile ? Clock::now() : Clock::time_point{};

  std::vector<std::vector<std::size_t>> fin(n), fut(n);
  std::vector<std::uint8_t> any(n, 0);
  parallel_states(n, [&](std::size_t s) {
    fin[s] = filtered_group_ids(view.states[s].finalizers, query.group_filter);
    fut[s] = filtered_group_ids(view.states[s].possible_future_group_ids, query.group_filter);
    const std::uint32_t* row = view.flat_trans->data() + s * 256;
    any[s] = std::any_of(row, row + 256, [](std::uint32_t t) { return t != kNoState; });
  });
  const LabelPartition initial = initial_label_partition(fin, fut, any);
  LabelPartition current = initial;
  std::size_t iterations = 0;
  if (!reps.empty() && initial.block_count != n) {
    const ActiveTransitionTable table = build_active_transition_table(view, reps);
    RefinementScratch scratch(n, reps.size());
    const RefineMode mode = settings.refine_mode;
    const bool sorted =
        mode == RefineMode::Sorted || (mode == RefineMode::Auto && full && size_eligible_for_sorted(n, reps.size()));
    const bool incremental = !settings.incremental_kbounded_refine_disabled;
    for (std::size_t t = 1; t <= query.k; ++t) {
      if (incremental && t > kWholePassIterations) {
        iterations = refine_incrementally(table, current, t - 1, query.k);
        break;
      }
      LabelPartition next = sorted ? refine_once_sorted(table, initial.labels, current, scratch)
                                   : refine_once_interned(initial.labels, current, table, scratch.hashes);
      iterations = t;
      const bool stop = next.block_count == n || same_partition(current, next);
      current = std::move(next);
      if (stop) break;
    }
  }
  const double compute_ms = profile ? ms_since(compute_start) : 0.0;
  const Clock::time_point mapping_start = profile ? Clock::now() : Clock::time_point{};
  std::vector<std::size_t> out = build_subset_mapping(query_states, current.labels);
  if (profile) {
    const double mapping_ms = ms_since(mapping_start);
    diag::line("[quenlor/profile][max_length_equiv] mode=%.*s query_states=%zu dfa_states=%zu k=%zu active_bytes=%zu "
               "full_state_query=%s iterations=%zu reps=%zu active_bytes_ms=%.3f compute_ms=%.3f mapping_ms=%.3f "
               "total_ms=%.3f",
               static_cast<int>(query.mode_label.size()), query.mode_label.data(), query_states.size(), n, query.k,
               reps.size(), full ? "true" : "false", iterations, current.block_count, active_bytes_ms, compute_ms,
               mapping_ms, ms_since(start));
  }
  return out;
}

namespace {

struct CanonicalMapping {
  std::vector<std::uint32_t> block_sizes;
  SharedStateMap state_map;
  std::size_t singleton_blocks = 0;
};

CanonicalMapping build_full_canonical_mapping(std::span<const std::uint32_t> labels, std::size_t block_count) {
  CanonicalMapping out;
  out.block_sizes.assign(block_count, 0);
  std::vector<std::uint32_t> first(block_count, kNoState);
  auto map = std::make_shared<std::vector<std::uint32_t>>(labels.size());
  for (std::size_t s = 0; s < labels.size(); ++s) {
    const std::uint32_t b = labels[s];
    ++out.block_sizes.at(b);
    if (first[b] == kNoState) first[b] = static_cast<std::uint32_t>(s);
    (*map)[s] = first[b];
  }
  out.singleton_blocks = static_cast<std::size_t>(std::count(out.block_sizes.begin(), out.block_sizes.end(), 1u));
  out.state_map = std::move(map);
  return out;
}

}  // namespace

std::vector<SharedStateMap> find_canonical_state_maps_by_depth_from_labels(const TokenizerView& view,
                                                                           std::size_t max_depth,
                                                                           std::span<const std::uint32_t> labels,
                                                                           const BytePresence* active_bytes,
                                                                           const ByteClasses* byte_classes) {
  const StateEquivalenceSettings settings = StateEquivalenceSettings::read();
  const bool pruning = settings.max_length_singleton_pruning;
  const std::size_t n = view.states.size();
  QUENLOR_INVARIANT(labels.size() == n, "labels must have one entry per view state");
  if (n == 0) return {std::make_shared<const std::vector<std::uint32_t>>()};
  const std::vector<std::uint8_t> reps = active_byte_representatives(active_bytes, byte_classes);
  const std::size_t b = std::size_t{*std::max_element(labels.begin(), labels.end())} + 1;
  std::vector<SharedStateMap> out;
  LabelPartition current{{labels.begin(), labels.end()}, b};
  CanonicalMapping mapping = build_full_canonical_mapping(labels, b);
  out.push_back(mapping.state_map);
  const auto fill = [&] {
    while (out.size() < max_depth + 1) out.push_back(out.back());
    return out;
  };
  if (b == n || reps.empty()) return fill();
  const ActiveTransitionTable table = build_active_transition_table(view, reps);
  RefinementScratch scratch(n, reps.size());
  const RefineMode mode = settings.refine_mode;
  const bool sorted_eligible =
      mode == RefineMode::Sorted || (mode == RefineMode::Auto && size_eligible_for_sorted(n, reps.size()));
  for (std::size_t d = 1; d <= max_depth; ++d) {
    LabelPartition next;
    bool unchanged = false;
    if (sorted_eligible && pruning && n >= 20000 && mapping.singleton_blocks >= 4096 &&
        8 * mapping.singleton_blocks >= n) {
      std::tie(next, unchanged) = refine_once_sorted_monotone(table, labels, current, mapping.block_sizes, scratch);
    } else {
      next = sorted_eligible ? refine_once_sorted(table, labels, current, scratch)
                             : refine_once_interned(labels, current, table, scratch.hashes);
      unchanged = same_partition(current, next);
    }
    mapping = build_full_canonical_mapping(next.labels, next.block_count);
    out.push_back(mapping.state_map);
    if (next.block_count == n || unchanged) return fill();
    current = std::move(next);
  }
  return out;
}

}  // namespace quenlor::terminal_dwa

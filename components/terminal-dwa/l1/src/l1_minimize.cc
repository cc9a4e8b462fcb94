// The minimisers of the residual kernel's projected machine.
//
// Every machine here is partial and deterministic over byte classes: a
// missing edge means the string dies. Two states are equivalent when every
// string survives from both or from neither. `minimize_seeded` is Hopcroft's
// refinement; `minimize_grouped` works filter group by filter group (no
// edge leaves a group) with a cheaper method per group and one global pass;
// `minimize_scc_dag` solves a group component by component from the sinks;
// `minimize_direct_residual_union` is a Moore refinement by row
// fingerprints for the direct machine. All of them number classes by a
// fixed order of states, never by hashing.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/base/topological_peel.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from `a` to `b`, for the profile lines.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The quotient's columns from one representative per class.
void fill_columns(Minimized& out, const EdgeRows& edges, std::size_t m,
                  std::span<const std::uint32_t> representatives) {
  out.columns.assign(m, std::vector<std::uint32_t>(out.class_count, kNone));
  for (std::size_t c = 0; c < representatives.size(); ++c) {
    for (const auto& [column, target] : edges[representatives[c]]) {
      QUENLOR_INVARIANT(column < m, "projected edge column outside the input bytes");
      out.columns[column][c] = out.class_of[target];
    }
  }
}

void fill_byte_table(Minimized& out, std::span<const std::uint8_t> input_bytes) {
  out.byte_to_column.fill(0);
  for (std::size_t i = 0; i < input_bytes.size(); ++i) out.byte_to_column[input_bytes[i]] = static_cast<std::uint8_t>(i);
}

// The edges of a quotient: each class's representative's edges with
// targets replaced by classes.
EdgeRows quotient_edges(const EdgeRows& edges, std::span<const std::uint32_t> representatives,
                        std::span<const std::uint32_t> class_of) {
  EdgeRows out;
  out.reserve_rows(representatives.size());
  for (const std::uint32_t r : representatives) {
    for (const auto& [column, target] : edges[r]) out.push({column, class_of[target]});
    out.end_row();
  }
  return out;
}

bool env_off(const std::optional<bool>& value, bool unset) { return value ? !*value : !unset; }

// Candidate classes of the SCC-DAG reducer: a self-loop column and the set
// of columns a state has edges on.
struct BucketKey {
  std::uint8_t column;
  ByteSet columns;
  bool operator==(const BucketKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const BucketKey& key) {
    return H::combine(std::move(h), key.column, key.columns[0], key.columns[1], key.columns[2], key.columns[3]);
  }
};

}  // namespace

// ---- Seeded Hopcroft refinement.

// The most (state, column) starts `minimize_seeded` indexes (1 MiB).
constexpr std::size_t kMaxColumnStarts = std::size_t{1} << 18;

Minimized minimize_seeded(const EdgeRows& edges, std::span<const std::uint8_t> input_bytes,
                          const std::vector<std::uint32_t>* seeds, const L1Settings& settings) {
  SeededScratch scratch;
  return minimize_seeded(edges, input_bytes, seeds, settings, scratch);
}

Minimized minimize_seeded(const EdgeRows& edges, std::span<const std::uint8_t> input_bytes,
                          const std::vector<std::uint32_t>* seeds, const L1Settings& settings,
                          SeededScratch& scratch) {
  const bool profile = settings.implementations_profile;
  const Clock::time_point start = Clock::now();
  const std::size_t n = edges.size();
  const std::size_t m = input_bytes.size();
  Minimized out;
  fill_byte_table(out, input_bytes);
  std::vector<std::uint32_t> block_of(n, 0);
  std::size_t blocks = n == 0 ? 0 : 1;
  if (seeds != nullptr) {
    QUENLOR_INVARIANT(seeds->size() >= n, "seed list shorter than the projected machine");
    // Seed ids need not be dense (group ids of a subset of states): blocks
    // take the rank of their seed id, so none starts empty.
    std::vector<std::uint32_t>& ids = scratch.ids;
    ids.assign(seeds->begin(), seeds->begin() + n);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    blocks = ids.size();
    for (std::size_t s = 0; s < n; ++s) {
      block_of[s] = static_cast<std::uint32_t>(std::lower_bound(ids.begin(), ids.end(), (*seeds)[s]) - ids.begin());
    }
  }
  const std::size_t initial_blocks = blocks;
  // A block's member list stays ascending and keeps the states that split
  // away (their block_of names another block) until they outnumber the
  // live ones: a split then costs the part that moves, not the whole block,
  // so a long chain peeled a few states at a time stays near-linear.
  std::vector<std::uint32_t>& pool = scratch.member_pool;
  std::vector<std::pair<std::size_t, std::size_t>>& members_at = scratch.members_at;
  std::vector<std::uint32_t>& live = scratch.live;
  live.assign(blocks, 0);
  for (std::uint32_t s = 0; s < n; ++s) ++live[block_of[s]];
  members_at.resize(blocks);
  pool.resize(n);
  for (std::size_t b = 0, at = 0; b < blocks; at += live[b], ++b) members_at[b] = {at, 0};
  for (std::uint32_t s = 0; s < n; ++s) {
    auto& [first, size] = members_at[block_of[s]];
    pool[first + size++] = s;
  }
  const auto members = [&](std::uint32_t b) {
    return std::span<std::uint32_t>(pool).subspan(members_at[b].first, members_at[b].second);
  };
  const Clock::time_point blocks_done = Clock::now();

  // Incoming (column, source) pairs of every target, by column then source.
  std::vector<std::uint32_t>& rev_offset = scratch.rev_offset;
  rev_offset.assign(n + 1, 0);
  std::size_t edge_total = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [column, target] : edges[s]) {
      QUENLOR_INVARIANT(target < n && column < m, "projected edge outside the machine");
      ++rev_offset[target + 1];
      ++edge_total;
    }
  }
  for (std::size_t t = 0; t < n; ++t) rev_offset[t + 1] += rev_offset[t];
  std::vector<Edge>& reverse = scratch.reverse;
  reverse.resize(edge_total);
  {
    // Two stable counting passes, by column then by target, leave each
    // target's pairs ascending by (column, source) without a sort.
    std::vector<std::uint32_t>& column_at = scratch.column_at;
    column_at.assign(m + 1, 0);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const auto& [column, target] : edges[s]) ++column_at[std::size_t{column} + 1];
    }
    for (std::size_t a = 0; a < m; ++a) column_at[a + 1] += column_at[a];
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& by_column = scratch.by_column;  // (source, target)
    by_column.resize(edge_total);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const auto& [column, target] : edges[s]) by_column[column_at[column]++] = {s, target};
    }
    std::vector<std::uint32_t>& fill = scratch.fill;
    fill.assign(rev_offset.begin(), rev_offset.end() - 1);
    std::size_t i = 0;
    for (std::size_t a = 0; a < m; ++a) {
      for (; i < column_at[a]; ++i) {
        reverse[fill[by_column[i].second]++] = {static_cast<std::uint8_t>(a), by_column[i].first};
      }
    }
  }
  // Where each target's pairs of one column begin, when that table stays
  // small beside the edges: a splitter's predecessors are then read
  // without a search of the target's list. The ranges are the same.
  std::vector<std::uint32_t>& column_start = scratch.column_start;
  column_start.clear();
  if (std::size_t{n} * m <= kMaxColumnStarts) {
    column_start.resize(std::size_t{n} * m + 1);
    for (std::uint32_t t = 0; t < n; ++t) {
      std::uint32_t i = rev_offset[t];
      for (std::size_t a = 0; a < m; ++a) {
        while (i < rev_offset[t + 1] && reverse[i].first < a) ++i;
        column_start[std::size_t{t} * m + a] = i;
      }
    }
    column_start[std::size_t{n} * m] = rev_offset[n];
  }
  std::vector<std::uint32_t>& count = scratch.count;
  count.assign(blocks * m, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [column, target] : edges[s]) ++count[std::size_t{block_of[target]} * m + column];
  }
  const Clock::time_point reverse_done = Clock::now();

  // A FIFO over a vector whose consumed front is dropped once it is the
  // larger half: most machines here are small, and a deque's first push
  // allocates two blocks.
  std::vector<std::pair<std::uint32_t, std::uint8_t>>& worklist = scratch.worklist;
  worklist.clear();
  std::size_t head = 0;
  std::vector<std::uint8_t>& queued = scratch.queued;
  queued.assign(blocks * m, 0);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    for (std::size_t a = 0; a < m; ++a) {
      if (count[std::size_t{b} * m + a] == 0) continue;
      worklist.emplace_back(b, static_cast<std::uint8_t>(a));
      queued[std::size_t{b} * m + a] = 1;
    }
  }
  const Clock::time_point queue_done = Clock::now();

  // A splitter's touched states, in one list for every block, then dealt
  // into per-block runs of `grouped` (a list per block would allocate once
  // for every block a splitter ever touches).
  std::vector<std::uint32_t>& touched_count = scratch.touched_count;
  touched_count.assign(blocks, 0);
  std::vector<std::uint32_t>& touched_end = scratch.touched_end;
  touched_end.assign(blocks, 0);
  std::vector<std::uint32_t>& touched_sources = scratch.touched_sources;
  touched_sources.clear();
  std::vector<std::uint32_t>& grouped = scratch.grouped;
  std::vector<std::uint32_t>& touched_blocks = scratch.touched_blocks;
  touched_blocks.clear();
  std::size_t rounds = 0;
  while (head < worklist.size()) {
    if (head > 64 && 2 * head > worklist.size()) {
      worklist.erase(worklist.begin(), worklist.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
    const auto [splitter, column] = worklist[head++];
    queued[std::size_t{splitter} * m + column] = 0;
    ++rounds;
    const auto touch = [&](std::uint32_t source) {
      const std::uint32_t x = block_of[source];
      if (touched_count[x]++ == 0) touched_blocks.push_back(x);
      touched_sources.push_back(source);
    };
    for (std::uint32_t t : members(splitter)) {
      if (block_of[t] != splitter) continue;
      if (!column_start.empty()) {
        const std::size_t at = std::size_t{t} * m + column;
        for (std::uint32_t i = column_start[at]; i < column_start[at + 1]; ++i) touch(reverse[i].second);
        continue;
      }
      const auto begin = reverse.begin() + rev_offset[t];
      const auto end = reverse.begin() + rev_offset[t + 1];
      auto it = std::lower_bound(begin, end, Edge{column, 0});
      for (; it != end && it->first == column; ++it) touch(it->second);
    }
    // Dealt before any state moves: the runs follow the blocks as touched.
    std::uint32_t at = 0;
    for (std::uint32_t x : touched_blocks) touched_end[x] = at += touched_count[x];
    grouped.resize(at);
    for (std::uint32_t source : touched_sources) grouped[--touched_end[block_of[source]]] = source;
    touched_sources.clear();
    for (std::uint32_t x : touched_blocks) {
      // Deterministic machine: a source has one edge per column, so the
      // touched states of a block are distinct.
      const std::uint32_t touched = std::exchange(touched_count[x], 0);
      if (touched == live[x]) continue;  // no split
      // The moved states go to the pool's end as the new block's members.
      const auto run = grouped.begin() + touched_end[x];
      const auto y = static_cast<std::uint32_t>(members_at.size());
      const std::size_t moved_at = pool.size();
      pool.insert(pool.end(), run, run + touched);
      const auto moved = std::span<std::uint32_t>(pool).subspan(moved_at, touched);
      std::sort(moved.begin(), moved.end());
      for (std::uint32_t s : moved) block_of[s] = y;
      live[x] -= touched;
      if (members_at[x].second > 2 * std::size_t{live[x]}) {
        const std::span<std::uint32_t> old = members(x);
        const auto kept = std::remove_if(old.begin(), old.end(), [&](std::uint32_t s) { return block_of[s] != x; });
        members_at[x].second = static_cast<std::size_t>(kept - old.begin());
      }
      live.push_back(touched);
      members_at.emplace_back(moved_at, touched);
      touched_count.push_back(0);
      touched_end.push_back(0);
      count.resize(members_at.size() * m, 0);
      queued.resize(members_at.size() * m, 0);
      for (std::uint32_t s : members(y)) {
        for (std::uint32_t i = rev_offset[s]; i < rev_offset[s + 1]; ++i) {
          ++count[std::size_t{y} * m + reverse[i].first];
          --count[std::size_t{x} * m + reverse[i].first];
        }
      }
      for (std::size_t a = 0; a < m; ++a) {
        const std::size_t xa = std::size_t{x} * m + a, ya = std::size_t{y} * m + a;
        if (queued[xa]) {
          if (count[ya] != 0) worklist.emplace_back(y, static_cast<std::uint8_t>(a)), queued[ya] = 1;
          continue;
        }
        const std::size_t pick = live[y] < live[x] ? ya : xa;
        const std::uint32_t block = pick == ya ? y : x;
        if (count[pick] != 0 && !queued[pick]) worklist.emplace_back(block, static_cast<std::uint8_t>(a)), queued[pick] = 1;
      }
    }
    touched_blocks.clear();
  }
  const Clock::time_point refine_done = Clock::now();

  out.class_count = members_at.size();
  out.rounds = rounds;
  // Each class is represented by its least state.
  std::vector<std::uint32_t>& representatives = scratch.representatives;
  representatives.assign(members_at.size(), kNone);
  for (std::uint32_t s = static_cast<std::uint32_t>(n); s-- > 0;) representatives[block_of[s]] = s;
  for (std::uint32_t r : representatives) {
    if (r == kNone) fail_internal_invariant("non-empty DFA block");
  }
  out.class_of = std::move(block_of);
  fill_columns(out, edges, m, representatives);
  if (profile && n >= 1000) {
    const Clock::time_point done = Clock::now();
    std::fprintf(stderr,
                 "[quenlor/profile][l1_minimize_seeded] states=%zu edges=%zu alphabet=%zu initial_blocks=%zu "
                 "final_blocks=%zu pops=%zu blocks_ms=%.3f reverse_ms=%.3f queue_ms=%.3f refine_ms=%.3f "
                 "output_ms=%.3f total_ms=%.3f\n",
                 n, edge_total, m, initial_blocks, out.class_count, rounds, ms_between(start, blocks_done),
                 ms_between(blocks_done, reverse_done), ms_between(reverse_done, queue_done),
                 ms_between(queue_done, refine_done), ms_between(refine_done, done), ms_between(start, done));
  }
  return out;
}

// ---- SCC-DAG reducer.

namespace {

// A signature's edges packed one word each, alternate edges in two lanes
// so that a long signature is not one chain of dependent steps (hashing was
// a quarter of the reducer); the map's lookups, not its order, depend on
// it, so class numbers do not.
struct SignatureHash {
  std::size_t operator()(const std::vector<Edge>& signature) const {
    const auto word = [](const Edge& e) { return std::uint64_t{e.first} << 32 | e.second; };
    std::uint64_t a = signature.size() * 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
    std::size_t i = 0;
    for (; i + 1 < signature.size(); i += 2) {
      a = (a ^ word(signature[i])) * 0xFF51AFD7ED558CCDull;
      b = (b ^ word(signature[i + 1])) * 0xC4CEB9FE1A85EC53ull;
    }
    if (i < signature.size()) a = (a ^ word(signature[i])) * 0xFF51AFD7ED558CCDull;
    return absl::HashOf(a, b);
  }
};

// One SCC-DAG reduction: the components, their condensation and the classes
// found so far, solved component by component from the sinks.
class SccDagReducer {
 public:
  explicit SccDagReducer(const EdgeRows& rows) : rows_(rows), n_(rows.size()) {}

  SccDagClasses run(bool profile) {
    const Clock::time_point start = Clock::now();
    components_ = scc_components(rows_);
    const Clock::time_point decompose_done = Clock::now();
    condensation();
    const Clock::time_point condensation_done = Clock::now();
    out_.class_of.assign(n_, kNone);
    local_of_.assign(n_, kNone);
    while (!ready_.empty()) {
      const std::uint32_t c = ready_.front();
      ready_.pop_front();
      const std::span<const std::uint32_t> group = members(c);
      if (group.size() > 1) {
        solve_cyclic(group);
      } else if (loops(group[0])) {
        solve_self_loop(group[0]);
      } else {
        solve_acyclic(group[0]);
      }
      for (std::uint32_t k = pred_offsets_[c]; k < pred_offsets_[c + 1]; ++k) {
        const std::uint32_t p = pred_components_[k];
        if (--remaining_[p] == 0) ready_.push_back(p);
      }
    }
    if (profile) {
      const Clock::time_point done = Clock::now();
      std::fprintf(stderr,
                   "[quenlor/profile][l1_projected_scc_reduce] states=%zu edges=%zu classes=%zu sccs=%zu "
                   "cyclic_sccs=%zu cyclic_states=%zu decompose_ms=%.3f condensation_ms=%.3f solve_ms=%.3f "
                   "candidate_states=%zu candidate_tests=%zu candidate_matches=%zu max_candidate_bucket=%zu\n",
                   n_, rows_.edge_count(), stored_.size(), components_.member_offsets.size() - 1,
                   out_.cyclic_sccs, out_.cyclic_states, ms_between(start, decompose_done),
                   ms_between(decompose_done, condensation_done), ms_between(condensation_done, done),
                   candidate_states_, candidate_tests_, candidate_matches_, max_bucket_);
    }
    return std::move(out_);
  }

 private:
  using Signature = std::vector<Edge>;

  std::span<const Edge> row(std::size_t i) const { return rows_[i]; }

  std::span<const std::uint32_t> members(std::uint32_t c) const {
    const std::uint32_t begin = components_.member_offsets[c];
    return std::span<const std::uint32_t>(components_.members).subspan(begin, components_.member_offsets[c + 1] - begin);
  }

  bool loops(std::uint32_t s) const {
    bool found = false;
    for (const Edge& e : row(s)) found |= e.second == s;
    return found;
  }

  // The condensation's edges, and its sinks ready first. Each component's
  // distinct successors are found with a mark per component; a component's
  // predecessors are listed ascending.
  void condensation() {
    const std::size_t k = components_.member_offsets.size() - 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // (component, successor), by component
    std::vector<std::uint32_t> marked(k, kNone);
    remaining_.assign(k, 0);
    for (std::uint32_t c = 0; c < k; ++c) {
      for (const std::uint32_t s : members(c)) {
        for (const Edge& e : row(s)) {
          const std::uint32_t d = components_.component_of[e.second];
          if (d == c || marked[d] == c) continue;
          marked[d] = c;
          links.emplace_back(c, d);
          ++remaining_[c];
        }
      }
    }
    pred_offsets_.assign(k + 1, 0);
    for (const auto& link : links) ++pred_offsets_[link.second + 1];
    for (std::size_t c = 0; c < k; ++c) pred_offsets_[c + 1] += pred_offsets_[c];
    pred_components_.resize(links.size());
    std::vector<std::uint32_t> fill(pred_offsets_.begin(), pred_offsets_.end() - 1);
    for (const auto& [c, d] : links) pred_components_[fill[d]++] = c;
    for (std::uint32_t c = 0; c < k; ++c) {
      if (remaining_[c] == 0) ready_.push_back(c);
    }
  }

  ByteSet column_set(std::uint32_t s) const {
    ByteSet set{};
    for (const Edge& e : row(s)) byte_set_add(set, e.first);
    return set;
  }

  std::uint32_t open_class(std::uint32_t rep, Signature signature) {
    const auto id = static_cast<std::uint32_t>(stored_.size());
    signature_class_.try_emplace(signature, id);
    stored_.push_back(std::move(signature));
    out_.representatives.push_back(rep);
    return id;
  }

  // A lone state without a self-loop: its signature over solved classes.
  void solve_acyclic(std::uint32_t s) {
    signature_.clear();
    for (const Edge& e : row(s)) signature_.emplace_back(e.first, out_.class_of[e.second]);
    const auto it = signature_class_.find(signature_);
    out_.class_of[s] = it != signature_class_.end() ? it->second : open_class(s, signature_);
  }

  // A lone state with self-loops: a class whose signature matches with the
  // loops read as the class itself, found through the smallest bucket of
  // its loop columns, else a new one.
  void solve_self_loop(std::uint32_t s) {
    const ByteSet columns = column_set(s);
    const std::vector<std::uint32_t>* best = nullptr;
    bool chosen = false;
    for (const Edge& e : row(s)) {
      if (e.second != s) continue;
      const auto it = buckets_.find(BucketKey{e.first, columns});
      const std::vector<std::uint32_t>* bucket = it == buckets_.end() ? nullptr : &it->second;
      const std::size_t size = bucket ? bucket->size() : 0;
      if (!chosen || size < (best ? best->size() : 0)) best = bucket, chosen = true;
    }
    ++candidate_states_;
    const std::size_t size = best ? best->size() : 0;
    candidate_tests_ += size;
    max_bucket_ = std::max(max_bucket_, size);
    std::uint32_t found = kNone;
    if (best != nullptr) {
      for (std::uint32_t candidate : *best) {
        const Signature& sig = stored_[candidate];
        const std::span<const Edge> r = row(s);
        if (sig.size() != r.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < r.size() && same; ++i) {
          const std::uint32_t target = r[i].second == s ? candidate : out_.class_of[r[i].second];
          same = sig[i].first == r[i].first && sig[i].second == target;
        }
        if (same) {
          found = candidate;
          break;
        }
      }
    }
    if (found != kNone) {
      ++candidate_matches_;
      out_.class_of[s] = found;
      return;
    }
    const auto id = static_cast<std::uint32_t>(stored_.size());
    Signature signature;
    for (const Edge& e : row(s)) signature.emplace_back(e.first, e.second == s ? id : out_.class_of[e.second]);
    out_.class_of[s] = open_class(s, std::move(signature));
    for (const Edge& e : row(s)) {
      if (e.second == s) buckets_[BucketKey{e.first, columns}].push_back(id);
    }
  }

  // A cyclic component: local refinement until stable (inside targets are
  // marked so that they never equal a class number), then one new class
  // per local class.
  void solve_cyclic(std::span<const std::uint32_t> group) {
    ++out_.cyclic_sccs;
    out_.cyclic_states += group.size();
    constexpr std::uint64_t kInside = std::uint64_t{1} << 32;
    std::vector<std::uint32_t> local(group.size(), 0);
    for (std::size_t i = 0; i < group.size(); ++i) local_of_[group[i]] = static_cast<std::uint32_t>(i);
    while (true) {
      absl::flat_hash_map<std::vector<std::pair<std::uint8_t, std::uint64_t>>, std::uint32_t> ids;
      std::vector<std::uint32_t> next(group.size());
      std::vector<std::pair<std::uint8_t, std::uint64_t>> key;
      for (std::size_t i = 0; i < group.size(); ++i) {
        key.clear();
        for (const Edge& e : row(group[i])) {
          const std::uint32_t li = local_of_[e.second];
          key.emplace_back(e.first, li != kNone ? kInside | local[li] : out_.class_of[e.second]);
        }
        next[i] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
      }
      const bool stable = next == local;
      local = std::move(next);
      if (stable) break;
    }
    for (const std::uint32_t state : group) local_of_[state] = kNone;
    const auto base = static_cast<std::uint32_t>(stored_.size());
    std::uint32_t local_count = 0;
    for (std::uint32_t l : local) local_count = std::max(local_count, l + 1);
    for (std::size_t i = 0; i < group.size(); ++i) out_.class_of[group[i]] = base + local[i];
    std::vector<std::uint32_t> rep(local_count, kNone);
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (rep[local[i]] == kNone) rep[local[i]] = group[i];
    }
    for (std::uint32_t l = 0; l < local_count; ++l) {
      const std::uint32_t s = rep[l];
      const std::uint32_t id = base + l;
      Signature signature;
      for (const Edge& e : row(s)) signature.emplace_back(e.first, out_.class_of[e.second]);
      const ByteSet columns = column_set(s);
      for (const auto& [column, target] : signature) {
        if (target == id) buckets_[BucketKey{column, columns}].push_back(id);
      }
      open_class(s, std::move(signature));
    }
  }

  const EdgeRows& rows_;
  const std::size_t n_;
  SccDagClasses out_;
  SccComponents components_;
  // Per component its predecessor components, ascending: pred_components_
  // from pred_offsets_[c] to pred_offsets_[c + 1].
  std::vector<std::uint32_t> pred_offsets_;
  std::vector<std::uint32_t> pred_components_;
  std::vector<std::uint32_t> remaining_;
  std::deque<std::uint32_t> ready_;
  absl::flat_hash_map<Signature, std::uint32_t, SignatureHash> signature_class_;
  std::vector<Signature> stored_;
  Signature signature_;  // the lone acyclic state's signature, kept only when it opens a class
  absl::flat_hash_map<BucketKey, std::vector<std::uint32_t>> buckets_;
  std::size_t candidate_states_ = 0, candidate_tests_ = 0, candidate_matches_ = 0, max_bucket_ = 0;
  // Local numbers of the cyclic component being refined; reset after each,
  // so the components share one table of every state.
  std::vector<std::uint32_t> local_of_;
};

}  // namespace

SccDagClasses minimize_scc_dag(const EdgeRows& rows, const L1Settings& settings) {
  if (rows.empty()) return SccDagClasses{};
  return SccDagReducer(rows).run(settings.implementations_profile);
}

// ---- Grouped minimisation.

GroupedRows::GroupedRows(std::size_t groups) {
  const auto blocks = std::make_shared<EdgeBlocks>();
  lanes.reserve(groups);
  for (std::size_t g = 0; g < groups; ++g) lanes.emplace_back(blocks);
}

std::size_t GroupedRows::edge_count() const {
  std::size_t total = 0;
  for (const EdgeRows& lane : lanes) total += lane.edge_count();
  return total;
}

std::size_t GroupedRows::max_row() const {
  std::size_t most = 0;
  for (const EdgeRows& lane : lanes) most = std::max(most, lane.max_row());
  return most;
}

GroupedRows group_rows(const EdgeRows& edges, std::span<const std::uint32_t> seeds) {
  const std::size_t n = edges.size();
  QUENLOR_INVARIANT(seeds.size() >= n, "seed list shorter than the projected machine");
  std::size_t groups = 0;
  for (std::uint32_t s = 0; s < n; ++s) groups = std::max(groups, std::size_t{seeds[s]} + 1);
  GroupedRows out(groups);
  for (std::uint32_t s = 0; s < n; ++s) out.lanes[seeds[s]].add_row(edges[s]);
  rank_targets(out, seeds.first(n));
  return out;
}

void rank_targets(GroupedRows& rows, std::span<const std::uint32_t> group_of) {
  const std::size_t n = group_of.size();
  // Group and rank in one word, so that each edge costs one lookup.
  std::vector<std::uint64_t> slot(n);
  std::vector<std::uint32_t> sizes(rows.lanes.size(), 0);
  rows.group_of.assign(group_of.begin(), group_of.end());
  rows.rank.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t g = group_of[s];
    QUENLOR_INVARIANT(g < sizes.size(), "projected state outside the filter groups");
    rows.rank[s] = sizes[g]++;
    slot[s] = std::uint64_t{g} << 32 | rows.rank[s];
  }
  for (std::size_t g = 0; g < rows.lanes.size(); ++g) {
    EdgeRows& lane = rows.lanes[g];
    QUENLOR_INVARIANT(lane.size() == sizes[g], "filter group rows and states disagree");
    for (std::size_t i = 0; i < lane.size(); ++i) {
      for (Edge& e : lane.mutable_row(i)) {
        QUENLOR_INVARIANT(e.second < n && slot[e.second] >> 32 == g, "projected edge leaves its filter group");
        e.second = static_cast<std::uint32_t>(slot[e.second]);
      }
    }
  }
}

std::pair<Minimized, GroupedStats> minimize_grouped(const EdgeRows& edges, std::span<const std::uint32_t> seeds,
                                                    std::span<const std::uint8_t> input_bytes,
                                                    const L1Settings& settings) {
  if (!settings.projected_grouped_seeded.value_or(false)) {
    return minimize_grouped(group_rows(edges, seeds), input_bytes, settings);
  }
  const std::size_t n = edges.size();
  QUENLOR_INVARIANT(seeds.size() >= n, "seed list shorter than the projected machine");
  GroupedStats stats;
  const Clock::time_point t0 = Clock::now();
  const std::vector<std::uint32_t> seed_list(seeds.begin(), seeds.begin() + n);
  Minimized first = minimize_seeded(edges, input_bytes, &seed_list, settings);
  stats.local_ms = stats.local_max_group_ms = ms_since(t0);
  stats.local_rounds = first.rounds;
  stats.local_states = first.class_count;
  std::vector<std::uint32_t> group_class = std::move(first.class_of);
  std::vector<std::uint32_t> representatives(first.class_count, kNone);
  for (std::uint32_t s = n; s-- > 0;) representatives[group_class[s]] = s;

  const Clock::time_point global_start = Clock::now();
  const EdgeRows quotient = quotient_edges(edges, representatives, group_class);
  Minimized global = minimize_seeded(quotient, input_bytes, nullptr, settings);
  stats.global_ms = ms_since(global_start);
  for (std::uint32_t& c : group_class) c = global.class_of[c];
  global.class_of = std::move(group_class);
  global.rounds += stats.local_rounds;
  return {std::move(global), stats};
}

GroupedMinimizer::GroupedMinimizer(std::span<const std::uint8_t> input_bytes, const L1Settings& settings,
                                   bool scc_on)
    : input_bytes_(input_bytes),
      settings_(settings),
      dag_on_(!env_off(settings.projected_dag_minimize, true)),
      scc_on_(scc_on),
      profile_(settings.implementations_profile) {}

void GroupedMinimizer::add_group(const EdgeRows& lane) {
  const std::size_t g = class_start_.size();
  const std::size_t k = lane.size();
  const auto first = static_cast<std::uint32_t>(class_count_);
  class_start_.push_back(first);
  lane_start_.push_back(local_class_.size());
  if (k == 0) return;
  local_class_.resize(local_class_.size() + k, kNone);
  const Clock::time_point group_start = Clock::now();
  const std::span<std::uint32_t> classes(local_class_.data() + lane_start_[g], k);
  // Per class of this group, the rank of the state that represents it.
  std::vector<std::uint32_t>& representatives = representatives_;
  representatives.clear();
  bool solved = false;
  if (dag_on_ && (!scc_on_ || k < 128)) {
    // Acyclic signature pass over non-self edges, in Kahn's order.
    base::topological_order_into(
        k,
        [&](std::size_t i, auto visit) {
          for (const Edge& e : lane[i]) {
            if (e.second != i) visit(e.second);
          }
        },
        incoming_, order_);
    if (order_.size() == k) {
      dag_class_.assign(k, kNone);
      ids_.clear();
      for (std::size_t o = k; o-- > 0;) {
        const std::uint32_t i = order_[o];
        signature_.clear();
        for (const Edge& e : lane[i]) signature_.emplace_back(e.first, e.second == i ? kNone : dag_class_[e.second]);
        auto [it, inserted] = ids_.try_emplace(signature_, static_cast<std::uint32_t>(representatives.size()));
        if (inserted) representatives.push_back(i);
        dag_class_[i] = it->second;
      }
      std::copy(dag_class_.begin(), dag_class_.end(), classes.begin());
      ++stats_.dag_groups;
      stats_.dag_states += k;
      solved = true;
    }
  }
  if (!solved) {
    ++stats_.hopcroft_groups;
    stats_.hopcroft_states += k;
    std::vector<std::uint32_t> found;
    if (scc_on_) {
      SccDagClasses reduced = minimize_scc_dag(lane, settings_);
      if (profile_) {
        std::fprintf(stderr,
                     "[quenlor/profile][l1_projected_group_scc] group=%zu states=%zu edges=%zu cyclic_sccs=%zu "
                     "cyclic_states=%zu mode=scc_dag\n",
                     g, k, lane.edge_count(), reduced.cyclic_sccs, reduced.cyclic_states);
      }
      found = std::move(reduced.class_of);
    } else {
      Minimized m = minimize_seeded(lane, input_bytes_, nullptr, settings_, seeded_);
      stats_.local_rounds += m.rounds;
      found = std::move(m.class_of);
    }
    std::uint32_t count = 0;
    for (std::uint32_t c : found) count = std::max(count, c + 1);
    representatives.assign(count, kNone);
    for (std::uint32_t i = 0; i < k; ++i) {
      if (representatives[found[i]] == kNone) representatives[found[i]] = i;
    }
    std::copy(found.begin(), found.end(), classes.begin());
  }
  // The quotient: each class's representative's row, targets its group's
  // classes.
  for (std::uint32_t rep : representatives) {
    for (const auto& [column, target] : lane[rep]) quotient_.push({column, first + classes[target]});
    quotient_.end_row();
  }
  class_count_ += representatives.size();
  const double ms = ms_since(group_start);
  stats_.local_ms += ms;
  stats_.local_max_group_ms = std::max(stats_.local_max_group_ms, ms);
}

std::pair<Minimized, GroupedStats> GroupedMinimizer::finish() {
  stats_.local_states = class_count_;
  const Clock::time_point global_start = Clock::now();
  Minimized global = minimize_seeded(quotient_, input_bytes_, nullptr, settings_, seeded_);
  quotient_ = EdgeRows();
  seeded_ = SeededScratch();
  stats_.global_ms = ms_since(global_start);
  global.rounds += stats_.local_rounds;
  global_class_ = global.class_of;
  return {std::move(global), stats_};
}

std::uint32_t GroupedMinimizer::class_of(std::size_t group, std::uint32_t rank) const {
  return global_class_[class_start_[group] + local_class_[lane_start_[group] + rank]];
}

std::pair<Minimized, GroupedStats> minimize_grouped(const GroupedRows& rows, std::span<const std::uint8_t> input_bytes,
                                                    const L1Settings& settings) {
  const std::size_t n = rows.group_of.size();
  QUENLOR_INVARIANT(rows.rank.size() == n, "grouped rows without a rank per state");
  const std::size_t edge_total = rows.edge_count();
  const std::optional<bool> scc_set = settings.projected_scc_minimize;
  GroupedMinimizer minimizer(input_bytes, settings, scc_set ? *scc_set : n >= 5000 && edge_total >= 10 * n);
  for (const EdgeRows& lane : rows.lanes) minimizer.add_group(lane);
  auto [global, stats] = minimizer.finish();
  std::vector<std::uint32_t> class_of(n);
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t g = rows.group_of[s];
    QUENLOR_INVARIANT(g < rows.lanes.size() && rows.rank[s] < rows.lanes[g].size(), "grouped state outside its lane");
    class_of[s] = minimizer.class_of(g, rows.rank[s]);
  }
  global.class_of = std::move(class_of);
  return {std::move(global), stats};
}

// ---- Direct residual union.

std::uint64_t residual_row_fingerprint(std::span<const Edge> row, std::span<const std::uint32_t> classes) {
  constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull;
  constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ull;  // 2^64 - 0x7A1435883D4D519D
  std::uint64_t h = row.size() ^ 0x243F6A8885A308D3ull;
  for (const auto& [byte, target] : row) {
    QUENLOR_INVARIANT(target < classes.size(), "direct residual target outside the class list");
    h ^= (classes[target] ^ ((std::uint64_t{byte} + 1) * P1)) * P2;
    h = ((h << 27) | (h >> 37)) * P3 + P4;
  }
  return h;
}

std::vector<std::uint32_t> number_fingerprints(std::span<const std::uint64_t> fingerprints) {
  absl::flat_hash_map<std::uint64_t, std::uint32_t> ids;
  std::vector<std::uint32_t> out(fingerprints.size());
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    out[i] = ids.try_emplace(fingerprints[i], static_cast<std::uint32_t>(ids.size())).first->second;
  }
  return out;
}

Minimized minimize_direct_residual_union(const EdgeRows& edges, std::span<const std::uint8_t> input_bytes) {
  const std::size_t n = edges.size();
  Minimized out;
  fill_byte_table(out, input_bytes);
  const std::size_t pairs = edges.edge_count();
  const bool parallel = n + pairs > 64;
  std::vector<std::uint32_t> classes(n, 0);
  std::size_t count = n == 0 ? 0 : 1;
  std::vector<std::uint64_t> prints(n);
  while (true) {
    ++out.rounds;
    if (parallel) {
      auto print = [&](std::size_t s) { return residual_row_fingerprint(edges[s], classes); };
      terminal_dwa::detail::ItemSlots<std::uint64_t> slots(n);
      terminal_dwa::detail::parallel_items(slots, 0, n, print);
      prints = slots.take();
    } else {
      for (std::size_t s = 0; s < n; ++s) prints[s] = residual_row_fingerprint(edges[s], classes);
    }
    std::vector<std::uint32_t> next = number_fingerprints(prints);
    // A fingerprint collision would merge states that differ: every state's
    // row is checked against the first of its class, and on a mismatch the
    // rows themselves number the pass.
    std::vector<std::uint32_t> first(n, kNone);
    bool collided = false;
    const auto same_row = [&](std::size_t a, std::size_t b) {
      if (edges[a].size() != edges[b].size() || classes[a] != classes[b]) return false;
      for (std::size_t i = 0; i < edges[a].size(); ++i) {
        if (edges[a][i].first != edges[b][i].first || classes[edges[a][i].second] != classes[edges[b][i].second]) {
          return false;
        }
      }
      return true;
    };
    for (std::size_t s = 0; s < n && !collided; ++s) {
      if (first[next[s]] == kNone) first[next[s]] = static_cast<std::uint32_t>(s);
      collided = !same_row(first[next[s]], s);
    }
    if (collided) {
      absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> ids;
      std::vector<std::uint64_t> key;
      for (std::size_t s = 0; s < n; ++s) {
        key.assign(1, classes[s]);
        for (const auto& [byte, target] : edges[s]) key.push_back((std::uint64_t{byte} << 32) | classes[target]);
        next[s] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
      }
    }
    std::size_t next_count = 0;
    for (std::uint32_t c : next) next_count = std::max<std::size_t>(next_count, std::size_t{c} + 1);
    classes = std::move(next);
    if (next_count == count) break;
    count = next_count;
  }
  out.class_count = count;
  std::vector<std::uint32_t> representatives(count, kNone);
  for (std::uint32_t s = static_cast<std::uint32_t>(n); s-- > 0;) representatives[classes[s]] = s;
  out.class_of = std::move(classes);
  fill_columns(out, edges, input_bytes.size(), representatives);
  return out;
}

}  // namespace quenlor::terminal_dwa::l1::projected

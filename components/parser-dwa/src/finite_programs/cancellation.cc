// The cancellation solver: one pass over the graph in reverse topological
// order. At a state s each PUSH x pair (q, w) asks the query (q, x), found
// in the memo or searched depth-first on an explicit stack of frames; the
// answer, narrowed by w, joins s's derived row. Then s's successor list
// (its epsilons and derived moves, ascending by target) is fixed, so every
// later query that passes s reads final data: queries only look forward.
//
// A 128-bit two-hash read mask per state (what the state can still consume
// after epsilon and derived moves) dismisses most hopeless queries and
// successor edges before any search; it only skips work, never changes an
// answer.
#include "quenlor/parser_dwa/finite_programs/cancellation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

using Pairs = std::vector<WeightedPair>;

// Answers of one pair live in the handle; longer ones are runs of one list.
class PackedRows {
 public:
  static constexpr const char* kName =
      "quenlor_parser_dwa::parser_dwa::finite_cancellation::result_storage::PackedRows";
  using Handle = std::uint64_t;

  std::optional<Handle> push(Pairs pairs) {
    if (pairs.empty()) return Handle{0};
    if (pairs.size() == 1) {
      if (pairs[0].first >= (1u << 31)) return std::nullopt;
      return (Handle{pairs[0].first} << 32) | pairs[0].second;
    }
    const std::uint64_t n = pairs.size();
    if (n > 2147483647u || entries_.size() + n > kCancellationMaxPairs) return std::nullopt;
    const std::uint64_t offset = entries_.size();
    std::sort(pairs.begin(), pairs.end());
    entries_.insert(entries_.end(), pairs.begin(), pairs.end());
    return (Handle{1} << 63) | (n << 32) | offset;
  }
  std::size_t size(Handle h) const {
    if (h == 0) return 0;
    if ((h >> 63) == 0) return 1;
    return static_cast<std::size_t>((h >> 32) & 0x7FFFFFFFu);
  }
  template <typename F>
  void for_each(Handle h, F&& f) const {
    if (h == 0) return;
    if ((h >> 63) == 0) {
      f(static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h));
      return;
    }
    const std::uint64_t offset = h & 0xFFFFFFFFu;
    const std::uint64_t len = (h >> 32) & 0x7FFFFFFFu;
    QUENLOR_INVARIANT(offset + len <= entries_.size(), "assertion failed: index < handle.len()");
    for (std::uint64_t i = offset; i < offset + len; ++i) f(entries_[i].first, entries_[i].second);
  }
  std::uint64_t storage_bytes() const { return entries_.capacity() * 8; }
  std::uint64_t stored_pairs() const { return entries_.size(); }

 private:
  Pairs entries_;
};

class VectorRows {
 public:
  static constexpr const char* kName =
      "quenlor_parser_dwa::parser_dwa::finite_cancellation::result_storage::VectorRows";
  using Handle = std::uint32_t;

  VectorRows() : lists_(1) {}
  std::optional<Handle> push(Pairs pairs) {
    if (lists_.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::sort(pairs.begin(), pairs.end());
    lists_.push_back(std::move(pairs));
    return static_cast<Handle>(lists_.size() - 1);
  }
  std::size_t size(Handle h) const { return lists_.at(h).size(); }
  template <typename F>
  void for_each(Handle h, F&& f) const {
    for (const auto& [t, w] : lists_.at(h)) f(t, w);
  }
  std::uint64_t storage_bytes() const {
    std::uint64_t bytes = lists_.capacity() * 24;
    for (const auto& l : lists_) bytes += l.capacity() * 8;
    return bytes;
  }
  std::uint64_t stored_pairs() const { return 0; }

 private:
  std::vector<Pairs> lists_;
};

struct FilterBits {
  std::uint64_t a, b;
};

FilterBits filter_bits(std::uint32_t x) {
  const std::uint64_t h = std::uint64_t{x} * 0x9E3779B97F4A7C15ull;
  const std::uint64_t g = (h ^ (h >> 23)) * 0xD6E8FEB86659FD93ull;
  return {std::uint64_t{1} << (h >> 58), std::uint64_t{1} << (g >> 58)};
}

struct Frame {
  FastBoundaryDerivedRow row;
  std::size_t cursor = 0;
  std::uint32_t state = 0;
};

// A breach of any budget ends the computation with no result.
struct Breach {};

template <typename Graph, typename Storage>
class Solver {
 public:
  Solver(const Graph& g, FastBoundaryWeightInterner& interner, bool read_filter, bool profile)
      : g_(g),
        interner_(interner),
        n_(g.state_count()),
        read_filter_(read_filter),
        profile_(profile),
        derived_(n_),
        successors_(n_) {
    if (read_filter_) masks_.assign(n_, {~std::uint64_t{0}, ~std::uint64_t{0}});
  }

  std::optional<CancellationResult> run(absl::Span<const std::uint32_t> order) {
    try {
      for (std::size_t k = order.size(); k-- > 0;) process(order[k]);
      if (stats_.work > kCancellationMaxWork || interner_.exhausted) throw Breach{};
    } catch (const Breach&) {
      return std::nullopt;
    }
    CancellationResult out;
    out.stats = stats_;
    out.memo_entries = memo_.size();
    out.empty_answers = empty_answers_;
    out.single_answers = single_answers_;
    out.storage_bytes = rows_.storage_bytes();
    out.stored_pairs = rows_.stored_pairs();
    out.rows = std::move(derived_);
    if (profile_) {
      std::fprintf(stderr,
                   "[quenlor/profile][cancellation_packed_results] representation=%s queries=%llu empty=%llu "
                   "single=%llu storage_bytes=%llu\n",
                   Storage::kName, static_cast<unsigned long long>(out.memo_entries),
                   static_cast<unsigned long long>(out.empty_answers),
                   static_cast<unsigned long long>(out.single_answers),
                   static_cast<unsigned long long>(out.storage_bytes));
    }
    return out;
  }

 private:
  void charge(std::uint64_t k) {
    if (__builtin_add_overflow(stats_.work, k, &stats_.work) || stats_.work > kCancellationMaxWork) throw Breach{};
    if (interner_.budget) {
      interner_.add_work(k);
      if (n_ > interner_.budget->max_states || interner_.work > interner_.budget->max_work) interner_.exhausted = true;
    }
    if (interner_.exhausted) throw Breach{};
  }

  bool rejects(std::uint32_t state, const FilterBits& bits) const {
    return (masks_[state][0] & bits.a) == 0 || (masks_[state][1] & bits.b) == 0;
  }

  static std::uint64_t key(std::uint32_t q, std::uint32_t x) { return (std::uint64_t{q} << 32) | x; }

  void check_live() const {
    if (live_pairs_ + stats_.result_pairs > kCancellationMaxPairs) throw Breach{};
  }

  void process(std::uint32_t s) {
    if (s >= n_) throw Breach{};
    const VirtualRow row = g_.row(s);
    for (std::size_t i = 0; i < row.edge_count(); ++i) {
      const std::int32_t label = row.label(i);
      if (!is_push_label(label)) continue;
      const std::uint32_t x = pushed_symbol(label);
      const FilterBits bits = filter_bits(x);
      row.for_each_pair(i, [&](std::uint32_t q, std::uint32_t w) {
        if (q >= n_) throw Breach{};
        if (w == 0) return;
        if (read_filter_) {
          charge(1);
          if (rejects(q, bits)) {
            ++stats_.rejected_queries;
            return;
          }
        }
        typename Storage::Handle handle;
        if (auto hit = memo_.find(key(q, x)); hit != memo_.end()) {
          ++stats_.cache_hits;
          handle = hit->second;
        } else {
          stack_.push_back(frame(q, x));
          search(x, bits);
          auto done = memo_.find(key(q, x));
          if (done == memo_.end()) throw Breach{};
          handle = done->second;
        }
        charge(rows_.size(handle));
        rows_.for_each(handle, [&](std::uint32_t t, std::uint32_t w2) {
          derived_[s].merge(t, interner_.intersection(w, w2), interner_);
        });
      });
    }
    FastBoundaryDerivedRow merged;
    row.for_each_epsilon([&](std::uint32_t t, std::uint32_t w) {
      if (t >= n_) throw Breach{};
      merged.merge(t, w, interner_);
    });
    for (const auto& [t, w] : derived_[s].entries()) merged.merge(t, w, interner_);
    Pairs list = std::move(merged).into_entries();
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    successor_total_ += list.size();
    if (successor_total_ > kCancellationMaxPairs) throw Breach{};
    if (read_filter_) {
      charge(list.size() + row.edge_count() + 1);
      std::array<std::uint64_t, 2> mask{0, 0};
      const auto& classes = g_.pop_class_labels();
      for (std::size_t i = 0; i < row.edge_count(); ++i) {
        const std::int32_t label = row.label(i);
        if (label == kAnyLabel || std::binary_search(classes.begin(), classes.end(), label)) {
          mask = {~std::uint64_t{0}, ~std::uint64_t{0}};
        } else if (label >= 0) {
          const FilterBits bits = filter_bits(static_cast<std::uint32_t>(label));
          mask[0] |= bits.a;
          mask[1] |= bits.b;
        }
      }
      for (const auto& [t, w] : list) {
        mask[0] |= masks_[t][0];
        mask[1] |= masks_[t][1];
      }
      masks_[s] = mask;
    }
    successors_[s] = std::move(list);
  }

  Frame frame(std::uint32_t q, std::uint32_t x) {
    const VirtualRow row = g_.row(q);
    charge(2 * static_cast<std::uint64_t>(std::bit_width(row.edge_count() + 1) - 1) + 1);
    charge(g_.pop_class_labels().size());
    Frame f;
    f.state = q;
    auto take = [&](std::size_t i) {
      charge(row.pair_count(i));
      row.for_each_pair(i, [&](std::uint32_t t, std::uint32_t w) {
        if (t >= n_) throw Breach{};
        f.row.merge(t, w, interner_);
      });
    };
    const auto sx = static_cast<std::int32_t>(x);
    if (auto i = row.find_label(sx)) take(*i);
    if (sx != kAnyLabel) {
      if (auto i = row.find_label(kAnyLabel)) take(*i);
    }
    if (g_.pop_classes() != nullptr) {
      for (std::int32_t label : g_.pop_class_labels()) {
        if (!g_.class_contains(label, x)) continue;
        if (auto i = row.find_label(label)) take(*i);
      }
    }
    live_pairs_ += f.row.size();
    check_live();
    return f;
  }

  void search(std::uint32_t x, const FilterBits& bits) {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const Pairs& succ = successors_[f.state];
      if (f.cursor >= succ.size()) {
        const std::size_t size = f.row.size();
        live_pairs_ -= size;
        stats_.result_pairs += size;
        if (stats_.result_pairs > kCancellationMaxPairs) throw Breach{};
        if (memo_.size() >= kCancellationMaxMemo) throw Breach{};
        const std::uint32_t state = f.state;
        std::optional<typename Storage::Handle> handle = rows_.push(std::move(f.row).into_entries());
        stack_.pop_back();
        if (!handle) throw Breach{};
        if (size == 0) ++empty_answers_;
        if (size == 1) ++single_answers_;
        memo_.emplace(key(state, x), *handle);
        ++stats_.queries;
        continue;
      }
      const auto [t, w] = succ[f.cursor];
      if (read_filter_) {
        charge(1);
        if (rejects(t, bits)) {
          ++stats_.rejected_edges;
          ++f.cursor;
          continue;
        }
      }
      if (auto hit = memo_.find(key(t, x)); hit != memo_.end()) {
        const typename Storage::Handle h = hit->second;
        charge(rows_.size(h) + 1);
        const std::size_t before = f.row.size();
        rows_.for_each(h, [&](std::uint32_t t2, std::uint32_t w2) {
          f.row.merge(t2, interner_.intersection(w, w2), interner_);
        });
        live_pairs_ += f.row.size() - before;
        check_live();
        ++f.cursor;
        ++stats_.cache_hits;
        continue;
      }
      if (stack_.size() >= n_) throw Breach{};
      Frame next = frame(t, x);
      stack_.push_back(std::move(next));
      stats_.max_stack = std::max<std::uint64_t>(stats_.max_stack, stack_.size());
    }
  }

  const Graph& g_;
  FastBoundaryWeightInterner& interner_;
  const std::size_t n_;
  const bool read_filter_;
  const bool profile_;
  std::vector<FastBoundaryDerivedRow> derived_;
  std::vector<Pairs> successors_;
  std::vector<std::array<std::uint64_t, 2>> masks_;
  Storage rows_;
  absl::flat_hash_map<std::uint64_t, typename Storage::Handle> memo_;
  std::vector<Frame> stack_;
  std::uint64_t live_pairs_ = 0;
  std::uint64_t successor_total_ = 0;
  std::uint64_t empty_answers_ = 0;
  std::uint64_t single_answers_ = 0;
  SummaryStats stats_;
};

}  // namespace

std::string SummaryStats::debug_text() const {
  return absl::StrFormat(
      "SummaryStats { queries: %d, result_pairs: %d, work: %d, cache_hits: %d, max_stack: %d, rejected_queries: %d, "
      "rejected_edges: %d }",
      queries, result_pairs, work, cache_hits, max_stack, rejected_queries, rejected_edges);
}

template <typename Graph>
std::optional<CancellationResult> compute_rows(const Graph& graph, FastBoundaryWeightInterner& interner,
                                               absl::Span<const std::uint32_t> order, bool read_filter,
                                               CancellationStorage storage, bool profile) {
  const std::size_t n = graph.state_count();
  for (std::uint32_t s = 0; s < n; ++s) {
    const VirtualRow row = graph.row(s);
    for (std::size_t i = 1; i < row.edge_count(); ++i) {
      if (row.label(i - 1) >= row.label(i)) return std::nullopt;
    }
  }
  if (order.size() != n) return std::nullopt;
  if (storage == CancellationStorage::kPacked) {
    return Solver<Graph, PackedRows>(graph, interner, read_filter, profile).run(order);
  }
  return Solver<Graph, VectorRows>(graph, interner, read_filter, profile).run(order);
}

std::optional<CancellationResult> compute_with_rows(const VirtualSignedGraph& graph,
                                                    FastBoundaryWeightInterner& interner,
                                                    absl::Span<const std::uint32_t> order, bool read_filter,
                                                    CancellationStorage storage) {
  return compute_rows(graph, interner, order, read_filter, storage, Settings::read().compile_profile_enabled);
}

std::optional<CancellationResult> compute_with_rows(const StateListGraph& graph, FastBoundaryWeightInterner& interner,
                                                    absl::Span<const std::uint32_t> order, bool read_filter,
                                                    CancellationStorage storage) {
  return compute_rows(graph, interner, order, read_filter, storage, Settings::read().compile_profile_enabled);
}

std::optional<CancellationResult> compute_on_graph(const VirtualSignedGraph& graph,
                                                   FastBoundaryWeightInterner& interner,
                                                   absl::Span<const std::uint32_t> order, bool read_filter) {
  return compute_on_graph(graph, interner, order, read_filter, Settings::read());
}

std::optional<CancellationResult> compute_on_graph(const VirtualSignedGraph& graph,
                                                   FastBoundaryWeightInterner& interner,
                                                   absl::Span<const std::uint32_t> order, bool read_filter,
                                                   const Settings& settings) {
  return compute_rows(graph, interner, order, read_filter,
                      settings.packed_cancellation_results_enabled ? CancellationStorage::kPacked
                                                                   : CancellationStorage::kVector,
                      settings.compile_profile_enabled);
}

}  // namespace quenlor::parser_dwa::finite_programs

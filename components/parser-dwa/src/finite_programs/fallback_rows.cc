// Fallback-row determinization (see the header). One run is generic over
// how it stores subsets: packed (one-member subsets live only in a dense
// singleton array, keys inline) or plain (a singleton map and every subset
// in the subset map). Both give the same rows; only the profile says which.
#include "quenlor/parser_dwa/finite_programs/fallback_rows.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;
using Bucket = absl::InlinedVector<Pair, 4>;

struct PackedStorage {
  using Key = absl::InlinedVector<Pair, 1>;
  static constexpr bool kPacked = true;
  std::vector<std::uint32_t> singletons;
  absl::flat_hash_map<Key, std::uint32_t> subsets;

  explicit PackedStorage(std::size_t inputs) : singletons(inputs, 0xFFFFFFFFu) { singletons[0] = 0; }
  std::optional<std::uint32_t> singleton(std::uint32_t s) const {
    QUENLOR_INVARIANT(s < singletons.size(), "fallback row target out of range");
    return singletons[s] == 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(singletons[s]);
  }
  void record_singleton(std::uint32_t s, std::uint32_t id) { singletons[s] = id; }
};

struct PlainStorage {
  using Key = std::vector<Pair>;
  static constexpr bool kPacked = false;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> singletons{{0, 0}};
  absl::flat_hash_map<Key, std::uint32_t> subsets{{Key{{0, kFullWeightId}}, 0}};

  explicit PlainStorage(std::size_t) {}
  std::optional<std::uint32_t> singleton(std::uint32_t s) const {
    const auto it = singletons.find(s);
    return it == singletons.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  void record_singleton(std::uint32_t s, std::uint32_t id) {
    singletons.emplace(s, id);
    subsets.emplace(Key{{s, kFullWeightId}}, id);
  }
};

// Merges (t, c) into the bucket by target.
void add_to(Bucket& bucket, std::uint32_t t, std::uint32_t c, FastBoundaryWeightInterner& interner) {
  for (auto& [target, w] : bucket) {
    if (target == t) {
      w = interner.union_of(w, c);
      return;
    }
  }
  bucket.emplace_back(t, c);
}

template <typename Storage>
class FallbackRun {
 public:
  using Key = typename Storage::Key;

  FallbackRun(absl::Span<const SmallBoundaryDwaState> states, absl::Span<const FastPossibleOutgoingIds> possible,
              std::uint32_t label_count, FastBoundaryWeightInterner& interner)
      : in_(states), possible_(possible), label_count_(label_count), interner_(interner), storage_(states.size()),
        dense_(label_count), touched_flag_(label_count, 0) {}

  std::optional<std::vector<SmallBoundaryDwaState>> run(FallbackRowsProfile& profile) {
    out_.emplace_back();
    queue_.emplace_back(0, Key{{0, kFullWeightId}});
    while (!queue_.empty()) {
      auto [id, subset] = std::move(queue_.front());
      queue_.pop_front();
      if (interner_.budget) {
        interner_.add_work(1);
        if (out_.size() > interner_.budget->max_states || interner_.work > interner_.budget->max_work) {
          interner_.exhausted = true;
        }
      }
      if (interner_.exhausted) return std::nullopt;
      std::uint32_t fin = kEmptyWeightId;
      for (const auto& [q, r] : subset) {
        const std::uint32_t f = input(q).final_weight;
        if (f != kEmptyWeightId) fin = interner_.union_of(fin, interner_.intersection(r, f));
      }
      out_[id].final_weight = fin;
      if (subset.size() == 1 && subset[0].second == kFullWeightId && !has_wildcard(input(subset[0].first))) {
        copy_singleton_row(id, input(subset[0].first));
        ++profile.singleton_rows;
      } else {
        expand(id, subset);
        ++profile.complex_rows;
      }
    }
    return std::move(out_);
  }

 private:
  const SmallBoundaryDwaState& input(std::uint32_t q) const {
    QUENLOR_INVARIANT(q < in_.size(), "fallback row member out of range");
    return in_[q];
  }
  static bool has_wildcard(const SmallBoundaryDwaState& q) {
    return std::any_of(q.transitions.begin(), q.transitions.end(),
                       [](const SmallBoundaryArc& a) { return a.label == kAnyLabel; });
  }

  std::uint32_t singleton_target(std::uint32_t s) {
    if (const auto id = storage_.singleton(s)) return *id;
    const auto id = static_cast<std::uint32_t>(out_.size());
    out_.emplace_back();
    storage_.record_singleton(s, id);
    queue_.emplace_back(id, Key{{s, kFullWeightId}});
    return id;
  }

  void copy_singleton_row(std::uint32_t id, const SmallBoundaryDwaState& q) {
    std::vector<SmallBoundaryArc> row;
    row.reserve(q.transitions.size());
    for (const SmallBoundaryArc& a : q.transitions) {
      if (a.weight == kEmptyWeightId) continue;
      row.push_back({a.label, singleton_target(a.target), a.weight});
    }
    out_[id].transitions = std::move(row);
  }

  Bucket& bucket(std::int32_t label) {
    if (label >= 0 && static_cast<std::uint32_t>(label) < label_count_) {
      const auto l = static_cast<std::uint32_t>(label);
      if (!touched_flag_[l]) {
        touched_flag_[l] = 1;
        touched_.push_back(l);
      }
      return dense_[l];
    }
    return out_of_range_[label];
  }

  void expand(std::uint32_t id, const Key& subset) {
    to_all_.clear();
    for (const auto& [q, r] : subset) {
      const SmallBoundaryDwaState& row = input(q);
      for (const SmallBoundaryArc& a : row.transitions) {
        if (a.label == kAnyLabel) continue;
        const std::uint32_t c = interner_.intersection(r, a.weight);
        if (c != kEmptyWeightId) add_to(bucket(a.label), a.target, c, interner_);
      }
      const auto fallback = std::find_if(row.transitions.begin(), row.transitions.end(),
                                         [](const SmallBoundaryArc& a) { return a.label == kAnyLabel; });
      if (fallback == row.transitions.end()) continue;
      const std::uint32_t e = fallback->target;
      const std::uint32_t cw = interner_.intersection(r, fallback->weight);
      if (cw == kEmptyWeightId) continue;
      add_to(wildcard_, e, cw, interner_);
      for (const SmallBoundaryArc& a : row.transitions) {
        if (a.label != kAnyLabel) add_to(bucket(a.label), e, cw, interner_);
      }
      if (q >= possible_.size()) continue;
      const FastPossibleOutgoingIds& p = possible_[q];
      if (p.kind == FastPossibleOutgoingIds::Kind::kAll) {
        add_to(to_all_, e, cw, interner_);
      } else {
        p.for_each_label(label_count_, [&](std::uint32_t l) {
          QUENLOR_INVARIANT(l < label_count_, "possible outgoing label is not dense");
          add_to(bucket(static_cast<std::int32_t>(l)), e, cw, interner_);
        });
      }
    }
    std::sort(touched_.begin(), touched_.end());
    for (std::uint32_t l : touched_) {
      touched_flag_[l] = 0;
      Bucket& b = dense_[l];
      for (const auto& [t, c] : to_all_) {
        if (c != kEmptyWeightId) add_to(b, t, c, interner_);
      }
      Bucket taken = std::move(b);
      b.clear();
      add_subset_transition(id, static_cast<std::int32_t>(l), std::move(taken));
    }
    touched_.clear();
    if (!wildcard_.empty()) {
      Bucket taken = std::move(wildcard_);
      wildcard_.clear();
      add_subset_transition(id, kAnyLabel, std::move(taken));
    }
    if (!out_of_range_.empty()) {
      std::vector<std::pair<std::int32_t, Bucket>> rest(std::make_move_iterator(out_of_range_.begin()),
                                                        std::make_move_iterator(out_of_range_.end()));
      out_of_range_.clear();
      std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [label, b] : rest) add_subset_transition(id, label, std::move(b));
    }
  }

  void add_subset_transition(std::uint32_t source, std::int32_t label, Bucket contribs) {
    if (contribs.empty()) return;
    std::sort(contribs.begin(), contribs.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
    std::uint32_t total = kEmptyWeightId;
    for (const auto& [t, c] : contribs) total = interner_.union_of(total, c);
    if (total == kEmptyWeightId) return;
    std::uint32_t target;
    if (contribs.size() == 1) {
      target = singleton_target(contribs[0].first);
    } else {
      Key key(contribs.begin(), contribs.end());
      const auto found = storage_.subsets.find(key);
      if (found != storage_.subsets.end()) {
        target = found->second;
      } else {
        target = static_cast<std::uint32_t>(out_.size());
        out_.emplace_back();
        storage_.subsets.emplace(key, target);
        queue_.emplace_back(target, std::move(key));
      }
    }
    out_[source].transitions.push_back({label, target, total});
  }

  absl::Span<const SmallBoundaryDwaState> in_;
  absl::Span<const FastPossibleOutgoingIds> possible_;
  std::uint32_t label_count_;
  FastBoundaryWeightInterner& interner_;
  Storage storage_;
  std::vector<SmallBoundaryDwaState> out_;
  std::deque<std::pair<std::uint32_t, Key>> queue_;
  std::vector<Bucket> dense_;
  std::vector<std::uint8_t> touched_flag_;
  std::vector<std::uint32_t> touched_;
  absl::flat_hash_map<std::int32_t, Bucket> out_of_range_;
  Bucket wildcard_;
  Bucket to_all_;
};

template <typename Storage>
std::vector<SmallBoundaryDwaState> determinize_fast_boundary_with_fallbacks_stored(
    absl::Span<const SmallBoundaryDwaState> states, absl::Span<const FastPossibleOutgoingIds> possible,
    std::uint32_t label_count, FastBoundaryWeightInterner& interner, FallbackRowsProfile& profile, bool profile_line) {
  const auto start = std::chrono::steady_clock::now();
  profile.packed_singletons = Storage::kPacked;
  FallbackRun<Storage> run(states, possible, label_count, interner);
  std::optional<std::vector<SmallBoundaryDwaState>> out = run.run(profile);
  if (!out) return {};
  if (profile_line) {
    diag::line("[quenlor/profile][fast_boundary_fallback] input_states=%zu output_states=%zu singleton_rows=%llu "
               "complex_rows=%llu packed_singletons=%s total_ms=%.3f",
               states.size(), out->size(), static_cast<unsigned long long>(profile.singleton_rows),
               static_cast<unsigned long long>(profile.complex_rows), Storage::kPacked ? "true" : "false",
               ms_since(start));
  }
  return std::move(*out);
}

}  // namespace

std::vector<SmallBoundaryDwaState> determinize_fast_boundary_with_fallbacks(
    absl::Span<const SmallBoundaryDwaState> states, absl::Span<const FastPossibleOutgoingIds> possible,
    std::uint32_t label_count, FastBoundaryWeightInterner& interner, FallbackRowsProfile* profile) {
  if (states.empty()) return std::vector<SmallBoundaryDwaState>(1);
  FallbackRowsProfile local;
  FallbackRowsProfile& p = profile ? *profile : local;
  p = {};
  const Settings settings = Settings::read();
  const bool line = settings.compile_profile_enabled;
  if (settings.packed_fallback_singletons_enabled) {
    return determinize_fast_boundary_with_fallbacks_stored<PackedStorage>(states, possible, label_count, interner, p,
                                                                          line);
  }
  return determinize_fast_boundary_with_fallbacks_stored<PlainStorage>(states, possible, label_count, interner, p,
                                                                       line);
}

}  // namespace quenlor::parser_dwa::finite_programs

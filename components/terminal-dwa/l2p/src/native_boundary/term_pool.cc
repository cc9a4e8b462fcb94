// Interning, conversion and the set algebra of the term pool; see
// term_pool.h. Every result list is built with `emit` in ascending TSID
// order, which keeps it canonical, so a union or intersection that equals
// an existing term comes back as that term's id.
#include "quenlor/terminal_dwa/native_boundary/term_pool.h"

#include <algorithm>
#include <bit>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::native_boundary {
namespace {

constexpr std::size_t kTokenMemoCap = 100000;
constexpr std::size_t kJoinMemoCap = 100000;
constexpr std::size_t kMeetMemoCap = 1000000;
constexpr std::uint32_t kMaxTsid = 0xFFFFFFFFu;


TokenBits bits_or(const TokenBits& a, const TokenBits& b) {
  TokenBits out;
  for (int i = 0; i < 8; ++i) out.words[i] = a.words[i] | b.words[i];
  return out;
}

TokenBits bits_and(const TokenBits& a, const TokenBits& b) {
  TokenBits out;
  for (int i = 0; i < 8; ++i) out.words[i] = a.words[i] & b.words[i];
  return out;
}

// The value memoized under `k`, else the one `compute()` gives, which the
// memo keeps while it holds fewer than `cap` entries.
template <typename Map, typename K, typename Compute>
std::uint32_t memoized(Map& memo, std::size_t cap, const K& k, Compute&& compute) {
  if (const auto it = memo.find(k); it != memo.end()) return it->second;
  const std::uint32_t v = compute();
  if (memo.size() < cap) memo.emplace(k, v);
  return v;
}

}  // namespace

bool TokenBits::empty() const {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
}

void emit(Runs& runs, std::uint32_t start, std::uint32_t end, std::uint32_t bits) {
  if (start > end || bits == 0) return;
  if (!runs.empty()) {
    Run& last = runs.back();
    if (last.end != kMaxTsid && last.end + 1 == start && last.bits == bits) {
      last.end = end;
      return;
    }
  }
  runs.push_back(Run{start, end, bits});
}

std::uint64_t covered_tsids(const Pool& pool, std::uint32_t term) {
  if (term <= 1) return 0;
  std::uint64_t n = 0;
  for (const Run& r : pool.runs(term)) n += std::uint64_t{r.end} - r.start + 1;
  return n;
}

Pool::Pool(PoolKind kind, bool bulk) : kind_(kind), bulk_(kind == PoolKind::kPipeline && bulk) {
  intern_bits(TokenBits{});
  terms_.emplace_back();
  terms_.emplace_back();
  term_index_.emplace(Runs{}, 0);
  export_cache_.emplace(0, Weight::empty());
  export_cache_.emplace(1, Weight::all());
}

std::uint32_t Pool::intern_bits(const TokenBits& bits) {
  if (const auto it = bits_index_.find(bits); it != bits_index_.end()) return it->second;
  if (bit_sets_.size() >= kMaxBitSets) {
    overflow_ = true;
    return 0;
  }
  const auto id = static_cast<std::uint32_t>(bit_sets_.size());
  bit_sets_.push_back(bits);
  bits_index_.emplace(bits, id);
  return id;
}

std::uint32_t Pool::intern(Runs runs) {
  if (bulk_ && runs.size() == 1) {
    if (const auto it = single_run_index_.find(runs[0]); it != single_run_index_.end()) return it->second;
    if (terms_.size() >= kMaxTerms || total_runs_ >= kMaxTotalRuns) {
      overflow_ = true;
      return 0;
    }
    const auto id = static_cast<std::uint32_t>(terms_.size());
    total_runs_ += 1;
    single_run_index_.emplace(runs[0], id);
    terms_.push_back(std::move(runs));
    return id;
  }
  if (const auto it = term_index_.find(runs); it != term_index_.end()) return it->second;
  if (terms_.size() >= kMaxTerms || total_runs_ + runs.size() > kMaxTotalRuns) {
    overflow_ = true;
    return 0;
  }
  const auto id = static_cast<std::uint32_t>(terms_.size());
  total_runs_ += runs.size();
  terms_.push_back(runs);
  term_index_.emplace(std::move(runs), id);
  return id;
}

std::optional<std::uint32_t> Pool::import(const Weight& w) {
  if (w.is_empty()) return 0;
  if (w.is_full()) return 1;
  if (const auto it = import_weight_cache_.find(w.ptr_key()); it != import_weight_cache_.end()) {
    return it->second.second;
  }
  Runs runs;
  for (const weight::TsidMapEntry& entry : w.range_entries()) {
    std::uint32_t b;
    if (const auto it = import_set_cache_.find(entry.set.get()); it != import_set_cache_.end()) {
      b = it->second.second;
    } else {
      TokenBits bits;
      for (const weight::U32Range& r : entry.set->ranges()) {
        if (r.end > kMaxToken) return std::nullopt;
        for (std::uint32_t t = r.start; t <= r.end; ++t) bits.set(t);
      }
      b = intern_bits(bits);
      import_set_cache_.emplace(entry.set.get(), std::pair{entry.set, b});
    }
    emit(runs, entry.start, entry.end, b);
  }
  const std::uint32_t id = intern(std::move(runs));
  import_weight_cache_.emplace(w.ptr_key(), std::pair{w, id});
  export_cache_.try_emplace(id, w);
  return id;
}

SharedTokenSet Pool::token_export(std::uint32_t bits) {
  if (const auto it = token_export_cache_.find(bits); it != token_export_cache_.end()) return it->second;
  const TokenBits& b = bit_sets_.at(bits);
  std::vector<weight::U32Range> ranges;
  for (std::uint32_t t = 0; t <= kMaxToken; ++t) {
    if (!b.test(t)) continue;
    if (!ranges.empty() && ranges.back().end + 1 == t) {
      ranges.back().end = t;
    } else {
      ranges.push_back({t, t});
    }
  }
  SharedTokenSet set = weight::shared_rangeset(weight::TokenSet::from_ranges(ranges));
  token_export_cache_.emplace(bits, set);
  return set;
}

Weight Pool::export_term(std::uint32_t term) {
  if (const auto it = export_cache_.find(term); it != export_cache_.end()) return it->second;
  std::vector<weight::WeightRangeEntry> entries;
  for (const Run& r : terms_.at(term)) entries.push_back({token_export(r.bits), r.start, r.end});
  Weight w = Weight::from_tsid_runs_shared(std::move(entries));
  export_cache_.emplace(term, w);
  return w;
}

std::uint64_t Pool::structural_hash(std::uint32_t term) {
  if (const auto it = hash_memo_.find(term); it != hash_memo_.end()) return it->second;
  std::uint64_t h = 0;
  if (term == 1) {
    h = 0x517cc1b727220a95ull;
  } else {
    for (const Run& r : terms_.at(term)) {
      h = hash_mix(hash_mix(hash_mix(h, r.start), r.end), 0);
      const SharedTokenSet set = token_export(r.bits);
      h = hash_mix(hash_mix(h, set->count()), set->range_count());
      for (const weight::U32Range& range : set->ranges()) h = hash_mix(hash_mix(h, range.start), range.end);
    }
  }
  hash_memo_.emplace(term, h);
  return h;
}

std::uint32_t Pool::token_join(std::uint32_t a, std::uint32_t b) {
  if (a == 0) return b;
  if (a == b || b == 0) return a;
  if (kind_ == PoolKind::kBoundary) return intern_bits(bits_or(bit_sets_.at(a), bit_sets_.at(b)));
  return memoized(token_join_memo_, kTokenMemoCap, key(a, b),
                  [&] { return intern_bits(bits_or(bit_sets_.at(a), bit_sets_.at(b))); });
}

std::uint32_t Pool::token_meet(std::uint32_t a, std::uint32_t b) {
  if (a == b) return a;
  if (a == 0 || b == 0) return 0;
  if (kind_ == PoolKind::kBoundary) return intern_bits(bits_and(bit_sets_.at(a), bit_sets_.at(b)));
  return memoized(token_meet_memo_, kTokenMemoCap, key(a, b),
                  [&] { return intern_bits(bits_and(bit_sets_.at(a), bit_sets_.at(b))); });
}

Runs Pool::merge_two_pointer(const Runs& ra, const Runs& rb) {
  Runs out;
  std::size_t i = 0, j = 0;
  Run A{}, B{};
  if (i < ra.size()) A = ra[i];
  if (j < rb.size()) B = rb[j];
  while (i < ra.size() || j < rb.size()) {
    if (i >= ra.size()) {
      emit(out, B.start, B.end, B.bits);
      if (++j < rb.size()) B = rb[j];
    } else if (j >= rb.size()) {
      emit(out, A.start, A.end, A.bits);
      if (++i < ra.size()) A = ra[i];
    } else if (A.end < B.start) {
      emit(out, A.start, A.end, A.bits);
      if (++i < ra.size()) A = ra[i];
    } else if (B.end < A.start) {
      emit(out, B.start, B.end, B.bits);
      if (++j < rb.size()) B = rb[j];
    } else {
      std::uint32_t p = A.start;
      if (A.start < B.start) {
        emit(out, A.start, B.start - 1, A.bits);
        p = B.start;
      }
      if (B.start < p) emit(out, B.start, p - 1, B.bits);
      const std::uint32_t m = std::min(A.end, B.end);
      if (m >= p) emit(out, p, m, token_join(A.bits, B.bits));
      const std::uint32_t a_end = A.end, b_end = B.end;
      if (b_end >= a_end) {
        if (++i < ra.size()) A = ra[i];
      } else {
        A.start = m + 1;
      }
      if (a_end >= b_end) {
        if (++j < rb.size()) B = rb[j];
      } else {
        B.start = m + 1;
      }
    }
  }
  return out;
}

Runs Pool::breakpoint_sweep(const Runs& ra, const Runs& rb) {
  std::vector<std::uint64_t> points;
  for (const Runs* rs : {&ra, &rb}) {
    for (const Run& r : *rs) {
      points.push_back(r.start);
      points.push_back(std::uint64_t{r.end} + 1);
    }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  Runs out;
  std::size_t i = 0, j = 0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const std::uint64_t lo = points[k];
    const auto hi = static_cast<std::uint32_t>(points[k + 1] - 1);
    while (i < ra.size() && ra[i].end < lo) ++i;
    while (j < rb.size() && rb[j].end < lo) ++j;
    const std::uint32_t x = i < ra.size() && ra[i].start <= lo ? ra[i].bits : 0;
    const std::uint32_t y = j < rb.size() && rb[j].start <= lo ? rb[j].bits : 0;
    const std::uint32_t set = (y == x || y == 0) ? x : x == 0 ? y : token_join(x, y);
    if (hi >= lo && set != 0) emit(out, static_cast<std::uint32_t>(lo), hi, set);
  }
  return out;
}

std::uint32_t Pool::join(std::uint32_t a, std::uint32_t b) {
  if (a == 1 || b == 1) return 1;
  if (a == b || b == 0) return a;
  if (a == 0) return b;
  return memoized(join_memo_, kJoinMemoCap, key(a, b), [&] {
    const Runs& ra = terms_.at(a);
    const Runs& rb = terms_.at(b);
    Runs out;
    if (kind_ == PoolKind::kPipeline && ra.size() == 1 && rb.size() == 1 && ra[0].start == rb[0].start &&
        ra[0].end == rb[0].end) {
      out.push_back(Run{ra[0].start, ra[0].end, token_join(ra[0].bits, rb[0].bits)});
    } else if (bulk_) {
      out = merge_two_pointer(ra, rb);
    } else {
      out = breakpoint_sweep(ra, rb);
    }
    return intern(std::move(out));
  });
}

std::uint32_t Pool::meet(std::uint32_t a, std::uint32_t b) {
  if (a == 0 || b == 0) return 0;
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  return memoized(meet_memo_, kMeetMemoCap, key(a, b), [&] {
    const Runs& ra = terms_.at(a);
    const Runs& rb = terms_.at(b);
    Runs out;
    for (std::size_t i = 0, j = 0; i < ra.size() && j < rb.size();) {
      const Run& A = ra[i];
      const Run& B = rb[j];
      const std::uint32_t lo = std::max(A.start, B.start), hi = std::min(A.end, B.end);
      if (hi >= lo) {
        const std::uint32_t t = token_meet(A.bits, B.bits);
        if (t != 0) emit(out, lo, hi, t);
      }
      const bool advance_i = B.end >= A.end, advance_j = A.end >= B.end;
      if (advance_j) ++j;
      if (advance_i) ++i;
    }
    return intern(std::move(out));
  });
}

std::uint32_t Pool::join_all_reference(std::vector<std::uint32_t> terms) {
  std::erase(terms, 0u);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return 0;
  if (std::binary_search(terms.begin(), terms.end(), 1u)) return 1;
  if (terms.size() > 8) {
    std::uint64_t covered = 0;
    for (std::uint32_t t : terms) covered += covered_tsids(*this, t);
    if (covered <= 16384) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      for (std::uint32_t t : terms) {
        for (const Run& r : terms_[t]) {
          for (std::uint64_t s = r.start; s <= r.end; ++s) pairs.emplace_back(static_cast<std::uint32_t>(s), r.bits);
        }
      }
      std::sort(pairs.begin(), pairs.end());
      Runs out;
      for (std::size_t i = 0; i < pairs.size();) {
        TokenBits acc;
        std::size_t j = i;
        for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) acc = bits_or(acc, bit_sets_[pairs[j].second]);
        const std::uint32_t id = intern_bits(acc);
        if (id != 0) emit(out, pairs[i].first, pairs[i].first, id);
        i = j;
      }
      return intern(std::move(out));
    }
  }
  while (terms.size() > 1) {
    std::vector<std::uint32_t> next;
    for (std::size_t i = 0; i + 1 < terms.size(); i += 2) next.push_back(join(terms[i], terms[i + 1]));
    if (terms.size() % 2 == 1) next.push_back(terms.back());
    terms = std::move(next);
  }
  return terms[0];
}

std::uint32_t Pool::join_dense(const std::vector<std::uint32_t>& ids, std::uint32_t lo, std::uint32_t width) {
  std::vector<TokenBits> rows = std::move(scratch_rows_);
  rows.assign(std::size_t{width} + 1, TokenBits{});
  for (std::uint32_t id : ids) {
    for (const Run& r : terms_[id]) {
      const TokenBits& b = bit_sets_[r.bits];
      for (std::uint64_t s = r.start; s <= r.end; ++s) {
        TokenBits& row = rows[s - lo];
        for (int w = 0; w < 8; ++w) row.words[w] |= b.words[w];
      }
    }
  }
  Runs out;
  for (std::uint32_t k = 0; k <= width; ++k) {
    const std::uint32_t b = intern_bits(rows[k]);
    if (b != 0) emit(out, lo + k, lo + k, b);
  }
  scratch_rows_ = std::move(rows);
  return intern(std::move(out));
}

std::uint32_t Pool::join_terms(std::vector<std::uint32_t> terms) {
  if (!bulk_) return join_all_reference(std::move(terms));
  absl::InlinedVector<std::uint32_t, 8> ids;
  for (std::uint32_t t : terms) {
    if (t == 1) return 1;
    if (t != 0) ids.push_back(t);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return 0;
  if (ids.size() == 1) return ids[0];
  if (ids.size() == 2) return join(ids[0], ids[1]);
  std::uint64_t covered = 0;
  std::uint32_t lo = kMaxTsid, hi = 0;
  for (std::uint32_t id : ids) {
    for (const Run& r : terms_[id]) {
      covered += std::uint64_t{r.end} - r.start + 1;
      lo = std::min(lo, r.start);
      hi = std::max(hi, r.end);
    }
  }
  const std::uint32_t width = hi < lo ? 0 : hi - lo;
  std::vector<std::uint32_t> list(ids.begin(), ids.end());
  if (width < 8192 && covered <= 1000000 && ids.size() >= 8) return join_dense(list, lo, width);
  return join_all_reference(std::move(list));
}

}  // namespace quenlor::terminal_dwa::native_boundary

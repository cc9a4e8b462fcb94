// The mask table of the boundary bit minimizer and its observation quotient.
//
// Rows are stored back to back in one buffer (every row has the table's
// width) and found again through a 64-bit hash index, or, with the index
// switched off, through a map keyed by a copy of the row. The quotient reads
// which considered rows contain each selected observation (its signature),
// groups equal signatures into atoms and rebuilds every considered row over
// the atoms; since every row is a union of whole atoms, unions,
// intersections and overlap tests answer the same on the new rows.
#include "compiler/boundary/walk/bit_minimize.h"

#include <algorithm>
#include <bit>
#include <map>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_bit_minimize {

namespace {

constexpr std::uint64_t kRowHashK = 0x517cc1b727220a95ull;
// The pair layout's import budget: pairs × (memoized imports + 1).
constexpr std::uint64_t kPairImportBudget = 64'000'000;

std::uint64_t token_bits(const weight::TokenSet& set, bool& fits) {
  std::uint64_t bits = 0;
  for (const weight::U32Range& r : set.ranges()) {
    if (r.end >= 64) {
      fits = false;
      return 0;
    }
    const std::uint32_t len = r.end - r.start + 1;
    const std::uint64_t run = len == 64 ? ~0ull : ((1ull << len) - 1);
    bits |= run << r.start;
  }
  return bits;
}

template <typename F>
void for_each_bit(std::uint64_t word, F&& f) {
  while (word != 0) {
    f(static_cast<unsigned>(std::countr_zero(word)));
    word &= word - 1;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const BitMinimizeProfile& p) {
  using P = BitMinimizeProfile;
  using Fields = fields::FieldList<&P::input_states, &P::output_states, &P::input_edges, &P::output_edges, &P::weights,
      &P::compatibility_attempts, &P::exact_hits, &P::atom_count, &P::quotient_ms, &P::convert_ms, &P::push_ms,
      &P::merge_ms, &P::reconstruct_ms, &P::observation_weights_before, &P::observation_weights_used>;
  return Fields::write_debug(os, "BitMinimizeProfile", p);
}

// ---- Masks.

Masks::Masks(std::size_t words, const MinimizeSwitches& switches)
    : words_(words), switches_(switches), sparse_overlap_(switches.sparse_overlap && words < 65536) {
  const std::optional<std::uint32_t> empty = intern(std::vector<std::uint64_t>(words, 0));
  QUENLOR_INVARIANT(empty == 0u, "initial empty mask fits");
  const std::optional<std::uint32_t> full = intern(std::vector<std::uint64_t>(words, ~0ull));
  QUENLOR_INVARIANT(full == 1u, "initial full mask fits");
}

absl::Span<const std::uint64_t> Masks::row(std::uint32_t id) const {
  QUENLOR_INVARIANT(id < row_count(), "mask row id out of range");
  return absl::MakeConstSpan(storage_).subspan(static_cast<std::size_t>(id) * words_, words_);
}

std::uint32_t Masks::ones(std::uint32_t id) const {
  QUENLOR_INVARIANT(id < row_count(), "mask row id out of range");
  return ones_[id];
}

std::uint64_t Masks::row_hash(absl::Span<const std::uint64_t> row) {
  std::uint64_t h = static_cast<std::uint64_t>(row.size()) * kRowHashK;
  for (const std::uint64_t x : row) h = (std::rotl(h, 5) ^ x) * kRowHashK;
  return h;
}

std::optional<std::uint32_t> Masks::lookup(absl::Span<const std::uint64_t> row, std::uint64_t hash) const {
  if (switches_.mask_index) {
    const auto it = hash_index_.find(hash);
    if (it == hash_index_.end()) return std::nullopt;
    for (const std::uint32_t id : it->second) {
      if (std::ranges::equal(this->row(id), row)) return id;
    }
    return std::nullopt;
  }
  const auto it = row_lookup_.find(std::vector<std::uint64_t>(row.begin(), row.end()));
  if (it == row_lookup_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> Masks::insert_new(absl::Span<const std::uint64_t> row, std::uint64_t hash) {
  const std::size_t rows = row_count();
  if (rows >= kMaxRows || (rows + 1) * words_ > kMaxTableWords) return std::nullopt;
  // A row borrowed from this table would move while the buffer grows.
  std::vector<std::uint64_t> own;
  const std::uint64_t* begin = storage_.data();
  if (!storage_.empty() && row.data() >= begin && row.data() < begin + storage_.size()) {
    own.assign(row.begin(), row.end());
    row = own;
  }
  const auto id = static_cast<std::uint32_t>(rows);
  std::uint32_t count = 0;
  for (const std::uint64_t x : row) count += static_cast<std::uint32_t>(std::popcount(x));
  ones_.push_back(count);
  if (sparse_overlap_) {
    std::vector<std::uint16_t> nonzero;
    for (std::size_t w = 0; w < row.size(); ++w) {
      if (row[w] != 0) nonzero.push_back(static_cast<std::uint16_t>(w));
    }
    nonzero_words_.push_back(std::move(nonzero));
  }
  storage_.insert(storage_.end(), row.begin(), row.end());
  if (switches_.mask_index) {
    hash_index_[hash].push_back(id);
  } else {
    row_lookup_.emplace(std::vector<std::uint64_t>(row.begin(), row.end()), id);
  }
  return id;
}

std::optional<std::uint32_t> Masks::intern_slice(absl::Span<const std::uint64_t> row) {
  if (row.size() != words_) return std::nullopt;
  const std::uint64_t hash = switches_.mask_index ? row_hash(row) : 0;
  if (const std::optional<std::uint32_t> found = lookup(row, hash)) return found;
  return insert_new(row, hash);
}

std::optional<std::uint32_t> Masks::intern(std::vector<std::uint64_t> row) { return intern_slice(row); }

std::optional<std::uint32_t> Masks::boolean_row(std::uint32_t a, std::uint32_t b, bool intersect) {
  const absl::Span<const std::uint64_t> x = row(a);
  const absl::Span<const std::uint64_t> y = row(b);
  const std::size_t n = std::min(x.size(), y.size());
  auto combine = [&](std::uint64_t* out) {
    for (std::size_t w = 0; w < n; ++w) out[w] = intersect ? (x[w] & y[w]) : (x[w] | y[w]);
  };
  if (switches_.borrowed_rows && words_ <= 64) {
    std::uint64_t scratch[64];
    combine(scratch);
    return intern_slice(absl::MakeConstSpan(scratch, n));
  }
  std::vector<std::uint64_t> out(n);
  combine(out.data());
  return intern(std::move(out));
}

bool Masks::equal_on_overlap(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
  if (a == b) return true;
  const absl::Span<const std::uint64_t> ra = row(a), rb = row(b), rc = row(c), rd = row(d);
  auto differs = [&](std::size_t w) { return (rc[w] & rd[w] & (ra[w] ^ rb[w])) != 0; };
  if (!sparse_overlap_) {
    for (std::size_t w = 0; w < words_; ++w) {
      if (differs(w)) return false;
    }
    return true;
  }
  const std::vector<std::uint16_t>& nc = nonzero_words_[c];
  const std::vector<std::uint16_t>& nd = nonzero_words_[d];
  for (const std::uint16_t w : nc.size() <= nd.size() ? nc : nd) {
    if (differs(w)) return false;
  }
  return true;
}

void Masks::set_pairs(std::vector<Pair> pairs) {
  tsid_groups_.clear();
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    while (j < pairs.size() && pairs[j].tsid == pairs[i].tsid) ++j;
    tsid_groups_.push_back({i, pairs[i].tsid, j});
    i = j;
  }
  pairs_ = std::move(pairs);
}

std::size_t Masks::observation_count() const {
  if (atom_weights_) return atom_weights_->size();
  if (pairs_) return pairs_->size();
  return 64 * words_;
}

std::optional<std::uint32_t> Masks::memo_intersection(std::uint32_t lo, std::uint32_t hi) const {
  const auto it = intersection_memo_.find({lo, hi});
  if (it == intersection_memo_.end()) return std::nullopt;
  return it->second;
}

void Masks::remember_intersection(std::uint32_t lo, std::uint32_t hi, std::uint32_t id) {
  if (intersection_memo_.size() < kIntersectionMemoLimit) intersection_memo_.emplace(std::make_pair(lo, hi), id);
}

std::optional<std::uint32_t> Masks::import_weight(const Weight& w) {
  if (w.is_empty()) return 0u;
  if (w.is_full()) return 1u;
  if (const auto it = import_memo_.find(w.ptr_key()); it != import_memo_.end()) return it->second.second;
  std::vector<std::uint64_t> out(words_, 0);
  if (!pairs_) {
    for (const weight::TsidMapEntry& e : w.range_entries()) {
      if (e.end >= words_) return std::nullopt;
      bool fits = true;
      const std::uint64_t bits = token_bits(*e.set, fits);
      if (!fits) return std::nullopt;
      for (std::uint64_t s = e.start; s <= e.end; ++s) out[s] |= bits;
    }
  } else {
    const std::vector<Pair>& pairs = *pairs_;
    if (static_cast<std::uint64_t>(pairs.size()) * (import_memo_.size() + 1) > kPairImportBudget) return std::nullopt;
    for (const weight::TsidMapEntry& e : w.range_entries()) {
      auto g = std::ranges::lower_bound(tsid_groups_, e.start, {}, &TsidGroup::tsid);
      for (; g != tsid_groups_.end() && g->tsid <= e.end; ++g) {
        const auto first = pairs.begin() + static_cast<std::ptrdiff_t>(g->start);
        const auto last = pairs.begin() + static_cast<std::ptrdiff_t>(g->end);
        for (const weight::U32Range& r : e.set->ranges()) {
          const auto lo = std::lower_bound(first, last, r.start, [](const Pair& p, std::uint32_t t) { return p.token < t; });
          const auto hi = std::upper_bound(lo, last, r.end, [](std::uint32_t t, const Pair& p) { return t < p.token; });
          for (auto it = lo; it != hi; ++it) {
            const auto i = static_cast<std::size_t>(it - pairs.begin());
            out[i / 64] |= 1ull << (i % 64);
          }
        }
      }
    }
  }
  const std::optional<std::uint32_t> id = intern(std::move(out));
  if (id) import_memo_.emplace(w.ptr_key(), std::make_pair(w, *id));
  return id;
}

Weight Masks::export_row(std::uint32_t id) const {
  const absl::Span<const std::uint64_t> bits = row(id);
  if (id == 0) return Weight::empty();
  auto set = [&](std::size_t i) { return i / 64 < bits.size() && ((bits[i / 64] >> (i % 64)) & 1) != 0; };
  weight::CompactRangeBuilder builder;
  if (points_) {
    for (const PointRow& p : *points_) {
      std::vector<std::uint32_t> tokens;
      for (const auto& [token, observation] : p.tokens) {
        if (set(observation)) tokens.push_back(token);
      }
      if (!tokens.empty()) builder.push(p.tsid, p.tsid, weight::shared_rangeset(weight::TokenSet::from_values(tokens)));
    }
    return std::move(builder).finish();
  }
  if (atom_weights_) {
    std::vector<const Weight*> parts;
    for (std::size_t w = 0; w < bits.size(); ++w) {
      for_each_bit(bits[w], [&](unsigned b) {
        const std::size_t i = 64 * w + b;
        if (i < atom_weights_->size()) parts.push_back(&(*atom_weights_)[i]);
      });
    }
    return Weight::union_all(parts);
  }
  if (pairs_) {
    const std::vector<Pair>& pairs = *pairs_;
    for (const TsidGroup& g : tsid_groups_) {
      std::vector<std::uint32_t> tokens;
      for (std::size_t i = g.start; i < g.end; ++i) {
        if (set(i)) tokens.push_back(pairs[i].token);
      }
      if (!tokens.empty()) builder.push(g.tsid, g.tsid, weight::shared_rangeset(weight::TokenSet::from_values(tokens)));
    }
    return std::move(builder).finish();
  }
  for (std::size_t w = 0; w < bits.size(); ++w) {
    if (bits[w] == 0) continue;
    std::vector<std::uint32_t> tokens;
    for_each_bit(bits[w], [&](unsigned b) { tokens.push_back(b); });
    const auto tsid = static_cast<std::uint32_t>(w);
    builder.push(tsid, tsid, weight::shared_rangeset(weight::TokenSet::from_values(tokens)));
  }
  return std::move(builder).finish();
}

// ---- The observation quotient.

namespace {

// Signatures live back to back in one buffer; the map's key is an
// observation's position, hashed and compared through its words.
struct SignatureTable {
  const std::vector<std::uint64_t>* words;
  std::size_t width;
  absl::Span<const std::uint64_t> of(std::uint32_t i) const {
    return absl::MakeConstSpan(*words).subspan(static_cast<std::size_t>(i) * width, width);
  }
};
struct SignatureHash {
  const SignatureTable* table;
  std::size_t operator()(std::uint32_t i) const { return Masks::row_hash(table->of(i)); }
};
struct SignatureEq {
  const SignatureTable* table;
  bool operator()(std::uint32_t a, std::uint32_t b) const { return std::ranges::equal(table->of(a), table->of(b)); }
};

}  // namespace

void Masks::compress_selected_observations(std::vector<State>& states, std::vector<std::uint32_t>& support,
                                           std::vector<std::size_t>& height, std::uint32_t start,
                                           absl::Span<const std::uint32_t> topological_order, bool referenced,
                                           BitMinimizeProfile& profile) {
  const std::size_t old_rows = row_count();
  profile.observation_weights_before = old_rows;

  // 1. The considered rows.
  std::vector<std::uint32_t> considered;
  if (referenced) {
    std::vector<bool> used(old_rows, false);
    auto use = [&](std::uint32_t id) {
      QUENLOR_INVARIANT(id < old_rows, "mask row id out of range");
      used[id] = true;
    };
    use(0);
    use(1);
    for (std::size_t q = 0; q < states.size(); ++q) {
      use(states[q].final_row);
      use(support[q]);
      for (const Edge& e : states[q].edges) use(e.row);
    }
    for (std::uint32_t id = 0; id < old_rows; ++id) {
      if (used[id]) considered.push_back(id);
    }
  } else {
    considered.resize(old_rows);
    for (std::uint32_t id = 0; id < old_rows; ++id) considered[id] = id;
  }
  profile.observation_weights_used = considered.size();

  // 2. The selected observations: the start support below N. `rank[w]`
  // counts the selected observations of the words before w.
  const std::size_t n_obs = observation_count();
  std::vector<std::uint64_t> selected_bits(row(support[start]).begin(), row(support[start]).end());
  for (std::size_t w = 0; w < words_; ++w) {
    if (64 * w >= n_obs) {
      selected_bits[w] = 0;
    } else if (n_obs - 64 * w < 64) {
      selected_bits[w] &= (1ull << (n_obs - 64 * w)) - 1;
    }
  }
  std::vector<std::uint32_t> rank(words_, 0);
  std::uint32_t selected = 0;
  for (std::size_t w = 0; w < words_; ++w) {
    rank[w] = selected;
    selected += static_cast<std::uint32_t>(std::popcount(selected_bits[w]));
  }
  if (selected == 0) return;

  // 3. The signature budget.
  const std::size_t width = (considered.size() + 63) / 64;
  if (static_cast<std::uint64_t>(selected) * width > kMaxTableWords) return;

  // 4. Signatures.
  std::vector<std::uint64_t> signatures(static_cast<std::size_t>(selected) * width, 0);
  for (std::size_t j = 0; j < considered.size(); ++j) {
    const absl::Span<const std::uint64_t> r = row(considered[j]);
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t bits = r[w] & selected_bits[w];
      for_each_bit(bits, [&](unsigned b) {
        const std::uint32_t pos =
            rank[w] + static_cast<std::uint32_t>(std::popcount(selected_bits[w] & ((1ull << b) - 1)));
        signatures[static_cast<std::size_t>(pos) * width + j / 64] |= 1ull << (j % 64);
      });
    }
  }

  // 5. Atoms in order of their first observation.
  std::vector<std::uint32_t> observations;  // position -> observation
  observations.reserve(selected);
  for (std::size_t w = 0; w < words_; ++w) {
    for_each_bit(selected_bits[w], [&](unsigned b) { observations.push_back(static_cast<std::uint32_t>(64 * w + b)); });
  }
  const SignatureTable table{&signatures, width};
  absl::flat_hash_map<std::uint32_t, std::uint32_t, SignatureHash, SignatureEq> atom_of(
      selected, SignatureHash{&table}, SignatureEq{&table});
  std::vector<std::vector<std::uint32_t>> atoms;
  for (std::uint32_t pos = 0; pos < selected; ++pos) {
    const auto [it, fresh] = atom_of.try_emplace(pos, static_cast<std::uint32_t>(atoms.size()));
    if (fresh) atoms.emplace_back();
    atoms[it->second].push_back(observations[pos]);
  }

  // 6. Only a narrower table is worth it.
  const std::size_t atom_count = atoms.size();
  const std::size_t new_words = (atom_count + 63) / 64;
  if (new_words >= words_) return;

  // 7. The considered rows over the atoms.
  Masks next(new_words, switches_);
  std::vector<std::uint32_t> remap(old_rows, ~0u);
  std::vector<std::uint64_t> rebuilt(new_words);
  for (const std::uint32_t c : considered) {
    std::ranges::fill(rebuilt, 0);
    const absl::Span<const std::uint64_t> r = row(c);
    for (std::size_t i = 0; i < atom_count; ++i) {
      const std::uint32_t first = atoms[i].front();
      if ((r[first / 64] >> (first % 64)) & 1) rebuilt[i / 64] |= 1ull << (i % 64);
    }
    const std::optional<std::uint32_t> id = next.intern_slice(rebuilt);
    if (!id) return;
    remap[c] = *id;
  }

  // 8. Atom weights.
  std::vector<Weight> atom_weights;
  atom_weights.reserve(atom_count);
  for (const std::vector<std::uint32_t>& members : atoms) {
    if (atom_weights_) {
      std::vector<const Weight*> parts;
      parts.reserve(members.size());
      for (const std::uint32_t b : members) parts.push_back(&(*atom_weights_)[b]);
      atom_weights.push_back(Weight::union_all(parts));
      continue;
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_tsid;
    for (const std::uint32_t b : members) {
      const Pair p = pairs_ ? (*pairs_)[b] : Pair{b / 64, b % 64};
      by_tsid[p.tsid].push_back(p.token);
    }
    std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets;
    for (auto& [tsid, tokens] : by_tsid) sets.emplace_back(tsid, weight::TokenSet::from_values(tokens));
    atom_weights.push_back(Weight::from_per_tsid_token_sets(std::move(sets)));
  }
  next.set_atom_weights(std::move(atom_weights));
  *this = std::move(next);

  // 9-11. Remap the states, drop what vanished, recompute the heights.
  auto mapped = [&](std::uint32_t id) {
    QUENLOR_INVARIANT(id < remap.size() && remap[id] != ~0u, "observation quotient lost a referenced row");
    return remap[id];
  };
  for (State& s : states) {
    s.final_row = mapped(s.final_row);
    for (Edge& e : s.edges) e.row = mapped(e.row);
    if (!s.marked) std::erase_if(s.edges, [](const Edge& e) { return e.row == 0; });
  }
  for (std::uint32_t& s : support) s = mapped(s);
  std::ranges::fill(height, 0);
  for (auto it = topological_order.rbegin(); it != topological_order.rend(); ++it) {
    std::size_t& h = height[*it];
    for (const Edge& e : states[*it].edges) {
      if (e.row != 0) h = std::max(h, height[e.target] + 1);
    }
  }
  profile.atom_count = atom_count;
}

}  // namespace quenlor::compiler::boundary_bit_minimize

// The ignore delta of the scoped follow relation: ignore FIRST and ignore
// FOLLOW per nonterminal, then one right-to-left walk over the rules.
//
// Sets over the ignore terminals use "ignore indices" (positions in the
// sorted ignore list), W words a row; sets over all terminals use TW =
// ceil(T / 64) words. The walk keeps an ordinary terminal's row over ignore
// indices (it only ever holds ignore terminals) and an ignore terminal's row
// over all terminals.
#include "compiler/boundary/crossing/scoped_follow_delta.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

namespace quenlor::compiler::boundary_scoped_follow {

namespace {

using grammar::Rule;
using grammar::Symbol;
using Words = std::vector<std::uint64_t>;

constexpr std::uint32_t kNotIgnore = 0xFFFFFFFF;

std::uint64_t words_for(std::uint64_t bits) { return bits / 64 + (bits % 64 != 0); }

// a * b when it stays within `limit`.
bool product_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  return a == 0 || b <= limit / a;
}

void or_into(std::uint64_t* dst, const std::uint64_t* src, std::size_t width) {
  for (std::size_t k = 0; k < width; ++k) dst[k] |= src[k];
}

template <typename F>
void for_each_bit(const std::uint64_t* row, std::size_t width, F&& f) {
  for (std::size_t k = 0; k < width; ++k) {
    for (std::uint64_t w = row[k]; w != 0; w &= w - 1) f(k * 64 + static_cast<std::size_t>(std::countr_zero(w)));
  }
}

class Delta {
 public:
  Delta(const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
        std::span<const std::vector<std::uint32_t>> scoped_ignores)
      : g_(grammar), components_(component_nonterminals), scoped_(scoped_ignores) {}

  std::optional<ScopedFollowRelation> run() {
    if (!check_inputs() || !setup()) return std::nullopt;
    if (!ignore_first() || !ignore_follow()) return std::nullopt;
    if (ignores_.empty()) return ScopedFollowRelation{};
    return terminal_rows();
  }

 private:
  bool check_inputs() {
    T_ = g_.num_terminals;
    V_ = g_.num_nonterminals;
    K_ = components_.size();
    if (scoped_.size() != K_) return false;
    std::uint64_t sum = 0;
    for (const std::uint64_t count : components_) {
      if (count > std::numeric_limits<std::uint64_t>::max() - sum) return false;
      sum += count;
    }
    if (sum != V_) return false;
    if (T_ > kDeltaMaxSymbols || V_ > kDeltaMaxSymbols) return false;
    if (g_.rules.empty() || g_.first.size() < V_ || g_.follow.size() < V_) return false;
    for (const auto& list : scoped_) {
      for (const std::uint32_t e : list) {
        if (e >= T_) return false;
      }
    }
    return true;
  }

  bool setup() {
    for (const auto& list : scoped_) ignores_.insert(ignores_.end(), list.begin(), list.end());
    std::sort(ignores_.begin(), ignores_.end());
    ignores_.erase(std::unique(ignores_.begin(), ignores_.end()), ignores_.end());
    W_ = words_for(ignores_.size());
    TW_ = words_for(T_);
    if (!product_within(V_, W_, kDeltaMaxWords) || !product_within(TW_, T_, kDeltaMaxWords) ||
        !product_within(K_, TW_, kDeltaMaxWords)) {
      return false;
    }
    owner_.reserve(V_);
    for (std::uint32_t c = 0; c < K_; ++c) owner_.insert(owner_.end(), components_[c], c);
    component_ignores_.assign(K_ * W_, 0);
    for (std::size_t c = 0; c < K_; ++c) {
      for (const std::uint32_t e : scoped_[c]) {
        const std::size_t k = index_of(e);
        component_ignores_[c * W_ + k / 64] |= std::uint64_t{1} << (k % 64);
      }
    }
    return true;
  }

  std::size_t index_of(std::uint32_t e) const {
    return static_cast<std::size_t>(std::lower_bound(ignores_.begin(), ignores_.end(), e) - ignores_.begin());
  }
  const std::uint64_t* component_row(std::uint32_t c) const { return component_ignores_.data() + c * W_; }

  bool add_edge(std::uint32_t from, std::uint32_t to) {
    if (++edge_count_ > kDeltaMaxEdges) return false;
    edges_[from].push_back(to);
    return true;
  }

  bool ignore_first() {
    first_.assign(V_ * W_, 0);
    edges_.assign(V_, {});
    edge_count_ = 0;
    for (const Rule& rule : g_.rules) {
      if (rule.lhs >= V_) return false;
      or_into(first_.data() + rule.lhs * W_, component_row(owner_[rule.lhs]), W_);
      for (const Symbol& s : rule.rhs) {
        if (s.is_terminal()) break;
        if (s.id >= V_) return false;
        if (!add_edge(s.id, rule.lhs)) return false;
        if (!g_.is_nullable(s.id)) break;
      }
    }
    propagate(first_, W_, edges_);
    return true;
  }

  bool ignore_follow() {
    follow_.assign(V_ * W_, 0);
    for (auto& list : edges_) list.clear();
    edge_count_ = 0;
    Words cur(W_);
    for (const Rule& rule : g_.rules) {
      const std::uint32_t a = rule.lhs;
      const std::uint64_t* own = component_row(owner_[a]);
      std::copy(own, own + W_, cur.begin());
      bool suffix_nullable = true;
      for (auto it = rule.rhs.rbegin(); it != rule.rhs.rend(); ++it) {
        if (it->is_terminal()) {
          std::copy(own, own + W_, cur.begin());
          suffix_nullable = false;
          continue;
        }
        const std::uint32_t b = it->id;
        if (b >= V_) return false;
        or_into(follow_.data() + b * W_, cur.data(), W_);
        if (suffix_nullable && !add_edge(a, b)) return false;
        if (!g_.is_nullable(b)) {
          std::fill(cur.begin(), cur.end(), 0);
          suffix_nullable = false;
        }
        or_into(cur.data(), first_.data() + b * W_, W_);
        or_into(cur.data(), own, W_);
      }
    }
    propagate(follow_, W_, edges_);
    return true;
  }

  // cur |= the terminals below T of `set` (FIRST or FOLLOW, which also hold
  // the end-of-input bit).
  void or_terminals(std::uint64_t* cur, const base::BitSet& set) const {
    set.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
      if (k >= TW_) return;
      if (k + 1 == TW_ && T_ % 64 != 0) w &= (std::uint64_t{1} << (T_ % 64)) - 1;
      cur[k] |= w;
    });
  }
  // cur |= the ignore terminals of the set bits of an ignore-index row.
  void or_ignore_terminals(std::uint64_t* cur, const std::uint64_t* row) const {
    for_each_bit(row, W_, [&](std::size_t k) {
      const std::uint32_t e = ignores_[k];
      cur[e / 64] |= std::uint64_t{1} << (e % 64);
    });
  }

  std::optional<ScopedFollowRelation> terminal_rows() {
    std::vector<std::uint32_t> ignore_index(T_, kNotIgnore);
    for (std::size_t k = 0; k < ignores_.size(); ++k) ignore_index[ignores_[k]] = static_cast<std::uint32_t>(k);
    // Rows start full: every terminal for an ignore terminal, every ignore
    // terminal (all indices) for the others.
    Words ignore_rows(ignores_.size() * TW_, ~std::uint64_t{0});
    Words plain_rows(std::uint64_t{T_} * W_, ~std::uint64_t{0});
    const std::uint64_t tail_bits = T_ % 64 ? (std::uint64_t{1} << (T_ % 64)) - 1 : ~std::uint64_t{0};
    const std::uint64_t index_tail =
        ignores_.size() % 64 ? (std::uint64_t{1} << (ignores_.size() % 64)) - 1 : ~std::uint64_t{0};
    for (std::size_t k = 0; k < ignores_.size(); ++k) ignore_rows[k * TW_ + TW_ - 1] &= tail_bits;
    for (std::size_t t = 0; t < T_; ++t) plain_rows[t * W_ + W_ - 1] &= index_tail;

    Words component_terminals(K_ * TW_, 0), followers(K_ * TW_, 0);
    for (std::size_t c = 0; c < K_; ++c) {
      for (const std::uint32_t e : scoped_[c]) component_terminals[c * TW_ + e / 64] |= std::uint64_t{1} << (e % 64);
    }
    followers = component_terminals;

    Words cur(TW_);
    for (const Rule& rule : g_.rules) {
      const std::uint32_t c = owner_[rule.lhs];
      const std::uint64_t* own = component_terminals.data() + c * TW_;
      std::uint64_t* seen = followers.data() + c * TW_;
      std::fill(cur.begin(), cur.end(), 0);
      or_terminals(cur.data(), g_.follow[rule.lhs]);
      or_ignore_terminals(cur.data(), follow_.data() + rule.lhs * W_);
      or_into(cur.data(), own, TW_);
      or_into(seen, cur.data(), TW_);
      for (auto it = rule.rhs.rbegin(); it != rule.rhs.rend(); ++it) {
        if (it->is_nonterminal()) {
          const std::uint32_t b = it->id;
          if (!g_.is_nullable(b)) std::fill(cur.begin(), cur.end(), 0);
          or_terminals(cur.data(), g_.first[b]);
          or_ignore_terminals(cur.data(), first_.data() + b * W_);
          or_into(cur.data(), own, TW_);
          or_into(seen, cur.data(), TW_);
          continue;
        }
        const std::uint32_t t = it->id;
        if (t < T_) {
          if (const std::uint32_t k = ignore_index[t]; k != kNotIgnore) {
            std::uint64_t* row = ignore_rows.data() + std::size_t{k} * TW_;
            for (std::size_t w = 0; w < TW_; ++w) row[w] &= ~cur[w];
          } else {
            std::uint64_t* row = plain_rows.data() + std::size_t{t} * W_;
            for_each_bit(row, W_, [&](std::size_t j) {
              const std::uint32_t e = ignores_[j];
              if (cur[e / 64] >> (e % 64) & 1) row[j / 64] &= ~(std::uint64_t{1} << (j % 64));
            });
          }
        }
        std::copy(own, own + TW_, cur.begin());
        if (t < T_) cur[t / 64] |= std::uint64_t{1} << (t % 64);
        or_into(seen, cur.data(), TW_);
      }
    }
    for (std::size_t c = 0; c < K_; ++c) {
      const std::uint64_t* seen = followers.data() + c * TW_;
      for (const std::uint32_t e : scoped_[c]) {
        std::uint64_t* row = ignore_rows.data() + std::size_t{ignore_index[e]} * TW_;
        for (std::size_t w = 0; w < TW_; ++w) row[w] &= ~seen[w];
      }
    }

    ScopedFollowRelation out;
    for (std::uint32_t t = 0; t < T_; ++t) {
      base::BitSet row(T_);
      if (const std::uint32_t k = ignore_index[t]; k != kNotIgnore) {
        const std::uint64_t* words = ignore_rows.data() + std::size_t{k} * TW_;
        row = *base::BitSet::from_dense_words(T_, std::span<const std::uint64_t>(words, TW_));
      } else {
        for_each_bit(plain_rows.data() + std::size_t{t} * W_, W_, [&](std::size_t j) { row.set(ignores_[j]); });
      }
      if (!row.is_empty()) out.emplace(t, std::move(row));
    }
    return out;
  }

  const glr::AnalyzedGrammar& g_;
  std::span<const std::uint64_t> components_;
  std::span<const std::vector<std::uint32_t>> scoped_;
  std::uint64_t T_ = 0, V_ = 0, K_ = 0, W_ = 0, TW_ = 0;
  std::vector<std::uint32_t> ignores_;
  std::vector<std::uint32_t> owner_;
  Words component_ignores_;  // K rows of W words
  Words first_, follow_;     // V rows of W words each
  std::vector<std::vector<std::uint32_t>> edges_;
  std::uint64_t edge_count_ = 0;
};

}  // namespace

void propagate(std::vector<std::uint64_t>& rows, std::size_t width,
               const std::vector<std::vector<std::uint32_t>>& edges) {
  const std::size_t count = edges.size();
  std::deque<std::uint32_t> queue;
  std::vector<char> queued(count, 0);
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::uint64_t* row = rows.data() + std::size_t{r} * width;
    if (std::any_of(row, row + width, [](std::uint64_t w) { return w != 0; })) {
      queue.push_back(r);
      queued[r] = 1;
    }
  }
  while (!queue.empty()) {
    const std::uint32_t r = queue.front();
    queue.pop_front();
    queued[r] = 0;
    const std::uint64_t* from = rows.data() + std::size_t{r} * width;
    for (const std::uint32_t s : edges[r]) {
      std::uint64_t* to = rows.data() + std::size_t{s} * width;
      bool changed = false;
      for (std::size_t k = 0; k < width; ++k) {
        const std::uint64_t next = to[k] | from[k];
        changed |= next != to[k];
        to[k] = next;
      }
      if (changed && !queued[s]) {
        queued[s] = 1;
        queue.push_back(s);
      }
    }
  }
}

std::optional<ScopedFollowRelation> scoped_ignore_follow_relation(
    const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
    std::span<const std::vector<std::uint32_t>> scoped_ignores) {
  return Delta(grammar, component_nonterminals, scoped_ignores).run();
}

}  // namespace quenlor::compiler::boundary_scoped_follow

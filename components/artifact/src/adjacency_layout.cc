// The adjacency-layout searches; see adjacency_layout.h.
//
// Ranking rule used wherever the next vertex after u is chosen: W[u][v]
// descending, then the row total t[v] descending, then v ascending. All
// rankings are total orders, so every result depends only on the matrix
// (and, for the local search, the seed).
#include "adjacency_layout.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>

#include "quenlor/base/mix.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::artifact::layout {
namespace {

// Searches with more vertices use bounded neighbourhoods.
constexpr std::size_t kFullSearchVertices = 512;
constexpr std::size_t kGreedyStarts = 64;
constexpr std::size_t kNeighbours = 384;
constexpr std::size_t kTwoOptWindow = 64;
constexpr int kBoundedSweeps = 4;
constexpr std::size_t kRandomNeighbours = 16;
constexpr std::size_t kRandomGreedyStarts = 32;
constexpr std::size_t kRandomGreedyChoices = 8;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

using i64 = std::int64_t;

class Generator {
 public:
  explicit Generator(std::uint64_t state) : s_(state) {}
  std::uint64_t draw() {
    s_ += kGolden;
    return base::splitmix_finalize(s_);
  }

 private:
  std::uint64_t s_;
};

struct View {
  const Matrix& w;
  std::size_t n;
  std::uint64_t operator()(std::uint32_t x, std::uint32_t y) const { return w[std::size_t{x} * n + y]; }
  i64 at(std::uint32_t x, std::uint32_t y) const { return static_cast<i64>((*this)(x, y)); }
};

// Whether v ranks before x as the next vertex after u.
bool ranks_before(const View& w, const std::vector<std::uint64_t>& t, std::uint32_t u, std::uint32_t v,
                  std::uint32_t x) {
  if (w(u, v) != w(u, x)) return w(u, v) > w(u, x);
  if (t[v] != t[x]) return t[v] > t[x];
  return v < x;
}

// The better of two complete layouts: higher score, then lexicographically
// smaller.
bool better(std::uint64_t score, const Layout& p, std::uint64_t best_score, const Layout& best) {
  return score > best_score || (score == best_score && p < best);
}

void check_layout(const Layout& p, std::size_t n) {
  for (std::uint32_t v : p) QUENLOR_INVARIANT(v < n, "adjacency layout names a vertex beyond its matrix");
}

std::vector<std::uint32_t> top_weighted_vertices(const std::vector<std::uint64_t>& t, std::size_t n, std::size_t k) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return t[a] > t[b]; });
  order.resize(std::min(std::max<std::size_t>(k, 1), n));
  return order;
}

Layout greedy_from(const View& w, const std::vector<std::uint64_t>& t, std::uint32_t start) {
  const std::size_t n = w.n;
  Layout path{start};
  std::vector<char> seen(n, 0);
  seen[start] = 1;
  while (path.size() < n) {
    const std::uint32_t u = path.back();
    std::uint32_t best = 0;
    bool found = false;
    for (std::uint32_t v = 0; v < n; ++v) {
      if (seen[v]) continue;
      if (!found || ranks_before(w, t, u, v, best)) best = v, found = true;
    }
    seen[best] = 1;
    path.push_back(best);
  }
  return path;
}

void polish_layout_bounded(const View& w, Layout& p) {
  const std::size_t n = w.n;
  if (n < 2) return;
  for (int sweep = 0; sweep < kBoundedSweeps; ++sweep) {
    bool changed = false;
    for (std::size_t j = 0; j + 3 <= n; ++j) {
      const std::uint32_t a = p[j], b = p[j + 1];
      i64 best_gain = 0;
      std::size_t best_e = 0;
      for (std::size_t e = j + 2; e <= std::min(n - 2, j + kTwoOptWindow); ++e) {
        const i64 gain = w.at(a, p[e]) + w.at(b, p[e + 1]) - w.at(a, b) - w.at(p[e], p[e + 1]);
        if (gain > best_gain) best_gain = gain, best_e = e;
      }
      if (best_gain > 0) {
        std::reverse(p.begin() + static_cast<std::ptrdiff_t>(j + 1), p.begin() + static_cast<std::ptrdiff_t>(best_e + 1));
        changed = true;
      }
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
      const std::size_t lo = j == 0 ? 0 : j - 1, hi = std::min(j + 2, n - 1);
      const auto local = [&] {
        i64 sum = 0;
        for (std::size_t i = lo; i < hi; ++i) sum += w.at(p[i], p[i + 1]);
        return sum;
      };
      const i64 before = local();
      std::swap(p[j], p[j + 1]);
      if (local() > before) {
        changed = true;
      } else {
        std::swap(p[j], p[j + 1]);
      }
    }
    if (!changed) break;
  }
}

void polish_layout(const View& w, Layout& p) {
  if (w.n > kFullSearchVertices) {
    polish_layout_bounded(w, p);
    return;
  }
  for (;;) {
    const std::uint64_t before = layout_score(w.w, w.n, p);
    improve_layout_2opt(w.w, p, w.n);
    improve_layout_reinsert(w.w, p, w.n);
    if (layout_score(w.w, w.n, p) == before) return;
  }
}

// Takes the vertex at `from` out and inserts it at position `to` of the rest
// (`to` may be the end).
void move_vertex(Layout& p, std::size_t from, std::size_t to) {
  const std::uint32_t c = p[from];
  p.erase(p.begin() + static_cast<std::ptrdiff_t>(from));
  p.insert(p.begin() + static_cast<std::ptrdiff_t>(to), c);
}

void perturb_layout(Layout& p, Generator& gen, std::uint64_t pass) {
  const std::size_t n = p.size();
  if (n < 4) return;
  const std::uint64_t moves = pass % 7 + 1;
  for (std::uint64_t m = 0; m < moves; ++m) {
    const std::uint64_t d1 = gen.draw(), d2 = gen.draw(), d3 = gen.draw();
    const std::size_t a = d2 % n, b = d3 % n;
    switch (d1 % 3) {
      case 0:
        std::swap(p[a], p[b]);
        break;
      case 1:
        std::reverse(p.begin() + static_cast<std::ptrdiff_t>(std::min(a, b)),
                     p.begin() + static_cast<std::ptrdiff_t>(std::max(a, b) + 1));
        break;
      default:
        move_vertex(p, a, b);
        break;
    }
  }
}

std::vector<std::vector<std::uint32_t>> top_neighbors_by_vertex(const View& w, const std::vector<std::uint64_t>& t) {
  const std::size_t n = w.n;
  std::vector<std::vector<std::uint32_t>> out(n);
  for (std::uint32_t u = 0; u < n; ++u) {
    std::vector<std::uint32_t>& list = out[u];
    for (std::uint32_t v = 0; v < n; ++v) {
      if (v != u && w(u, v) > 0) list.push_back(v);
    }
    const auto rank = [&](std::uint32_t a, std::uint32_t b) { return ranks_before(w, t, u, a, b); };
    if (list.size() > 4 * kNeighbours) {
      std::nth_element(list.begin(), list.begin() + kNeighbours, list.end(), rank);
      list.resize(kNeighbours);
    }
    std::sort(list.begin(), list.end(), rank);
    if (list.size() > kNeighbours) list.resize(kNeighbours);
  }
  return out;
}

Layout bounded_greedy_adjacency_layout(const std::vector<std::uint64_t>& t, std::size_t n,
                                       const std::vector<std::vector<std::uint32_t>>& neighbours,
                                       const std::vector<std::uint32_t>& fallback, std::uint32_t start,
                                       bool randomized, Generator& gen) {
  Layout path{start};
  std::vector<char> seen(n, 0);
  seen[start] = 1;
  std::size_t cursor = 0;
  std::vector<std::uint32_t> choices;
  while (path.size() < n) {
    const std::uint32_t u = path.back();
    std::optional<std::uint32_t> next;
    if (randomized) {
      choices.clear();
      for (std::uint32_t v : neighbours[u]) {
        if (seen[v]) continue;
        choices.push_back(v);
        if (choices.size() == kRandomNeighbours) break;
      }
      if (choices.size() == 1) next = choices[0];
      if (choices.size() >= 2) next = choices[gen.draw() % choices.size()];
    } else {
      for (std::uint32_t v : neighbours[u]) {
        if (!seen[v]) {
          next = v;
          break;
        }
      }
    }
    if (!next) {
      while (cursor < fallback.size() && seen[fallback[cursor]]) ++cursor;
      if (cursor < fallback.size()) {
        next = fallback[cursor];
      } else {
        for (std::uint32_t v = 0; v < n; ++v) {
          if (!seen[v] && (!next || t[v] > t[*next])) next = v;
        }
      }
    }
    seen[*next] = 1;
    path.push_back(*next);
  }
  return path;
}

// The randomized greedy path of the full search: a start among the heaviest
// vertices, then one of the eight best-ranked next vertices each step.
Layout randomized_greedy(const View& w, const std::vector<std::uint64_t>& t, Generator& gen) {
  const std::size_t n = w.n;
  const std::vector<std::uint32_t> starts = top_weighted_vertices(t, n, std::min(n, kRandomGreedyStarts));
  const std::uint32_t start = starts.size() == 1 ? starts[0] : starts[gen.draw() % starts.size()];
  Layout path{start};
  std::vector<char> seen(n, 0);
  seen[start] = 1;
  std::vector<std::uint32_t> rest;
  while (path.size() < n) {
    const std::uint32_t u = path.back();
    rest.clear();
    for (std::uint32_t v = 0; v < n; ++v) {
      if (!seen[v]) rest.push_back(v);
    }
    const std::size_t m = std::min(rest.size(), kRandomGreedyChoices);
    std::partial_sort(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(m), rest.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return ranks_before(w, t, u, a, b); });
    const std::uint32_t next = rest.size() == 1 ? rest[0] : rest[gen.draw() % m];
    seen[next] = 1;
    path.push_back(next);
  }
  return path;
}

// The depth-first search runs on an explicit stack of frames, one per path
// vertex: a component may hold thousands of groups. A frame hands out its
// extensions one at a time in ranking order, read off two orders fixed
// before the search (the vertices of positive weight to the last vertex,
// ranked; then every other vertex by total), so that a search node costs
// its bound and not a sort of every unvisited vertex: the budget stops most
// frames long before their last extension.
class BranchAndBound {
 public:
  BranchAndBound(const View& w, const std::vector<std::uint64_t>& t, std::uint64_t max_nodes)
      : w_(w), t_(t), max_nodes_(max_nodes), visited_(w.n, 0), heaviest_(w.n), ranked_(w.n), weighing_(w.n), by_total_(w.n),
        two_(w.n) {
    for (std::uint32_t j = 0; j < w.n; ++j) {
      for (std::uint32_t k = 0; k < w.n; ++k) {
        if (k != j && w(j, k) > 0) heaviest_[j].push_back(k);
      }
      // Ties by vertex, not by total: the search visits heavy totals first,
      // and the bound's scans stop sooner past fewer visited vertices.
      std::stable_sort(heaviest_[j].begin(), heaviest_[j].end(),
                       [&](std::uint32_t a, std::uint32_t b) { return w(j, a) > w(j, b); });
      ranked_[j] = heaviest_[j];
      std::sort(ranked_[j].begin(), ranked_[j].end(),
                [&](std::uint32_t a, std::uint32_t b) { return ranks_before(w, t, j, a, b); });
      for (std::uint32_t k : heaviest_[j]) weighing_[k].push_back(j);
    }
    std::iota(by_total_.begin(), by_total_.end(), 0u);
    std::stable_sort(by_total_.begin(), by_total_.end(), [&](std::uint32_t a, std::uint32_t b) { return t[a] > t[b]; });
  }

  // Improves `best` (score `best_score`) to an optimal path, or as far as the
  // node budget goes; false when the budget stopped it.
  bool run(Layout& best, std::uint64_t& best_score) {
    best_ = &best;
    best_score_ = &best_score;
    for (std::uint32_t v : by_total_) {
      visited_[v] = 1;
      path_.assign(1, v);
      start_bound_terms(v);
      search();
      visited_[v] = 0;
      if (stopped_) return false;
    }
    return true;
  }

 private:
  // The extensions of a path ending at `last`: the unvisited vertices in
  // ranking order, the positive-weight ones first (`heavy` is true while
  // `at` indexes `ranked_[last]`, then it indexes `by_total_`).
  struct Frame {
    std::uint64_t score;
    std::uint32_t last;
    bool heavy = true;
    std::size_t at = 0;
    // How to take back the step that made this frame's path.
    std::size_t undo = 0;
    std::uint64_t sum = 0;
  };

  // The next extension of `f`, or none when all are tried. The visited flags
  // are those the frame was made under whenever it is asked.
  std::optional<std::uint32_t> next_extension(Frame& f) const {
    const std::vector<std::uint32_t>& heavy = ranked_[f.last];
    if (f.heavy) {
      while (f.at < heavy.size()) {
        const std::uint32_t v = heavy[f.at++];
        if (!visited_[v]) return v;
      }
      f.heavy = false;
      f.at = 0;
    }
    while (f.at < by_total_.size()) {
      const std::uint32_t v = by_total_[f.at++];
      if (!visited_[v] && w_(f.last, v) == 0) return v;
    }
    return std::nullopt;
  }

  // Every path extending the current one; the frame of the start vertex is
  // the bottom of the stack.
  void search() {
    frames_.clear();
    if (!enter(0)) return;
    while (!frames_.empty() && !stopped_) {
      Frame& f = frames_.back();
      const std::optional<std::uint32_t> next = next_extension(f);
      if (!next) {
        const Frame done = f;
        frames_.pop_back();
        if (!frames_.empty()) {
          take_back(done.undo, done.sum);
          visited_[path_.back()] = 0;
          path_.pop_back();
        }
        continue;
      }
      const std::uint32_t v = *next;
      const std::uint64_t score = f.score + w_(f.last, v);
      const std::uint32_t last = f.last;
      const std::size_t undo = undo_.size();
      const std::uint64_t sum = sum_;
      visited_[v] = 1;
      path_.push_back(v);
      step_bound_terms(last, v);
      if (enter(score)) {
        frames_.back().undo = undo;
        frames_.back().sum = sum;
      } else {
        take_back(undo, sum);
        path_.pop_back();
        visited_[v] = 0;
      }
    }
  }

  // One search node for the current path of score `score`: a complete path
  // is weighed against the best; otherwise, unless the bound prunes it, a
  // frame of its extensions is pushed (true).
  bool enter(std::uint64_t score) {
    if (++nodes_ > max_nodes_) {
      stopped_ = true;
      return false;
    }
    const std::size_t n = w_.n;
    if (path_.size() == n) {
      if (better(score, path_, *best_score_, *best_)) {
        *best_ = path_;
        *best_score_ = score;
      }
      return false;
    }
    const std::uint32_t last = path_.back();
    const std::uint64_t bound = bound_after(last);
    const std::uint64_t reach =
        bound > std::numeric_limits<std::uint64_t>::max() - score ? std::numeric_limits<std::uint64_t>::max()
                                                                  : score + bound;
    if (reach < *best_score_) return false;
    frames_.push_back(Frame{score, last});
    return true;
  }

  // `remaining_path_score_upper_bound` for a path ending at `end`. Its
  // per-vertex terms (the two largest weights from an unvisited vertex to
  // one that is unvisited or `end`) are kept up to date step by step: a step
  // from u to v takes only u out of the vertices those weights may reach, so
  // only vertices whose two largest went to u are read again, and each step
  // is logged to be taken back. The sums wrap as the full sum would.
  std::uint64_t bound_after(std::uint32_t end) const {
    if (path_.size() == w_.n) return 0;
    std::uint64_t r = 0;
    for (std::uint32_t v : heaviest_[end]) {
      if (!visited_[v]) {
        r = w_(end, v);
        break;
      }
    }
    // The smallest second-largest weight of the unvisited vertices.
    std::uint64_t smallest_second = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t j = 0; j < w_.n; ++j) {
      if (!visited_[j]) smallest_second = std::min(smallest_second, two_[j].second_weight);
    }
    r += sum_;
    r = smallest_second > r ? 0 : r - smallest_second;
    return r / 2;
  }

  // The two largest weights from j to vertices that are unvisited or `end`,
  // the first such entries of its list.
  struct TwoLargest {
    std::uint32_t first = kNoVertex, second = kNoVertex;
    std::uint64_t sum = 0;
    std::uint64_t second_weight = 0;
  };
  static constexpr std::uint32_t kNoVertex = std::numeric_limits<std::uint32_t>::max();

  TwoLargest two_largest(std::uint32_t j, std::uint32_t end) const {
    TwoLargest out;
    for (std::uint32_t k : heaviest_[j]) {
      if (visited_[k] && k != end) continue;
      if (out.first == kNoVertex) {
        out.first = k;
        out.sum = w_(j, k);
      } else {
        out.second = k;
        out.second_weight = w_(j, k);
        out.sum += out.second_weight;
        break;
      }
    }
    return out;
  }

  // The terms for the one-vertex path [start]: every vertex may be reached.
  void start_bound_terms(std::uint32_t start) {
    undo_.clear();
    sum_ = 0;
    for (std::uint32_t j = 0; j < w_.n; ++j) {
      two_[j] = two_largest(j, start);
      if (j != start) sum_ += two_[j].sum;
    }
  }

  // The path went on from u to v (v already marked visited).
  void step_bound_terms(std::uint32_t u, std::uint32_t v) {
    sum_ -= two_[v].sum;
    for (std::uint32_t j : weighing_[u]) {
      if (visited_[j] || (two_[j].first != u && two_[j].second != u)) continue;
      undo_.push_back(Undo{j, two_[j]});
      sum_ -= two_[j].sum;
      two_[j] = two_largest(j, v);
      sum_ += two_[j].sum;
    }
  }

  void take_back(std::size_t undo, std::uint64_t sum) {
    while (undo_.size() > undo) {
      two_[undo_.back().vertex] = undo_.back().before;
      undo_.pop_back();
    }
    sum_ = sum;
  }

  const View& w_;
  const std::vector<std::uint64_t>& t_;
  const std::uint64_t max_nodes_;
  std::vector<char> visited_;
  // Per vertex, the vertices of positive weight to it, heaviest first (ties
  // by vertex), and the same in ranking order; every vertex by total,
  // heaviest first.
  std::vector<std::vector<std::uint32_t>> heaviest_;
  std::vector<std::vector<std::uint32_t>> ranked_;
  // Per vertex k, the vertices j whose list holds k.
  std::vector<std::vector<std::uint32_t>> weighing_;
  std::vector<std::uint32_t> by_total_;
  // The bound's terms per vertex (those of unvisited vertices are current),
  // their sum over the unvisited vertices, and the log of changed terms.
  struct Undo {
    std::uint32_t vertex;
    TwoLargest before;
  };
  std::vector<TwoLargest> two_;
  std::uint64_t sum_ = 0;
  std::vector<Undo> undo_;
  Layout path_;
  std::vector<Frame> frames_;
  Layout* best_ = nullptr;
  std::uint64_t* best_score_ = nullptr;
  std::uint64_t nodes_ = 0;
  bool stopped_ = false;
};

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

std::uint64_t layout_score(const Matrix& w, std::size_t n, const Layout& p) {
  std::uint64_t score = 0;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) score += w[std::size_t{p[i]} * n + p[i + 1]];
  return score;
}

std::vector<std::uint64_t> row_totals(const Matrix& w, std::size_t n) {
  std::vector<std::uint64_t> t(n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = 0; y < n; ++y) t[x] += w[x * n + y];
  }
  return t;
}

Layout greedy_adjacency_layout(const Matrix& w, const std::vector<std::uint64_t>& totals, std::size_t n) {
  if (n == 0) return {};
  const View v{w, n};
  std::vector<std::uint32_t> starts;
  if (n <= kFullSearchVertices) {
    starts.resize(n);
    std::iota(starts.begin(), starts.end(), 0u);
  } else {
    starts = top_weighted_vertices(totals, n, kGreedyStarts);
  }
  Layout best;
  std::uint64_t best_score = 0;
  for (std::uint32_t start : starts) {
    Layout path = greedy_from(v, totals, start);
    const std::uint64_t score = layout_score(w, n, path);
    if (best.empty() || better(score, path, best_score, best)) {
      best = std::move(path);
      best_score = score;
    }
  }
  return best;
}

void improve_layout_2opt(const Matrix& w, Layout& p, std::size_t n) {
  if (n < 4) return;
  const View v{w, n};
  for (bool restart = true; restart;) {
    restart = false;
    for (std::size_t i = 0; i + 3 <= n && !restart; ++i) {
      for (std::size_t c = i + 2; c + 2 <= n; ++c) {
        const std::uint32_t a = p[i], b = p[i + 1], x = p[c], d = p[c + 1];
        if (v(a, b) + v(x, d) < v(a, x) + v(b, d)) {
          std::reverse(p.begin() + static_cast<std::ptrdiff_t>(i + 1), p.begin() + static_cast<std::ptrdiff_t>(c + 1));
          restart = true;
          break;
        }
      }
    }
  }
}

void improve_layout_reinsert(const Matrix& w, Layout& p, std::size_t n) {
  if (n < 3) return;
  const View v{w, n};
  Layout rest;
  for (;;) {
    i64 best_gain = 0;
    std::size_t best_i = 0, best_j = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t c = p[i];
      i64 removal;
      if (i == 0) {
        removal = -v.at(c, p[1]);
      } else if (i == n - 1) {
        removal = -v.at(p[n - 2], c);
      } else {
        removal = v.at(p[i - 1], p[i + 1]) - v.at(p[i - 1], c) - v.at(c, p[i + 1]);
      }
      rest.assign(p.begin(), p.end());
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      for (std::size_t j = 0; j < n; ++j) {
        i64 insertion;
        if (j == 0) {
          insertion = v.at(c, rest[0]);
        } else if (j == n - 1) {
          insertion = v.at(rest[n - 2], c);
        } else {
          insertion = v.at(rest[j - 1], c) + v.at(c, rest[j]) - v.at(rest[j - 1], rest[j]);
        }
        const i64 gain = removal + insertion;
        if (gain >= 1 && gain > best_gain) best_gain = gain, best_i = i, best_j = j;
      }
    }
    if (best_gain <= 0) return;
    move_vertex(p, best_i, best_j);
  }
}

std::uint64_t remaining_path_score_upper_bound(const Matrix& w, std::size_t n, bool has_end, std::uint32_t end,
                                               const std::vector<char>& visited) {
  const View v{w, n};
  bool any = false;
  for (std::size_t j = 0; j < n; ++j) any = any || !visited[j];
  if (!any) return 0;
  std::uint64_t r = 0;
  if (has_end) {
    for (std::uint32_t j = 0; j < n; ++j) {
      if (!visited[j]) r = std::max(r, v(end, j));
    }
  }
  std::vector<std::uint64_t> seconds;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (visited[j]) continue;
    std::uint64_t first = 0, second = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k == j || !(!visited[k] || (has_end && k == end))) continue;
      const std::uint64_t x = v(j, k);
      if (x > first) {
        second = first;
        first = x;
      } else if (x > second) {
        second = x;
      }
    }
    r += first + second;
    seconds.push_back(second);
  }
  std::sort(seconds.begin(), seconds.end());
  const std::size_t drop = std::min<std::size_t>(has_end ? 1 : 2, seconds.size());
  for (std::size_t i = 0; i < drop; ++i) r = seconds[i] > r ? 0 : r - seconds[i];
  return r / 2;
}

Layout almost_optimal_adjacency_layout(const Matrix& w, std::size_t n, const SearchSettings& settings) {
  if (n == 0) return {};
  if (n == 1) return {0};
  const View v{w, n};
  const std::vector<std::uint64_t> t = row_totals(w, n);
  Generator gen(settings.seed ^ (std::uint64_t{n} << 32));
  const bool full = n <= kFullSearchVertices;
  std::vector<std::vector<std::uint32_t>> neighbours;
  std::vector<std::uint32_t> fallback;
  Layout best;
  std::uint64_t best_score = 0;
  if (full) {
    best = greedy_adjacency_layout(w, t, n);
    polish_layout(v, best);
    best_score = layout_score(w, n, best);
  } else {
    neighbours = top_neighbors_by_vertex(v, t);
    fallback = top_weighted_vertices(t, n, n);
    for (std::size_t i = 0; i < std::min(kGreedyStarts, fallback.size()); ++i) {
      Layout path = bounded_greedy_adjacency_layout(t, n, neighbours, fallback, fallback[i], false, gen);
      polish_layout_bounded(v, path);
      const std::uint64_t score = layout_score(w, n, path);
      if (best.empty() || better(score, path, best_score, best)) {
        best = std::move(path);
        best_score = score;
      }
    }
  }
  const std::uint64_t bound = remaining_path_score_upper_bound(w, n, false, 0, std::vector<char>(n, 0));
  const auto proven = [&] {
    std::fprintf(stderr,
                 "[quenlor/profile][almost_optimal_compaction] groups=%zu score=%llu upper_bound=%llu "
                 "proven=upper_bound_tight\n",
                 n, ull(best_score), ull(bound));
  };
  const auto gap = [&] { return ull(bound > best_score ? bound - best_score : 0); };
  if (best_score == bound) {
    proven();
    return best;
  }
  for (std::uint64_t j = 0; j < settings.passes; ++j) {
    Layout candidate;
    if (full) {
      candidate = j % 4 != 0 ? best : randomized_greedy(v, t, gen);
      perturb_layout(candidate, gen, j);
      polish_layout(v, candidate);
    } else {
      const std::uint32_t start = fallback[gen.draw() & 63];
      candidate = bounded_greedy_adjacency_layout(t, n, neighbours, fallback, start, j % 2 == 0, gen);
      perturb_layout(candidate, gen, j);
      polish_layout_bounded(v, candidate);
    }
    const std::uint64_t score = layout_score(w, n, candidate);
    if (!better(score, candidate, best_score, best)) continue;
    best = std::move(candidate);
    best_score = score;
    std::fprintf(stderr,
                 "[quenlor/profile][almost_optimal_compaction] groups=%zu pass=%llu improved_score=%llu "
                 "upper_bound=%llu gap=%llu\n",
                 n, ull(j), ull(best_score), ull(bound), gap());
    if (best_score == bound) {
      proven();
      break;
    }
  }
  std::fprintf(stderr, "[quenlor/profile][almost_optimal_compaction] groups=%zu final_score=%llu upper_bound=%llu gap=%llu\n",
               n, ull(best_score), ull(bound), gap());
  check_layout(best, n);
  return best;
}

Layout subset_program_layout(const Matrix& w, std::size_t n) {
  QUENLOR_INVARIANT(n >= 1 && n <= 63, "subset program over more than 63 groups");
  const View v{w, n};
  constexpr std::uint8_t kNone = 0xFF;
  const std::size_t cells = (std::size_t{1} << n) * n;
  std::vector<std::uint64_t> score(cells, 0);
  std::vector<std::uint8_t> pred(cells, kNone);
  std::vector<char> reached(cells, 0);
  for (std::size_t x = 0; x < n; ++x) reached[(std::size_t{1} << x) * n + x] = 1;
  const std::uint64_t full = (std::uint64_t{1} << n) - 1;
  for (std::uint64_t s = 1; s <= full; ++s) {
    for (std::size_t x = 0; x < n; ++x) {
      const std::size_t at = s * n + x;
      if (!reached[at]) continue;
      for (std::size_t y = 0; y < n; ++y) {
        if (s >> y & 1) continue;
        const std::size_t to = (s | std::uint64_t{1} << y) * n + y;
        const std::uint64_t cand = score[at] + v(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        if (!reached[to] || cand > score[to] || (cand == score[to] && x < pred[to])) {
          reached[to] = 1;
          score[to] = cand;
          pred[to] = static_cast<std::uint8_t>(x);
        }
      }
    }
  }
  std::size_t end = 0;
  for (std::size_t x = 1; x < n; ++x) {
    if (score[full * n + x] > score[full * n + end]) end = x;
  }
  Layout out;
  std::uint64_t s = full;
  for (std::size_t x = end;;) {
    out.push_back(static_cast<std::uint32_t>(x));
    const std::uint8_t p = pred[s * n + x];
    if (p == kNone) break;
    s &= ~(std::uint64_t{1} << x);
    x = p;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Layout branch_and_bound_layout(const Matrix& w, std::size_t n, const SearchSettings& settings) {
  if (n == 0) return {};
  const View v{w, n};
  const std::vector<std::uint64_t> t = row_totals(w, n);
  Layout best = greedy_adjacency_layout(w, t, n);
  improve_layout_2opt(w, best, n);
  improve_layout_reinsert(w, best, n);
  std::uint64_t best_score = layout_score(w, n, best);
  const std::uint64_t bound = remaining_path_score_upper_bound(w, n, false, 0, std::vector<char>(n, 0));
  std::fprintf(stderr,
               "[quenlor/profile][globally_exact_compaction_bnb] groups=%zu incumbent_score=%llu "
               "initial_upper_bound=%llu\n",
               n, ull(best_score), ull(bound));
  if (best_score == bound) {
    std::fprintf(stderr, "[quenlor/profile][globally_exact_compaction_bnb] groups=%zu proven=upper_bound_tight\n", n);
    return best;
  }
  BranchAndBound search(v, t, settings.max_bnb_nodes);
  if (!search.run(best, best_score)) {
    std::fprintf(stderr,
                 "[quenlor/profile][globally_exact_compaction_bnb] groups=%zu stopped=node_limit max_nodes=%llu "
                 "best_score=%llu (raise QUENLOR_GLOBALLY_EXACT_MAX_BNB_NODES for a proven order)\n",
                 n, ull(settings.max_bnb_nodes), ull(best_score));
  }
  return best;
}

Layout exact_layout_from_pair_weights(const Matrix& w, std::size_t g, const char* label,
                                      const SearchSettings& settings) {
  QUENLOR_INVARIANT(w.size() == g * g, "pair-weight matrix is not groups × groups");
  const View v{w, g};
  std::vector<char> seen(g, 0);
  std::vector<std::vector<std::uint32_t>> components;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t q = 0; q < g; ++q) {
    if (seen[q]) continue;
    std::vector<std::uint32_t>& component = components.emplace_back();
    seen[q] = 1;
    stack.push_back(q);
    while (!stack.empty()) {
      const std::uint32_t x = stack.back();
      stack.pop_back();
      component.push_back(x);
      for (std::uint32_t y = 0; y < g; ++y) {
        if (!seen[y] && v(x, y) > 0) {
          seen[y] = 1;
          stack.push_back(y);
        }
      }
    }
    std::sort(component.begin(), component.end());
  }
  const std::uint64_t dp_limit = std::min(settings.dp_limit, kMaxSubsetProgramGroups);
  Layout order;
  order.reserve(g);
  for (const std::vector<std::uint32_t>& c : components) {
    const std::size_t s = c.size();
    if (s <= 1) {
      order.insert(order.end(), c.begin(), c.end());
      continue;
    }
    Matrix m(s * s);
    for (std::size_t a = 0; a < s; ++a) {
      for (std::size_t b = 0; b < s; ++b) m[a * s + b] = v(c[a], c[b]);
    }
    Layout local;
    if (settings.almost_optimal) {
      std::fprintf(stderr,
                   "[quenlor/profile][almost_optimal_compaction] dimension=%s component_groups=%zu passes=%llu "
                   "using=iterated_local_search\n",
                   label, s, ull(settings.passes));
      local = almost_optimal_adjacency_layout(m, s, settings);
    } else if (s > dp_limit) {
      std::fprintf(stderr,
                   "[quenlor/profile][globally_exact_compaction] dimension=%s component_groups=%zu dp_limit=%llu "
                   "using=branch_and_bound_exact\n",
                   label, s, ull(dp_limit));
      local = branch_and_bound_layout(m, s, settings);
    } else {
      local = subset_program_layout(m, s);
    }
    QUENLOR_INVARIANT(local.size() == s, "component layout is not a permutation of its groups");
    for (std::uint32_t x : local) order.push_back(c[x]);
  }
  return order;
}

}  // namespace quenlor::artifact::layout

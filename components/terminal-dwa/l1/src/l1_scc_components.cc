// The strongly connected components of one group for the SCC-DAG reducer,
// in one forward search.
//
// The reducer numbers classes by the order it solves components, so the
// components must come numbered, and their members ordered, as a two-pass
// (Kosaraju) decomposition leaves them: a depth-first search forwards from
// the states in id order, then a search over predecessors from the states in
// reverse finishing order. The forward search here is that same search, with
// Tarjan's low links added, so its finishing order is the same. Each
// component's root (its member that finishes last) closes it, so Tarjan's
// components come in ascending root finish, and the second pass would meet
// them in descending root finish: its numbers are Tarjan's reversed. Its
// member order is its predecessor search from the root, which never leaves
// the component (every other predecessor's component finishes later and is
// taken before), so that search is redone inside each cyclic component from
// the component's own edges, not over every state's predecessors.
#include <algorithm>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

class ForwardSearch {
 public:
  explicit ForwardSearch(const EdgeRows& rows) : rows_(rows), n_(rows.size()) {}

  // Tarjan components (numbered in closing order) and each one's root.
  void run(std::vector<std::uint32_t>& tarjan_of, std::vector<std::uint32_t>& roots) {
    tarjan_of.assign(n_, kNone);
    index_.assign(n_, kNone);
    low_.assign(n_, 0);
    for (std::uint32_t root = 0; root < n_; ++root) {
      if (index_[root] == kNone) search(root, tarjan_of, roots);
    }
  }

 private:
  void search(std::uint32_t root, std::vector<std::uint32_t>& tarjan_of, std::vector<std::uint32_t>& roots) {
    open(root);
    while (!stack_.empty()) {
      auto& [s, next] = stack_.back();
      const std::span<const Edge> row = rows_[s];
      bool pushed = false;
      while (next < row.size()) {
        const std::uint32_t t = row[next++].second;
        if (t == s) continue;
        if (index_[t] == kNone) {
          open(t);
          pushed = true;
          break;
        }
        if (tarjan_of[t] == kNone) low_[s] = std::min(low_[s], index_[t]);  // still open
      }
      if (pushed) continue;
      const std::uint32_t done = s;
      stack_.pop_back();
      if (!stack_.empty()) low_[stack_.back().first] = std::min(low_[stack_.back().first], low_[done]);
      if (low_[done] != index_[done]) continue;
      const auto id = static_cast<std::uint32_t>(roots.size());
      std::uint32_t member;
      do {
        member = open_.back();
        open_.pop_back();
        tarjan_of[member] = id;
      } while (member != done);
      roots.push_back(done);
    }
  }

  void open(std::uint32_t s) {
    index_[s] = low_[s] = next_index_++;
    open_.push_back(s);
    stack_.emplace_back(s, 0);
  }

  const EdgeRows& rows_;
  const std::size_t n_;
  std::vector<std::uint32_t> index_, low_;
  std::uint32_t next_index_ = 0;
  std::vector<std::uint32_t> open_;                             // Tarjan's stack of open states
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack_;  // (state, next edge)
};

}  // namespace

SccComponents scc_components(const EdgeRows& rows) {
  SccComponents out;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (const Edge& e : rows[i]) QUENLOR_INVARIANT(e.second < n, "SCC-DAG target outside the group");
  }
  std::vector<std::uint32_t> tarjan_of;
  std::vector<std::uint32_t> roots;
  ForwardSearch(rows).run(tarjan_of, roots);
  const auto k = static_cast<std::uint32_t>(roots.size());
  out.component_of.resize(n);
  out.member_offsets.assign(std::size_t{k} + 1, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    out.component_of[s] = k - 1 - tarjan_of[s];
    ++out.member_offsets[out.component_of[s] + 1];
  }
  for (std::uint32_t c = 0; c < k; ++c) out.member_offsets[c + 1] += out.member_offsets[c];
  // Members ascending first; a cyclic component then takes its search order.
  out.members.resize(n);
  {
    std::vector<std::uint32_t> fill(out.member_offsets.begin(), out.member_offsets.end() - 1);
    for (std::uint32_t s = 0; s < n; ++s) out.members[fill[out.component_of[s]]++] = s;
  }
  std::vector<std::uint32_t> local(n, kNone);
  std::vector<std::uint32_t> pred_offsets, preds, fill, search, order;
  std::vector<std::uint8_t> seen;
  for (std::uint32_t c = 0; c < k; ++c) {
    const std::uint32_t begin = out.member_offsets[c], size = out.member_offsets[c + 1] - begin;
    if (size == 1) continue;
    const std::span<std::uint32_t> group(out.members.data() + begin, size);
    for (std::uint32_t i = 0; i < size; ++i) local[group[i]] = i;
    // Predecessors inside the component, by source then row order, as the
    // full predecessor lists hold them.
    pred_offsets.assign(std::size_t{size} + 1, 0);
    for (const std::uint32_t s : group) {
      for (const Edge& e : rows[s]) {
        if (e.second != s && out.component_of[e.second] == c) ++pred_offsets[local[e.second] + 1];
      }
    }
    for (std::uint32_t i = 0; i < size; ++i) pred_offsets[i + 1] += pred_offsets[i];
    preds.resize(pred_offsets[size]);
    fill.assign(pred_offsets.begin(), pred_offsets.end() - 1);
    for (const std::uint32_t s : group) {
      for (const Edge& e : rows[s]) {
        if (e.second != s && out.component_of[e.second] == c) preds[fill[local[e.second]]++] = local[s];
      }
    }
    seen.assign(size, 0);
    order.clear();
    const std::uint32_t root = local[roots[k - 1 - c]];
    seen[root] = 1;
    search.assign(1, root);
    while (!search.empty()) {
      const std::uint32_t i = search.back();
      search.pop_back();
      order.push_back(group[i]);
      for (std::uint32_t p = pred_offsets[i]; p < pred_offsets[i + 1]; ++p) {
        if (!seen[preds[p]]) seen[preds[p]] = 1, search.push_back(preds[p]);
      }
    }
    QUENLOR_INVARIANT(order.size() == size, "SCC-DAG component search left its component");
    for (const std::uint32_t s : group) local[s] = kNone;
    std::copy(order.begin(), order.end(), group.begin());
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::l1::projected

// Test support: the brute-force vocabulary-token observation, the
// definition with explicit values instead of hashes, one state at a time;
// and the fixture (view, tokens, analysed states) it reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

namespace quenlor::terminal_dwa::vocab_brute_force {

using vocab_equiv::TokenClasses;
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// A random view of n states over the bytes 'a'..'d' (other bytes go
// nowhere): per state each group is matched with odds 1/3 and possible with
// odds 1/2, each byte moves with odds 3/4; then a random start.
// `pick(k)` draws below k.
template <typename Pick>
TokenizerView random_view(Pick&& pick, std::uint32_t n, std::uint32_t groups) {
  TokenizerView view;
  std::vector<std::uint32_t> table(std::size_t{n} * 256, kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    FlatDfaState st;
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (pick(3) == 0) st.finalizers.push_back(g);
      if (pick(2) == 0) st.possible_future_group_ids.push_back(g);
    }
    view.states.push_back(st);
    for (int b = 'a'; b <= 'd'; ++b) {
      if (pick(4) != 0) table[std::size_t{s} * 256 + b] = pick(n);
    }
  }
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  view.start_state = pick(n);
  return view;
}

struct Fixture {
  TokenizerView view;
  std::vector<std::string> tokens;
  std::vector<std::uint64_t> states;
  DisallowedFollows disallowed;
  std::optional<std::vector<bool>> filter;
};

struct Brute {
  const TokenizerView& view;
  const DisallowedFollows& disallowed;
  const std::optional<std::vector<bool>>& filter;
  std::uint64_t groups;

  bool pass(std::uint64_t g) const { return !filter || (g < filter->size() && (*filter)[g]); }
  std::vector<std::uint64_t> matched(std::uint64_t q) const {
    std::vector<std::uint64_t> out;
    for (std::size_t g : view.states[q].finalizers) {
      if (pass(g)) out.push_back(g);
    }
    return out;
  }
  std::vector<std::uint64_t> future(std::uint64_t q) const {
    std::vector<std::uint64_t> out;
    for (std::size_t g : view.states[q].possible_future_group_ids) {
      if (pass(g)) out.push_back(g);
    }
    return out;
  }
  std::uint32_t step(std::uint64_t q, char c) const { return (*view.flat_trans)[q * 256 + static_cast<std::uint8_t>(c)]; }
  std::set<std::uint64_t> dis(std::uint64_t g) const {
    std::set<std::uint64_t> out;
    if (auto it = disallowed.find(static_cast<std::uint32_t>(g)); it != disallowed.end()) {
      for (std::uint64_t h : it->second.iter_ones()) {
        if (h < groups) out.insert(h);
      }
    }
    return out;
  }
  static std::set<std::uint64_t> meet(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
    std::set<std::uint64_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.begin()));
    return out;
  }
  std::string completion(std::optional<std::uint64_t> q, const std::optional<std::set<std::uint64_t>>& d) const {
    if (!q) return "dead";
    std::string out = d && !d->empty() ? "D[" : "[";
    for (std::uint64_t g : future(*q)) {
      if (!d || !d->count(g)) out += std::to_string(g) + ",";
    }
    return out + "]";
  }

  struct Run {
    std::optional<std::uint64_t> final_state;
    std::vector<std::pair<std::uint64_t, std::size_t>> pairs;
  };
  Run run(const std::string& t, std::size_t p) const {
    Run r;
    std::uint64_t q = view.start_state;
    std::vector<std::uint64_t> touched;
    std::map<std::uint64_t, std::size_t> last;
    for (std::uint64_t g : matched(q)) {
      if (!last.count(g)) touched.push_back(g);
      last[g] = 0;
    }
    bool ok = true;
    for (std::size_t k = 1; p + k <= t.size(); ++k) {
      if (future(q).empty()) { ok = false; break; }
      const std::uint32_t next = step(q, t[p + k - 1]);
      if (next == kNone) { ok = false; break; }
      q = next;
      for (std::uint64_t g : matched(q)) {
        if (!last.count(g)) touched.push_back(g);
        last[g] = k;
      }
    }
    if (ok && future(q).empty()) ok = false;
    if (ok) r.final_state = q;
    for (std::uint64_t g : touched) {
      if (last[g] >= 1) r.pairs.emplace_back(g, p + last[g]);
    }
    return r;
  }

  // One token's observation from every state of the batch: the disallowed
  // set of a position meets the follows of every group any batch state
  // matched last there.
  std::vector<std::string> observe_row(const std::string& t, const std::vector<std::uint64_t>& batch) const {
    std::vector<std::map<std::uint64_t, std::size_t>> lasts;
    std::vector<std::optional<std::uint64_t>> finals;
    for (std::uint64_t s : batch) {
      std::map<std::uint64_t, std::size_t> last;
      std::optional<std::uint64_t> q = s;
      if (future(s).empty()) q.reset();
      for (std::size_t k = 1; q && k <= t.size(); ++k) {
        const std::uint32_t next = step(*q, t[k - 1]);
        if (next == kNone) { q.reset(); break; }
        q = next;
        for (std::uint64_t g : matched(*q)) last[g] = k;
        if (future(*q).empty()) q.reset();
      }
      lasts.push_back(last);
      finals.push_back(q);
    }
    // Suffix runs from every target position and every position they reach.
    std::map<std::size_t, std::optional<std::set<std::uint64_t>>> d;
    std::map<std::size_t, Run> runs;
    std::vector<std::size_t> work;
    for (const auto& last : lasts) {
      for (const auto& [g, p] : last) {
        if (p >= t.size()) continue;
        d[p] = d[p] ? meet(*d[p], dis(g)) : dis(g);
        if (!runs.count(p)) { runs[p] = {}; work.push_back(p); }
      }
    }
    for (std::size_t w = 0; w < work.size(); ++w) {
      runs[work[w]] = run(t, work[w]);
      for (const auto& [g, p2] : runs[work[w]].pairs) {
        if (p2 < t.size() && !runs.count(p2)) { runs[p2] = {}; work.push_back(p2); }
      }
    }
    for (auto& [p, r] : runs) {
      for (const auto& [g, p2] : r.pairs) {
        if ((d[p] && d[p]->count(g)) || p2 >= t.size()) continue;
        d[p2] = d[p2] ? meet(*d[p2], dis(g)) : dis(g);
      }
    }
    std::map<std::size_t, std::string> rest;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      const auto& [p, r] = *it;
      std::string text = completion(r.final_state, d[p]) + "{";
      for (const auto& [g, p2] : r.pairs) {
        if (d[p] && d[p]->count(g)) continue;
        text += std::to_string(g) + ":" + (p2 >= t.size() ? std::string("end") : rest[p2]) + ";";
      }
      rest[p] = text + "}";
    }
    std::vector<std::string> row;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::string out = completion(finals[i], std::nullopt);
      if (!lasts[i].empty()) {
        out += "<";
        for (const auto& [g, p] : lasts[i]) out += std::to_string(g) + "=" + (p >= t.size() ? std::string("end") : rest[p]) + ";";
        out += ">";
      }
      row.push_back(out);
    }
    return row;
  }
};

inline TokenClasses brute_classes(const Fixture& f) {
  Brute brute{f.view, f.disallowed, f.filter, vocab_equiv::dfa_num_groups(f.view.states)};
  std::map<std::vector<std::string>, std::vector<std::uint32_t>> by_row;
  for (std::uint32_t t = 0; t < f.tokens.size(); ++t) {
    by_row[brute.observe_row(f.tokens[t], f.states)].push_back(t);
  }
  TokenClasses out;
  for (auto& [row, members] : by_row) out.insert(members);
  if (f.tokens.empty()) out.insert(std::vector<std::uint32_t>{});
  return out;
}

}  // namespace quenlor::terminal_dwa::vocab_brute_force

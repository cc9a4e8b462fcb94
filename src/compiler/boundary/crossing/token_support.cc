// The crossing token supports: a byte-trie walk over the candidate tokens
// with one frontier per byte, an own side (no foreign terminal completed
// inside the token yet) and a crossed side (one was).
#include "compiler/boundary/crossing/token_support.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_token_support {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::size_t words_for(std::size_t bits) { return (bits + 63) / 64; }

bool is_foreign(std::span<const std::uint32_t> owners, std::uint32_t component, std::uint32_t terminal) {
  return terminal >= owners.size() || owners[terminal] != component;
}

// Sorted duplicate-free union of a sorted list and the sorted reset states.
void merge_sorted(lexer::StateList& list, const lexer::StateList& resets) {
  lexer::StateList out;
  out.reserve(list.size() + resets.size());
  std::set_union(list.begin(), list.end(), resets.begin(), resets.end(), std::back_inserter(out));
  list = std::move(out);
}

bool all_below(const lexer::StateList& list, std::uint32_t n) {
  return std::all_of(list.begin(), list.end(), [n](std::uint32_t s) { return s < n; });
}

}  // namespace

// ---- Follow masks.

FollowMasks::FollowMasks(std::size_t terminals, std::optional<std::uint64_t> max_total_words)
    : words_(words_for(terminals)), max_total_words_(max_total_words) {
  std::vector<std::uint64_t> full(words_, ~std::uint64_t{0});
  if (terminals % 64 != 0) full.back() = (std::uint64_t{1} << (terminals % 64)) - 1;
  std::vector<std::uint64_t> empty(words_, 0);
  index_.emplace(empty, 0);
  masks_.push_back(std::move(empty));
  // With no terminals the full mask is the empty one; id 1 still names it.
  index_.emplace(full, 1);
  masks_.push_back(std::move(full));
}

std::optional<std::uint32_t> FollowMasks::intern(std::vector<std::uint64_t> words) {
  words.resize(words_, 0);
  if (auto it = index_.find(words); it != index_.end()) return it->second;
  if (masks_.size() >= kMaxMasks) return std::nullopt;
  if (max_total_words_ && (masks_.size() + 1) * words_ > *max_total_words_) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(masks_.size());
  index_.emplace(words, id);
  masks_.push_back(std::move(words));
  return id;
}

std::optional<std::uint32_t> FollowMasks::join(std::uint32_t a, std::uint32_t b) {
  if (a == 1 || b == 0 || a == b) return a;
  if (a == 0 || b == 1) return b;
  const std::uint64_t key = a < b ? (std::uint64_t{a} << 32 | b) : (std::uint64_t{b} << 32 | a);
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  const std::vector<std::uint64_t>& x = words(a);
  const std::vector<std::uint64_t>& y = words(b);
  std::vector<std::uint64_t> u(words_);
  for (std::size_t k = 0; k < words_; ++k) u[k] = x[k] | y[k];
  const std::optional<std::uint32_t> id = intern(std::move(u));
  if (id && memo_.size() < kMaxJoinMemo) memo_.emplace(key, *id);
  return id;
}

const std::vector<std::uint64_t>& FollowMasks::words(std::uint32_t id) const {
  QUENLOR_INVARIANT(id < masks_.size(), "follow mask id beyond the interned masks");
  return masks_[id];
}

bool FollowMasks::contains(std::uint32_t id, std::uint32_t terminal) const {
  const std::vector<std::uint64_t>& w = words(id);
  QUENLOR_INVARIANT(terminal / 64 < w.size(), "follow mask word beyond the interned masks");
  return (w[terminal / 64] >> (terminal % 64)) & 1;
}

bool FollowMasks::meets(std::uint32_t id, std::span<const std::uint64_t> other) const {
  const std::vector<std::uint64_t>& w = words(id);
  const std::size_t k = std::min(w.size(), other.size());
  for (std::size_t i = 0; i < k; ++i) {
    if (w[i] & other[i]) return true;
  }
  return false;
}

std::vector<bool> transparent_terminals(std::uint32_t terminals, std::optional<std::uint32_t> ignore_terminal,
                                        const base::BitSet* follow_transparent) {
  std::vector<bool> transparent(terminals, false);
  if (ignore_terminal && *ignore_terminal < terminals) transparent[*ignore_terminal] = true;
  if (follow_transparent) {
    for (std::uint64_t t : follow_transparent->iter_ones()) {
      if (t < terminals) transparent[t] = true;
    }
  }
  return transparent;
}

std::vector<std::uint64_t> follow_row_words(std::uint32_t m, const std::vector<bool>& transparent,
                                            const std::vector<std::uint64_t>& full,
                                            const std::map<std::uint32_t, base::BitSet>& disallowed,
                                            const std::map<std::uint32_t, base::BitSet>* extra_adjacency) {
  const auto terminals = static_cast<std::uint32_t>(transparent.size());
  std::vector<std::uint64_t> w = full;
  auto remove = [&](const base::BitSet& set) {
    for (std::uint64_t t : set.iter_ones()) {
      if (t < terminals) w[t / 64] &= ~(std::uint64_t{1} << (t % 64));
    }
  };
  if (!transparent[m]) {
    if (auto it = disallowed.find(m); it != disallowed.end()) remove(it->second);
    for (std::uint32_t t = 0; t < terminals; ++t) {
      if (transparent[t]) w[t / 64] |= std::uint64_t{1} << (t % 64);
    }
  }
  if (extra_adjacency) {
    if (auto it = extra_adjacency->find(m); it != extra_adjacency->end()) remove(it->second);
  }
  return w;
}

std::optional<std::vector<std::uint32_t>> terminal_follow_masks(
    FollowMasks& masks, std::uint32_t terminals, const std::map<std::uint32_t, base::BitSet>& disallowed,
    std::optional<std::uint32_t> ignore_terminal, const base::BitSet* follow_transparent,
    const std::map<std::uint32_t, base::BitSet>* extra_adjacency) {
  const std::vector<bool> transparent = transparent_terminals(terminals, ignore_terminal, follow_transparent);
  // A copy: interning below may move the stored masks.
  const std::vector<std::uint64_t> full = masks.words(1);
  std::vector<std::uint32_t> follow(terminals);
  for (std::uint32_t m = 0; m < terminals; ++m) {
    const std::optional<std::uint32_t> id =
        masks.intern(follow_row_words(m, transparent, full, disallowed, extra_adjacency));
    if (!id) return std::nullopt;
    follow[m] = *id;
  }
  return follow;
}

PreparedSupportTransitions::PreparedSupportTransitions(const lexer::Tokenizer& t,
                                                       const std::vector<std::uint32_t>& table)
    : epsilon(t.num_states()), tokenizer(&t), transitions(&table) {
  for (std::uint32_t s = 0; s < t.num_states(); ++s) epsilon[s] = t.state_has_epsilon_transitions(s);
}

// ---- Shared pieces.

std::optional<std::vector<std::size_t>> tokens_in_trie_order(const vocab::Vocab& vocab) {
  const vocab::VocabEntries& entries = vocab.entries();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    total += entries.bytes_at(i).size();
    if (total > kMaxTokenBytes) return std::nullopt;
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Entries are stored by ascending id, so a stable sort keeps id order on ties.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries.bytes_at(a) < entries.bytes_at(b); });
  return order;
}

std::optional<std::vector<std::string_view>> sorted_token_strings(const vocab::Vocab& vocab,
                                                                  std::size_t max_token_len) {
  std::vector<std::string_view> strings;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
    const std::string_view bytes = vocab.entries().bytes_at(i);
    if (bytes.empty() || bytes.size() > max_token_len) return std::nullopt;
    total += bytes.size();
    if (total > kMaxTokenBytes) return std::nullopt;
    strings.push_back(bytes);
  }
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  return strings;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t k = std::min(a.size(), b.size());
  std::size_t p = 0;
  while (p < k && a[p] == b[p]) ++p;
  return p;
}

lexer::StateList sorted_reset_states(const lexer::Tokenizer& tokenizer) {
  lexer::StateList resets = tokenizer.deterministic_reset_states();
  std::sort(resets.begin(), resets.end());
  resets.erase(std::unique(resets.begin(), resets.end()), resets.end());
  return resets;
}

bool plain_states_only(const lexer::Tokenizer& tokenizer) {
  if (!tokenizer.virtual_residuals().empty()) return false;
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    if (tokenizer.state_is_virtual_runtime(s)) return false;
  }
  return true;
}

namespace {

// The byte-trie walk both variants share: `push(byte)` steps the top
// frontier and reports false past a limit; `crossed()` reads the top.
template <typename Walk>
std::optional<std::vector<std::uint32_t>> walk_tokens(const vocab::Vocab& vocab, Walk& walk) {
  const std::optional<std::vector<std::size_t>> order = tokens_in_trie_order(vocab);
  if (!order) return std::nullopt;
  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<std::uint32_t> result;
  std::string_view previous;
  for (std::size_t index : *order) {
    const std::string_view bytes = entries.bytes_at(index);
    if (bytes.empty()) {
      result.push_back(entries.id_at(index));
      previous = bytes;
      continue;
    }
    const std::size_t p = common_prefix(bytes, previous);
    walk.truncate(p + 1);
    for (std::size_t i = p; i < bytes.size(); ++i) {
      if (!walk.push(static_cast<std::uint8_t>(bytes[i]))) return std::nullopt;
    }
    if (walk.crossed()) result.push_back(entries.id_at(index));
    previous = bytes;
  }
  std::sort(result.begin(), result.end());
  return result;
}

// `walk` (which fills `out`) from the frontier of the initial states, each
// entered as `entry(state)`: the tokens it finds crossing, with the widest
// frontier; none when it stops past a limit.
template <typename Walk, typename Entry>
std::optional<TokenSupport> support_from_initial(const vocab::Vocab& vocab, Walk& walk, const std::vector<bool>& initial,
                                                 Entry entry, TokenSupport& out) {
  typename Walk::Frontier root;
  for (std::uint32_t s = 0; s < initial.size(); ++s) {
    if (initial[s]) root.own.push_back(entry(s));
  }
  out.max_frontier = root.own.size();
  walk.stack.push_back(std::move(root));
  std::optional<std::vector<std::uint32_t>> tokens = walk_tokens(vocab, walk);
  if (!tokens) return std::nullopt;
  out.tokens = std::move(*tokens);
  return std::move(out);
}

// Reference flags per state.
constexpr std::uint8_t kOwnMatch = 1;
constexpr std::uint8_t kForeignMatch = 2;
constexpr std::uint8_t kFuture = 4;
constexpr std::uint8_t kForeignFuture = 8;

struct ReferenceWalk {
  struct Frontier {
    lexer::StateList own;
    lexer::StateList crossed_side;
    bool crossed = false;
  };
  const lexer::Tokenizer& tokenizer;
  const std::vector<std::uint8_t>& flags;
  const lexer::StateList& resets;
  std::uint32_t n;
  TokenSupport& stats;
  std::vector<Frontier> stack;

  void truncate(std::size_t depth) { stack.resize(depth); }
  bool crossed() const { return stack.back().crossed; }
  bool any(const lexer::StateList& list, std::uint8_t mask) const {
    return std::any_of(list.begin(), list.end(), [&](std::uint32_t s) { return (flags[s] & mask) != 0; });
  }
  bool push(std::uint8_t byte) {
    const Frontier& top = stack.back();
    stats.state_steps += top.own.size() + top.crossed_side.size();
    if (stats.state_steps > kMaxStateSteps) return false;
    Frontier next;
    next.own = tokenizer.step_all(top.own, byte);
    next.crossed_side = tokenizer.step_all(top.crossed_side, byte);
    if (!all_below(next.own, n) || !all_below(next.crossed_side, n)) return false;
    next.crossed = any(next.own, kForeignMatch | kForeignFuture) ||
                   any(next.crossed_side, kOwnMatch | kForeignMatch | kFuture);
    const bool own_restart = any(next.own, kOwnMatch);
    const bool crossed_restart = any(next.crossed_side, kOwnMatch | kForeignMatch) || any(next.own, kForeignMatch);
    if (own_restart) merge_sorted(next.own, resets);
    if (crossed_restart) merge_sorted(next.crossed_side, resets);
    ++stats.byte_prefixes;
    stats.max_frontier = std::max<std::uint64_t>(stats.max_frontier, next.own.size() + next.crossed_side.size());
    stack.push_back(std::move(next));
    return true;
  }
};

}  // namespace

std::optional<TokenSupport> crossing_token_support(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                   const std::vector<bool>& initial,
                                                   std::span<const std::uint32_t> owners, std::uint32_t component) {
  const std::uint32_t n = tokenizer.num_states();
  if (initial.size() != n || vocab.size() == 0 || !tokenizer.virtual_residuals().empty()) return std::nullopt;
  if (!tokens_in_trie_order(vocab)) return std::nullopt;
  std::vector<std::uint8_t> flags(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (tokenizer.state_is_virtual_runtime(s)) return std::nullopt;
    for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) {
      flags[s] |= is_foreign(owners, component, t) ? kForeignMatch : kOwnMatch;
    }
    for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) {
      flags[s] |= kFuture;
      if (is_foreign(owners, component, static_cast<std::uint32_t>(t))) flags[s] |= kForeignFuture;
    }
  }
  const lexer::StateList resets = sorted_reset_states(tokenizer);
  TokenSupport out;
  ReferenceWalk walk{tokenizer, flags, resets, n, out, {}};
  return support_from_initial(vocab, walk, initial, [](std::uint32_t s) { return s; }, out);
}

namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (state, mask id), by state

struct FollowWalk {
  struct Frontier {
    Pairs own;
    Pairs crossed_side;
    bool crossed = false;
  };
  const lexer::Tokenizer& tokenizer;
  const PreparedSupportTransitions* prepared;
  FollowMasks& masks;
  const std::vector<std::uint32_t>& follow;
  const std::vector<bool>& foreign;
  const std::vector<std::uint64_t>& foreign_words;
  const std::vector<std::uint32_t>& rep;
  const std::vector<std::uint32_t>& foreign_future;
  const std::vector<std::uint64_t>& future_words;  // n x W
  const lexer::StateList& resets;
  std::uint32_t n;
  std::size_t words;
  TokenSupport& stats;
  std::vector<Frontier> stack;
  std::vector<std::uint32_t> row;
  std::vector<std::uint32_t> touched;

  void truncate(std::size_t depth) { stack.resize(depth); }
  bool crossed() const { return stack.back().crossed; }
  std::span<const std::uint64_t> future(std::uint32_t s) const {
    return std::span<const std::uint64_t>(future_words).subspan(std::size_t{s} * words, words);
  }

  // Targets of one state by one byte, through the prepared table when
  // neither end has epsilon moves.
  lexer::StateList targets(std::uint32_t p, std::uint8_t byte) const {
    if (prepared != nullptr && !prepared->epsilon[p]) {
      const std::size_t cell = std::size_t{p} * 256 + byte;
      QUENLOR_INVARIANT(cell < prepared->transitions->size(), "prepared support transition cell beyond the table");
      const std::uint32_t t = (*prepared->transitions)[cell];
      if (t == kNone) return {};
      QUENLOR_INVARIANT(t < prepared->epsilon.size(), "prepared support transition target beyond the table");
      if (!prepared->epsilon[t]) return lexer::StateList{t};
    }
    const std::uint32_t source[1] = {p};
    return tokenizer.step_all(source, byte);
  }

  bool survives(std::uint32_t t, std::uint32_t m) const {
    if (masks.contains(m, rep[t]) || masks.meets(m, future(t))) return true;
    for (std::uint32_t u : tokenizer.matched_terminals_slice(t)) {
      if (masks.contains(m, u)) return true;
    }
    return false;
  }

  // One side: step its pairs, join masks per target state, then read the
  // targets in ascending order. `a` and `b` gather the follow masks of own
  // and of foreign (or after-crossing) completions.
  bool step_side(const Pairs& side, bool crossed_side, std::uint8_t byte, Frontier& next, std::uint32_t& a,
                 std::uint32_t& b) {
    for (const auto& [p, m] : side) {
      if (++stats.state_steps > kMaxStateSteps) return false;
      for (std::uint32_t t : targets(p, byte)) {
        if (t >= n) return false;
        if (rep[t] == kNone || !survives(t, m)) continue;
        if (row[t] == 0) touched.push_back(t);
        const std::optional<std::uint32_t> joined = masks.join(row[t], m);
        if (!joined) return false;
        row[t] = *joined;
      }
    }
    std::sort(touched.begin(), touched.end());
    Pairs& out = crossed_side ? next.crossed_side : next.own;
    bool ok = true;
    for (std::uint32_t s : touched) {
      const std::uint32_t m = row[s];
      row[s] = 0;
      if (!ok) continue;
      if (crossed_side) {
        next.crossed = true;
      } else if (!next.crossed) {
        const bool quick = foreign_future[s] != kNone && masks.contains(m, foreign_future[s]);
        if (quick) {
          next.crossed = true;
        } else {
          const std::vector<std::uint64_t>& mw = masks.words(m);
          const std::span<const std::uint64_t> fw = future(s);
          for (std::size_t k = 0; k < words && !next.crossed; ++k) {
            if (mw[k] & fw[k] & foreign_words[k]) next.crossed = true;
          }
        }
      }
      for (std::uint32_t u : tokenizer.matched_terminals_slice(s)) {
        if (!masks.contains(m, u)) continue;
        std::optional<std::uint32_t> joined;
        if (crossed_side || foreign[u]) {
          next.crossed = true;
          joined = masks.join(b, follow[u]);
          if (joined) b = *joined;
        } else {
          joined = masks.join(a, follow[u]);
          if (joined) a = *joined;
        }
        if (!joined) ok = false;
      }
      out.emplace_back(s, m);
    }
    touched.clear();
    return ok;
  }

  bool merge_resets(Pairs& side, std::uint32_t mask) {
    if (mask == 0) return true;
    Pairs merged;
    merged.reserve(side.size() + resets.size());
    std::size_t i = 0;
    for (std::uint32_t r : resets) {
      if (r >= n) return false;
      while (i < side.size() && side[i].first < r) merged.push_back(side[i++]);
      if (i < side.size() && side[i].first == r) {
        const std::optional<std::uint32_t> joined = masks.join(side[i].second, mask);
        if (!joined) return false;
        merged.emplace_back(r, *joined);
        ++i;
      } else {
        merged.emplace_back(r, mask);
      }
    }
    while (i < side.size()) merged.push_back(side[i++]);
    side = std::move(merged);
    return true;
  }

  bool push(std::uint8_t byte) {
    const Frontier& top = stack.back();
    Frontier next;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (!step_side(top.own, false, byte, next, a, b)) return false;
    if (!step_side(top.crossed_side, true, byte, next, a, b)) return false;
    if (!merge_resets(next.own, a) || !merge_resets(next.crossed_side, b)) return false;
    ++stats.byte_prefixes;
    stats.max_frontier = std::max<std::uint64_t>(stats.max_frontier, next.own.size() + next.crossed_side.size());
    stack.push_back(std::move(next));
    return true;
  }
};

}  // namespace

std::optional<TokenSupport> crossing_token_support_with_prepared_transitions(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::vector<bool>& initial,
    std::span<const std::uint32_t> owners, std::uint32_t component,
    const std::map<std::uint32_t, base::BitSet>& disallowed, std::optional<std::uint32_t> ignore_terminal,
    const base::BitSet* follow_transparent, const std::map<std::uint32_t, base::BitSet>* extra_adjacency,
    const PreparedSupportTransitions* prepared) {
  QUENLOR_INVARIANT(prepared == nullptr || prepared->tokenizer == &tokenizer,
                    "prepared support transitions belong to another tokenizer");
  const std::uint32_t n = tokenizer.num_states();
  const std::uint32_t terminals = tokenizer.num_terminals();
  if (initial.size() != n || terminals == 0 || !tokenizer.virtual_residuals().empty()) return std::nullopt;
  if (!tokens_in_trie_order(vocab)) return std::nullopt;
  if (prepared != nullptr) {
    QUENLOR_INVARIANT(prepared->epsilon.size() == n && prepared->transitions->size() == std::size_t{n} * 256,
                      "prepared support transitions do not fit the tokenizer");
  }
  FollowMasks masks(terminals);
  const std::optional<std::vector<std::uint32_t>> follow =
      terminal_follow_masks(masks, terminals, disallowed, ignore_terminal, follow_transparent, extra_adjacency);
  if (!follow) return std::nullopt;
  const std::size_t words = words_for(terminals);
  std::vector<bool> foreign(terminals);
  std::vector<std::uint64_t> foreign_words(words, 0);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    foreign[t] = is_foreign(owners, component, t);
    if (foreign[t]) foreign_words[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  std::vector<std::uint32_t> rep(n, kNone);
  std::vector<std::uint32_t> foreign_future(n, kNone);
  std::vector<std::uint64_t> future_words(std::size_t{n} * words, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (tokenizer.state_is_virtual_runtime(s)) return std::nullopt;
    const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_slice(s);
    for (std::uint32_t u : matched) QUENLOR_INVARIANT(u < terminals, "matched terminal beyond the terminal count");
    if (!matched.empty()) rep[s] = *std::min_element(matched.begin(), matched.end());
    for (std::uint64_t t : tokenizer.state_futures(s).iter_ones()) {
      if (t >= terminals) continue;
      future_words[std::size_t{s} * words + t / 64] |= std::uint64_t{1} << (t % 64);
      if (rep[s] == kNone) rep[s] = static_cast<std::uint32_t>(t);
      if (foreign_future[s] == kNone && foreign[t]) foreign_future[s] = static_cast<std::uint32_t>(t);
    }
  }
  const lexer::StateList resets = sorted_reset_states(tokenizer);
  TokenSupport out;
  FollowWalk walk{tokenizer, prepared, masks, *follow, foreign, foreign_words, rep, foreign_future, future_words,
                  resets, n, words, out, {}, std::vector<std::uint32_t>(n, 0), {}};
  return support_from_initial(vocab, walk, initial, [](std::uint32_t s) { return std::make_pair(s, 1u); }, out);
}

}  // namespace quenlor::compiler::boundary_token_support

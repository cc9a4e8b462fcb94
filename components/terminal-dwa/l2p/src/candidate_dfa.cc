// The exact two-plus test. Phases: the byte-pair table of the candidates
// (which splits can be boundaries at all), the tokenizer choice, the witness
// probe (a few splits per pair, to answer at once when every candidate
// shows), the suffix masks of the viable splits (what a lexeme starting
// after the split can be), and the combine, which walks each token from its
// start, finds what ends at each viable split and pairs it with the split's
// suffix mask under the follow relation. The combine has several routes;
// all give the same two-plus row.
#include "quenlor/terminal_dwa/candidate_dfa.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {

using base::BitSet;
using lexer::Tokenizer;
using base::U8Set;

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFF;

void sort_states(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

// ---- Candidate prefix powerset.

FlatTransitionView FlatTransitionView::byte_major(std::span<const std::uint32_t> table, std::uint32_t states) {
  if (table.size() != std::size_t{states} * 256) return {};
  return {table.data(), states};
}

std::size_t CandidatePrefixPowerset::ListHash::operator()(const std::vector<std::uint32_t>& list) const noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ list.size();
  for (std::uint32_t v : list) {
    h ^= v;
    h *= 0x100000001B3ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

CandidatePrefixPowerset::CandidatePrefixPowerset(const Tokenizer& tokenizer, std::size_t words,
                                                 const std::vector<std::uint32_t>* remap,
                                                 const std::array<ByteTransitions, 256>* by_byte,
                                                 FlatTransitionView flat)
    : tokenizer_(tokenizer),
      words_(words),
      state_words_((static_cast<std::size_t>(tokenizer.num_states()) + 63) / 64),
      remap_(remap),
      by_byte_(by_byte),
      flat_(flat) {
  const std::uint32_t states = tokenizer.num_states();
  if (std::size_t{states} * 2 * words_ <= kMaxStateRowWords) {
    row_states_ = states;
    // Uninitialised: a row is zeroed when first filled, so the pages of
    // states no step meets are never written.
    state_rows_.reset(new std::uint64_t[std::size_t{states} * 2 * words_]);
    state_rows_ready_.assign(states, 0);
  }
  if (tokenizer.has_epsilon_transitions()) {
    closures_ = tokenizer.all_singleton_epsilon_closures();
    marks_.assign(states, 0);
  }
  std::vector<std::uint32_t> initial;
  for (std::uint32_t s = 0; s < states; ++s) {
    const BitSet& futures = tokenizer.state_futures(s);
    bool candidate = false;
    if (remap_ == nullptr) {
      candidate = !futures.is_empty();
    } else {
      for (std::uint64_t t : futures.iter()) {
        if (t < remap_->size() && (*remap_)[t] != kNone) {
          candidate = true;
          break;
        }
      }
    }
    if (candidate) initial.push_back(s);
  }
  initial_ = intern(std::move(initial));
}

void CandidatePrefixPowerset::add_terminals(const BitSet& terminals, std::span<std::uint64_t> row) const {
  for (std::uint64_t t : terminals.iter()) {
    std::uint64_t c = t;
    if (remap_ != nullptr) {
      if (t >= remap_->size() || (*remap_)[t] == kNone) continue;
      c = (*remap_)[t];
    }
    if (c / 64 < row.size()) row[c / 64] |= std::uint64_t{1} << (c % 64);
  }
}

const std::uint64_t* CandidatePrefixPowerset::state_rows(std::uint32_t s) {
  std::uint64_t* rows = state_rows_.get() + std::size_t{s} * 2 * words_;
  if (!state_rows_ready_[s]) {
    std::fill_n(rows, 2 * words_, std::uint64_t{0});
    add_terminals(tokenizer_.state_finalizers(s), std::span<std::uint64_t>(rows, words_));
    add_terminals(tokenizer_.state_futures(s), std::span<std::uint64_t>(rows + words_, words_));
    state_rows_ready_[s] = 1;
  }
  return rows;
}

// A step from a large set meets thousands of targets: those are sorted
// through a bit row over the tokenizer's states, read back in one pass over
// its words. Ids past the row (a virtual runtime's states) follow, sorted.
void CandidatePrefixPowerset::sort_members(std::vector<std::uint32_t>& states) {
  if (states.size() < 32 || states.size() * 4 < state_words_) {
    sort_states(states);
    return;
  }
  if (sort_bits_.empty()) sort_bits_.assign(state_words_, 0);
  const std::uint64_t limit = std::uint64_t{state_words_} * 64;
  std::vector<std::uint32_t> beyond;
  for (std::uint32_t s : states) {
    if (s < limit) {
      sort_bits_[s / 64] |= std::uint64_t{1} << (s % 64);
    } else {
      beyond.push_back(s);
    }
  }
  states.clear();
  for (std::size_t w = 0; w < state_words_; ++w) {
    for (std::uint64_t bits = sort_bits_[w]; bits != 0; bits &= bits - 1) {
      states.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
    sort_bits_[w] = 0;
  }
  sort_states(beyond);
  states.insert(states.end(), beyond.begin(), beyond.end());
}

std::uint32_t CandidatePrefixPowerset::intern(std::vector<std::uint32_t> states) {
  if (states.empty()) return kDead;
  sort_members(states);
  return intern_sorted(std::move(states));
}

std::uint32_t CandidatePrefixPowerset::intern_sorted(std::vector<std::uint32_t> states) {
  if (auto it = ids_.find(states); it != ids_.end()) return it->second;
  QUENLOR_INVARIANT(members_.size() < kUnknown, "candidate prefix powerset exceeds u32 state ids");
  const auto id = static_cast<std::uint32_t>(members_.size());
  ids_.emplace(states, id);
  matched_.resize(matched_.size() + words_, 0);
  future_.resize(future_.size() + words_, 0);
  const std::span<std::uint64_t> matched(matched_.data() + std::size_t{id} * words_, words_);
  const std::span<std::uint64_t> future(future_.data() + std::size_t{id} * words_, words_);
  for (std::uint32_t s : states) {
    if (s < row_states_) {
      const std::uint64_t* rows = state_rows(s);
      for (std::size_t k = 0; k < words_; ++k) {
        matched[k] |= rows[k];
        future[k] |= rows[words_ + k];
      }
      continue;
    }
    add_terminals(tokenizer_.state_finalizers(s), matched);
    add_terminals(tokenizer_.state_futures(s), future);
  }
  if (by_byte_ != nullptr) {
    member_bits_.resize(member_bits_.size() + state_words_, 0);
    std::uint64_t* bits = member_bits_.data() + std::size_t{id} * state_words_;
    for (std::uint32_t s : states) {
      if (s / 64 < state_words_) bits[s / 64] |= std::uint64_t{1} << (s % 64);
    }
  }
  states.shrink_to_fit();
  members_.push_back(std::move(states));
  transitions_.emplace_back();
  transitions_.back().fill(kUnknown);
  return id;
}

std::uint32_t CandidatePrefixPowerset::step(std::uint32_t id, std::uint8_t byte) {
  if (id == kDead) return kDead;
  if (const std::uint32_t known = transitions_[id][byte]; known != kUnknown) return known;
  const std::vector<std::uint32_t>& from = members_[id];
  std::vector<std::uint32_t> targets;
  if (by_byte_ != nullptr && (*by_byte_)[byte].size() < from.size()) {
    const std::uint64_t* bits = member_bits_.data() + std::size_t{id} * state_words_;
    for (const auto& [source, target] : (*by_byte_)[byte]) {
      if (source / 64 < state_words_ && ((bits[source / 64] >> (source % 64)) & 1) != 0) targets.push_back(target);
    }
  } else if (flat_.table != nullptr) {
    const std::uint32_t* column = flat_.table + std::size_t{byte} * flat_.states;
    for (std::uint32_t s : from) {
      const std::uint32_t t = s < flat_.states ? column[s] : tokenizer_.get_transition(s, byte);
      if (t != kNone) targets.push_back(t);
    }
  } else {
    for (std::uint32_t s : from) {
      if (const std::uint32_t t = tokenizer_.get_transition(s, byte); t != kNone) targets.push_back(t);
    }
  }
  if (closures_ != nullptr) {
    if (generation_ == 0xFFFFFFFF) {
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 1;
    } else {
      ++generation_;
    }
    std::vector<std::uint32_t> closed;
    for (std::uint32_t t : targets) {
      for (std::uint32_t u : closures_->index(t)) {
        if (u < marks_.size()) {
          if (marks_[u] == generation_) continue;
          marks_[u] = generation_;
        }
        closed.push_back(u);
      }
    }
    targets = std::move(closed);
  }
  std::uint32_t target = kDead;
  if (!targets.empty()) {
    sort_members(targets);
    target = intern_sorted(std::move(targets));
  }
  transitions_[id][byte] = target;
  return target;
}

namespace {

// ---- The test's own structures.

struct Split {
  std::uint32_t token;     // token index (ascending id order)
  std::uint32_t position;  // p: the prefix is b[0..p]
  std::uint64_t mask;
};

void sort_splits(std::vector<Split>& list) {
  std::sort(list.begin(), list.end(), [](const Split& a, const Split& b) {
    return a.token != b.token ? a.token < b.token : a.position < b.position;
  });
}

bool any_bits(std::span<const std::uint64_t> row) {
  return std::any_of(row.begin(), row.end(), [](std::uint64_t w) { return w != 0; });
}

// Continuations of the dense per-token scan: per tokenizer state the
// candidates a lexeme begun at an inner boundary may still be.
struct DenseWordContinuations {
  std::vector<std::uint64_t> masks;
  std::vector<std::uint32_t> active;

  explicit DenseWordContinuations(std::size_t states) : masks(states, 0) {}
  void add(std::uint32_t s, std::uint64_t m) {
    if (masks[s] == 0) active.push_back(s);
    masks[s] |= m;
  }
  void clear() {
    for (std::uint32_t s : active) masks[s] = 0;
    active.clear();
  }
};

// Everything the suffix and combine phases read.
struct Context {
  std::size_t n = 0;
  std::size_t W = 1;
  std::vector<std::uint32_t> terms;  // candidate index -> terminal id
  std::vector<std::uint64_t> follow;  // n rows of W words
  std::vector<std::uint64_t> all_row;
  std::array<U8Set, 256> table{};
  std::vector<std::string_view> tokens;
  std::vector<std::uint32_t> token_ids;
  std::span<const std::uint64_t> offsets;  // tokens + 1: the pair index's, else own_offsets
  std::vector<std::uint64_t> own_offsets;
  std::uint64_t total_splits = 0;
  const VocabAdjacentPairIndex* index = nullptr;
  // Dense route: the subset tokenizer's flat table, byte-major (the target
  // of state s on byte b at b * flat_states + s, as the powerset reads it
  // too), and its rows.
  bool dense = false;
  std::vector<std::uint32_t> flat;
  std::uint32_t flat_states = 0;
  std::vector<std::uint64_t> state_matched;
  std::vector<std::uint64_t> state_future;
  std::uint32_t dense_states = 0;
  // Powerset (prefixes on both routes, suffixes on the powerset route).
  CandidatePrefixPowerset* powerset = nullptr;
  std::uint32_t boundary_start = CandidatePrefixPowerset::kDead;
  // Prefix trie node states, when present (W = 1).
  const VocabSplitTrie* prefix_trie = nullptr;
  std::vector<std::uint32_t> prefix_node_state;

  bool viable(std::string_view b, std::size_t p) const {
    return table[static_cast<std::uint8_t>(b[p])].contains(static_cast<std::uint8_t>(b[p + 1]));
  }
  std::optional<std::size_t> last_viable(std::string_view b) const {
    if (b.size() < 2) return std::nullopt;
    for (std::size_t p = b.size() - 1; p-- > 0;) {
      if (viable(b, p)) return p;
    }
    return std::nullopt;
  }
  std::span<const std::uint64_t> follow_row(std::size_t i) const {
    return std::span<const std::uint64_t>(follow).subspan(i * W, W);
  }
  // Rows of a suffix-side state: a subset tokenizer state (dense) or a
  // powerset state.
  std::span<const std::uint64_t> matched_of(std::uint32_t s) const {
    return dense ? std::span<const std::uint64_t>(state_matched).subspan(std::size_t{s} * W, W)
                 : powerset->matched_row(s);
  }
  std::span<const std::uint64_t> future_of(std::uint32_t s) const {
    return dense ? std::span<const std::uint64_t>(state_future).subspan(std::size_t{s} * W, W)
                 : powerset->future_row(s);
  }
  std::uint32_t suffix_start() const { return dense ? 0 : boundary_start; }
  std::uint32_t dense_step(std::uint32_t s, std::uint8_t byte) const {
    return flat[std::size_t{byte} * flat_states + s];
  }
  // Dense steps are read-only (safe on any thread); powerset steps are not.
  std::uint32_t suffix_step(std::uint32_t s, std::uint8_t byte) const {
    if (dense) return dense_step(s, byte);
    return powerset->step(s, byte);
  }
  // The suffix mask of the text after a split, into `out` (W words).
  void suffix_mask(std::string_view suffix, std::span<std::uint64_t> out) const {
    std::fill(out.begin(), out.end(), 0);
    std::uint32_t s = suffix_start();
    if (s == kNone) return;
    for (char c : suffix) {
      if (!any_bits(future_of(s))) return;
      const std::uint32_t t = suffix_step(s, static_cast<std::uint8_t>(c));
      if (t == kNone) return;
      s = t;
      const auto m = matched_of(s);
      for (std::size_t k = 0; k < W; ++k) out[k] |= m[k];
    }
    const auto f = future_of(s);
    for (std::size_t k = 0; k < W; ++k) out[k] |= f[k];
  }
  std::uint64_t suffix_mask1(std::string_view suffix) const {
    std::uint64_t m = 0;
    suffix_mask(suffix, std::span<std::uint64_t>(&m, 1));
    return m;
  }
};

// ---- Combine (two-plus rows from prefix states and suffix masks).

struct CombineResult {
  std::vector<std::uint64_t> two_plus;
  std::uint64_t split_checks = 0;
  std::uint64_t allowed_pairs = 0;
};

struct SmallMaskTables {
  std::vector<std::uint64_t> unions;
  std::vector<std::uint64_t> inverse;
  std::uint64_t all = 0;
};

// unions[m]: the candidates some member of m may be followed by;
// inverse[m]: those that may be followed by some member of m. Both are
// unions over m's members, so each entry is its parent's (m without its
// lowest member) and one row: of the follow matrix, or of its transpose.
SmallMaskTables build_small_mask_tables(const Context& ctx) {
  SmallMaskTables t;
  const std::size_t n = ctx.n;
  const std::size_t size = std::size_t{1} << n;
  t.all = size - 1;
  std::vector<std::uint64_t> followed_by(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint64_t bits = ctx.follow[i] & t.all; bits != 0; bits &= bits - 1) {
      followed_by[static_cast<std::size_t>(std::countr_zero(bits))] |= std::uint64_t{1} << i;
    }
  }
  t.unions.assign(size, 0);
  t.inverse.assign(size, 0);
  for (std::size_t m = 1; m < size; ++m) {
    const auto low = static_cast<std::size_t>(std::countr_zero(m));
    t.unions[m] = t.unions[m & (m - 1)] | ctx.follow[low];
    t.inverse[m] = t.inverse[m & (m - 1)] | followed_by[low];
  }
  return t;
}

// One pair step: L ends at the split, R may start after it. Fills `next`
// with the candidates that begin a lexeme right after the split.
struct PairStepper {
  const Context& ctx;
  const SmallMaskTables* small;  // W = 1 and witnesses off only
  std::vector<std::optional<TerminalBoundaryWitness>>* witnesses;  // candidate-index slots, when recording
  std::vector<std::uint64_t> scratch;

  PairStepper(const Context& c, const SmallMaskTables* s, std::vector<std::optional<TerminalBoundaryWitness>>* w)
      : ctx(c), small(s), witnesses(w), scratch(c.W, 0) {}

  // W = 1 without witnesses.
  std::uint64_t step1(std::uint64_t L, std::uint64_t R, std::uint64_t& two_plus, CombineResult& r) const {
    ++r.split_checks;
    if (small != nullptr) {
      L &= small->all;
      R &= small->all;
      const std::uint64_t next = R & small->unions[L];
      r.allowed_pairs += static_cast<std::uint64_t>(std::popcount(next));
      two_plus |= next | (L & small->inverse[R]);
      return next;
    }
    std::uint64_t next = 0;
    for (std::uint64_t bits = L; bits != 0; bits &= bits - 1) {
      const int l = std::countr_zero(bits);
      const std::uint64_t e = R & ctx.follow[static_cast<std::size_t>(l)];
      if (e == 0) continue;
      r.allowed_pairs += static_cast<std::uint64_t>(std::popcount(e));
      two_plus |= e | (std::uint64_t{1} << l);
      next |= e;
    }
    return next;
  }

  // Any W, recording witnesses when on; `next` gets W words.
  void step(std::span<const std::uint64_t> L, std::span<const std::uint64_t> R, std::span<std::uint64_t> two_plus,
            std::span<std::uint64_t> next, std::size_t token, std::size_t p, CombineResult& r) {
    if (ctx.W == 1 && witnesses == nullptr) {
      next[0] = step1(L[0], R[0], two_plus[0], r);
      return;
    }
    ++r.split_checks;
    std::optional<WitnessContext> w;
    if (witnesses != nullptr) {
      w = WitnessContext{witnesses, ctx.token_ids[token], ctx.tokens[token], static_cast<std::uint32_t>(p + 1)};
    }
    r.allowed_pairs += accumulate_terminal_path_boundaries(L, R, ctx.follow, ctx.W, static_cast<std::uint32_t>(ctx.n),
                                                           two_plus, next, w ? &*w : nullptr);
  }
};

// Continuation list of the general and sparse routes.
struct ContinuationList {
  std::size_t W;
  std::vector<std::uint32_t> states;
  std::vector<std::uint64_t> rows;

  void clear() {
    states.clear();
    rows.clear();
  }
  void add(std::uint32_t s, std::span<const std::uint64_t> m) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] != s) continue;
      for (std::size_t k = 0; k < W; ++k) rows[i * W + k] |= m[k];
      return;
    }
    states.push_back(s);
    rows.insert(rows.end(), m.begin(), m.end());
  }
  // Steps every continuation by `byte`, ORs what completes into L, drops
  // those no candidate is left for.
  void advance(const Context& ctx, std::uint8_t byte, std::span<std::uint64_t> L) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const std::uint32_t t = ctx.suffix_step(states[i], byte);
      if (t == kNone) continue;
      const auto matched = ctx.matched_of(t);
      const auto future = ctx.future_of(t);
      bool alive = false;
      for (std::size_t k = 0; k < W; ++k) {
        const std::uint64_t m = rows[i * W + k];
        L[k] |= m & matched[k];
        rows[kept * W + k] = m & future[k];
        alive = alive || rows[kept * W + k] != 0;
      }
      if (alive) {
        states[kept] = t;
        ++kept;
      }
    }
    states.resize(kept);
    rows.resize(kept * W);
  }
};

// The prefix state reader of the sequential routes: the prefix trie's node
// states when present (W = 1), else the powerset stepped byte by byte.
struct PrefixWalker {
  const Context& ctx;
  bool use_trie;
  std::uint32_t state = CandidatePrefixPowerset::kDead;

  void start() { state = ctx.powerset->initial(); }
  // The state after b[0..p], given the state after b[0..p-1].
  std::uint32_t at(std::size_t token, std::string_view b, std::size_t p) {
    if (use_trie) {
      state = ctx.prefix_node_state[ctx.prefix_trie->split_node[ctx.offsets[token] + p]];
    } else {
      state = ctx.powerset->step(state, static_cast<std::uint8_t>(b[p]));
    }
    return state;
  }
};

struct CombineInputs {
  const Context& ctx;
  const std::vector<std::uint64_t>* dense_masks;  // total_splits x W
  const std::vector<Split>* groups;                // sparse groups (W = 1)
  const std::vector<std::uint8_t>* continuation_flags;  // per-token certificate
  const SmallMaskTables* small;
  std::vector<std::optional<TerminalBoundaryWitness>>* witnesses;
  bool profile;  // the combine steps' profile lines
};

bool follows_continuations(const CombineInputs& in, std::size_t token) {
  return in.continuation_flags == nullptr || (*in.continuation_flags)[token] != 0;
}

CombineResult combine_general(const CombineInputs& in) {
  const Context& ctx = in.ctx;
  const std::size_t W = ctx.W;
  CombineResult r{std::vector<std::uint64_t>(W, 0)};
  PairStepper stepper(ctx, in.small, in.witnesses);
  PrefixWalker prefix{ctx, ctx.prefix_trie != nullptr && W == 1};
  ContinuationList conts{W};
  std::vector<std::uint64_t> L(W), next(W);
  for (std::size_t k = 0; k < ctx.tokens.size(); ++k) {
    const std::string_view b = ctx.tokens[k];
    const std::optional<std::size_t> last = ctx.last_viable(b);
    if (!last) continue;
    const bool follow = follows_continuations(in, k);
    conts.clear();
    prefix.start();
    for (std::size_t p = 0; p <= *last; ++p) {
      const std::uint32_t ps = prefix.at(k, b, p);
      if (ps == CandidatePrefixPowerset::kDead) {
        std::fill(L.begin(), L.end(), 0);
      } else {
        const auto m = ctx.powerset->matched_row(ps);
        std::copy(m.begin(), m.end(), L.begin());
      }
      conts.advance(ctx, static_cast<std::uint8_t>(b[p]), L);
      const std::span<const std::uint64_t> R(in.dense_masks->data() + (ctx.offsets[k] + p) * W, W);
      if (!any_bits(L) || !any_bits(R)) continue;
      stepper.step(L, R, r.two_plus, next, k, p, r);
      if (follow && any_bits(next)) conts.add(ctx.suffix_start(), next);
    }
  }
  return r;
}

CombineResult combine_single_boundary(const CombineInputs& in) {
  const Context& ctx = in.ctx;
  CombineResult r{std::vector<std::uint64_t>(1, 0)};
  PairStepper stepper(ctx, in.small, nullptr);
  PrefixWalker prefix{ctx, ctx.prefix_trie != nullptr};
  for (std::size_t k = 0; k < ctx.tokens.size(); ++k) {
    const std::string_view b = ctx.tokens[k];
    const std::optional<std::size_t> last = ctx.last_viable(b);
    if (!last) continue;
    prefix.start();
    for (std::size_t p = 0; p <= *last; ++p) {
      const std::uint32_t ps = prefix.at(k, b, p);
      const std::uint64_t L = ps == CandidatePrefixPowerset::kDead ? 0 : ctx.powerset->matched_row(ps)[0];
      const std::uint64_t R = (*in.dense_masks)[ctx.offsets[k] + p];
      if (L != 0 && R != 0) stepper.step1(L, R, r.two_plus[0], r);
    }
  }
  return r;
}

CombineResult combine_sparse(const CombineInputs& in) {
  const Context& ctx = in.ctx;
  const auto start = std::chrono::steady_clock::now();
  CombineResult r{std::vector<std::uint64_t>(1, 0)};
  PairStepper stepper(ctx, in.small, in.witnesses);
  PrefixWalker prefix{ctx, ctx.prefix_trie != nullptr};
  ContinuationList conts{1};
  const std::vector<Split>& list = *in.groups;
  std::uint64_t tokens = 0;
  for (std::size_t g = 0; g < list.size();) {
    std::size_t end = g;
    while (end < list.size() && list[end].token == list[g].token) ++end;
    QUENLOR_INVARIANT(end > g, "non-empty sparse split group");
    ++tokens;
    const std::size_t k = list[g].token;
    const std::string_view b = ctx.tokens[k];
    const bool follow = follows_continuations(in, k);
    conts.clear();
    prefix.start();
    std::size_t cursor = g;
    for (std::size_t p = 0; p <= list[end - 1].position; ++p) {
      const std::uint32_t ps = prefix.at(k, b, p);
      std::uint64_t L = ps == CandidatePrefixPowerset::kDead ? 0 : ctx.powerset->matched_row(ps)[0];
      conts.advance(ctx, static_cast<std::uint8_t>(b[p]), std::span<std::uint64_t>(&L, 1));
      if (cursor == end || list[cursor].position != p) continue;
      const std::uint64_t R = list[cursor++].mask;
      if (L == 0 || R == 0) continue;
      std::uint64_t next = 0;
      stepper.step(std::span<const std::uint64_t>(&L, 1), std::span<const std::uint64_t>(&R, 1), r.two_plus,
                   std::span<std::uint64_t>(&next, 1), k, p, r);
      if (follow && next != 0) conts.add(ctx.suffix_start(), std::span<const std::uint64_t>(&next, 1));
    }
    g = end;
  }
  if (in.profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_sparse_combine] viable_splits=%zu tokens=%llu split_checks=%llu "
                 "allowed_pairs=%llu ms=%.3f\n",
                 list.size(), static_cast<unsigned long long>(tokens), static_cast<unsigned long long>(r.split_checks),
                 static_cast<unsigned long long>(r.allowed_pairs), classify_ms_since(start));
  }
  return r;
}

struct DenseScanCounters {
  std::uint64_t entries = 0, max = 0, match_events = 0, match_bits = 0;
};

// The per-token dense scan (dense route, W = 1). `prefix_mask(p)` gives the
// token's left row at split p.
template <typename PrefixMask>
void dense_scan_token(const CombineInputs& in, const PairStepper& stepper, std::size_t k, PrefixMask&& prefix_mask,
                      DenseWordContinuations& current, DenseWordContinuations& next, CombineResult& r,
                      DenseScanCounters* counters) {
  const Context& ctx = in.ctx;
  current.clear();
  next.clear();
  const bool a = follows_continuations(in, k);
  const std::string_view b = ctx.tokens[k];
  const std::optional<std::size_t> last = ctx.last_viable(b);
  if (!last) return;
  for (std::size_t p = 0; p <= *last; ++p) {
    next.clear();
    std::uint64_t L = prefix_mask(p);
    if (a) {
      if (counters != nullptr) {
        counters->entries += current.active.size();
        counters->max = std::max<std::uint64_t>(counters->max, current.active.size());
      }
      const std::uint32_t* column = ctx.flat.data() + std::size_t{static_cast<std::uint8_t>(b[p])} * ctx.flat_states;
      for (std::uint32_t s : current.active) {
        const std::uint32_t t = column[s];
        if (t == kNone) continue;
        const std::uint64_t H = current.masks[s];
        const std::uint64_t hit = H & ctx.state_matched[t];
        if (counters != nullptr && hit != 0) {
          ++counters->match_events;
          counters->match_bits += static_cast<std::uint64_t>(std::popcount(hit));
        }
        L |= hit;
        if (const std::uint64_t rest = H & ctx.state_future[t]; rest != 0) next.add(t, rest);
      }
    }
    const std::uint64_t R = (*in.dense_masks)[ctx.offsets[k] + p];
    if (L != 0 && R != 0) {
      const std::uint64_t n = stepper.step1(L, R, r.two_plus[0], r);
      if (a && n != 0) next.add(0, n);
    }
    std::swap(current.masks, next.masks);
    std::swap(current.active, next.active);
  }
}

CombineResult combine_dense_sequential(const CombineInputs& in) {
  const Context& ctx = in.ctx;
  CombineResult r{std::vector<std::uint64_t>(1, 0)};
  const PairStepper stepper(ctx, in.small, nullptr);
  DenseWordContinuations current(ctx.dense_states), next(ctx.dense_states);
  PrefixWalker prefix{ctx, ctx.prefix_trie != nullptr};
  DenseScanCounters counters;
  for (std::size_t k = 0; k < ctx.tokens.size(); ++k) {
    prefix.start();
    const std::string_view b = ctx.tokens[k];
    dense_scan_token(
        in, stepper, k,
        [&](std::size_t p) {
          const std::uint32_t ps = prefix.at(k, b, p);
          return ps == CandidatePrefixPowerset::kDead ? std::uint64_t{0} : ctx.powerset->matched_row(ps)[0];
        },
        current, next, r, &counters);
  }
  if (in.profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_dense_continuations] states=%u entries=%llu max=%llu "
                 "match_events=%llu match_bits=%llu\n",
                 ctx.dense_states, static_cast<unsigned long long>(counters.entries),
                 static_cast<unsigned long long>(counters.max), static_cast<unsigned long long>(counters.match_events),
                 static_cast<unsigned long long>(counters.match_bits));
  }
  return r;
}

CombineResult combine_parallel(const CombineInputs& in) {
  const Context& ctx = in.ctx;
  // Prefix masks first, on this thread: the powerset is not shared.
  std::vector<std::uint64_t> prefix_masks(ctx.total_splits, 0);
  for (std::size_t k = 0; k < ctx.tokens.size(); ++k) {
    const std::string_view b = ctx.tokens[k];
    const std::optional<std::size_t> last = ctx.last_viable(b);
    if (!last) continue;
    std::uint32_t state = ctx.powerset->initial();
    for (std::size_t p = 0; p <= *last; ++p) {
      state = ctx.powerset->step(state, static_cast<std::uint8_t>(b[p]));
      if (state == CandidatePrefixPowerset::kDead) break;
      prefix_masks[ctx.offsets[k] + p] = ctx.powerset->matched_row(state)[0];
    }
  }
  const PairStepper stepper(ctx, in.small, nullptr);
  struct Partial {
    std::uint64_t two_plus = 0, split_checks = 0, allowed_pairs = 0;
  };
  const Partial total = fork_safe::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, ctx.tokens.size()), Partial{},
      [&](const tbb::blocked_range<std::size_t>& range, Partial acc) {
        DenseWordContinuations current(ctx.dense_states), next(ctx.dense_states);
        CombineResult r{std::vector<std::uint64_t>(1, 0)};
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
          const std::uint64_t base = ctx.offsets[k];
          dense_scan_token(
              in, stepper, k, [&](std::size_t p) { return prefix_masks[base + p]; }, current, next, r, nullptr);
        }
        acc.two_plus |= r.two_plus[0];
        acc.split_checks += r.split_checks;
        acc.allowed_pairs += r.allowed_pairs;
        return acc;
      },
      [](Partial a, const Partial& b) {
        a.two_plus |= b.two_plus;
        a.split_checks += b.split_checks;
        a.allowed_pairs += b.allowed_pairs;
        return a;
      });
  return CombineResult{std::vector<std::uint64_t>{total.two_plus}, total.split_checks, total.allowed_pairs};
}

const DisallowedFollows::mapped_type* disallowed_of(const DisallowedFollows& disallowed, std::uint32_t t) {
  auto it = disallowed.find(t);
  return it == disallowed.end() ? nullptr : &it->second;
}

std::size_t pool_threads() { return static_cast<std::size_t>(std::max(fork_safe::max_concurrency(), 1)); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

// One run of the exact two-plus test: the working state of its phases and
// one short function per phase, called in order by the entry point below.
struct TwoPlusRun {
  using Clock = std::chrono::steady_clock;

  const Tokenizer& tokenizer;
  const vocab::Vocab& vocab;
  const DisallowedFollows& disallowed;
  const SharedClassifyBytesets& bytesets;
  const TerminalPathProbe* probe;
  Clock::time_point total_start = Clock::now();
  std::uint32_t universe = 0;
  Context ctx;
  std::size_t n = 0;
  std::size_t W = 1;
  CandidateDfaSwitches sw{};
  const L2pSettings* settings = nullptr;
  bool profile = false;
  std::vector<std::uint32_t> remap;
  // Pair index, feasible split work, tries.
  std::shared_ptr<const VocabAdjacentPairIndex> index;
  bool feasible_computed = false;
  bool tokens_listed = false;
  std::uint64_t feasible = 0;
  std::shared_ptr<const VocabSuffixTrie> suffix_trie;
  std::shared_ptr<const VocabPrefixTrie> prefix_trie;
  // Tokenizer choice.
  std::optional<Tokenizer> subset;
  bool automatic = false;
  bool uses_original = true;
  const Tokenizer* in_use = nullptr;
  double compile_ms = 0;
  Clock::time_point analyze_start;
  std::optional<CandidatePrefixPowerset> powerset;
  double prefix_ms = 0;
  Clock::time_point suffix_start;
  // Suffix masks.
  bool sparse_storage = false;
  std::vector<std::uint64_t> dense_masks;
  std::vector<Split> sparse_list;
  std::vector<std::uint8_t> flags;
  bool trie_route = false;
  std::uint64_t candidate_splits = 0, irc_splits = 0, irc_mask = 0;
  bool any = false;
  double suffix_ms = 0;

  TwoPlusRun(const Tokenizer& t, const vocab::Vocab& v, const DisallowedFollows& d, const SharedClassifyBytesets& b,
             const TerminalPathProbe* p)
      : tokenizer(t), vocab(v), disallowed(d), bytesets(b), probe(p) {}

  ExactTerminalPathTwoPlus result_of(std::span<const std::uint64_t> row) const {
    ExactTerminalPathTwoPlus result = ExactTerminalPathTwoPlus::empty(universe);
    for (std::size_t i = 0; i < n; ++i) {
      if (((row[i / 64] >> (i % 64)) & 1) != 0) result.two_plus.set(ctx.terms[i]);
    }
    return result;
  }
  void probe_with(std::span<const std::uint64_t> row) const {
    if (probe != nullptr && *probe) (*probe)(result_of(row).two_plus);
  }
  // Occurrences of the table's pairs in index order: visit(k, p).
  template <typename Visit>
  void for_each_viable_occurrence(Visit&& visit) const {
    for (std::uint32_t x = 0; x < 256; ++x) {
      for (base::U8SetIter it = ctx.table[x].iter(); std::optional<std::uint8_t> y = it.next();) {
        const std::uint32_t key = x * 256 + *y;
        for (std::uint32_t i = index->pair_offsets[key]; i < index->pair_offsets[key + 1]; ++i) {
          const std::uint64_t packed = index->pair_entries[i];
          if (!visit(static_cast<std::size_t>(packed >> 32), static_cast<std::size_t>(packed & 0xFFFFFFFF))) return;
        }
      }
    }
  }

  // Follow matrix over candidate indices (the restricted relation folded in).
  void build_follow() {
    ctx.all_row.assign(W, 0);
    for (std::size_t i = 0; i < n; ++i) ctx.all_row[i / 64] |= std::uint64_t{1} << (i % 64);
    remap.assign(std::max<std::size_t>(tokenizer.num_terminals(), universe), kNone);
    for (std::size_t i = 0; i < n; ++i) {
      if (ctx.terms[i] < remap.size()) remap[ctx.terms[i]] = static_cast<std::uint32_t>(i);
    }
    ctx.follow.assign(n * W, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::copy(ctx.all_row.begin(), ctx.all_row.end(), ctx.follow.begin() + static_cast<std::ptrdiff_t>(i * W));
      if (const BitSet* d = disallowed_of(disallowed, ctx.terms[i])) {
        for (std::uint64_t t : d->iter()) {
          if (t < remap.size() && remap[t] != kNone) {
            const std::uint32_t j = remap[t];
            ctx.follow[i * W + j / 64] &= ~(std::uint64_t{1} << (j % 64));
          }
        }
      }
    }
  }

  // Boundary byte-pair table.
  void build_pair_table() {
    for (std::size_t i = 0; i < n; ++i) {
      U8Set firsts;
      for (std::size_t j = 0; j < n; ++j) {
        if (((ctx.follow[i * W + j / 64] >> (j % 64)) & 1) == 0) continue;
        if (ctx.terms[j] < bytesets.terminal_first_bytes.size()) firsts.union_with(bytesets.terminal_first_bytes[ctx.terms[j]]);
      }
      if (firsts.is_empty() || ctx.terms[i] >= bytesets.terminal_last_bytes.size()) continue;
      for (base::U8SetIter it = bytesets.terminal_last_bytes[ctx.terms[i]].iter(); std::optional<std::uint8_t> x = it.next();) {
        ctx.table[*x].union_with(firsts);
      }
    }
  }

  // Pair index, feasible split work, token list, split offsets, tries.
  // Every token with its id, in vocabulary order (the pair index's entry
  // order). A large vocabulary whose viable splits start no candidate is
  // answered from the pair index alone, so the list is made only when a
  // phase reads it.
  void list_tokens() {
    if (tokens_listed) return;
    tokens_listed = true;
    ctx.token_ids.reserve(vocab.size());
    ctx.tokens.reserve(vocab.size());
    vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
      ctx.token_ids.push_back(id);
      ctx.tokens.push_back(bytes);
    });
  }

  void prepare_splits() {
    if (sw.pair_index) {
      index = vocab_adjacent_pair_index(vocab);
      ctx.index = index.get();
      if (n < 64) {
        feasible_computed = true;
        for (std::uint32_t x = 0; x < 256; ++x) {
          for (base::U8SetIter it = ctx.table[x].iter(); std::optional<std::uint8_t> y = it.next();) {
            feasible += index->occurrences(x * 256 + *y);
          }
        }
      }
    }
    if (index) {
      ctx.offsets = index->split_offsets;
      ctx.total_splits = index->total_splits;
    } else {
      list_tokens();
      std::vector<std::uint64_t>& own = ctx.own_offsets;
      own.assign(ctx.tokens.size() + 1, 0);
      for (std::size_t k = 0; k < ctx.tokens.size(); ++k) {
        const std::uint64_t add = ctx.tokens[k].empty() ? 0 : ctx.tokens[k].size() - 1;
        own[k + 1] = own[k] > ~std::uint64_t{0} - add ? ~std::uint64_t{0} : own[k] + add;
      }
      ctx.offsets = own;
      ctx.total_splits = own.back();
    }
    if (W == 1 && index && ctx.total_splits >= 32768) {
      suffix_trie = classify_prepared_suffix_trie(vocab, *index, *settings);
      prefix_trie = classify_prepared_prefix_trie(vocab, *index, *settings);
    }
  }

  // The candidates' own (subset) tokenizer or the original one.
  void choose_tokenizer() {
    const auto compile_start = Clock::now();
    const bool epsilon = tokenizer.has_epsilon_transitions();
    const bool auto_subset = feasible_computed && epsilon && feasible >= sw.subset_min_split_work;
    // A tokenizer assembled from others (a composition's union) keeps no
    // terminal expressions: the candidates' own tokenizer cannot be compiled,
    // and the original tokenizer's road answers the same.
    const auto& exprs = tokenizer.exprs();
    const bool have_exprs = exprs != nullptr && std::all_of(ctx.terms.begin(), ctx.terms.end(),
                                                            [&](std::uint32_t t) { return t < exprs->size(); });
    if (have_exprs && (sw.force_subset_tokenizer || auto_subset || (!epsilon && n <= 63))) {
      std::vector<lexer::Expr> list;
      list.reserve(n);
      for (std::uint32_t t : ctx.terms) list.push_back((*exprs)[t]);
      auto shared = std::make_shared<const std::vector<lexer::Expr>>(std::move(list));
      lexer::Regex regex = auto_subset && index ? lexer::build_regex_local_small_product(*shared, settings->lexer)
                                                : lexer::build_regex(*shared, settings->lexer);
      subset.emplace(std::move(regex).into_tokenizer(static_cast<std::uint32_t>(n), shared));
    }
    automatic = auto_subset && subset && subset->num_states() < tokenizer.num_states();
    uses_original = !subset || ((epsilon || n > 63) && !sw.force_subset_tokenizer && !automatic);
    if (uses_original) subset.reset();
    ctx.dense = !uses_original;
    QUENLOR_INVARIANT(!ctx.dense || subset.has_value(), "selected subset tokenizer was compiled");
    in_use = ctx.dense ? &*subset : &tokenizer;
    compile_ms = classify_ms_since(compile_start);
  }

  // The prefix powerset, its boundary start and the prefix trie's node states.
  void start_powerset() {
    analyze_start = Clock::now();
    // The powerset's per-member lookups read a byte-major table: the
    // bytesets' table of the original tokenizer, or the transpose of the
    // subset tokenizer's flat table, which the dense route's suffix side
    // reads too (one byte's targets for many states lie together there as
    // well).
    FlatTransitionView flat = FlatTransitionView::byte_major(bytesets.dense_transitions, bytesets.num_states);
    if (ctx.dense) {
      const SharedFlatTable rows = build_flat_transition_table(*in_use, settings->core);
      const auto states = static_cast<std::uint32_t>(rows->size() / 256);
      ctx.flat.resize(rows->size());
      for (std::uint32_t s = 0; s < states; ++s) {
        for (std::size_t b = 0; b < 256; ++b) ctx.flat[b * states + s] = (*rows)[std::size_t{s} * 256 + b];
      }
      ctx.flat_states = states;
      flat = FlatTransitionView::byte_major(ctx.flat, in_use->num_states());
    } else if (bytesets.num_states != in_use->num_states()) {
      flat = {};
    }
    powerset.emplace(*in_use, W, ctx.dense ? nullptr : &remap, ctx.dense ? nullptr : &bytesets.transitions_by_byte,
                     flat);
    ctx.powerset = &*powerset;
    {
      const lexer::StateList starts = in_use->execute_from_state_end_only(std::string_view(), 0);
      ctx.boundary_start = powerset->intern(std::vector<std::uint32_t>(starts.begin(), starts.end()));
    }
    const auto prefix_start = Clock::now();
    if (prefix_trie != nullptr) {
      const std::size_t nodes = prefix_trie->parent.size();
      ctx.prefix_node_state.assign(nodes, CandidatePrefixPowerset::kDead);
      if (nodes > 0) ctx.prefix_node_state[0] = powerset->initial();
      for (std::size_t v = 1; v < nodes; ++v) {
        ctx.prefix_node_state[v] = powerset->step(ctx.prefix_node_state[prefix_trie->parent[v]], prefix_trie->edge_byte[v]);
      }
      ctx.prefix_trie = prefix_trie.get();
      if (profile) {
        std::fprintf(stderr, "[quenlor/profile][terminal_path_prefix_trie] nodes=%zu splits=%zu execute_ms=%.3f\n", nodes,
                     prefix_trie->split_node.size(), classify_ms_since(prefix_start));
      }
    }
    prefix_ms = classify_ms_since(prefix_start);
  }

  // Dense route: the subset tokenizer's per-state rows (its flat table came with the powerset).
  void build_dense_rows() {
    suffix_start = Clock::now();
    if (!ctx.dense) return;
    ctx.dense_states = in_use->num_states();
    ctx.state_matched.assign(std::size_t{ctx.dense_states} * W, 0);
    ctx.state_future.assign(std::size_t{ctx.dense_states} * W, 0);
    for (std::uint32_t s = 0; s < ctx.dense_states; ++s) {
      for (std::uint64_t t : in_use->state_finalizers(s).iter()) {
        if (t < n) ctx.state_matched[s * W + t / 64] |= std::uint64_t{1} << (t % 64);
      }
      for (std::uint64_t t : in_use->state_futures(s).iter()) {
        if (t < n) ctx.state_future[s * W + t / 64] |= std::uint64_t{1} << (t % 64);
      }
    }
  }

  // Witness probe: a few splits per pair; the answer when every candidate shows.
  std::optional<ExactTerminalPathTwoPlus> witness_probe() {
    if (!(W == 1 && feasible_computed && feasible >= 10000 && sw.witness_probe_limit != 0 && !sw.record_witnesses)) {
      return std::nullopt;
    }
    const auto probe_start = Clock::now();
    const std::uint64_t full = ctx.all_row[0];
    std::uint64_t found = 0, checks = 0;
    bool stop = false;
    for (std::uint32_t x = 0; x < 256 && !stop; ++x) {
      for (base::U8SetIter it = ctx.table[x].iter(); std::optional<std::uint8_t> y = it.next();) {
        const std::uint32_t key = x * 256 + *y;
        const std::uint32_t first = index->pair_offsets[key];
        const std::uint32_t end = std::min(index->pair_offsets[key + 1], first + 4);
        for (std::uint32_t i = first; i < end && !stop; ++i) {
          const std::uint64_t packed = index->pair_entries[i];
          const std::string_view b = index->entry(static_cast<std::size_t>(packed >> 32));
          const std::size_t p = static_cast<std::size_t>(packed & 0xFFFFFFFF);
          std::uint32_t state = powerset->initial();
          for (std::size_t q = 0; q <= p && state != CandidatePrefixPowerset::kDead; ++q) {
            state = powerset->step(state, static_cast<std::uint8_t>(b[q]));
          }
          if (state == CandidatePrefixPowerset::kDead) continue;
          const std::uint64_t L = powerset->matched_row(state)[0];
          if (L == 0) continue;
          const std::uint64_t R = ctx.suffix_mask1(b.substr(p + 1));
          if (R == 0) continue;
          ++checks;
          for (std::uint64_t bits = L; bits != 0; bits &= bits - 1) {
            const std::uint64_t r = R & ctx.follow[static_cast<std::size_t>(std::countr_zero(bits))];
            if (r != 0) found |= r | (bits & (~bits + 1));
          }
          if (found == full) {
            probe_with(ctx.all_row);
            if (profile) {
              std::fprintf(stderr,
                           "[quenlor/profile][terminal_path_witness_probe] candidates=%zu checks=%llu found=%d "
                           "selected=true ms=%.3f\n",
                           n, static_cast<unsigned long long>(checks), std::popcount(found),
                           classify_ms_since(probe_start));
            }
            return result_of(ctx.all_row);
          }
          if (checks >= sw.witness_probe_limit) stop = true;
        }
        if (stop) break;
      }
    }
    if (checks > 0) {
      probe_with(std::span<const std::uint64_t>(&found, 1));
      if (profile) {
        std::fprintf(stderr,
                     "[quenlor/profile][terminal_path_witness_probe] candidates=%zu checks=%llu found=%d "
                     "selected=false ms=%.3f\n",
                     n, static_cast<unsigned long long>(checks), std::popcount(found), classify_ms_since(probe_start));
      }
    }
    return std::nullopt;
  }

  // Sparse empty-suffix probe: true when no viable split starts a candidate at all.
  bool sparse_suffixes_empty() {
    if (!(W == 1 && sw.early_empty_suffix && !ctx.dense && index && !sw.disable_sparse_empty_suffix_probe &&
          feasible < (std::uint64_t{1} << 60) && feasible * 16 < ctx.total_splits)) {
      return false;
    }
    if (!sw.indexed_entry_bytes) list_tokens();
    const auto probe_start = Clock::now();
    bool found = false;
    for_each_viable_occurrence([&](std::size_t k, std::size_t p) {
      const std::string_view b = sw.indexed_entry_bytes ? index->entry(k) : ctx.tokens[k];
      found = ctx.suffix_mask1(b.substr(p + 1)) != 0;
      return !found;
    });
    if (found) return false;
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][terminal_path_sparse_empty_suffix] tokens=%zu candidates=%zu total_splits=%llu "
                   "feasible_splits=%llu ms=%.3f\n",
                   vocab.size(), n, static_cast<unsigned long long>(ctx.total_splits),
                   static_cast<unsigned long long>(feasible), classify_ms_since(probe_start));
    }
    return true;
  }

  // Whether the suffix masks are kept sparse; false when dense masks would
  // not fit and the heuristic's answer stands.
  bool choose_suffix_storage() {
    sparse_storage = W == 1 && index && feasible > 0 && feasible < (std::uint64_t{1} << 59) &&
                     feasible * 32 < ctx.total_splits && sw.direct_sparse_suffix;
    if (sparse_storage) return true;
    const std::uint64_t words = ctx.total_splits;
    if (words <= sw.max_suffix_mask_bytes / 8 / W) return true;
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][terminal_path_candidate_dfa_declined] tokens=%zu candidates=%zu "
                   "total_splits=%llu suffix_mask_bytes=%llu limit=%llu\n",
                   vocab.size(), n, static_cast<unsigned long long>(ctx.total_splits),
                   static_cast<unsigned long long>(words > ~std::uint64_t{0} / 8 / W ? ~std::uint64_t{0} : words * 8 * W),
                   static_cast<unsigned long long>(sw.max_suffix_mask_bytes));
    }
    return false;
  }

  void sparse_suffix_masks() {
    for_each_viable_occurrence([&](std::size_t k, std::size_t p) {
      ++candidate_splits;
      const std::uint64_t m = ctx.suffix_mask1(ctx.tokens[k].substr(p + 1));
      if (m != 0) sparse_list.push_back(Split{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(p), m});
      return true;
    });
    sort_splits(sparse_list);
    any = !sparse_list.empty();
  }

  // Suffix masks read off the suffix trie's node states (dense route).
  void trie_suffix_masks() {
    trie_route = true;
    const std::size_t nodes = suffix_trie->parent.size();
    std::vector<std::uint32_t> node_state(nodes, kNone);
    std::vector<std::uint64_t> node_mask(nodes, 0);
    if (nodes > 0) node_state[0] = 0;
    for (std::size_t v = 1; v < nodes; ++v) {
      const std::uint32_t q = suffix_trie->parent[v];
      node_mask[v] = node_mask[q];
      const std::uint32_t sq = node_state[q];
      if (sq == kNone || ctx.state_future[sq] == 0) continue;
      const std::uint32_t t = ctx.dense_step(sq, suffix_trie->edge_byte[v]);
      if (t == kNone) continue;
      node_state[v] = t;
      node_mask[v] |= ctx.state_matched[t];
    }
    flags.assign(ctx.tokens.size(), 0);
    for_each_viable_occurrence([&](std::size_t k, std::size_t p) {
      const std::uint64_t g = ctx.offsets[k] + p;
      const std::uint32_t node = suffix_trie->split_node[g];
      if (node != 0 && node_mask[suffix_trie->parent[node]] != 0) {
        ++irc_splits;
        irc_mask |= node_mask[suffix_trie->parent[node]];
        flags[k] = 1;
      }
      std::uint64_t m = node_mask[node];
      if (node_state[node] != kNone) m |= ctx.state_future[node_state[node]];
      dense_masks[g] = m;
      any = any || m != 0;
      ++candidate_splits;
      return true;
    });
    if (profile) {
      const auto continuation_tokens = std::count(flags.begin(), flags.end(), std::uint8_t{1});
      std::fprintf(stderr,
                   "[quenlor/profile][terminal_path_suffix_trie] nodes=%zu splits=%zu candidate_splits=%llu "
                   "internal_reset_completion_splits=%llu internal_reset_completion_mask=0x%llx "
                   "continuation_tokens=%lld\n",
                   nodes, suffix_trie->split_node.size(), static_cast<unsigned long long>(candidate_splits),
                   static_cast<unsigned long long>(irc_splits), static_cast<unsigned long long>(irc_mask),
                   static_cast<long long>(continuation_tokens));
    }
  }

  // Suffix masks on the pool: each chunk of tokens writes its own split range.
  void parallel_suffix_masks() {
    const std::size_t T = ctx.tokens.size();
    const std::size_t P = pool_threads();
    const std::size_t chunk = std::max<std::size_t>((T + 4 * P - 1) / (4 * P), 64);
    const std::size_t chunks = (T + chunk - 1) / chunk;
    std::vector<std::uint64_t> counts(chunks, 0);
    std::vector<std::uint8_t> nonzero(chunks, 0);
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) {
        for (std::size_t k = c * chunk; k < std::min(T, (c + 1) * chunk); ++k) {
          const std::string_view b = ctx.tokens[k];
          for (std::size_t p = 0; p + 1 < b.size(); ++p) {
            if (!ctx.viable(b, p)) continue;
            const std::uint64_t m = ctx.suffix_mask1(b.substr(p + 1));
            dense_masks[ctx.offsets[k] + p] = m;
            ++counts[c];
            nonzero[c] |= m != 0 ? 1 : 0;
          }
        }
      }
    });
    for (std::size_t c = 0; c < chunks; ++c) {
      candidate_splits += counts[c];
      any = any || nonzero[c] != 0;
    }
  }

  void indexed_suffix_masks() {
    for_each_viable_occurrence([&](std::size_t k, std::size_t p) {
      const std::uint64_t m = ctx.suffix_mask1(ctx.tokens[k].substr(p + 1));
      dense_masks[ctx.offsets[k] + p] = m;
      any = any || m != 0;
      ++candidate_splits;
      return true;
    });
  }

  void general_suffix_masks() {
    for (std::size_t k = 0; k < ctx.tokens.size(); ++k) {
      const std::string_view b = ctx.tokens[k];
      for (std::size_t p = 0; p + 1 < b.size(); ++p) {
        if (!ctx.viable(b, p)) continue;
        const std::span<std::uint64_t> out(dense_masks.data() + (ctx.offsets[k] + p) * W, W);
        ctx.suffix_mask(b.substr(p + 1), out);
        any = any || any_bits(out);
        ++candidate_splits;
      }
    }
  }

  void suffix_masks() {
    if (sparse_storage) {
      sparse_suffix_masks();
    } else {
      dense_masks.assign(ctx.total_splits * W, 0);
      if (suffix_trie != nullptr && ctx.dense && ctx.total_splits >= 32768) {
        trie_suffix_masks();
      } else if (W == 1 && index && ctx.dense && pool_threads() >= 2 && ctx.total_splits >= 32768 &&
                 sw.parallel_suffix) {
        parallel_suffix_masks();
      } else if (W == 1 && index) {
        indexed_suffix_masks();
      } else {
        general_suffix_masks();
      }
    }
    suffix_ms = classify_ms_since(suffix_start);
  }

  void print_early_empty() const {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_candidate_dfa] tokens=%zu candidates=%zu states=%u transitions=%llu "
                 "prefix_entries=%llu suffix_splits=%llu candidate_splits=%llu prefix_configs=%zu split_checks=0 "
                 "allowed_pairs=0 two_plus=0 compile_ms=%.3f trie_ms=0.000 prefix_ms=%.3f suffix_ms=%.3f "
                 "combine_ms=0.000 analyze_ms=%.3f total_ms=%.3f early_empty_suffix=true\n",
                 vocab.size(), n, in_use->num_states(), static_cast<unsigned long long>(in_use->transition_count()),
                 static_cast<unsigned long long>(ctx.offsets.empty() ? 0 : ctx.offsets.back()),
                 static_cast<unsigned long long>(ctx.total_splits), static_cast<unsigned long long>(candidate_splits),
                 powerset->size(), compile_ms, prefix_ms, suffix_ms, classify_ms_since(analyze_start),
                 classify_ms_since(total_start));
  }

  // Pairs each split's prefix matches with its suffix mask, on the route
  // the inputs allow; every route gives the same row.
  ExactTerminalPathTwoPlus combine() {
    const auto combine_start = Clock::now();
    const bool per_token = !flags.empty() && sw.per_token_certificate;
    const bool single_boundary = trie_route && irc_splits == 0 && sw.single_boundary_certificate;
    if (single_boundary && profile) {
      std::fprintf(stderr, "[quenlor/profile][terminal_path_single_boundary_certificate] certified=true\n");
    }
    // The tables cost 2^n entries; without them a check costs at most n
    // steps, and there is at most one check per candidate split.
    std::optional<SmallMaskTables> small;
    if (W == 1 && n <= 16 && !sw.disable_small_mask_lut && candidate_splits * n >= (std::uint64_t{1} << n)) {
      small = build_small_mask_tables(ctx);
    }
    std::vector<std::optional<TerminalBoundaryWitness>> slots;
    if (sw.record_witnesses) slots.resize(n);
    if (W == 1 && !sparse_storage && index && sw.sparse_combine && feasible >= 1 &&
        feasible < (std::uint64_t{1} << 59) && feasible * 32 < ctx.total_splits) {
      for_each_viable_occurrence([&](std::size_t k, std::size_t p) {
        const std::uint64_t m = dense_masks[ctx.offsets[k] + p];
        if (m != 0) sparse_list.push_back(Split{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(p), m});
        return true;
      });
      sort_splits(sparse_list);
    }
    const CombineInputs in{ctx,
                           dense_masks.empty() ? nullptr : &dense_masks,
                           sparse_list.empty() ? nullptr : &sparse_list,
                           per_token ? &flags : nullptr,
                           small && !sw.record_witnesses ? &*small : nullptr,
                           sw.record_witnesses ? &slots : nullptr,
                           profile};
    CombineResult combined{std::vector<std::uint64_t>(W, 0)};
    if (sparse_storage && sparse_list.empty()) {
      // No viable split starts a candidate: nothing to combine.
    } else if (W > 1) {
      combined = combine_general(in);
    } else if (!sw.record_witnesses && ctx.dense && sw.parallel_combine && pool_threads() >= 2 &&
               in.groups == nullptr && ctx.tokens.size() >= 256) {
      combined = combine_parallel(in);
    } else if (in.groups != nullptr) {
      combined = combine_sparse(in);
    } else if (!sw.record_witnesses && single_boundary) {
      combined = combine_single_boundary(in);
    } else if (ctx.dense && sw.dense_word_continuations) {
      combined = combine_dense_sequential(in);
    } else {
      combined = combine_general(in);
    }
    const double combine_ms = classify_ms_since(combine_start);

    ExactTerminalPathTwoPlus result = result_of(combined.two_plus);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      TerminalBoundaryWitness w = std::move(*slots[i]);
      w.terminal_1 = ctx.terms[w.terminal_1];
      w.terminal_2 = ctx.terms[w.terminal_2];
      result.witnesses[ctx.terms[i]] = std::move(w);
    }
    if (profile) print_summary(combined, result, combine_ms);
    return result;
  }

  void print_summary(const CombineResult& combined, const ExactTerminalPathTwoPlus& result, double combine_ms) const {
    std::fprintf(stderr,
                 "[quenlor/profile][terminal_path_candidate_dfa] tokens=%zu candidates=%zu states=%u transitions=%llu "
                 "uses_original_tokenizer=%s automatic_subset_tokenizer=%s feasible_split_work=%llu "
                 "prefix_entries=%llu suffix_splits=%llu candidate_splits=%llu prefix_configs=%zu split_checks=%llu "
                 "allowed_pairs=%llu two_plus=%llu compile_ms=%.3f trie_ms=0.000 prefix_ms=%.3f suffix_ms=%.3f "
                 "combine_ms=%.3f analyze_ms=%.3f total_ms=%.3f\n",
                 vocab.size(), n, in_use->num_states(), static_cast<unsigned long long>(in_use->transition_count()),
                 bool_text(uses_original), bool_text(automatic), static_cast<unsigned long long>(feasible),
                 static_cast<unsigned long long>(ctx.total_splits), static_cast<unsigned long long>(ctx.total_splits),
                 static_cast<unsigned long long>(candidate_splits), powerset->size(),
                 static_cast<unsigned long long>(combined.split_checks),
                 static_cast<unsigned long long>(combined.allowed_pairs),
                 static_cast<unsigned long long>(result.two_plus.count_ones()), compile_ms, prefix_ms, suffix_ms,
                 combine_ms, classify_ms_since(analyze_start), classify_ms_since(total_start));
  }
};

}  // namespace

ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollows& disallowed,
                                                                    const BitSet& candidates,
                                                                    const SharedClassifyBytesets& bytesets,
                                                                    const TerminalPathProbe* probe) {
  return exact_terminal_path_two_plus_candidate_dfa(tokenizer, vocab, disallowed, candidates, bytesets, probe,
                                                    L2pSettings::read());
}

ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollows& disallowed,
                                                                    const BitSet& candidates,
                                                                    const SharedClassifyBytesets& bytesets,
                                                                    const TerminalPathProbe* probe,
                                                                    const L2pSettings& settings) {
  TwoPlusRun run(tokenizer, vocab, disallowed, bytesets, probe);
  run.settings = &settings;
  run.universe = static_cast<std::uint32_t>(candidates.len());
  for (std::uint64_t t : candidates.iter()) run.ctx.terms.push_back(static_cast<std::uint32_t>(t));
  run.n = run.ctx.n = run.ctx.terms.size();
  if (run.n == 0) return ExactTerminalPathTwoPlus::empty(run.universe);
  run.sw = settings.candidate_dfa;
  run.profile = settings.core.compile_profile_enabled;
  run.W = run.ctx.W = (run.n + 63) / 64;
  run.build_follow();
  run.build_pair_table();
  run.prepare_splits();
  run.choose_tokenizer();
  run.start_powerset();
  run.build_dense_rows();
  if (std::optional<ExactTerminalPathTwoPlus> all = run.witness_probe()) return std::move(*all);
  if (run.sparse_suffixes_empty()) return ExactTerminalPathTwoPlus::empty(run.universe);
  if (!run.choose_suffix_storage()) return run.result_of(run.ctx.all_row);
  run.list_tokens();
  run.suffix_masks();
  if (!run.any && run.sw.early_empty_suffix) {
    if (run.profile) run.print_early_empty();
    return ExactTerminalPathTwoPlus::empty(run.universe);
  }
  return run.combine();
}

}  // namespace quenlor::terminal_dwa

// The proofs that a commit keeps the cached mask (see the header).
//
// The parser-relative proof compares two lexer states x and y under one
// unguarded stack graph G that admits the terminals A. A token's fate from
// (x, G) depends on the lexer only through, at every byte of the token, the
// terminals of A the lexer matches there and those it may still complete;
// every terminal outside A dies at the parser, and a match restarts the
// lexer from the same reset state under the same advanced stacks on both
// sides. So x and y give one mask when, stepped in lockstep down every path
// of the vocabulary trie, they agree on those two sets byte by byte until
// they meet (converged) or both die (dead). The walk is bounded by a step
// budget and memoised per state in the equality cache.
#include "runtime/state/commit_reuse.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/commit/commit.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/dynamic_mask/entry.h"

namespace quenlor::runtime::dynamic_mask {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDead = std::numeric_limits<std::uint32_t>::max();
// The budget of a walk whose states share an observation class: the class
// proof usually settles it, so the walk gets a short first try.
constexpr std::uint64_t kLoweredBudget = 256;
// The bytes a proof steps before it memoises steps.
constexpr std::uint64_t kUnmemoisedBytes = 64;

const char* const kLinePrefix = "[quenlor/profile][parser_relative_commit_reuse]";

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// Whether `a` and `b` hold the same members of `within`.
bool agree_within(const base::BitSet& a, const base::BitSet& b, const base::BitSet& within) {
  for (std::size_t k = 0; k < within.word_count(); ++k) {
    const std::uint64_t w = within.word(k);
    if (w == 0) continue;
    const std::uint64_t wa = k < a.word_count() ? a.word(k) : 0;
    const std::uint64_t wb = k < b.word_count() ? b.word(k) : 0;
    if (((wa ^ wb) & w) != 0) return false;
  }
  return true;
}

bool meets(const base::BitSet& a, const base::BitSet& within) { return !a.is_disjoint(within); }

enum class Verdict : std::uint8_t { Equal, Different, Undecided };

struct Comparison {
  Verdict verdict = Verdict::Equal;
  bool explore = false;  // equal, and tokens going on from here may still tell them apart
};

// The lexer side of one proof: the tokenizer and the admitted set.
struct PairJudge {
  const lexer::Tokenizer& tokenizer;
  const base::BitSet& admitted;

  // The start state always is: lexing restarts there.
  bool live(std::uint32_t s) const {
    if (s == kDead) return false;
    if (s == 0) return true;
    return meets(tokenizer.state_finalizers(s), admitted) || meets(tokenizer.state_futures(s), admitted);
  }
  bool epsilon(std::uint32_t s) const { return s != kDead && tokenizer.state_has_epsilon_transitions(s); }
  std::uint32_t step(std::uint32_t s, std::uint8_t byte) const {
    return tokenizer.step(s, byte).value_or(kDead);
  }

  Comparison compare(std::uint32_t x, std::uint32_t y) const {
    if (x == kDead || y == kDead) return {!live(x) && !live(y) ? Verdict::Equal : Verdict::Different, false};
    if (epsilon(x) || epsilon(y) || ((x == 0) != (y == 0))) return {Verdict::Undecided, false};
    if (!agree_within(tokenizer.state_finalizers(x), tokenizer.state_finalizers(y), admitted) ||
        !agree_within(tokenizer.state_futures(x), tokenizer.state_futures(y), admitted)) {
      return {Verdict::Different, false};
    }
    return {Verdict::Equal, live(x)};
  }
};

// A terminal's observation class at a state; 0 where it has none.
std::uint32_t class_at(const std::vector<std::uint32_t>& classes, std::uint32_t state) {
  return state < classes.size() ? classes[state] : 0;
}

bool some_shared_observation_class(const artifact::DynamicMaskVocab& vocab, std::uint32_t x, std::uint32_t y) {
  for (const auto& [terminal, classes] : vocab.terminal_observation_classes()) {
    const std::uint32_t cx = class_at(*classes, x);
    if (cx != 0 && cx == class_at(*classes, y)) return true;
  }
  return false;
}

// Equal states and equal graphs at matching positions.
bool same_entry(const ParserStateMap::Entry& a, const ParserStateMap::Entry& b) {
  return a.first == b.first && a.second == b.second;
}

// Whether every entry of `before` finds a distinct entry of `after` with an
// equal graph under a state `matches` pairs with its own (first free one).
template <typename M>
bool entries_pair_up(const ConstraintState::Checkpoint& before, const ParserStateMap& after, M&& matches) {
  if (before.size() != after.size()) return false;
  absl::InlinedVector<bool, 16> used(after.size(), false);
  // The entries before `free` are all used: a long run pairs up in order,
  // and skipping them one by one for every entry would cost the square.
  std::size_t free = 0;
  return before.for_each_entry_while([&](std::uint32_t ps, const ParserGss& pg) {
    for (std::size_t j = free; j < after.size(); ++j) {
      const auto& [ns, ng] = after.entries()[j];
      // Equal graphs have equal depths: the counts of a run differ in depth,
      // and the comparison would allocate to find that.
      if (used[j] || !matches(ps, ns) || pg.max_depth() != ng.max_depth() || !(pg == ng)) continue;
      used[j] = true;
      while (free < used.size() && used[free]) ++free;
      return true;
    }
    return false;
  });
}

// Both or neither the start state, and one state of the mask tokenizer.
bool projection_match(const artifact::DynamicMaskVocab& vocab, std::uint32_t a, std::uint32_t b) {
  if ((a == 0) != (b == 0)) return false;
  return a == b || vocab.mask_runtime_state(a) == vocab.mask_runtime_state(b);
}

// Whether the start-state entries already keep the maps from pairing up by
// projection_match, which pairs the start state with itself alone: one map
// has such an entry and the other none, or their graphs differ. Maps in
// order hold it first, if at all. Pairing up cannot fail faster than this
// first entry, but past a counted terminal's bound the maps keep their size
// and the failing search would scan every count first.
bool start_entries_differ(const ConstraintState::Checkpoint& before, const ParserStateMap& after) {
  if (before.parser_states.unordered() || after.unordered() || after.empty() || before.size() != after.size()) {
    return false;
  }
  const ParserGss* had = nullptr;
  before.for_each_entry_while([&](std::uint32_t state, const ParserGss& graph) {
    if (state == 0) had = &graph;
    return false;
  });
  const ParserStateMap::Entry& first = after.entries()[0];
  if ((had != nullptr) != (first.first == 0)) return true;
  return had != nullptr && (had->max_depth() != first.second.max_depth() || !(*had == first.second));
}

struct DifferingPair {
  std::uint32_t before_state;
  std::uint32_t after_state;
  const ParserGss* before_graph;
  const ParserGss* after_graph;
};

// The one entry in which the maps differ, all others pairing up exactly.
std::optional<DifferingPair> single_differing_pair(const ParserStateMap& before, const ParserStateMap& after) {
  if (before.size() != after.size() || before.empty()) return std::nullopt;
  if (before.size() == 1) {
    const auto& [ps, pg] = before.entries()[0];
    const auto& [ns, ng] = after.entries()[0];
    return DifferingPair{ps, ns, &pg, &ng};
  }
  absl::InlinedVector<bool, 16> used(after.size(), false);
  std::optional<std::size_t> left_over;
  for (std::size_t i = 0; i < before.size(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < after.size() && !found; ++j) {
      if (!used[j] && same_entry(before.entries()[i], after.entries()[j])) used[j] = found = true;
    }
    if (found) continue;
    if (left_over) return std::nullopt;
    left_over = i;
  }
  if (!left_over) return std::nullopt;
  std::size_t j = 0;
  while (used[j]) ++j;
  const auto& [ps, pg] = before.entries()[*left_over];
  const auto& [ns, ng] = after.entries()[j];
  return DifferingPair{ps, ns, &pg, &ng};
}

struct WalkCounts {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t converged = 0;
  std::uint64_t dead = 0;
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One parser-relative proof between lexer states x (before) and y (after).
class ParserRelativeProof {
 public:
  ParserRelativeProof(const artifact::DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
                      const base::BitSet& admitted, const ParserGss& graph, CommitBuffers& buffers,
                      const CommitReuseSwitches& switches, std::uint64_t generation, std::uint32_t x, std::uint32_t y)
      : vocab_(vocab),
        tokenizer_(tokenizer),
        admitted_(admitted),
        graph_(graph),
        buffers_(buffers),
        switches_(switches),
        lines_(diag::Sink::when(switches.profile)),
        generation_(generation),
        x_(x),
        y_(y),
        judge_{tokenizer, admitted} {}

  bool run() {
    start_ = Clock::now();
    std::uint64_t budget = switches_.max_steps;
    bool lowered = false;
    if (budget > kLoweredBudget && some_shared_observation_class(vocab_, x_, y_)) {
      budget = kLoweredBudget;
      lowered = true;
    }
    const artifact::DynamicMaskTrie& trie = *vocab_.trie();
    struct Item {
      std::uint32_t node;
      std::uint32_t x;
      std::uint32_t y;
    };
    std::vector<Item> stack{{0, x_, y_}};
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      ++counts_.nodes;
      for (const artifact::DynamicMaskTrieEdge& edge : trie.children(item.node)) {
        std::uint32_t a = item.x;
        std::uint32_t b = item.y;
        bool settled = false;
        for (const std::uint8_t byte : trie.label(edge)) {
          if (a == b) break;
          ++counts_.bytes;
          if (counts_.bytes > budget) {
            if (lowered) {
              if (quotient_proof()) return true;
              budget = switches_.max_steps;
              lowered = false;
            }
            if (counts_.bytes > budget) return decline("budget");
          }
          // a and b passed `compare` (or the caller's checks, at the root),
          // so neither has epsilon edges here.
          const PairStep next = step_pair(a, b, byte);
          a = next.a;
          b = next.b;
          if (next.comparison.verdict == Verdict::Different) return different();
          if (next.comparison.verdict == Verdict::Undecided) return decline("epsilon_target");
          // Equal sets within the admitted terminals: both live or neither.
          if (!next.comparison.explore) {
            ++counts_.dead;
            settled = true;
            break;
          }
        }
        if (settled) continue;
        if (a == b) {
          ++counts_.converged;
        } else {
          stack.push_back({edge.child, a, b});
        }
      }
    }
    remember();
    if (lines_.on()) {
      lines_.line("%s generation=%llu result=equal left=%u right=%u admitted=%llu nodes=%llu bytes=%llu converged=%llu "
                 "dead=%llu elapsed_us=%.1f",
                 kLinePrefix, ull(generation_), x_, y_, ull(admitted_.count_ones()), ull(counts_.nodes),
                 ull(counts_.bytes), ull(counts_.converged), ull(counts_.dead), micros_since(start_));
    }
    return true;
  }

 private:
  struct PairStep {
    std::uint32_t a;
    std::uint32_t b;
    Comparison comparison;
  };

  PairStep fresh_step(std::uint32_t a, std::uint32_t b, std::uint8_t byte) const {
    const std::uint32_t na = judge_.step(a, byte);
    const std::uint32_t nb = judge_.step(b, byte);
    return {na, nb, judge_.compare(na, nb)};
  }

  // Both states stepped by `byte`, and their comparison. A long walk meets
  // one pair under many trie nodes (a counted string's two count states
  // stay one pair over every content byte), so past its first bytes a
  // proof memoises steps per (pair, byte). Most proofs end within a few
  // dozen bytes and never build the map; the root's pair steps each byte
  // once, under the root alone.
  PairStep step_pair(std::uint32_t a, std::uint32_t b, std::uint8_t byte) {
    if (counts_.bytes <= kUnmemoisedBytes || (a == x_ && b == y_)) return fresh_step(a, b, byte);
    const auto [it, inserted] = pair_steps_.try_emplace(PairKey{a, b, byte});
    if (inserted) it->second = fresh_step(a, b, byte);
    return it->second;
  }

  void remember() { buffers_.remember_mask_eq(admitted_, std::min(x_, y_), std::max(x_, y_), graph_); }

  bool quotient_proof() {
    std::uint64_t relevant = 0;
    if (!observation_classes_cover(vocab_, tokenizer_, x_, y_, admitted_, relevant)) return false;
    remember();
    if (lines_.on()) {
      lines_.line("%s generation=%llu result=terminal_observation_quotient left=%u right=%u admitted=%llu relevant=%llu "
                 "nodes=%llu bytes=%llu elapsed_us=%.1f",
                 kLinePrefix, ull(generation_), x_, y_, ull(admitted_.count_ones()), ull(relevant), ull(counts_.nodes),
                 ull(counts_.bytes), micros_since(start_));
    }
    return true;
  }

  bool decline(const char* reason) {
    if (lines_.on()) {
      lines_.line("%s generation=%llu result=decline reason=%s left=%u right=%u nodes=%llu bytes=%llu converged=%llu "
                 "dead=%llu elapsed_us=%.1f",
                 kLinePrefix, ull(generation_), reason, x_, y_, ull(counts_.nodes), ull(counts_.bytes),
                 ull(counts_.converged), ull(counts_.dead), micros_since(start_));
    }
    return false;
  }

  bool different() {
    if (lines_.on()) {
      lines_.line("%s generation=%llu result=different nodes=%llu bytes=%llu converged=%llu dead=%llu elapsed_us=%.1f",
                 kLinePrefix, ull(generation_), ull(counts_.nodes), ull(counts_.bytes), ull(counts_.converged),
                 ull(counts_.dead), micros_since(start_));
    }
    return false;
  }

 public:
  // The class test of the quotient proof; `relevant` counts the terminals
  // it had to cover.
  static bool observation_classes_cover(const artifact::DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
                                        std::uint32_t x, std::uint32_t y, const base::BitSet& admitted,
                                        std::uint64_t& relevant_count) {
    const artifact::DynamicMaskVocab::TerminalObservationClasses& table = vocab.terminal_observation_classes();
    if (table.empty() || admitted.is_empty()) return false;
    // R: the admitted terminals either state can still match.
    base::BitSet relevant(admitted.len());
    for (const std::uint32_t s : {x, y}) {
      for (const base::BitSet* set : {&tokenizer.state_finalizers(s), &tokenizer.state_futures(s)}) {
        for (const std::uint64_t t : set->iter_ones()) {
          if (t < admitted.len() && admitted.contains(t)) relevant.set(t);
        }
      }
    }
    relevant_count = relevant.count_ones();
    if (relevant_count == 0) return false;
    base::BitSet covered(admitted.len());
    for (const auto& [terminal, classes] : table) {
      if (terminal >= relevant.len() || !relevant.contains(terminal)) continue;
      const std::uint32_t cx = class_at(*classes, x);
      if (cx == 0 || cx != class_at(*classes, y)) return false;
      covered.set(terminal);
    }
    return covered == relevant;
  }

 private:
  const artifact::DynamicMaskVocab& vocab_;
  const lexer::Tokenizer& tokenizer_;
  const base::BitSet& admitted_;
  const ParserGss& graph_;
  CommitBuffers& buffers_;
  const CommitReuseSwitches& switches_;
  const diag::Sink lines_;  // one line per proof
  const std::uint64_t generation_;
  const std::uint32_t x_;
  const std::uint32_t y_;
  const PairJudge judge_;
  using PairKey = std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>;
  absl::flat_hash_map<PairKey, PairStep> pair_steps_;
  WalkCounts counts_;
  Clock::time_point start_;
};

bool parser_relative_reuse(ConstraintState& state, const artifact::DynamicMaskVocab& vocab,
                           const ParserStateMap& before, const CommitReuseSwitches& switches) {
  const diag::Sink lines = diag::Sink::when(switches.profile);
  const Constraint& constraint = state.constraint();
  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  const std::optional<DifferingPair> pair = single_differing_pair(before, state.parser_states());
  if (!pair) return false;
  const std::uint32_t x = pair->before_state;
  const std::uint32_t y = pair->after_state;
  if ((x == 0) != (y == 0) || tokenizer.state_has_epsilon_transitions(x) ||
      tokenizer.state_has_epsilon_transitions(y)) {
    return false;
  }
  const ParserGss& graph = *pair->after_graph;
  if (!(*pair->before_graph == graph)) return false;
  if (!graph.all_accs_satisfy([](const glr::DisallowAlternatives& acc) { return acc.is_unguarded(); })) return false;

  // A pair proven under these very stacks needs no admitted set.
  const std::uint32_t lo = std::min(x, y);
  const std::uint32_t hi = std::max(x, y);
  CommitBuffers& buffers = state.commit_buffers();
  if (const ParserRelativeMaskEqCacheEntry* hit = buffers.mask_eq_for_graph(graph, lo, hi)) {
    if (lines.on()) {
      lines.line("%s generation=%llu result=cache_hit left=%u right=%u admitted=%llu", kLinePrefix,
                 ull(state.generation()), x, y, ull(hit->admitted.count_ones()));
    }
    return true;
  }

  const std::uint32_t terminals = commit::parser_terminal_count(constraint);
  base::BitSet admitted =
      commit::exact_admitted_terminals_for_candidates(constraint, graph, base::BitSet::all(terminals));
  if (constraint.ignore_terminal && *constraint.ignore_terminal < admitted.len()) {
    admitted.set(*constraint.ignore_terminal);
  }
  if (admitted.is_empty()) return true;

  if (buffers.has_mask_eq(admitted, lo, hi)) {
    if (lines.on()) {
      lines.line("%s generation=%llu result=cache_hit left=%u right=%u admitted=%llu", kLinePrefix,
                 ull(state.generation()), x, y, ull(admitted.count_ones()));
    }
    return true;
  }
  if (switches.result_cache && dynamic_mask_state_has_cached_result(state.constraint(), state.parser_states(),
                                                                    switches.terminal_observation_cache)) {
    return false;
  }

  const PairJudge judge{tokenizer, admitted};
  const Comparison first = judge.compare(x, y);
  if (first.verdict != Verdict::Equal) return false;
  if (!first.explore || x == y) return true;
  return ParserRelativeProof(vocab, tokenizer, admitted, graph, buffers, switches, state.generation(), x, y).run();
}

}  // namespace

bool try_terminal_observation_quotient_commit_reuse(const artifact::DynamicMaskVocab& vocab,
                                                    const lexer::Tokenizer& tokenizer, std::uint32_t x,
                                                    std::uint32_t y, const base::BitSet& admitted,
                                                    CommitBuffers& buffers) {
  std::uint64_t relevant = 0;
  if (!ParserRelativeProof::observation_classes_cover(vocab, tokenizer, x, y, admitted, relevant)) return false;
  buffers.remember_mask_eq(admitted, std::min(x, y), std::max(x, y));
  return true;
}

bool commit_mask_carries_over(ConstraintState& state, const ParserStateMap& before,
                              const CommitReuseSwitches& switches) {
  return commit_mask_carries_over(state, ConstraintState::Checkpoint{before}, switches);
}

bool commit_mask_carries_over(ConstraintState& state, const ConstraintState::Checkpoint& before,
                              const CommitReuseSwitches& switches) {
  const ParserStateMap& after = state.parser_states();
  if (before.same_stacks(after)) return true;
  const Constraint& constraint = state.constraint();
  // Static masks are keyed by exact stacks; a composition's scoped states
  // have no single projection.
  if (constraint.mask_engine() != MaskEngine::Dynamic) return false;
  if (constraint.uses_compact_segmented_parser_runtime()) return false;
  Expected<const artifact::DynamicMaskVocab*, std::string> vocab_or = runtime_dynamic_mask_vocab(constraint);
  if (!vocab_or) return false;
  const artifact::DynamicMaskVocab& vocab = **vocab_or;

  if (switches.projection && !start_entries_differ(before, after) &&
      entries_pair_up(before, after, [&](std::uint32_t a, std::uint32_t b) { return projection_match(vocab, a, b); })) {
    return true;
  }
  if (!switches.parser_relative || constraint.composition.static_dynamic_overlay.has_value() ||
      constraint.tokenizer->has_virtual_runtime()) {
    return false;
  }
  if (before.run.size() == 0) return parser_relative_reuse(state, vocab, before.parser_states, switches);
  return parser_relative_reuse(state, vocab, before.stacks(), switches);
}

}  // namespace quenlor::runtime::dynamic_mask

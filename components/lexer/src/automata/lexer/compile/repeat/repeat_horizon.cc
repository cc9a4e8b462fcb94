// Repeat horizon over a vocabulary's tokens.
//
// Translation states are vectors over the body states: the fewest copies
// completed by a path reaching each state, minus the smallest entry (-1 for
// states no path reaches). Stepping a byte takes every surviving path one
// byte on (a copy ending on the byte restarts at state 0 with one more copy)
// and normalises; the subtracted minimum is the byte's delta, the copies that
// every reading of the byte at least completed. The states are explored
// breadth first over the bytes the vocabulary uses, so their numbering is
// fixed by the DFA and the byte set alone.
//
// A token may start in any translation state at any byte, so its translation
// is the heaviest path over its substrings; the longest tokens are tried
// first against the bound (longest length)·(largest delta).
#include "quenlor/lexer/compile/repeat/repeat_horizon.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kMaxTranslationStates = 8192;
constexpr std::uint64_t kMaxTranslationTransitions = 1000000;
constexpr std::uint64_t kMaxDelta = 65536;
constexpr std::int32_t kUnreached = std::numeric_limits<std::int32_t>::min();

struct Translation {
  RepeatTranslationTables tables;
  std::uint64_t largest_delta = 0;
};

std::optional<Translation> build_translation(const DFA& body, std::span<const std::uint8_t> bytes) {
  const std::size_t n = body.num_states();
  using Vector = std::vector<std::int32_t>;
  absl::flat_hash_map<Vector, std::uint32_t> ids;
  std::vector<Vector> vectors;
  Translation out;
  Vector initial(n, -1);
  initial[0] = 0;
  ids.emplace(initial, 0);
  vectors.push_back(std::move(initial));
  std::uint64_t transitions = 0;
  for (std::size_t id = 0; id < vectors.size(); ++id) {
    std::vector<RepeatTranslationEntry> row(256);
    for (std::uint8_t c : bytes) {
      Vector next(n, -1);
      auto lower = [](std::int32_t& slot, std::int32_t value) {
        if (slot < 0 || value < slot) slot = value;
      };
      for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t count = vectors[id][i];
        if (count < 0) continue;
        const std::optional<std::uint32_t> t = body.step(static_cast<std::uint32_t>(i), c);
        if (!t || *t >= n) continue;
        const DFAState& target = body.states()[*t];
        if (bit0(target.finalizers)) lower(next[0], count + 1);
        if (bit0(target.possible_future_group_ids)) lower(next[*t], count);
      }
      std::int32_t delta = -1;
      for (std::int32_t v : next) {
        if (v >= 0 && (delta < 0 || v < delta)) delta = v;
      }
      if (delta < 0) continue;
      for (std::int32_t& v : next) {
        if (v >= 0) v -= delta;
      }
      auto [it, inserted] = ids.try_emplace(next, static_cast<std::uint32_t>(vectors.size()));
      if (inserted) {
        if (vectors.size() >= kMaxTranslationStates) return std::nullopt;
        vectors.push_back(std::move(next));
      }
      if (static_cast<std::uint64_t>(delta) >= kMaxDelta || ++transitions > kMaxTranslationTransitions) {
        return std::nullopt;
      }
      row[c] = RepeatTranslationEntry{static_cast<std::int32_t>(it->second), static_cast<std::uint16_t>(delta)};
      out.largest_delta = std::max<std::uint64_t>(out.largest_delta, static_cast<std::uint64_t>(delta));
    }
    out.tables.push_back(std::move(row));
  }
  return out;
}

std::uint64_t exhaustive_horizon(const RepeatTranslationTables& tables, RepeatHorizonTokens tokens) {
  struct Scratch {
    std::vector<std::int32_t> best, next;
  };
  fork_safe::PerThread<Scratch> scratch;
  return fork_safe::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, tokens.size()), std::uint64_t{0},
      [&](const tbb::blocked_range<std::size_t>& range, std::uint64_t acc) {
        Scratch& local = scratch.local();
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          acc = std::max(acc, max_repeat_translation_over_token(tables, tokens[i], local.best, local.next));
        }
        return acc;
      },
      [](std::uint64_t a, std::uint64_t b) { return std::max(a, b); });
}

std::optional<std::uint64_t> compute_horizon(const DFA& body, RepeatHorizonTokens tokens, std::size_t* states_out,
                                             std::size_t* bytes_out) {
  if (body.num_states() == 0 || body.num_groups() != 1 || bit0(body.states()[0].finalizers)) return std::nullopt;
  bool present[256] = {};
  std::size_t longest = 0;
  for (const std::string_view token : tokens) {
    longest = std::max(longest, token.size());
    for (char ch : token) present[static_cast<std::uint8_t>(ch)] = true;
  }
  std::vector<std::uint8_t> bytes;
  for (unsigned b = 0; b < 256; ++b) {
    if (present[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  *bytes_out = bytes.size();
  std::optional<Translation> translation = build_translation(body, bytes);
  if (!translation) return std::nullopt;
  *states_out = translation->tables.size();
  const std::uint64_t f = translation->largest_delta;
  if (f == 0) return 0;
  std::uint64_t bound;
  if (!__builtin_mul_overflow(std::uint64_t{longest}, f, &bound)) {
    std::vector<std::int32_t> best, next;
    for (const std::string_view token : tokens) {
      if (token.size() != longest) continue;
      if (max_repeat_translation_over_token(translation->tables, token, best, next) == bound) return bound;
    }
  }
  return exhaustive_horizon(translation->tables, tokens);
}

}  // namespace

RepeatBodyLanguageKey RepeatBodyLanguageKey::from_dfa(const DFA& dfa) {
  RepeatBodyLanguageKey key;
  if (dfa.num_states() == 0) return key;
  std::vector<std::uint32_t> canonical(dfa.num_states(), UINT32_MAX);
  std::vector<std::uint32_t> order{0};
  canonical[0] = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const DFAState& state = dfa.states()[order[k]];
    RepeatBodyLanguageState out;
    out.accepting = bit0(state.finalizers);
    for (const CharTransition& t : state.transitions) {
      if (t.target >= dfa.num_states()) continue;
      if (canonical[t.target] == UINT32_MAX) {
        canonical[t.target] = static_cast<std::uint32_t>(order.size());
        order.push_back(t.target);
      }
      out.transitions.emplace_back(t.byte, canonical[t.target]);
    }
    key.states.push_back(std::move(out));
  }
  return key;
}

std::uint64_t max_repeat_translation_over_token(const RepeatTranslationTables& tables, std::string_view token,
                                                std::vector<std::int32_t>& best, std::vector<std::int32_t>& next) {
  best.assign(tables.size(), kUnreached);
  next.resize(tables.size());
  std::int64_t answer = 0;
  for (char ch : token) {
    const auto b = static_cast<std::uint8_t>(ch);
    std::fill(next.begin(), next.end(), kUnreached);
    for (std::size_t s = 0; s < tables.size(); ++s) {
      const RepeatTranslationEntry& entry = tables[s][b];
      if (entry.target < 0) continue;
      const std::int64_t w64 = std::int64_t{std::max(best[s], 0)} + entry.delta;
      const auto w = static_cast<std::int32_t>(std::min<std::int64_t>(w64, std::numeric_limits<std::int32_t>::max()));
      next[entry.target] = std::max(next[entry.target], w);
      answer = std::max<std::int64_t>(answer, w);
    }
    best.swap(next);
  }
  return static_cast<std::uint64_t>(answer);
}

std::optional<std::uint64_t> VocabularyRepeatHorizonCache::horizon_for_dfa(const DFA& body, RepeatHorizonTokens tokens) {
  return horizon_for_dfa(body, tokens, AutomatonSettings::read().profile_tokenizer_timing);
}

std::optional<std::uint64_t> VocabularyRepeatHorizonCache::horizon_for_dfa(const DFA& body, RepeatHorizonTokens tokens,
                                                                           bool profile) {
  RepeatBodyLanguageKey key = RepeatBodyLanguageKey::from_dfa(body);
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t states = 0;
  std::size_t bytes = 0;
  const std::optional<std::uint64_t> horizon = compute_horizon(body, tokens, &states, &bytes);
  if (horizon && profile) {
    diag::line("[quenlor/profile][tokenizer] vocabulary_repeat_horizon body_states=%zu translation_states=%zu "
               "relevant_bytes=%zu horizon=%llu elapsed_ms=%.3f",
               body.num_states(), states, bytes, static_cast<unsigned long long>(*horizon),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::lock_guard lock(mutex_);
  // Another thread may have stored the same key meanwhile; the first wins.
  return entries_.try_emplace(std::move(key), horizon).first->second;
}

std::optional<std::uint64_t> VocabularyRepeatHorizonCache::horizon_for_expr(const Expr& body,
                                                                            RepeatHorizonTokens tokens) {
  return horizon_for_expr(body, tokens, AutomatonSettings::read());
}

std::optional<std::uint64_t> VocabularyRepeatHorizonCache::horizon_for_expr(const Expr& body,
                                                                            RepeatHorizonTokens tokens,
                                                                            const AutomatonSettings& settings) {
  if (expr_contains_group_op(body)) return std::nullopt;
  return horizon_for_dfa(compile_expr_to_dfa(body, settings), tokens, settings.profile_tokenizer_timing);
}

std::size_t VocabularyRepeatHorizonCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quenlor::lexer

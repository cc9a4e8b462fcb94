// The prefix observer: a deterministic byte automaton over a sorted set of
// covered byte strings (token texts), each state carrying the relation of
// tokenizer-state pairs (x, y) "read from y, the path's bytes can reach x".
// It is the base of a stored completion index and, like the index, untrusted:
// parsed with every count bounded before use, then certified by recomputing
// every relation from the live tokenizer. Relations are stored as runs so
// that diagonals, rows and columns cost one record each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::boundary_precomputed_completion {

// Stands for the pairs (x + i*dx, y + i*dy), i = 0 .. count-1.
struct ObserverRun {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t count = 1;
  std::uint8_t dx = 0;
  std::uint8_t dy = 0;
  bool operator==(const ObserverRun&) const = default;
};

struct ObserverState {
  std::vector<ObserverRun> runs;  // pairs strictly increasing by (x, y)
  std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions;  // by byte
  bool operator==(const ObserverState&) const = default;
};

using StatePair = std::pair<std::uint32_t, std::uint32_t>;  // (x reached, y origin)

inline constexpr std::uint32_t kObserverMaxUniverse = 500000;
inline constexpr std::uint32_t kObserverMaxStates = 32768;
inline constexpr std::uint32_t kObserverMaxStrings = 1000000;
inline constexpr std::uint64_t kObserverMaxStringBytes = 50000000;
inline constexpr std::uint64_t kObserverMaxRuns = 2666666;
inline constexpr std::uint64_t kObserverMaxTransitions = 1000000;
inline constexpr std::uint64_t kObserverMaxStatePairs = 2000000;
inline constexpr std::size_t kObserverMinBytes = 20;
inline constexpr std::size_t kObserverMaxBytes = 67108864;

struct CertifiedPrefixObserver;

struct PrefixObserver {
  std::vector<ObserverState> states;  // state 0 is the root
  std::vector<std::string> strings;   // strictly increasing, byte-wise
  std::uint32_t universe = 0;         // tokenizer state count described

  // "GPCI0001" bytes; nothing unless well formed and `validate` holds.
  static std::optional<PrefixObserver> from_bounded_bytes(std::span<const std::uint8_t> bytes);
  // Every structural rule (counts, order, budgets, runs inside the universe).
  bool validate() const;
  // The observer bound to `tokenizer` when every relation is exactly the one
  // the tokenizer produces; nothing otherwise. Consumes the observer.
  std::optional<CertifiedPrefixObserver> certify(std::shared_ptr<const lexer::Tokenizer> tokenizer) &&;

  // The pairs of one state's runs, in stored order (validated observers only).
  std::vector<StatePair> pairs(std::uint32_t state) const;
};

// An observer whose relations were recomputed from `tokenizer` and matched.
struct CertifiedPrefixObserver {
  PrefixObserver observer;
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
};

}  // namespace quenlor::compiler::boundary_precomputed_completion

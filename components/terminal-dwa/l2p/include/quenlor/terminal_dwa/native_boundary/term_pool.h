// Interned sets of (TSID, token) pairs for the native terminal-DWA roads.
//
// The native roads determinise and minimise terminal automata on small
// integer ids instead of `Weight` values. A bits id names an interned
// 512-bit token set (tokens 0..511); a term id names a canonical run list
// (sorted, disjoint TSID runs, no empty run, touching runs with equal bits
// always joined), so equal sets of pairs are equal ids and the set algebra
// can memoise by id pairs. Term 0 is the empty set, term 1 the full set
// (recognised by its id alone), bits id 0 the empty token set. Weights are
// converted only at the edges (import, export), both cached by identity.
//
// One pool serves one build on one thread and only grows. A limit (100,000
// token sets, 100,000 terms, 2,000,000 runs in all) sets `overflow` and
// yields id 0; callers test the flag at their checkpoints and decline. Two
// flavours share this code: the event pipeline's pool (token memos, the
// scratch rows of `join_terms`, and with `bulk` the two-pointer join and the
// one-run index) and the boundary algebra's (breakpoint sweeps, no token
// memos). Both give the same ids for the same questions.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::native_boundary {

using weight::SharedTokenSet;
using weight::Weight;

inline constexpr std::uint32_t kMaxToken = 511;
inline constexpr std::size_t kMaxBitSets = 100000;
inline constexpr std::size_t kMaxTerms = 100000;
inline constexpr std::uint64_t kMaxTotalRuns = 2000000;

struct TokenBits {
  std::array<std::uint64_t, 8> words{};
  void set(std::uint32_t token) { words[token / 64] |= std::uint64_t{1} << (token % 64); }
  bool test(std::uint32_t token) const { return (words[token / 64] >> (token % 64)) & 1; }
  bool empty() const;
  friend bool operator==(const TokenBits&, const TokenBits&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TokenBits& b) {
    return H::combine(std::move(h), b.words);
  }
};

struct Run {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  std::uint32_t bits;
  friend bool operator==(const Run&, const Run&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Run& r) {
    return H::combine(std::move(h), r.start, r.end, r.bits);
  }
};
using Runs = absl::InlinedVector<Run, 2>;

// Appends a run, extending the last one when it touches it with equal bits;
// empty runs and bits id 0 add nothing.
void emit(Runs& runs, std::uint32_t start, std::uint32_t end, std::uint32_t bits);

enum class PoolKind : std::uint8_t { kPipeline, kBoundary };

class Pool {
 public:
  // `bulk` matters only for the pipeline kind (the boundary pool has none).
  explicit Pool(PoolKind kind = PoolKind::kPipeline, bool bulk = true);

  PoolKind kind() const { return kind_; }
  bool bulk() const { return bulk_; }
  bool overflow() const { return overflow_; }
  void set_overflow() { overflow_ = true; }

  std::uint32_t intern_bits(const TokenBits& bits);
  // `runs` must be canonical (built with `emit` in ascending order).
  std::uint32_t intern(Runs runs);
  // None when the weight mentions a token above 511.
  std::optional<std::uint32_t> import(const Weight& w);
  Weight export_term(std::uint32_t term);
  SharedTokenSet token_export(std::uint32_t bits);
  // Depends on the pairs only, not on the order ids were issued in.
  std::uint64_t structural_hash(std::uint32_t term);

  std::uint32_t token_join(std::uint32_t a, std::uint32_t b);
  std::uint32_t token_meet(std::uint32_t a, std::uint32_t b);
  std::uint32_t join(std::uint32_t a, std::uint32_t b);
  std::uint32_t meet(std::uint32_t a, std::uint32_t b);
  std::uint32_t join_all_reference(std::vector<std::uint32_t> terms);
  // The pipeline's union of many terms (a dense row sweep for narrow wide
  // lists); the boundary pool's is `join_all_reference`.
  std::uint32_t join_terms(std::vector<std::uint32_t> terms);

  const Runs& runs(std::uint32_t term) const { return terms_.at(term); }
  const TokenBits& bits(std::uint32_t id) const { return bit_sets_.at(id); }
  std::size_t term_count() const { return terms_.size(); }
  std::size_t bit_set_count() const { return bit_sets_.size(); }
  std::uint64_t total_runs() const { return total_runs_; }

 private:
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  static Pair key(std::uint32_t a, std::uint32_t b) { return a < b ? Pair{a, b} : Pair{b, a}; }
  Runs merge_two_pointer(const Runs& a, const Runs& b);
  Runs breakpoint_sweep(const Runs& a, const Runs& b);
  std::uint32_t join_dense(const std::vector<std::uint32_t>& ids, std::uint32_t lo, std::uint32_t width);

  PoolKind kind_;
  bool bulk_;
  bool overflow_ = false;
  std::vector<TokenBits> scratch_rows_;
  std::vector<TokenBits> bit_sets_;
  std::vector<Runs> terms_;
  absl::flat_hash_map<TokenBits, std::uint32_t> bits_index_;
  absl::flat_hash_map<Runs, std::uint32_t> term_index_;
  absl::flat_hash_map<Run, std::uint32_t> single_run_index_;
  absl::flat_hash_map<const weight::TokenSet*, std::pair<SharedTokenSet, std::uint32_t>> import_set_cache_;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> hash_memo_;
  absl::flat_hash_map<Pair, std::uint32_t> token_meet_memo_, token_join_memo_, meet_memo_, join_memo_;
  absl::flat_hash_map<std::uintptr_t, std::pair<Weight, std::uint32_t>> import_weight_cache_;
  absl::flat_hash_map<std::uint32_t, Weight> export_cache_;
  absl::flat_hash_map<std::uint32_t, SharedTokenSet> token_export_cache_;
  std::uint64_t total_runs_ = 0;
};

// The content-hash step shared by the pool and the minimiser.
inline std::uint64_t hash_mix(std::uint64_t h, std::uint64_t w) {
  return (std::rotl(h, 5) ^ w) * 0x517cc1b727220a95ull;
}

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The number of TSIDs a term's runs cover (0 for terms 0 and 1).
std::uint64_t covered_tsids(const Pool& pool, std::uint32_t term);

}  // namespace quenlor::terminal_dwa::native_boundary

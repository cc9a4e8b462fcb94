// Routing of one partition's tokens once its class-2 ("active") terminals
// are known: boundary tokens may hold a boundary between two active
// terminals and go to the multi-terminal (L2P) builder; single tokens touch
// an active terminal's bytes without such a boundary and go to a
// one-terminal build; irrelevant tokens touch no active terminal.
//
// A token is a boundary candidate when two adjacent bytes can end an active
// terminal and begin an allowed follower (a necessary condition). The exact
// test, when switched on or judged affordable, reads each candidate through
// the tokenizer and downgrades those where no active terminal read from an
// active start state ends at a split with an allowed follower starting
// there. The per-(active set, disallowed map) route setup is cached in the
// compile's shared byte sets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/analysis_trie.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// ---- Exact boundary test.

// Whether some split of the token ends an active terminal h read from a
// start state and lets a terminal of A \ D(h) start with the rest. The
// scalar reference of the batch below.
bool token_has_exact_active_l2p_boundary(const lexer::Tokenizer& tokenizer, std::string_view token,
                                         const base::BitSet& active, const DisallowedFollows& disallowed,
                                         std::span<const std::uint32_t> start_states);
// Whether a lexeme of an allowed terminal starts with the suffix from state
// 0: matched after part of it or still possible at its end.
bool suffix_has_allowed_l2p_follow_from_reset(const lexer::Tokenizer& tokenizer, std::string_view suffix,
                                              const base::BitSet& allowed);
// The same over the flat table of a tokenizer without epsilon transitions.
bool suffix_has_allowed_l2p_follow_deterministic(const lexer::Tokenizer& tokenizer,
                                                 std::span<const std::uint32_t> flat, std::string_view suffix,
                                                 const base::BitSet& allowed);

struct ExactL2pBoundaryBatch {
  std::vector<std::uint8_t> flags;  // one per candidate
  std::uint64_t viable = 0;         // candidates past the prefilter
  double prefilter_ms = 0;
  double batch_ms = 0;
};

using L2pCandidate = std::pair<std::uint32_t, std::string_view>;  // (token id, bytes of >= 2)

// The test for every candidate at once: a prefix trie of the viable
// candidates scanned once for all start states, then suffix tests at the
// prefixes where an active terminal ends. On a tokenizer with epsilon
// transitions every candidate is viable and the prefixes are scanned on a
// bounded analysis view of the start states (over `trie`, the vocabulary's,
// when it has at most max(256, 8 x candidates) nodes); a view over its size
// limit leaves the scalar reference per candidate. A tokenizer with a
// virtual runtime keeps every candidate.
ExactL2pBoundaryBatch tokens_have_exact_active_l2p_boundary(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> flat, const SharedClassifyBytesets& bytesets,
    const base::BitSet& active, const DisallowedFollows& disallowed, std::span<const std::uint32_t> start_states,
    const std::array<std::uint8_t, 256>& start_bytes, std::span<const L2pCandidate> candidates,
    const TokenBoundedAnalysisTrie* trie = nullptr);
// The same under the room's settings, read by the caller's entry; `ranks`
// (one per candidate, or empty) are the candidates' distinct places in an
// ascending byte order, which let the prefix trie be built in one pass.
ExactL2pBoundaryBatch tokens_have_exact_active_l2p_boundary(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> flat, const SharedClassifyBytesets& bytesets,
    const base::BitSet& active, const DisallowedFollows& disallowed, std::span<const std::uint32_t> start_states,
    const std::array<std::uint8_t, 256>& start_bytes, std::span<const L2pCandidate> candidates,
    const TokenBoundedAnalysisTrie* trie, const L2pSettings& settings, std::span<const std::uint32_t> ranks = {});

// With QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE set, compares the batch
// flags of the viable tokens with the scalar reference and raises
// InternalInvariantViolation at the first difference.
void assert_exact_boundary_batch_matches_scalar_reference(const lexer::Tokenizer& tokenizer,
                                                          std::span<const std::string_view> viable,
                                                          const base::BitSet& active,
                                                          const DisallowedFollows& disallowed,
                                                          std::span<const std::uint32_t> start_states,
                                                          std::span<const std::uint8_t> flags);

// ---- Routing.

struct ActiveL2pRouteSetup {
  std::shared_ptr<const DisallowedFollows> disallowed_follows;
  std::shared_ptr<const std::vector<std::uint32_t>> start_states;  // ascending
  // Bit (a, b): some active T may end with a and an active T' allowed after
  // T may begin with b. Row a, word b / 64.
  std::array<std::array<std::uint64_t, 4>, 256> boundary_pairs{};
  std::array<std::uint8_t, 256> active_bytes{};
  std::array<std::uint8_t, 256> start_bytes{};
  std::uint64_t start_full_checks = 0;

  bool boundary_pair(std::uint8_t a, std::uint8_t b) const { return (boundary_pairs[a][b / 64] >> (b % 64)) & 1; }
};

// The setup of the active terminals' routing (its profile line under the
// settings' compile profile switch).
ActiveL2pRouteSetup build_active_l2p_route_setup(const lexer::Tokenizer& tokenizer,
                                                 const SharedClassifyBytesets& bytesets, const base::BitSet& active,
                                                 std::shared_ptr<const DisallowedFollows> disallowed,
                                                 const L2pSettings& settings);

enum class ExactL2pBoundaryFilterMode : std::uint8_t { Off, On, Auto };

// QUENLOR_EXACT_L2P_BOUNDARY_FILTER as set now (trimmed, lower-cased):
// unset or empty is Auto; an unknown value raises InternalInvariantViolation.
ExactL2pBoundaryFilterMode read_exact_l2p_boundary_filter_mode();

struct L2pRouteSettings {
  ExactL2pBoundaryFilterMode mode = ExactL2pBoundaryFilterMode::Auto;
  std::uint64_t min_candidates = 5000;  // QUENLOR_EXACT_L2P_BOUNDARY_FILTER_MIN_CANDIDATES
  std::uint64_t work_limit = 5000000;   // QUENLOR_EXACT_L2P_BOUNDARY_FILTER_WORK_LIMIT

  // The three variables, read at each call: where a partition build starts.
  static L2pRouteSettings from_env();
  // Whether the exact test runs for this many candidates and start states.
  bool exact_test_runs(std::uint64_t candidates, std::uint64_t start_states) const;
};

struct L2pVocabBoundarySplit {
  std::vector<std::uint32_t> boundary_token_ids;  // ascending
  std::vector<std::uint32_t> single_token_ids;    // ascending
  std::uint64_t adjacent_tokens = 0;
  std::uint64_t boundary_tokens = 0;
  std::uint64_t single_tokens = 0;
  std::uint64_t irrelevant_tokens = 0;

  // The boundary tokens of `vocab` as a vocabulary of their own. It reads
  // the lexical entry order of `vocab` (kept in its cache, so a long-lived
  // split vocabulary sorts once) and a common-atom suffix index `vocab`
  // holds (prepared explicitly) through maps of its tokens.
  vocab::Vocab boundary_vocab(const vocab::Vocab& vocab) const;
  // The single tokens `vocab` holds as a vocabulary of their own.
  vocab::Vocab single_vocab(const vocab::Vocab& vocab) const;
};

// `flat` is the tokenizer's flat table (num_states x 256 targets, index
// state * 256 + byte, NO_TRANSITION for none); `active` one flag per terminal id
// below num_terminals. `cell`, when given, holds the compile's byte sets and
// route setups; otherwise both live for this call. Callers pass
// L2pRouteSettings::from_env(). `trie`, the vocabulary's cached trie, goes
// to the exact test unless QUENLOR_USE_PREBUILT_L2P_ROUTE_TRIE (in `l2p`,
// the L2P room's value a partition build read where it started) is off.
L2pVocabBoundarySplit split_vocab_for_active_l2p_terminals(const lexer::Tokenizer& tokenizer,
                                                           std::span<const std::uint32_t> flat,
                                                           const vocab::Vocab& vocab,
                                                           const std::shared_ptr<const DisallowedFollows>& disallowed,
                                                           std::uint32_t num_terminals,
                                                           std::span<const std::uint8_t> active,
                                                           const SharedClassifyCell* cell,
                                                           const L2pRouteSettings& settings,
                                                           const L2pSettings& l2p,
                                                           const TokenBoundedAnalysisTrie* trie = nullptr);

}  // namespace quenlor::terminal_dwa

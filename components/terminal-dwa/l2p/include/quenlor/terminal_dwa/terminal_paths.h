// Which terminals a token of one vocabulary partition can cross.
//
// A terminal is two-plus (class 2) when some token can end a lexeme of it
// and start a lexeme of an allowed follower, or start it after ending an
// allowed predecessor, inside the same token; class 1 when tokens touch it
// but never cross its boundary; class 0 when no token holds a byte that can
// occur in its lexemes. The classification runs a byte-pair heuristic that
// over-approximates the two-plus set, then one exact layer on its candidates
// (a finite-literal test, a certificate that no follower can start, or the
// general candidate-DFA test), and must stay sound: a missed crossing would send a token to the one-terminal
// builder that cannot read it. Extra class-2 terminals only cost speed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// One boundary seen inside a token: `split_position` bytes of the token lie
// before it; terminal_1 ends there and terminal_2 starts there.
struct TerminalBoundaryWitness {
  std::uint32_t token_id = 0;
  std::string token_bytes;
  std::uint32_t split_position = 0;
  std::uint32_t terminal_1 = 0;
  std::uint32_t terminal_2 = 0;

  bool operator==(const TerminalBoundaryWitness&) const = default;
  std::string debug_string() const;
};

// The answer of an exact terminal-path test: one witness slot per terminal
// (the first witness involving it) and the terminals proved two-plus.
struct ExactTerminalPathTwoPlus {
  std::vector<std::optional<TerminalBoundaryWitness>> witnesses;
  base::BitSet two_plus;

  static ExactTerminalPathTwoPlus empty(std::uint32_t num_terminals);
};

// The finite language of an expression of literals, sequences, choices and
// shared nodes, sorted and without repeats; nothing for any other node, for
// more than 256 strings or leaves, more than 16384 leaf bytes, a language
// holding the empty string, or a nesting deeper than 256.
std::optional<std::vector<std::string>> collect_finite_literal_strings(const lexer::Expr& expr);

// Fills `out` (cleared first) with the candidates a lexeme starting at the
// suffix's first byte from state 0 can belong to: matched after some prefix
// of the suffix, or still possible at its end.
void suffix_terminal_candidates_nfa(const lexer::Tokenizer& tokenizer, std::string_view suffix,
                                    const base::BitSet& candidates, base::BitSet& out);

struct WitnessContext {
  std::vector<std::optional<TerminalBoundaryWitness>>* slots;
  std::uint32_t token_id;
  std::string_view token_bytes;
  std::uint32_t split_position;
};

// For every terminal a of prefix_row and every b of suffix_set allowed after
// a (allowed_matrix row a), marks a and b in two_plus and b in scratch
// (zeroed first), and fills empty witness slots. Returns the pairs found.
std::uint64_t accumulate_terminal_path_boundaries(std::span<const std::uint64_t> prefix_row,
                                                  std::span<const std::uint64_t> suffix_set,
                                                  std::span<const std::uint64_t> allowed_matrix,
                                                  std::size_t words_per_row, std::uint32_t num_terminals,
                                                  std::span<std::uint64_t> two_plus, std::span<std::uint64_t> scratch,
                                                  const WitnessContext* witness);

// The generic exact reference: a boundary after the first lexeme of a token
// read from any state where a candidate is possible, followed by an allowed
// candidate from state 0. A lower bound of the two-plus set (a boundary
// after a later lexeme is not seen). Up to 256 candidates and 4,096 tokens
// a fused powerset of the start states reads the tokens (checked against
// the bounded view under QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE);
// above, the bounded view of the start states does.
ExactTerminalPathTwoPlus exact_terminal_path_two_plus(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const DisallowedFollows& disallowed,
                                                      const base::BitSet& candidates,
                                                      const SharedClassifyBytesets& bytesets);
// The same under the room's settings, read by the caller's entry.
ExactTerminalPathTwoPlus exact_terminal_path_two_plus(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const DisallowedFollows& disallowed,
                                                      const base::BitSet& candidates,
                                                      const SharedClassifyBytesets& bytesets,
                                                      const L2pSettings& settings);

// The same test over the bounded analysis view of `raw_starts` combined:
// every distinct token prefix is scanned once; nothing when the view is
// above its size limit.
std::optional<ExactTerminalPathTwoPlus> exact_terminal_path_two_plus_bounded_view_from_starts(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
    const base::BitSet& candidates, std::span<const std::uint32_t> raw_starts, std::uint32_t num_terminals,
    const L2pSettings& settings);

// The byte-pair over-approximation of the two-plus set.
base::BitSet heuristic_terminal_path_two_plus(const VocabClassificationFacts& facts,
                                               const SharedClassifyBytesets& bytesets,
                                               const DisallowedFollows& disallowed, std::uint32_t num_terminals);

// The exact two-plus set among 1..64 candidates whose expressions are all
// finite literal languages; nothing when the test does not apply.
std::optional<ExactTerminalPathTwoPlus> exact_terminal_path_two_plus_finite_literals(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
    const base::BitSet& candidates, const L2pSettings& settings);

// Whether no token can end a candidate and continue into a literal of an
// allowed follower; nothing when the certificate cannot be decided (a
// follower that is not a finite literal language, no expressions, or more
// than 64 candidates). False when some token may.
std::optional<bool> finite_follower_certificate(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                const DisallowedFollows& disallowed, const base::BitSet& candidates,
                                                const SharedClassifyBytesets& bytesets, const L2pSettings& settings);

using TerminalPathProbe = std::function<void(const base::BitSet&)>;

// Which layer gave the two-plus set: none (no candidate), the finite-literal
// test, the finite-follower certificate, the general candidate-DFA test, or
// the heuristic candidates themselves (under
// QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS, and for tokenizers with a
// virtual runtime, whose states the exact tests cannot table).
enum class TerminalPathLayer : std::uint8_t {
  NoCandidates,
  FiniteLiterals,
  FiniteFollowerCertificate,
  Heuristic,
  CandidateDfa
};
const char* terminal_path_layer_name(TerminalPathLayer layer);

struct TerminalPathClassification {
  std::vector<std::uint8_t> classes;
  base::BitSet candidates;
  TerminalPathLayer layer = TerminalPathLayer::NoCandidates;
};

// The flat table, the byte sets and every partition's classification,
// routing and boundary analysis read each state of the static road's
// tokenizer (and of a vocabulary-partition compile's), several with every
// token: one of more than QUENLOR_L2P_MAX_TOKENIZER_STATES states (131,072
// unless set) is a resource-limit error, raised by either compile as soon as
// the tokenizer's size is known. `limit` is static_tokenizer_max_states(),
// read where the compile starts.
void check_static_tokenizer_states(std::uint32_t states, std::uint64_t limit);
// The same refusal for a tokenizer known only to hold more states than
// `limit` while it is built.
[[noreturn]] void refuse_static_tokenizer_past_limit(std::uint64_t limit);

// QUENLOR_L2P_MAX_TOKENIZER_STATES, number; 131,072: the limit above.
std::uint64_t static_tokenizer_max_states();

// The class (0, 1, 2) of every terminal id below num_terminals for the
// partition's vocabulary. `cell`, when given, holds the compile's byte sets
// (built on first use); otherwise they are built for this call. `label`
// only names the partition in diagnostics. `settings` is the L2P room's
// value, which a partition build read where it started.
std::vector<std::uint8_t> classify_terminal_path_lengths_with_probe(std::string_view label,
                                                                    const lexer::Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollows& disallowed,
                                                                    std::uint32_t num_terminals,
                                                                    const SharedClassifyCell* cell,
                                                                    const TerminalPathProbe* probe,
                                                                    const L2pSettings& settings);
// The same with the candidates and the deciding layer.
TerminalPathClassification classify_terminal_paths(std::string_view label, const lexer::Tokenizer& tokenizer,
                                                   const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
                                                   std::uint32_t num_terminals, const SharedClassifyCell* cell,
                                                   const TerminalPathProbe* probe, const L2pSettings& settings);

}  // namespace quenlor::terminal_dwa

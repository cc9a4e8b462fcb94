// The general exact two-plus test: which candidate terminals some token of
// a vocabulary can really read across an allowed boundary.
//
// A candidate is two-plus when a token can be read so that a lexeme of it
// ends strictly inside the token and a lexeme of an allowed follower starts
// right after (or the other way round). Prefixes are read through a lazily
// built subset automaton over the tokenizer states from which a candidate is
// still reachable (a token may begin inside a lexeme); suffixes from the
// state where a new lexeme starts, either through the same automaton or,
// when it pays, through a tokenizer compiled from the candidates alone.
// Lexemes that begin at an inner boundary are followed, so every terminal of
// a three-lexeme reading counts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// A tokenizer's transitions laid out byte-major: the target of state s on
// byte b (lexer::NO_TRANSITION for none) at b * states + s, for s below
// `states`; a step reads one byte's targets for many members. Borrowed; the
// table outlives every reader.
struct FlatTransitionView {
  const std::uint32_t* table = nullptr;
  std::uint32_t states = 0;

  // Nothing unless `table` holds 256 entries per state.
  static FlatTransitionView byte_major(std::span<const std::uint32_t> table, std::uint32_t states);
};

// A deterministic automaton over sets of tokenizer states, built as it is
// read. Each state carries, over candidate indices (W words per row), the
// candidates matched at one of its members and those still possible from
// one. With a remap table (per terminal id of the tokenizer, its candidate
// index or 0xFFFFFFFF) the full tokenizer's terminals are translated;
// without one the tokenizer's terminal ids are the candidate indices. The
// per-byte transition lists, when given, replace per-member lookups for
// bytes with fewer transitions than the stepped state has members; the flat
// table, when given, answers the per-member lookups of the states it holds
// (it must hold the tokenizer's own transitions). Each tokenizer state's
// rows are translated once, on its first use, when all of them take at most
// kMaxStateRowWords words (else per use). Owned by one thread.
class CandidatePrefixPowerset {
 public:
  static constexpr std::uint32_t kDead = 0xFFFFFFFF;
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFE;
  static constexpr std::size_t kMaxStateRowWords = std::size_t{1} << 21;  // 16 MiB

  // Interns the initial state: every tokenizer state with a candidate among
  // its possible-future terminals (kDead when there is none).
  CandidatePrefixPowerset(const lexer::Tokenizer& tokenizer, std::size_t words,
                          const std::vector<std::uint32_t>* remap,
                          const std::array<ByteTransitions, 256>* by_byte, FlatTransitionView flat = {});

  std::uint32_t initial() const { return initial_; }
  // Any order, repeats allowed; kDead for an empty list.
  std::uint32_t intern(std::vector<std::uint32_t> states);
  // Memoised; kDead stays kDead.
  std::uint32_t step(std::uint32_t id, std::uint8_t byte);

  std::span<const std::uint64_t> matched_row(std::uint32_t id) const {
    return std::span<const std::uint64_t>(matched_).subspan(std::size_t{id} * words_, words_);
  }
  std::span<const std::uint64_t> future_row(std::uint32_t id) const {
    return std::span<const std::uint64_t>(future_).subspan(std::size_t{id} * words_, words_);
  }
  std::span<const std::uint32_t> members(std::uint32_t id) const { return members_[id]; }
  std::uint32_t transition(std::uint32_t id, std::uint8_t byte) const { return transitions_[id][byte]; }
  std::size_t size() const { return members_.size(); }

  // Tests only: the stamp of the last closure expansion.
  void set_generation_for_testing(std::uint32_t generation) { generation_ = generation; }
  std::uint32_t generation() const { return generation_; }

 private:
  void add_terminals(const base::BitSet& terminals, std::span<std::uint64_t> row) const;
  // Sorts `states` ascending without repeats.
  void sort_members(std::vector<std::uint32_t>& states);
  // `states` non-empty, ascending, without repeats.
  std::uint32_t intern_sorted(std::vector<std::uint32_t> states);
  // Tokenizer state s's matched row, then its future row (words_ each).
  const std::uint64_t* state_rows(std::uint32_t s);

  const lexer::Tokenizer& tokenizer_;
  std::size_t words_;
  std::size_t state_words_;
  const std::vector<std::uint32_t>* remap_;
  const std::array<ByteTransitions, 256>* by_byte_;
  FlatTransitionView flat_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;  // with epsilon transitions only
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
  std::vector<std::vector<std::uint32_t>> members_;
  std::vector<std::uint64_t> member_bits_;  // state_words_ per state, with per-byte lists only
  std::vector<std::uint64_t> sort_bits_;    // state_words_, all clear between sorts
  std::uint32_t row_states_ = 0;            // states whose rows are kept (all or none)
  std::unique_ptr<std::uint64_t[]> state_rows_;  // 2 * words_ per kept state, read only once ready
  std::vector<std::uint8_t> state_rows_ready_;
  std::vector<std::array<std::uint32_t, 256>> transitions_;
  std::vector<std::uint64_t> matched_;
  std::vector<std::uint64_t> future_;
  struct ListHash {
    std::size_t operator()(const std::vector<std::uint32_t>& list) const noexcept;
  };
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, ListHash> ids_;
  std::uint32_t initial_ = kDead;
};

// The test over the candidates (a set over the whole terminal universe):
// `two_plus` holds exactly the candidates some token reads across an
// allowed boundary between two candidates; with
// QUENLOR_DUMP_TERMINAL_PATH_WITNESSES set each of them holds the first
// witness found. When the dense suffix storage would exceed
// QUENLOR_CLASSIFY_MAX_SUFFIX_MASK_BYTES the test declines and answers every
// candidate (no witnesses), as the byte-pair heuristic does. `probe` is
// called at most once, on the calling thread, with what the witness probe
// found. The vocabulary's prepared split tries are read from its cache when
// present (never built here). Parallel phases run on the current pool and
// end before it returns.
ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const lexer::Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollows& disallowed,
                                                                    const base::BitSet& candidates,
                                                                    const SharedClassifyBytesets& bytesets,
                                                                    const TerminalPathProbe* probe);
// The same under the room's settings, read by the caller's entry.
ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const lexer::Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollows& disallowed,
                                                                    const base::BitSet& candidates,
                                                                    const SharedClassifyBytesets& bytesets,
                                                                    const TerminalPathProbe* probe,
                                                                    const L2pSettings& settings);

}  // namespace quenlor::terminal_dwa

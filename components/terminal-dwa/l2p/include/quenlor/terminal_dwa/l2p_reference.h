// An exact, slow multi-terminal (L2P) terminal DWA of one partition: every
// token lexed from every raw tokenizer state.
//
// A reading of token w from raw state s splits w into non-empty lexemes
// u1..uk with terminals t1..tk: u1 runs from s, later lexemes from state 0.
// For i < k, ti matches at the end of ui and at no longer width within the
// rest of w (the commit takes a terminal only at its longest completion
// within the bytes it has); the last lexeme stays alive with tk matched or
// possible. Consecutive terminals pass the ignore-transparent disallowed
// relation and every terminal lies in the mask. A reading's label word keeps
// the ignore terminal only in first place. With a fixed terminal sequence
// the split is fixed, so readings need no search over split points.
//
// The combined equivalence analysis (equivalence_analysis/combined.h) gives
// classes of states and tokens that read alike; the build reads one
// representative per (state class, token class), with one TSID per state
// class, and joins token classes that read the same words from the same
// states into one internal token (numbered by first token). `eval_word(u)`
// of its DWA, read through the maps, holds exactly the (raw state, token)
// pairs with a reading labelled u. Tokenizers with virtual runtimes, those
// below QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES states, and
// QUENLOR_L2P_REFERENCE_IDENTITY_MAPS (presence, each build), keep one TSID
// per raw state and read every token. Lone after-states are classed only
// when the tokens walk QUENLOR_L2P_REFERENCE_LONE_CLASSES_MIN_BYTES (4096,
// each build; 0 always) bytes per tokenizer state from them. Map-only, no DWA is
// built and the token map comes from `token_classes`. Limits:
// QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN
// (readings of one token from one state, duplicates counted, default
// 2^16), QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN (the labels of those
// readings' words together, default 2^24), QUENLOR_L2P_REFERENCE_MAX_WORDS
// (the distinct words read, counted as they are read, default 2^19)
// and QUENLOR_L2P_REFERENCE_MAX_PAIRS ((state, token, word) entries,
// default 2^28), read at each build. A
// reading thousands of lexemes long is one reading: continuations share
// their suffixes, so it costs its length. Its profile line prints when
// QUENLOR_PROFILE_COMPILE, QUENLOR_PROFILE_COMPILE_SUMMARY or
// QUENLOR_PROFILE_L2P_TIMING is set.
//
// The trie is minimised on a native road (native_boundary/l2p_road.h)
// when one serves, else by the ordinary minimiser; "0" in
// QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE or
// QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA switches that road off, and
// QUENLOR_VALIDATE_BOUNDARY_NATIVE_ROAD (presence) also runs the ordinary
// minimiser and stops on a difference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/dwa_merge/types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::l2p_reference {

struct Inputs {
  std::string label;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  std::span<const std::uint8_t> mask;              // one 0/1 flag per terminal id
  const DisallowedFollows* disallowed = nullptr;  // ignore-transparent; null for none
  std::optional<std::uint32_t> ignore;
  bool map_only = false;  // the id maps (tokens classed) with a one-state DWA
  // The tokenizer's flat transition table (state * 256 + byte), or empty;
  // without epsilon moves and virtual runtimes single states step through it.
  std::span<const std::uint32_t> flat;
  // The map-only classes' inherited tokenizer-state map, or none.
  const artifact::ManyToOneIdMap* state_map = nullptr;
  // The table `flat` views, when shared: the analysis's raw-quotient road
  // reads it.
  SharedFlatTable flat_table;
  // An initial-state domain (singleton classes over the raw states, as a
  // boundary scope's): readings start only from its states, TSIDs are their
  // ranks and every other state is unmapped; every token is read.
  const artifact::ManyToOneIdMap* domain = nullptr;
  // Fixed maps (an identity refinement's), used as given: readings start
  // only from the raw states of `fixed_reads`, each under its TSID (pairs
  // (TSID, raw state), ascending), and one token of each token class of
  // `fixed_maps` (its representative's bytes) reads for its class. No class
  // is computed or joined; the result carries `fixed_maps`.
  const artifact::InternalIdMap* fixed_maps = nullptr;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> fixed_reads;
};

// What a build read: distinct label words and (state, token, word) entries.
struct Stats {
  std::size_t words = 0;
  std::uint64_t pairs = 0;
  const char* road = "ordinary";  // which minimiser served: "native", "algebra" or "ordinary"
};

// Token classes that read alike from every state: the analysis's
// (vocabulary-only: group form, no forward table) where it serves, else
// the reading classes of boundary_token_classes.h. The durations are 0 off
// the analysis.
struct TokenClasses {
  artifact::ManyToOneIdMap map;
  double vocab_equiv_ms = 0, exact_state_ms = 0, analysis_view_ms = 0;
};
TokenClasses token_classes(const Inputs& inputs, bool vocab_only);

// None when no (state, token) pair has a reading.
std::optional<dwa_merge::LocalIdMapTerminalDwa> build(const Inputs& inputs, Stats* stats = nullptr);
// The same under the room's settings, read by the caller's entry.
std::optional<dwa_merge::LocalIdMapTerminalDwa> build(const Inputs& inputs, Stats* stats, const L2pSettings& settings);

// One node of the label trie the build reads its words into: children by
// label, and per TSID (ascending) the internal tokens (ascending) of the
// words through it and of those ending there. Node 0 is the root.
struct ReadingTrieNode {
  std::map<std::int32_t, std::uint32_t> children;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> through;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> ending;
};

// The build's label trie before it becomes a DWA, with the build's limits;
// none when no pair has a reading.
std::optional<std::vector<ReadingTrieNode>> reading_trie(const Inputs& inputs);

}  // namespace quenlor::terminal_dwa::l2p_reference

// Common-atom preclasses: a cheap first cut of a partition's tokens when all
// its active terminals are one repeated atom with at most one fixed byte
// before and after the run (digit runs, "-" digit runs, ...).
//
// Tokens are read through the trace machine, the tokenizer of atom*, from
// every machine state and after every prefix byte; where a terminal or an
// atom can end inside a token, the rest of the token is named by its root
// semantics (what the family's terminals can still do with it), interned
// bottom-up over a suffix trie of the tokens. Tokens with equal traces form
// one preclass. A preclass never joins tokens the exact analysis tells
// apart, so the exact analysis may run on one representative per preclass
// and its classes expand to whole preclasses. Tokens whose bytes agree
// class by class under the machine's byte classes read alike, so the
// classification may run once per distinct class string.
//
// The suffix trie of a whole vocabulary may be kept in its derived-data
// cache (first store wins); a sub-vocabulary's view points straight into the
// root vocabulary's index and never copies it. Everything else lives for
// one call. Sequential and phased (parallel) classification give the same
// classes; neither depends on the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::vocab_equiv {

// ---- Suffix trie ---------------------------------------------------------

// Node ids number the distinct suffix strings of a token list; node 0 is the
// empty suffix. Equal suffixes anywhere share their node.
struct CommonAtomSuffixUniverse {
  std::vector<std::size_t> token_offsets;     // tokens + 1; slot range of each token
  std::vector<std::uint32_t> position_nodes;  // node of bytes(t)[p..], p in 0..=len(t)
  // (token, start) of the first token in reversed-lexicographic order that
  // has the node's string; node 0 is (0, len(token 0)), or (0, 0) for none.
  std::vector<std::pair<std::size_t, std::uint64_t>> node_representatives;
  std::vector<std::size_t> node_depths;  // suffix length of each node

  // More than 2^32 - 1 distinct suffixes is a resource-limit stop.
  static CommonAtomSuffixUniverse build(std::span<const std::string_view> strings);
  std::uint32_t node_at(std::size_t token, std::size_t position) const {
    return position_nodes[token_offsets[token] + position];
  }
  std::size_t node_count() const { return node_depths.size(); }
};

// The universe of a whole vocabulary, immutable, shared by every analysis
// over that vocabulary and its sub-vocabularies.
struct PreparedCommonAtomSuffixIndex {
  CommonAtomSuffixUniverse universe;
  std::vector<std::string> tokens;                       // token-index order
  std::vector<std::vector<std::uint32_t>> nodes_by_depth;  // ascending ids per depth
};

// A sub-vocabulary's share of its root vocabulary's index: token i of the
// sub-vocabulary is token token_map[i] of the root.
struct PreparedCommonAtomSuffixView {
  std::shared_ptr<const PreparedCommonAtomSuffixIndex> index;
  std::vector<std::size_t> token_map;
};

std::shared_ptr<const PreparedCommonAtomSuffixIndex> build_vocab_suffix_index(const vocab::Vocab& vocab);
// Builds and stores the index unless the cache already holds one or a view.
void prepare_vocab_suffix_index(const vocab::Vocab& vocab);
// Entry i of `parent_positions` is the parent token index of child token i.
// Stores a view in the child's cache when the parent holds an index or a
// view (maps composed, never an index copy); otherwise stores nothing. A
// position outside the parent view's map is an invariant stop.
void inherit_vocab_suffix_index(const vocab::Vocab& parent, const vocab::Vocab& child,
                                std::vector<std::size_t> parent_positions);

// Where classification reads suffix nodes: a prepared index and, per token
// of the classified list, its token index in that index.
struct CommonAtomSuffixSource {
  const PreparedCommonAtomSuffixIndex* index = nullptr;
  std::span<const std::size_t> positions;
};

// ---- Family and trace machine --------------------------------------------

// (prefix byte) atom{min,max} (suffix byte), each byte optional.
struct TerminalShape {
  std::optional<std::uint64_t> max;
  std::uint64_t min = 0;
  std::uint32_t terminal = 0;
  std::optional<std::uint8_t> prefix;
  std::optional<std::uint8_t> suffix;
  bool operator==(const TerminalShape&) const = default;
};

// `Shared` nodes are looked through everywhere.
std::optional<TerminalShape> terminal_shape(std::uint32_t terminal, const lexer::Expr& expr,
                                            const lexer::Expr& atom);
// The most repeated outer atom (ties by first appearance) that gives every
// terminal a shape; the shapes in the terminals' order.
std::optional<std::pair<lexer::Expr, std::vector<TerminalShape>>> find_common_atom_family(
    std::span<const std::pair<std::uint32_t, lexer::Expr>> terminals);

inline constexpr std::uint16_t kNoSuffixSlot = 0xFFFF;
inline constexpr std::uint32_t kNoMachineState = 0xFFFFFFFFu;

// The tokenizer of atom* with its transitions copied into a dense table.
struct TraceMachine {
  std::vector<std::uint32_t> transitions;  // state * 256 + byte; kNoMachineState for none
  std::uint32_t num_states = 0;
  std::vector<TerminalShape> shapes;
  std::vector<std::uint8_t> prefix_bytes;  // ascending, distinct
  // Per prefix byte: some terminal is complete right after it (no suffix
  // byte, min 0), so a token that starts with it has a terminal end at 1.
  std::vector<bool> prefix_completes;
  std::array<std::uint16_t, 256> suffix_slot{};
  std::uint32_t accept_state = 0;
  std::uint32_t step(std::uint32_t state, std::uint8_t byte) const {
    return transitions[std::size_t{state} * 256 + byte];
  }
};

// Nothing when the atom matches the empty string or one of its words
// extends to another, a shape is unbounded, atom* has more than 64 states or
// another accepting state, or a suffix byte can start an atom.
std::optional<TraceMachine> build_trace_machine(lexer::Expr atom, std::vector<TerminalShape> shapes);

// ---- Classification ------------------------------------------------------

// What the family's terminals can do with a token suffix read from its
// start: the terminals still alive after it and the (terminal, end) cuts.
struct RootObservation {
  std::vector<std::uint32_t> alive;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> cuts;
};
RootObservation root_observation(const TraceMachine& machine, std::string_view bytes);

// The root signature of `bytes`: [10] or [11, |alive|, alive...], then 12,
// |cuts| and per cut (terminal, end, id of the rest from the end on).
// `rest_id(end)` gives that id or nothing when it is not known yet; any
// unknown id makes the whole key absent.
// root_signature_key into `key` (overwritten); false when an id is unknown.
template <typename RestId>
bool root_signature_key_into(const RootObservation& obs, RestId&& rest_id, std::vector<std::uint32_t>& key) {
  key.clear();
  if (obs.alive.empty()) {
    key.push_back(10);
  } else {
    key.push_back(11);
    key.push_back(static_cast<std::uint32_t>(obs.alive.size()));
    key.insert(key.end(), obs.alive.begin(), obs.alive.end());
  }
  key.push_back(12);
  key.push_back(static_cast<std::uint32_t>(obs.cuts.size()));
  for (const auto& [terminal, end] : obs.cuts) {
    const std::optional<std::uint32_t> id = rest_id(end);
    if (!id) return false;
    key.push_back(terminal);
    key.push_back(static_cast<std::uint32_t>(end));
    key.push_back(*id);
  }
  return true;
}

template <typename RestId>
std::optional<std::vector<std::uint32_t>> root_signature_key(const RootObservation& obs, RestId&& rest_id) {
  std::vector<std::uint32_t> key;
  key.reserve(obs.alive.size() + 3 * obs.cuts.size() + 4);
  if (!root_signature_key_into(obs, rest_id, key)) return std::nullopt;
  return key;
}

// Preclasses of token positions: each ascending, sorted lexicographically,
// every token in exactly one. Unless its switch is off, tokens are first
// read through the machine's byte classes and the roads below classify
// their distinct class strings instead (`source` unused: the strings are
// not the vocabulary's). The phased road runs when it is not disabled, is
// forced or has at least 32,768 tokens (or strings), the pool has more
// threads than one and no token is longer than 64 bytes; the result is the
// same either way. `source` (may be null) replaces the local suffix trie.
using Preclasses = std::vector<std::vector<std::uint32_t>>;
Preclasses classify_tokens(const TraceMachine& machine, std::span<const std::string> tokens,
                           const CommonAtomSuffixSource* source, const VocabEquivalenceSettings& settings);
Preclasses classify_tokens_sequential(const TraceMachine& machine, std::span<const std::string> tokens,
                                      const CommonAtomSuffixSource* source);
// Tokens of at most 64 bytes (longer is an invariant stop).
Preclasses classify_tokens_phased(const TraceMachine& machine, std::span<const std::string> tokens,
                                  const CommonAtomSuffixSource* source, const VocabEquivalenceSettings& settings);

// Tokens read through the machine's byte classes: bytes alike in every
// transition column, in their suffix slot and in not being a prefix byte
// share a class, numbered by smallest byte. `machine` reads class strings
// as the original reads bytes (same states, slots and shapes), so the
// preclasses of `strings` under it, expanded, are the tokens' preclasses.
struct ClassReading {
  TraceMachine machine;
  std::vector<std::string> strings;      // distinct class strings, first appearance order
  std::vector<std::uint32_t> string_of;  // per token, its string
};
ClassReading read_through_byte_classes(const TraceMachine& machine, std::span<const std::string> tokens);
// Preclasses of strings to preclasses of tokens (same normal form); a
// string outside every preclass is an invariant stop.
Preclasses expand_string_classes(const Preclasses& over_strings, std::span<const std::uint32_t> string_of);

// ---- Entry ---------------------------------------------------------------

struct CommonAtomPreclasses {
  Preclasses classes;  // token positions into the caller's list
  std::size_t active_terminals = 0;
  std::size_t atom_states = 0;
  double build_ms = 0;
  double classify_ms = 0;

  // The first (smallest) member of each preclass, in class order.
  std::vector<std::uint32_t> representatives() const;
  std::vector<std::string> representative_tokens(std::span<const std::string> tokens) const;
  // `exact` is over representative positions (indices into `classes`); each
  // exact class becomes the sorted union of its preclasses. An index
  // outside the preclass list is an invariant stop.
  TokenClasses expand_exact_classes(const TokenClasses& exact) const;
};

// Fewer tokens than this are never preclassed.
inline constexpr std::size_t kCommonAtomMinTokens = 4096;

// Preclasses only when they cut the work at least fourfold; nothing when a
// gate fails (disabled, kCommonAtomMinTokens to max tokens, 2 to 64 active terminals, every
// active terminal has an expression, a family and a machine form). Both
// entries read the settings once.
std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_impl(const lexer::Tokenizer& tokenizer,
                                                                         TerminalMask active,
                                                                         std::span<const std::string> tokens,
                                                                         const CommonAtomSuffixSource* source);
// Entry i of `token_indices` is the vocabulary token index of token i; the
// vocabulary's cached index or view (if any) serves as the suffix source.
std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_with_vocab(
    const lexer::Tokenizer& tokenizer, TerminalMask active, std::span<const std::string> tokens,
    const vocab::Vocab& vocab, std::span<const std::size_t> token_indices);

}  // namespace quenlor::terminal_dwa::vocab_equiv

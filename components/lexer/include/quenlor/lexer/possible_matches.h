// Which terminals the tokens at or below a node of a vocabulary byte trie can
// match, starting from a set of tokenizer states.
//
// The walk follows the trie's edges through the tokenizer, so tokens that
// share a prefix share the stepping, and memoises per (node, state list). The
// lexer cannot name the vocabulary's prefix tree (the vocabulary builds on the
// lexer), so the computer walks any trie that answers the narrow questions of
// `PossibleMatchTrie`; callers adapt their tree at the call site.
#pragma once

#include <array>
#include <concepts>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/bounded_state_classes.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

// Inclusive range of token ids.
using TokenIdRange = std::pair<std::uint32_t, std::uint32_t>;
// Ascending, disjoint, non-adjacent ranges.
using TokenIdRanges = std::vector<TokenIdRange>;
// Per terminal, the tokens credited to it. Ordered, so iterating a result is
// reproducible.
using PossibleMatchMap = std::map<std::uint32_t, TokenIdRanges>;
using SharedPossibleMatches = std::shared_ptr<const PossibleMatchMap>;

// A trie the computer can walk. `Node` is a pointer to an immutable node;
// its address is the node's identity in the memos.
template <typename T>
concept PossibleMatchTrie = requires(const T& trie, typename T::Node node, std::size_t i, const base::U8Set& set) {
  requires std::is_pointer_v<typename T::Node>;
  // The node's own token id, when the node is itself a token.
  { trie.token(node) } -> std::same_as<std::optional<std::uint32_t>>;
  // Ids of every token at or below the node, narrowed to u32.
  { trie.reachable(node) } -> std::same_as<TokenIdRanges>;
  { trie.child_count(node) } -> std::same_as<std::size_t>;
  // Child i in edge order, with the edge bytes after the node's prefix.
  { trie.child(node, i) } -> std::same_as<std::pair<std::string_view, typename T::Node>>;
  // Every byte occurring on an edge below the node is in `set`.
  { trie.bytes_below_within(node, set) } -> std::same_as<bool>;
};

// The tokenizer-facing half of the computer: rows, stepping, crediting and
// the memos, keyed by node identity.
class PossibleMatchesCore {
 public:
  PossibleMatchesCore(const Tokenizer& tokenizer, std::optional<std::span<const std::uint32_t>> canonical_state);

  StateList step(const StateList& states, std::uint8_t byte);
  // For every state and every terminal it accepts, adds `tokens`.
  void credit(const StateList& states, const TokenIdRanges& tokens, PossibleMatchMap& acc) const;
  bool accepts_any(const StateList& states) const;
  // Keeps the states with a future, folds them through the canonical map.
  void prune_and_canonicalize(StateList& states) const;
  // As above below a node whose words are at most `height` bytes long:
  // with height classes each state folds to the least state no such word
  // tells apart from it.
  void prune_and_canonicalize(StateList& states, std::size_t height) const;
  void set_height_classes(const BoundedStateClasses* classes) noexcept { height_classes_ = classes; }
  const base::U8Set& self_loops(std::uint32_t state);
  bool single_state_deterministic() const noexcept { return single_state_deterministic_; }
  const Tokenizer& tokenizer() const noexcept { return tokenizer_; }

  absl::flat_hash_map<std::pair<const void*, StateList>, SharedPossibleMatches> node_memo;
  absl::flat_hash_map<const void*, std::shared_ptr<const TokenIdRanges>> reachable_memo;

 private:
  const Tokenizer& tokenizer_;
  std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>> transition_rows_;
  absl::flat_hash_map<std::uint32_t, base::U8Set> self_loop_memo_;
  std::optional<std::span<const std::uint32_t>> canonical_state_;
  const BoundedStateClasses* height_classes_ = nullptr;
  bool single_state_deterministic_;
};

void sort_unique_states(StateList& states);
// Each of `dst`'s sets becomes the union with `src`'s, normalized.
void merge_possible_match_maps(PossibleMatchMap& dst, const PossibleMatchMap& src);
// As the merge, leaving the ranges unsorted until a normalize: a walk
// gathers a node's credits first and sorts them once.
void append_possible_match_map(PossibleMatchMap& dst, const PossibleMatchMap& src);
// Sorts and coalesces every terminal's ranges.
void normalize_possible_match_map(PossibleMatchMap& map);

template <PossibleMatchTrie Trie>
class PossibleMatchesComputer {
 public:
  using Node = typename Trie::Node;

  PossibleMatchesComputer(const Tokenizer& tokenizer, const Trie& trie)
      : PossibleMatchesComputer(tokenizer, trie, std::nullopt) {}
  // State s below the map's length stands for canonical_state[s] once a
  // child's edge has been read; the map must only join states that no token
  // tells apart.
  static PossibleMatchesComputer new_with_canonical_state(
      const Tokenizer& tokenizer, const Trie& trie, std::optional<std::span<const std::uint32_t>> canonical_state) {
    return PossibleMatchesComputer(tokenizer, trie, canonical_state);
  }

  // As `new_with_canonical_state`, and below each node whose trie reports
  // its height (the longest word below it) a state stands for the least
  // state of `classes` that no word of that height tells apart from it:
  // deep in the trie, counters of a bounded repeat fold together. The
  // classes must outlive the computer and only join states by the
  // terminals they match and whether they end.
  static PossibleMatchesComputer new_with_height_classes(const Tokenizer& tokenizer, const Trie& trie,
                                                         std::optional<std::span<const std::uint32_t>> canonical_state,
                                                         const BoundedStateClasses& classes) {
    PossibleMatchesComputer computer(tokenizer, trie, canonical_state);
    computer.core_.set_height_classes(&classes);
    return computer;
  }

  SharedPossibleMatches possible_matches_for_node(Node node, std::uint32_t state) {
    return possible_matches_for_node_states(node, core_.tokenizer().epsilon_closure_states(std::span(&state, 1)));
  }

  // Per terminal, the tokens at or below `node` that reach a state accepting
  // it from `states` after at least one byte past the node's prefix, or that
  // end at the node in such a state. Explicit stack: trie depth never
  // reaches the call stack.
  SharedPossibleMatches possible_matches_for_node_states(Node node, StateList states) {
    struct Frame {
      Node node;
      StateList states;
      std::size_t child = 0;
      PossibleMatchMap acc;
    };
    sort_unique_states(states);
    if (auto it = core_.node_memo.find({node, states}); it != core_.node_memo.end()) return it->second;
    std::vector<Frame> stack;
    auto open = [&](Node at, StateList list) {
      Frame f{at, std::move(list), 0, {}};
      if (const std::optional<std::uint32_t> u = trie_.token(at)) core_.credit(f.states, {{*u, *u}}, f.acc);
      stack.push_back(std::move(f));
    };
    open(node, std::move(states));
    SharedPossibleMatches result;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.child == trie_.child_count(f.node)) {
        normalize_possible_match_map(f.acc);
        auto done = std::make_shared<const PossibleMatchMap>(std::move(f.acc));
        core_.node_memo.emplace(std::make_pair(static_cast<const void*>(f.node), std::move(f.states)), done);
        stack.pop_back();
        if (stack.empty()) {
          result = std::move(done);
        } else {
          append_possible_match_map(stack.back().acc, *done);
        }
        continue;
      }
      const auto [edge, child] = trie_.child(f.node, f.child++);
      // Most edges pass no accepting state: read the subtree's tokens on
      // the first credit only, straight from the node (a memo lookup per
      // edge costs more than the node's few ranges).
      std::optional<TokenIdRanges> below;
      StateList cur = f.states;
      for (const char c : edge) {
        cur = core_.step(cur, static_cast<std::uint8_t>(c));
        if (cur.empty()) break;
        if (!core_.accepts_any(cur)) continue;
        if (!below) below = trie_.reachable(child);
        core_.credit(cur, *below, f.acc);
      }
      if constexpr (requires { trie_.height(child); }) {
        core_.prune_and_canonicalize(cur, trie_.height(child));
      } else {
        core_.prune_and_canonicalize(cur);
      }
      if (cur.empty()) continue;
      // A lone state that loops on every byte below the child stays put:
      // its terminals were credited with the whole subtree already.
      if (cur.size() == 1 && core_.single_state_deterministic() &&
          trie_.bytes_below_within(child, core_.self_loops(cur[0]))) {
        continue;
      }
      if (auto it = core_.node_memo.find({child, cur}); it != core_.node_memo.end()) {
        append_possible_match_map(f.acc, *it->second);
        continue;
      }
      open(child, std::move(cur));
    }
    return result;
  }

  // As the node query, with every token at or below `node` taken to begin
  // with `bytes`, read from the epsilon closure of `state`. Not memoised.
  SharedPossibleMatches possible_matches_for_suffix_and_node(std::string_view bytes, Node node, std::uint32_t state) {
    if (bytes.empty()) return possible_matches_for_node(node, state);
    StateList cur = core_.tokenizer().epsilon_closure_states(std::span(&state, 1));
    sort_unique_states(cur);
    auto out = std::make_shared<PossibleMatchMap>();
    const TokenIdRanges& below = reachable_for_node(node);
    for (const char c : bytes) {
      cur = core_.step(cur, static_cast<std::uint8_t>(c));
      if (cur.empty()) {
        normalize_possible_match_map(*out);
        return out;
      }
      core_.credit(cur, below, *out);
    }
    core_.prune_and_canonicalize(cur);
    if (!cur.empty()) append_possible_match_map(*out, *possible_matches_for_node_states(node, std::move(cur)));
    normalize_possible_match_map(*out);
    return out;
  }

  const TokenIdRanges& reachable_for_node(Node node) {
    auto [it, fresh] = core_.reachable_memo.try_emplace(node);
    if (fresh) it->second = std::make_shared<const TokenIdRanges>(trie_.reachable(node));
    return *it->second;
  }

 private:
  PossibleMatchesComputer(const Tokenizer& tokenizer, const Trie& trie,
                          std::optional<std::span<const std::uint32_t>> canonical_state)
      : core_(tokenizer, canonical_state), trie_(trie) {}

  PossibleMatchesCore core_;
  const Trie& trie_;
};

}  // namespace quenlor::lexer

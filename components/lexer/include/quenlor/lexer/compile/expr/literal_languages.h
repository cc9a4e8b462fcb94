// Literal structure of lexer expressions and the DFAs built straight from it.
//
// A finite literal language is the list of byte strings an expression of
// literals, choices and sequences spells out, in production order with
// duplicates kept. Its trie is a DFA without subset construction; a choice of
// literals and ready single-group DFAs becomes the product of that trie with
// the DFAs over byte classes, which is the union directly.
//
// Everything here declines (an absent result) when an input does not fit the
// shape or a size cap; the caller then takes its next road. The caps: 4,096
// strings and 1 MiB of string bytes per literal language; 32,768 states and
// 2,000,000 transitions per literal-choice product. Pure and reentrant; DFA
// leaves of the expressions are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

using ByteString = std::vector<std::uint8_t>;

inline constexpr std::size_t kLiteralLanguageMaxStrings = 4096;
inline constexpr std::uint64_t kLiteralLanguageMaxBytes = 1'048'576;
inline constexpr std::uint32_t kLiteralChoiceMaxStates = 32'768;
inline constexpr std::uint64_t kLiteralChoiceMaxTransitions = 2'000'000;

// The strings of U8Seq, Epsilon, Shared, Seq and Choice trees (a sequence is
// the cross product of its parts, outer loop first; an empty choice is the
// empty list); none for any other node or past a cap.
std::optional<std::vector<ByteString>> collect_finite_literal_language(const Expr& expr);

// The bytes of the parts in order when each is a U8Seq or a Shared node
// directly holding one; none otherwise and when the result is empty.
std::optional<ByteString> collect_suffix_bytes(std::span<const Expr> parts);
std::optional<ByteString> collect_suffix_bytes(std::span<const Expr* const> parts);

// A chain reading `prefix` in front of the DFA: prefix state i reads byte i,
// old state j becomes p + j. Group byte sets come back empty, epsilon edges
// of the DFA are dropped; an empty prefix returns the DFA unchanged.
DFA prepend_literal_prefix_to_dfa(std::span<const std::uint8_t> prefix, DFA dfa, const AutomatonSettings& settings);

// Writes prefix state i (i < p) of `out` reading byte i to state i + 1, with
// no finalizer and group 0 in its future when there are groups: the chain
// every builder puts in front of a DFA it renumbers by p.
void write_literal_prefix_chain(DFA& out, std::span<const std::uint8_t> prefix, std::uint32_t groups);

// The trie of the strings, node i as state i (node 0 the root, nodes in
// creation order), one group with byte set `alphabet`; the states where a
// string ends accept. Futures are left empty and nothing is minimized.
DFA build_finite_literal_language_dfa(std::span<const ByteString> strings, const base::U8Set& alphabet,
                                      const AutomatonSettings& settings);

// The union DFA of a Choice (through Shared) of literal alternatives and at
// least one single-group, epsilon-free DFA leaf: minimized, group 0 with the
// choice's byte set. Alternatives that are fixed sequences of single bytes
// count as literals. Declines on every other shape, past the caps, and when
// QUENLOR_DISABLE_DFA_LITERAL_CHOICE_DIRECT is set.
std::optional<DFA> build_dfas_with_literal_choice(const Expr& expr);
std::optional<DFA> build_dfas_with_literal_choice(const Expr& expr, const Settings& settings);

}  // namespace quenlor::lexer

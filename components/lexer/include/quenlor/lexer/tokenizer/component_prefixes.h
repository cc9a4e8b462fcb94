// Verified component prefixes: extending a small tokenizer T so that it
// stands, state for state, for a large source tokenizer S.
//
// A prefix tokenizer P holds the leading states of each of S's dispatch
// components (the k-th smallest state of P's component i for the k-th
// smallest of S's), and a caller's map places P's states inside T. The
// augmentation proves that P really is that prefix of S, appends to T a copy
// of every S state outside the prefix, and certifies that the mapped prefix
// inside T behaves exactly like S's. The answer maps every S state to its T
// state; none means the caller builds its tokenizer another way.
//
// S and P are only read. Both operations are defined for plain sources: a
// source with virtual runtimes is refused up front (none / false).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// `prefix_to_self` has one T state per physical state of P. T is changed
// (caches emptied, states appended, rows and metadata written) only once the
// prefix is verified; when the certificate then fails, T keeps the changes
// and the caller discards it. T must be plain (its physical states are its
// DFA's), else none before anything is touched.
std::optional<std::vector<std::uint32_t>> augment_from_verified_component_prefixes(
    Tokenizer& self, const Tokenizer& source, const Tokenizer& prefix, std::span<const std::uint32_t> prefix_to_self);

// Whether every S state of the prefix (prefix_mask entry other than
// 0xFFFFFFFF) and its T state source_to_self[s] agree on finalizers and
// futures, on epsilon targets (through the map, as sorted sets) and on every
// byte transition (through the map); state 0 must map to state 0. States
// outside the prefix are not examined.
bool certifies_mapped_prefix_homomorphism_from(const Tokenizer& self, const Tokenizer& source,
                                               std::span<const std::uint32_t> source_to_self,
                                               std::span<const std::uint32_t> prefix_mask);

}  // namespace quenlor::lexer

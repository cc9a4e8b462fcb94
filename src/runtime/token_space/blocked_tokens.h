// The internal tokens that disallowed terminals block: for each (tokenizer
// state t, terminal x) fact of an accumulator, every token some prefix of
// whose bytes, lexed from t, reaches a state matching x, and so every token
// extending such a prefix. The static roads' seed conversion asks it for the
// pairs its precomputed table lacks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <absl/functional/function_ref.h>

#include "quenlor/glr/gss/terminals_disallowed.h"
#include "quenlor/invariant/expected.h"
#include "runtime/constraint/constraint.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

// Calls `blocked` with every original token that (source, terminal)
// blocks, walking `vocab`'s trie depth first from `source` with a fresh scan
// cache over `tokenizer` (epsilon moves followed) under the request's `scan`
// settings; a branch stops at the first byte whose configuration matches the
// terminal, and its whole subtree is blocked. Errors are the scan cache's.
Expected<void, std::string> scan_blocked_original_tokens(const lexer::Tokenizer& tokenizer,
                                                         const artifact::DynamicMaskVocab& vocab,
                                                         std::uint32_t source, std::uint32_t terminal,
                                                         const ScanCacheSettings& scan,
                                                         absl::FunctionRef<void(std::uint32_t)> blocked);

// ORs into `seed` (u64 words over internal tokens) every blocked internal
// token. Each fact is answered by the constraint's possible-match data when
// it is complete and `possible_matches` is on, else by a walk of the run-time vocabulary's trie from t with a fresh
// scan cache over the constraint's own tokenizer; an original token without an
// internal token, an internal token at or past the count, or one whose
// word lies past `seed` is not set. Errors are the scan cache's; the bits
// set before one stay set.
Expected<void, std::string> or_blocked_internal_tokens_for_exclusions(const Constraint& constraint,
                                                                      const glr::TerminalsDisallowed& disallowed,
                                                                      std::span<std::uint64_t> seed,
                                                                      bool possible_matches,
                                                                      const ScanCacheSettings& scan);

}  // namespace quenlor::runtime

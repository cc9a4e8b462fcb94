// Blocked masks of pending guards.
//
// A walk root seeded from stacks that carry disallowed-terminal facts
// (tokenizer state s, terminal t: t must not complete when lexing goes on
// from s) holds them as its pending guard. Rather than threading the guard
// through the walk, the dispatcher walks the root without it and clears the
// tokens the guard blocks: those with a non-empty prefix that, lexed from s,
// reaches a state matching t (every longer token with that prefix too).
// Blocked masks are cached per vocabulary under the sorted (s, t) facts, so
// equal guards on later requests cost one lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/parser_cache.h"

namespace quenlor::runtime::dynamic_mask {

using BlockedMask = std::shared_ptr<const std::vector<std::uint32_t>>;

// How a walk front door asks for the `len` words a root's pending guard
// blocks (null for none): once per guarded root it does not follow itself,
// never per trie node. Borrowed for the call; a plain callable rather than
// a template parameter, so that the kernels are compiled once for every
// caller.
using BlockedOutputMaskFn =
    absl::FunctionRef<Expected<BlockedMask, std::string>(const InitialPruneGuard& guard, std::size_t len)>;

// The `len` words of the tokens `guard` blocks, shared with the vocabulary's
// cache (never changed once returned). Scan errors are returned; nothing is
// cached then. `lines` takes the guard's facts and its blocked count;
// `possible_matches` lets the possible-match weights answer facts before a
// trie scan (QUENLOR_DISABLE_POSSIBLE_MATCH_ORIGINAL_TOKENS turns it off);
// a trie scan runs under the request's `scan` settings.
Expected<BlockedMask, std::string> blocked_output_mask(const InitialPruneGuard& guard, const Constraint& constraint,
                                                       const artifact::DynamicMaskVocab& vocab, std::size_t len,
                                                       diag::Sink lines, bool possible_matches,
                                                       const ScanCacheSettings& scan);

}  // namespace quenlor::runtime::dynamic_mask

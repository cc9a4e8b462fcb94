// The dynamic mask entry: where a state's request for its token mask enters
// the dynamic engine.
//
// A request answers an equal state from the vocabulary's result cache, and
// otherwise turns the state's (tokenizer state, parser stacks) pairs into
// walk roots: one per (stack part sharing one disallowed-terminal
// accumulator, tokenizer state), carrying that accumulator as its pending
// guard, or, for a graph of many accumulators, one per (stack part whose
// accumulators block the same tokens, tokenizer state), carrying those
// tokens. The kernel selection (dispatch.h) computes their mask, the token
// corrections settle what the walk cannot judge, and the result goes into
// the caller's words (written, ORed, or ORed under a candidate mask) and,
// for a written mask, into the result cache.
//
// Everything built for a request lives for that call on the caller's
// thread; the constraint and its vocabulary are only read, apart from the
// vocabulary's caches, which carry their own locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/position/parser_state_map.h"

namespace quenlor::runtime {
struct CountedRun;
}  // namespace quenlor::runtime

namespace quenlor::runtime::dynamic_mask {

struct DynamicMaskSettings;
struct PartitionMemos;

// The constraint's run-time dynamic-mask vocabulary; an error when the
// constraint carries none.
Expected<const artifact::DynamicMaskVocab*, std::string> runtime_dynamic_mask_vocab(const Constraint& constraint);

// The walk's view of the constraint's parser.
GlrWalkConstraint dynamic_walk_constraint(const Constraint& constraint, std::uint64_t generation);

// The request on a parser map and generation, over the body: exactly
// n = `body_mask_len` words (the entries check the caller's buffer; nothing
// here does). Not additive: writes them. Additive: ORs the mask (ANDed with
// `candidates` where given) into them. On an error nothing is cached; a
// written mask may then hold a partial result. `lookup` is the request's
// settings when the caller read them (so that the caller's cache decision
// and this one are the same value): the lookup's part, and the walk's too
// when `walk_read`; what the caller did not read is read here. `memos`,
// when given, are the state's (see PartitionMemos); the mask is the same
// without them. `run`, when given, is the counted run the state's last
// commit left beside `parser_states`; the mask is the same without it.
Expected<void, std::string> fill_mask_dynamic_impl(const Constraint& constraint, const ParserStateMap& parser_states,
                                                   std::uint64_t generation, std::span<std::uint32_t> body,
                                                   bool additive,
                                                   std::optional<std::span<const std::uint32_t>> candidates,
                                                   const DynamicMaskSettings* lookup = nullptr,
                                                   PartitionMemos* memos = nullptr, const CountedRun* run = nullptr);

// Computes the mask of `constraint`'s start state once, printing nothing,
// and drops it (on by default, QUENLOR_DISABLE_DYNAMIC_START_PRIMING, read
// here at each call, turns it off). A compile calls it on the finished
// constraint: what the first request of every state would build lazily (the
// lazy-union rows of the start configuration, the proof memos, the start
// mask in the result cache, and for a composition on its candidate road
// that road's start mask with the shards' prepared vocabularies) is then
// built while the constraint is. Failures are dropped: a state's own first
// request meets them again.
void prime_dynamic_start_mask(const Constraint& constraint);

// Whether the constraint's masks need the recursive provider's
// coordinates: an authoritative overlay with components and links whose
// every shard is direct or a static parser with its recursive parser
// automaton. The public entries refuse such a constraint (its masks come
// from the recursive road, recursive_fill.h); a broken caller contract.
bool uses_recursive_provider_coordinates(const Constraint& constraint);

}  // namespace quenlor::runtime::dynamic_mask

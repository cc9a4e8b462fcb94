// The diagnostic files of one shard walk, written when
// QUENLOR_DUMP_BOUNDARY_INPUTS names a directory: what the walk was given
// and what it built, so a slow or wrong shard can be replayed outside the
// composition. Every failure stops as an internal invariant violation with
// its fixed message.
#pragma once

#include <cstdint>
#include <string>

#include "compiler/boundary/walk/walk.h"

namespace quenlor::compiler::boundary_walk_dump {

// Creates `directory` with its parents, then "component-{S}.json" (the plan,
// scope, vocabularies and grammar as one compact JSON object) and
// "component-{S}-tokenizer.bin" (the joined tokenizer's fast wire form).
void write_inputs(const std::string& directory, const boundary_walk::BoundaryShardLinkInputs& link,
                  const boundary_walk::BoundaryShardWalkPlan& plan,
                  const terminal_dwa::scope::BoundaryAnalysisScope& scope, const vocab::Vocab& candidates,
                  const vocab::Vocab& walk_vocab, const std::map<std::uint32_t, base::BitSet>* extra_adjacency);

// "component-{S}-terminal.bin" (the built DWA and its id maps, every
// deferred token in a class of its own) and "component-{S}-expressions.bin"
// (the tokenizer's optional terminal expressions), record-encoded.
void write_outputs(const std::string& directory, const lexer::Tokenizer& tokenizer, std::uint32_t start_component,
                   const boundary_walk::BoundaryWalkOutput& out);

}  // namespace quenlor::compiler::boundary_walk_dump

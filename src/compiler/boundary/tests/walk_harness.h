// What the boundary walk tests share over a harness composition: its leaf
// ownership, the walk input over a scope, a vocabulary without empty
// tokens, and a walk output's language in raw coordinates.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary_harness.h"
#include "compiler/boundary/walk/walk.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"

namespace quenlor::compiler::boundary_harness {

// The composition's terminals owned by the components of their leaves.
inline std::shared_ptr<const terminal_dwa::scope::BoundaryOwnership> leaf_ownership(const Composition& c) {
  return std::make_shared<const terminal_dwa::scope::BoundaryOwnership>(
      terminal_dwa::scope::BoundaryOwnership::from_leaf_layout(c.terminal_offsets, c.terminals(), c.leaf_owners,
                                                               c.component_count)
          .value());
}

// The walk input reading `scope` of the composition over `vocab` (both
// borrowed), without a flat table, under the settings the environment gives
// now.
inline boundary_walk::BoundaryTerminalDwaInput walk_input(const Composition& c, const vocab::Vocab& vocab,
                                                          const terminal_dwa::scope::BoundaryAnalysisScope& scope) {
  boundary_walk::BoundaryTerminalDwaInput input;
  input.ignore_terminal = c.ignore_terminal;
  input.tokenizer = &c.tokenizer;
  input.vocab = &vocab;
  input.terminal_count = c.terminals();
  input.disallowed = &c.disallowed;
  input.scope = &scope;
  input.follow_transparent = c.follow_transparent ? &*c.follow_transparent : nullptr;
  input.settings = BoundarySettings::read();
  return input;
}

// `input` under the settings the environment gives now.
inline boundary_walk::BoundaryTerminalDwaInput reading_env(boundary_walk::BoundaryTerminalDwaInput input) {
  input.settings = BoundarySettings::read();
  return input;
}

// `vocab` without its tokens of no bytes (unchanged when every token is
// empty): a token without bytes leaves no view, tiles nor identity build.
inline vocab::Vocab without_empty_tokens(vocab::Vocab vocab) {
  std::vector<std::pair<vocab::TokenId, std::string>> nonempty;
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    if (!bytes.empty()) nonempty.emplace_back(id, std::string(bytes));
  });
  if (nonempty.empty()) return vocab;
  return vocab::Vocab::create(std::move(nonempty));
}

// The language of a walk output in raw coordinates.
inline std::map<terminal_dwa::testing::Word, terminal_dwa::testing::Pairs> language_of(
    const boundary_walk::BoundaryWalkOutput& out) {
  dwa_merge::LocalIdMapTerminalDwa r;
  r.dwa = out.dwa;
  r.id_map = out.id_map;
  r.id_map.materialize_deferred_vocab_singletons();
  return terminal_dwa::testing::language(r);
}

}  // namespace quenlor::compiler::boundary_harness

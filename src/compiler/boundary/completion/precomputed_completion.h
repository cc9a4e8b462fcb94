// How the boundary analysis uses a component's prepared completion
// (runtime/prepared_completion/prepared_completion.h: the
// certified indexes and their load): a prepared span places it at the
// component's state and terminal offsets in a composed tokenizer, and its
// refinement merges source states that complete the same terminals, so that
// prepared data can only narrow the boundary analysis's work, never change
// its answer. The envelope framing around the composition metadata lives
// with the metadata (runtime/save/composition_envelope.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/switches.h"
#include "runtime/prepared_completion/prepared_completion.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/save/composition_envelope.h"

namespace quenlor::compiler::boundary_precomputed_completion {

// The envelope's framing, named here for the boundary code and its tests.
using runtime::save::EnvelopeParts;
using runtime::save::kMaxPreparedPartBytes;
using runtime::save::split_envelope;
using runtime::save::wrap_envelope;

// What the boundary build tells a refinement about its source: the source
// states (one flag per composed state), terminal ownership, the source
// component and whether it may be refined from prepared data. Borrowed.
struct RefineSource {
  const std::vector<bool>& mask;
  const terminal_dwa::scope::BoundaryOwnership& ownership;
  std::uint32_t component = 0;
  bool refinable = false;
};

// The refinement fields a prepared span can fill: per composed state the
// kept state whose result it shares (its own id when kept or not a source
// state), whether it is queried itself, the source states examined and the
// states kept. The first-completion walk's counters do not apply.
struct PreparedRefinement {
  std::vector<std::uint32_t> representative;
  std::vector<bool> kept;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool operator==(const PreparedRefinement&) const = default;
};

// One component's prepared completion placed in a composed tokenizer: its
// states from `state_offset`, its terminals from `terminal_offset`.
struct PreparedSourceSpan {
  std::shared_ptr<const PreparedCompletion> prepared;
  std::uint32_t state_offset = 0;
  std::uint32_t terminal_offset = 0;

  std::uint32_t state_count() const { return prepared->context()->universe(); }
  std::uint32_t terminal_count() const { return prepared->context()->tokenizer()->num_terminals(); }

  // Source states merged by the terminals they complete at every prefix of
  // every candidate token and those still possible where each token ends
  // (the index answers the first, the composed tokenizer the second);
  // nothing when the span cannot answer (the caller then refines the
  // ordinary way). Takes the settings' `uniform_first_proof` and, for
  // validation, `uniform_first_proof.validate`.
  std::optional<PreparedRefinement> refine(const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                           const RefineSource& source, const BoundarySettings& settings) const;
  // `refine` with the uniform test on or off.
  std::optional<PreparedRefinement> refine_impl(const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                const RefineSource& source, bool uniform) const;
};

// ---- Shared by the span queries.

// The candidate tokens' byte strings in id order; nothing when there are no
// tokens or one is empty.
std::optional<std::vector<std::string_view>> nonempty_token_texts(const vocab::Vocab& vocab);
// Whether some state of `state`'s epsilon closure (the state alone when it
// has no epsilon transitions) matches or can still reach a terminal that
// `ownership` does not give to `component`.
bool closure_reaches_foreign(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                             const terminal_dwa::scope::BoundaryOwnership& ownership, std::uint32_t component);

}  // namespace quenlor::compiler::boundary_precomputed_completion

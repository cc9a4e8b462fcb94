// Prepared completion data of a compiled component: its certified
// completion index and, optionally, its certified reset index with the
// first-union index derived from the completion index. The data travels in
// a saved constraint as the second part of a prepared composition envelope
// ("CMS6", the composition metadata first); its bytes are the prepared cut
// wire ("GCCX0001": completion-index bytes, then reset-index bytes).
//
// Everything read here is untrusted: `PreparedCompletion::load` re-derives
// every index from the live tokenizer and refuses the wire unless it matches
// exactly, so prepared data can only narrow the boundary analysis's work,
// never change its answer. A loaded completion is immutable and shared
// between constraints and threads; the raw wire is kept so that a save
// writes the same bytes back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/boundary_precomputed_completion/completion_index.h"
#include "compiler/boundary_precomputed_completion/reset_index.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/save/composition_envelope.h"

namespace quenlor::compiler::boundary_precomputed_completion {

using Bytes = std::span<const std::uint8_t>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Each part of an envelope or a cut wire is 1 .. 2^27 bytes; a whole cut
// wire is at most 2^27 bytes. The envelope's split lives beside the
// composition metadata reader (runtime/save/composition_envelope.h).
using runtime::save::EnvelopeParts;
using runtime::save::kMaxPreparedPartBytes;
using runtime::save::split_envelope;

// Views into the input, no copy.
struct CutWireParts {
  Bytes completion;
  std::optional<Bytes> reset;
};

// The envelope of `first` (or of its first part, when it already is an
// envelope: the second part is replaced) and `second`. `first` is released
// in every outcome.
Expected<std::vector<std::uint8_t>, std::string> wrap_envelope(std::vector<std::uint8_t> first, Bytes second);
// An input that does not begin with "GCCX0001" is completion-index bytes alone.
Expected<CutWireParts, std::string> split_cut_wire(Bytes input);

struct PreparedCut {
  ResetIndex reset;
  FirstUnionIndex first_unions;
};

class PreparedCompletion {
 public:
  // A certified completion over `tokenizer`, or the message of the first
  // refusal ("completion index certificate: Malformed", ...).
  static Expected<std::shared_ptr<const PreparedCompletion>, std::string> load(
      std::shared_ptr<const lexer::Tokenizer> tokenizer, SharedBytes wire);

  // Present exactly when the wire has a reset part.
  const std::optional<PreparedCut>& cut() const { return cut_; }
  const std::shared_ptr<const CompletionContext>& context() const { return context_; }
  const SharedBytes& wire() const { return wire_; }

 private:
  std::optional<PreparedCut> cut_;
  std::shared_ptr<const CompletionContext> context_;
  SharedBytes wire_;
};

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
  // ordinary way). Reads QUENLOR_BOUNDARY_UNIFORM_FIRST_PROOF
  // and, for validation, QUENLOR_VALIDATE_BOUNDARY_UNIFORM_FIRST_PROOF.
  std::optional<PreparedRefinement> refine(const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                           const RefineSource& source) const;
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

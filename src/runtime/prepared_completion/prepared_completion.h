// The certified prepared completion of a compiled component: its completion
// index and, optionally, its reset index with the first-union index derived
// from the completion index. The bytes travel in a saved constraint as the
// prepared cut wire ("GCCX0001": completion-index bytes, then reset-index
// bytes), the second part of a "CMS6" envelope around the composition
// metadata (runtime/save/composition_envelope.h).
//
// This is the part the constraint loader calls, so it sits below the
// runtime and needs only the tokenizer: `PreparedCompletion::load`
// re-derives every index from the live tokenizer and refuses the wire
// unless it matches exactly. A loaded completion is immutable and shared
// (a `Constraint` holds at most one, its `boundary_completion_index`); it
// keeps the tokenizer it was certified against and the raw wire, so that a
// save writes the same bytes back. How the boundary analysis uses it is
// compiler/boundary/completion/precomputed_completion.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/prepared_completion/completion_index.h"
#include "runtime/prepared_completion/reset_index.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::boundary_precomputed_completion {

using Bytes = std::span<const std::uint8_t>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Views into the input, no copy.
struct CutWireParts {
  Bytes completion;
  std::optional<Bytes> reset;
};

// An input that does not begin with "GCCX0001" is completion-index bytes
// alone. Each part is 1 .. 2^27 bytes, the whole wire at most 2^27.
Expected<CutWireParts, std::string> split_cut_wire(Bytes input);

struct PreparedCut {
  ResetIndex reset;
  FirstUnionIndex first_unions;
};

class PreparedCompletion {
 public:
  // A certified completion over `tokenizer`, or the message of the first
  // refusal ("completion index certificate: Malformed", ...). The result
  // shares `tokenizer` and `wire`.
  static Expected<std::shared_ptr<const PreparedCompletion>, std::string> load(
      std::shared_ptr<const lexer::Tokenizer> tokenizer, SharedBytes wire);

  // Present exactly when the wire has a reset part.
  const std::optional<PreparedCut>& cut() const { return cut_; }
  const std::shared_ptr<const CompletionContext>& context() const { return context_; }
  const SharedBytes& wire() const { return wire_; }
  // The tokenizer the indexes were certified against.
  const std::shared_ptr<const lexer::Tokenizer>& tokenizer() const { return context_->tokenizer(); }

 private:
  std::optional<PreparedCut> cut_;
  std::shared_ptr<const CompletionContext> context_;
  SharedBytes wire_;
};

}  // namespace quenlor::compiler::boundary_precomputed_completion

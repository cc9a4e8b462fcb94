// Unlinked constraints: compiled machinery for one vocabulary whose grammar
// still has open externals.
//
// `Grammar::compile_unlinked_with` compiles the parent once; every external
// grammar stays a late grammar slot of it, every unbound external token gets
// a private placeholder token id (never a vocabulary, special or bound id)
// and becomes a slot too, and every child grammar bound in the description is
// compiled unlinked itself and kept as a bound child. Slots are then bound by
// name, or by a dotted path into a bound unlinked child ("child.slot", split
// at the first dot), with compiled constraints or exact tokens; `link_with`
// composes the parent with its materialised children into one runnable
// constraint under the caller's options.
//
// Values are immutable: `bind_value` returns a new value and the receiver
// stays usable; `link_with` and `save` only read. The compiled parent and
// every bound compiled child are shared between a value and everything
// derived from it. The artifact ("QNLMOD03", or "QNLMOD04" with a boundary
// trigger request) carries the parent's body, a manifest of slots and
// bindings, and nested children as artifacts of the same format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace runtime {
class Constraint;
}

class UnlinkedConstraint;

// A bound slot: a nested unlinked child (shared; a value never changes once
// another holds it), a compiled child, or exact token ids (ascending).
using ModuleBinding = std::variant<std::shared_ptr<const UnlinkedConstraint>,
                                   std::shared_ptr<const runtime::Constraint>,
                                   std::shared_ptr<const std::vector<std::uint32_t>>>;

// The value handed to `bind_value`: a compiled constraint the caller keeps
// (bound as a copy), a shared one (bound as is), or exact tokens.
struct BorrowedConstraint {
  const runtime::Constraint* constraint;
};
using SlotValue =
    std::variant<BorrowedConstraint, std::shared_ptr<const runtime::Constraint>, ExactToken, ExactTokens>;

// An open slot's dotted path, and whether it takes a grammar.
struct OpenSlot {
  std::string path;
  bool grammar;
};

class UnlinkedConstraint {
 public:
  UnlinkedConstraint(std::shared_ptr<const runtime::Constraint> constraint, std::set<std::string> token_slots,
                     std::map<std::string, ModuleBinding> bindings, std::uint8_t boundary_trigger_request,
                     std::set<std::string> bound_without_slot = {})
      : constraint_(std::move(constraint)),
        token_slots_(std::move(token_slots)),
        bindings_(std::move(bindings)),
        bound_without_slot_(std::move(bound_without_slot)),
        boundary_trigger_request_(boundary_trigger_request) {}

  const std::shared_ptr<const runtime::Constraint>& constraint() const { return constraint_; }
  const std::set<std::string>& token_slots() const { return token_slots_; }
  const std::map<std::string, ModuleBinding>& bindings() const { return bindings_; }
  // External grammars bound at the compile to grammars with no sentence: the
  // parent was compiled without the alternatives through them, so they have
  // no slot, yet they are bound like any other.
  const std::set<std::string>& bound_without_slot() const { return bound_without_slot_; }
  // 0 none, 1 tokens, 2 exact: used by a link whose options ask for none.
  std::uint8_t boundary_trigger_request() const { return boundary_trigger_request_; }
  // The parent's vocabulary: the one its compile attached, else one rebuilt
  // once from its token bytes.
  const Vocab& vocab() const;

  // Errors are Compilation errors, or the manifest's Serialization errors.
  Result<UnlinkedConstraint> bind_value(std::string_view path, SlotValue value) const;
  // The receiver's own open slots (ascending) come before any child's.
  std::optional<OpenSlot> first_open_slot() const;
  // This value's slots and bindings, its unlinked children taken as checked
  // (each value is checked when it is built or loaded); and the whole tree,
  // once, where a value arrives whole (a load with a vocabulary, a link).
  std::optional<Error> validate_slot_manifest_level() const;
  std::optional<Error> validate_slot_manifest() const;
  std::optional<Error> require_direct_slot_kind(std::string_view name, bool grammar) const;
  // Binds `vocab` exactly to the parent and every child, copying each on
  // write; the only operation that changes its receiver. Serialization
  // errors; bindings visited before a failure keep the vocabulary.
  std::optional<Error> bind_vocab_recursive(const Vocab& vocab);
  bool requires_template_linker() const;
  // The parent composed with its materialised children, under the
  // optimization byte of the link options, on a manifest already checked.
  // Several failing children report the first by name.
  Result<runtime::Constraint> materialize(std::uint8_t optimization) const;
  Result<runtime::Constraint> materialize_template_components(std::uint8_t optimization) const;
  Result<runtime::Constraint> link_with(BuildOptions options) const;

  // The artifact. A body writer's refusal (a compiled child that cannot be
  // saved) is returned; nothing else fails.
  Result<std::vector<std::uint8_t>> save() const;
  // Every failure is a Serialization error, or the constraint loader's.
  static Result<UnlinkedConstraint> load(std::vector<std::uint8_t> bytes);
  static Result<UnlinkedConstraint> load_with_vocab(std::vector<std::uint8_t> bytes, const Vocab& vocab);

 private:
  std::shared_ptr<const runtime::Constraint> constraint_;
  std::set<std::string> token_slots_;
  std::map<std::string, ModuleBinding> bindings_;
  std::set<std::string> bound_without_slot_;
  std::uint8_t boundary_trigger_request_ = 0;
};

// `link_with` with the new constraint shared and its first mask primed.
Result<std::shared_ptr<const runtime::Constraint>> link_shared(const UnlinkedConstraint& unlinked,
                                                               BuildOptions options);

// The placeholder token ids the unlinked compile gives unbound external
// tokens, in the order of `names`: above the vocabulary's largest id (its
// smallest missing id when that is 0xFFFFFFFF), skipping `used`, the
// vocabulary's ids and its exact-only ids, never wrapping. The Compilation
// error "every u32 token ID is occupied; no external-subgrammar placeholder
// is available" when none is left.
Result<std::vector<std::uint32_t>> choose_token_placeholders(const Vocab& vocab, std::set<std::uint32_t> used,
                                                              std::size_t count);

}  // namespace quenlor

// The grammar a table-free parser was built from, kept in a linkable form:
// the numbered rules of one parser coordinate, its terminal coordinate, its
// control terminals and the root facts embedding relies on.
//
// Two layers: a manifest (counts and root facts) that is always present and
// cheap to check, and the flat form holding rules and names. A leaf grammar
// has its flat form from construction on; a composed grammar holds only the
// recipe of its components and builds its flat form on first use (linking
// reads the manifest alone).
//
// Record form: the flat form's nine fields in order, fixed-width little
// endian: rules (u64 count; lhs u32, u64 symbol count, per symbol u32 kind
// and u32 id), names (u64 count; u64 length and bytes each), terminal count
// u32, control terminals (u64 count; u32 each, ascending), root nullable
// (byte), end-token ids (u64 count; u32 each), component nonterminal counts
// (u64 count; u64 each), scoped ignores (u64 list count; per list u64 count
// and u32 each), stack effects (byte 0 absent, or byte 1 and the effects'
// record).
//
// Shared read-only once built.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "runtime/stack_support/effects.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "runtime/once_cell.h"

// The boundary analyses' caches a link grammar carries (their types live
// with the analyses, compiler/boundary/candidates/tail.h and compiler/boundary/candidates/candidates.h).
namespace quenlor::compiler::boundary_tail {
struct FlatBoundaryTailR1;
struct EntryPrefixCoverProof;
}  // namespace quenlor::compiler::boundary_tail
namespace quenlor::compiler::boundary_candidates {
struct DeferredCompositionSummary;
}  // namespace quenlor::compiler::boundary_candidates

namespace quenlor::runtime {
struct Constraint;
}

namespace quenlor::runtime::parser_backend {

struct CompositionRecipe;

inline constexpr std::uint64_t kLinkGrammarMaxRules = 1'000'000;

struct FlatLinkGrammar {
  std::shared_ptr<const std::vector<grammar::Rule>> rules = std::make_shared<const std::vector<grammar::Rule>>();
  std::vector<std::string> nonterminal_names;
  std::uint32_t terminal_count = 0;
  std::set<std::uint32_t> control_terminals;
  bool root_nullable = false;
  std::vector<std::uint32_t> embedded_end_token_ids;
  std::vector<std::uint64_t> component_nonterminals;         // per component, summing to the names
  std::vector<std::vector<std::uint32_t>> scoped_ignores;    // per component, ascending
  // The parser program's stack moves, when its builder succeeded.
  std::shared_ptr<const compiler::boundary_stack_support::CompilerEffects> stack_effects;

  // "invalid template composition grammar metadata", then "template
  // composition grammar lacks its augmented root", then the effects' own
  // message and "compiler stack effects disagree with grammar terminals".
  Expected<void, std::string> validate() const;

  // The flat form of a composed grammar: the parent's rules with each slot
  // terminal replaced by the root of the child bound there, then every
  // child's rules, names ("child{i}::name"), ignores and control terminals
  // shifted into the composed coordinate; the sources' stack effects
  // composed when all of them have some. Errors: the layout and overflow
  // texts of `LinkGrammar::compose`, then the validation's.
  static Expected<std::shared_ptr<const FlatLinkGrammar>, std::string> compose(const CompositionRecipe& recipe);
};

struct LinkGrammar;

// How a composed grammar is built from its components (parent first, then
// the children in link order). Immutable, shared by the composed grammar.
struct CompositionRecipe {
  std::vector<std::shared_ptr<const LinkGrammar>> sources;
  std::vector<std::uint32_t> terminal_offsets;            // per component
  std::vector<std::vector<std::uint32_t>> slots;          // per child: the parent terminals it replaces
  std::vector<std::uint32_t> state_offsets;               // per component
  std::uint32_t state_count = 0;
  // Per (child, slot terminal), by child then slot order.
  std::vector<compiler::boundary_stack_support::EffectLink> effect_links;
};

// The flat-form cell of a link grammar. It reads like the shared pointer it
// holds: dereferencing a composed grammar's cell builds the flat form from
// the recipe once (concurrent first readers wait for that one build), and a
// recipe that `LinkGrammar::compose` accepted must build. A copy gets its
// own cell, holding the flat form when the source's was built. Assigning a
// flat form makes the cell a leaf's.
class FlatLinkGrammarCell {
 public:
  FlatLinkGrammarCell() = default;
  FlatLinkGrammarCell(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
    requires std::convertible_to<std::shared_ptr<T>, std::shared_ptr<const FlatLinkGrammar>>
  FlatLinkGrammarCell(std::shared_ptr<T> flat) {  // NOLINT(google-explicit-constructor)
    if (flat) cell_.get_or_init([&] { return std::shared_ptr<const FlatLinkGrammar>(std::move(flat)); });
  }
  static FlatLinkGrammarCell from_recipe(std::shared_ptr<const CompositionRecipe> source);

  // The flat form, built now when only a recipe is held; null for an empty
  // cell.
  const std::shared_ptr<const FlatLinkGrammar>& shared() const;
  const FlatLinkGrammar* get() const { return shared().get(); }
  const FlatLinkGrammar* operator->() const;
  const FlatLinkGrammar& operator*() const { return *operator->(); }
  // A flat form is held or can be built.
  explicit operator bool() const { return source_ != nullptr || materialized() != nullptr; }
  friend bool operator==(const FlatLinkGrammarCell& cell, std::nullptr_t) { return !cell; }

  // The flat form when it is already there; never builds.
  const FlatLinkGrammar* materialized() const;
  const std::shared_ptr<const CompositionRecipe>& source() const { return source_; }

 private:
  std::shared_ptr<const CompositionRecipe> source_;
  CopyableOnceCell<std::shared_ptr<const FlatLinkGrammar>> cell_;
};

// What `LinkGrammar::compose` reads of one component: its link grammar
// (none: the composition has no link grammar), its parser's state count,
// and for a child the return pop and start nullability of its embedding.
struct LinkComponent {
  std::shared_ptr<const LinkGrammar> grammar;
  std::uint32_t state_count = 0;
  std::uint32_t return_pop = 0;
  bool start_nullable = false;
};

// The root marks the compiler keeps on its table (read by the caller that
// owns their encoding).
struct TableRootMarks {
  bool root_nullable = false;
  std::vector<std::uint32_t> embedded_end_token_ids;
};

struct LinkGrammar {
  std::uint32_t terminal_count = 0;
  std::set<std::uint32_t> control_terminals;
  bool root_nullable = false;
  std::vector<std::uint32_t> embedded_end_token_ids;
  std::uint64_t nonterminal_count = 0;
  std::uint64_t rule_count = 0;
  std::uint32_t root_nonterminal = 0;
  bool root_has_empty_rule = false;
  FlatLinkGrammarCell flat;

  // Write-once caches shared by every user of this grammar, outside its
  // record and its equality: the R1 tail and the entry-prefix cover of a
  // flat constraint (each tagged with the identity it was computed for) and
  // a composition's deferred summary.
  CopyableOnceCell<std::shared_ptr<const compiler::boundary_tail::FlatBoundaryTailR1>> flat_boundary_tail_r1;
  CopyableOnceCell<std::shared_ptr<const compiler::boundary_tail::EntryPrefixCoverProof>> entry_prefix_cover;
  CopyableOnceCell<std::shared_ptr<const compiler::boundary_candidates::DeferredCompositionSummary>>
      deferred_boundary_summary;

  // No grammar (and no error) for a table whose first rule is not a single
  // nonterminal; the skip terminals and `extra_ignored` form the one
  // scoped-ignore list.
  static Expected<std::optional<std::shared_ptr<const LinkGrammar>>, std::string> from_compiler_table(
      const glr::GLRTable& table, std::optional<std::uint32_t> extra_ignored, const TableRootMarks& marks);
  static Expected<LinkGrammar, std::string> from_flat(std::shared_ptr<const FlatLinkGrammar> flat);

  // The grammar of components composed at `terminal_offsets` (parent first;
  // children follow without gaps), child i replacing the parent terminals
  // `slots[i - 1]`: an exact manifest and a recipe, no flat form yet. None
  // (no error) when some component has no link grammar. Errors: "template
  // composition grammar layout mismatch", "composition parser coordinate
  // overflow", a component's manifest error, "composition grammar terminal
  // layout mismatch", "composition slot outside parent terminal
  // coordinate", the nonterminal, root, rule-count and terminal overflows.
  // The first overload reads the components of compiled constraints (their
  // template parsers' link grammars, state counts and embeddings).
  static Expected<std::optional<std::shared_ptr<const LinkGrammar>>, std::string> compose(
      std::span<const std::shared_ptr<const Constraint>> components, std::span<const std::uint32_t> terminal_offsets,
      std::span<const std::vector<std::uint32_t>> slots);
  static Expected<std::optional<std::shared_ptr<const LinkGrammar>>, std::string> compose(
      std::span<const LinkComponent> components, std::span<const std::uint32_t> terminal_offsets,
      std::span<const std::vector<std::uint32_t>> slots);
  // The recipe of a composed grammar; null for a leaf.
  const std::shared_ptr<const CompositionRecipe>& source() const { return flat.source(); }

  // The grammar as the table-level analyses read it (nullable, FIRST and
  // FOLLOW sets): the flat form's rules, terminal count and names, started
  // from rule 0's left side.
  glr::AnalyzedGrammar analyze(std::vector<std::string> terminal_names) const;

  // Replaces the flat form by a copy carrying `effects` (none: without);
  // builds a composed grammar's flat form first.
  void set_stack_effects(std::shared_ptr<const compiler::boundary_stack_support::CompilerEffects> effects);

  // "invalid template composition grammar metadata".
  Expected<void, std::string> validate_manifest() const;
  // The manifest, then the flat form when already built (never builds it).
  Expected<void, std::string> validate() const;

  std::size_t record_size() const;
  void write_record(base::RecordWriter& out) const;
  std::vector<std::uint8_t> to_record_bytes() const;
  static Expected<LinkGrammar, std::string> read_record(base::RecordReader& in);

  // Equality of the record form.
  friend bool operator==(const LinkGrammar& a, const LinkGrammar& b);
};

}  // namespace quenlor::runtime::parser_backend

// Boundary tails: which bytes can end the text a compiled constraint writes
// before it returns to whatever embeds it, or before an event (an outward
// terminal, where control leaves the module for a grammar or token that is
// not compiled into it). The tokens whose text can straddle such a boundary
// are derived from these bytes.
//
// The R1 analysis keeps, for every language, only its possible last bytes and
// whether the empty text belongs to it (`ByteLanguage`), and summarizes a
// module by five such languages (`BytePhaseSummary`) through a least fixed
// point over its retained grammar rules. Every value over-approximates: an
// abstraction that cannot say stays wider, never narrower.
//
// `finite_literal_words` gives the exact small finite language of a lexer
// expression, for the analyses that need whole words.
//
// Everything here is a pure function of its arguments and safe on shared
// constraints from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "compiler/boundary/candidates/candidates.h"
#include "compiler/switches.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/base/u8set.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler::boundary_tail {

struct ByteLanguage {
  bool epsilon = false;  // the empty text is a member
  base::U8Set bytes;    // the last bytes of the nonempty members

  static ByteLanguage empty() { return {}; }
  static ByteLanguage empty_text() { return {true, {}}; }
  static ByteLanguage full() { return {true, base::U8Set::all()}; }

  bool is_empty() const { return !epsilon && bytes.is_empty(); }
  void join(const ByteLanguage& other) {
    epsilon = epsilon || other.epsilon;
    bytes.union_with(other.bytes);
  }
  // This language followed by `next`. The bytes of `next` stay even when
  // this one is empty: emptiness is not tracked.
  ByteLanguage then(const ByteLanguage& next) const {
    ByteLanguage out{epsilon && next.epsilon, next.bytes};
    if (next.epsilon) out.bytes.union_with(bytes);
    return out;
  }
  bool operator==(const ByteLanguage&) const = default;
};

// The texts a module can write, where a text interleaves bytes with events;
// a cut point is any position of the text.
struct BytePhaseSummary {
  bool historical_productive = false;  // the module can be derived to completion
  ByteLanguage normal;                 // complete texts without an event
  ByteLanguage event_from_entry;       // from the entry up to the first event
  ByteLanguage tail_to_return;         // from a cut point to the end, no event after the cut
  ByteLanguage tail_to_event;          // from a cut point up to the next event

  // Every language empty, not productive: where every nonterminal starts.
  static BytePhaseSummary bottom() { return {}; }
  // Anything may end anywhere.
  static BytePhaseSummary top() {
    return {true, ByteLanguage::full(), ByteLanguage::full(), ByteLanguage::full(), ByteLanguage::full()};
  }
  // The empty sequence of symbols.
  static BytePhaseSummary identity() { return {true, ByteLanguage::empty_text(), {}, {}, {}}; }

  void join(const BytePhaseSummary& other);
  bool operator==(const BytePhaseSummary&) const = default;
};

// A module's summary at its start, in either precision; `widened` when the
// analysis gave up and answered top.
template <typename Summary>
struct ModuleSummary {
  Summary summary;
  std::uint64_t iterations = 0;
  bool widened = false;
};
using ModuleSummaryR1 = ModuleSummary<BytePhaseSummary>;

// ---- Byte languages of expressions and symbols.

ByteLanguage expr_last_byte_language(const lexer::Expr& expr);

// The summary of terminal `t` of `constraint` used as a module: a bound
// slot's child summary, an event, a control terminal (writes nothing), a
// special token, or the last bytes of its retained expression (anything when
// it has none).
BytePhaseSummary byte_terminal_summary(const runtime::Constraint& constraint, std::uint32_t t,
                                       const std::set<std::uint32_t>& outward,
                                       const std::map<std::uint32_t, BytePhaseSummary>& child_summaries);

// A right-hand side folded left to right; a symbol without a summary is
// bottom.
BytePhaseSummary byte_rule_summary(std::span<const grammar::Symbol> rhs,
                                   const absl::flat_hash_map<std::uint32_t, BytePhaseSummary>& nonterminals,
                                   std::span<const BytePhaseSummary> terminals);

// ---- Finite literal words.

// Sorted byte-wise, without duplicates, at most this many words.
inline constexpr std::size_t kMaxLiteralWords = 4096;
using WordList = std::vector<std::vector<std::uint8_t>>;

// The exact word list of a small finite literal language; nothing for
// automata, intersections, exclusions, unbounded or wide repeats, and above
// `kMaxLiteralWords` words.
std::optional<WordList> finite_literal_words(const lexer::Expr& expr);
// Every prefix followed by every suffix; nothing when |A| x |B| exceeds
// `kMaxLiteralWords`.
std::optional<WordList> combine(WordList prefixes, WordList suffixes);

// ---- The module fixed point.

// Terminals where control leaves the module: late grammar slots, and special
// tokens bound to a slot terminal or to a token without bytes.
std::set<std::uint32_t> outward_terminals(const runtime::Constraint& constraint);
// That filter of special tokens: its terminal is a slot's, or its token has
// no bytes in the constraint.
bool special_token_is_outward(const runtime::Constraint& constraint, const runtime::SpecialTokenTerminal& special);

// The constraint's flat grammar rules, rule 0 its start rule: the template
// parser's link grammar, else the retained LR table.
Expected<std::span<const grammar::Rule>, std::string> retained_table_rules(const runtime::Constraint& constraint);

// The R1 summary of the constraint's start, with `child_summaries` bound at
// `slot_terminals` (those are no events then). After 256 generations without
// a fixed point the answer is top, widened. QUENLOR_PROFILE_COMPILE_SUMMARY
// prints the fixed point's line; the settings' `validate_r1_frontier` checks
// every generation against an evaluation of all rules.
Expected<ModuleSummaryR1, std::string> summarize_rules_module_r1(
    const runtime::Constraint& constraint, const std::map<std::uint32_t, BytePhaseSummary>& child_summaries,
    const std::set<std::uint32_t>& slot_terminals, const BoundarySettings& settings);

// ---- R1 of composed and flat constraints.

// The R1 summary of a constraint: its own rules when it has no components;
// else the parent's (component 0) with each child's summary, recursively,
// bound at its slots. The children's iterations add up once per link and
// their widening carries over; a child that cannot be summarized counts as
// top, widened, and a link out of a component other than the parent widens
// the whole to top.
Expected<ModuleSummaryR1, std::string> summarize_constraint_module_r1(const runtime::Constraint& constraint,
                                                                      const BoundarySettings& settings);

// Visits the constraint and every constraint below it through its overlay's
// components, depth first in component order, each object once, on an
// explicit stack; stops at the first `visit` that returns false. Returns
// whether every visit returned true.
template <typename Visit>
bool visit_component_tree(const runtime::Constraint& root, Visit&& visit) {
  std::vector<const runtime::Constraint*> work{&root};
  std::set<const runtime::Constraint*> seen;
  while (!work.empty()) {
    const runtime::Constraint* c = work.back();
    work.pop_back();
    if (!seen.insert(c).second) continue;
    if (!visit(*c)) return false;
    if (!c->composition.static_dynamic_overlay) continue;
    const auto& components = c->composition.static_dynamic_overlay->segmented_parser_components;
    for (auto it = components.rbegin(); it != components.rend(); ++it) work.push_back(it->constraint.get());
  }
  return true;
}

// The constraint or a component below it has an outward terminal.
bool has_recursive_public_exit(const runtime::Constraint& constraint);

// The cached R1 tail of a flat constraint, kept in its link grammar for
// every user of that grammar: the identity it was computed for
// (`fingerprint`, `nullable`, `terminal_count`), the summary and the
// candidate ids of its tail, computed on first request.
struct FlatBoundaryTailR1 {
  runtime::BoundaryCandidateFingerprint fingerprint;
  bool nullable = false;
  std::uint32_t terminal_count = 0;
  ModuleSummaryR1 summary;
  runtime::CopyableOnceCell<std::shared_ptr<const std::vector<std::uint32_t>>> candidate_ids;
};

// What a flat constraint's R1 summary depends on, for the cache above.
struct FlatR1Identity {
  const runtime::parser_backend::LinkGrammar* link_grammar = nullptr;
  runtime::BoundaryCandidateFingerprint fingerprint;
  bool nullable = false;
  std::uint32_t terminal_count = 0;

  bool matches(const FlatBoundaryTailR1& entry) const {
    return entry.terminal_count == terminal_count && entry.fingerprint == fingerprint && entry.nullable == nullable;
  }
};

// Nothing unless the constraint is flat (no components) with a template
// parser, a link grammar and retained terminal expressions. `known` is
// used only when it was computed for this very constraint and vocabulary.
std::optional<FlatR1Identity> flat_r1_identity(const runtime::Constraint& constraint, const vocab::Vocab& vocab,
                                               const boundary_candidates::BoundaryFingerprintForQuery* known);
// `summarize_rules_module_r1` without children, through the link grammar's
// cache: a matching entry answers, an empty cell is filled, and an entry
// for another identity stays (the constraint is then summarized anew).
Expected<ModuleSummaryR1, std::string> summarize_flat_module_r1_reusing_proof(
    const runtime::Constraint& constraint, const vocab::Vocab& vocab,
    const boundary_candidates::BoundaryFingerprintForQuery* known, const BoundarySettings& settings);

// ---- R2: the last two bytes.

// A set of byte strings by its possible last two bytes. Copies are deep.
struct Tail2Language {
  std::vector<base::U8Set> pairs = std::vector<base::U8Set>(256);  // row p holds c: a member ends "pc"
  base::U8Set last;    // the last byte of every nonempty member
  base::U8Set single;  // the members of length one
  bool epsilon = false;

  static Tail2Language empty() { return {}; }
  static Tail2Language empty_text();
  static Tail2Language from_words(const WordList& words);
  // Any previous byte before each possible last byte.
  static Tail2Language from_r1_upper(const ByteLanguage& l);

  void join(const Tail2Language& other);
  bool operator==(const Tail2Language&) const = default;
};

// `prefix` followed by `suffix`; an empty side still lets the other through.
Tail2Language concat_tail(const Tail2Language& prefix, const Tail2Language& suffix);

struct PhaseSummary2 {
  bool historical_productive = false;
  Tail2Language normal, event_from_entry, tail_to_return, tail_to_event;

  static PhaseSummary2 bottom() { return {}; }
  static PhaseSummary2 identity();
  static PhaseSummary2 from_r1_upper(const BytePhaseSummary& s);

  void join(const PhaseSummary2& other);
  bool operator==(const PhaseSummary2&) const = default;
};

using ModuleSummaryR2 = ModuleSummary<PhaseSummary2>;

// The terminal's two-byte summary: as for R1, but a terminal with a finite
// literal word list keeps its exact pairs.
PhaseSummary2 terminal_summary2(const runtime::Constraint& constraint, std::uint32_t t,
                                const std::set<std::uint32_t>& outward,
                                const std::map<std::uint32_t, PhaseSummary2>& child_summaries);
PhaseSummary2 rule_summary2(std::span<const grammar::Symbol> rhs,
                            const absl::flat_hash_map<std::uint32_t, PhaseSummary2>& nonterminals,
                            std::span<const PhaseSummary2> terminals);
// The R2 summary of the constraint's start; no start nullability and no skip
// terminals (R2 callers refuse parents that have them). Above the settings'
// `r2_max_nonterminals` (QUENLOR_BOUNDARY_R2_MAX_NONTERMINALS) nonterminals
// it declines with a text.
Expected<ModuleSummaryR2, std::string> summarize_rules_module_r2(
    const runtime::Constraint& constraint, const std::map<std::uint32_t, PhaseSummary2>& child_summaries,
    const std::set<std::uint32_t>& slot_terminals, const BoundarySettings& settings);

}  // namespace quenlor::compiler::boundary_tail

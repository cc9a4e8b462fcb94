// The template-boundary installation of a composed constraint.
//
// Linking leaves the boundaries between a composition's components
// unprepared; `install` makes the composed constraint runnable on the
// static engine. It joins the leaves' tokenizers into one lexical union,
// decides per component which union states it owns, computes which
// terminals may never follow which, walks the tokens that start inside each
// component and cross out of it (one lexical shard walk per component), and
// computes the union's possible matches in a complete coordinate. Those
// values make up the installation context; the last stages
// (template_boundary_publish.h) turn each walk into a parser-level boundary
// shard and write everything into the constraint.
//
// Runs sequentially on the caller's thread, on a constraint the caller holds
// alone; children that need their own boundaries are installed first (a
// shared child is copied before it changes).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "compiler/composition/bounded_closure.h"
#include "compiler/boundary/crossing/scoped_follow.h"
#include "compiler/boundary/walk/walk.h"
#include "compiler/composition/pm_coordinate_completion.h"
#include "compiler/switches.h"
#include "quenlor/error.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_observation/static_observation.h"

namespace quenlor::compiler::template_boundary {

// What the stages before shard publication compute and the publication
// reads. Borrowed pointers (leaves, leaf tokenizers) point into the composed
// constraint's component tree, which stays unchanged until the shards are
// written into it; everything else is owned or shared read-only.
struct InstallationContext {
  // The settings of the installation, read once where it starts.
  Settings settings;
  // QUENLOR_PROFILE_COMPILE_SUMMARY (presence), from the settings, and the
  // instant the elapsed times of the phase lines count from.
  bool profile = false;
  std::chrono::steady_clock::time_point start;

  std::shared_ptr<const runtime::RecursiveParserLayout> layout;
  // Only when no layout link enters a nullable child start.
  bool closure_certified = false;
  std::optional<BoundedClosureCertificate> closure;

  std::shared_ptr<const runtime::parser_backend::TemplateParser> template_parser;
  std::shared_ptr<const runtime::parser_backend::TemplateComposition> composition;
  // The constraint's link grammar when its terminal count is the layout's
  // leaf terminal count, else null (the follow support then falls back to
  // the scoped template programs).
  std::shared_ptr<const runtime::parser_backend::LinkGrammar> link_grammar;
  bool link_grammar_usable() const { return link_grammar != nullptr; }

  // In layout leaf order.
  std::vector<const runtime::Constraint*> leaves;
  // Per component its persisted boundary candidate ids (component 0's
  // filtered by the root call candidates); absent when no component has any.
  std::optional<std::vector<std::optional<std::vector<std::uint32_t>>>> persisted;
  bool leaf_ignores_erasable = false;

  // Whether a finite observation of virtual leaf tokenizers re-expresses the
  // union's states: a virtual leaf is then read through its projected view,
  // and the union's states are the observation's keys (leaf i's from
  // leaf_offsets[i]), which become the composition's TSIDs one to one.
  bool observed = false;
  std::shared_ptr<const runtime::static_observation::RecursiveStaticObservation> observation;
  std::vector<const lexer::Tokenizer*> leaf_tokenizers;  // per leaf

  // The disjoint union of the leaf tokenizers (state 0 the shared start);
  // per leaf the union state its states begin at, its tokenizer's state
  // count and its top component.
  lexer::Tokenizer union_tokenizer;
  std::vector<std::uint32_t> union_offsets;
  std::vector<std::uint32_t> leaf_state_counts;
  std::vector<std::uint32_t> leaf_components;
  // Over the layout's leaf terminals: every leaf's skip and ignore
  // terminals, relocated.
  base::BitSet skip_terminals;

  // At most one per component, in component order.
  std::vector<boundary_walk::BoundaryShardWalkPlan> plans;

  glr::AnalyzedGrammar analyzed;
  // Terminal -> terminals that never directly follow it (nonempty only).
  std::map<std::uint32_t, base::BitSet> disallowed_follows;
  std::uint64_t excluded_pairs = 0;
  // The components' scoped ignore adjacency, when it was computed.
  std::optional<boundary_scoped_follow::ScopedFollowRelation> scoped_relation;
  // Per leaf its prepared completion placement; absent with an observation.
  std::optional<boundary_walk::PreparedSpans> prepared_spans;

  // In ascending start-component order; each walk's `tokens` are its
  // candidate tokens.
  std::vector<boundary_walk::BuiltBoundaryShardWalk> walks;

  // The union's possible matches with their completed coordinate: the
  // tokenizer-state id map over every union state and the token id map over
  // every vocabulary token (its classes are the internal-token groups).
  CompletedPossibleMatches possible_matches;
  bool reused_leaf_relations = false;
  // The same possible matches keyed by composed terminal (shifted past the
  // outer terminals): the constraint's future `possible_matches`.
  std::map<std::uint32_t, weight::Weight> shifted_possible_matches;

  // Milliseconds since `start`.
  double elapsed_ms() const;
};

// The compilation error of a refusal of the installation: "Compilation
// error: {message}".
Error fail(std::string_view message);

// Installs the static template boundary into `constraint` (held alone)
// for the vocabulary it was compiled for. A constraint the installation
// does not apply to is left unchanged. On an error the constraint may be
// partly updated; callers discard it. None on success.
std::optional<Error> install(runtime::Constraint& constraint, const vocab::Vocab& vocab);

// The stages up to the possible-match coordinate: the context for shard
// publication, or none when the constraint needs no (further) work, which
// `install` then reports as success.
Result<std::optional<InstallationContext>> prepare_installation(runtime::Constraint& constraint,
                                                                const vocab::Vocab& vocab);

}  // namespace quenlor::compiler::template_boundary

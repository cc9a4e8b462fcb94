// The identity refinement of a small boundary scope: every tokenizer state
// of the scope's domain is a TSID of its own and two tokens share an
// internal id only when their bytes are equal, so the terminal DWA is built
// once over fixed maps instead of after the equivalence analyses. Every
// entry declines (returns nothing) when its preconditions fail; the caller
// then keeps the full scoped build.
//
// Here: the fixed maps, the rules under which the identity road declines,
// the two scoped entries, and the certificate a small layered DAG carries
// for the caller's finishing step (with the reference its root support is
// checked against).
//
// The entries build the DWA once over the fixed maps: first by the direct
// road (the native event walk over the maps into a native sink, for
// crossing-only scopes whose longest token has 3 bytes or more and whose
// domain has fewer than 16,384 states), else by the ordinary road (the
// multi-terminal build over the fixed maps; not over an observation, which
// then declines). Like the scoped build, the result keeps an ignore terminal
// that begins a reading as its first label. Switches, read at each call: QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY,
// QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE and
// QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA (default-on, all three for the
// direct road), QUENLOR_BOUNDARY_PACK_INITIAL_TSIDS and
// QUENLOR_BOUNDARY_BORROWED_NATIVE_SEED (default-on), QUENLOR_SKIP_L2P_MINIMIZE
// (presence: no direct road); QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY and
// QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT (presence) check the
// direct road against the ordinary one and the certificate's root support
// against the reference, each printing one "[quenlor/validate]" line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa {

// n singleton classes; with `pack_initial_first` the states whose mask flag
// is set take the lowest ids (ascending), then the others; else id = state.
artifact::ManyToOneIdMap singleton_state_map(std::span<const std::uint8_t> mask, std::uint32_t n,
                                             bool pack_initial_first);

// Token ids grouped by equal bytes; classes in ascending byte-string order,
// members ascending, each represented by its smallest id; one entry per id
// up to the largest (unmapped for ids outside the vocabulary).
artifact::ManyToOneIdMap byte_string_token_classes(const vocab::Vocab& vocab);

// The fixed maps: singleton TSIDs over the domain, byte-string token classes.
artifact::InternalIdMap identity_internal_id_map(artifact::ManyToOneIdMap tokenizer_states, const vocab::Vocab& vocab);

// What the identity road reads before it builds anything. `raw_to_local`
// (one entry per raw state, kUnmapped when unobserved) restricts the domain
// to `local_states` observed states.
struct IdentityRefinementInputs {
  const lexer::Tokenizer& tokenizer;
  const vocab::Vocab& vocab;
  std::size_t grammar_terminals = 0;
  std::size_t flat_entries = 0;
  std::size_t scope_mask_len = 0;
  std::span<const std::uint32_t> scope_reset_states;  // sorted, unique
  std::optional<std::span<const std::uint32_t>> raw_to_local;
  std::size_t local_states = 0;
};

// Whether the identity road declines: an empty vocabulary, more than 4,096
// tokens, a token id above 1,999,999 or an empty token; a domain of 0 or
// more than 200,000 states; virtual runtimes; a scope mask, terminal count
// or flat table that does not fit; reset states (mapped into the domain)
// other than the scope's.
bool identity_refinement_declines(const IdentityRefinementInputs& inputs);

// The certificate of a small layered DAG: every transition goes to a lower
// state with a non-empty weight, at most 192 states, at most 64 at each
// depth above 0. `root_support` (the start's final weight and transition
// weights, united) only when `root_support` is asked for
// (QUENLOR_BOUNDARY_CERTIFIED_ROOT_SUPPORT, read where the refinement starts).
struct NativeMinimizationFixedPoint {
  std::optional<weight::Weight> root_support;

  // Nothing with an ignore terminal or when the DWA is not such a DAG.
  static std::optional<NativeMinimizationFixedPoint> from_native(const weighted_automata::DWA& dwa,
                                                                 std::optional<std::uint32_t> ignore,
                                                                 bool root_support);
};

// What both scoped entries read; borrowed, except the flat table (states x
// 256), of which the build holds one reference until it returns.
struct ScopedIdentityInputs {
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  std::optional<std::uint32_t> ignore;
  std::uint32_t grammar_terminals = 0;
  const DisallowedFollows* disallowed = nullptr;  // null for none
  std::shared_ptr<const std::vector<std::uint32_t>> flat_table;
  const scope::BoundaryAnalysisScope* scope = nullptr;  // in domain numbers
};

struct ScopedIdentityBuild {
  dwa_merge::LocalIdMapTerminalDwa output;
  std::optional<NativeMinimizationFixedPoint> certificate;
};

// A sub-domain of observed ("local") states of a tokenizer: `raw_to_local`
// (kUnmapped when unobserved) has one entry per state, `local_to_raw` is
// strictly increasing. Nothing for a tokenizer with virtual runtimes, maps
// of another size or that disagree, 0 or more than 16,383 local states, or
// a local state whose epsilon closure leaves the observed states.
struct BorrowedObservation {
  std::span<const std::uint32_t> raw_to_local;
  std::span<const std::uint32_t> local_to_raw;
  static std::optional<BorrowedObservation> create(const lexer::Tokenizer& tokenizer,
                                                   std::span<const std::uint32_t> raw_to_local,
                                                   std::span<const std::uint32_t> local_to_raw);
};

// The identity build of the scope over the whole tokenizer.
std::optional<ScopedIdentityBuild> build_scoped_boundary_identity_with_certificate(ScopedIdentityInputs inputs);
// The same over an observation; the scope is in local numbers.
std::optional<ScopedIdentityBuild> build_scoped_boundary_borrowed_identity_with_certificate(
    ScopedIdentityInputs inputs, std::span<const std::uint32_t> raw_to_local,
    std::span<const std::uint32_t> local_to_raw);

// The start state's support computed bottom-up: a state's final weight
// united with each transition weight cut to its target's support. A target
// at or above its source stops with "native certificate expects bottom-up
// DAG" (an invariant violation).
weight::Weight native_support_reference(const weighted_automata::DWA& dwa);

}  // namespace quenlor::terminal_dwa

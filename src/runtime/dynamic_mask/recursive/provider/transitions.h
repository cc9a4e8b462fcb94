// The recursive provider: the vocabulary walk's transition table for a
// recursive composition some of whose leaf lexers are not plain (epsilon
// moves or virtual runtimes), so a scoped tokenizer state alone cannot say
// where a leaf lexer stands.
//
// Every lexer state of the walk is a provider coordinate: a dense u32
// handed out, in the order pairs are first met, for one (leaf, leaf-local
// configuration) pair, where the local configuration is a state of that
// leaf's own configuration table (config_transitions.h) over the leaf's own
// scan cache. Every question of the walk about a coordinate goes to the
// leaf table of its leaf and comes back in coordinates and scoped terminal
// ids (a leaf-local terminal plus the leaf's terminal offset). Byte steps
// never leave a leaf; a branch changes leaf only at a root or where a
// terminal ends (a scoped reset).
//
// Coordinates are bounded twice: the walk's slot codes and the dead state
// sit above kMaxCoordinates, and one request interns at most
// QUENLOR_DYNAMIC_MASK_MAX_CONFIGS of them (a resource limit, which fails
// the whole request and leaves the caller's mask untouched).
//
// Operations that cannot return an error (a cell, a merge, a scoped reset)
// record the first failure, answer dead, none or a dropped branch, and let
// the walk finish; `validate_mask_result` and `finish` hand the failure
// back, so the request fails with it instead of returning a mask. One table
// serves one fill on the caller's thread.
//
// The routing table of the same layout (recursive_transitions.h) is
// embedded: it names the leaves, converts a walk parser node's stacks and
// computes the scoped resets, which this table turns into coordinates. The
// core operations take the parser side as arguments; the walk's interface
// passes the walk's parser cache through the routing table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"
#include "runtime/constraint/composition/scoped_admission_support.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
struct Constraint;
}

namespace quenlor::runtime::dynamic_mask::recursive_provider {

// Coordinates 0 to kMaxCoordinates - 1 exist; above them lie the walk's slot
// codes and kDeadLexerState.
inline constexpr std::uint64_t kMaxCoordinates = 0xFFFFFFFB;
// Root and reset projection: at most this many admitted terminals.
inline constexpr std::size_t kMaxProjectedTerminals = 16;
// Epsilon-only resets tried per fill, and the stack size they are tried up to.
inline constexpr std::uint8_t kEpsilonResetBudget = 4;
inline constexpr std::size_t kEpsilonResetStackBound = 256;
// Scoped admission supports prepared per fill.
inline constexpr std::size_t kMaxAdmissionSupports = 32;
// Boundary answers of parser nodes below this number sit in a byte row per
// coordinate (a token end asks one per step), the others in a map.
inline constexpr std::uint32_t kDenseBoundaryNodes = 256;
inline constexpr std::uint8_t kBoundaryUnknown = 0;
inline constexpr std::uint8_t kBoundaryRefused = 1;
inline constexpr std::uint8_t kBoundaryAllowed = 2;

// Counts of the closed admission supports, kept while their profile is on.
struct ScopedSupportProfile {
  std::uint64_t builds = 0;
  std::uint64_t hits = 0;
  std::uint64_t declined = 0;
  std::uint64_t queries = 0;
  std::uint64_t input_candidates = 0;
  std::uint64_t retained_candidates = 0;
  // "ScopedSupportProfile { builds: .., hits: .., ... }"
  std::string debug_string() const;
};

// A reset branch: (coordinate, parser node).
using ProviderBranches = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>;

class RecursiveConfigTransitions {
 public:
  using Coordinate = std::pair<std::size_t, std::uint32_t>;  // (leaf, local)

  // Over the routing table's leaves (never none). `max_coordinates`: the
  // coordinates one request may intern; the switches' scan bound when none.
  RecursiveConfigTransitions(RecursiveFullWalkTransitions routing, ProviderSwitches switches,
                             std::optional<std::uint64_t> max_coordinates = std::nullopt);
  RecursiveConfigTransitions(const RecursiveConfigTransitions&) = delete;
  RecursiveConfigTransitions& operator=(const RecursiveConfigTransitions&) = delete;

  // ---- Coordinates.

  // The coordinate of (leaf, local): known pairs keep theirs.
  Expected<std::uint32_t, std::string> intern(std::size_t leaf, std::uint32_t local);
  std::size_t coordinate_count() const noexcept { return coords_.size(); }
  const Coordinate& coordinate(std::uint32_t c) const { return coords_.at(c); }

  // ---- Walk operations.

  // A known cell is read here, in the walk's loop; the others are stepped.
  FullWalkCell cell(std::uint32_t c, std::uint8_t byte) {
    if (const auto& row = rows_[c]; row != nullptr) {
      const std::uint64_t v = (*row)[byte];
      if (v != kUnknownCell) {
        const auto next = static_cast<std::uint32_t>(v);
        return next == kDeadLexerState ? FullWalkCell{} : FullWalkCell{next, ((v >> 32) & 1) != 0};
      }
    }
    return step_cell(c, byte);
  }
  // The coordinate of scoped tokenizer state `s`'s start configuration;
  // records the leaf's reset coordinate when `s` is the leaf's reset state.
  Expected<std::uint32_t, std::string> root_state(std::uint32_t s);
  // One coordinate for the union of `list` (all in one leaf), or none.
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> list);
  std::uint32_t finalizer_code(std::uint32_t c) const;
  FullWalkTerminals matched_terminals(std::uint32_t c) const;
  bool future_contains(std::uint32_t c, std::uint32_t scoped_terminal);
  bool single_finalizer_continues(std::uint32_t c);
  // Whether scoped terminal `m` is the closing (ignore) terminal of the
  // last leaf whose terminal offset is at most `m`.
  bool closing_terminal(std::uint32_t m) const;

  // ---- Roots and resets.

  // The root coordinate of scoped tokenizer state `s` under `stacks`: the
  // start configuration narrowed to what the stacks admit, where that is
  // cheap and sound, else `root_state(s)`.
  Expected<std::uint32_t, std::string> root_state_for_parser(std::uint32_t s, const glr::ParserGss& stacks);
  // The routing table's reset branches (raw reset state, parser node) in
  // coordinates. `node_stacks(m)`: the stacks of parser node m, null for
  // a number the parser cache does not hold.
  ProviderBranches scoped_reset_branches(std::span<const std::pair<std::uint32_t, std::uint32_t>> routed,
                                         absl::FunctionRef<const glr::ParserGss*(std::uint32_t)> node_stacks);

  // The walk's form: the routing table's resets after `terminal` under
  // `node`, in coordinates.
  ProviderBranches scoped_reset_branches(RecursiveParserCache& cache, const RecursiveWalkConstraint& walk,
                                         std::uint32_t node, std::uint32_t terminal);

  // ---- Token boundaries.

  // Whether a token may end in `c` under parser node `node`, whose stacks
  // (accumulators emptied) `node_gss` gives. A leaf's reset coordinate
  // (which a later root may name) is asked first; a known answer is read
  // here, in the walk's loop.
  bool token_boundary_allowed(std::uint32_t c, std::uint32_t node, absl::FunctionRef<glr::ParserGss()> node_gss) {
    if (reset_coords_[coords_[c].first] == c) return true;
    if (node < kDenseBoundaryNodes) {
      const std::vector<std::uint8_t>& row = boundary_rows_[c];
      if (node < row.size() && row[node] != kBoundaryUnknown) return row[node] == kBoundaryAllowed;
    }
    return boundary_answer(c, node, node_gss);
  }
  // The walk's form, over the routing table's stacks of the node.
  bool token_boundary_allowed(RecursiveParserCache& cache, const RecursiveWalkConstraint&, std::uint32_t c,
                              std::uint32_t node) {
    const auto node_gss = [&] { return routing_.parser_gss(cache, node); };
    return token_boundary_allowed(c, node, node_gss);
  }
  // The scoped terminals `c` can still match, once per coordinate.
  const base::BitSet& candidate_scoped_future(std::uint32_t c);

  // ---- What the generic walk also asks of a table. Recursive roots carry
  // no raw tokenizer state, so the kernel's raw-state shortcuts never start
  // here; restarts come from `scoped_reset_branches` alone.

  // The walk's restart coordinate: the first leaf's reset coordinate,
  // prepared before the walk (its error ends the fill).
  std::optional<std::string> prepare_walk_root();
  std::uint32_t walk_root_coordinate() const { return walk_root_; }
  std::uint32_t parser_initial_state(std::uint32_t c, const base::BitSet&) const { return c; }
  bool parser_lexer_projection() const { return false; }
  bool future_intersects(std::uint32_t c, const base::BitSet& scoped_terminals);
  template <typename Meets>
  bool future_meets(std::uint32_t c, Meets&& meets) {
    return meets(candidate_scoped_future(c));
  }
  std::optional<FullWalkDirectCoordinates> direct_prune_coordinates(std::uint32_t, std::uint32_t) const {
    return std::nullopt;
  }
  std::optional<std::uint32_t> exact_raw_state(std::uint32_t) const { return std::nullopt; }
  std::optional<artifact::DynamicMaskByteSet> root_next_bytes(std::uint32_t, std::uint32_t, bool = false) const {
    return std::nullopt;
  }
  bool steps_residual_guards() const { return false; }
  const lexer::Tokenizer& tokenizer() const { return scans_.front()->tokenizer(); }
  // Tokens an additive fill has already: subtrees all of whose tokens are
  // set are not walked.
  std::optional<std::span<const std::uint32_t>> already_set_words() const { return already_set_; }
  void set_already_set_words(std::span<const std::uint32_t> words) { already_set_ = words; }

  // ---- After the walk.

  // The first recorded failure, else the first leaf table's.
  std::optional<std::string> validate_mask_result() const;
  // The same, finishing the leaf tables (once) when nothing was recorded.
  std::optional<std::string> finish();
  // "[closed-support] generation=.. enabled=.. ScopedSupportProfile {..}"
  // when the support profile is on.
  void print_closed_support(std::uint64_t generation) const;

  // ---- Views.

  std::size_t leaf_count() const noexcept { return leaves_.size(); }
  const RecursiveFullWalkLeaf& leaf(std::size_t i) const { return leaves_[i]; }
  RecursiveFullWalkTransitions& routing() noexcept { return routing_; }
  DynamicNfaScanCache& leaf_scan(std::size_t i) { return *scans_.at(i); }
  FullWalkConfigTransitions& leaf_table(std::size_t i) { return *tables_.at(i); }
  std::optional<std::uint32_t> reset_coordinate(std::size_t leaf) const { return reset_coords_.at(leaf); }
  const ScopedSupportProfile& support_profile() const noexcept { return profile_; }
  const ProviderSwitches& switches() const noexcept { return switches_; }
  const std::optional<std::string>& first_error() const noexcept { return first_error_; }
  // The leaf whose scoped tokenizer states hold `s`, with the local state.
  std::optional<Coordinate> leaf_state(std::uint32_t s) const;
  // Boundary memos are maps: coordinates are not tokenizer states.
  bool boundary_rows() const { return false; }
  std::uint32_t state_count() const { return 0; }

  // Lowers the coordinate namespace, so its end can be reached in a test.
  void set_coordinate_namespace_for_testing(std::uint64_t size) { namespace_size_ = size; }

 private:
  static constexpr std::uint64_t kUnknownCell = ~std::uint64_t{0};
  void record(std::string error) {
    if (!first_error_.has_value()) first_error_ = std::move(error);
  }
  // A cell not known yet: the leaf's step, interned and kept.
  FullWalkCell step_cell(std::uint32_t c, std::uint8_t byte);
  // A boundary answer not known yet (or kept in the map), kept.
  bool boundary_answer(std::uint32_t c, std::uint32_t node, absl::FunctionRef<glr::ParserGss()> node_gss);
  // The scan-cache id of a local configuration (hot ids decoded).
  std::uint32_t scan_id(std::size_t leaf, std::uint32_t local) const;
  // Whether the leaf's scan cache may narrow configurations to a parser's
  // admitted terminals.
  bool projects(std::size_t leaf) const;
  // The leaf-local terminals the stacks' top states can take, with the
  // leaf's ignore and skip terminals; none when a top lies outside the
  // leaf or has no advance row. `for_root`: also none when a top can
  // enter a linked child, start one nullably, or end the input.
  std::optional<base::BitSet> admitted_terminals(std::size_t leaf, const glr::ParserGss& stacks, bool for_root) const;
  // Whether nothing of `leaf` can be consumed from the stacks; none when
  // the question is out of bounds.
  std::optional<bool> epsilon_only_reset(std::size_t leaf, const glr::ParserGss* stacks);
  // The boundary answer of the closed admission support of (node, c's
  // leaf); none when no support serves.
  std::optional<bool> closed_support_answer(std::uint32_t c, std::uint32_t node,
                                            absl::FunctionRef<glr::ParserGss()> node_gss);

  RecursiveFullWalkTransitions routing_;
  const Constraint* root_;
  std::span<const RecursiveFullWalkLeaf> leaves_;
  ProviderSwitches switches_;
  std::uint64_t max_coordinates_;
  std::uint64_t namespace_size_ = kMaxCoordinates;
  std::vector<std::unique_ptr<DynamicNfaScanCache>> scans_;
  std::vector<std::unique_ptr<FullWalkConfigTransitions>> tables_;
  std::vector<Coordinate> coords_;
  std::vector<std::unique_ptr<std::array<std::uint64_t, 256>>> rows_;
  std::vector<std::unique_ptr<base::BitSet>> futures_;
  std::vector<std::optional<std::uint32_t>> reset_coords_;
  absl::flat_hash_map<Coordinate, std::uint32_t> coord_ids_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> root_memo_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, bool> boundary_memo_;
  std::vector<std::vector<std::uint8_t>> boundary_rows_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::size_t>,
                      std::optional<scoped_admission_support::ScopedAdmissionSupport>>
      admission_supports_;
  absl::flat_hash_map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> reset_projections_;
  std::uint8_t epsilon_reset_budget_ = 0;
  std::uint32_t scoped_terminals_ = 0;
  ScopedSupportProfile profile_;
  std::optional<std::string> first_error_;
  std::uint32_t walk_root_ = kDeadLexerState;
  std::optional<std::span<const std::uint32_t>> already_set_;
  std::optional<std::optional<std::string>> finished_;
};

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider

// The observation bit minimizer of finite boundary automata.
//
// A boundary automaton's weights are sets of (tokenizer state, token) pairs.
// Here they become fixed-width bit rows over *observations* (`Masks`): an
// observation is one pair, one atom weight or one bit of the default layout
// (tokenizer state = word, token = bit). Rows are interned, so equal rows are
// one u32 id, and the minimizer works on ids: it pushes each state's support
// (the observations some word still accepts from it) backwards, trims every
// edge row to its target's support, merges observations that no row tells
// apart into atoms (the observation quotient), then merges states of equal
// height that agree wherever both can still see, and exports the merged rows
// back to weights. Every label word keeps its weight as long as the
// observations stand for pairwise disjoint weights, which every entry point
// below ensures.
//
// Every step has fixed budgets; a budget met is a decline (an empty result),
// never an error, and the caller falls back to another method. Only the
// validation switch stops with an InternalInvariantViolation.
//
// Switches, read together into a `MinimizeSwitches` (compiler/switches.h)
// where the boundary request starts and passed down; nothing here reads the
// environment:
//   QUENLOR_BOUNDARY_MIN_MASK_INDEX, QUENLOR_BOUNDARY_MIN_BORROWED_ROWS,
//   QUENLOR_BOUNDARY_MIN_DEDUP_SUPPORT, QUENLOR_BOUNDARY_MIN_POINT_DECODE,
//   QUENLOR_BOUNDARY_MIN_CONTAINED_MERGES, QUENLOR_BOUNDARY_MIN_ROW_REUSE,
//   QUENLOR_BOUNDARY_PARALLEL_WEIGHT_EXPORT: the boundary default-on rule;
//   each only changes how the result is reached, never the result.
//   QUENLOR_BOUNDARY_MIN_SPARSE_OVERLAP: presence ("0" too).
//   QUENLOR_BOUNDARY_MIN_REFERENCED_OBSERVATIONS: its own rule (see its
//   field); it chooses the observation mode.
//   QUENLOR_VALIDATE_MIN_REFERENCED_OBSERVATIONS: presence (read with the
//   others); the native road checks the referenced mode against the plain
//   one.
//   QUENLOR_PROFILE_COMPOSE: presence; the minimizer's profile lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "compiler/switches.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::boundary_bit_minimize {

using weight::Weight;
using weighted_automata::DWA;

// The minimizer's switches (MinimizeSwitches) are declared with the
// compile's settings (compiler/switches.h); a table and the minimization run
// on it use the values it was created with.

// ---- The mask table.

// The table's limits: rows, and the words of all rows together.
inline constexpr std::size_t kMaxRows = 500'000;
inline constexpr std::size_t kMaxTableWords = 0x800000;

// One observation of the pair layout.
struct Pair {
  std::uint32_t tsid;
  std::uint32_t token;
  friend bool operator==(const Pair&, const Pair&) = default;
  friend auto operator<=>(const Pair&, const Pair&) = default;
};

// The half-open range [start, end) of `pairs` whose tokenizer state is tsid.
struct TsidGroup {
  std::size_t start;
  std::uint32_t tsid;
  std::size_t end;
};

// The point layout: per tokenizer state, its tokens with their observation.
struct PointRow {
  std::uint32_t tsid;
  std::vector<std::pair<std::uint32_t, std::size_t>> tokens;
};

struct State;
struct BitMinimizeProfile;

// Interned rows of `words()` u64 words; bit b of word w is observation
// 64·w + b. Row 0 is the empty row and row 1 the all-ones row. Rows are
// immutable once interned; ids are dense and in creation order. A table
// never grows past kMaxRows rows or kMaxTableWords words; a refused row is
// a nullopt and leaves the table unchanged. A row id that names no row is an
// InternalInvariantViolation.
//
// The layout says what an observation stands for: with `atom_weights` the
// atom weight of its index, else with `pairs` the pair of its index, else
// the default (tokenizer state w, token b). `points` (filled by the
// minimizer from disjoint atoms) only speeds up export.
//
// Export only reads the table, so several threads may export at once;
// everything else needs exclusive access.
class Masks {
 public:
  // Raises the invariant violation when the two initial rows do not fit
  // (a width of 0, or one too wide for the limits).
  Masks(std::size_t words, const MinimizeSwitches& switches);

  std::size_t words() const { return words_; }
  std::size_t row_count() const { return ones_.size(); }
  absl::Span<const std::uint64_t> row(std::uint32_t id) const;
  std::uint32_t ones(std::uint32_t id) const;
  const MinimizeSwitches& switches() const { return switches_; }
  bool sparse_overlap() const { return sparse_overlap_; }

  // The id of the equal row, or a new one; nullopt for a row of another
  // width or when the limits refuse it. The slice form copies only a new row.
  std::optional<std::uint32_t> intern(std::vector<std::uint64_t> row);
  std::optional<std::uint32_t> intern_slice(absl::Span<const std::uint64_t> row);
  // The two halves of interning. `hash` is `row_hash(row)` (ignored without
  // the mask index).
  std::optional<std::uint32_t> lookup(absl::Span<const std::uint64_t> row, std::uint64_t hash) const;
  std::optional<std::uint32_t> insert_new(absl::Span<const std::uint64_t> row, std::uint64_t hash);
  static std::uint64_t row_hash(absl::Span<const std::uint64_t> row);

  // The interned intersection (`intersect`) or union of two rows.
  std::optional<std::uint32_t> boolean_row(std::uint32_t a, std::uint32_t b, bool intersect);
  // Whether rows a and b agree on every observation set in both c and d.
  bool equal_on_overlap(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const;

  // A weight's row: the empty weight is 0, the full weight 1; repeated
  // imports of one weight object are memoized. Nullopt when the default
  // layout cannot name a pair (tokenizer state >= words, token >= 64), when
  // the pair layout's budget is spent, or when the row is refused. The pair
  // layout drops pairs it does not list.
  std::optional<std::uint32_t> import_weight(const Weight& w);
  // The weight a row stands for under the layout; row 1 is the union of all
  // the layout names, never the full weight.
  Weight export_row(std::uint32_t id) const;

  // Layouts. `set_pairs` takes pairs ascending by (tsid, token) and builds
  // their tsid groups.
  void set_pairs(std::vector<Pair> pairs);
  void set_atom_weights(std::vector<Weight> atoms) { atom_weights_ = std::move(atoms); }
  void set_points(std::vector<PointRow> points) { points_ = std::move(points); }
  void clear_points() { points_.reset(); }
  const std::optional<std::vector<Pair>>& pairs() const { return pairs_; }
  const std::vector<TsidGroup>& tsid_groups() const { return tsid_groups_; }
  const std::optional<std::vector<Weight>>& atom_weights() const { return atom_weights_; }
  const std::optional<std::vector<PointRow>>& points() const { return points_; }

  // The number of observations the layout names.
  std::size_t observation_count() const;

  // The intersection memo of the support pass (ordered pair of ids).
  static constexpr std::size_t kIntersectionMemoLimit = 262'144;
  std::optional<std::uint32_t> memo_intersection(std::uint32_t lo, std::uint32_t hi) const;
  void remember_intersection(std::uint32_t lo, std::uint32_t hi, std::uint32_t id);

  // The observation quotient, after the support pass: keeps the
  // observations of the start state's support, merges those that belong to
  // the same considered rows (the rows the states hold, or with `referenced`
  // off every row) into atoms and, when that makes rows narrower, replaces
  // this table by one over the atoms and remaps every row id the states and
  // `support` hold, drops the edges that became empty from unmarked states
  // and recomputes `height`. Otherwise (nothing selected, a budget met,
  // nothing gained, a row refused) the table and the states stay as they
  // are. Sets the quotient's profile fields.
  void compress_selected_observations(std::vector<State>& states, std::vector<std::uint32_t>& support,
                                      std::vector<std::size_t>& height, std::uint32_t start,
                                      absl::Span<const std::uint32_t> topological_order, bool referenced,
                                      BitMinimizeProfile& profile);

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
      return (static_cast<std::size_t>(p.first) << 32) ^ p.second;
    }
  };

  std::size_t words_;
  MinimizeSwitches switches_;
  bool sparse_overlap_;
  std::vector<TsidGroup> tsid_groups_;
  // Row id i is words_[i·words .. (i+1)·words).
  std::vector<std::uint64_t> storage_;
  std::vector<std::uint32_t> ones_;
  std::vector<std::vector<std::uint16_t>> nonzero_words_;
  std::optional<std::vector<Pair>> pairs_;
  std::optional<std::vector<Weight>> atom_weights_;
  std::optional<std::vector<PointRow>> points_;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> row_lookup_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> hash_index_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PairHash> intersection_memo_;
  // Keyed by the weight's identity; the clone keeps that identity alive.
  absl::flat_hash_map<std::uintptr_t, std::pair<Weight, std::uint32_t>> import_memo_;
};

// ---- The minimizer.

struct Edge {
  std::int32_t label;
  std::uint32_t target;  // a state, or after merging a group
  std::uint32_t row;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// One input state; edges strictly ascending by label. A marked state keeps
// its whole label list (edges whose row becomes empty stay) and merges only
// with marked states of the same label list.
struct State {
  std::vector<Edge> edges;
  std::uint32_t final_row = 0;
  bool marked = false;
};

// The profile of one minimization; its debug text (operator<<) is what the
// callers print.
struct BitMinimizeProfile {
  std::size_t input_states = 0;
  std::size_t output_states = 0;
  std::size_t input_edges = 0;
  std::size_t output_edges = 0;
  std::size_t weights = 0;
  std::size_t compatibility_attempts = 0;
  std::size_t exact_hits = 0;
  std::size_t atom_count = 0;
  double quotient_ms = 0;
  double convert_ms = 0;
  double push_ms = 0;
  double merge_ms = 0;
  double reconstruct_ms = 0;
  std::size_t observation_weights_before = 0;
  std::size_t observation_weights_used = 0;
};
std::ostream& operator<<(std::ostream& os, const BitMinimizeProfile& profile);

struct BitMinimized {
  DWA dwa;
  BitMinimizeProfile profile;
};

// Budget of the merge's state-against-group checks.
inline constexpr std::size_t kMaxCompatibilityAttempts = 20'000'000;

// Minimizes the acyclic automaton `states` (start `start`) whose rows live in
// `masks`; everything given is consumed. The callers ensure edge targets
// below the state count, rows of the table, strictly ascending labels and
// in-degrees that count the edges; `start` out of range is an invariant
// violation. Nullopt declines: a cycle, a refused row, the merge's budget.
// The result's state 0 is the dead state; its weights are exports of rows.
// `input_edges` and `convert_ms` only go to the profile.
std::optional<BitMinimized> minimize_prepared_with_observations(std::vector<State> states, Masks masks,
                                                                std::vector<std::size_t> in_degree,
                                                                std::size_t input_edges, std::uint32_t start,
                                                                bool referenced_observations, double convert_ms);
// The same, in the observation mode of the table's switches.
std::optional<BitMinimized> minimize_prepared(std::vector<State> states, Masks masks,
                                              std::vector<std::size_t> in_degree, std::size_t input_edges,
                                              std::uint32_t start, double convert_ms);

// ---- The two entry roads.

// Bounds of both roads' inputs.
inline constexpr std::size_t kMaxFiniteStates = 200'000;
inline constexpr std::size_t kMaxFiniteEdges = 4'000'000;
// The final-atom road's observations: the pairs of all final weights.
inline constexpr std::size_t kMaxFinalAtomPairs = 4'096;
// A decoder's atoms, and their pairs together.
inline constexpr std::size_t kMaxDecoderAtoms = 4'096;
inline constexpr std::size_t kMaxDecoderPoints = 0x8000;

// Pairwise disjoint finite atom weights: 1 to kMaxDecoderAtoms atoms, none
// full, at most kMaxDecoderPoints pairs in all. Holds shared weight handles.
class FiniteAtomDecoder {
 public:
  // Nullopt when the atoms break any of those rules.
  static std::optional<FiniteAtomDecoder> new_checked(std::vector<Weight> atoms);
  const std::vector<Weight>& atoms() const { return atoms_; }

 private:
  explicit FiniteAtomDecoder(std::vector<Weight> atoms) : atoms_(std::move(atoms)) {}
  std::vector<Weight> atoms_;
};

// Minimizes an acyclic DWA (read only) over the pairs of its final weights;
// a state with an edge labelled `marker` is marked. Nullopt declines: more
// than kMaxFiniteStates states or kMaxFiniteEdges edges, a full final weight,
// final weights of more than kMaxFinalAtomPairs pairs together, a broken
// target, an import refused, or the run's own declines. When no final weight
// holds a pair, the result is the one-state automaton that accepts nothing.
std::optional<BitMinimized> minimize_finite_final_atoms(const DWA& dwa, std::int32_t marker,
                                                       const MinimizeSwitches& switches);

// Minimizes a normalized finite boundary automaton whose row bits stand for
// the decoder's atoms (bit b of word w is atom 64·w + b), start state 0.
// Nullopt declines: sizes beyond the bounds (rows of 1 to 64 words of 1 to
// 64 used bits, at most kMaxRows rows), more atoms than row bits, a first row
// that is not empty, a bit beyond the used bits, a row, target or label
// order out of place, or the run's own declines. In the switches'
// observation mode; with referenced observations and the validation switch
// on, the result is checked against the plain observation mode and a
// disagreement stops with InternalInvariantViolation.
std::optional<BitMinimized> minimize_native_decoded(const parser_dwa::finite_programs::FiniteBoundaryDwa& dwa,
                                                    const FiniteAtomDecoder& decoder, std::int32_t marker,
                                                    const MinimizeSwitches& switches);
// The same work for a given observation mode, without validation.
std::optional<BitMinimized> minimize_native_with_observations(
    const parser_dwa::finite_programs::FiniteBoundaryDwa& dwa, std::int32_t marker, absl::Span<const Weight> atoms,
    bool referenced_observations, const MinimizeSwitches& switches);

}  // namespace quenlor::compiler::boundary_bit_minimize

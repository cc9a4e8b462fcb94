// BoundedCodeIntersectionOracle: liveness and acceptance of a terminal shaped
// `pattern & prefix body{min,max} suffix` without unrolling the repeat.
//
// The oracle keeps the pattern DFA (every intersection operand other than the
// bounded envelope), the body DFA (a prefix-free code) and the two literals,
// and replaces the repeat by the one-word relation R over pattern states
// ("one more body word takes the pattern from p to q") together with R^(2^k)
// and the unions R^0 ∪ ... ∪ R^(2^k - 1), so that any count up to `max` is a
// handful of relation applications. A position inside the terminal is a
// coordinate: where the input stands in prefix, body words or suffix, and the
// pattern's state.
//
// Every shape the oracle cannot serve and every size limit answers none, not
// an error: the caller takes another road. Queries that fill caches
// (completion rows, powers) need exclusive access; the owning runtime's store
// mutex gives it. Stepping, acceptance and the count applications only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/virtual/bool_relation.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {

// ---- Automaton analyses (byte transitions only; a state accepts when its
// finalizer set is nonempty).

// (Productive states and the prefix-free test are productive_dfa_states and
// dfa_is_nonnullable_and_prefix_free.)
bool dfa_language_is_finite(const DFA& dfa);
// Minimized and renumbered breadth-first from state 0 in byte order, so
// equal languages give equal automata.
DFA canonicalize_bounded_code_oracle_dfa(DFA dfa);
// Bytes with equal transition columns; each class ascending, classes by
// their smallest byte.
std::vector<std::vector<std::uint8_t>> dfa_global_byte_classes(const DFA& dfa);
// The classes neither automaton can tell apart; every literal byte of the
// prefix or suffix is a class of its own.
std::vector<std::vector<std::uint8_t>> bounded_code_byte_classes(const DFA& pattern, const DFA& body,
                                                                 std::span<const std::uint8_t> prefix,
                                                                 std::span<const std::uint8_t> suffix);

// ---- Expression shapes.

struct BoundedCodeEnvelope {
  Expr body;
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> suffix;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};
struct UnboundedCodeEnvelope {
  Expr body;
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> suffix;
};

// Leaves of nested intersections (sequences), left to right, through Shared.
void flatten_intersection_operands(const Expr& expr, std::vector<const Expr*>& out);
void flatten_sequence_operands(const Expr& expr, std::vector<const Expr*>& out);
// literal · body{min,max} · literal with both literals nonempty.
std::optional<BoundedCodeEnvelope> bounded_code_envelope(const Expr& expr);
// literal · body* · literal with both literals nonempty.
std::optional<UnboundedCodeEnvelope> unbounded_code_envelope(const Expr& expr);
// Cheap shape test before a construction is tried: an intersection with a
// bounded envelope and at least one other operand, no large repeats.
bool expression_may_support_bounded_code_liveness_oracle(const Expr& expr);

// Whether an oracle really builds for the expression (the costly test).
bool expression_supports_bounded_code_liveness_oracle(const Expr& expr);

// The size limits of one oracle: n pattern states (1..4096), m body states,
// n*m <= 2,000,000, and n*ceil(n/64)*8 bytes per dense relation times
// (m + 2*bits) relations within 128 MiB. The byte total when it fits.
inline constexpr std::uint64_t kBoundedCodeMaxPatternStates = 4096;
inline constexpr std::uint64_t kBoundedCodeMaxProductStates = 2'000'000;
inline constexpr std::uint64_t kBoundedCodeMaxRelationBytes = 134'217'728;
// The minimal pattern automaton of a bounded-code shape (none for any other
// expression): its state count and whether its language is finite, known
// before any relation is built. An oracle built canonical tests its limit
// against this count; one built from the unminimised automaton tests that
// automaton's count, which can be larger.
struct BoundedCodePatternSize {
  std::uint64_t states = 0;
  bool finite = false;
};
std::optional<BoundedCodePatternSize> bounded_code_pattern_size(const Expr& expr);
std::optional<std::uint64_t> bounded_code_oracle_bytes(std::uint64_t pattern_states, std::uint64_t body_states,
                                                       std::uint64_t max);
// floor(log2(max + 1)) + 1: the power-table length that covers 0..max.
std::uint32_t bounded_code_bits(std::uint64_t max);

// ---- Coordinates.

struct BoundedCodeEnvelopeState {
  struct Prefix {
    std::uint64_t next;
    bool operator==(const Prefix&) const = default;
  };
  struct Body {
    std::uint64_t completed;
    std::uint32_t body_state;  // 0 at a word boundary
    bool operator==(const Body&) const = default;
  };
  struct Suffix {
    std::uint64_t next;  // 1 <= next < suffix length
    bool operator==(const Suffix&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  std::variant<Prefix, Body, Suffix, Done> v;
  bool operator==(const BoundedCodeEnvelopeState&) const = default;
  std::string debug_string() const;
};

struct BoundedCodeOracleCoordinate {
  std::uint32_t pattern_state = 0;
  BoundedCodeEnvelopeState envelope{BoundedCodeEnvelopeState::Prefix{0}};
  bool operator==(const BoundedCodeOracleCoordinate&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const BoundedCodeOracleCoordinate& c) {
    h = H::combine(std::move(h), c.pattern_state, c.envelope.v.index());
    return std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, BoundedCodeEnvelopeState::Body>) {
            return H::combine(std::move(h), e.completed, e.body_state);
          } else if constexpr (std::is_same_v<E, BoundedCodeEnvelopeState::Done>) {
            return std::move(h);
          } else {
            return H::combine(std::move(h), e.next);
          }
        },
        c.envelope.v);
  }
};

// Class-indexed transition tables of the pattern and body DFAs.
inline constexpr std::size_t kFiniteMaskMaxBodyTableEntries = 8'388'608;
struct FiniteMaskClassTransitions {
  std::size_t class_count = 0;
  std::vector<std::uint32_t> pattern;  // state * class_count + class; 0xFFFFFFFF none
  // Absent past kFiniteMaskMaxBodyTableEntries entries: body steps go byte
  // by byte.
  std::optional<std::vector<std::uint32_t>> body;

  static std::optional<FiniteMaskClassTransitions> create(const DFA& pattern, const DFA& body,
                                                          const std::vector<std::vector<std::uint8_t>>& classes);
  std::optional<std::uint32_t> body_step(const DFA& body_dfa, std::uint32_t state, std::uint8_t byte,
                                         std::size_t class_index) const;
};

// A vocabulary slice as a dense class automaton, read as one atom by the
// repeat-radius queries. Transitions into states whose `live` flag is clear
// are ignored. Flags are 0 or 1.
struct SliceAtomAutomaton {
  std::uint32_t start = 0;
  std::span<const std::uint8_t> byte_to_class;  // 256 entries
  std::uint32_t class_count = 0;
  std::span<const std::uint32_t> transitions;  // state * class_count + class
  std::span<const std::uint8_t> accepting;
  std::span<const std::uint8_t> live;
};
// The stored key of a slice atom: a multiply-rotate hash over its start,
// class map, transitions and flags (every writer and reader must agree).
std::uint64_t slice_atom_key(const SliceAtomAutomaton& atom);

// The automata and bounds an oracle is made of, which its stored forms keep
// as they are: the pattern and body DFAs, the body states that can still
// complete an iteration, the literal prefix and suffix, the repeat bounds
// and the pattern states accepting after the suffix. The DFAs and byte
// strings are shared, never copied.
struct BoundedCodeAutomata {
  std::shared_ptr<const DFA> pattern;
  std::shared_ptr<const DFA> body;
  std::vector<bool> body_productive;
  std::shared_ptr<const std::vector<std::uint8_t>> prefix;
  std::shared_ptr<const std::vector<std::uint8_t>> suffix;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  base::BitSet suffix_accepting;
};

class BoundedCodeIntersectionOracle : public BoundedCodeAutomata {
 public:
  // None for any shape or limit the oracle does not serve. `canonical`
  // replaces both DFAs by their canonical forms; false keeps the compiled
  // numbering so that coordinates computed against it stay valid.
  static std::optional<BoundedCodeIntersectionOracle> from_expr_with_coordinate_policy(const Expr& expr,
                                                                                      bool canonical);
  // The same oracle without its relations: the automata, literals, bounds
  // and flags, with one absent completion entry per body state and empty
  // power tables. What a stored oracle is checked against; seed_relations
  // completes it.
  static std::optional<BoundedCodeIntersectionOracle> automata_from_expr(const Expr& expr, bool canonical);
  // Computes the one-word relation and the power tables covering max into
  // empty tables (an oracle of automata_from_expr or of a master slice).
  void seed_relations();

  std::vector<std::optional<BoolRelation>> completion_relations;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, base::BitSet> completion_row_cache;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> mask_result_future_headroom;
  std::optional<std::uint64_t> compact_finite_mask_future_headroom;
  std::vector<BoolRelation> exact_powers;
  std::vector<BoolRelation> prefix_sums;

  std::size_t pattern_state_count() const { return pattern->num_states(); }
  std::uint32_t bits() const { return bounded_code_bits(max); }

  // ---- Read-only queries.
  std::optional<BoundedCodeOracleCoordinate> step_coordinate(const BoundedCodeOracleCoordinate& c,
                                                             std::uint8_t byte) const;
  // The same step over byte classes; `count_bound` replaces `max` in the
  // test that stops body words.
  std::optional<BoundedCodeOracleCoordinate> step_coordinate_class(const BoundedCodeOracleCoordinate& c,
                                                                   std::uint8_t representative, std::size_t class_index,
                                                                   std::uint64_t count_bound,
                                                                   const FiniteMaskClassTransitions& tables) const;
  // Done in an accepting pattern state.
  bool coordinate_accepting(const BoundedCodeEnvelopeState& envelope, std::uint32_t pattern_state) const;
  // States reachable from `set` after exactly `k` words (with exact_powers).
  base::BitSet apply_exact_count(const std::vector<BoolRelation>& powers, base::BitSet set, std::uint64_t k) const;
  // ... after 0..k words.
  base::BitSet apply_up_to(const base::BitSet& set, std::uint64_t k) const;
  // A boundary with pattern states `set` and `completed` words can finish.
  bool range_reaches_suffix(const base::BitSet& set, std::uint64_t completed) const;
  // F[i]: the pattern states from which a boundary after i words can still
  // finish; none past max 4096 or without R.
  std::optional<std::vector<base::BitSet>> body_boundary_future_sets() const;
  base::BitSet compute_completion_row(std::uint32_t body_state, std::uint32_t pattern_state) const;
  // Every live path of the atom that accepts reads exactly one body word.
  bool slice_atom_is_exact_body_code(const SliceAtomAutomaton& atom) const;
  std::optional<std::uint32_t> invariant_body_repeat_radius(const BoundedCodeOracleCoordinate& c,
                                                            bool exact_body_code, bool single_step_proven,
                                                            std::uint32_t cap) const;
  // Class index per byte, in the order of bounded_code_byte_classes.
  std::array<std::uint8_t, 256> byte_to_class_map() const;

  // ---- Queries that fill caches.
  // Whether the coordinate can still reach a match after one more byte or
  // more.
  bool has_future(const BoundedCodeOracleCoordinate& c);
  // 0 no, 1 yes, 2 undecided (table not for this oracle).
  std::uint8_t has_future_with_boundary_table(const BoundedCodeOracleCoordinate& c, const std::vector<base::BitSet>& table);
  std::uint8_t has_future_for_slice_proof(const BoundedCodeOracleCoordinate& c, const std::vector<base::BitSet>* table);
  const BoolRelation& completion_relation();
  base::BitSet completion_row(std::uint32_t body_state, std::uint32_t pattern_state);
  void ensure_power(std::uint32_t exponent);
  // How many further copies of the atom can follow a word boundary; the
  // caller owns the image cache keyed by (atom key, pattern state).
  std::optional<std::uint32_t> uniform_slice_repeat_radius(
      const BoundedCodeOracleCoordinate& c, bool exact_body_code, std::uint64_t atom_key,
      absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<base::BitSet>>& image_cache,
      const std::vector<base::BitSet>* table, const SliceAtomAutomaton& atom, std::uint32_t cap) const;

 private:
  struct AutomataTimes;
  static std::optional<BoundedCodeIntersectionOracle> automata_timed(const Expr& expr, bool canonical,
                                                                     AutomataTimes& times);
  // The pattern state after the bytes from `from`, none when it dies.
  std::optional<std::uint32_t> feed_pattern(std::uint32_t from, std::span<const std::uint8_t> bytes) const;
  bool pattern_accepting(std::uint32_t state) const;
  bool body_accepting(std::uint32_t state) const;
  std::optional<base::BitSet> atom_image(const SliceAtomAutomaton& atom, std::uint32_t pattern_state) const;
};

// ---- Stored form.
//
// The oracle's stored fields with every relation as a sparse wire; the DFAs
// and byte strings are shared with the oracle they came from or go to. The
// caches are never stored: a restored oracle starts with them empty.
struct SparseBoundedCodeOracleWire : BoundedCodeAutomata {
  std::vector<std::optional<SparseBoolRelationWire>> completion_relations;
  std::vector<SparseBoolRelationWire> exact_powers;
  std::vector<SparseBoolRelationWire> prefix_sums;

  // None when a relation does not fit the sparse wire (more than 65536
  // states, more than 2^32-1 targets).
  static std::optional<SparseBoundedCodeOracleWire> from_oracle(const BoundedCodeIntersectionOracle& oracle);
  // None when a relation is not a well-formed relation over the pattern's
  // states.
  static std::optional<BoundedCodeIntersectionOracle> into_oracle(SparseBoundedCodeOracleWire wire);

  // Fails, having written part of the record, when a DFA has a transition
  // to the reserved target id.
  Expected<void, std::string> write_record(base::RecordWriter& out) const;
  static Expected<SparseBoundedCodeOracleWire, std::string> read_record(base::RecordReader& in);
};

// "BCO2" and the sparse wire record. Raises InternalInvariantViolation for
// an oracle the sparse wire cannot hold.
std::vector<std::uint8_t> serialize_bounded_code_oracle(const BoundedCodeIntersectionOracle& oracle);
// The oracle of stored bytes: after "BCO2" the sparse wire, any other bytes
// the older dense form (relations as rows of bit sets, loaded dense). Bytes
// after the record are ignored. None when the record does not decode or a
// relation is rejected; the invariants of a usable oracle are
// bounded_code_oracle_is_restorable's.
std::optional<BoundedCodeIntersectionOracle> decode_bounded_code_oracle(std::span<const std::uint8_t> bytes);
// What a restored oracle must hold before queries may trust it: 1..4096
// pattern states, a body with states, no epsilon edges, one productive flag and one
// completion entry per body state, the one-word relation present, min <=
// max, nonempty literals, n bits of suffix acceptance, power tables of equal
// length covering max, and every relation valid over the pattern's states.
bool bounded_code_oracle_is_restorable(const BoundedCodeIntersectionOracle& oracle);
// Whether two oracles hold the same stored fields (DFAs, literals, bounds,
// flags and every relation row), whatever form their relations take.
bool bounded_code_oracles_equal(const BoundedCodeIntersectionOracle& a, const BoundedCodeIntersectionOracle& b);
// Whether they hold the same automata, literals, bounds, productive flags and
// suffix acceptance: everything but the relations.
bool bounded_code_oracle_automata_equal(const BoundedCodeIntersectionOracle& a,
                                        const BoundedCodeIntersectionOracle& b);
// Whether a stored oracle is the one `expr` compiles to under `canonical`.
// The automata a step walks beside the residuals are compiled again and
// compared, so that a damaged artifact is refused at load rather than
// stopping a later step, and so is the one-word relation. The power tables,
// the costly part, are compared with rebuilt ones when rebuilding them costs
// at most kStoredOracleRelationCheckWork word operations or `rebuild` asks
// for it; above that each stored level is checked against the one below it,
// row by row on the data-parallel pool.
inline constexpr std::uint64_t kStoredOracleRelationCheckWork = std::uint64_t{1} << 22;
bool stored_bounded_code_oracle_matches(const BoundedCodeIntersectionOracle& stored, const Expr& expr, bool canonical,
                                        bool rebuild);

}  // namespace quenlor::lexer

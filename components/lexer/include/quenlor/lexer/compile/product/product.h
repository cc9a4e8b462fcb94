// Product automata over lexer components: the operands, the state tuples and
// their lookup, the byte classes, the class rows, the per-state metadata and
// the breadth-first product that walks all components at once.
//
// A product state stands for a tuple of component states, one (coordinate,
// state) pair per live coordinate in ascending coordinate order; a coordinate
// that reached its component's dead state is left out. Components step on
// byte classes (bytes every component treats alike) rather than on bytes, and
// rows of (class, target) are expanded to byte transitions only at the end.
//
// Ownership: components share their DFAs by reference counting and are read
// only once built. Tuple stores and lookups grow only on the thread that
// builds or extends their product; a returned ProductBuildTrace is then read
// only, except through add_product_tuple_state, which extends it together
// with its DFA under the caller's exclusive hold.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/base/u8set.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// Upper bound on the states one breadth-first product may create; above it
// the build raises CompilationResourceLimit. Read once per process by the
// number rule (0 or an unparsable value gives the default).
inline constexpr char kLexerProductMaxStatesVariable[] = "QUENLOR_LEXER_PRODUCT_MAX_STATES";
inline constexpr std::uint64_t kDefaultLexerProductMaxStates = 4'000'000;
// Upper bound on the bytes one breadth-first product may hold while it is
// built (states, rows, tuples and lookup, estimated as they grow), beside the
// state count: a state of many live coordinates costs far more than one of
// two. Same number rule as above.
inline constexpr char kLexerProductMaxBytesVariable[] = "QUENLOR_LEXER_PRODUCT_MAX_BYTES";
inline constexpr std::uint64_t kDefaultLexerProductMaxBytes = std::uint64_t{512} << 20;

// ---- Operands.

struct ZeroMinRepeatSuffixComponentTrace;
struct CompiledProductComponents;
class ProductComponentCache;

// One coordinate of a product; every variant is shared and never changed.
//
// - Dfa: the component DFA's states.
// - LazyZeroMinRepeatSuffix: the same, for the DFA of a zero-minimum repeat
//   explored lazily, kept with the trace of its composite states for later
//   proofs (the product itself never reads the trace).
// - FixedSequence: positions 0..n; position i moves to i + 1 on any byte of
//   set i, position n is the end; `live[i]` says every set from i on is
//   non-empty.
// - VirtualRepeat: body{min,max} without unrolling; state = copy * |body| +
//   body state, copy 0..max. An accepting body state is never stored: the
//   step that reaches it in copy k lands on body state 0 of copy k + 1, and
//   copy max has no transitions.
class ProductComponent {
 public:
  struct Dfa {
    std::shared_ptr<const DFA> dfa;
  };
  struct LazyZeroMinRepeatSuffix {
    std::shared_ptr<const DFA> dfa;
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> trace;
  };
  struct FixedSequence {
    std::shared_ptr<const std::vector<base::U8Set>> sets;
    std::shared_ptr<const std::vector<bool>> live;  // sets->size() + 1 entries
  };
  struct VirtualRepeat {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::shared_ptr<const DFA> body;
  };
  // Dfa stays first: class rows and consumers dispatch on the index.
  using Node = std::variant<Dfa, LazyZeroMinRepeatSuffix, FixedSequence, VirtualRepeat>;

  ProductComponent(Node node) : node_(std::move(node)) {}
  static ProductComponent dfa(std::shared_ptr<const DFA> dfa) { return ProductComponent(Dfa{std::move(dfa)}); }
  // `live` derived from the sets.
  static ProductComponent fixed_sequence(std::vector<base::U8Set> sets);

  const Node& node() const { return node_; }
  // The DFA behind a DFA-backed component (Dfa, LazyZeroMinRepeatSuffix);
  // null for the virtual kinds.
  const DFA* dfa_backing() const;
  // The same, raising InternalInvariantViolation for a virtual kind.
  const DFA& backing_dfa() const;
  const std::shared_ptr<const DFA>& backing_dfa_ptr() const;
  // States and byte transitions the component costs: a DFA's own, a virtual
  // repeat's body's, n + 1 positions and the sets' bytes for a fixed
  // sequence.
  std::uint64_t cost_states() const;
  std::uint64_t cost_transitions() const;

  // The lowest state without finalizers whose 256 byte transitions all loop
  // back to itself (for a virtual repeat, a body state); none when there is
  // no such state, and always for a fixed sequence.
  std::optional<std::uint32_t> dead_state() const;
  // The component as a standalone DFA for terminal residuals: the DFA itself
  // when DFA-backed, a fresh chain for a fixed sequence, none for a virtual
  // repeat.
  std::shared_ptr<const DFA> terminal_residual_dfa_arc() const;

 private:
  Node node_;
};

// (accepting, has_future) of one component state: bit 0 of its finalizer and
// possible-future sets. A state outside the component raises
// InternalInvariantViolation.
std::pair<bool, bool> product_component_state_flags(const ProductComponent& component, std::uint32_t state);
// An owned copy of the component as a plain DFA: a copy when DFA-backed, the
// unrolled repeat for a virtual repeat, none for a fixed sequence.
std::optional<DFA> product_component_mapping_dfa(const ProductComponent& component, const AutomatonSettings& settings);

// The dead-state test of ProductComponent::dead_state on a plain DFA.
std::optional<std::uint32_t> explicit_dead_sink_state(const DFA& dfa);
// The chain of a fixed sequence: sets.size() + 1 states in one group whose
// byte set is `alphabet`, where state i steps to i + 1 on every byte of set
// i. No state accepts yet.
DFA fixed_sequence_chain(std::span<const base::U8Set> sets, const base::U8Set& alphabet);
// Sets bit 0 of the state's finalizer and future sets (each only when it has
// a non-zero width), after raising the group count to at least 1.
void mark_state_accepting(DFA& dfa, std::uint32_t state);
// Per state: whether some accepting state (any group) is reachable from it
// over byte transitions, itself included.
std::vector<bool> productive_dfa_states(const DFA& dfa);

// ---- Tuples and their lookup.

using ProductTupleEntry = std::pair<std::uint32_t, std::uint32_t>;  // (coordinate, component state)
using ProductTuple = absl::InlinedVector<ProductTupleEntry, 12>;

inline constexpr std::uint64_t kProductTupleFingerprintSeed = 0x9E3779B97F4A7C15ull;
// Folds one pair into a running fingerprint (xxHash64 primes 1 and 2).
inline std::uint64_t fold_product_tuple_fingerprint(std::uint64_t h, std::uint32_t coordinate, std::uint32_t state) {
  h = (h << 27) | (h >> 37);
  return (h + ((std::uint64_t{coordinate} << 32) | state) * 0x9E3779B185EBCA87ull) * 0xC2B2AE3D27D4EB4Full;
}
std::uint64_t product_tuple_fingerprint(const ProductTuple& tuple);
// The tuple maps' hash: a sum of mixed pairs, finished by one mix. The pairs
// mix independently of each other (no chain of multiplies through the
// tuple), and a caller can add them up while it builds the tuple.
inline std::uint64_t product_tuple_pair_hash(std::uint32_t coordinate, std::uint32_t state) {
  const std::uint64_t x = ((std::uint64_t{coordinate} << 32) | state) * 0x9E3779B97F4A7C15ull;
  return x ^ (x >> 31);
}
inline std::size_t product_tuple_hash_from_pair_sum(std::uint64_t sum) {
  sum ^= sum >> 29;
  sum *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(sum ^ (sum >> 32));
}
struct ProductTupleHash {
  std::size_t operator()(const ProductTuple& tuple) const {
    std::uint64_t sum = 0;
    for (const auto& [c, s] : tuple) sum += product_tuple_pair_hash(c, s);
    return product_tuple_hash_from_pair_sum(sum);
  }
};

// The tuple of every product state, by state id.
class ProductStateTuples {
 public:
  struct General {
    std::vector<ProductTuple> tuples;
  };
  // Two-coordinate products whose tuples are all [(0, left), (1, right)].
  struct BinaryPairs {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  };

  ProductStateTuples() : form_(General{}) {}
  explicit ProductStateTuples(std::variant<General, BinaryPairs> form) : form_(std::move(form)) {}

  const std::variant<General, BinaryPairs>& form() const { return form_; }
  std::variant<General, BinaryPairs> into_form() && { return std::move(form_); }
  std::size_t size() const;
  // A copy of the tuple of state `id`; an id out of range raises
  // InternalInvariantViolation.
  ProductTuple tuple(std::uint32_t id) const;
  // Appends; a tuple that is not a two-coordinate pair turns a BinaryPairs
  // store into General first (order kept, never back).
  void push(ProductTuple tuple);

 private:
  std::variant<General, BinaryPairs> form_;
};

// Tuple -> product state id.
class ProductStateLookup {
 public:
  using Map = absl::flat_hash_map<ProductTuple, std::uint32_t, ProductTupleHash>;
  struct Exact {
    Map map;
  };
  // A 64-bit fingerprint probe first, the full tuple kept once in
  // `canonical_tuples`; tuples whose fingerprint is taken go to `collisions`.
  struct Fingerprinted {
    std::vector<ProductTuple> canonical_tuples;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> fingerprints;
    Map collisions;
  };
  // Two-coordinate pairs by arithmetic on a flat grid; u32::MAX = none.
  struct DenseBinary {
    std::vector<std::uint32_t> cells;
    std::uint64_t right_states = 0;
    Map fallback;
  };

  ProductStateLookup() : form_(Exact{}) {}
  explicit ProductStateLookup(std::variant<Exact, Fingerprinted, DenseBinary> form) : form_(std::move(form)) {}

  const std::variant<Exact, Fingerprinted, DenseBinary>& form() const { return form_; }
  std::variant<Exact, Fingerprinted, DenseBinary>& form_mut() { return form_; }
  std::optional<std::uint32_t> get(const ProductTuple& tuple) const;
  // Records a new tuple; ids must be handed out densely from 0.
  void insert(const ProductTuple& tuple, std::uint32_t id);

 private:
  std::variant<Exact, Fingerprinted, DenseBinary> form_;
};

// ---- Byte classes.

// A partition of the 256 bytes: class numbers index `class_bytes`, whose
// lists ascend; between 1 and 256 classes.
struct ProductByteClasses {
  std::array<std::uint8_t, 256> byte_to_class{};
  std::vector<std::vector<std::uint8_t>> class_bytes;
};

// Each class C in order becomes C ∩ S then C \ S, empty parts dropped.
std::vector<base::U8Set> refine_u8_partitions(std::vector<base::U8Set> partition, const base::U8Set& set);
// The coarsest partition under which every state of every component sends
// all bytes of a class to one target (or none).
ProductByteClasses compute_product_equivalence_classes(std::span<const ProductComponent> components);
ProductByteClasses compute_dfa_byte_equivalence_classes(std::span<const DFA* const> dfas);

struct ClassEntry {
  std::uint8_t cls;
  std::uint32_t target;
  bool operator==(const ClassEntry&) const = default;
};
using ClassRow = std::vector<ClassEntry>;

// A class row back to byte transitions, ascending by byte.
std::vector<CharTransition> expand_class_row(std::span<const ClassEntry> row,
                                             std::span<const std::vector<std::uint8_t>> class_bytes);

// ---- Class rows of the components.

// The rows of one component, ascending by class; the variant matches the
// component's kind. DFA-backed: one row per state. FixedSequence: n + 1 rows,
// row i taking every class of set i to i + 1, row n empty. VirtualRepeat: one
// row per body state; the product applies the copy arithmetic.
struct ProductComponentClassTransitions {
  struct Dfa {
    std::vector<ClassRow> rows;
  };
  struct FixedSequence {
    std::vector<ClassRow> rows;
  };
  struct VirtualRepeat {
    std::vector<ClassRow> rows;
  };
  std::variant<Dfa, FixedSequence, VirtualRepeat> rows;

  // The rows whatever the kind.
  const std::vector<ClassRow>& any_rows() const;
  std::size_t entry_count() const;
};

// One more than the largest entry; 0 for an empty map.
std::size_t product_class_count(std::span<const std::uint8_t> byte_to_class);
// Per state (parallel over states, order kept): (class, target) for every
// class the state has a transition on, the class's first byte deciding.
std::vector<ClassRow> build_product_class_transitions_for_dfa(const DFA& dfa,
                                                              std::span<const std::uint8_t> byte_to_class);
std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    std::span<const ProductComponent> components, std::span<const std::uint8_t> byte_to_class);
// All (class, target) entries of all rows.
std::size_t product_class_transition_entries(std::span<const ProductComponentClassTransitions> transitions);

// ---- Coordinate layout and state metadata.

// Per coordinate, the ascending groups whose bits come from it.
using CoordinateLayout = std::vector<std::vector<std::uint64_t>>;

// Coordinate i = group i.
CoordinateLayout identity_product_coordinate_layout(std::size_t groups);
// One coordinate per unique component; group g joins the entry of its unique
// index, and the first group of an index gives its coordinate's component.
// Raises InternalInvariantViolation "every product coordinate has a
// component" when an index below the largest is never used.
std::pair<std::vector<ProductComponent>, CoordinateLayout> shared_product_coordinate_layout(
    std::vector<ProductComponent> components, std::span<const std::uint64_t> unique_index_by_group);

// (finalizers, futures), n bits each: a group takes the flags of the
// coordinate that serves it.
std::pair<base::BitSet, base::BitSet> product_state_metadata_with_layout(std::span<const ProductComponent> components,
                                                             const CoordinateLayout& layout, std::uint64_t n,
                                                             const ProductTuple& tuple);
// One bit: group 0 accepts, none of its excluded groups accepts and all of
// its intersected groups accept.
base::BitSet product_state_single_visible_finalizer_with_layout(std::span<const ProductComponent> components,
                                                          const CoordinateLayout& layout, std::uint64_t n,
                                                          const ProductTuple& tuple,
                                                          const GroupRelation& group_exclusions,
                                                          const GroupRelation& group_intersections);

// Possible-future bit 0 of every listed state: some target over the rows is
// live (accepting or itself with a future). Raises InternalInvariantViolation
// "product state epoch overflow" past 2^32 - 1 rows.
void set_single_group_futures_from_class_graph(DFA& dfa, std::span<const ClassRow> rows);

// ---- The breadth-first product.

// Per group, for profile lines only.
struct ProductComponentProfileLabel {
  std::string name;
  const char* origin = "visible";  // "visible", "internal_exclusion" or "internal_intersection"
  bool shared = false;
  bool operator==(const ProductComponentProfileLabel& other) const;
};

// What a traced product keeps to map its states back to components; the
// tuple numbering is that of the product DFA it came with.
struct ProductBuildTrace {
  ProductStateTuples tuples;
  std::vector<ProductComponent> components;
  CoordinateLayout coordinate_layout;
  ProductStateLookup lookup;
  bool direct_single_visible_group = false;
};

// How many distinct first-(i+1)-coordinate projections the recorded tuples
// have: a trie over the dense tuple form (state + 1, 0 for a dead
// coordinate). Kept only while QUENLOR_PROFILE_TOKENIZER_TRACE asks for the
// growth lines.
struct ProductGrowthRecorder {
  std::vector<absl::flat_hash_map<std::uint32_t, std::uint32_t>> trie{{}};
  std::vector<std::uint64_t> prefix_counts;
  std::vector<std::uint32_t> scratch;

  explicit ProductGrowthRecorder(std::size_t coordinates)
      : prefix_counts(coordinates, 0), scratch(coordinates, 0) {}
  void record(std::size_t coordinates, const ProductTuple& tuple);
};

// A tokenizer laid out as a root state over its partitions' products holds
// at least one more state than any one of them: a product walked with a
// floor calls `refuse` (which raises) as soon as that count passes `limit`,
// instead of finishing states the tokenizer would be refused for. Given only
// where nothing renumbers or merges the product's states afterwards; the
// traced and the plain partitioned builds walk the same products, so both
// take it and refuse alike whichever of them serves.
struct ProductStateFloor {
  std::uint64_t limit = 0;
  std::function<void()> refuse;
};

struct ProductDfaResult {
  DFA dfa;
  // The product holds only group 0, with the group relations folded into it.
  bool direct_single_visible_group = false;
  std::optional<ProductBuildTrace> trace;
};

// The reachable tuples of the group expressions' components, breadth-first
// from the all-zero tuple; state numbering follows queue order and, within a
// state, the order in which classes were first touched. Group byte sets are
// left for the caller. Raises CompilationResourceLimit beyond
// QUENLOR_LEXER_PRODUCT_MAX_STATES states. `precompiled`, when given, holds
// components an earlier road of the same compile built from these exprs; they
// are taken over (moved from) when they were compiled as this build would
// compile them, so an operand DFA is built once. With `stop`, the walk reads
// the flag every 4,096 states, and a dense discovery of the binary
// intersection every 4,096 pairs; once it is set the build ends there and
// gives a one-state DFA without a trace: only a caller whose answer the flag
// already settles passes one, and it discards what comes back.
// Components not taken over come from `shared_components` when given
// (product_component.h).
ProductDfaResult build_product_dfa(std::span<const Expr> exprs,
                                   std::optional<std::span<const ProductComponentProfileLabel>> labels,
                                   std::uint64_t visible_groups, const GroupRelation& group_exclusions,
                                   const GroupRelation& group_intersections, bool keep_trace,
                                   bool local_small_product, bool allow_shared_coordinates);
ProductDfaResult build_product_dfa(std::span<const Expr> exprs,
                                   std::optional<std::span<const ProductComponentProfileLabel>> labels,
                                   std::uint64_t visible_groups, const GroupRelation& group_exclusions,
                                   const GroupRelation& group_intersections, bool keep_trace,
                                   bool local_small_product, bool allow_shared_coordinates, const Settings& settings,
                                   CompiledProductComponents* precompiled = nullptr,
                                   const ProductStateFloor* floor = nullptr, const std::atomic<bool>* stop = nullptr,
                                   ProductComponentCache* shared_components = nullptr);

// Group 0 intersected with group 1 when exactly one of the two coordinates
// is a virtual repeat and the other has a finite language: only the repeat
// positions the finite side reaches become states, breadth-first over the
// shared classes. A one-group DFA whose bit 0 means both accept; none when
// the shape does not fit. Raises CompilationResourceLimit beyond
// QUENLOR_LEXER_PRODUCT_MAX_STATES states.
std::optional<DFA> try_build_sparse_virtual_repeat_finite_intersection_product(
    std::span<const ProductComponent> components, const ProductByteClasses& classes,
    std::span<const ProductComponentClassTransitions> class_transitions);
std::optional<DFA> try_build_sparse_virtual_repeat_finite_intersection_product(
    std::span<const ProductComponent> components, const ProductByteClasses& classes,
    std::span<const ProductComponentClassTransitions> class_transitions, const Settings& settings);

// The state of `tuple` in a traced product, added (metadata only, no
// transitions) when new: (id, is_new). Raises CompilationResourceLimit at
// `max_states` states (QUENLOR_LEXER_PRODUCT_MAX_STATES).
std::pair<std::uint32_t, bool> add_product_tuple_state(DFA& dfa, ProductBuildTrace& trace, const ProductTuple& tuple,
                                                       const GroupRelation& group_exclusions,
                                                       const GroupRelation& group_intersections,
                                                       std::uint64_t max_states);

}  // namespace quenlor::lexer

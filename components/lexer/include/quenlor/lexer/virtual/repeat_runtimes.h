// The two repeat runtimes of a tokenizer and their mask projections.
//
// Unit repeat. C{min,max} over a byte set C is a counter: the counter state
// `physical_state_count + k` stands for k + 1 bytes read, the root (a
// physical DFA state) for none. Immutable, lock-free, nothing stored per
// count, so max may reach 2^31 - 1.
//
// Repeat intersection. B1{..} & B2{..} (or one large repeat intersected
// with itself) runs as lazy product states: a state is a pair of (words
// completed, state inside the current word) per side, numbered on first
// reach from the tokenizer's shared allocator and registered in its owner
// table. Liveness never explores the product: a table of future
// requirements over pairs of body states, computed once, says how many
// more words each side needs to get both back to a word boundary at once.
// All mutable state sits behind one store mutex held for a whole query;
// owner registration happens under it (store mutex, then owner mutex).
// Which id a product state gets depends on thread order, so ids are never
// compared or kept in results.
//
// Mask projections. The mask engines need finite automata: counts far from
// both bounds behave alike for every token up to a horizon, so they collapse
// into shared states (`far`, `lower_far` caps; a unit repeat's deep lower
// and interior states).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/base/u8set.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"

namespace quenlor::lexer {

class VirtualZeroMinUnitRepeatRuntime {
 public:
  // None unless 1 <= max < 2^32, min <= max, body nonempty, root below the
  // physical state count, the count in 1..=0x7FFFFFFF, terminal below
  // num_terminals and physical_state_count + max at most 0x80000000.
  static std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> create(base::U8Set body, std::uint64_t min,
                                                                       std::uint64_t max, std::uint32_t terminal,
                                                                       std::uint32_t num_terminals,
                                                                       std::uint32_t physical_state_count,
                                                                       std::uint32_t root_state);

  const base::U8Set& body() const { return body_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  std::uint32_t terminal() const { return terminal_; }
  std::uint32_t physical_state_count() const { return physical_state_count_; }
  std::uint32_t root_state() const { return root_state_; }

  // The root or a counter state.
  bool owns(std::uint32_t state) const { return state == root_state_ || is_virtual_state(state); }
  bool is_virtual_state(std::uint32_t state) const {
    return state >= physical_state_count_ && std::uint64_t{state} - physical_state_count_ < max_;
  }
  // The counter rule for an owned state; none past max or off the body.
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  // The owned state's transitions, ascending by byte.
  std::vector<CharTransition> transitions(std::uint32_t state) const;
  // Null below the physical count (the root's sets are its DFA metadata).
  const base::BitSet* finalizers(std::uint32_t state) const;
  std::optional<std::span<const std::uint32_t>> finalizer_list(std::uint32_t state) const;
  // Live for the root; null for other physical ids.
  const base::BitSet* futures(std::uint32_t state) const;

  VirtualZeroMinUnitRepeatRuntime(base::U8Set body, std::uint64_t min, std::uint64_t max, std::uint32_t terminal,
                                  std::uint32_t num_terminals, std::uint32_t physical_state_count,
                                  std::uint32_t root_state);

 private:
  // The count of an owned state: 0 for the root.
  std::uint64_t count(std::uint32_t state) const {
    return state == root_state_ ? 0 : std::uint64_t{state} - physical_state_count_ + 1;
  }

  base::U8Set body_;
  std::uint64_t min_;
  std::uint64_t max_;
  std::uint32_t physical_state_count_;
  std::uint32_t root_state_;
  std::uint32_t terminal_;
  base::BitSet accepting_;
  base::BitSet live_;
  base::BitSet dead_;
  std::vector<std::uint32_t> accepting_list_;
};

// Maps full-tokenizer states of a unit repeat onto its mask-time tokenizer.
// Counts below `lower_start` share `deep_lower_state`, counts from
// max(min, 1) below `upper_start` share `interior_state` (either is
// 0xFFFFFFFF when its band is empty); the others have a state each.
struct VirtualZeroMinUnitRepeatMaskProjection {
  std::uint32_t full_min = 0;
  std::uint32_t full_max = 0;
  std::uint32_t full_physical_state_count = 0;
  std::uint32_t mask_state_count = 0;
  std::uint32_t deep_lower_state = 0xFFFFFFFF;
  std::uint32_t lower_start = 1;
  std::uint32_t lower_offset = 0;
  std::uint32_t interior_state = 0xFFFFFFFF;
  std::uint32_t upper_start = 1;
  std::uint32_t upper_offset = 0;
  bool operator==(const VirtualZeroMinUnitRepeatMaskProjection&) const = default;

  // Physical ids map to themselves; none for an id beyond every count.
  std::optional<std::uint32_t> project(std::uint32_t state) const;
  // The ten fields as u32 little-endian: 40 bytes.
  std::vector<std::uint8_t> observation_descriptor() const;
};

// One side of a product state.
struct RepeatResidual {
  std::uint32_t completed = 0;   // body words completed
  std::uint32_t body_state = 0;  // inside the current word; 0 between words
  bool operator==(const RepeatResidual&) const = default;
};
struct ProductResidual {
  RepeatResidual left;
  RepeatResidual right;
  bool operator==(const ProductResidual&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ProductResidual& r) {
    return H::combine(std::move(h), r.left.completed, r.left.body_state, r.right.completed, r.right.body_state);
  }
};

// One side of a mask state: words still needed to reach min (capped at
// lower_far), words still allowed (capped at far), state inside the word.
struct MaskRepeatResidual {
  std::uint32_t required = 0;
  std::uint32_t remaining = 0;
  std::uint32_t body_state = 0;
  bool operator==(const MaskRepeatResidual&) const = default;
  auto operator<=>(const MaskRepeatResidual&) const = default;
};
struct MaskProductResidual {
  MaskRepeatResidual left;
  MaskRepeatResidual right;
  bool operator==(const MaskProductResidual&) const = default;
  auto operator<=>(const MaskProductResidual&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const MaskProductResidual& r) {
    return H::combine(std::move(h), r.left.required, r.left.remaining, r.left.body_state, r.right.required,
                      r.right.remaining, r.right.body_state);
  }
};

// (x, y): from these body states both sides can get back to a word boundary
// at the same byte after x more left words and y more right words.
using FutureRequirements = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

class VirtualBinaryRepeatIntersectionMaskProjection;

class VirtualBinaryRepeatIntersectionRuntime {
 public:
  // None unless the byte support is nonempty, the root lies below the
  // physical count and is owned by `runtime_index`, the terminal is in
  // range, both specs have min <= max and a live start, a nonzero min comes
  // with identical specs (or a zero right min with them), and the future
  // requirements fit (at most 65536 body pairs).
  static std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime> create(
      const VirtualBinaryRepeatIntersectionDescriptor& descriptor, std::uint32_t runtime_index,
      std::uint32_t terminal, std::uint32_t num_terminals, std::uint32_t physical_state_count,
      std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> owners);

  std::uint32_t runtime_index() const { return runtime_index_; }
  std::uint32_t terminal() const { return terminal_; }
  std::uint32_t root_state() const { return root_state_; }
  std::uint32_t physical_state_count() const { return physical_state_count_; }
  const VirtualBoundedRepeatSpec& left() const { return left_; }
  const VirtualBoundedRepeatSpec& right() const { return right_; }
  const base::U8Set& byte_support() const { return byte_support_; }
  std::uint32_t future_requirement_cap() const { return future_requirement_cap_; }
  const FutureRequirements& future_requirements() const { return *future_requirements_; }
  bool identical_specs() const;

  std::optional<std::uint32_t> owner_index(std::uint32_t state) const { return owners_->owner_index(state); }
  bool handles_state(std::uint32_t state) const { return owner_index(state) == runtime_index_; }

  // The successor, created on first reach. Raises CompilationResourceLimit
  // past the lazy-state cap (nothing recorded), InternalInvariantViolation
  // when the id space is exhausted.
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  // Every live step, ascending by byte; none for a state not held.
  std::optional<std::vector<CharTransition>> transitions(std::uint32_t state) const;
  std::optional<ProductResidual> step_residual(const ProductResidual& residual, std::uint8_t byte) const;
  bool residual_has_future(const ProductResidual& residual) const;
  bool residual_accepts(const ProductResidual& residual) const;
  // Accepting (0, 1; 2 when the store does not hold the state) and whether
  // a future exists.
  std::pair<std::uint8_t, bool> observation(std::uint32_t state) const;
  const base::BitSet* finalizers(std::uint32_t state) const;
  std::optional<std::span<const std::uint32_t>> finalizer_list(std::uint32_t state) const;
  const base::BitSet* futures(std::uint32_t state) const;
  // The state's residual (all zero for the root); none when not held.
  std::optional<ProductResidual> residual_for_state(std::uint32_t state) const;
  // Product states created so far.
  std::size_t lazy_state_count() const;

  static std::optional<std::pair<FutureRequirements, std::uint32_t>> compute_future_requirements(const DFA& left,
                                                                                                 const DFA& right);
  // Appends the projection's states to `mask_dfa` (which holds at least the
  // states below the physical count); none when it would not fit.
  static std::optional<VirtualBinaryRepeatIntersectionMaskProjection> build_mask_projection(
      const std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>& runtime, std::uint64_t horizon,
      DFA& mask_dfa, std::uint32_t num_terminals);
  static std::optional<MaskRepeatResidual> step_mask_component(const DFA& base, const MaskRepeatResidual& residual,
                                                               std::uint32_t far, std::uint32_t lower_far,
                                                               std::uint8_t byte);
  // Per byte, the lowest byte of the support that steps both bodies alike
  // from every body state (itself outside the support, and for every byte
  // when the bodies have more than 4,096 states together): every mask
  // state steps all bytes of one class to one target.
  std::array<std::uint8_t, 256> body_byte_representatives() const;

  VirtualBinaryRepeatIntersectionRuntime() = default;

 private:
  using CachedSteps = absl::InlinedVector<std::pair<std::uint8_t, std::uint32_t>, 8>;
  struct LazyProductStore {
    std::vector<ProductResidual> states;
    absl::flat_hash_map<ProductResidual, std::uint32_t> state_by_residual;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> state_index;
    std::vector<CachedSteps> transitions;
    CachedSteps root_transitions;
  };

  std::optional<ProductResidual> residual_for_state_locked(const LazyProductStore& store, std::uint32_t state) const;
  std::optional<std::uint32_t> step_locked(LazyProductStore& store, std::uint32_t state,
                                           const ProductResidual& residual, std::uint8_t byte) const;

  std::uint32_t runtime_index_ = 0;
  VirtualBoundedRepeatSpec left_;
  VirtualBoundedRepeatSpec right_;
  base::U8Set byte_support_;
  std::uint32_t terminal_ = 0;
  std::uint32_t physical_state_count_ = 0;
  std::uint32_t root_state_ = 0;
  std::shared_ptr<VirtualStateAllocator> allocator_;
  std::shared_ptr<VirtualRuntimeStateOwners> owners_;
  base::BitSet accepting_;
  base::BitSet live_;
  base::BitSet dead_;
  std::vector<std::uint32_t> accepting_list_;
  std::shared_ptr<const FutureRequirements> future_requirements_;
  std::uint32_t future_requirement_cap_ = 0;
  mutable fork_safe::Mutex store_mutex_;
  mutable LazyProductStore store_;
};

// Maps the runtime's product states onto the states its mask projection
// appended to a mask-time DFA.
class VirtualBinaryRepeatIntersectionMaskProjection {
 public:
  VirtualBinaryRepeatIntersectionMaskProjection(
      std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime> runtime, std::uint32_t far,
      std::uint32_t lower_far,
      std::shared_ptr<const absl::flat_hash_map<MaskProductResidual, std::uint32_t>> mask_state_by_residual)
      : runtime_(std::move(runtime)),
        far_(far),
        lower_far_(lower_far),
        mask_state_by_residual_(std::move(mask_state_by_residual)) {}

  const VirtualBinaryRepeatIntersectionRuntime& runtime() const { return *runtime_; }
  const std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>& runtime_ptr() const { return runtime_; }
  std::uint32_t far() const { return far_; }
  std::uint32_t lower_far() const { return lower_far_; }
  // Residuals mapped; after the mask tokenizer's quotient several may share
  // one state.
  std::size_t mask_state_count() const { return mask_state_by_residual_->size(); }
  const absl::flat_hash_map<MaskProductResidual, std::uint32_t>& mask_state_by_residual() const {
    return *mask_state_by_residual_;
  }
  // Physical ids map to themselves; none for a state not held or not mapped.
  std::optional<std::uint32_t> project(std::uint32_t state) const;
  std::vector<std::uint8_t> observation_descriptor() const;

 private:
  std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime> runtime_;
  std::uint32_t far_;
  std::uint32_t lower_far_;
  std::shared_ptr<const absl::flat_hash_map<MaskProductResidual, std::uint32_t>> mask_state_by_residual_;
};

// The mask-time tokenizers: plain tokenizers whose finite components behave
// like the runtimes for every token of up to `horizon` bytes.
std::optional<std::pair<Tokenizer, VirtualZeroMinUnitRepeatMaskProjection>> virtual_unit_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon);
// With `merge_equivalent_states` each runtime's appended states are
// quotiented by behaviour (every word, finalizer and future alike) before
// the next runtime appends: the projections then map several residuals onto
// one state. The numbering of both forms is fixed by the tokenizer and the
// horizon.
std::optional<std::pair<Tokenizer, std::vector<VirtualBinaryRepeatIntersectionMaskProjection>>>
virtual_binary_repeat_intersections_mask_tokenizer(const Tokenizer& tokenizer, std::uint64_t horizon,
                                                   bool merge_equivalent_states);

// The projections of one repeat-family mask-time tokenizer: the unit
// repeat's, or one per repeat-intersection runtime in runtime order.
struct VirtualRepeatMaskProjections {
  std::optional<VirtualZeroMinUnitRepeatMaskProjection> unit;
  std::vector<VirtualBinaryRepeatIntersectionMaskProjection> products;
};

// The mask-time tokenizer of a tokenizer whose only virtual runtimes are one
// repeat family (a unit repeat, or repeat intersections); none with
// residual runtimes, with both families, with neither, or when the family's
// builder yields nothing.
// The product projections are quotiented unless
// QUENLOR_DISABLE_REPEAT_MASK_PROJECTION_QUOTIENT is set (read at each call).
std::optional<std::pair<Tokenizer, VirtualRepeatMaskProjections>> virtual_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon);
// The same with the product quotient chosen by the caller (a load rebuilding
// the numbering its stored tables were built on).
std::optional<std::pair<Tokenizer, VirtualRepeatMaskProjections>> virtual_repeat_mask_tokenizer(
    const Tokenizer& tokenizer, std::uint64_t horizon, bool merge_equivalent_states);

// The mask-tokenizer state of a full-tokenizer state: a physical state is
// its own; a runtime state goes through its runtime's projection. A runtime
// state no projection maps is a broken invariant ("repeat tokenizer state {}
// has no owning finite-mask projection"), never some other row.
std::uint32_t repeat_mask_projection_state(const VirtualRepeatMaskProjections& projections, std::uint32_t state);
// The same, none for a state neither physical nor owned by a projection's
// runtime: for callers handed states of other tokenizers' numbering too.
std::optional<std::uint32_t> find_repeat_mask_projection_state(const VirtualRepeatMaskProjections& projections,
                                                               std::uint32_t state);

}  // namespace quenlor::lexer

// The breadth-first product: one DFA over bytes whose states are the
// reachable tuples of component states, one component per group expression.
//
// From the all-zero start tuple, each dequeued state steps every live
// coordinate on its class rows; the successor tuple of each touched class is
// looked up and, when new, becomes the next state id and joins the queue.
// Numbering is therefore fixed by the components alone: start = 0, then queue
// order, and within one state the order in which its classes were first
// touched (coordinate order, then row order). Rows stay in class form until
// every state is known and are expanded to byte transitions at the end.
// Since ids are handed out in queue order, the queue is the tuple store read
// in id order: a tuple is kept once there, and once as the lookup's key.
// What the build holds is estimated as it grows, and both its state count
// and that estimate are bounded as each state and each row is made; a
// component too large for any product under the byte bound refuses before
// the walk.
// Every group keeps its own finalizer bit, except in the direct
// single-visible-group mode, where the plan's relations are folded into the
// one visible bit while the product is built.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/invariant/table_growth.h"
#include "quenlor/lexer/compile/product/dense_product.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kFingerprintMinClassEntries = 20000;
constexpr std::size_t kLocalSmallProductCoordinates = 32;
// States expanded between two reads of the stop flag.
constexpr std::uint32_t kStopCheckStates = 4096;
// What the allocator adds to a block, for the estimate of what a build holds.
constexpr std::size_t kHeapBlockBytes = 16;

using Clock = std::chrono::steady_clock;

// The text in double quotes, each byte as debug texts show it (a NUL byte
// too: \u{0}).
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char byte : text) append_debug_escaped(out, byte);
  return out + "\"";
}

// What the profile lines of one build need.
struct ProductProfile {
  bool trace = false;    // QUENLOR_PROFILE_TOKENIZER_TRACE
  bool detail = false;   // TRACE or DETAIL
  bool profile = false;  // any of TRACE, DETAIL, TIMING
  Clock::time_point start;
  std::span<const Expr> exprs;
  std::optional<std::span<const ProductComponentProfileLabel>> labels;
  double component_compile_ms = 0;

  // The label suffix of group g; growth lines leave out the expression.
  std::string suffix(std::uint64_t g, bool with_expr) const {
    const std::string summary = g < exprs.size() ? quoted_text(expr_profile_summary(exprs[g])) : std::string("\"\"");
    if (labels && g < labels->size()) {
      const ProductComponentProfileLabel& label = (*labels)[g];
      std::string out = " name=" + quoted_text(label.name) + " origin=" + label.origin +
                        " shared=" + (label.shared ? "true" : "false");
      if (with_expr) out += " expr=" + summary;
      return out;
    }
    return " expr=" + summary;
  }
};

class ProductBuilder {
 public:
  ProductBuilder(std::vector<ProductComponent> components, CoordinateLayout layout, std::uint64_t groups, bool direct,
                 const GroupRelation& exclusions, const GroupRelation& intersections, const Settings& settings,
                 const ProductStateFloor* floor, const std::atomic<bool>* stop)
      : components_(std::move(components)),
        layout_(std::move(layout)),
        groups_(groups),
        direct_(direct),
        exclusions_(exclusions),
        intersections_(intersections),
        settings_(settings),
        max_states_(settings.product_max_states),
        max_bytes_(settings.product_max_bytes),
        floor_(floor),
        stop_(stop) {}

  ProductDfaResult run(bool keep_trace, bool local_small_product, const ProductProfile& profile) {
    Clock::time_point phase = Clock::now();
    for (const ProductComponent& c : components_) {
      dead_.push_back(c.dead_state());
      std::vector<bool> accepting;
      if (const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&c.node())) {
        for (const DFAState& state : repeat->body->states()) {
          accepting.push_back(state.finalizers.len() > 0 && state.finalizers.contains(0));
        }
      }
      body_accepting_.push_back(std::move(accepting));
    }
    const bool binary_intersection = direct_ && exclusions_.empty() && intersections_ == GroupRelation{{0, {1}}};
    // Of that shape's roads only the dense discovery counts toward a floor:
    // traced or not it finds the same pairs, and one given a floor ends as
    // the product (dense_product.h); the sparse road and the walk, taken
    // only where it declines, may size the same product otherwise.
    const ProductStateFloor* dense_floor = binary_intersection ? floor_ : nullptr;
    if (binary_intersection) floor_ = nullptr;
    // The special shapes below build without the breadth-first walk.
    if (!binary_intersection) check_component_floors();
    const ProductByteClasses classes = compute_product_equivalence_classes(components_);
    const double classes_ms = ms_since(phase);
    phase = Clock::now();
    class_rows_ = build_product_class_transitions(components_, classes.byte_to_class);
    const double class_transition_ms = ms_since(phase);
    const std::size_t class_count = classes.class_bytes.size();
    // Special shape: group 0 intersected with group 1 and nothing else.
    if (binary_intersection) {
      if (auto dense = try_discover_dense_binary_intersection_product(components_, classes.class_bytes, class_rows_,
                                                                      keep_trace, /*defer_transitions=*/false,
                                                                      /*defer_metadata=*/false, profile.profile,
                                                                      settings_, std::nullopt, stop_, dense_floor)) {
        return ProductDfaResult{std::move(dense->first).finish(), true, std::move(dense->second)};
      }
      // A stopped discovery gives nothing, as a shape it declines does: the
      // flag tells the two apart.
      if (stopped()) return stopped_product();
      if (std::optional<DFA> sparse =
              try_build_sparse_virtual_repeat_finite_intersection_product(components_, classes, class_rows_,
                                                                          settings_)) {
        return ProductDfaResult{std::move(*sparse), true, std::nullopt};
      }
      check_component_floors();
    }

    QUENLOR_INVARIANT(groups_ < (std::uint64_t{1} << 32), "too many product DFA groups");
    dfa_ = DFA(1);
    dfa_.ensure_group_capacity(direct_ ? 1 : static_cast<std::uint32_t>(groups_));

    ProductTuple start;
    for (std::uint32_t c = 0; c < components_.size(); ++c) start.emplace_back(c, 0);
    write_metadata(0, start);

    fingerprinted_ = keep_trace && use_fingerprints();
    if (fingerprinted_) {
      ProductStateLookup::Fingerprinted fp;
      fp.canonical_tuples.push_back(start);
      fp.fingerprints.emplace(product_tuple_fingerprint(start), 0);
      lookup_ = ProductStateLookup(std::move(fp));
      fingerprint_lookup_ = &std::get<ProductStateLookup::Fingerprinted>(lookup_.form_mut());
    } else {
      exact_lookup_ = &std::get<ProductStateLookup::Exact>(lookup_.form_mut()).map;
      exact_lookup_->emplace(start, 0);
    }
    keep_trace_ = keep_trace;
    held_bytes_ = metadata_heap_bytes(0) + 2 * tuple_heap_bytes(start);
    rows_.emplace_back();
    tuples_.push_back(std::move(start));

    if (profile.trace) {
      growth_.emplace(components_.size());
      growth_->record(components_.size(), tuples_.front());
    }
    phase = Clock::now();
    if (!explore(class_count, classes.class_bytes)) return stopped_product();
    const double expand_ms = ms_since(phase);
    phase = Clock::now();
    if (direct_) set_single_group_futures_from_class_graph(dfa_, rows_);
    const double future_ms = ms_since(phase);
    if (growth_) {
      for (std::size_t i = 0; i < components_.size(); ++i) {
        const std::uint64_t before = i == 0 ? 0 : growth_->prefix_counts[i - 1];
        const std::uint64_t after = growth_->prefix_counts[i];
        diag::line("[quenlor/profile][tokenizer/product-growth] component_index=%zu states_before=%llu "
                   "states_after=%llu delta_states=%llu%s",
                   i, static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                   static_cast<unsigned long long>(after > before ? after - before : 0),
                   profile.suffix(i, false).c_str());
      }
      diag::line("[quenlor/profile][tokenizer] product_reachable states=%zu classes=%zu construct_ms=%.3f",
                 dfa_.num_states(), class_count, ms_since(profile.start));
    }
    phase = Clock::now();
    expand_rows(classes.class_bytes, local_small_product && components_.size() <= kLocalSmallProductCoordinates);
    if (profile.profile) {
      diag::line("[quenlor/profile][tokenizer] product_phases groups=%llu coordinates=%zu classes=%zu "
                 "direct_single_visible_group=%s component_compile_ms=%.3f equivalence_classes_ms=%.3f "
                 "class_transition_ms=%.3f product_state_expand_ms=%.3f direct_future_ms=%.3f byte_expand_ms=%.3f",
                 static_cast<unsigned long long>(groups_), components_.size(), class_count,
                 direct_ ? "true" : "false", profile.component_compile_ms, classes_ms, class_transition_ms, expand_ms,
                 future_ms, ms_since(phase));
    }

    ProductDfaResult result{std::move(dfa_), direct_, std::nullopt};
    if (keep_trace) {
      result.trace = ProductBuildTrace{ProductStateTuples(ProductStateTuples::General{std::move(tuples_)}),
                                       std::move(components_), std::move(layout_), std::move(lookup_), direct_};
    }
    return result;
  }

 private:
  bool use_fingerprints() const {
    const Settings& sw = settings_;
    if (sw.disable_product_state_fingerprint) return false;
    if (sw.experiment_product_state_fingerprint) return true;
    return product_class_transition_entries(class_rows_) >= kFingerprintMinClassEntries;
  }

  void write_metadata(std::uint32_t state, const ProductTuple& tuple) {
    if (direct_) {
      dfa_.overwrite_state_metadata(state,
                                    product_state_single_visible_finalizer_with_layout(
                                        components_, layout_, groups_, tuple, exclusions_, intersections_),
                                    base::BitSet(1));
    } else {
      auto [finalizers, futures] = product_state_metadata_with_layout(components_, layout_, groups_, tuple);
      dfa_.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
    }
  }

  // The heap blocks of a state's two group sets. A wide set keeps only its
  // nonzero words, as (index, word) pairs, while they are under a quarter of
  // its words, so a state of a grammar of 100,000 literals that names a few
  // of them costs a few words, not 100,000 bits. Eight words per nonzero word,
  // or every word, bounds either layout.
  std::uint64_t metadata_heap_bytes(std::uint32_t state) const {
    const DFAState& s = dfa_.states()[state];
    std::uint64_t bytes = 0;
    for (const base::BitSet* set : {&s.finalizers, &s.possible_future_group_ids}) {
      if (set->word_count() <= 1) continue;
      std::uint64_t nonzero = 0;
      set->for_each_nonzero_word([&](std::size_t, std::uint64_t) { ++nonzero; });
      bytes += std::min<std::uint64_t>(set->word_count(), 8 * nonzero) * sizeof(std::uint64_t) + kHeapBlockBytes;
    }
    return bytes;
  }

  // The heap block a copied tuple spills to past its inline pairs: at least
  // twice the inline capacity.
  static std::size_t tuple_heap_bytes(const ProductTuple& tuple) {
    const std::size_t inline_pairs = ProductTuple().capacity();
    if (tuple.size() <= inline_pairs) return 0;
    return std::max(tuple.size(), 2 * inline_pairs) * sizeof(ProductTupleEntry) + kHeapBlockBytes;
  }

  // An array that grows by doubling holds its old and its new block while
  // it moves: once full, the next state needs three times its bytes.
  static std::uint64_t array_bytes(std::uint64_t size, std::uint64_t capacity, std::uint64_t element, bool growing) {
    return (growing && size >= capacity ? 3 : 1) * capacity * element;
  }

  // The estimate: the arrays and the lookup's slots at their capacity, or,
  // `growing` (a state is about to be added), at the peak of their next
  // growth when that state makes them grow, and the heap blocks counted as
  // they were made.
  std::uint64_t held_bytes(bool growing) const {
    std::uint64_t slots = 0;
    if (exact_lookup_ != nullptr) {
      // The table grows to twice its capacity plus one once seven eighths
      // of it are used.
      const std::uint64_t capacity = exact_lookup_->capacity();
      const bool grows = growing && exact_lookup_->size() >= capacity - capacity / 8;
      slots = (grows ? 3 * capacity + 1 : capacity) * (sizeof(ProductStateLookup::Map::value_type) + 1);
    } else {
      const std::uint64_t capacity = fingerprint_lookup_->fingerprints.capacity();
      const bool grows = growing && fingerprint_lookup_->fingerprints.size() >= capacity - capacity / 8;
      slots = (grows ? 3 * capacity + 1 : capacity) * (sizeof(std::pair<const std::uint64_t, std::uint32_t>) + 1) +
              array_bytes(fingerprint_lookup_->canonical_tuples.size(), fingerprint_lookup_->canonical_tuples.capacity(),
                          sizeof(ProductTuple), growing);
    }
    const std::uint64_t states = dfa_.num_states();
    return held_bytes_ + slots + array_bytes(states, std::bit_ceil(states), sizeof(DFAState), growing) +
           array_bytes(tuples_.size(), tuples_.capacity(), sizeof(ProductTuple), growing) +
           array_bytes(rows_.size(), rows_.capacity(), sizeof(ClassRow), growing);
  }

  [[noreturn]] void fail_bytes() const {
    fail_compilation_resource_limit(
        "lexer product construction exceeded " + std::to_string(max_bytes_) + " bytes (raise " +
            kLexerProductMaxBytesVariable + ")",
        {kLexerProductMaxBytesVariable});
  }

  // Each live state a DFA-backed component reaches from its start is the
  // coordinate of at least one product state, and that state's class row
  // covers at least the component state's bytes; so the finished estimate
  // holds at least one state's fixed share and such a row per component
  // state. A component whose states alone pass the bound (a string of
  // 65,535 characters has a million states) refuses before the walk: the
  // walk would refuse once it had laid most of its states, seconds and a
  // gibibyte later.
  void check_component_floors() const {
    const std::uint64_t slot =
        std::min(sizeof(ProductStateLookup::Map::value_type) + 1,
                 sizeof(std::pair<const std::uint64_t, std::uint32_t>) + 1 + sizeof(ProductTuple));
    const std::uint64_t fixed = sizeof(DFAState) + sizeof(ProductTuple) + sizeof(ClassRow) + slot;
    const std::uint64_t row = sizeof(ClassEntry) + 2 * kHeapBlockBytes;
    for (std::size_t c = 0; c < components_.size(); ++c) {
      const DFA* dfa = components_[c].dfa_backing();
      if (dfa == nullptr) continue;
      const auto states = dfa->states();
      // Every state and transition counted stays under the bound: nothing to find.
      if (states.size() * (fixed + row) + dfa->transition_count() * sizeof(CharTransition) <= max_bytes_) continue;
      const std::optional<std::uint32_t> dead = dead_[c];
      const std::vector<bool> reached =
          dfa->reachable_from_start([&](std::uint32_t s) { return !dead || s != *dead; });
      std::uint64_t floor = 0;
      for (std::size_t s = 0; s < states.size(); ++s) {
        if (!reached[s]) continue;
        const CharTransitions& out = states[s].transitions;
        floor += fixed + (out.empty() ? 0 : row + out.size() * sizeof(CharTransition));
      }
      if (floor > max_bytes_) fail_bytes();
    }
  }

  std::optional<std::uint32_t> find(const ProductTuple& tuple, std::uint64_t key) const {
    if (!fingerprinted_) {
      auto it = exact_lookup_->find(tuple, product_tuple_hash_from_pair_sum(key));
      if (it == exact_lookup_->end()) return std::nullopt;
      return it->second;
    }
    const auto& fp = *fingerprint_lookup_;
    if (auto it = fp.fingerprints.find(key); it != fp.fingerprints.end()) {
      QUENLOR_INVARIANT(it->second < fp.canonical_tuples.size(), "fingerprint lookup retains canonical tuples");
      if (fp.canonical_tuples[it->second] == tuple) return it->second;
    }
    if (fp.collisions.empty()) return std::nullopt;
    auto it = fp.collisions.find(tuple);
    if (it == fp.collisions.end()) return std::nullopt;
    return it->second;
  }

  std::uint32_t add(const ProductTuple& tuple, std::uint64_t key) {
    memory::throw_if_memory_exhausted();
    if (dfa_.num_states() >= max_states_) fail_lexer_product_states(max_states_);
    // The store's copy and the lookup's.
    held_bytes_ += 2 * tuple_heap_bytes(tuple);
    if (held_bytes(true) > max_bytes_) fail_bytes();
    const std::uint32_t id = dfa_.add_state();
    if (floor_ != nullptr && dfa_.num_states() >= floor_->limit) floor_->refuse();
    write_metadata(id, tuple);
    held_bytes_ += metadata_heap_bytes(id);
    // Millions of states grow these lookups past the allocation reserve.
    if (fingerprinted_) {
      auto& fp = *fingerprint_lookup_;
      memory::make_room(fp.fingerprints);
      if (!fp.fingerprints.try_emplace(key, id).second) fp.collisions.emplace(tuple, id);
      fp.canonical_tuples.push_back(tuple);
    } else {
      memory::make_room(*exact_lookup_);
      exact_lookup_->emplace(tuple, id);
    }
    if (growth_) growth_->record(components_.size(), tuple);
    rows_.emplace_back();
    tuples_.push_back(tuple);
    return id;
  }

  // Whether the caller no longer wants the product (see build_product_dfa).
  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // What a stopped build gives back, for its caller to discard.
  ProductDfaResult stopped_product() const { return ProductDfaResult{DFA(1), direct_, std::nullopt}; }

  // Walks every reachable tuple; false when the stop flag ended the walk first.
  bool explore(std::size_t class_count, std::span<const std::vector<std::uint8_t>> class_bytes) {
    std::vector<ProductTuple> successors(class_count);
    // Per class, the successor's lookup key as it is built: the fingerprint
    // in fingerprint mode, the exact map's pair sum otherwise.
    std::vector<std::uint64_t> keys(class_count, 0);
    std::vector<bool> touched(class_count, false);
    std::vector<std::uint8_t> touched_list;
    for (std::uint32_t id = 0; id < tuples_.size(); ++id) {
      if (id % kStopCheckStates == 0 && stopped()) return false;
      // Only read until the successors are looked up: adding states moves
      // the store.
      const ProductTuple& tuple = tuples_[id];
      auto touch = [&](std::uint8_t cls) {
        if (!touched[cls]) {
          touched[cls] = true;
          touched_list.push_back(cls);
          keys[cls] = fingerprinted_ ? kProductTupleFingerprintSeed : 0;
        }
      };
      auto append = [&](std::uint8_t cls, std::uint32_t c, std::uint32_t target) {
        successors[cls].emplace_back(c, target);
        if (fingerprinted_) {
          keys[cls] = fold_product_tuple_fingerprint(keys[cls], c, target);
        } else {
          keys[cls] += product_tuple_pair_hash(c, target);
        }
      };
      for (const auto& [c, s] : tuple) {
        QUENLOR_INVARIANT(c < components_.size() && c < class_rows_.size(), "product coordinate out of range");
        const ProductComponent::Node& node = components_[c].node();
        const auto& kind = class_rows_[c].rows;
        const bool dfa_backed = std::holds_alternative<ProductComponent::Dfa>(node) ||
                                std::holds_alternative<ProductComponent::LazyZeroMinRepeatSuffix>(node);
        if (dfa_backed != std::holds_alternative<ProductComponentClassTransitions::Dfa>(kind) ||
            std::holds_alternative<ProductComponent::FixedSequence>(node) !=
                std::holds_alternative<ProductComponentClassTransitions::FixedSequence>(kind)) {
          fail_internal_invariant(
              "internal error: entered unreachable code: component and class-transition kinds must match");
        }
        const std::vector<ClassRow>& rows = class_rows_[c].any_rows();
        if (const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&node)) {
          const std::uint32_t n = static_cast<std::uint32_t>(rows.size());
          QUENLOR_INVARIANT(n > 0, "virtual repeat body has no state");
          const std::uint32_t copy = s / n;
          const std::uint32_t b = s % n;
          if (copy >= repeat->max || body_accepting_[c][b]) continue;
          for (const ClassEntry& e : rows[b]) {
            touch(e.cls);
            if (dead_[c] && e.target == *dead_[c]) continue;
            QUENLOR_INVARIANT(e.target < n, "virtual repeat body state out of range");
            append(e.cls, c, body_accepting_[c][e.target] ? (copy + 1) * n : copy * n + e.target);
          }
          continue;
        }
        QUENLOR_INVARIANT(s < rows.size(), "product component state out of range");
        for (const ClassEntry& e : rows[s]) {
          touch(e.cls);
          if (dead_[c] && e.target == *dead_[c]) continue;
          append(e.cls, c, e.target);
        }
      }
      // Without a trace the tuple is not needed again.
      if (!keep_trace_) tuples_[id] = ProductTuple();
      ClassRow row;
      row.reserve(touched_list.size());
      std::size_t row_bytes = 0;
      for (std::uint8_t cls : touched_list) row_bytes += class_bytes[cls].size();
      // The class row and the byte row it expands to at the end.
      if (!touched_list.empty()) {
        held_bytes_ += touched_list.size() * sizeof(ClassEntry) + row_bytes * sizeof(CharTransition) +
                       2 * kHeapBlockBytes;
      }
      const bool counted = !touched_list.empty();
      for (std::uint8_t cls : touched_list) {
        const ProductTuple& next = successors[cls];
        std::optional<std::uint32_t> target = find(next, keys[cls]);
        if (!target) target = add(next, keys[cls]);
        row.push_back({cls, *target});
        // Emptied, not cleared: a spilled scratch tuple keeps its block.
        successors[cls].resize(0);
        touched[cls] = false;
      }
      touched_list.clear();
      rows_[id] = std::move(row);
      // Rows are still made after the last state: the bound holds for the
      // finished product, not only while states are added.
      if (counted && held_bytes(false) > max_bytes_) fail_bytes();
    }
    return true;
  }

  void expand_rows(const std::vector<std::vector<std::uint8_t>>& class_bytes, bool sequential) {
    std::vector<DFAState>& states = dfa_.states_mut();
    auto expand = [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t s = range.begin(); s != range.end(); ++s) {
        states[s].transitions = CharTransitions(expand_class_row(rows_[s], class_bytes));
      }
    };
    const tbb::blocked_range<std::size_t> all(0, rows_.size(), 64);
    if (sequential) {
      expand(all);
    } else {
      fork_safe::parallel_for(all, expand);
    }
  }

  std::vector<ProductComponent> components_;
  CoordinateLayout layout_;
  std::uint64_t groups_;
  bool direct_;
  const GroupRelation& exclusions_;
  const GroupRelation& intersections_;
  const Settings& settings_;
  std::uint64_t max_states_;
  std::uint64_t max_bytes_;
  // Heap blocks made so far (tuple spills, rows, wide metadata sets).
  std::uint64_t held_bytes_ = 0;
  std::vector<std::optional<std::uint32_t>> dead_;
  // Per coordinate, for virtual repeats: which body states accept.
  std::vector<std::vector<bool>> body_accepting_;
  std::vector<ProductComponentClassTransitions> class_rows_;
  DFA dfa_;
  bool fingerprinted_ = false;
  const ProductStateFloor* floor_ = nullptr;
  // Set by the caller once the product is no longer wanted (see
  // build_product_dfa): the build ends where it is.
  const std::atomic<bool>* stop_ = nullptr;
  bool keep_trace_ = false;
  ProductStateLookup lookup_;
  ProductStateLookup::Map* exact_lookup_ = nullptr;
  ProductStateLookup::Fingerprinted* fingerprint_lookup_ = nullptr;
  // The tuple of every state, by id; without a trace, emptied once expanded.
  std::vector<ProductTuple> tuples_;
  std::vector<ClassRow> rows_;
  std::optional<ProductGrowthRecorder> growth_;
};

void print_component_profiles(const CompiledProductComponents& compiled, const ProductProfile& profile) {
  QUENLOR_INVARIANT(compiled.profiles.has_value(), "detail profiling records unique component profiles");
  const auto& profiles = *compiled.profiles;
  std::vector<std::size_t> order(profiles.size());
  for (std::size_t u = 0; u < order.size(); ++u) order[u] = u;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return profiles[a].compile_ms > profiles[b].compile_ms;
  });
  const std::size_t shown = profile.trace ? order.size() : std::min<std::size_t>(order.size(), 20);
  for (std::size_t rank = 0; rank < shown; ++rank) {
    const ProductComponentCompileProfile& p = profiles[order[rank]];
    diag::line("[quenlor/profile][tokenizer/component-rank] rank=%zu unique_index=%zu first_group_index=%llu "
               "uses=%llu states=%llu transitions=%llu compile_ms=%.3f%s",
               rank + 1, order[rank], static_cast<unsigned long long>(p.first_group_index),
               static_cast<unsigned long long>(p.uses), static_cast<unsigned long long>(p.states),
               static_cast<unsigned long long>(p.transitions), p.compile_ms,
               profile.suffix(p.first_group_index, true).c_str());
  }
  if (!profile.trace && profiles.size() > 20) {
    diag::line("[quenlor/profile][tokenizer/component-rank] omitted=%zu set QUENLOR_PROFILE_TOKENIZER_TRACE=1 for "
               "exhaustive component output",
               profiles.size() - 20);
  }
}

}  // namespace

void ProductGrowthRecorder::record(std::size_t coordinates, const ProductTuple& tuple) {
  std::fill(scratch.begin(), scratch.end(), 0);
  for (const auto& [c, s] : tuple) {
    if (c < coordinates) scratch[c] = s == UINT32_MAX ? UINT32_MAX : s + 1;
  }
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < coordinates; ++i) {
    auto it = trie[node].find(scratch[i]);
    if (it != trie[node].end()) {
      node = it->second;
      continue;
    }
    const auto child = static_cast<std::uint32_t>(trie.size());
    trie[node].emplace(scratch[i], child);
    trie.emplace_back();
    ++prefix_counts[i];
    node = child;
  }
}

ProductDfaResult build_product_dfa(std::span<const Expr> exprs,
                                   std::optional<std::span<const ProductComponentProfileLabel>> labels,
                                   std::uint64_t visible_groups, const GroupRelation& group_exclusions,
                                   const GroupRelation& group_intersections, bool keep_trace,
                                   bool local_small_product, bool allow_shared_coordinates) {
  return build_product_dfa(exprs, labels, visible_groups, group_exclusions, group_intersections, keep_trace,
                           local_small_product, allow_shared_coordinates, Settings::read());
}

ProductDfaResult build_product_dfa(std::span<const Expr> exprs,
                                   std::optional<std::span<const ProductComponentProfileLabel>> labels,
                                   std::uint64_t visible_groups, const GroupRelation& group_exclusions,
                                   const GroupRelation& group_intersections, bool keep_trace,
                                   bool local_small_product, bool allow_shared_coordinates, const Settings& settings,
                                   CompiledProductComponents* precompiled, const ProductStateFloor* floor,
                                   const std::atomic<bool>* stop, ProductComponentCache* shared_components) {
  ProductProfile profile;
  profile.trace = settings.profile_tokenizer_trace;
  profile.detail = profile.trace || settings.profile_tokenizer_detail;
  profile.profile = profile.detail || settings.profile_tokenizer_timing;
  profile.start = Clock::now();
  profile.exprs = exprs;
  profile.labels = labels;
  const std::uint64_t groups = exprs.size();
  const bool lazy = keep_trace && !allow_shared_coordinates;
  // Serial or parallel, a compile gives the same components and passes the
  // same limits, so only the flags that shape a component must agree.
  const bool take = precompiled != nullptr && precompiled->components.size() == exprs.size() &&
                    precompiled->lazy_zero_min_repeat_suffix == lazy &&
                    precompiled->profiles.has_value() == profile.detail;
  CompiledProductComponents compiled =
      take ? std::move(*precompiled)
           : compile_product_components_profiled(exprs, profile.detail, lazy, local_small_product, settings,
                                                 shared_components);
  profile.component_compile_ms = ms_since(profile.start);
  if (profile.profile) {
    diag::line("[quenlor/profile][tokenizer] product_component_cache groups=%llu unique_components=%llu cache_hits=%llu",
               static_cast<unsigned long long>(groups), static_cast<unsigned long long>(groups - compiled.cache_hits),
               static_cast<unsigned long long>(compiled.cache_hits));
  }
  if (profile.detail) {
    diag::line("[quenlor/profile][tokenizer] product_components groups=%llu unique_components=%llu cache_hits=%llu "
               "compile_components_ms=%.3f",
               static_cast<unsigned long long>(groups), static_cast<unsigned long long>(groups - compiled.cache_hits),
               static_cast<unsigned long long>(compiled.cache_hits), profile.component_compile_ms);
    print_component_profiles(compiled, profile);
  }
  std::vector<ProductComponent> coordinates;
  CoordinateLayout layout;
  if (profile.trace || (keep_trace && !allow_shared_coordinates) || visible_groups < 2 || compiled.cache_hits == 0) {
    coordinates = std::move(compiled.components);
    layout = identity_product_coordinate_layout(groups);
  } else {
    std::tie(coordinates, layout) =
        shared_product_coordinate_layout(std::move(compiled.components), compiled.unique_index_by_operand);
  }
  const bool direct =
      visible_groups == 1 && groups >= 2 && (!group_exclusions.empty() || !group_intersections.empty());
  ProductBuilder builder(std::move(coordinates), std::move(layout), groups, direct, group_exclusions,
                         group_intersections, settings, floor, stop);
  return builder.run(keep_trace, local_small_product, profile);
}

std::pair<std::uint32_t, bool> add_product_tuple_state(DFA& dfa, ProductBuildTrace& trace, const ProductTuple& tuple,
                                                       const GroupRelation& group_exclusions,
                                                       const GroupRelation& group_intersections,
                                                       std::uint64_t max_states) {
  if (auto id = trace.lookup.get(tuple)) return {*id, false};
  memory::throw_if_memory_exhausted();
  if (dfa.num_states() >= max_states) fail_lexer_product_states(max_states);
  // The groups the trace's coordinates serve; with the identity layout one
  // per component.
  std::uint64_t groups = 0;
  for (const auto& entry : trace.coordinate_layout) groups += entry.size();
  const std::uint32_t id = dfa.add_state();
  if (trace.direct_single_visible_group) {
    dfa.overwrite_state_metadata(id,
                                 product_state_single_visible_finalizer_with_layout(
                                     trace.components, trace.coordinate_layout, groups, tuple, group_exclusions,
                                     group_intersections),
                                 base::BitSet(1));
  } else {
    auto [finalizers, futures] =
        product_state_metadata_with_layout(trace.components, trace.coordinate_layout, groups, tuple);
    dfa.overwrite_state_metadata(id, std::move(finalizers), std::move(futures));
  }
  trace.lookup.insert(tuple, id);
  trace.tuples.push(tuple);
  return {id, true};
}

}  // namespace quenlor::lexer

// The residual runtime's queries: stepping and interning residual states,
// transitions, acceptance, futures and exact liveness. See
// residual_runtime.h for what a state stands for and the lock order.
#include "quenlor/lexer/virtual/residual_runtime.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/residual_artifacts.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kNoResidualState = 0xFFFFFFFF;

base::BitSet one_terminal(std::uint32_t terminal, std::uint32_t terminal_count) {
  base::BitSet set(terminal_count);
  set.set(terminal);
  return set;
}

}  // namespace

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::create(
    const Expr& expr, std::uint32_t runtime_index, std::uint32_t terminal, std::uint32_t terminal_count,
    std::uint32_t physical_state_count, std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> owners, ResidualRuntimeOptions options) {
  const ResidualSettings settings = ResidualSettings::read();
  return create_impl(expr, runtime_index, terminal, terminal_count, physical_state_count, root_state,
                     std::move(allocator), std::move(owners), std::move(options), settings,
                     settings.profile_dynamic_residual);
}

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
    const Expr& expr, std::span<const std::uint8_t> oracle_bytes, std::uint32_t runtime_index, std::uint32_t terminal,
    std::uint32_t terminal_count, std::uint32_t physical_state_count, std::uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners,
    bool rebuild_check) {
  ResidualRuntimeOptions options;
  options.preserve_oracle_coordinate = true;
  return from_oracle_bytes(expr, oracle_bytes, runtime_index, terminal, terminal_count, physical_state_count,
                           root_state, std::move(allocator), std::move(owners), std::move(options), rebuild_check);
}

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::from_oracle_bytes(
    const Expr& expr, std::span<const std::uint8_t> oracle_bytes, std::uint32_t runtime_index, std::uint32_t terminal,
    std::uint32_t terminal_count, std::uint32_t physical_state_count, std::uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners,
    ResidualRuntimeOptions options, bool rebuild_check) {
  if (terminal >= terminal_count || root_state >= physical_state_count || !allocator || !owners) return nullptr;
  if (owners->owner_index(root_state) != runtime_index) return nullptr;
  std::optional<BoundedCodeIntersectionOracle> oracle = decode_bounded_code_oracle(oracle_bytes);
  if (!oracle || !bounded_code_oracle_is_restorable(*oracle)) return nullptr;
  return from_stored_oracle(expr, std::move(*oracle), runtime_index, terminal, terminal_count, physical_state_count,
                            root_state, std::move(allocator), std::move(owners), std::move(options), rebuild_check);
}

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::from_stored_oracle(
    const Expr& expr, BoundedCodeIntersectionOracle oracle, std::uint32_t runtime_index, std::uint32_t terminal,
    std::uint32_t terminal_count, std::uint32_t physical_state_count, std::uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners,
    ResidualRuntimeOptions options, bool rebuild_check) {
  if (terminal >= terminal_count || root_state >= physical_state_count || !allocator || !owners) return nullptr;
  if (owners->owner_index(root_state) != runtime_index) return nullptr;
  // The stored oracle must be the expression's: stepping keeps the residual
  // and the coordinate side by side, and automata that disagree with the
  // residuals (a damaged artifact) would stop a later step on a broken
  // invariant instead of failing the load. A preserving runtime's oracle
  // was compiled in the canonical numbering, the others' as compiled.
  const bool relations = !oracle.exact_powers.empty();
  if (relations) {
    const bool first = options.preserve_oracle_coordinate;
    if (!stored_bounded_code_oracle_matches(oracle, expr, first, rebuild_check) &&
        !stored_bounded_code_oracle_matches(oracle, expr, !first, rebuild_check)) {
      return nullptr;
    }
  } else {
    // Without relations the oracle came from a compact record: one group
    // per automaton. It must describe the compiled automata, which the
    // runtime then takes (groups and all) with relations seeded from them.
    if (!oracle.prefix_sums.empty() || oracle.completion_relations.empty() || oracle.completion_relations[0]) {
      return nullptr;
    }
    std::optional<BoundedCodeIntersectionOracle> automata =
        BoundedCodeIntersectionOracle::automata_from_expr(expr, options.preserve_oracle_coordinate);
    const auto compact = [](const DFA& dfa) { return CompactResidualDfaArtifact::from_dfa(dfa); };
    if (!automata || compact(*automata->pattern) != compact(*oracle.pattern) ||
        compact(*automata->body) != compact(*oracle.body) || !compact(*automata->pattern) ||
        !compact(*automata->body)) {
      return nullptr;
    }
    oracle.pattern = automata->pattern;
    oracle.body = automata->body;
    if (!bounded_code_oracle_automata_equal(oracle, *automata)) return nullptr;
    oracle = std::move(*automata);
    oracle.seed_relations();
  }
  options.oracle = std::move(oracle);
  return create_impl(expr, runtime_index, terminal, terminal_count, physical_state_count, root_state,
                     std::move(allocator), std::move(owners), std::move(options), ResidualSettings::read(), false);
}

std::vector<std::uint8_t> VirtualResidualRuntime::serialized_bounded_code_oracle() const {
  std::lock_guard lock(mutex_);
  QUENLOR_INVARIANT(store_.oracle.has_value(), "Static residual projection requires bounded-code oracle");
  return serialize_bounded_code_oracle(*store_.oracle);
}

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::create_impl(
    const Expr& expr, std::uint32_t runtime_index, std::uint32_t terminal, std::uint32_t terminal_count,
    std::uint32_t physical_state_count, std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> owners, ResidualRuntimeOptions options, const ResidualSettings& settings,
    bool profile) {
  if (terminal >= terminal_count || root_state >= physical_state_count || !allocator || !owners) return nullptr;
  if (owners->owner_index(root_state) != runtime_index) return nullptr;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::pair<ResidualArena, std::uint32_t>> compiled = ResidualArena::from_expr(expr);
  if (!compiled) return nullptr;
  auto& [arena, root] = *compiled;
  const double arena_ms = ms_since(started);
  const auto oracle_started = std::chrono::steady_clock::now();
  std::optional<BoundedCodeIntersectionOracle> oracle = std::move(options.oracle);
  if (!oracle && (options.preserve_oracle_coordinate || settings.residual_liveness_oracle)) {
    oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, options.preserve_oracle_coordinate);
  }
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][dynamic_residual_new] terminal=%u preserve_coordinate=%s arena_states=%u "
                 "arena_ms=%.3f oracle=%s oracle_ms=%.3f\n",
                 terminal, options.preserve_oracle_coordinate ? "true" : "false", arena.size(), arena_ms,
                 oracle ? "true" : "false", ms_since(oracle_started));
  }
  if (options.preserve_oracle_coordinate && !oracle) return nullptr;
  const bool coordinate_runtime = options.allow_direct_coordinates && !options.preserve_oracle_coordinate && oracle;
  std::optional<DirectCoordinateStepper> stepper;
  if (coordinate_runtime) {
    const auto classes = bounded_code_byte_classes(*oracle->pattern, *oracle->body, *oracle->prefix, *oracle->suffix);
    std::optional<FiniteMaskClassTransitions> tables =
        classes.size() <= 256 ? FiniteMaskClassTransitions::create(*oracle->pattern, *oracle->body, classes)
                              : std::nullopt;
    if (tables) stepper = DirectCoordinateStepper{oracle->byte_to_class_map(), std::move(*tables)};
  }
  const std::uint8_t cached = arena.cached_nonempty(root);
  const bool root_has_future = cached != 2 ? cached == 1 : arena.has_nonempty_fast(root) != 0;
  auto runtime = std::make_shared<VirtualResidualRuntime>(
      std::move(arena), root, runtime_index, terminal, terminal_count, physical_state_count, root_state,
      root_has_future, std::move(allocator), std::move(owners), std::move(oracle), options.preserve_oracle_coordinate,
      coordinate_runtime, std::move(stepper));
  runtime->profile_proof_phases_ = settings.profile_dynamic_proof_phases;
  runtime->liveness_max_states_ = settings.liveness_max_states;
  runtime->liveness_max_transitions_ = settings.liveness_max_transitions;
  return runtime;
}

VirtualResidualRuntime::VirtualResidualRuntime(ResidualArena arena, std::uint32_t root, std::uint32_t runtime_index,
                                               std::uint32_t terminal, std::uint32_t terminal_count,
                                               std::uint32_t physical_state_count, std::uint32_t root_state,
                                               bool root_has_future, std::shared_ptr<VirtualStateAllocator> allocator,
                                               std::shared_ptr<VirtualRuntimeStateOwners> owners,
                                               std::optional<BoundedCodeIntersectionOracle> oracle,
                                               bool preserve_oracle_coordinate, bool coordinate_runtime,
                                               std::optional<DirectCoordinateStepper> stepper)
    : runtime_index_(runtime_index),
      terminal_(terminal),
      physical_state_count_(physical_state_count),
      root_state_(root_state),
      root_has_future_(root_has_future),
      preserve_oracle_coordinate_(preserve_oracle_coordinate),
      coordinate_runtime_(coordinate_runtime),
      stepper_(std::move(stepper)),
      allocator_(std::move(allocator)),
      owners_(std::move(owners)),
      accepting_(one_terminal(terminal, terminal_count)),
      live_(one_terminal(terminal, terminal_count)),
      dead_(terminal_count),
      accepting_list_{terminal},
      store_{std::move(arena), root} {
  store_.slots.resize(store_.arena.size());
  store_.oracle_futures.assign(store_.arena.size(), 2);
  if (oracle) {
    const Coordinate start;
    store_.slots[root] = Slot{Slot::kExact, start};
    if (preserve_oracle_coordinate_) store_.state_by_residual_coordinate.emplace(std::make_pair(root, start), root_state);
    if (coordinate_runtime_) store_.state_by_oracle_coordinate.emplace(start, root_state);
    if (preserve_oracle_coordinate_ || coordinate_runtime_) store_.coordinate_by_state.emplace(root_state, start);
    store_.oracle_language_finite = dfa_language_is_finite(*oracle->body);
    store_.oracle = std::move(oracle);
  }
}

std::optional<std::uint32_t> VirtualResidualRuntime::residual_locked(std::uint32_t state) const {
  if (state == root_state_) return store_.root;
  auto it = store_.residual_by_state.find(state);
  if (it == store_.residual_by_state.end()) return std::nullopt;
  return it->second;
}

std::optional<BoundedCodeOracleCoordinate> VirtualResidualRuntime::coordinate_locked(std::uint32_t state) const {
  if (preserve_oracle_coordinate_ || coordinate_runtime_) {
    auto it = store_.coordinate_by_state.find(state);
    if (it == store_.coordinate_by_state.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual || *residual >= store_.slots.size() || store_.slots[*residual].kind != Slot::kExact) {
    return std::nullopt;
  }
  return store_.slots[*residual].coordinate;
}

std::uint32_t VirtualResidualRuntime::fresh_state_locked() const {
  return allocate_virtual_state(*allocator_, *owners_, runtime_index_, kResidualStateIdMessages);
}

std::optional<std::uint32_t> VirtualResidualRuntime::intern_locked(std::uint32_t residual,
                                                                   const std::optional<Coordinate>& coordinate) const {
  // Nothing is recorded unless the allocation succeeds, so a stop here
  // leaves the store as it was.
  if (preserve_oracle_coordinate_) {
    if (!coordinate) return std::nullopt;
    const auto key = std::make_pair(residual, *coordinate);
    if (auto it = store_.state_by_residual_coordinate.find(key); it != store_.state_by_residual_coordinate.end()) {
      return it->second;
    }
    const std::uint32_t state = fresh_state_locked();
    store_.state_by_residual_coordinate.emplace(key, state);
    store_.coordinate_by_state.emplace(state, *coordinate);
    store_.residual_by_state.emplace(state, residual);
    return state;
  }
  std::vector<std::uint32_t>& by_residual = store_.state_by_residual;
  if (residual >= by_residual.size()) by_residual.resize(std::size_t{residual} + 1, kNoResidualState);
  if (by_residual[residual] != kNoResidualState) return by_residual[residual];
  const std::uint32_t state = fresh_state_locked();
  store_.residual_by_state.emplace(state, residual);
  by_residual[residual] = state;
  return state;
}

std::uint32_t VirtualResidualRuntime::intern_coordinate_locked(const Coordinate& coordinate) const {
  if (auto it = store_.state_by_oracle_coordinate.find(coordinate); it != store_.state_by_oracle_coordinate.end()) {
    return it->second;
  }
  const std::uint32_t state = fresh_state_locked();
  store_.state_by_oracle_coordinate.emplace(coordinate, state);
  store_.coordinate_by_state.emplace(state, coordinate);
  return state;
}

std::optional<std::uint32_t> VirtualResidualRuntime::step_residual_locked(std::uint32_t state, std::uint32_t residual,
                                                                          std::uint8_t byte) const {
  const std::optional<Coordinate> source = coordinate_locked(state);
  std::optional<std::uint32_t> target = store_.arena.step(residual, byte);
  if (!target || *target == RESIDUAL_EMPTY) return std::nullopt;
  if (store_.slots.size() < store_.arena.size()) {
    store_.slots.resize(store_.arena.size());
    store_.oracle_futures.resize(store_.arena.size(), 2);
  }
  if (!store_.oracle) return intern_locked(*target, std::nullopt);
  std::optional<Coordinate> stepped;
  if (source) {
    stepped = store_.oracle->step_coordinate(*source, byte);
    QUENLOR_INVARIANT(stepped || !preserve_oracle_coordinate_,
                      "coordinate-preserving bounded-code runtime lost its exact coordinate on byte " +
                          std::to_string(byte));
  } else {
    QUENLOR_INVARIANT(!preserve_oracle_coordinate_,
                      "coordinate-preserving bounded-code runtime reached a state without an exact source coordinate");
  }
  if (preserve_oracle_coordinate_) return intern_locked(*target, stepped);
  Slot& slot = store_.slots[*target];
  const Slot before = slot;
  if (slot.kind == Slot::kUnknown) {
    slot = stepped ? Slot{Slot::kExact, *stepped} : Slot{Slot::kAmbiguous, {}};
  } else if (slot.kind == Slot::kExact && !(stepped && *stepped == slot.coordinate)) {
    slot = Slot{Slot::kAmbiguous, {}};
  }
  if (slot.kind != before.kind) store_.oracle_futures[*target] = 2;
  return intern_locked(*target, std::nullopt);
}

std::optional<std::uint32_t> VirtualResidualRuntime::step(std::uint32_t state, std::uint8_t byte) const {
  if (state == root_state_ && !root_has_future_) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (coordinate_runtime_) {
    const std::optional<Coordinate> c = coordinate_locked(state);
    if (!c) return std::nullopt;
    std::optional<Coordinate> next = store_.oracle->step_coordinate(*c, byte);
    if (!next) return std::nullopt;
    return intern_coordinate_locked(*next);
  }
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return std::nullopt;
  return step_residual_locked(state, *residual, byte);
}

std::optional<std::vector<CharTransition>> VirtualResidualRuntime::transitions(std::uint32_t state) const {
  if (!handles_state(state)) return std::nullopt;
  if (state == root_state_ && !root_has_future_) return std::vector<CharTransition>();
  std::lock_guard lock(mutex_);
  std::vector<CharTransition> out;
  if (coordinate_runtime_) {
    const std::optional<Coordinate> c = coordinate_locked(state);
    if (!c) return std::nullopt;
    for (int b = 0; b < 256; ++b) {
      if (std::optional<Coordinate> next = store_.oracle->step_coordinate(*c, static_cast<std::uint8_t>(b))) {
        out.push_back(CharTransition{static_cast<std::uint8_t>(b), intern_coordinate_locked(*next)});
      }
    }
    return out;
  }
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return std::nullopt;
  std::optional<base::U8Set> bytes = store_.arena.first_bytes(*residual);
  if (!bytes) return std::nullopt;
  base::U8SetIter it = bytes->iter();
  while (std::optional<std::uint8_t> byte = it.next()) {
    if (std::optional<std::uint32_t> target = step_residual_locked(state, *residual, *byte)) {
      out.push_back(CharTransition{*byte, *target});
    }
  }
  return out;
}

std::uint8_t VirtualResidualRuntime::accepting_now(std::uint32_t state) const {
  if (state == root_state_) return 0;
  std::lock_guard lock(mutex_);
  if (coordinate_runtime_) {
    const std::optional<Coordinate> c = coordinate_locked(state);
    if (!c) return 2;
    return store_.oracle->coordinate_accepting(c->envelope, c->pattern_state) ? 1 : 0;
  }
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return 2;
  return store_.arena.nullable(*residual) ? 1 : 0;
}

const base::BitSet* VirtualResidualRuntime::finalizers(std::uint32_t state) const {
  switch (accepting_now(state)) {
    case 0:
      return &dead_;
    case 1:
      return &accepting_;
    default:
      return nullptr;
  }
}

std::optional<std::span<const std::uint32_t>> VirtualResidualRuntime::finalizer_list(std::uint32_t state) const {
  switch (accepting_now(state)) {
    case 0:
      return std::span<const std::uint32_t>();
    case 1:
      return std::span<const std::uint32_t>(accepting_list_);
    default:
      return std::nullopt;
  }
}

std::uint8_t VirtualResidualRuntime::oracle_verdict_locked(const Coordinate& coordinate) const {
  BoundedCodeIntersectionOracle& oracle = *store_.oracle;
  if (store_.boundary_table) {
    const std::uint8_t answer = oracle.has_future_with_boundary_table(coordinate, *store_.boundary_table);
    if (answer != 2) return answer;
  }
  return oracle.has_future(coordinate) ? 1 : 0;
}

std::uint8_t VirtualResidualRuntime::coordinate_future_locked(std::uint32_t state, const Coordinate& coordinate) const {
  if (auto it = store_.oracle_future_by_state.find(state); it != store_.oracle_future_by_state.end()) {
    return it->second ? 1 : 0;
  }
  if (!store_.oracle) return 2;
  const std::uint8_t verdict = oracle_verdict_locked(coordinate);
  store_.oracle_future_by_state.emplace(state, verdict == 1);
  return verdict;
}

std::uint8_t VirtualResidualRuntime::certified_oracle_future_locked(std::uint32_t state, std::uint32_t residual) const {
  if (!store_.oracle) return 2;
  if (preserve_oracle_coordinate_) {
    const std::optional<Coordinate> c = coordinate_locked(state);
    return c ? coordinate_future_locked(state, *c) : 2;
  }
  if (residual >= store_.slots.size() || store_.slots[residual].kind != Slot::kExact) return 2;
  std::uint8_t& memo = store_.oracle_futures[residual];
  if (memo == 2) memo = oracle_verdict_locked(store_.slots[residual].coordinate);
  return memo;
}

const base::BitSet* VirtualResidualRuntime::futures(std::uint32_t state) const {
  std::lock_guard lock(mutex_);
  if (coordinate_runtime_) {
    const std::optional<Coordinate> c = coordinate_locked(state);
    if (!c) return nullptr;
    switch (coordinate_future_locked(state, *c)) {
      case 0:
        return &dead_;
      case 1:
        return &live_;
      default:
        return nullptr;
    }
  }
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return nullptr;
  const std::uint8_t certified = certified_oracle_future_locked(state, *residual);
  if (certified != 2) return certified == 1 ? &live_ : &dead_;
  if (state == root_state_) return root_has_future_ ? &live_ : &dead_;
  return store_.arena.conservative_has_future(*residual) ? &live_ : &dead_;
}

Expected<std::uint8_t, std::string> VirtualResidualRuntime::exact_has_future(std::uint32_t state) const {
  std::lock_guard lock(mutex_);
  if (coordinate_runtime_) {
    const std::optional<Coordinate> c = coordinate_locked(state);
    return c ? coordinate_future_locked(state, *c) : std::uint8_t{2};
  }
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return std::uint8_t{2};
  const std::uint8_t certified = certified_oracle_future_locked(state, *residual);
  if (certified != 2) return certified;
  ResidualLivenessBudget budget{liveness_max_states_, liveness_max_transitions_, 0, 0};
  Expected<bool, std::string> live = store_.arena.has_future_with_work_budget(*residual, budget);
  if (!live) {
    const auto limit = [](const char* what, std::uint64_t max, const char* variable) {
      fail_compilation_resource_limit("dynamic residual liveness exceeded its " + std::string(what) + " budget of " +
                                          std::to_string(max) + " (raise " + variable + ")",
                                      {variable});
    };
    if (budget.transitions_used > budget.max_transitions) {
      limit("transition", budget.max_transitions, "QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_TRANSITIONS");
    }
    if (budget.states_used > budget.max_states) {
      limit("state", budget.max_states, "QUENLOR_DYNAMIC_RESIDUAL_LIVENESS_MAX_STATES");
    }
    return Unexpected(std::move(live.error()));
  }
  return std::uint8_t{*live ? std::uint8_t{1} : std::uint8_t{0}};
}

bool VirtualResidualRuntime::has_bounded_code_liveness_oracle() const {
  std::lock_guard lock(mutex_);
  return store_.oracle.has_value();
}

std::optional<BoundedCodeOracleCoordinate> VirtualResidualRuntime::oracle_coordinate(std::uint32_t state) const {
  std::lock_guard lock(mutex_);
  return coordinate_locked(state);
}

std::optional<std::uint32_t> VirtualResidualRuntime::safe_atom_length_upper_bound(std::uint32_t state,
                                                                                  std::uint32_t start,
                                                                                  const VocabPartitionDfa& atom) const {
  const std::size_t states = atom.accepting.size();
  const std::uint32_t k = atom.class_count;
  if (k < 1 || k > 256 || start >= states || atom.can_reach_accepting.size() != states) return std::nullopt;
  if (states > std::numeric_limits<std::size_t>::max() / k || states * k != atom.transitions.size()) {
    return std::nullopt;
  }
  if (atom.accepting[start] != 0) return std::nullopt;
  for (std::uint8_t c : atom.byte_to_class) {
    if (c >= k) return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  const std::optional<Coordinate> c = coordinate_locked(state);
  if (!c || !store_.oracle || store_.oracle->suffix->empty()) return std::nullopt;
  const auto* body = std::get_if<BoundedCodeEnvelopeState::Body>(&c->envelope.v);
  if (body == nullptr || body->body_state != 0) return std::nullopt;
  // The automaton must not be able to start the suffix from here.
  const std::size_t index = std::size_t{start} * k + atom.byte_to_class[(*store_.oracle->suffix)[0]];
  if (index < atom.transitions.size()) {
    const std::uint32_t target = atom.transitions[index];
    if (target < states && atom.can_reach_accepting[target] != 0) return std::nullopt;
  }
  const BoundedCodeIntersectionOracle& oracle = *store_.oracle;
  if (oracle.max < body->completed) return std::nullopt;
  const std::uint32_t bound = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(oracle.max - body->completed, std::numeric_limits<std::uint32_t>::max()));
  const SliceAtomAutomaton slice{start, atom.byte_to_class, k, atom.transitions, atom.accepting,
                                 atom.can_reach_accepting};
  const std::uint64_t key = slice_atom_key(slice);
  auto it = store_.slice_atom_body_exact_cache.find(key);
  if (it == store_.slice_atom_body_exact_cache.end()) {
    it = store_.slice_atom_body_exact_cache.emplace(key, oracle.slice_atom_is_exact_body_code(slice)).first;
  }
  if (!it->second) return std::nullopt;
  return bound;
}

std::optional<std::uint64_t> VirtualResidualRuntime::vocabulary_repeat_boundary_horizon(
    RepeatHorizonTokens tokens, VocabularyRepeatHorizonCache& cache) const {
  std::lock_guard lock(mutex_);
  if (!store_.oracle) return std::nullopt;
  return cache.horizon_for_dfa(*store_.oracle->body, tokens);
}

void VirtualResidualRuntime::set_body_boundary_future_table(std::shared_ptr<const std::vector<base::BitSet>> table) const {
  std::lock_guard lock(mutex_);
  store_.boundary_table = std::move(table);
}

std::optional<bool> VirtualResidualRuntime::oracle_language_finite() const {
  std::lock_guard lock(mutex_);
  return store_.oracle_language_finite;
}

std::uint32_t VirtualResidualRuntime::arena_size() const {
  std::lock_guard lock(mutex_);
  return store_.arena.size();
}

std::size_t VirtualResidualRuntime::created_state_count() const {
  std::lock_guard lock(mutex_);
  return store_.residual_by_state.size() + store_.state_by_oracle_coordinate.size() -
         (store_.state_by_oracle_coordinate.empty() ? 0 : 1);
}

}  // namespace quenlor::lexer

// The residual runtime's queries: stepping and interning residual states,
// transitions, acceptance, futures and exact liveness. See
// residual_runtime.h for what a state stands for and the lock order.
#include "quenlor/lexer/residual_runtime.h"

#include <chrono>
#include <cstdio>

#include "automata/lexer/switches.h"
#include "quenlor/lexer/tokenizer.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kNoState = 0xFFFFFFFF;

BitSet one_terminal(std::uint32_t terminal, std::uint32_t terminal_count) {
  BitSet set(terminal_count);
  set.set(terminal);
  return set;
}

}  // namespace

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::create(
    const Expr& expr, std::uint32_t runtime_index, std::uint32_t terminal, std::uint32_t terminal_count,
    std::uint32_t physical_state_count, std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> owners) {
  if (terminal >= terminal_count || root_state >= physical_state_count || !allocator || !owners) return nullptr;
  if (owners->owner_index(root_state) != runtime_index) return nullptr;
  const bool profile = profile_dynamic_residual();
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::pair<ResidualArena, std::uint32_t>> compiled = ResidualArena::from_expr(expr);
  if (!compiled) return nullptr;
  auto& [arena, root] = *compiled;
  if (profile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "[quenlor/profile][dynamic_residual_new] terminal=%u preserve_coordinate=false arena_states=%u "
                 "arena_ms=%.3f oracle=false oracle_ms=0.000\n",
                 terminal, arena.size(), ms);
  }
  const std::uint8_t cached = arena.cached_nonempty(root);
  const bool root_has_future = cached != 2 ? cached == 1 : arena.has_nonempty_fast(root) != 0;
  return std::make_shared<VirtualResidualRuntime>(std::move(arena), root, runtime_index, terminal, terminal_count,
                                                  physical_state_count, root_state, root_has_future,
                                                  std::move(allocator), std::move(owners));
}

VirtualResidualRuntime::VirtualResidualRuntime(ResidualArena arena, std::uint32_t root, std::uint32_t runtime_index,
                                               std::uint32_t terminal, std::uint32_t terminal_count,
                                               std::uint32_t physical_state_count, std::uint32_t root_state,
                                               bool root_has_future, std::shared_ptr<VirtualStateAllocator> allocator,
                                               std::shared_ptr<VirtualRuntimeStateOwners> owners)
    : runtime_index_(runtime_index),
      terminal_(terminal),
      physical_state_count_(physical_state_count),
      root_state_(root_state),
      root_has_future_(root_has_future),
      allocator_(std::move(allocator)),
      owners_(std::move(owners)),
      accepting_(one_terminal(terminal, terminal_count)),
      live_(one_terminal(terminal, terminal_count)),
      dead_(terminal_count),
      accepting_list_{terminal},
      store_{std::move(arena), root, {}, {}} {}

std::optional<std::uint32_t> VirtualResidualRuntime::residual_locked(std::uint32_t state) const {
  if (state == root_state_) return store_.root;
  auto it = store_.residual_by_state.find(state);
  if (it == store_.residual_by_state.end()) return std::nullopt;
  return it->second;
}

std::uint32_t VirtualResidualRuntime::intern_locked(std::uint32_t residual) const {
  std::vector<std::uint32_t>& by_residual = store_.state_by_residual;
  if (residual >= by_residual.size()) by_residual.resize(std::size_t{residual} + 1, kNoState);
  if (by_residual[residual] != kNoState) return by_residual[residual];
  // Nothing is recorded unless the allocation succeeds, so a stop here
  // leaves the store as it was.
  const std::uint32_t state = allocate_virtual_state(*allocator_, *owners_, runtime_index_, kResidualStateIdMessages);
  store_.residual_by_state.emplace(state, residual);
  by_residual[residual] = state;
  return state;
}

std::optional<std::uint32_t> VirtualResidualRuntime::step_residual_locked(std::uint32_t residual,
                                                                          std::uint8_t byte) const {
  std::optional<std::uint32_t> target = store_.arena.step(residual, byte);
  if (!target || *target == RESIDUAL_EMPTY) return std::nullopt;
  return intern_locked(*target);
}

std::optional<std::uint32_t> VirtualResidualRuntime::step(std::uint32_t state, std::uint8_t byte) const {
  if (state == root_state_ && !root_has_future_) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return std::nullopt;
  return step_residual_locked(*residual, byte);
}

std::optional<std::vector<CharTransition>> VirtualResidualRuntime::transitions(std::uint32_t state) const {
  if (!handles_state(state)) return std::nullopt;
  if (state == root_state_ && !root_has_future_) return std::vector<CharTransition>();
  std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return std::nullopt;
  std::optional<U8Set> bytes = store_.arena.first_bytes(*residual);
  if (!bytes) return std::nullopt;
  std::vector<CharTransition> out;
  U8SetIter it = bytes->iter();
  while (std::optional<std::uint8_t> byte = it.next()) {
    if (std::optional<std::uint32_t> target = step_residual_locked(*residual, *byte)) {
      out.push_back(CharTransition{*byte, *target});
    }
  }
  return out;
}

std::uint8_t VirtualResidualRuntime::accepting_now(std::uint32_t state) const {
  if (state == root_state_) return 0;
  std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return 2;
  return store_.arena.nullable(*residual) ? 1 : 0;
}

const BitSet* VirtualResidualRuntime::finalizers(std::uint32_t state) const {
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

const BitSet* VirtualResidualRuntime::futures(std::uint32_t state) const {
  if (state == root_state_) return root_has_future_ ? &live_ : &dead_;
  std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return nullptr;
  return store_.arena.conservative_has_future(*residual) ? &live_ : &dead_;
}

Expected<std::uint8_t, std::string> VirtualResidualRuntime::exact_has_future(std::uint32_t state) const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> residual = residual_locked(state);
  if (!residual) return std::uint8_t{2};
  ResidualLivenessBudget budget{kResidualLivenessMaxStates, kResidualLivenessMaxTransitions, 0, 0};
  Expected<bool, std::string> live = store_.arena.has_future_with_work_budget(*residual, budget);
  if (!live) return Unexpected(std::move(live.error()));
  return std::uint8_t{*live ? std::uint8_t{1} : std::uint8_t{0}};
}

std::uint32_t VirtualResidualRuntime::arena_size() const {
  std::lock_guard lock(mutex_);
  return store_.arena.size();
}

std::size_t VirtualResidualRuntime::created_state_count() const {
  std::lock_guard lock(mutex_);
  return store_.residual_by_state.size();
}

}  // namespace quenlor::lexer

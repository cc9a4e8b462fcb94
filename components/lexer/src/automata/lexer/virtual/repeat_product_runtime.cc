// The repeat-intersection runtime: lazy product states, the future
// requirement table and the finite mask projection; see repeat_runtimes.h.
#include <algorithm>
#include <array>
#include <deque>
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kDeadStep = 0xFFFFFFFF;
constexpr std::size_t kMaxBodyPairs = 65536;
constexpr std::uint32_t kMaxMaskStates = 0x40000;

struct BodyStep {
  std::uint32_t next;
  bool completes;
};

// One byte inside a body word. Completion wins over continuing: a word ends
// as soon as it can, which is the only choice for a prefix-free base.
std::optional<BodyStep> body_step(const DFA& base, std::uint32_t state, std::uint8_t byte) {
  if (state >= base.num_states()) return std::nullopt;
  std::optional<std::uint32_t> target = base.step(state, byte);
  if (!target || *target >= base.num_states()) return std::nullopt;
  const DFAState& t = base.states()[*target];
  if (t.finalizers.contains(0)) return BodyStep{0, true};
  if (t.possible_future_group_ids.contains(0)) return BodyStep{*target, false};
  return std::nullopt;
}

// Inserts (x, y) into an antichain under the componentwise order; true when
// it changed.
bool antichain_insert(std::vector<std::pair<std::uint32_t, std::uint32_t>>& list, std::uint32_t x, std::uint32_t y) {
  for (const auto& [x2, y2] : list) {
    if (x2 <= x && y2 <= y) return false;
  }
  std::erase_if(list, [&](const auto& e) { return e.first >= x && e.second >= y; });
  list.emplace_back(x, y);
  return true;
}

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

bool same_spec(const VirtualBoundedRepeatSpec& a, const VirtualBoundedRepeatSpec& b) {
  return a.min == b.min && a.min != 0 && a.max == b.max && a.base_dfa == b.base_dfa;
}

}  // namespace

bool VirtualBinaryRepeatIntersectionRuntime::identical_specs() const { return same_spec(left_, right_); }

std::optional<std::pair<FutureRequirements, std::uint32_t>>
VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(const DFA& left, const DFA& right) {
  const std::size_t nl = left.num_states();
  const std::size_t nr = right.num_states();
  if (nl == 0 || nr == 0 || nl > kMaxBodyPairs / nr) return std::nullopt;
  const std::size_t pairs = nl * nr;
  struct Edge {
    std::uint32_t target;
    std::uint8_t left_completes;
    std::uint8_t right_completes;
    bool operator==(const Edge&) const = default;
  };
  std::vector<std::vector<Edge>> edges(pairs);
  for (std::size_t u = 0; u < pairs; ++u) {
    const auto l = static_cast<std::uint32_t>(u / nr);
    const auto r = static_cast<std::uint32_t>(u % nr);
    for (unsigned b = 0; b < 256; ++b) {
      const std::optional<BodyStep> ls = body_step(left, l, static_cast<std::uint8_t>(b));
      if (!ls) continue;
      const std::optional<BodyStep> rs = body_step(right, r, static_cast<std::uint8_t>(b));
      if (!rs) continue;
      const Edge e{static_cast<std::uint32_t>(ls->next * nr + rs->next), ls->completes, rs->completes};
      if (std::find(edges[u].begin(), edges[u].end(), e) == edges[u].end()) edges[u].push_back(e);
    }
  }
  FutureRequirements lists(pairs);
  for (bool changed = true; changed;) {
    changed = false;
    const FutureRequirements before = lists;
    for (std::size_t u = 0; u < pairs; ++u) {
      for (const Edge& e : edges[u]) {
        if (e.target == 0) changed |= antichain_insert(lists[u], e.left_completes, e.right_completes);
        for (const auto& [x, y] : before[e.target]) {
          if (x > std::numeric_limits<std::uint32_t>::max() - e.left_completes ||
              y > std::numeric_limits<std::uint32_t>::max() - e.right_completes) {
            return std::nullopt;
          }
          changed |= antichain_insert(lists[u], x + e.left_completes, y + e.right_completes);
        }
      }
    }
  }
  std::uint32_t cap = 0;
  for (auto& list : lists) {
    std::sort(list.begin(), list.end());
    for (const auto& [x, y] : list) cap = std::max({cap, x, y});
  }
  return std::pair(std::move(lists), cap);
}

std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime> VirtualBinaryRepeatIntersectionRuntime::create(
    const VirtualBinaryRepeatIntersectionDescriptor& descriptor, std::uint32_t runtime_index, std::uint32_t terminal,
    std::uint32_t num_terminals, std::uint32_t physical_state_count, std::uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners) {
  const VirtualBoundedRepeatSpec& left = descriptor.left;
  const VirtualBoundedRepeatSpec& right = descriptor.right;
  if (descriptor.byte_support.is_empty() || root_state >= physical_state_count || terminal >= num_terminals) {
    return nullptr;
  }
  if (allocator == nullptr || owners == nullptr || owners->owner_index(root_state) != runtime_index) return nullptr;
  if (physical_state_count >= VIRTUAL_STATE_ID_LIMIT || left.min > left.max || right.min > right.max) return nullptr;
  for (const VirtualBoundedRepeatSpec* spec : {&left, &right}) {
    if (spec->base_dfa == nullptr || spec->base_dfa->num_states() == 0 ||
        !spec->base_dfa->states()[0].possible_future_group_ids.contains(0)) {
      return nullptr;
    }
  }
  const bool identical = same_spec(left, right);
  if (left.min != 0 ? !identical : (right.min != 0 && !identical)) return nullptr;
  auto requirements = compute_future_requirements(*left.base_dfa, *right.base_dfa);
  if (!requirements) return nullptr;
  auto runtime = std::make_shared<VirtualBinaryRepeatIntersectionRuntime>();
  runtime->runtime_index_ = runtime_index;
  runtime->left_ = left;
  runtime->right_ = right;
  runtime->byte_support_ = descriptor.byte_support;
  runtime->terminal_ = terminal;
  runtime->physical_state_count_ = physical_state_count;
  runtime->root_state_ = root_state;
  runtime->allocator_ = std::move(allocator);
  runtime->owners_ = std::move(owners);
  runtime->accepting_ = base::BitSet(num_terminals);
  runtime->accepting_.set(terminal);
  runtime->live_ = runtime->accepting_;
  runtime->dead_ = base::BitSet(num_terminals);
  runtime->accepting_list_ = {terminal};
  runtime->future_requirements_ = std::make_shared<const FutureRequirements>(std::move(requirements->first));
  runtime->future_requirement_cap_ = requirements->second;
  return runtime;
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::step_residual(const ProductResidual& residual,
                                                                                     std::uint8_t byte) const {
  ProductResidual next = residual;
  if (residual.left.completed >= left_.max) return std::nullopt;
  const std::optional<BodyStep> l = body_step(*left_.base_dfa, residual.left.body_state, byte);
  if (!l) return std::nullopt;
  next.left = {residual.left.completed + (l->completes ? 1u : 0u), l->next};
  if (residual.right.completed >= right_.max) return std::nullopt;
  const std::optional<BodyStep> r = body_step(*right_.base_dfa, residual.right.body_state, byte);
  if (!r) return std::nullopt;
  next.right = {residual.right.completed + (r->completes ? 1u : 0u), r->next};
  return next;
}

bool VirtualBinaryRepeatIntersectionRuntime::residual_has_future(const ProductResidual& residual) const {
  if (identical_specs()) {
    if (residual.left != residual.right || residual.left.completed >= left_.max) return false;
    const std::uint32_t s = residual.left.body_state;
    return s == 0 ||
           (s < left_.base_dfa->num_states() && left_.base_dfa->states()[s].possible_future_group_ids.contains(0));
  }
  const std::uint64_t nr = right_.base_dfa->num_states();
  const std::uint64_t pair = std::uint64_t{residual.left.body_state} * nr + residual.right.body_state;
  if (pair >= future_requirements_->size()) return false;
  const std::uint32_t left_room = saturating_sub(left_.max, residual.left.completed);
  const std::uint32_t right_room = saturating_sub(right_.max, residual.right.completed);
  for (const auto& [x, y] : (*future_requirements_)[pair]) {
    if (x <= left_room && y <= right_room) return true;
  }
  return false;
}

bool VirtualBinaryRepeatIntersectionRuntime::residual_accepts(const ProductResidual& r) const {
  return r.left.body_state == 0 && r.right.body_state == 0 && r.left.completed >= left_.min &&
         r.right.completed >= right_.min;
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::residual_for_state_locked(
    const LazyProductStore& store, std::uint32_t state) const {
  if (state == root_state_) return ProductResidual{};
  const auto it = store.state_index.find(state);
  if (it == store.state_index.end()) return std::nullopt;
  return store.states[it->second];
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::residual_for_state(std::uint32_t state) const {
  std::lock_guard lock(store_mutex_);
  return residual_for_state_locked(store_, state);
}

std::size_t VirtualBinaryRepeatIntersectionRuntime::lazy_state_count() const {
  std::lock_guard lock(store_mutex_);
  return store_.states.size();
}

std::optional<std::uint32_t> VirtualBinaryRepeatIntersectionRuntime::step_locked(LazyProductStore& store,
                                                                                std::uint32_t state,
                                                                                const ProductResidual& residual,
                                                                                std::uint8_t byte) const {
  CachedSteps* cached = nullptr;
  if (state == root_state_) {
    cached = &store.root_transitions;
  } else {
    const auto it = store.state_index.find(state);
    if (it == store.state_index.end()) return std::nullopt;
    cached = &store.transitions[it->second];
  }
  for (const auto& [b, target] : *cached) {
    if (b == byte) return target == kDeadStep ? std::nullopt : std::optional(target);
  }
  std::uint32_t target = kDeadStep;
  if (std::optional<ProductResidual> next = step_residual(residual, byte)) {
    if (*next == ProductResidual{}) {
      target = root_state_;
    } else if (const auto found = store.state_by_residual.find(*next); found != store.state_by_residual.end()) {
      target = found->second;
    } else if (store.states.size() < std::numeric_limits<std::uint32_t>::max()) {
      // May raise (cap, id space) before anything is recorded.
      target = allocate_virtual_state(*allocator_, *owners_, runtime_index_, kRepeatStateIdMessages);
      const auto index = static_cast<std::uint32_t>(store.states.size());
      store.states.push_back(*next);
      store.transitions.emplace_back();
      store.state_by_residual.emplace(*next, target);
      store.state_index.emplace(target, index);
      // The vector may have moved the list `cached` points into.
      if (state != root_state_) cached = &store.transitions[store.state_index.at(state)];
    }
  }
  cached->emplace_back(byte, target);
  return target == kDeadStep ? std::nullopt : std::optional(target);
}

std::optional<std::uint32_t> VirtualBinaryRepeatIntersectionRuntime::step(std::uint32_t state,
                                                                         std::uint8_t byte) const {
  std::lock_guard lock(store_mutex_);
  const std::optional<ProductResidual> residual = residual_for_state_locked(store_, state);
  if (!residual) return std::nullopt;
  return step_locked(store_, state, *residual, byte);
}

std::optional<std::vector<CharTransition>> VirtualBinaryRepeatIntersectionRuntime::transitions(
    std::uint32_t state) const {
  if (!handles_state(state)) return std::nullopt;
  std::lock_guard lock(store_mutex_);
  const std::optional<ProductResidual> residual = residual_for_state_locked(store_, state);
  if (!residual) return std::nullopt;
  std::vector<CharTransition> out;
  base::U8SetIter it = byte_support_.iter();
  while (std::optional<std::uint8_t> b = it.next()) {
    if (std::optional<std::uint32_t> t = step_locked(store_, state, *residual, *b)) out.push_back({*b, *t});
  }
  return out;
}

std::pair<std::uint8_t, bool> VirtualBinaryRepeatIntersectionRuntime::observation(std::uint32_t state) const {
  std::lock_guard lock(store_mutex_);
  const std::optional<ProductResidual> residual = residual_for_state_locked(store_, state);
  if (!residual) return {2, false};
  const bool accepts = state != root_state_ && residual_accepts(*residual);
  return {accepts ? 1 : 0, residual_has_future(*residual)};
}

const base::BitSet* VirtualBinaryRepeatIntersectionRuntime::finalizers(std::uint32_t state) const {
  const auto [accepting, live] = observation(state);
  if (accepting == 2) return nullptr;
  return accepting == 1 ? &accepting_ : &dead_;
}

std::optional<std::span<const std::uint32_t>> VirtualBinaryRepeatIntersectionRuntime::finalizer_list(
    std::uint32_t state) const {
  const auto [accepting, live] = observation(state);
  if (accepting == 2) return std::nullopt;
  if (accepting == 1) return std::span<const std::uint32_t>(accepting_list_);
  return std::span<const std::uint32_t>();
}

const base::BitSet* VirtualBinaryRepeatIntersectionRuntime::futures(std::uint32_t state) const {
  const auto [accepting, live] = observation(state);
  if (accepting == 2) return nullptr;
  return live ? &live_ : &dead_;
}

std::optional<MaskRepeatResidual> VirtualBinaryRepeatIntersectionRuntime::step_mask_component(
    const DFA& base, const MaskRepeatResidual& residual, std::uint32_t far, std::uint32_t lower_far,
    std::uint8_t byte) {
  if (residual.remaining == 0) return std::nullopt;
  const std::optional<BodyStep> s = body_step(base, residual.body_state, byte);
  if (!s) return std::nullopt;
  MaskRepeatResidual next = residual;
  next.body_state = s->next;
  if (s->completes) {
    if (next.required != 0 && next.required != lower_far) --next.required;
    if (next.remaining != far) --next.remaining;
  }
  return next;
}

std::array<std::uint8_t, 256> VirtualBinaryRepeatIntersectionRuntime::body_byte_representatives() const {
  std::array<std::uint8_t, 256> out;
  for (std::size_t b = 0; b < out.size(); ++b) out[b] = static_cast<std::uint8_t>(b);
  const std::array<const DFA*, 2> bases{left_.base_dfa.get(), right_.base_dfa.get()};
  if (bases[0] == nullptr || bases[1] == nullptr || bases[0]->num_states() + bases[1]->num_states() > 4096) {
    return out;
  }
  // A byte's signature: its body step from every state of either body.
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint8_t> first_of;
  base::U8SetIter it = byte_support_.iter();
  while (std::optional<std::uint8_t> b = it.next()) {
    std::vector<std::uint64_t> signature;
    for (const DFA* base : bases) {
      for (std::uint32_t state = 0; state < base->num_states(); ++state) {
        const std::optional<BodyStep> step = body_step(*base, state, *b);
        signature.push_back(step ? (std::uint64_t{step->next} << 1 | (step->completes ? 1 : 0)) : ~std::uint64_t{0});
      }
    }
    out[*b] = first_of.emplace(std::move(signature), *b).first->second;
  }
  return out;
}

std::optional<VirtualBinaryRepeatIntersectionMaskProjection>
VirtualBinaryRepeatIntersectionRuntime::build_mask_projection(
    const std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>& runtime, std::uint64_t horizon,
    DFA& mask_dfa, std::uint32_t num_terminals) {
  const VirtualBinaryRepeatIntersectionRuntime& rt = *runtime;
  if (mask_dfa.num_states() < rt.physical_state_count_) return std::nullopt;
  if (horizon >= 0xFFFFFFFFu) return std::nullopt;
  const bool identical = rt.identical_specs();
  const auto lower_far = static_cast<std::uint32_t>(horizon + 1);
  const std::uint64_t far64 = identical ? horizon + 1 : std::uint64_t{rt.future_requirement_cap_} + horizon;
  if (far64 > 0xFFFFFFFFu) return std::nullopt;
  const auto far = static_cast<std::uint32_t>(far64);

  auto map = std::make_shared<absl::flat_hash_map<MaskProductResidual, std::uint32_t>>();
  std::deque<std::pair<MaskProductResidual, std::uint32_t>> queue;
  const auto add = [&](const MaskProductResidual& r) {
    if (map->contains(r)) return;
    const std::uint32_t id = mask_dfa.add_state();
    map->emplace(r, id);
    queue.emplace_back(r, id);
  };
  const auto side = [&](const VirtualBoundedRepeatSpec& spec, std::uint32_t completed) {
    return MaskRepeatResidual{std::min(saturating_sub(spec.min, completed), lower_far),
                              std::min(saturating_sub(spec.max, completed), far), 0};
  };
  if (identical) {
    if (mask_dfa.num_states() + 2 * std::uint64_t{lower_far} + 3 > kMaxMaskStates) return std::nullopt;
    std::vector<std::uint32_t> seeds{0};
    for (std::uint64_t o = 0; o <= lower_far; ++o) {
      seeds.push_back(saturating_sub(rt.left_.min, static_cast<std::uint32_t>(o)));
      seeds.push_back(saturating_sub(rt.left_.max, static_cast<std::uint32_t>(o)));
    }
    for (const std::uint32_t k : seeds) add({side(rt.left_, k), side(rt.right_, k)});
  } else {
    if (rt.left_.min != 0 || rt.right_.min != 0) return std::nullopt;
    const std::uint64_t seeds = (std::uint64_t{far} + 1) * (std::uint64_t{far} + 1);
    if (mask_dfa.num_states() + seeds > kMaxMaskStates) return std::nullopt;
    for (std::uint32_t u = 0; u <= far; ++u) {
      for (std::uint32_t i = 0; i <= far; ++i) add({{0, u, 0}, {0, i, 0}});
    }
  }
  // Bytes of one class step every residual alike: a state's row steps the
  // lowest byte of each class and copies its target to the others, in
  // ascending byte order, so states are numbered as when every byte steps.
  const std::array<std::uint8_t, 256> representative = rt.body_byte_representatives();
  std::array<std::uint32_t, 256> class_target{};
  while (!queue.empty()) {
    const auto [r, id] = queue.front();
    queue.pop_front();
    base::BitSet finals(num_terminals);
    base::BitSet futures(num_terminals);
    if (rt.terminal_ < num_terminals) {
      if (r.left.required == 0 && r.right.required == 0 && r.left.body_state == 0 && r.right.body_state == 0) {
        finals.set(rt.terminal_);
      }
      if (identical && r.left == r.right && r.left.remaining != 0) futures.set(rt.terminal_);
    }
    mask_dfa.overwrite_state_metadata(id, std::move(finals), std::move(futures));
    std::vector<CharTransition> row;
    base::U8SetIter it = rt.byte_support_.iter();
    while (std::optional<std::uint8_t> b = it.next()) {
      const std::uint8_t first = representative[*b];
      if (first == *b) {
        class_target[first] = kDeadStep;
        const auto l = step_mask_component(*rt.left_.base_dfa, r.left, far, lower_far, *b);
        const auto rr = l ? step_mask_component(*rt.right_.base_dfa, r.right, far, lower_far, *b) : std::nullopt;
        if (l && rr) {
          const MaskProductResidual next{*l, *rr};
          auto found = map->find(next);
          if (found != map->end()) {
            class_target[first] = found->second;
          } else {
            if (mask_dfa.num_states() > kMaxMaskStates - 1) return std::nullopt;
            add(next);
            class_target[first] = map->at(next);
          }
        }
      }
      if (class_target[first] != kDeadStep) row.push_back({*b, class_target[first]});
    }
    mask_dfa.set_transitions_from_sorted_entries(id, std::move(row));
  }
  // The root is a physical state and projects to itself: it steps like the
  // mask state of the all-zero residual.
  const std::uint32_t zero = map->at({side(rt.left_, 0), side(rt.right_, 0)});
  const std::vector<CharTransition> root_row(mask_dfa.transitions(zero).begin(), mask_dfa.transitions(zero).end());
  mask_dfa.set_transitions_from_sorted_entries(rt.root_state_, root_row);
  if (identical) {
    base::BitSet root_futures = mask_dfa.states()[zero].possible_future_group_ids;
    mask_dfa.overwrite_state_metadata(rt.root_state_, base::BitSet(num_terminals), std::move(root_futures));
  } else {
    mask_dfa.recompute_possible_futures();
  }
  return VirtualBinaryRepeatIntersectionMaskProjection(runtime, far, lower_far, std::move(map));
}

std::optional<std::uint32_t> VirtualBinaryRepeatIntersectionMaskProjection::project(std::uint32_t state) const {
  if (state < runtime_->physical_state_count()) return state;
  const std::optional<ProductResidual> r = runtime_->residual_for_state(state);
  if (!r) return std::nullopt;
  const auto side = [&](const VirtualBoundedRepeatSpec& spec, const RepeatResidual& s) {
    return MaskRepeatResidual{std::min(saturating_sub(spec.min, s.completed), lower_far_),
                              std::min(saturating_sub(spec.max, s.completed), far_), s.body_state};
  };
  const MaskProductResidual key{side(runtime_->left(), r->left), side(runtime_->right(), r->right)};
  const auto it = mask_state_by_residual_->find(key);
  if (it == mask_state_by_residual_->end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint8_t> VirtualBinaryRepeatIntersectionMaskProjection::observation_descriptor() const {
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const VirtualBinaryRepeatIntersectionRuntime& rt = *runtime_;
  for (const std::uint32_t v : {far_, lower_far_, rt.terminal(), rt.physical_state_count(), rt.root_state(),
                                rt.left().min, rt.left().max, rt.right().min, rt.right().max}) {
    put(v, 4);
  }
  std::vector<std::pair<MaskProductResidual, std::uint32_t>> entries(mask_state_by_residual_->begin(),
                                                                     mask_state_by_residual_->end());
  std::sort(entries.begin(), entries.end());
  put(entries.size(), 8);
  for (const auto& [r, id] : entries) {
    for (const std::uint32_t v : {r.left.required, r.left.remaining, r.left.body_state, r.right.required,
                                  r.right.remaining, r.right.body_state, id}) {
      put(v, 4);
    }
  }
  return out;
}

}  // namespace quenlor::lexer

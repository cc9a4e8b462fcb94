// Product operands and the record behind every product state: component
// flags and dead states, the tuple store and the tuple-to-state lookup.
//
// A tuple lists (coordinate, component state) for the live coordinates in
// ascending coordinate order; two tuples are the same product state exactly
// when their pair lists are equal. The fingerprinted lookup keeps that
// exactness: a 64-bit fingerprint probe is confirmed against the one stored
// copy of the tuple, and tuples whose fingerprint is taken go to an exact
// collision map.
#include <string>

#include "quenlor/base/reaching.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/table_growth.h"
#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/compile/product/product.h"

namespace quenlor::lexer {
namespace {

bool is_binary_pair(const ProductTuple& tuple) {
  return tuple.size() == 2 && tuple[0].first == 0 && tuple[1].first == 1;
}

// The grid index of a [(0, l), (1, r)] tuple when it lies inside `cells`.
std::optional<std::size_t> dense_index(const ProductStateLookup::DenseBinary& dense, const ProductTuple& tuple) {
  if (!is_binary_pair(tuple)) return std::nullopt;
  const std::uint64_t l = tuple[0].second, r = tuple[1].second;
  if (dense.right_states != 0 && l > UINT64_MAX / dense.right_states) return std::nullopt;
  const std::uint64_t row = l * dense.right_states;
  if (r > UINT64_MAX - row) return std::nullopt;
  const std::uint64_t index = row + r;
  if (index >= dense.cells.size()) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

std::optional<std::uint32_t> explicit_dead_sink_state(const DFA& dfa) {
  const auto states = dfa.states();
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (!states[s].finalizers.is_empty()) continue;
    if (states[s].transitions.size() != 256) continue;
    bool loops = true;
    for (const CharTransition& t : states[s].transitions) loops = loops && t.target == s;
    if (loops) return s;
  }
  return std::nullopt;
}

ProductComponent ProductComponent::fixed_sequence(std::vector<base::U8Set> sets) {
  std::vector<bool> live(sets.size() + 1, true);
  for (std::size_t i = sets.size(); i-- > 0;) live[i] = live[i + 1] && !sets[i].is_empty();
  return ProductComponent(FixedSequence{std::make_shared<const std::vector<base::U8Set>>(std::move(sets)),
                                        std::make_shared<const std::vector<bool>>(std::move(live))});
}

const DFA* ProductComponent::dfa_backing() const {
  if (const auto* d = std::get_if<Dfa>(&node_)) return d->dfa.get();
  if (const auto* l = std::get_if<LazyZeroMinRepeatSuffix>(&node_)) return l->dfa.get();
  return nullptr;
}

const std::shared_ptr<const DFA>& ProductComponent::backing_dfa_ptr() const {
  if (const auto* d = std::get_if<Dfa>(&node_)) return d->dfa;
  if (const auto* l = std::get_if<LazyZeroMinRepeatSuffix>(&node_)) return l->dfa;
  fail_internal_invariant("product component is not backed by a DFA");
}

const DFA& ProductComponent::backing_dfa() const { return *backing_dfa_ptr(); }

std::uint64_t ProductComponent::cost_states() const {
  if (const DFA* dfa = dfa_backing()) return dfa->num_states();
  if (const auto* seq = std::get_if<FixedSequence>(&node_)) return seq->sets->size() + 1;
  return std::get<VirtualRepeat>(node_).body->num_states();
}

std::uint64_t ProductComponent::cost_transitions() const {
  if (const DFA* dfa = dfa_backing()) return dfa->transition_count();
  if (const auto* seq = std::get_if<FixedSequence>(&node_)) {
    std::uint64_t bytes = 0;
    for (const base::U8Set& set : *seq->sets) bytes += static_cast<std::uint64_t>(set.count());
    return bytes;
  }
  return std::get<VirtualRepeat>(node_).body->transition_count();
}

std::optional<std::uint32_t> ProductComponent::dead_state() const {
  if (const DFA* dfa = dfa_backing()) return explicit_dead_sink_state(*dfa);
  if (const auto* repeat = std::get_if<VirtualRepeat>(&node_)) return explicit_dead_sink_state(*repeat->body);
  return std::nullopt;
}

std::shared_ptr<const DFA> ProductComponent::terminal_residual_dfa_arc() const {
  if (dfa_backing()) return backing_dfa_ptr();
  const auto* seq = std::get_if<FixedSequence>(&node_);
  if (!seq) return nullptr;
  const std::vector<base::U8Set>& sets = *seq->sets;
  base::U8Set alphabet;
  for (const base::U8Set& set : sets) alphabet.union_with(set);
  DFA dfa = fixed_sequence_chain(sets, alphabet);
  mark_state_accepting(dfa, static_cast<std::uint32_t>(sets.size()));
  dfa.recompute_possible_futures();
  return std::make_shared<const DFA>(std::move(dfa));
}

std::pair<bool, bool> product_component_state_flags(const ProductComponent& component, std::uint32_t state) {
  if (const DFA* dfa = component.dfa_backing()) {
    QUENLOR_INVARIANT(state < dfa->num_states(), "product component state " + std::to_string(state) + " out of range");
    const DFAState& s = dfa->states()[state];
    return {bit0(s.finalizers), bit0(s.possible_future_group_ids)};
  }
  if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&component.node())) {
    const std::size_t n = seq->sets->size();
    if (state < n) return {false, (*seq->live)[state]};
    if (state == n) return {true, false};
    return {false, false};
  }
  const auto& repeat = std::get<ProductComponent::VirtualRepeat>(component.node());
  const std::uint32_t body_states = repeat.body->num_states();
  QUENLOR_INVARIANT(body_states > 0, "virtual repeat body has no state");
  const std::uint32_t copy = state / body_states;
  return {state % body_states == 0 && copy >= repeat.min, copy < repeat.max};
}

std::optional<DFA> product_component_mapping_dfa(const ProductComponent& component, const AutomatonSettings& settings) {
  if (const DFA* dfa = component.dfa_backing()) return *dfa;
  if (const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&component.node())) {
    return build_bounded_repeat_dfa_from_base(*repeat->body, repeat->min, repeat->max, settings);
  }
  return std::nullopt;
}

DFA fixed_sequence_chain(std::span<const base::U8Set> sets, const base::U8Set& alphabet) {
  DFA dfa(static_cast<std::uint32_t>(sets.size() + 1));
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, alphabet);
  for (std::uint32_t i = 0; i < sets.size(); ++i) {
    std::vector<CharTransition> entries;
    for (std::uint8_t b : sets[i].to_vec()) entries.push_back({b, i + 1});
    dfa.set_transitions_from_sorted_entries(i, std::move(entries));
  }
  return dfa;
}

void mark_state_accepting(DFA& dfa, std::uint32_t state) {
  QUENLOR_INVARIANT(state < dfa.num_states(), "accepting state " + std::to_string(state) + " out of range");
  dfa.ensure_group_capacity(1);
  base::BitSet finalizers = dfa.states()[state].finalizers;
  base::BitSet futures = dfa.states()[state].possible_future_group_ids;
  if (finalizers.len() > 0) finalizers.set(0);
  if (futures.len() > 0) futures.set(0);
  dfa.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
}

std::vector<bool> productive_dfa_states(const DFA& dfa) {
  const auto states = dfa.states();
  std::vector<bool> accepting(states.size());
  for (std::size_t s = 0; s < states.size(); ++s) accepting[s] = !states[s].finalizers.is_empty();
  return base::nodes_reaching(states.size(), std::move(accepting), [&](std::size_t s, auto&& visit) {
    for (const CharTransition& t : states[s].transitions) {
      if (t.target < states.size()) visit(t.target);
    }
  });
}

std::uint64_t product_tuple_fingerprint(const ProductTuple& tuple) {
  std::uint64_t h = kProductTupleFingerprintSeed;
  for (const auto& [c, s] : tuple) h = fold_product_tuple_fingerprint(h, c, s);
  return h;
}

std::size_t ProductStateTuples::size() const {
  if (const auto* general = std::get_if<General>(&form_)) return general->tuples.size();
  return std::get<BinaryPairs>(form_).pairs.size();
}

ProductTuple ProductStateTuples::tuple(std::uint32_t id) const {
  QUENLOR_INVARIANT(id < size(), "product state " + std::to_string(id) + " has no tuple");
  if (const auto* general = std::get_if<General>(&form_)) return general->tuples[id];
  const auto& [l, r] = std::get<BinaryPairs>(form_).pairs[id];
  return ProductTuple{{0, l}, {1, r}};
}

void ProductStateTuples::push(ProductTuple tuple) {
  if (auto* binary = std::get_if<BinaryPairs>(&form_)) {
    if (is_binary_pair(tuple)) {
      binary->pairs.emplace_back(tuple[0].second, tuple[1].second);
      return;
    }
    General general;
    general.tuples.reserve(binary->pairs.size() + 1);
    for (const auto& [l, r] : binary->pairs) general.tuples.push_back(ProductTuple{{0, l}, {1, r}});
    form_ = std::move(general);
  }
  std::get<General>(form_).tuples.push_back(std::move(tuple));
}

std::optional<std::uint32_t> ProductStateLookup::get(const ProductTuple& tuple) const {
  auto find = [&tuple](const Map& map) -> std::optional<std::uint32_t> {
    if (map.empty()) return std::nullopt;
    auto it = map.find(tuple);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  if (const auto* exact = std::get_if<Exact>(&form_)) return find(exact->map);
  if (const auto* fp = std::get_if<Fingerprinted>(&form_)) {
    if (auto it = fp->fingerprints.find(product_tuple_fingerprint(tuple)); it != fp->fingerprints.end()) {
      QUENLOR_INVARIANT(it->second < fp->canonical_tuples.size(), "fingerprint lookup retains canonical tuples");
      if (fp->canonical_tuples[it->second] == tuple) return it->second;
    }
    return find(fp->collisions);
  }
  const auto& dense = std::get<DenseBinary>(form_);
  if (auto index = dense_index(dense, tuple); index && dense.cells[*index] != UINT32_MAX) return dense.cells[*index];
  return find(dense.fallback);
}

void ProductStateLookup::insert(const ProductTuple& tuple, std::uint32_t id) {
  if (auto* exact = std::get_if<Exact>(&form_)) {
    memory::make_room(exact->map);
    exact->map.emplace(tuple, id);
  } else if (auto* fp = std::get_if<Fingerprinted>(&form_)) {
    memory::make_room(fp->fingerprints);
    if (!fp->fingerprints.try_emplace(product_tuple_fingerprint(tuple), id).second) fp->collisions.emplace(tuple, id);
    fp->canonical_tuples.push_back(tuple);
  } else {
    auto& dense = std::get<DenseBinary>(form_);
    if (auto index = dense_index(dense, tuple)) {
      dense.cells[*index] = id;
    } else {
      memory::make_room(dense.fallback);
      dense.fallback.emplace(tuple, id);
    }
  }
}

bool ProductComponentProfileLabel::operator==(const ProductComponentProfileLabel& other) const {
  return name == other.name && std::string_view(origin) == std::string_view(other.origin) && shared == other.shared;
}

}  // namespace quenlor::lexer

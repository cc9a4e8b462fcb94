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

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/product.h"

namespace quenlor::lexer {
namespace {

bool bit0(const BitSet& set) { return set.len() > 0 && set.contains(0); }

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

std::optional<std::uint32_t> ProductComponent::dead_state() const { return explicit_dead_sink_state(backing_dfa()); }

std::shared_ptr<const DFA> ProductComponent::terminal_residual_dfa_arc() const { return backing_dfa_ptr(); }

std::pair<bool, bool> product_component_state_flags(const ProductComponent& component, std::uint32_t state) {
  const DFA& dfa = component.backing_dfa();
  QUENLOR_INVARIANT(state < dfa.num_states(), "product component state " + std::to_string(state) + " out of range");
  const DFAState& s = dfa.states()[state];
  return {bit0(s.finalizers), bit0(s.possible_future_group_ids)};
}

std::optional<DFA> product_component_mapping_dfa(const ProductComponent& component) {
  return component.backing_dfa();
}

void mark_state_accepting(DFA& dfa, std::uint32_t state) {
  QUENLOR_INVARIANT(state < dfa.num_states(), "accepting state " + std::to_string(state) + " out of range");
  dfa.ensure_group_capacity(1);
  BitSet finalizers = dfa.states()[state].finalizers;
  BitSet futures = dfa.states()[state].possible_future_group_ids;
  if (finalizers.len() > 0) finalizers.set(0);
  if (futures.len() > 0) futures.set(0);
  dfa.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
}

std::vector<bool> productive_dfa_states(const DFA& dfa) {
  const auto states = dfa.states();
  std::vector<std::vector<std::uint32_t>> predecessors(states.size());
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    for (const CharTransition& t : states[s].transitions) predecessors[t.target].push_back(s);
  }
  std::vector<bool> marked(states.size(), false);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (!states[s].finalizers.is_empty()) {
      marked[s] = true;
      stack.push_back(s);
    }
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t p : predecessors[s]) {
      if (!marked[p]) {
        marked[p] = true;
        stack.push_back(p);
      }
    }
  }
  return marked;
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
    exact->map.emplace(tuple, id);
  } else if (auto* fp = std::get_if<Fingerprinted>(&form_)) {
    if (!fp->fingerprints.try_emplace(product_tuple_fingerprint(tuple), id).second) fp->collisions.emplace(tuple, id);
    fp->canonical_tuples.push_back(tuple);
  } else {
    auto& dense = std::get<DenseBinary>(form_);
    if (auto index = dense_index(dense, tuple)) {
      dense.cells[*index] = id;
    } else {
      dense.fallback.emplace(tuple, id);
    }
  }
}

bool ProductComponentProfileLabel::operator==(const ProductComponentProfileLabel& other) const {
  return name == other.name && std::string_view(origin) == std::string_view(other.origin) && shared == other.shared;
}

}  // namespace quenlor::lexer

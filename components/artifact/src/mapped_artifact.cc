#include "quenlor/artifact/mapped_artifact.h"

namespace quenlor::artifact {

void append_weight_refs(const DWA& a, WeightList& out) {
  for (const auto& state : a.states) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) out.push_back(e->weight);
  }
}

void append_weight_refs_mut(DWA& a, WeightListMut& out) {
  a.invalidate_graph_caches();
  for (auto& state : a.states) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    // Always an owned map after `write`, so the slots are this state's own.
    for (auto& [label, arc] : state.transitions.write()) out.push_back(&arc.weight);
  }
}

void append_weight_refs(const NWA& a, WeightList& out) {
  for (const auto& state : a.states()) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (const auto& [label, edges] : state.transitions)
      for (const auto& e : edges) out.push_back(&e.weight);
    for (const auto& e : state.epsilons) out.push_back(&e.weight);
  }
}

void append_weight_refs_mut(NWA& a, WeightListMut& out) {
  for (auto& state : a.states_mut()) {
    if (state.final_weight) out.push_back(&*state.final_weight);
    for (auto& [label, edges] : state.transitions)
      for (auto& e : edges) out.push_back(&e.weight);
    for (auto& e : state.epsilons) out.push_back(&e.weight);
  }
}

void append_weight_refs(const TerminalAutomaton& a, WeightList& out) {
  if (const DWA* d = a.as_dwa()) return append_weight_refs(*d, out);
  append_weight_refs(*a.as_nwa(), out);
}

void append_weight_refs_mut(TerminalAutomaton& a, WeightListMut& out) {
  if (DWA* d = a.as_dwa_mut()) return append_weight_refs_mut(*d, out);
  append_weight_refs_mut(*a.as_nwa_mut(), out);
}

bool same_id_space(const InternalIdMap& a, const InternalIdMap& b) {
  if (a.tokenizer_states.original_to_internal != b.tokenizer_states.original_to_internal) return false;
  const auto& x = a.deferred_vocab_singleton_original_ids;
  const auto& y = b.deferred_vocab_singleton_original_ids;
  if (!x && !y) return a.vocab_tokens.original_to_internal == b.vocab_tokens.original_to_internal;
  if (x && y) return x == y || *x == *y;
  InternalIdMap spelled = x ? a : b;
  spelled.materialize_deferred_vocab_singletons();
  return spelled.vocab_tokens.original_to_internal == (x ? b : a).vocab_tokens.original_to_internal;
}

std::vector<MappedArtifact<TerminalAutomaton>> split_vec(MappedArtifact<std::vector<TerminalAutomaton>> mapped) {
  std::vector<MappedArtifact<TerminalAutomaton>> out;
  out.reserve(mapped.artifact.size());
  for (TerminalAutomaton& a : mapped.artifact) out.push_back({std::move(a), mapped.id_map});
  return out;
}

}  // namespace quenlor::artifact

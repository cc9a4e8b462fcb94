// A weighted artifact travelling with the id space its weights are written
// in, and the one fixed listing of every weight an artifact holds.
//
// The listing order is a contract: plans are computed on the shared listing
// and applied to the mutable one, and several artifacts are listed one after
// the other. DWA: per state, the final weight, then transitions by label.
// NWA: per state, the final weight, labelled edges by label (each label's
// edges as stored), then epsilon edges. Vectors concatenate their elements;
// ordered maps list values by key; a pair lists its first then its second.
// The mutable DWA listing turns every row into an owned map first, so a
// rewrite never reaches a row shared with another state or automaton.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::artifact {

using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

using WeightList = std::vector<const Weight*>;
using WeightListMut = std::vector<Weight*>;

void append_weight_refs(const DWA& a, WeightList& out);
void append_weight_refs_mut(DWA& a, WeightListMut& out);
void append_weight_refs(const NWA& a, WeightList& out);
void append_weight_refs_mut(NWA& a, WeightListMut& out);
void append_weight_refs(const TerminalAutomaton& a, WeightList& out);
void append_weight_refs_mut(TerminalAutomaton& a, WeightListMut& out);

template <typename K>
void append_weight_refs(const std::map<K, Weight>& m, WeightList& out) {
  for (const auto& [key, w] : m) out.push_back(&w);
}
template <typename K>
void append_weight_refs_mut(std::map<K, Weight>& m, WeightListMut& out) {
  for (auto& [key, w] : m) out.push_back(&w);
}
template <typename K>
void append_weight_refs(const std::map<K, std::vector<Weight>>& m, WeightList& out) {
  for (const auto& [key, ws] : m)
    for (const Weight& w : ws) out.push_back(&w);
}
template <typename K>
void append_weight_refs_mut(std::map<K, std::vector<Weight>>& m, WeightListMut& out) {
  for (auto& [key, ws] : m)
    for (Weight& w : ws) out.push_back(&w);
}
template <typename T>
void append_weight_refs(const std::vector<T>& v, WeightList& out) {
  for (const T& x : v) append_weight_refs(x, out);
}
template <typename T>
void append_weight_refs_mut(std::vector<T>& v, WeightListMut& out) {
  for (T& x : v) append_weight_refs_mut(x, out);
}
template <typename A, typename B>
void append_weight_refs(const std::pair<A, B>& p, WeightList& out) {
  append_weight_refs(p.first, out);
  append_weight_refs(p.second, out);
}
template <typename A, typename B>
void append_weight_refs_mut(std::pair<A, B>& p, WeightListMut& out) {
  append_weight_refs_mut(p.first, out);
  append_weight_refs_mut(p.second, out);
}

template <typename T>
WeightList weight_refs(const T& artifact) {
  WeightList out;
  append_weight_refs(artifact, out);
  return out;
}
template <typename T>
WeightListMut weight_refs_mut(T& artifact) {
  WeightListMut out;
  append_weight_refs_mut(artifact, out);
  return out;
}

// Same id space: equal forward vectors in both dimensions; members and
// representatives are not compared. A deferred token list counts as the
// forward vector it stands for, so two maps whose explicit token maps are
// both stale placeholders are not taken for one space.
bool same_id_space(const InternalIdMap& a, const InternalIdMap& b);

template <typename T>
struct MappedArtifact {
  T artifact;
  InternalIdMap id_map;
};

// One mapped automaton per element, each with its own copy of the map (a
// deferred list is shared).
std::vector<MappedArtifact<TerminalAutomaton>> split_vec(MappedArtifact<std::vector<TerminalAutomaton>> mapped);

}  // namespace quenlor::artifact

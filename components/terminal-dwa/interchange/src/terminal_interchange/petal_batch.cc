// Petal batches: certifying a whole group of look-alike terminals at once.
// Each member's cone (the support classes from which its outputs can be
// reached) splits into the core shared by all members and its own petal.
// When petals are disjoint, nothing leads from the core into a petal or from
// one petal into another, the core sees all members or none in each output
// component, and all petals have one canonical form (a member alone in an
// output component written as a code for the member itself), exchanging two
// members is realised by the class permutation that maps one petal onto the
// other position by position in canonical order and fixes everything else.
//
// The generic form of a cone is the cheap key that proposes such groups:
// two rounds of colour refinement over the cone with the member anonymous.
// Everything here only reads the DFA and the quotient it is given.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <map>
#include <span>
#include <string>
#include <unordered_map>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"
#include "quenlor/terminal_dwa/terminal_interchange/petal_colour_refinement.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

constexpr std::uint32_t kNoMember = 0xFFFFFFFFu;

std::uint64_t absorb(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 33);
}

}  // namespace

std::vector<std::uint8_t> InterchangeabilityDfa::group_flags(std::span<const std::uint32_t> group) const {
  const std::size_t universe = terminal_states_first_->size();
  std::vector<std::uint8_t> flags(universe, 0);
  for (std::uint32_t t : group) {
    QUENLOR_INVARIANT(t < universe, "TI terminal " + std::to_string(t) + " out of range");
    flags[t] = 1;
  }
  return flags;
}

std::optional<std::vector<std::vector<std::uint32_t>>> InterchangeabilityDfa::support_petal_batch_certificate(
    const SupportQuotient& quotient, std::span<const std::uint32_t> group) const {
  std::vector<TerminalCone> cones;
  cones.reserve(group.size());
  for (std::uint32_t t : group) cones.push_back(support_quotient_terminal_cone(quotient, t));
  return support_petal_batch_certificate_with_cones(quotient, group, cones);
}

std::optional<std::vector<std::vector<std::uint32_t>>> InterchangeabilityDfa::support_petal_batch_certificate_with_cones(
    const SupportQuotient& quotient, std::span<const std::uint32_t> group, std::span<const TerminalCone> cones,
    PetalScratch* scratch) const {
  if (group.size() < 2 || cones.size() != group.size()) return std::nullopt;
  TerminalCone core = cones.front();
  for (std::size_t i = 1; i < cones.size(); ++i) {
    TerminalCone meet;
    std::set_intersection(core.begin(), core.end(), cones[i].begin(), cones[i].end(), std::back_inserter(meet));
    core = std::move(meet);
  }
  PetalScratch local;
  PetalScratch& arrays = scratch != nullptr ? *scratch : local;
  const std::size_t classes = quotient.class_count();
  if (arrays.owner.size() < classes) arrays.owner.resize(classes, kNoPetalOwner);
  if (arrays.members.size() < terminal_states_first_->size()) arrays.members.resize(terminal_states_first_->size(), 0);
  std::vector<std::vector<std::uint32_t>> petals(group.size());
  // Whatever way the certificate ends, the lent arrays go back clean.
  struct Restore {
    PetalScratch& arrays;
    const std::vector<std::vector<std::uint32_t>>& petals;
    std::span<const std::uint32_t> group;
    ~Restore() {
      for (const std::vector<std::uint32_t>& petal : petals) {
        for (std::uint32_t c : petal) arrays.owner[c] = kNoPetalOwner;
      }
      for (std::uint32_t t : group) {
        if (t < arrays.members.size()) arrays.members[t] = 0;
      }
    }
  } restore{arrays, petals, group};
  std::vector<std::uint32_t>& owner = arrays.owner;
  for (std::size_t i = 0; i < group.size(); ++i) {
    for (std::uint64_t c : cones[i]) {
      if (std::binary_search(core.begin(), core.end(), c)) continue;
      QUENLOR_INVARIANT(c < classes, "TI support class " + std::to_string(c) + " out of range");
      if (owner[c] != kNoPetalOwner) return std::nullopt;
      owner[c] = static_cast<std::uint32_t>(i);
      petals[i].push_back(static_cast<std::uint32_t>(c));
    }
  }
  for (std::uint32_t t : group) {
    QUENLOR_INVARIANT(t < arrays.members.size(), "TI terminal " + std::to_string(t) + " out of range");
    arrays.members[t] = 1;
  }
  const std::vector<std::uint8_t>& flags = arrays.members;
  const auto n = static_cast<std::uint32_t>(group.size());
  const std::vector<std::uint32_t>& output_of = *output_of_state_;
  const RestrictedTopology& topology = *topology_;
  std::vector<std::uint64_t> code;
  for (std::uint64_t c : core) {
    for (const TopologyTransition& edge : topology.row(quotient.representative_of(c))) {
      if (owner[quotient.class_of(edge.destination)] != kNoPetalOwner) return std::nullopt;
      QUENLOR_INVARIANT(edge.destination < output_of.size(), "TI state has no output");
      code.clear();
      if (!normalized_group_output_code((*outputs_)[output_of[edge.destination]], kNoMember, flags, n, code)) {
        return std::nullopt;
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> ordered;
  std::vector<std::uint64_t> reference;
  for (std::size_t i = 0; i < group.size(); ++i) {
    auto form = support_petal_canonical_form(quotient, petals[i], group[i], flags, n, owner);
    if (!form) return std::nullopt;
    if (i == 0) {
      reference = std::move(form->first);
    } else if (form->first != reference) {
      return std::nullopt;
    }
    ordered.push_back(std::move(form->second));
  }
  return ordered;
}

std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint32_t>>>
InterchangeabilityDfa::support_petal_canonical_form(const SupportQuotient& quotient,
                                                    std::span<const std::uint32_t> petal, std::uint32_t member,
                                                    const std::vector<std::uint8_t>& group, std::uint32_t group_size,
                                                    std::span<const std::uint32_t> owner) const {
  const std::size_t m = petal.size();
  std::unordered_map<std::uint32_t, std::uint32_t> position;
  for (std::size_t k = 0; k < m; ++k) position.emplace(petal[k], static_cast<std::uint32_t>(k));
  const RestrictedTopology& topology = *topology_;
  const std::vector<std::uint32_t>& output_of = *output_of_state_;
  // A class's row: its start flag and out-degree, then per edge the byte, the
  // target (0 and its label inside the petal, 1 and its class outside) and
  // the target's output code. The degree, the target flag and each output
  // code's counts make a row parse by its prefix, as the refinement needs.
  std::vector<PetalLabelSlot> slots;
  std::vector<std::vector<std::uint64_t>> rows(m);
  for (std::size_t k = 0; k < m; ++k) {
    std::vector<std::uint64_t>& row = rows[k];
    const std::uint32_t r = quotient.representative_of(petal[k]);
    const std::span<const TopologyTransition> edges = topology.row(r);
    row.push_back(r == topology.start_state ? 1 : 0);
    row.push_back(edges.size());
    for (const TopologyTransition& edge : edges) {
      row.push_back(edge.byte);
      const std::uint32_t d = quotient.class_of(edge.destination);
      if (const auto it = position.find(d); it != position.end()) {
        row.push_back(0);
        slots.push_back({static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(row.size()), it->second});
        row.push_back(0);
      } else if (d < owner.size() && owner[d] != kNoPetalOwner) {
        return std::nullopt;
      } else {
        row.push_back(1);
        row.push_back(d);
      }
      QUENLOR_INVARIANT(edge.destination < output_of.size(), "TI state has no output");
      if (!normalized_group_output_code((*outputs_)[output_of[edge.destination]], member, group, group_size, row)) {
        return std::nullopt;
      }
    }
  }
  // Colour refinement to the petal's canonical labels; the form spells the
  // rows with the labels the last round read.
  PetalRefinement refined = refine_petal_labels(rows, slots);
  for (const PetalLabelSlot& slot : slots) rows[slot.row][slot.index] = refined.read[slot.position];
  const std::vector<std::uint64_t>& labels = refined.labels;
  std::vector<std::uint32_t> order(m);
  for (std::size_t k = 0; k < m; ++k) order[k] = static_cast<std::uint32_t>(k);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return labels[x] < labels[y]; });
  for (std::size_t k = 1; k < m; ++k) {
    if (labels[order[k - 1]] == labels[order[k]]) return std::nullopt;
  }
  std::vector<std::uint64_t> form{m};
  std::vector<std::uint32_t> classes;
  classes.reserve(m);
  for (std::uint32_t k : order) {
    form.push_back(rows[k].size());
    form.insert(form.end(), rows[k].begin(), rows[k].end());
    classes.push_back(petal[k]);
  }
  return std::make_pair(std::move(form), std::move(classes));
}

std::optional<std::vector<InterchangeMap>> InterchangeabilityDfa::support_petal_batch_maps(
    const SupportQuotient& quotient, const std::vector<std::vector<std::uint32_t>>& orders) const {
  if (orders.size() < 2) return std::nullopt;
  const std::uint32_t root = quotient.class_of(topology_->start_state);
  const std::vector<std::uint32_t>& first = orders.front();
  std::vector<InterchangeMap> maps;
  maps.reserve(orders.size() - 1);
  for (std::size_t i = 1; i < orders.size(); ++i) {
    if (orders[i].size() != first.size()) return std::nullopt;
    DeviationList pairs;
    for (std::size_t k = 0; k < first.size(); ++k) {
      const std::uint32_t x = first[k];
      const std::uint32_t y = orders[i][k];
      if (x == y) continue;
      if (x == root || y == root) return std::nullopt;
      pairs.emplace_back(x, y);
      pairs.emplace_back(y, x);
    }
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t k = 1; k < pairs.size(); ++k) {
      if (pairs[k - 1].first == pairs[k].first) return std::nullopt;
    }
    std::optional<InterchangeMap> map = map_from_deviations(quotient, pairs);
    if (!map) return std::nullopt;
    maps.push_back(std::move(*map));
  }
  return maps;
}

InterchangeabilityDfa::ConeGenericForm InterchangeabilityDfa::support_terminal_cone_generic_form(
    const SupportQuotient& quotient, const TerminalCone& cone, std::uint32_t t, const std::vector<std::uint8_t>& group,
    const std::vector<GenericOutputPairStats>* stats) const {
  const RestrictedTopology& topology = *topology_;
  const std::vector<std::uint32_t>& output_of = *output_of_state_;
  const std::vector<OutputPair>& outputs = *outputs_;
  // Per component: t present, other members present, other terminals and
  // the hash of their ids in order. Without group statistics that reads
  // every terminal of the pair; within one call it depends on the output
  // alone, so each output's is found once.
  absl::flat_hash_map<std::uint32_t, std::uint64_t> read_outputs;
  auto fingerprint = [&](std::uint32_t state) {
    QUENLOR_INVARIANT(state < output_of.size(), "TI state " + std::to_string(state) + " has no output");
    const std::uint32_t id = output_of[state];
    QUENLOR_INVARIANT(id < outputs.size(), "TI output id " + std::to_string(id) + " out of range");
    const OutputPair& pair = outputs[id];
    std::uint64_t h = 0x6A09E667F3BCC909ULL;
    if (stats != nullptr) {
      QUENLOR_INVARIANT(id < stats->size(), "TI output id " + std::to_string(id) + " has no group statistics");
      const GenericOutputPairStats& s = (*stats)[id];
      const std::uint64_t first_t = pair.first.contains(t), second_t = pair.second.contains(t);
      for (const std::uint64_t v : {first_t, s.matched_active - first_t, std::uint64_t{s.matched_inactive},
                                    s.matched_inactive_hash, second_t, s.future_active - second_t,
                                    std::uint64_t{s.future_inactive}, s.future_inactive_hash}) {
        h = absorb(h, v);
      }
      return h;
    }
    const auto [known, fresh] = read_outputs.try_emplace(id, 0);
    if (!fresh) return known->second;
    for (const OutputBits* bits : {&pair.first, &pair.second}) {
      std::uint64_t self = 0, members = 0, others = 0, other_hash = 0x3C6EF372FE94F82BULL;
      for (std::uint32_t x : bits->values()) {
        if (x == t) {
          self = 1;
        } else if (x < group.size() && group[x]) {
          ++members;
        } else {
          ++others;
          other_hash = absorb(other_hash, x);
        }
      }
      for (const std::uint64_t v : {self, members, others, other_hash}) h = absorb(h, v);
    }
    known->second = h;
    return h;
  };
  struct Edge {
    std::uint8_t byte;
    bool inside;
    std::uint64_t target;  // position inside, class outside
    std::uint64_t output;
  };
  // The cone's edges in one array, class i's from first_edge[i]: a form is
  // read once per group member, and a list per class cost an allocation
  // for every class of every member's cone.
  const std::size_t m = cone.size();
  std::vector<std::uint8_t> start(m);
  std::vector<std::uint32_t> first_edge(m + 1, 0);
  std::vector<Edge> edges;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t r = quotient.representative_of(cone[i]);
    start[i] = r == topology.start_state ? 1 : 0;
    for (const TopologyTransition& e : topology.row(r)) {
      const std::uint32_t d = quotient.class_of(e.destination);
      const auto at = std::lower_bound(cone.begin(), cone.end(), std::uint64_t{d});
      const bool inside = at != cone.end() && *at == d;
      edges.push_back({e.byte, inside, inside ? static_cast<std::uint64_t>(at - cone.begin()) : d,
                       fingerprint(e.destination)});
    }
    first_edge[i + 1] = static_cast<std::uint32_t>(edges.size());
  }
  std::vector<std::uint64_t> colour(m, 0), next(m, 0);
  for (const std::uint64_t seed : {0xB7E151628AED2A6BULL, 0x243F6A8885A308D3ULL}) {
    for (std::size_t i = 0; i < m; ++i) {
      std::uint64_t h = absorb(seed, start[i]);
      for (const Edge& e : std::span<const Edge>(edges).subspan(first_edge[i], first_edge[i + 1] - first_edge[i])) {
        h = absorb(h, e.byte);
        h = absorb(h, e.inside ? 1 : 2);
        h = absorb(h, e.inside ? colour[e.target] : e.target);
        h = absorb(h, e.output);
      }
      next[i] = h;
    }
    std::swap(colour, next);
  }
  ConeGenericForm out;
  out.form.push_back(m);
  std::sort(colour.begin(), colour.end());
  out.form.insert(out.form.end(), colour.begin(), colour.end());
  return out;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange

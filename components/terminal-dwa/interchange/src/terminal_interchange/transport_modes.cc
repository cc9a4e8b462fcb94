// Transport modes from the captured rounds and the transport-coordinate
// quotient. The quotient labels the classes of each group of modes that
// share a first-stage entry map, not the raw states: per cell of a shared
// exit map when the modes differ only in overrides, per overridden class
// when the modes are one projection followed by a common tail, and per
// class by evaluating every mode otherwise. All three label classes alike;
// the first two only evaluate less.
#include "quenlor/terminal_dwa/terminal_interchange/transport_modes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/first_appearance.h"
#include "quenlor/terminal_dwa/partition_settings.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace transport_modes_detail {
namespace {

using Map = TransportScannerStateMap;

std::string mask_text(const std::vector<std::uint8_t>& mask) {
  std::string out = "[";
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (i > 0) out += ", ";
    out += mask[i] ? "true" : "false";
  }
  return out + "]";
}

std::uint32_t at(const SharedU32Array& array, std::uint64_t index) {
  QUENLOR_INVARIANT(array != nullptr && index < array->size(),
                    "transport coordinate index " + std::to_string(index) + " out of range");
  return (*array)[index];
}

// The coordinate of a raw state: its ordinary class, or a value of its own
// above every class when it has none.
std::uint64_t coordinate(const artifact::ManyToOneIdMap& ordinary, std::uint64_t s) {
  if (s < ordinary.original_to_internal.size() && ordinary.original_to_internal[s] != artifact::kUnmapped) {
    return ordinary.original_to_internal[s];
  }
  return (std::uint64_t{1} << 32) + s;
}

std::vector<SharedTransportScannerStateMap> atoms_of(const SharedTransportScannerStateMap& map) {
  std::vector<SharedTransportScannerStateMap> atoms;
  Map::append_atomic_transforms(map, atoms);
  return atoms;
}

const SharedU32Array* entry_of(const Map& atom) {
  if (const auto* p = std::get_if<Map::Projection>(&atom.shape())) return &p->entry;
  if (const auto* t = std::get_if<Map::TwoLevelProjection>(&atom.shape())) return &t->entry;
  return nullptr;
}

// Class representatives of an atom; none for `Materialized`, where every raw
// state is its own class.
const SharedU32Array* representatives_of(const Map& atom) {
  if (const auto* p = std::get_if<Map::Projection>(&atom.shape())) return &p->exit;
  if (const auto* t = std::get_if<Map::TwoLevelProjection>(&atom.shape())) return &t->representatives;
  return nullptr;
}

std::uint64_t class_count(const Map& atom) {
  if (const auto* reps = representatives_of(atom)) return (*reps)->size();
  return std::get<Map::Materialized>(atom.shape()).array->size();
}

std::uint32_t representative(const Map& atom, std::uint64_t j) {
  if (const auto* reps = representatives_of(atom)) return at(*reps, j);
  return static_cast<std::uint32_t>(j);
}

std::uint32_t overridden(const SharedOverrides& overrides, std::uint32_t cls) {
  if (overrides == nullptr) return cls;
  const auto it = std::lower_bound(overrides->begin(), overrides->end(), cls,
                                   [](const auto& entry, std::uint32_t key) { return entry.first < key; });
  return it != overrides->end() && it->first == cls ? it->second : cls;
}

std::size_t override_count(const Map& atom) {
  const SharedOverrides* overrides = nullptr;
  if (const auto* p = std::get_if<Map::Projection>(&atom.shape())) overrides = &p->overrides;
  if (const auto* t = std::get_if<Map::TwoLevelProjection>(&atom.shape())) overrides = &t->overrides;
  return overrides != nullptr && *overrides != nullptr ? (*overrides)->size() : 0;
}

// Numbers keys by first appearance.
template <typename Key>
using Labeller = FirstAppearance<Key>;

struct Counters {
  std::uint64_t macro_transport_groups = 0;
  std::uint64_t sparse_tail_groups = 0;
  std::uint64_t sparse_tail_atoms = 0;
  std::uint64_t sparse_tail_default_cells = 0;
  std::uint64_t sparse_tail_default_changes = 0;
  std::uint64_t source_class_mode_evaluations = 0;
};

struct ModeGroup {
  std::vector<std::size_t> modes;
  std::uintptr_t key = 0;
  std::vector<std::uint32_t> labels;
  bool trivial = false;
};

struct Prepared {
  std::vector<std::vector<SharedTransportScannerStateMap>> atoms;  // per mode
  std::vector<ModeGroup> groups;
};

Prepared group_modes(const artifact::ManyToOneIdMap& ordinary, const std::vector<TerminalNwaTransportMode>& modes) {
  QUENLOR_INVARIANT(!modes.empty(), "transport coordinate quotient needs the ordinary mode");
  Prepared out;
  std::map<std::uintptr_t, std::size_t> group_of_key;
  for (std::size_t m = 0; m < modes.size(); ++m) {
    QUENLOR_INVARIANT(modes[m].map != nullptr, "transport mode must carry a scanner map");
    QUENLOR_INVARIANT(modes[m].map->domain_size() == ordinary.original_to_internal.size(),
                      "transport mode state domain must match ordinary state quotient");
    out.atoms.push_back(atoms_of(modes[m].map));
    const SharedU32Array* entry = entry_of(*out.atoms.back().front());
    const auto key = entry == nullptr ? std::uintptr_t{0} : reinterpret_cast<std::uintptr_t>(entry->get());
    const auto [it, inserted] = group_of_key.try_emplace(key, out.groups.size());
    if (inserted) out.groups.push_back(ModeGroup{{}, key, {}, false});
    out.groups[it->second].modes.push_back(m);
  }
  return out;
}

void label_generic(const artifact::ManyToOneIdMap& ordinary, const std::vector<TerminalNwaTransportMode>& modes,
                   const Map& first, ModeGroup& group, Counters& counters) {
  const std::uint64_t n = class_count(first);
  Labeller<std::vector<std::uint64_t>> labeller;
  group.labels.resize(n);
  std::vector<std::uint64_t> key;
  key.reserve(group.modes.size());
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint32_t rep = representative(first, j);
    key.clear();
    for (const std::size_t m : group.modes) key.push_back(coordinate(ordinary, modes[m].map->scanner_state(rep)));
    group.labels[j] = labeller.id_of_kept(key);
  }
  counters.source_class_mode_evaluations += n * group.modes.size();
}

// Modes over raw states (the group's first atom is materialized, as the
// maps of configuration topologies are: every raw state to the lowest raw
// state of its image class) that move few states off their ordinary
// coordinate: each map is materialized once and read as an array, and a
// state's key is its ordinary coordinate and the (mode, coordinate) pairs
// that differ from it. When some mode of the group changes nothing, its
// column is that ordinary coordinate, so these keys split and number the
// states exactly as the full columns do; otherwise the generic labelling
// runs.
bool label_sparse_changes(const artifact::ManyToOneIdMap& ordinary,
                          const std::vector<TerminalNwaTransportMode>& modes, const Map& first, ModeGroup& group,
                          Counters& counters) {
  if (!std::holds_alternative<Map::Materialized>(first.shape())) return false;
  const std::uint64_t n = class_count(first);
  std::vector<std::uint64_t> fallback(n);
  for (std::uint64_t j = 0; j < n; ++j) fallback[j] = coordinate(ordinary, j);
  std::vector<std::vector<std::uint64_t>> changes(n);
  bool unchanged_mode = false;
  for (std::size_t k = 0; k < group.modes.size(); ++k) {
    const SharedU32Array images = modes[group.modes[k]].map->materialized();
    QUENLOR_INVARIANT(images != nullptr && images->size() == n, "transport mode must cover every raw state");
    bool changed = false;
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint32_t image = (*images)[j];
      const std::uint64_t c = image < n ? fallback[image] : coordinate(ordinary, image);
      if (c == fallback[j]) continue;
      changed = true;
      changes[j].push_back(k);
      changes[j].push_back(c);
    }
    unchanged_mode = unchanged_mode || !changed;
  }
  // A decline leaves the count to the generic labelling, which evaluates again.
  if (!unchanged_mode) return false;
  counters.source_class_mode_evaluations += n * group.modes.size();
  Labeller<std::vector<std::uint64_t>> labeller;
  group.labels.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::vector<std::uint64_t> key;
    key.reserve(1 + changes[j].size());
    key.push_back(fallback[j]);
    key.insert(key.end(), changes[j].begin(), changes[j].end());
    group.labels[j] = labeller.id_of(std::move(key));
  }
  return true;
}

// Modes differing only in overrides over one shared middle and exit map:
// labels per exit cell.
bool label_macro(const artifact::ManyToOneIdMap& ordinary, const std::vector<TerminalNwaTransportMode>& modes,
                 const Map& first, ModeGroup& group, Counters& counters) {
  const auto* f = std::get_if<Map::TwoLevelProjection>(&first.shape());
  if (f == nullptr) return false;
  std::vector<const Map::TwoLevelProjection*> shapes;
  for (const std::size_t m : group.modes) {
    const auto* t = std::get_if<Map::TwoLevelProjection>(&modes[m].map->shape());
    if (t == nullptr || t->middle.get() != f->middle.get() || t->exit.get() != f->exit.get()) return false;
    shapes.push_back(t);
  }
  const std::uint64_t n = class_count(first);
  QUENLOR_INVARIANT(f->middle != nullptr && f->middle->size() == n, "assertion failed: middle.len() == classes");
  const std::uint64_t cells = f->exit->size();
  std::vector<std::uint64_t> coord(cells);
  for (std::uint64_t l = 0; l < cells; ++l) coord[l] = coordinate(ordinary, (*f->exit)[l]);
  Labeller<std::vector<std::uint64_t>> labeller;
  std::vector<std::uint32_t> cell_label(cells);
  for (std::uint64_t l = 0; l < cells; ++l) {
    std::vector<std::uint64_t> key;
    key.reserve(shapes.size());
    for (const auto* t : shapes) {
      const std::uint32_t target = overridden(t->overrides, static_cast<std::uint32_t>(l));
      QUENLOR_INVARIANT(target < cells, "transport override must stay within its exit map");
      key.push_back(coord[target]);
    }
    cell_label[l] = labeller.id_of(std::move(key));
  }
  group.labels.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint32_t cell = (*f->middle)[j];
    QUENLOR_INVARIANT(cell < cells, "transport middle class must stay within its exit map");
    group.labels[j] = cell_label[cell];
  }
  ++counters.macro_transport_groups;
  counters.source_class_mode_evaluations += shapes.size() * cells;
  return true;
}

// Modes that are one projection followed by a tail shared with other modes:
// only overridden classes are evaluated, per member and per tail.
bool label_sparse_tail(const artifact::ManyToOneIdMap& ordinary, const Prepared& prepared, const Map& first,
                       ModeGroup& group, Counters& counters) {
  for (const std::size_t m : group.modes) {
    const auto& atoms = prepared.atoms[m];
    if (atoms.empty() || !std::holds_alternative<Map::Projection>(atoms.front()->shape())) return false;
  }
  struct TailGroup {
    std::vector<const Map*> tail;
    std::vector<std::size_t> members;  // mode indices
    std::vector<std::pair<std::uint32_t, std::uint64_t>> changes;
  };
  std::vector<TailGroup> tails;
  for (const std::size_t m : group.modes) {
    std::vector<const Map*> tail;
    for (std::size_t a = 1; a < prepared.atoms[m].size(); ++a) tail.push_back(prepared.atoms[m][a].get());
    auto it = std::find_if(tails.begin(), tails.end(), [&](const TailGroup& g) { return g.tail == tail; });
    if (it == tails.end()) {
      tails.push_back(TailGroup{std::move(tail), {}, {}});
      it = std::prev(tails.end());
    }
    it->members.push_back(m);
  }
  const std::uint64_t n = class_count(first);
  std::vector<std::uint64_t> fallback(n);
  for (std::uint64_t j = 0; j < n; ++j) fallback[j] = coordinate(ordinary, representative(first, j));
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> changes(n);
  // Group classes per class of a one-projection tail, by the tail's entry map.
  std::map<const std::vector<std::uint32_t>*, std::vector<std::vector<std::uint32_t>>> classes_by_entry;
  const auto record = [&](TailGroup& tg, std::uint64_t j, std::uint64_t image) {
    if (image == fallback[j]) return;
    ++counters.sparse_tail_default_changes;
    tg.changes.emplace_back(static_cast<std::uint32_t>(j), image);
  };
  for (TailGroup& tg : tails) {
    const auto* one = tg.tail.size() == 1 ? std::get_if<Map::Projection>(&tg.tail.front()->shape()) : nullptr;
    if (one != nullptr) {
      auto [it, inserted] = classes_by_entry.try_emplace(one->entry.get());
      if (inserted) {
        it->second.resize(one->exit->size());
        for (std::uint64_t j = 0; j < n; ++j) {
          const std::uint32_t c = at(one->entry, representative(first, j));
          QUENLOR_INVARIANT(c < it->second.size(), "transport tail class out of range");
          it->second[c].push_back(static_cast<std::uint32_t>(j));
        }
      }
      if (one->overrides != nullptr) {
        for (const auto& [c, target] : *one->overrides) {
          QUENLOR_INVARIANT(c < it->second.size(), "transport tail override out of range");
          const std::uint64_t image = coordinate(ordinary, at(one->exit, target));
          for (const std::uint32_t j : it->second[c]) {
            ++counters.sparse_tail_default_cells;
            ++counters.source_class_mode_evaluations;
            record(tg, j, image);
          }
        }
      }
    } else {
      for (std::uint64_t j = 0; j < n; ++j) {
        std::uint32_t s = representative(first, j);
        for (const Map* atom : tg.tail) s = atom->scanner_state(s);
        ++counters.sparse_tail_default_cells;
        counters.source_class_mode_evaluations += tg.tail.size() + 1;
        record(tg, j, coordinate(ordinary, s));
      }
    }
    std::sort(tg.changes.begin(), tg.changes.end());
    const auto tail_of = [&](std::uint32_t c) {
      const auto it = std::lower_bound(tg.changes.begin(), tg.changes.end(), c,
                                       [](const auto& entry, std::uint32_t k) { return entry.first < k; });
      return it != tg.changes.end() && it->first == c ? it->second : fallback[c];
    };
    // A class's signature lists, per mode, the image coordinate wherever it
    // leaves the class's own: the tail's change for the members that keep
    // the class, the tail of the override for those that move it. Listing
    // each mode's own image (not one entry per tail) makes equal signatures
    // mean equal images under every mode, as full evaluation would find.
    for (const std::size_t m : tg.members) {
      const auto& p = std::get<Map::Projection>(prepared.atoms[m].front()->shape());
      static const std::vector<std::pair<std::uint32_t, std::uint32_t>> kNone;
      const auto& overrides = p.overrides == nullptr ? kNone : *p.overrides;
      for (const auto& [c, target] : overrides) {
        QUENLOR_INVARIANT(c < n && target < n, "TI transport deviation must stay within its source quotient");
        const std::uint64_t image = tail_of(target);
        if (image != fallback[c]) changes[c].emplace_back(static_cast<std::uint32_t>(m), image);
      }
      std::size_t o = 0;
      for (const auto& [j, image] : tg.changes) {
        while (o < overrides.size() && overrides[o].first < j) ++o;
        if (o < overrides.size() && overrides[o].first == j) continue;
        changes[j].emplace_back(static_cast<std::uint32_t>(m), image);
      }
    }
    counters.sparse_tail_atoms += tg.tail.size();
  }
  counters.sparse_tail_groups += tails.size();
  Labeller<std::vector<std::pair<std::uint32_t, std::uint64_t>>> labeller;
  group.labels.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::sort(changes[j].begin(), changes[j].end());
    group.labels[j] = labeller.id_of(std::move(changes[j]));
  }
  return true;
}

std::string counts_text(const std::vector<std::uint64_t>& counts) {
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(counts[i]);
  }
  return out + "]";
}

artifact::ManyToOneIdMap quotient(const artifact::ManyToOneIdMap& ordinary,
                                  const std::vector<TerminalNwaTransportMode>& modes, bool shortcuts) {
  const bool timing = profile_l2p_timing();
  const auto start = std::chrono::steady_clock::now();
  Prepared prepared = group_modes(ordinary, modes);
  Counters counters;
  std::vector<std::uint64_t> class_counts;
  std::vector<std::uint64_t> mode_counts;
  for (ModeGroup& group : prepared.groups) {
    const Map& first = *prepared.atoms[group.modes.front()].front();
    class_counts.push_back(class_count(first));
    mode_counts.push_back(group.modes.size());
    bool trivial = true;
    for (const std::size_t m : group.modes) {
      trivial = trivial && std::holds_alternative<Map::Projection>(modes[m].map->shape()) &&
                override_count(*modes[m].map) == 0;
    }
    if (trivial) {
      group.trivial = true;
      continue;
    }
    if (shortcuts && label_macro(ordinary, modes, first, group, counters)) continue;
    if (shortcuts && label_sparse_tail(ordinary, prepared, first, group, counters)) continue;
    if (shortcuts && label_sparse_changes(ordinary, modes, first, group, counters)) continue;
    label_generic(ordinary, modes, first, group, counters);
  }
  const double component_ms = timing ? ms_since(start) : 0.0;
  const auto refine_start = std::chrono::steady_clock::now();

  struct Kept {
    const std::vector<std::uint32_t>* entry;  // nullptr: classes are raw states
    const std::vector<std::uint32_t>* labels;
  };
  std::vector<Kept> kept;
  for (const ModeGroup& group : prepared.groups) {
    if (group.trivial || group.labels.empty()) continue;
    if (std::all_of(group.labels.begin(), group.labels.end(), [&](std::uint32_t l) { return l == group.labels[0]; })) {
      continue;
    }
    const SharedU32Array* entry = entry_of(*prepared.atoms[group.modes.front()].front());
    kept.push_back(Kept{entry == nullptr ? nullptr : entry->get(), &group.labels});
  }
  const std::uint64_t raw = ordinary.original_to_internal.size();
  Labeller<std::vector<std::uint64_t>> labeller;
  std::vector<std::uint32_t> forward(raw);
  std::vector<std::uint32_t> representatives;
  std::vector<std::uint64_t> key;
  key.reserve(1 + kept.size());
  for (std::uint64_t k = 0; k < raw; ++k) {
    key.clear();
    key.push_back(coordinate(ordinary, k));
    for (const Kept& group : kept) {
      std::uint64_t cls = k;
      if (group.entry != nullptr) {
        QUENLOR_INVARIANT(k < group.entry->size(), "transport entry map must cover every raw state");
        cls = (*group.entry)[k];
      }
      QUENLOR_INVARIANT(cls < group.labels->size(), "transport class label out of range");
      key.push_back((*group.labels)[cls]);
    }
    forward[k] = labeller.id_of_kept(key);
    if (forward[k] == representatives.size()) representatives.push_back(static_cast<std::uint32_t>(k));
  }
  const double refine_ms = timing ? ms_since(refine_start) : 0.0;
  const auto classes = static_cast<std::uint32_t>(representatives.size());
  auto out = artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(forward), classes,
                                                                                      std::move(representatives));
  if (timing) {
    diag::line("[quenlor/profile][transport_coordinate_quotient] modes=%zu groups=%zu macro_transport_groups=%llu "
               "sparse_tail_groups=%llu sparse_tail_atoms=%llu sparse_tail_default_cells=%llu "
               "sparse_tail_default_changes=%llu group_source_class_counts=%s group_mode_counts=%s "
               "source_class_mode_evaluations=%llu raw_state_group_lookups=%llu component_build_ms=%.3f "
               "final_refinement_ms=%.3f total_ms=%.3f",
               modes.size(), prepared.groups.size(),
               static_cast<unsigned long long>(counters.macro_transport_groups),
               static_cast<unsigned long long>(counters.sparse_tail_groups),
               static_cast<unsigned long long>(counters.sparse_tail_atoms),
               static_cast<unsigned long long>(counters.sparse_tail_default_cells),
               static_cast<unsigned long long>(counters.sparse_tail_default_changes),
               counts_text(class_counts).c_str(), counts_text(mode_counts).c_str(),
               static_cast<unsigned long long>(counters.source_class_mode_evaluations),
               static_cast<unsigned long long>(prepared.groups.size() * raw), component_ms, refine_ms,
               ms_since(start));
  }
  return out;
}

}  // namespace

artifact::ManyToOneIdMap transport_coordinate_quotient_generic(const artifact::ManyToOneIdMap& ordinary,
                                                               const std::vector<TerminalNwaTransportMode>& modes) {
  return quotient(ordinary, modes, false);
}

}  // namespace transport_modes_detail
namespace tmd = transport_modes_detail;

std::vector<TerminalNwaTransportMode> binary_transport_modes_from_witnesses(
    const lexer::Tokenizer& tokenizer, const std::vector<std::uint8_t>& initial_active,
    const TiPartition& final_partition, const std::vector<TiRoundTransportWitnesses>& rounds) {
  const std::uint32_t n = tokenizer.num_states();
  QUENLOR_INVARIANT(initial_active.size() == tokenizer.num_terminals(),
                    "assertion failed: initial_active.len() == tokenizer.num_terminals()");
  std::vector<std::uint8_t> active = initial_active;
  TiPartition partition = singleton_partition(active);
  std::vector<SharedTransportScannerStateMap> composed(initial_active.size());
  for (const TiRoundTransportWitnesses& round : rounds) {
    QUENLOR_INVARIANT(round.active_before_round == active,
                      "TI transport witness must use its historical pre-merge active mask");
    for (const auto& [rep, absorbed] : round.round_partition) {
      for (const std::uint32_t m : absorbed) {
        if (m == rep) continue;
        const auto witness = round.transports.find({rep, m});
        QUENLOR_INVARIANT(witness != round.transports.end() && witness->second != nullptr,
                          "TI replay lost an accepted round-local transport witness: rep=" + std::to_string(rep) +
                              " member=" + std::to_string(m) +
                              " active_before_round=" + tmd::mask_text(round.active_before_round));
        const auto current = partition.find(m);
        QUENLOR_INVARIANT(current != partition.end(), "TI replay round must refer only to current representatives");
        for (const std::uint32_t x : current->second) {
          QUENLOR_INVARIANT(x < composed.size(), "TI replay class member out of range");
          composed[x] = composed[x] == nullptr ? witness->second
                                               : TransportScannerStateMap::compose(witness->second, composed[x]);
        }
      }
    }
    partition = fold_one_round_partition(partition, round.round_partition);
    active = active_terminals_for_partition(round.round_partition, static_cast<std::uint32_t>(initial_active.size()));
  }
  QUENLOR_INVARIANT(partition == final_partition, "captured TI replay rounds must reproduce the retained final partition");
  std::vector<TerminalNwaTransportMode> modes;
  modes.push_back(TerminalNwaTransportMode::ordinary(n));
  for (const auto& [u, members] : final_partition) {
    for (const std::uint32_t x : members) {
      if (x == u) continue;
      QUENLOR_INVARIANT(x < composed.size() && composed[x] != nullptr,
                        "TI replay produced no composed transport witness: rep=" + std::to_string(u) +
                            " member=" + std::to_string(x));
      modes.push_back(TerminalNwaTransportMode{
          std::make_shared<const TransportScannerStateMap>(composed[x]->clone()), std::make_pair(u, x)});
    }
  }
  return modes;
}

artifact::ManyToOneIdMap transport_coordinate_quotient(const artifact::ManyToOneIdMap& ordinary,
                                                       const std::vector<TerminalNwaTransportMode>& modes) {
  return tmd::quotient(ordinary, modes, true);
}

}  // namespace quenlor::terminal_dwa::terminal_interchange

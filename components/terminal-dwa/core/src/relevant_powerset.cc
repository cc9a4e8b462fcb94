#include "quenlor/terminal_dwa/relevant_powerset.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

namespace relevant_powerset_detail {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Stop {
  RelevantPowersetWork work;
};

void sort_unique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::vector<std::uint32_t> closure_of(const lexer::SingletonEpsilonClosures& closures, std::uint32_t s) {
  const std::span<const std::uint32_t> c = closures.index(s);
  return {c.begin(), c.end()};
}

class PowersetBuilder {
 public:
  // `budget` is bounded: the run's start gives an unbounded caller the
  // analysis-view limit.
  explicit PowersetBuilder(RelevantPowersetBudget budget) : budget_(budget) {}

  // Seeds interned once for the tokenizer: they keep their ids, and new
  // configurations are numbered after them.
  void take_seeds(const ConfigInterner& seeds) {
    seeds_ = &seeds;
    seed_count_ = static_cast<std::uint32_t>(seeds.configurations.size());
    queued_.assign(seed_count_, 0);
  }

  std::uint32_t intern(Configuration config) {
    if (seeds_ != nullptr) {
      if (const auto it = seeds_->ids.find(config); it != seeds_->ids.end()) return it->second;
    }
    const std::uint32_t id = seed_count_ + intern_config(std::move(config), interner_);
    if (queued_.size() < configs()) queued_.resize(configs(), 0);
    return id;
  }
  void queue(std::uint32_t id) {
    if (queued_[id]) return;
    queued_[id] = 1;
    queue_.push_back(id);
  }
  std::size_t configs() const { return seed_count_ + interner_.configurations.size(); }
  const Configuration& config(std::uint32_t id) const {
    return id < seed_count_ ? seeds_->configurations[id] : interner_.configurations[id - seed_count_];
  }

  void check_seeded() const {
    if (configs() > budget_.max_configurations) throw Stop{{configs(), 0}};
  }

  // Interns `y` (when not already an id), and gives it an edge on `byte`
  // unless it is empty.
  void record(std::uint8_t byte, Configuration y) { record_id(byte, intern(std::move(y))); }
  void record_id(std::uint8_t byte, std::uint32_t id) {
    if (config(id).empty()) return;
    edges_.push_back({byte, id});
    if (edges_.size() > budget_.max_edges || configs() > budget_.max_configurations) {
      throw Stop{{configs(), edges_.size()}};
    }
    queue(id);
  }

  template <typename Successors>
  void expand(Successors&& successors) {
    offsets_.assign(1, 0);
    while (!queue_.empty()) {
      const std::uint32_t x = queue_.front();
      queue_.pop_front();
      QUENLOR_INVARIANT(x + 1 == offsets_.size(), "powerset states must be processed in interning order");
      successors(x);
      offsets_.push_back(static_cast<std::uint32_t>(edges_.size()));
    }
  }

  RelevantPowersetView finish(std::vector<FlatDfaState> states, std::vector<std::uint8_t> relevant,
                              std::vector<std::uint32_t> raw_to_config) {
    RelevantPowersetView view;
    view.states = std::move(states);
    view.relevant_bytes = std::move(relevant);
    view.edge_offsets = std::move(offsets_);
    view.edges = std::move(edges_);
    view.start = raw_to_config.empty() ? 0 : raw_to_config[0];
    view.raw_to_config = std::make_shared<const std::vector<std::uint32_t>>(std::move(raw_to_config));
    std::vector<Configuration> configurations;
    if (seeds_ != nullptr) {
      configurations.reserve(configs());
      configurations.insert(configurations.end(), seeds_->configurations.begin(), seeds_->configurations.end());
      std::move(interner_.configurations.begin(), interner_.configurations.end(), std::back_inserter(configurations));
    } else {
      configurations = std::move(interner_.configurations);
    }
    view.configurations = std::make_shared<const std::vector<Configuration>>(std::move(configurations));
    return view;
  }

 private:
  RelevantPowersetBudget budget_;
  const ConfigInterner* seeds_ = nullptr;
  std::uint32_t seed_count_ = 0;
  ConfigInterner interner_;
  std::vector<std::uint8_t> queued_;
  std::deque<std::uint32_t> queue_;
  std::vector<std::uint32_t> offsets_;
  std::vector<RelevantPowersetEdge> edges_;
};

FlatDfaState union_state(const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> raw,
                         std::optional<TerminalMask> mask) {
  return {filtered_config_groups(tokenizer, raw, mask, true), filtered_config_groups(tokenizer, raw, mask, false)};
}

// One build's inputs and the builder, with one road per kind of seed: the
// classes of a state map, or every raw state.
struct PowersetRun {
  const lexer::Tokenizer& tokenizer;
  const std::array<bool, 256>& relevant_bytes;
  std::optional<TerminalMask> active_terminals;
  const std::uint32_t n = tokenizer.num_states();
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  std::optional<std::vector<std::uint8_t>> active;
  std::vector<std::uint8_t> relevant;
  std::array<std::uint16_t, 256> position;
  PowersetBuilder builder;
  std::vector<std::uint32_t> raw_to_config;

  PowersetRun(const lexer::Tokenizer& t, const std::array<bool, 256>& bytes, std::optional<TerminalMask> mask,
              RelevantPowersetBudget budget)
      : tokenizer(t), relevant_bytes(bytes), active_terminals(mask), builder(budget), raw_to_config(n, kNone) {
    if (active_terminals) active = active_raw_states(tokenizer, *active_terminals);
    position.fill(0xFFFF);
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (!relevant_bytes[b]) continue;
      position[b] = static_cast<std::uint16_t>(relevant.size());
      relevant.push_back(static_cast<std::uint8_t>(b));
    }
  }

  // Seeded by the classes of `state_map`, each read from its
  // representative's closure.
  RelevantPowersetView over_classes(const artifact::ManyToOneIdMap& state_map) {
    const std::size_t classes = state_map.representative_original_ids.size();
    QUENLOR_INVARIANT(state_map.original_to_internal.size() == n, "state map must cover every raw state");
    QUENLOR_INVARIANT(state_map.internal_to_originals.size() == classes,
                      "state map must hold one representative per class");
    for (std::uint32_t c : state_map.original_to_internal) {
      QUENLOR_INVARIANT(c != kNone && c < classes, "state map must give every raw state a valid class");
    }
    std::optional<std::vector<std::uint8_t>> class_active;
    if (active) {
      class_active.emplace(classes, 0);
      for (std::size_t c = 0; c < classes; ++c) {
        for (std::uint32_t m : state_map.internal_to_originals[c]) {
          if (m < n && (*active)[m]) (*class_active)[c] = 1;
        }
      }
    }
    const auto is_active_class = [&](std::uint32_t c) { return !class_active || (*class_active)[c]; };
    std::vector<std::uint32_t> seeded(classes);
    for (std::uint32_t c = 0; c < classes; ++c) {
      seeded[c] = builder.intern(is_active_class(c) ? Configuration{c} : Configuration{});
      builder.queue(seeded[c]);
    }
    for (std::uint32_t s = 0; s < n; ++s) raw_to_config[s] = seeded[state_map.original_to_internal[s]];
    builder.check_seeded();

    // Per class: its representative's closure and, per relevant byte, the
    // active classes its step reaches.
    std::vector<std::vector<std::uint32_t>> rep_closure(classes);
    std::vector<std::vector<std::uint32_t>> cells(classes * relevant.size());
    std::vector<std::uint32_t> reached;
    for (std::uint32_t c = 0; c < classes; ++c) {
      const std::uint32_t rep = state_map.representative_original_ids[c];
      QUENLOR_INVARIANT(rep < n, "state map representative beyond the tokenizer's states");
      rep_closure[c] = closure_of(*closures, rep);
      for (std::size_t i = 0; i < relevant.size(); ++i) {
        reached.clear();
        for (std::uint32_t s : rep_closure[c]) {
          const std::uint32_t t = tokenizer.get_transition(s, relevant[i]);
          if (t == kNone) continue;
          for (std::uint32_t m : closures->index(t)) {
            const std::uint32_t mc = state_map.original_to_internal[m];
            if (is_active_class(mc)) reached.push_back(mc);
          }
        }
        sort_unique(reached);
        cells[c * relevant.size() + i] = reached;
      }
    }
    std::vector<std::uint32_t> stamp(classes, 0);
    std::uint32_t generation = 0;
    builder.expand([&](std::uint32_t x) {
      const Configuration members = builder.config(x);
      if (members.size() == 1 && rep_closure[members[0]].size() == 1) {
        const std::uint32_t c = members[0];
        lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(rep_closure[c][0]);
        while (std::optional<lexer::CharTransition> tr = it.next()) {
          if (position[tr->byte] == 0xFFFF) continue;
          builder.record(tr->byte, cells[c * relevant.size() + position[tr->byte]]);
        }
        return;
      }
      for (std::size_t i = 0; i < relevant.size(); ++i) {
        if (++generation == 0) {
          std::fill(stamp.begin(), stamp.end(), 0);
          generation = 1;
        }
        Configuration y;
        for (std::uint32_t c : members) {
          for (std::uint32_t t : cells[c * relevant.size() + i]) {
            if (stamp[t] != generation) {
              stamp[t] = generation;
              y.push_back(t);
            }
          }
        }
        if (y.empty()) continue;
        std::sort(y.begin(), y.end());
        builder.record(relevant[i], std::move(y));
      }
    });
    std::vector<FlatDfaState> class_states(classes);
    for (std::uint32_t c = 0; c < classes; ++c) {
      class_states[c] = union_state(tokenizer, rep_closure[c], active_terminals);
    }
    std::vector<FlatDfaState> states;
    states.reserve(builder.configs());
    for (std::uint32_t id = 0; id < builder.configs(); ++id) {
      states.push_back(union_of_states(builder.config(id), class_states));
    }
    return builder.finish(std::move(states), std::move(relevant), std::move(raw_to_config));
  }

  // Each raw state's transitions on the relevant bytes, in one array per
  // run: the expansion reads a member's row once per configuration that
  // holds it. A plain DFA row is filtered from its span and a compressed
  // state looks each relevant byte up (its own walk is a class lookup for
  // every one of 256 bytes); other states walk the tokenizer's iterator.
  // Every road lists a state's transitions as the iterator yields them.
  struct RelevantRows {
    std::vector<std::uint32_t> offsets;
    std::vector<lexer::CharTransition> entries;
    std::span<const lexer::CharTransition> of(std::uint32_t s) const {
      return std::span<const lexer::CharTransition>(entries).subspan(offsets[s], offsets[s + 1] - offsets[s]);
    }
  };
  RelevantRows relevant_rows(bool direct_rows) const {
    RelevantRows rows;
    rows.offsets.reserve(std::size_t{n} + 1);
    rows.offsets.push_back(0);
    const bool plain = direct_rows && lexer::direct_rows_apply(tokenizer);
    for (std::uint32_t s = 0; s < n; ++s) {
      const lexer::DirectRow read = lexer::direct_row(tokenizer, plain, s);
      if (read.segment != nullptr) {
        for (std::uint8_t b : relevant) {
          const std::uint32_t t = tokenizer.get_transition(s, b);
          if (t != kNone) rows.entries.push_back({b, t});
        }
      } else if (read.direct) {
        for (const lexer::CharTransition& tr : read.row) {
          if (relevant_bytes[tr.byte]) rows.entries.push_back(tr);
        }
      } else {
        lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(s);
        while (std::optional<lexer::CharTransition> tr = it.next()) {
          if (relevant_bytes[tr->byte]) rows.entries.push_back(*tr);
        }
      }
      rows.offsets.push_back(static_cast<std::uint32_t>(rows.entries.size()));
    }
    return rows;
  }

  // The rows `relevant_rows` reads, gathered from the seeds' transitions by
  // byte: a row comes out byte-ascending, as the tokenizer lists it.
  RelevantRows relevant_rows(const RelevantPowersetSeeds::ByteGroups& groups) const {
    RelevantRows rows;
    rows.offsets.assign(std::size_t{n} + 1, 0);
    for (std::uint8_t b : relevant) {
      for (std::uint32_t i = groups.offsets[b]; i < groups.offsets[b + 1]; ++i) {
        ++rows.offsets[groups.transitions[i].first + 1];
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) rows.offsets[s + 1] += rows.offsets[s];
    rows.entries.resize(rows.offsets[n]);
    std::vector<std::uint32_t> fill(rows.offsets.begin(), rows.offsets.end() - 1);
    for (std::uint8_t b : relevant) {
      for (std::uint32_t i = groups.offsets[b]; i < groups.offsets[b + 1]; ++i) {
        const auto [source, target] = groups.transitions[i];
        rows.entries[fill[source]++] = {b, target};
      }
    }
    return rows;
  }

  // Every raw row (all bytes relevant to this run) grouped by byte.
  RelevantPowersetSeeds::ByteGroups group_by_byte(bool direct_rows) const {
    std::array<bool, 256> every{};
    every.fill(true);
    const RelevantRows rows =
        PowersetRun(tokenizer, every, std::nullopt, RelevantPowersetBudget::unbounded()).relevant_rows(direct_rows);
    RelevantPowersetSeeds::ByteGroups groups;
    for (const lexer::CharTransition& tr : rows.entries) ++groups.offsets[tr.byte + 1];
    for (std::uint32_t b = 0; b < 256; ++b) groups.offsets[b + 1] += groups.offsets[b];
    groups.transitions.resize(rows.entries.size());
    std::array<std::uint32_t, 256> fill;
    std::copy(groups.offsets.begin(), groups.offsets.end() - 1, fill.begin());
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const lexer::CharTransition& tr : rows.of(s)) groups.transitions[fill[tr.byte]++] = {s, tr.target};
    }
    return groups;
  }

  // Seeded by every raw state's closure, interned here or taken from
  // `seeds` (then unmasked), which queues them in the same order.
  RelevantPowersetView over_raw_states(std::uint32_t bucket_max_raw_states, bool direct_rows,
                                       const RelevantPowersetSeeds* seeds) {
    if (seeds != nullptr) {
      QUENLOR_INVARIANT(!active && seeds->raw_to_config.size() == n && seeds->per_raw.size() == n &&
                            seeds->seed_states.size() == seeds->seeds.configurations.size(),
                        "shared powerset seeds must be unmasked and built for this tokenizer");
      builder.take_seeds(seeds->seeds);
      raw_to_config = seeds->raw_to_config;
      for (std::uint32_t id = 0; id < builder.configs(); ++id) builder.queue(id);
    } else {
      for (std::uint32_t s = 0; s < n; ++s) {
        const std::uint32_t id =
            builder.intern(project_raw_config(closure_of(*closures, s), active ? &*active : nullptr));
        raw_to_config[s] = id;
        builder.queue(id);
      }
    }
    builder.check_seeded();
    // Read after the seeds pass the budget: a refused view reads no rows.
    const bool grouped = seeds != nullptr && seeds->builds.fetch_add(1, std::memory_order_relaxed) > 0;
    const RelevantRows rows =
        grouped ? relevant_rows(seeds->byte_groups.get_or_init([&] { return group_by_byte(direct_rows); }))
                : relevant_rows(direct_rows);
    std::array<std::vector<std::uint32_t>, 256> buckets;
    std::vector<std::uint32_t> marks(n > bucket_max_raw_states ? n : 0, 0);
    std::uint32_t generation = 0;
    // Scratch kept across configurations: a copy of the members (interning
    // may move the stored configurations) and the buckets' capacity, so a
    // configuration allocates only the targets it records.
    Configuration members;
    builder.expand([&](std::uint32_t x) {
      const Configuration& stored = builder.config(x);
      members.assign(stored.begin(), stored.end());
      if (members.empty()) return;
      if (members.size() == 1) {
        for (const lexer::CharTransition& tr : rows.of(members[0])) {
          builder.record_id(tr.byte, raw_to_config[tr.target]);
        }
        return;
      }
      std::array<bool, 256> touched{};
      if (n <= bucket_max_raw_states) {
        for (std::uint32_t s : members) {
          for (const lexer::CharTransition& tr : rows.of(s)) {
            touched[tr.byte] = true;
            const Configuration& target = builder.config(raw_to_config[tr.target]);
            buckets[tr.byte].insert(buckets[tr.byte].end(), target.begin(), target.end());
          }
        }
        for (std::uint32_t b = 0; b < 256; ++b) {
          if (!touched[b]) continue;
          std::vector<std::uint32_t>& bucket = buckets[b];
          sort_unique(bucket);
          if (!bucket.empty()) builder.record(static_cast<std::uint8_t>(b), Configuration(bucket.begin(), bucket.end()));
          bucket.clear();
        }
        return;
      }
      QUENLOR_INVARIANT(marks.size() == n, "two-pass raw targets must retain target marks");
      for (std::uint32_t s : members) {
        for (const lexer::CharTransition& tr : rows.of(s)) touched[tr.byte] = true;
      }
      for (std::uint32_t b = 0; b < 256; ++b) {
        if (!touched[b]) continue;
        if (++generation == 0) {
          std::fill(marks.begin(), marks.end(), 0);
          generation = 1;
        }
        Configuration y;
        for (std::uint32_t s : members) {
          const std::uint32_t t = tokenizer.get_transition(s, static_cast<std::uint8_t>(b));
          if (t == kNone) continue;
          for (std::uint32_t m : builder.config(raw_to_config[t])) {
            if (marks[m] != generation) {
              marks[m] = generation;
              y.push_back(m);
            }
          }
        }
        std::sort(y.begin(), y.end());
        if (!y.empty()) builder.record(static_cast<std::uint8_t>(b), std::move(y));
      }
    });
    std::vector<FlatDfaState> states;
    states.reserve(builder.configs());
    if (seeds != nullptr) {
      states.insert(states.end(), seeds->seed_states.begin(), seeds->seed_states.end());
      for (auto id = static_cast<std::uint32_t>(states.size()); id < builder.configs(); ++id) {
        states.push_back(union_of_states(builder.config(id), seeds->per_raw));
      }
    } else {
      std::vector<FlatDfaState> per_raw(n);
      for (std::uint32_t s = 0; s < n; ++s) {
        const std::uint32_t one[] = {s};
        per_raw[s] = union_state(tokenizer, one, active_terminals);
      }
      for (std::uint32_t id = 0; id < builder.configs(); ++id) {
        states.push_back(union_of_states(builder.config(id), per_raw));
      }
    }
    return builder.finish(std::move(states), std::move(relevant), std::move(raw_to_config));
  }
};

std::variant<RelevantPowersetView, RelevantPowersetWork> try_build(const lexer::Tokenizer& tokenizer,
                                                                   const std::array<bool, 256>& relevant_bytes,
                                                                   std::optional<TerminalMask> active_terminals,
                                                                   const artifact::ManyToOneIdMap* state_map,
                                                                   RelevantPowersetBudget budget,
                                                                   std::uint32_t bucket_max_raw_states,
                                                                   bool direct_rows,
                                                                   const RelevantPowersetSeeds* seeds) {
  QUENLOR_INVARIANT(seeds == nullptr || (!active_terminals && state_map == nullptr),
                    "shared powerset seeds serve only unmasked builds over raw states");
  if (!budget.bounded) {
    budget = RelevantPowersetBudget::limited(CoreSettings::read().analysis_view_max_states,
                                             std::numeric_limits<std::uint64_t>::max());
  }
  PowersetRun run(tokenizer, relevant_bytes, active_terminals, budget);
  try {
    return state_map ? run.over_classes(*state_map) : run.over_raw_states(bucket_max_raw_states, direct_rows, seeds);
  } catch (const Stop& stop) {
    return stop.work;
  }
}

// Retained configurations and used (configuration, byte) transitions.
struct Retention {
  std::vector<std::uint8_t> retained;
  std::vector<std::array<std::uint64_t, 4>> used;
};

void mark_relevant_powerset_trie_trajectories(const RelevantPowersetView& view,
                                              const std::vector<ByteTrieNode>& trie,
                                              std::span<const std::uint32_t> seeds,
                                              const std::vector<std::uint32_t>& dense, std::size_t width,
                                              const std::array<std::uint16_t, 256>& position, Retention& out) {
  if (seeds.empty() || trie.empty()) return;
  std::vector<std::vector<std::uint32_t>> at(trie.size());
  for (std::uint32_t c : seeds) {
    out.retained[c] = 1;
    at[0].push_back(c);
  }
  std::vector<std::uint32_t> stamp(view.states.size(), 0);
  std::uint32_t generation = 0;
  const auto take = [&](std::uint32_t c, std::uint8_t b, std::uint32_t t) {
    out.used[c][b / 64] |= std::uint64_t{1} << (b % 64);
    out.retained[t] = 1;
  };
  for (std::size_t v = 0; v < trie.size(); ++v) {
    if (at[v].empty()) continue;
    const auto& children = trie[v].edges;
    if (v == 0 && children.size() >= 2) {
      std::array<std::size_t, 256> child_of;
      child_of.fill(0);
      for (const auto& [b, child] : children) child_of[b] = child;
      for (std::uint32_t c : at[v]) {
        for (std::uint32_t e = view.edge_offsets[c]; e < view.edge_offsets[c + 1]; ++e) {
          const RelevantPowersetEdge& edge = view.edges[e];
          const std::size_t child = child_of[edge.byte];
          if (child == 0) continue;
          take(c, edge.byte, edge.target);
          at[child].push_back(edge.target);
        }
      }
      for (const auto& [b, child] : children) sort_unique(at[child]);
    } else {
      for (const auto& [b, child] : children) {
        if (position[b] == 0xFFFF) continue;
        if (++generation == 0) {
          std::fill(stamp.begin(), stamp.end(), 0);
          generation = 1;
        }
        for (std::uint32_t c : at[v]) {
          const std::uint32_t t = dense[std::size_t{c} * width + position[b]];
          if (t == kNone) continue;
          take(c, b, t);
          if (stamp[t] != generation) {
            stamp[t] = generation;
            at[child].push_back(t);
          }
        }
      }
    }
    std::vector<std::uint32_t>().swap(at[v]);
  }
}

}  // namespace relevant_powerset_detail

std::string RelevantPowersetWork::debug_string() const {
  return "RelevantPowersetWork { configurations: " + std::to_string(configurations) +
         ", edges: " + std::to_string(edges) + " }";
}

TokenizerView RelevantPowersetView::into_tokenizer_view() && {
  const std::size_t configs = states.size();
  auto table = std::make_shared<std::vector<std::uint32_t>>(configs * 256, relevant_powerset_detail::kNone);
  for (std::size_t i = 0; i < configs; ++i) {
    for (std::uint32_t e = edge_offsets[i]; e < edge_offsets[i + 1]; ++e) {
      (*table)[i * 256 + edges[e].byte] = edges[e].target;
    }
  }
  return {std::move(states), std::move(table), start};
}

std::variant<RelevantPowersetView, RelevantPowersetWork> try_build_relevant_powerset_view(
    const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& relevant_bytes,
    std::optional<TerminalMask> active_terminals, const artifact::ManyToOneIdMap* state_map,
    RelevantPowersetBudget budget) {
  return relevant_powerset_detail::try_build(tokenizer, relevant_bytes, active_terminals, state_map, budget,
                                             relevant_powerset_detail::kBucketMaxRawStates, true);
}

std::shared_ptr<const RelevantPowersetSeeds> build_relevant_powerset_seeds(const lexer::Tokenizer& tokenizer) {
  namespace d = relevant_powerset_detail;
  if (CoreSettings::read().shared_powerset_seeds_disabled) return nullptr;
  auto out = std::make_shared<RelevantPowersetSeeds>();
  const std::uint32_t n = tokenizer.num_states();
  const std::shared_ptr<const lexer::SingletonEpsilonClosures> closures = tokenizer.all_singleton_epsilon_closures();
  out->raw_to_config.resize(n);
  out->per_raw.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    out->raw_to_config[s] = intern_config(project_raw_config(d::closure_of(*closures, s), nullptr), out->seeds);
    const std::uint32_t one[] = {s};
    out->per_raw[s] = d::union_state(tokenizer, one, std::nullopt);
  }
  out->seed_states.reserve(out->seeds.configurations.size());
  for (const Configuration& config : out->seeds.configurations) {
    out->seed_states.push_back(union_of_states(config, out->per_raw));
  }
  return out;
}

std::variant<RelevantPowersetView, RelevantPowersetWork> try_build_relevant_powerset_view(
    const lexer::Tokenizer& tokenizer, const RelevantPowersetSeeds& seeds, const std::array<bool, 256>& relevant_bytes,
    RelevantPowersetBudget budget) {
  return relevant_powerset_detail::try_build(tokenizer, relevant_bytes, std::nullopt, nullptr, budget,
                                             relevant_powerset_detail::kBucketMaxRawStates, true, &seeds);
}

BoundedAnalysisView build_bounded_analysis_view_from_relevant_powerset(const RelevantPowersetView& view,
                                                                       std::span<const std::size_t> raw_starts,
                                                                       std::span<const std::string_view> tokens) {
  namespace d = relevant_powerset_detail;
  const std::size_t configs = view.states.size();
  std::array<std::uint16_t, 256> position;
  position.fill(0xFFFF);
  for (std::size_t i = 0; i < view.relevant_bytes.size(); ++i) {
    position[view.relevant_bytes[i]] = static_cast<std::uint16_t>(i);
  }
  const std::size_t width = view.relevant_bytes.size();
  std::vector<std::uint32_t> dense(configs * width, d::kNone);
  for (std::size_t c = 0; c < configs; ++c) {
    for (std::uint32_t e = view.edge_offsets[c]; e < view.edge_offsets[c + 1]; ++e) {
      dense[c * width + position[view.edges[e].byte]] = view.edges[e].target;
    }
  }
  const std::vector<ByteTrieNode> token_trie = build_byte_trie(tokens);
  std::vector<std::string_view> suffixes;
  for (std::string_view token : tokens) {
    for (std::size_t i = 0; i < token.size(); ++i) suffixes.push_back(token.substr(i));
  }
  const std::vector<ByteTrieNode> suffix_trie = build_byte_trie(suffixes);

  const std::vector<std::uint32_t>& raw_to_config = *view.raw_to_config;
  const auto config_of_start = [&](std::size_t r) {
    QUENLOR_INVARIANT(r < raw_to_config.size(), "raw state is outside relevant-powerset domain");
    const std::uint32_t c = raw_to_config[r];
    QUENLOR_INVARIANT(c != d::kNone, "relevant-powerset view must map every raw lexer state");
    QUENLOR_INVARIANT(c < configs, "relevant-powerset raw-start map produced an invalid view state");
    return c;
  };
  std::vector<std::uint32_t> seeds;
  for (std::size_t r : raw_starts) seeds.push_back(config_of_start(r));
  d::sort_unique(seeds);

  d::Retention kept{std::vector<std::uint8_t>(configs, 0), std::vector<std::array<std::uint64_t, 4>>(configs)};
  d::mark_relevant_powerset_trie_trajectories(view, token_trie, seeds, dense, width, position, kept);
  const std::uint32_t start_only[] = {view.start};
  d::mark_relevant_powerset_trie_trajectories(view, suffix_trie, start_only, dense, width, position, kept);
  QUENLOR_INVARIANT(view.start < configs, "relevant-powerset raw-start map produced an invalid view state");
  kept.retained[view.start] = 1;

  std::vector<std::uint32_t> renumber(configs, d::kNone);
  BoundedAnalysisView out;
  for (std::size_t c = 0; c < configs; ++c) {
    if (!kept.retained[c]) continue;
    renumber[c] = static_cast<std::uint32_t>(out.states.size());
    out.states.push_back(view.states[c]);
  }
  auto table = std::make_shared<std::vector<std::uint32_t>>(out.states.size() * 256, d::kNone);
  for (std::size_t c = 0; c < configs; ++c) {
    if (renumber[c] == d::kNone) continue;
    for (std::uint32_t e = view.edge_offsets[c]; e < view.edge_offsets[c + 1]; ++e) {
      const RelevantPowersetEdge& edge = view.edges[e];
      if ((kept.used[c][edge.byte / 64] >> (edge.byte % 64)) & 1) {
        (*table)[std::size_t{renumber[c]} * 256 + edge.byte] = renumber[edge.target];
      }
    }
  }
  out.transitions = std::move(table);
  out.raw_to_config.assign(raw_to_config.size(), d::kNone);
  for (std::size_t r : raw_starts) {
    const std::uint32_t c = renumber[config_of_start(r)];
    QUENLOR_INVARIANT(c != d::kNone, "raw analysis seed was not retained");
    out.raw_to_config[r] = c;
  }
  QUENLOR_INVARIANT(renumber[view.start] != d::kNone, "raw analysis seed was not retained");
  out.root = renumber[view.start];
  return out;
}

}  // namespace quenlor::terminal_dwa

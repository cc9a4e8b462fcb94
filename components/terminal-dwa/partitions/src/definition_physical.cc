// The physical definition coordinates of a branch scope: every tokenizer
// state described by the (terminal, definition class) pairs it can be in,
// the quotient of the source states by those coordinates, and the virtual
// scanner over coordinate sets. Report only.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <unordered_set>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/lexer/tokenizer/tokenizer_views.h"
#include "quenlor/terminal_dwa/definition_reports.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "definition_filter.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
// Named, not anonymous: unity builds join this file with its neighbours.
namespace physical_report {

using Clock = std::chrono::steady_clock;
using Pair = std::pair<std::uint32_t, std::uint32_t>;  // (terminal, quotient class)
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

template <typename... Args>
void emit(const char* pattern, Args... args) {
  const int n = std::snprintf(nullptr, 0, pattern, args...);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, args...);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Some piece of the filter occurs in "label.scope".
bool scope_selected(const std::string& key, const std::optional<std::string>& filter) {
  if (!filter) return true;
  for (const std::string& piece : definition_filter_pieces(*filter)) {
    if (key.find(piece) != std::string::npos) return true;
  }
  return false;
}

template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::string list_text(const std::vector<std::uint32_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

struct Seed {
  std::vector<Pair> relation;
  std::vector<std::uint32_t> finalizers, futures, epsilon_classes;
  auto operator<=>(const Seed&) const = default;
};

// One report: the working state of its steps and one short function per
// step, called in order by report_physical_definition_coordinate below.
struct PhysicalReport {
  const std::string& label;
  const std::string& scope;
  const lexer::Tokenizer& tokenizer;
  const base::U8Set& alphabet;
  std::span<const std::uint8_t> active;
  const artifact::ManyToOneIdMap* state_map;
  const GenericPartitionAnalysis& analysis;
  const Clock::time_point total_start = Clock::now();
  const std::uint32_t raw;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures;
  std::uint64_t active_terminals = 0;
  // Relation and source states.
  std::vector<std::vector<Pair>> relation;
  std::uint64_t relation_pairs = 0, terminal_failures = 0;
  double relation_ms = 0;
  std::vector<std::uint32_t> raw_to_source, reps;
  std::size_t sources = 0;
  // Seeds, the move graph and the refinement.
  std::vector<std::uint32_t> current;
  std::uint32_t seed_classes = 0;
  double seed_ms = 0;
  std::vector<std::uint32_t> offsets{0}, targets;
  std::vector<std::uint8_t> bytes;
  double graph_ms = 0;
  std::vector<std::uint32_t> final_classes;
  std::uint64_t rounds = 0;
  double refine_ms = 0;
  // The quotient's certificate.
  std::uint32_t quotient_states = 0;
  std::vector<bool> active_flags;
  bool selected = false;
  double certificate_ms = 0;
  std::uint64_t missing_active_states = 0;

  PhysicalReport(const std::string& l, const std::string& s, const lexer::Tokenizer& t, const base::U8Set& a,
                 std::span<const std::uint8_t> act, const artifact::ManyToOneIdMap* map,
                 const GenericPartitionAnalysis& an)
      : label(l), scope(s), tokenizer(t), alphabet(a), active(act), state_map(map), analysis(an),
        raw(t.num_states()) {}

  auto closure(std::uint32_t s) const { return closures->index(s); }
  bool is_active(std::uint32_t t) const { return t < active.size() && active[t] != 0; }
  std::vector<std::uint32_t> active_outputs(std::uint32_t s, bool futures) const {
    const base::BitSet set = futures ? tokenizer.possible_future_terminals(s) : tokenizer.matched_terminal_bitset(s);
    std::vector<std::uint32_t> out;
    for (std::uint32_t t = 0; t < active.size(); ++t) {
      if (active[t] != 0 && set.contains(t)) out.push_back(t);
    }
    return out;
  }

  void start() {
    closures = tokenizer.all_singleton_epsilon_closures();
    for (std::uint8_t f : active) active_terminals += f != 0;
  }

  // Relation: the (terminal, class) pairs a definition walk and a tokenizer
  // walk reach together while the terminal stays possible.
  void build_relation() {
    const Clock::time_point relation_start = Clock::now();
    relation.assign(raw, {});
    for (std::uint32_t t = 0; t < active.size(); ++t) {
      if (is_active(t)) relate_terminal(t);
    }
    for (auto& pairs : relation) sort_unique(pairs);
    relation_ms = ms_since(relation_start);
  }

  void relate_terminal(std::uint32_t t) {
    const bool usable = t < analysis.members.size() && analysis.members[t] && t < analysis.machines.size() &&
                        analysis.machines[t] &&
                        analysis.members[t]->state_classes.size() == analysis.machines[t]->num_states();
    if (!usable) {
      ++terminal_failures;
      return;
    }
    const lexer::DFA& machine = *analysis.machines[t];
    const std::vector<std::uint32_t>& classes = analysis.members[t]->state_classes;
    if (t < analysis.source_states.size() && analysis.source_states[t]) {
      const std::vector<std::uint32_t>& list = *analysis.source_states[t];
      if (list.size() != machine.num_states() ||
          std::any_of(list.begin(), list.end(), [&](std::uint32_t s) { return s >= raw; })) {
        ++terminal_failures;
        return;
      }
      for (std::size_t i = 0; i < list.size(); ++i) relation[list[i]].emplace_back(t, classes[i]);
      relation_pairs += machine.num_states();
      return;
    }
    std::vector<std::int8_t> live(raw, -1);
    const auto is_live = [&](std::uint32_t s) {
      if (live[s] < 0) {
        live[s] = 0;
        for (std::uint32_t e : closure(s)) {
          if (tokenizer.matched_terminal_bitset(e).contains(t) || tokenizer.possible_future_terminals(e).contains(t)) {
            live[s] = 1;
            break;
          }
        }
      }
      return live[s] == 1;
    };
    std::unordered_set<std::uint64_t> visited;  // membership only
    std::deque<Pair> queue{{0, 0}};
    while (!queue.empty()) {
      const auto [r, m] = queue.front();
      queue.pop_front();
      if (!visited.insert(std::uint64_t{r} << 32 | m).second) continue;
      ++relation_pairs;
      relation[r].emplace_back(t, classes[m]);
      for (std::uint32_t e : closure(r)) {
        if (e != r && is_live(e)) queue.emplace_back(e, m);
      }
      for (const lexer::CharTransition& tr : machine.transitions(m)) {
        const std::optional<std::uint32_t> next = tokenizer.step(r, tr.byte);
        if (next && is_live(*next)) queue.emplace_back(*next, tr.target);
      }
    }
  }

  void emit_declined(const char* reason) const {
    emit("[quenlor/profile][definition_physical_coordinate] partition=%s scope=%s selected=false "
         "reason=%s raw_states=%u source_states=%zu total_ms=%.3f\n",
         label.c_str(), scope.c_str(), reason, raw, sources, ms_since(total_start));
  }

  // Source states: the map's classes, or every raw state. False (reported):
  // representatives that cannot number the quotient.
  bool source_states() {
    if (state_map != nullptr) {
      raw_to_source = state_map->original_to_internal;
      raw_to_source.resize(raw, kNone);
      reps = state_map->representative_original_ids;
    } else {
      raw_to_source.resize(raw);
      for (std::uint32_t s = 0; s < raw; ++s) raw_to_source[s] = s;
      reps = raw_to_source;
    }
    sources = state_map != nullptr ? state_map->num_classes() : raw;
    // The quotient numbering starts from raw state 0, so it must be mapped.
    if (reps.size() != sources || raw_to_source[0] == kNone ||
        std::any_of(reps.begin(), reps.end(), [&](std::uint32_t r) { return r >= raw; })) {
      emit_declined("invalid_source_representatives");
      return false;
    }
    return true;
  }

  // The classes of the other source states in a representative's closure.
  std::vector<std::uint32_t> epsilon_classes(std::size_t s, const std::vector<std::uint32_t>& cls) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t e : closure(reps[s])) {
      if (e == reps[s] || raw_to_source[e] == kNone || raw_to_source[e] == s) continue;
      out.push_back(cls[raw_to_source[e]]);
    }
    sort_unique(out);
    return out;
  }

  void seed_partition() {
    const Clock::time_point seed_start = Clock::now();
    std::vector<Seed> seeds(sources);
    for (std::size_t s = 0; s < sources; ++s) {
      seeds[s].relation = relation[reps[s]];
      seeds[s].finalizers = active_outputs(reps[s], false);
      seeds[s].futures = active_outputs(reps[s], true);
    }
    const std::vector<std::uint32_t> first = canonical_class_ids(std::span<const Seed>(seeds));
    for (std::size_t s = 0; s < sources; ++s) seeds[s].epsilon_classes = epsilon_classes(s, first);
    current = canonical_class_ids(std::span<const Seed>(seeds));
    for (std::uint32_t k : current) seed_classes = std::max(seed_classes, k + 1);
    seed_ms = ms_since(seed_start);
  }

  void move_graph() {
    const Clock::time_point graph_start = Clock::now();
    for (std::size_t s = 0; s < sources; ++s) {
      for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        if (!alphabet.contains(b)) continue;
        const std::optional<std::uint32_t> next = tokenizer.step(reps[s], b);
        if (next && *next < raw && raw_to_source[*next] != kNone) {
          bytes.push_back(b);
          targets.push_back(raw_to_source[*next]);
        }
      }
      offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    }
    graph_ms = ms_since(graph_start);
  }

  // Refine over the moves, then split by the epsilon neighbours' classes,
  // until neither changes the partition. False (reported): no stable
  // partition.
  bool refine() {
    const Clock::time_point refine_start = Clock::now();
    for (;;) {
      ++rounds;
      std::optional<std::vector<std::uint32_t>> refined = hopcroft_refine_sparse_edges(current, offsets, bytes, targets);
      if (!refined || refined->size() != sources) {
        emit_declined("invalid_source_graph");
        return false;
      }
      std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> keys(sources);
      for (std::size_t s = 0; s < sources; ++s) keys[s] = {(*refined)[s], epsilon_classes(s, *refined)};
      std::vector<std::uint32_t> next = canonical_class_ids(std::span<const decltype(keys)::value_type>(keys));
      if (same_candidate_partition(next, *refined)) {
        final_classes = std::move(*refined);
        break;
      }
      if (rounds > sources) {
        emit_declined("epsilon_refinement_did_not_stabilize");
        return false;
      }
      current = std::move(next);
    }
    refine_ms = ms_since(refine_start);
    return true;
  }

  // Quotient numbers by first appearance from the start state's class; the
  // quotient is selected when the tokenizer it describes can be built (it
  // is dropped at once).
  void certify_quotient() {
    const Clock::time_point certificate_start = Clock::now();
    std::map<std::uint32_t, std::uint32_t> number;
    number.emplace(final_classes[raw_to_source[0]], 0);
    for (std::size_t s = 0; s < sources; ++s) {
      number.emplace(final_classes[s], static_cast<std::uint32_t>(number.size()));
    }
    quotient_states = static_cast<std::uint32_t>(number.size());
    std::vector<std::uint32_t> raw_to_quotient(raw, kNone), quotient_rep(quotient_states, kNone);
    for (std::uint32_t r = 0; r < raw; ++r) {
      if (raw_to_source[r] == kNone || raw_to_source[r] >= sources) continue;
      raw_to_quotient[r] = number.at(final_classes[raw_to_source[r]]);
      quotient_rep[raw_to_quotient[r]] = std::min(quotient_rep[raw_to_quotient[r]], r);
    }
    active_flags.assign(tokenizer.num_terminals(), false);
    for (std::uint32_t t = 0; t < active_flags.size(); ++t) active_flags[t] = is_active(t);
    std::array<bool, 256> alphabet_flags{};
    for (unsigned c = 0; c < 256; ++c) alphabet_flags[c] = alphabet.contains(static_cast<std::uint8_t>(c));
    selected =
        std::none_of(quotient_rep.begin(), quotient_rep.end(), [](std::uint32_t r) { return r == kNone; }) &&
        lexer::materialize_active_quotient(tokenizer, raw_to_quotient, quotient_rep, active_flags, alphabet_flags)
            .has_value();
    certificate_ms = ms_since(certificate_start);
  }

  void report_missing_active_states() {
    for (std::uint32_t r = 0; r < raw; ++r) {
      const std::vector<std::uint32_t> fin = active_outputs(r, false), fut = active_outputs(r, true);
      if (!relation[r].empty() || (fin.empty() && fut.empty())) continue;
      ++missing_active_states;
      std::string transitions = "[";
      lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(r);
      for (int i = 0; i < 12; ++i) {
        const std::optional<lexer::CharTransition> tr = it.next();
        if (!tr) break;
        transitions += (i > 0 ? ", (" : "(") + std::to_string(tr->byte) + ", " + std::to_string(tr->target) + ")";
      }
      emit("[quenlor/profile][definition_missing_active_state] partition=%s scope=%s state=%u finalizers=%s "
           "futures=%s epsilon=%s transitions=%s]\n",
           label.c_str(), scope.c_str(), r, list_text(fin).c_str(), list_text(fut).c_str(),
           list_text(tokenizer.singleton_epsilon_closure(r)).c_str(), transitions.c_str());
    }
  }

  void print_coordinate() const {
    std::uint64_t relevant_edges = targets.size();
    emit("[quenlor/profile][definition_physical_coordinate] partition=%s scope=%s selected=%s raw_states=%u "
         "source_states=%zu active_terminals=%llu relation_pairs=%llu missing_active_states=%llu terminal_failures=%llu "
         "seed_classes=%u quotient_states=%u reduction_pct=%.2f relevant_edges=%llu rounds=%llu relation_ms=%.3f "
         "seed_ms=%.3f graph_ms=%.3f refine_ms=%.3f certificate_ms=%.3f total_ms=%.3f\n",
         label.c_str(), scope.c_str(), selected ? "true" : "false", raw, sources,
         static_cast<unsigned long long>(active_terminals), static_cast<unsigned long long>(relation_pairs),
         static_cast<unsigned long long>(missing_active_states), static_cast<unsigned long long>(terminal_failures),
         seed_classes, quotient_states,
         sources == 0 || quotient_states >= sources ? 0.0 : static_cast<double>(sources - quotient_states) * 100.0 / sources,
         static_cast<unsigned long long>(relevant_edges), static_cast<unsigned long long>(rounds), relation_ms, seed_ms,
         graph_ms, refine_ms, certificate_ms, ms_since(total_start));
  }
};

// The virtual scanner over coordinate sets: its configurations and edges,
// their observations, the certificate against the physical steps and the
// deterministic view, built and dropped at once.
struct VirtualScanner {
  const PhysicalReport& p;
  const Clock::time_point scanner_start = Clock::now();
  std::map<std::vector<Pair>, std::uint32_t> config_id;
  std::vector<const std::vector<Pair>*> configs;
  std::vector<std::uint32_t> external;
  std::size_t external_configurations = 0;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> edges;
  std::uint64_t virtual_edges = 0;
  std::vector<std::vector<std::uint32_t>> fin, fut;
  std::uint64_t output_mismatches = 0, transition_mismatches = 0, physical_steps = 0;
  double external_ms = 0, closure_ms = 0, metadata_ms = 0, scanner_certificate_ms = 0, materialize_ms = 0;

  explicit VirtualScanner(const PhysicalReport& report) : p(report) {}

  std::uint32_t intern(std::vector<Pair> set) {
    auto [it, fresh] = config_id.emplace(std::move(set), static_cast<std::uint32_t>(configs.size()));
    if (fresh) configs.push_back(&it->first);
    return it->second;
  }
  std::vector<Pair> union_of(std::span<const std::uint32_t> states) const {
    std::vector<Pair> set;
    for (std::uint32_t e : states) set.insert(set.end(), p.relation[e].begin(), p.relation[e].end());
    sort_unique(set);
    return set;
  }
  void emit_declined(const char* reason) const {
    emit("[quenlor/profile][definition_virtual_scanner] partition=%s scope=%s selected=false "
         "reason=%s source_states=%u total_ms=%.3f\n",
         p.label.c_str(), p.scope.c_str(), reason, p.raw, ms_since(scanner_start));
  }

  // The external configurations and the closure of their edges. False
  // (reported): a class without its transitions.
  bool build_configurations() {
    Clock::time_point phase = Clock::now();
    external.resize(p.raw);
    for (std::uint32_t r = 0; r < p.raw; ++r) external[r] = intern(union_of(p.closure(r)));
    external_configurations = configs.size();
    external_ms = ms_since(phase);

    phase = Clock::now();
    for (std::size_t c = 0; c < configs.size(); ++c) {
      edges.emplace_back();
      for (unsigned byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<std::uint8_t>(byte);
        if (!p.alphabet.contains(b)) continue;
        std::vector<Pair> next;
        for (const auto& [t, k] : *configs[c]) {
          if (k >= p.analysis.class_transitions.size()) {
            emit_declined("invalid_quotient_transition");
            return false;
          }
          for (const auto& [eb, target] : p.analysis.class_transitions[k]) {
            if (eb == b) next.emplace_back(t, target);
          }
        }
        if (next.empty()) continue;
        sort_unique(next);
        const std::uint32_t target = intern(std::move(next));
        edges[c].emplace_back(b, target);
        ++virtual_edges;
      }
    }
    closure_ms = ms_since(phase);
    return true;
  }

  // Per configuration the terminals it finalizes and may still become.
  // False (reported): a class without its observation.
  bool observations() {
    const Clock::time_point phase = Clock::now();
    fin.assign(configs.size(), {});
    fut.assign(configs.size(), {});
    for (std::size_t c = 0; c < configs.size(); ++c) {
      for (const auto& [t, k] : *configs[c]) {
        if (k >= p.analysis.class_observations.size()) {
          emit_declined("invalid_quotient_observation");
          return false;
        }
        if (p.analysis.class_observations[k].first) fin[c].push_back(t);
        if (p.analysis.class_observations[k].second) fut[c].push_back(t);
      }
      sort_unique(fin[c]);
      sort_unique(fut[c]);
    }
    metadata_ms = ms_since(phase);
    return true;
  }

  // Every raw state against its configuration: outputs and steps.
  void certify() {
    const Clock::time_point phase = Clock::now();
    for (std::uint32_t r = 0; r < p.raw; ++r) {
      const std::uint32_t c = external[r];
      std::vector<std::uint32_t> gathered_fin, gathered_fut;
      for (std::uint32_t e : p.closure(r)) {
        for (std::uint32_t t : p.active_outputs(e, false)) gathered_fin.push_back(t);
        for (std::uint32_t t : p.active_outputs(e, true)) gathered_fut.push_back(t);
      }
      sort_unique(gathered_fin);
      sort_unique(gathered_fut);
      output_mismatches += gathered_fin != fin[c] || gathered_fut != fut[c];
      for (unsigned byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<std::uint8_t>(byte);
        if (!p.alphabet.contains(b)) continue;
        ++physical_steps;
        const std::uint32_t from[] = {r};
        const lexer::StateList step = p.tokenizer.step_all(from, b);
        std::optional<std::uint32_t> physical;  // the targets' configuration when known
        if (!step.empty()) {
          const auto it = config_id.find(union_of(std::span<const std::uint32_t>(step.data(), step.size())));
          if (it != config_id.end()) physical = it->second;
        }
        const auto edge = std::find_if(edges[c].begin(), edges[c].end(), [&](const auto& e) { return e.first == b; });
        const bool mismatch = edge == edges[c].end() ? physical.has_value() : physical != edge->second;
        transition_mismatches += mismatch;
      }
    }
    scanner_certificate_ms = ms_since(phase);
  }

  // The scanner as a deterministic view, built and dropped at once.
  bool materializes() {
    const Clock::time_point phase = Clock::now();
    std::vector<std::vector<std::size_t>> view_fin(configs.size()), view_fut(configs.size());
    std::vector<std::uint32_t> row_offsets{0};
    std::vector<lexer::CharTransition> rows;
    for (std::size_t c = 0; c < configs.size(); ++c) {
      view_fin[c].assign(fin[c].begin(), fin[c].end());
      view_fut[c].assign(fut[c].begin(), fut[c].end());
      for (const auto& [b, target] : edges[c]) rows.push_back({b, target});
      row_offsets.push_back(static_cast<std::uint32_t>(rows.size()));
    }
    const bool selected = output_mismatches == 0 && transition_mismatches == 0 &&
                          lexer::materialize_deterministic_view(p.tokenizer, external[0], view_fin, view_fut,
                                                                row_offsets, rows, p.active_flags)
                              .has_value();
    materialize_ms = ms_since(phase);
    return selected;
  }

  void run() {
    if (!build_configurations() || !observations()) return;
    certify();
    const bool scanner_selected = materializes();
    const std::size_t virtual_states = configs.size();
    const std::uint32_t raw = p.raw;
    emit("[quenlor/profile][definition_virtual_scanner] partition=%s scope=%s selected=%s raw_states=%u "
         "active_terminals=%llu external_configurations=%zu generated_configurations=%zu virtual_states=%zu "
         "virtual_edges=%llu reduction_pct=%.2f output_mismatches=%llu transition_mismatches=%llu "
         "physical_steps=%llu external_ms=%.3f closure_ms=%.3f metadata_ms=%.3f certificate_ms=%.3f "
         "materialize_ms=%.3f total_ms=%.3f\n",
         p.label.c_str(), p.scope.c_str(), scanner_selected ? "true" : "false", raw,
         static_cast<unsigned long long>(p.active_terminals), external_configurations,
         virtual_states - external_configurations, virtual_states, static_cast<unsigned long long>(virtual_edges),
         virtual_states >= raw ? 0.0 : static_cast<double>(raw - virtual_states) * 100.0 / raw,
         static_cast<unsigned long long>(output_mismatches), static_cast<unsigned long long>(transition_mismatches),
         static_cast<unsigned long long>(physical_steps), external_ms, closure_ms, metadata_ms,
         scanner_certificate_ms, materialize_ms, ms_since(scanner_start));
  }
};

}  // namespace physical_report

void report_physical_definition_coordinate(const std::string& label, const std::string& scope,
                                           const lexer::Tokenizer& tokenizer, const base::U8Set& alphabet,
                                           std::span<const std::uint8_t> active,
                                           const artifact::ManyToOneIdMap* state_map,
                                           const GenericPartitionAnalysis& analysis,
                                           const PartitionSettings& settings) {
  using namespace physical_report;
  if (!settings.definition_physical_report) return;
  if (!scope_selected(label + "." + scope, settings.definition_physical_report_filter)) return;
  PhysicalReport report(label, scope, tokenizer, alphabet, active, state_map, analysis);
  if (report.raw == 0) return;
  report.start();
  report.build_relation();
  if (!report.source_states()) return;
  report.seed_partition();
  report.move_graph();
  if (!report.refine()) return;
  report.certify_quotient();
  report.report_missing_active_states();
  if (report.closures->size() == report.raw) VirtualScanner(report).run();
  report.print_coordinate();
}

}  // namespace quenlor::terminal_dwa

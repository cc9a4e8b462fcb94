// Finite template-program benchmarks. First, the resolution: one 50-state
// template placed 200 times in a chain of ports (instance k from port k to
// port k + 1), with nested PUSH/POP pairs, an ANY edge and four
// coefficients. Prints one line per setting: logical against stored sizes,
// the cancellation's queries and work, and the median resolution and
// weight-support times.
//
// Second, the whole normalization: 1,024 templates of 48 or
// 49 states, one instance each from port 0 to the accepting port 1 (50,000
// logical states). Template j reads label j first, so 1,024 rows wait after
// the start row (four chunks of a parallel batch); its chain then reads labels that depend on j, forks now
// and then on one label into two successors (subsets), and PUSHes a symbol
// that a later POP cancels. Each instance has one of eight coefficients.
// Prints the profile record's stage times and the automaton's size,
// sequential rows against parallel row batches on arenas of 1, 4 and 8
// threads (fewer than 4 threads keep rows sequential). Reports only;
// nothing is asserted.
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "quenlor/parser_dwa/finite_programs/cancellation.h"
#include "quenlor/parser_dwa/finite_programs/normalize.h"
#include "quenlor/parser_dwa/finite_programs/resolve_positive.h"
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"
#include "quenlor/parser_dwa/finite_programs/weight_support.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weight/range_set.h"

namespace {

namespace fp = quenlor::parser_dwa::finite_programs;
using quenlor::weight::Weight;
using quenlor::weighted_automata::NWA;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr std::uint32_t kAlphabet = 8;
constexpr std::uint32_t kWideAlphabet = 1024;
constexpr std::uint32_t kTemplates = 1024;

// States 0..49: a READ of the boundary's stack at 0, PUSH s % 8 on 1..24,
// then the matching POPs on 25..48 (innermost first); epsilon skips every
// seventh state unbalance some paths, and an ANY edge jumps from 47 to 49.
NWA template_nwa() {
  constexpr std::uint32_t n = 50;
  NWA t(std::vector<quenlor::weighted_automata::NWAState>(n), {0});
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    if (s == 0) {
      t.add_transition(s, 0, s + 1, Weight::all());
    } else if (s <= 24) {
      t.add_transition(s, fp::push_label(s % kAlphabet), s + 1, Weight::all());
    } else {
      t.add_transition(s, static_cast<std::int32_t>((49 - s) % kAlphabet), s + 1, Weight::all());
    }
    if (s % 7 == 0 && s + 2 < n) t.add_epsilon(s, s + 2, Weight::all());
  }
  t.add_transition(47, fp::kAnyLabel, 49, Weight::all());
  t.set_final_weight(n - 1, Weight::all());
  return t;
}

// 846 templates of 49 states and 178 of 48, with the two ports 50,000.
std::uint32_t template_states(std::uint32_t j) { return j < 846 ? 49 : 48; }

NWA wide_template(std::uint32_t j) {
  const std::uint32_t n = template_states(j);
  NWA t(std::vector<quenlor::weighted_automata::NWAState>(n), {0});
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    const auto label = static_cast<std::int32_t>(s == 0 ? j : (s * 7 + j * 3) % kWideAlphabet);
    if (s % 20 == 10) {
      t.add_transition(s, fp::push_label((s + j) % kWideAlphabet), s + 1, Weight::all());
    } else if (s % 20 == 11) {
      t.add_transition(s, static_cast<std::int32_t>((s - 1 + j) % kWideAlphabet), s + 1, Weight::all());
    } else {
      t.add_transition(s, label, s + 1, Weight::all());
      if (s % 9 == 4 && s + 2 < n) t.add_transition(s, label, s + 2, Weight::all());
    }
  }
  t.set_final_weight(n - 1, Weight::all());
  return t;
}

Weight atoms(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_token_set_for_tsid(tsid, quenlor::weight::TokenSet::from_ranges({{lo, hi}}));
}

int bench_resolution(int repetitions) {
  constexpr std::uint32_t kInstances = 200;
  const NWA t = template_nwa();
  const std::vector<const NWA*> templates{&t};
  const std::vector<Weight> coefficients{Weight::all(), atoms(0, 0, 40), atoms(1, 8, 63), atoms(0, 16, 31)};
  std::vector<std::optional<std::uint32_t>> port_finals(kInstances + 1);
  port_finals.back() = 0u;
  const std::vector<std::uint32_t> starts{0};
  std::vector<fp::TemplateInstance> instances;
  for (std::uint32_t k = 0; k < kInstances; ++k) instances.push_back({0, k % 4, k, k + 1, k + 1});
  const fp::FiniteTemplateProgram program{templates, coefficients, port_finals, starts, instances};
  const quenlor::parser_dwa::PopLabelClasses classes = *quenlor::parser_dwa::PopLabelClasses::create(kAlphabet);
  const fp::Settings settings = fp::Settings::read();
  for (const bool read_filter : {true, false}) {
    for (const auto storage : {fp::CancellationStorage::kPacked, fp::CancellationStorage::kVector}) {
      std::vector<double> build_ms, cancel_ms, resolve_ms, support_ms;
      std::optional<fp::VirtualGraphProfile> graph_profile;
      std::optional<fp::SummaryStats> stats;
      std::uint64_t storage_bytes = 0, resolved_states = 0, resolved_edges = 0;
      for (int r = 0; r < repetitions; ++r) {
        fp::FastBoundaryWeightInterner in = *fp::FastBoundaryWeightInterner::create(2, 64);
        in.budget = fp::FastBoundaryBudget::normalization();
        Clock::time_point t0 = Clock::now();
        const auto g = fp::VirtualSignedGraph::build_with_pop_classes(program, kAlphabet, in, *in.budget, classes);
        build_ms.push_back(ms_since(t0));
        if (!g) {
          std::printf("finite_programs build declined\n");
          return 1;
        }
        graph_profile = g->profile();
        t0 = Clock::now();
        const auto c = fp::compute_with_rows(*g, in, g->order(), read_filter, storage);
        cancel_ms.push_back(ms_since(t0));
        if (!c) {
          std::printf("finite_programs cancellation declined\n");
          return 1;
        }
        stats = c->stats;
        storage_bytes = c->storage_bytes;
        t0 = Clock::now();
        auto resolved = fp::resolve_positive_mode(*g, in, g->order(), false, read_filter, starts, nullptr, settings);
        resolve_ms.push_back(ms_since(t0));
        if (!resolved) {
          std::printf("finite_programs resolution declined\n");
          return 1;
        }
        resolved_states = resolved->profile.materialized_states;
        resolved_edges = resolved->profile.materialized_edges;
        t0 = Clock::now();
        fp::finite_weight_support::restrict(resolved->states, resolved->starts, in, true, true);
        support_ms.push_back(ms_since(t0));
      }
      std::printf(
          "finite_programs instances=%u template_states=50 read_filter=%d storage=%s logical_states=%llu "
          "logical_edges=%llu stored_template_states=%llu stored_template_edges=%llu queries=%llu work=%llu "
          "cache_hits=%llu result_pairs=%llu storage_bytes=%llu resolved_states=%llu resolved_edges=%llu "
          "build_ms=%.3f cancellation_ms=%.3f resolve_ms=%.3f weight_support_ms=%.3f\n",
          kInstances, read_filter ? 1 : 0, storage == fp::CancellationStorage::kPacked ? "packed" : "vector",
          static_cast<unsigned long long>(graph_profile->logical_states),
          static_cast<unsigned long long>(graph_profile->logical_edges),
          static_cast<unsigned long long>(graph_profile->stored_template_states),
          static_cast<unsigned long long>(graph_profile->stored_template_edges),
          static_cast<unsigned long long>(stats->queries), static_cast<unsigned long long>(stats->work),
          static_cast<unsigned long long>(stats->cache_hits), static_cast<unsigned long long>(stats->result_pairs),
          static_cast<unsigned long long>(storage_bytes), static_cast<unsigned long long>(resolved_states),
          static_cast<unsigned long long>(resolved_edges), median(build_ms), median(cancel_ms), median(resolve_ms),
          median(support_ms));
    }
  }
  return 0;
}

int bench_normalization(int repetitions) {
  std::vector<NWA> storage;
  for (std::uint32_t j = 0; j < kTemplates; ++j) storage.push_back(wide_template(j));
  std::vector<const NWA*> templates;
  for (const NWA& t : storage) templates.push_back(&t);
  // Coefficient 0 (full) accepts at port 1; the instances take 1..8.
  std::vector<Weight> coefficients{Weight::all()};
  for (std::uint32_t k = 0; k < 8; ++k) {
    coefficients.push_back(atoms(k % 2, 4 * k, 4 * k + 20).union_with(atoms(1, k, k)));
  }
  const std::vector<std::optional<std::uint32_t>> port_finals{std::nullopt, 0u};
  const std::vector<std::uint32_t> starts{0};
  std::vector<fp::TemplateInstance> instances;
  for (std::uint32_t j = 0; j < kTemplates; ++j) instances.push_back({j, 1 + j % 8, 0, 1, 1});
  const fp::FiniteTemplateProgram program{templates, coefficients, port_finals, starts, instances};
  const quenlor::parser_dwa::PopLabelClasses classes = *quenlor::parser_dwa::PopLabelClasses::create(kWideAlphabet);
  struct Road {
    const char* name;
    const char* rows;  // QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS
  };
  for (const Road road : {Road{"sequential", "off"}, Road{"parallel", nullptr}}) {
    if (road.rows) {
      ::setenv("QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS", road.rows, 1);
    } else {
      ::unsetenv("QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS");
    }
    for (int threads : {1, 4, 8}) {
      std::vector<double> total, assembly, resolve, trim, normalize;
      std::optional<fp::NormalizedFiniteProgram> last;
      for (int r = 0; r < repetitions; ++r) {
        tbb::task_arena(threads).execute([&] {
          const auto t0 = Clock::now();
          last = fp::normalize_finite_template_program_with_pop_classes(program, classes, 2, nullptr, true);
          total.push_back(ms_since(t0));
        });
        if (!last) {
          std::printf("finite_normalization declined\n");
          return 1;
        }
        assembly.push_back(last->second.assembly_ms);
        resolve.push_back(last->second.resolve_ms);
        trim.push_back(last->second.trim_ms);
        normalize.push_back(last->second.normalize_ms);
      }
      std::size_t arcs = 0;
      for (const auto& s : last->first.states) arcs += s.transitions.size();
      std::printf(
          "finite_normalization road=%s threads=%d input_states=%llu input_edges=%llu positive_states=%llu "
          "positive_edges=%llu dwa_states=%zu dwa_arcs=%zu weights=%zu assembly_ms=%.3f resolve_ms=%.3f trim_ms=%.3f "
          "normalize_ms=%.3f total_ms=%.3f\n",
          road.name, threads, static_cast<unsigned long long>(last->second.input_states),
          static_cast<unsigned long long>(last->second.input_edges),
          static_cast<unsigned long long>(last->second.positive_states),
          static_cast<unsigned long long>(last->second.positive_edges), last->first.states.size(), arcs,
          last->first.weights.size(), median(assembly), median(resolve), median(trim), median(normalize),
          median(total));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (const int failed = bench_resolution(repetitions)) return failed;
  return bench_normalization(repetitions);
}

// Boundary candidate summaries over a real 131k-token vocabulary (Mistral's
// Tekken file), for the bench grammars of bench_real_vocab.py, compiled AUTO.
//
//   bench_boundary_summary TEKKEN_JSON [--rounds N]
//
// Per grammar, the minimum and median over N rounds of: the fingerprint
// (what the persisted-id check recomputes), the persisted-id read, the R1
// fixed point, R1's token mapping through the prepared postings and by the
// full scan, the R2 tail of the grammar alone (fixed point and mapping), the
// grammar-machine scan, and the root-call search with the grammar as the
// child called after its own tail bytes (the cut postings built on the
// first round, then reused; the reference scan beside it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "compiler/boundary/candidates/composition.h"
#include "compiler/boundary/candidates/root_calls.h"
#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/tail.h"
#include "quenlor/constraint.h"
#include "tekken_vocab.h"

using namespace quenlor;
namespace bc = compiler::boundary_candidates;
namespace bt = compiler::boundary_tail;

namespace {

double ms_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Timing {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  std::string text() {
    std::sort(ms.begin(), ms.end());
    char out[64];
    std::snprintf(out, sizeof out, "%.2f/%.2f", ms.front(), ms[ms.size() / 2]);
    return out;
  }
};

int run(int argc, char** argv) {
  const auto [path, rounds] = bench::tekken_rounds_args(argc, argv, 5);
  const bench::Tekken tekken = bench::load_tekken(path);
  const Vocab vocab = Vocab::create(tekken.pairs);
  std::printf("times in ms, min/median of %d rounds\n", rounds);
  for (const char* name : {"json.lark", "c_like.lark", "config_lines.lark"}) {
    BuildOptions options;
    options.optimization = Optimization::Auto;
    Result<std::shared_ptr<const runtime::Constraint>> compiled =
        compile_shared(Grammar(GrammarSourceKind::Lark, bench::read_grammar(name)), vocab, options);
    if (!compiled) throw std::runtime_error(compiled.error().display());
    const runtime::Constraint& c = **compiled;
    auto rules = bt::retained_table_rules(c);
    if (!rules) throw std::runtime_error(rules.error());
    Timing fingerprint, persisted, r1, postings, r1_scan, r2_summary, r2_map, scan, root_first, root, root_reference;
    std::size_t r1_ids = 0, r2_ids = 0, scan_ids = 0, root_ids = 0;
    const compiler::BoundarySettings settings = compiler::BoundarySettings::read();
    for (int r = 0; r < rounds; ++r) {
      std::optional<runtime::BoundaryCandidateFingerprint> print;
      fingerprint.add(ms_of([&] { print = *bc::fingerprint_for_constraint_with_component_queries(c, vocab); }));
      persisted.add(ms_of([&] { (void)bc::persisted_boundary_candidate_ids(c, vocab); }));
      std::optional<bt::ModuleSummaryR1> summary;
      r1.add(ms_of([&] { summary = *bt::summarize_rules_module_r1(c, {}, {}, settings); }));
      base::U8Set tail = summary->summary.tail_to_return.bytes;
      tail.union_with(summary->summary.tail_to_event.bytes);
      postings.add(ms_of([&] { r1_ids = bc::candidate_ids_for_r1(vocab, tail, settings).size(); }));
      compiler::BoundarySettings scanning = settings;
      scanning.r1_trie_map_disabled = true;
      r1_scan.add(ms_of([&] { (void)bc::candidate_ids_for_r1(vocab, tail, scanning); }));
      if (auto two = bc::build_composition_boundary_tail_r2(c, {}, vocab, settings)) {
        r2_summary.add(two->summary_ms);
        r2_map.add(two->map_ms);
        r2_ids = two->candidate_ids.size();
      } else {
        std::printf("%-18s r2 declined: %s\n", name, two.error().c_str());
        r2_summary.add(0);
        r2_map.add(0);
      }
      scan.add(ms_of([&] {
        const bc::BoundaryCandidateSummary s = bc::scan_boundary_candidates(c, vocab, *rules, *print);
        const auto& known = std::get<bc::BoundaryCandidateSummary::Known>(s.value);
        scan_ids = known.tokens.canonical_ids([&](auto&& f) {
                              for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
                                f(vocab.entries().id_at(i), vocab.entries().bytes_at(i));
                              }
                            }).size();
      }));
      const std::optional<bt::Cover> cover = bt::component_entry_prefix_cover(c);
      if (cover) {
        (r == 0 ? root_first : root).add(ms_of([&] { root_ids = bt::root_call_candidate_ids_indexed(vocab, tail, *cover).size(); }));
        root_reference.add(ms_of([&] { (void)bt::root_call_candidate_ids_reference(vocab.entries(), tail, cover); }));
      }
    }
    std::printf(
        "%-18s rules=%zu fingerprint=%s persisted_ids=%s r1=%s r1_map_postings=%s r1_map_scan=%s r1_ids=%zu "
        "r2_summary=%s r2_map=%s r2_ids=%zu scan=%s scan_ids=%zu",
        name, rules->size(), fingerprint.text().c_str(), persisted.text().c_str(), r1.text().c_str(),
        postings.text().c_str(), r1_scan.text().c_str(), r1_ids, r2_summary.text().c_str(), r2_map.text().c_str(),
        r2_ids, scan.text().c_str(), scan_ids);
    if (!root_reference.ms.empty()) {
      std::printf(" root_first=%s root=%s root_reference=%s root_ids=%zu\n", root_first.text().c_str(),
                  root.ms.empty() ? "-" : root.text().c_str(), root_reference.text().c_str(), root_ids);
    } else {
      std::printf(" root=no-cover\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

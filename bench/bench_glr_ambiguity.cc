// Ambiguous and nullable recursion, committed byte by byte: how the cost of
// a commit grows with the text. Each grammar is compiled as the Python
// binding compiles it (FAST_BUILD), then a fresh state commits its text one
// byte at a time up to 400 bytes. At 10, 25, 50, 100, 200 and 400 bytes a line
// shows the mean commit time since the previous checkpoint, the total, one
// mask's time, the live stacks (distinct stacks, nodes of the trie of
// distinct stack sets, graph nodes, graph paths; counts capped) and the
// parser step's work counters per commit (advance and admission steps, graph
// operation steps). A last line per grammar gives the fitted growth
// exponents: the least-squares slope of log(value) against log(bytes) over
// the checkpoints from 25 bytes on that were reached (all of them when fewer
// than two were), for the commit time and for the graph steps per commit. Then `forced` on two grammars whose forced run only ends at its
// byte bound, against one mask.
//
// Every grammar runs in a child process (this binary with --run NAME) under
// a wall-clock cap, so an exponential case stops instead of stalling the
// run; the lines it printed before the cap still count.
//
//     bench_glr_ambiguity [cap seconds, default 60]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/grammar.h"
#include "runtime/state/constraint_state.h"

using namespace quenlor;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Case {
  std::string name;
  GrammarSourceKind kind;
  std::string source;
  std::string pattern;  // committed cyclically, one byte per commit
};

std::string nested_stars(int levels) {
  return "root ::= " + std::string(static_cast<std::size_t>(levels), '(') + "\"a\"" +
         [&] {
           std::string s;
           for (int i = 0; i < levels; ++i) s += ")*";
           return s;
         }();
}

std::vector<Case> cases() {
  return {
      {"nullable_pair_recursion", GrammarSourceKind::Lark, "start: start start \"a\" |", "a"},
      {"pair_recursion", GrammarSourceKind::Lark, "start: start start \"a\" | \"a\"", "a"},
      {"ambiguous_sum", GrammarSourceKind::Lark, "start: start \"+\" start | \"n\"", "n+"},
      {"star_of_star_choice", GrammarSourceKind::Ebnf, R"(root ::= (("a" | "ab")*)*)", "aab"},
      {"nested_stars_10", GrammarSourceKind::Ebnf, nested_stars(10), "a"},
      {"nested_stars_20", GrammarSourceKind::Ebnf, nested_stars(20), "a"},
      {"nested_stars_30", GrammarSourceKind::Ebnf, nested_stars(30), "a"},
      {"nested_counted_repeats", GrammarSourceKind::Lark, "start: (((\"a\")~0..300)~0..300)~0..300", "a"},
  };
}

struct ForcedCase {
  std::string name;
  std::string source;  // Lark
};

std::vector<ForcedCase> forced_cases() {
  return {
      {"forced_pair_recursion", "start: start start | \"a\""},
      // No token spells "x": the forced run is "(" up to the byte bound.
      {"forced_unclosable_nesting", "start: \"(\" start \")\" | \"x\""},
  };
}

vocab::Vocab bench_vocab() {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  vocab::TokenId id = 0;
  for (const char* bytes : {"a", "b", "+", "n", "(", ")"}) pairs.emplace_back(id++, bytes);
  return vocab::Vocab::create(std::move(pairs));
}

std::shared_ptr<const runtime::Constraint> compile(GrammarSourceKind kind, const std::string& source) {
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  Result<runtime::Constraint> compiled = Grammar(kind, source).compile_with(bench_vocab(), options);
  if (!compiled) {
    std::printf("compile failed: %s\n", compiled.error().display().c_str());
    std::exit(1);
  }
  return std::make_shared<const runtime::Constraint>(std::move(*compiled));
}

constexpr std::size_t kCountCap = 10'000'000;

// Distinct stacks over all tokenizer states, counted on the semantic trie
// (one node per distinct set of stacks), saturating at the cap.
std::size_t distinct_stacks(const runtime::ParserStateMap& map, std::size_t* trie_nodes) {
  glr::GssSemanticKeyInterner<glr::DisallowAlternatives> interner;
  std::size_t total = 0;
  for (const auto& [state, stacks] : map) {
    const std::uint32_t key = interner.key(stacks);
    // Post-order count over the trie; children have smaller keys' depths.
    absl::flat_hash_map<std::uint32_t, std::size_t> memo;
    std::vector<std::pair<std::uint32_t, bool>> work{{key, false}};
    while (!work.empty()) {
      auto [k, expanded] = work.back();
      work.pop_back();
      if (memo.contains(k)) continue;
      const glr::SemanticNode& node = interner.node(k);
      if (!expanded) {
        work.emplace_back(k, true);
        for (const auto& [value, child] : node.children) {
          if (!memo.contains(child)) work.emplace_back(child, false);
        }
        continue;
      }
      std::size_t n = node.is_end ? 1 : 0;
      for (const auto& [value, child] : node.children) n = std::min(kCountCap, n + memo.at(child));
      memo.emplace(k, n);
    }
    total = std::min(kCountCap, total + (key == 0 ? 0 : memo.at(key)));
  }
  *trie_nodes = interner.node_count();
  return total;
}

// One grammar in this process; prints "point" lines, then "done".
int run_case(const Case& c) {
  const auto constraint = compile(c.kind, c.source);
  runtime::ConstraintState state = runtime::start(constraint);
  const std::size_t words = runtime::mask_len(*constraint);
  double total_ms = 0, window_ms = 0, last_mask_ms = 0;
  std::size_t window_commits = 0;
  glr::ParserWorkCounters before = glr::parser_work_counters();
  for (std::size_t n = 1; n <= 400; ++n) {
    const std::uint8_t byte = static_cast<std::uint8_t>(c.pattern[(n - 1) % c.pattern.size()]);
    const Clock::time_point t0 = Clock::now();
    if (std::optional<Error> error = state.commit_bytes(std::span<const std::uint8_t>(&byte, 1))) {
      std::printf("error bytes=%zu %s\n", n, error->display().c_str());
      return 1;
    }
    const double ms = ms_since(t0);
    total_ms += ms;
    window_ms += ms;
    ++window_commits;
    if (n != 10 && n != 25 && n != 50 && n != 100 && n != 200 && n != 400) continue;
    const glr::ParserWorkCounters after = glr::parser_work_counters();
    // One mask, unless the last one was already slow.
    double mask_ms = -1;
    if (last_mask_ms < 5000) {
      std::vector<std::uint32_t> mask(words, 0);
      const Clock::time_point m0 = Clock::now();
      (void)state.fill_mask(mask);
      mask_ms = last_mask_ms = ms_since(m0);
    }
    std::size_t trie_nodes = 0, nodes = 0, paths = 0;
    const std::size_t stacks = distinct_stacks(state.parser_states(), &trie_nodes);
    for (const auto& [tokenizer_state, graph] : state.parser_states()) {
      nodes += graph.node_count_at_most(kCountCap);
      paths += graph.path_count_at_most(kCountCap);
    }
    std::printf(
        "point bytes=%zu commit_ms=%.4f total_ms=%.2f mask_ms=%.3f stacks=%zu trie_nodes=%zu gss_nodes=%zu "
        "paths=%zu advance_steps=%.1f admission_steps=%.1f graph_steps=%.1f\n",
        n, window_ms / static_cast<double>(window_commits), total_ms, mask_ms, stacks, trie_nodes, nodes, paths,
        static_cast<double>(after.advance_steps - before.advance_steps) / static_cast<double>(window_commits),
        static_cast<double>(after.admission_steps - before.admission_steps) / static_cast<double>(window_commits),
        static_cast<double>(after.graph_steps - before.graph_steps) / static_cast<double>(window_commits));
    std::fflush(stdout);
    window_ms = 0;
    window_commits = 0;
    before = glr::parser_work_counters();
  }
  std::printf("done\n");
  return 0;
}

int run_forced(const ForcedCase& c) {
  const auto constraint = compile(GrammarSourceKind::Lark, c.source);
  runtime::ConstraintState state = runtime::start(constraint);
  std::vector<std::uint32_t> mask(runtime::mask_len(*constraint), 0);
  Clock::time_point t0 = Clock::now();
  (void)state.fill_mask(mask);
  const double mask_ms = ms_since(t0);
  t0 = Clock::now();
  const std::vector<std::uint32_t> forced = state.forced();
  std::printf("forced tokens=%zu forced_ms=%.2f mask_ms=%.3f\n", forced.size(), ms_since(t0), mask_ms);
  return 0;
}

// Least-squares slope of log(y) on log(x) over the points from x = 25 on
// (all points when fewer than two are); nan with fewer than two points.
double slope(const std::vector<std::pair<double, double>>& points) {
  std::vector<std::pair<double, double>> logs;
  const std::size_t large = static_cast<std::size_t>(
      std::count_if(points.begin(), points.end(), [](const auto& p) { return p.first >= 25; }));
  for (const auto& [x, y] : points) {
    if (x > 0 && y > 0 && (x >= 25 || large < 2)) logs.emplace_back(std::log(x), std::log(y));
  }
  if (logs.size() < 2) return NAN;
  double mx = 0, my = 0;
  for (const auto& [x, y] : logs) mx += x, my += y;
  mx /= static_cast<double>(logs.size());
  my /= static_cast<double>(logs.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : logs) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
  return sxy / sxx;
}

double field(const std::string& line, const char* key) {
  const std::string k = std::string(" ") + key + "=";
  const std::size_t at = line.find(k);
  return at == std::string::npos ? NAN : std::atof(line.c_str() + at + k.size());
}

// Runs this binary on one case under the cap; echoes its lines and returns
// them.
std::vector<std::string> run_child(const char* self, const std::string& mode, const std::string& name, int cap) {
  const std::string command = "timeout -s KILL " + std::to_string(cap) + " " + self + " " + mode + " " + name;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::printf("%-26s %s\n", name.c_str(), line.c_str());
    std::fflush(stdout);
    lines.push_back(std::move(line));
  }
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%-26s stopped (cap %d s or failure)\n", name.c_str(), cap);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
    for (const Case& c : cases()) {
      if (c.name == argv[2]) return run_case(c);
    }
    return 2;
  }
  if (argc == 3 && std::strcmp(argv[1], "--forced") == 0) {
    for (const ForcedCase& c : forced_cases()) {
      if (c.name == argv[2]) return run_forced(c);
    }
    return 2;
  }
  const int cap = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  for (const Case& c : cases()) {
    std::vector<std::pair<double, double>> time, steps;
    for (const std::string& line : run_child(argv[0], "--run", c.name, cap)) {
      if (line.rfind("point ", 0) != 0) continue;
      const double bytes = field(line, "bytes");
      time.emplace_back(bytes, field(line, "commit_ms"));
      steps.emplace_back(bytes, field(line, "graph_steps"));
    }
    std::printf("%-26s fit commit_time_exponent=%.2f graph_steps_exponent=%.2f checkpoints=%zu\n",
                c.name.c_str(), slope(time), slope(steps), time.size());
  }
  for (const ForcedCase& c : forced_cases()) run_child(argv[0], "--forced", c.name, cap);
  return 0;
}

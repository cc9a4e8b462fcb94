// Mask and commit time per token on the template road against the LR road,
// over the 131k-token Tekken vocabulary and the bench grammars.
//
//   bench_template_commit TEKKEN_JSON [--docs N] [--steps N] [--seed N]
//
// Per grammar the FAST_BUILD constraint is compiled once and copied; the copy
// gets a template parser in place of its LR table. Each step takes the mask
// of one state per road (each timed; the masks must be equal), picks a
// seeded random allowed token and commits it on those states and on two more
// that never fill a mask (so that no mask-cache upkeep is timed), one per
// road, each of those commits timed; the roads must agree on every commit
// and on acceptance, or the run stops. The mask states keep their result
// caches, as in decoding. Reports, never asserts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenlor/grammar.h"
#include "bench_compile.h"
#include "bench_support.h"
#include "tekken_vocab.h"
#include "runtime/state/constraint_state.h"

using namespace quenlor;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kEndToken = bench::kBenchEndToken;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct Stats {
  std::vector<double> us;
  void add(double v) { us.push_back(v); }
  std::string line() const {
    if (us.empty()) return "n/a";
    double sum = 0;
    for (double v : us) sum += v;
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    char out[128];
    std::snprintf(out, sizeof out, "mean %.1f us, p50 %.1f us, p99 %.1f us (%zu)", sum / us.size(),
                  sorted[sorted.size() / 2], sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)],
                  sorted.size());
    return out;
  }
};

std::uint64_t next(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

int run(const char* name, const std::string& source, const vocab::Vocab& vocab, int docs, int steps,
        std::uint64_t seed) {
  std::optional<runtime::Constraint> compiled = bench::compile_fast_build(source, vocab, name);
  if (!compiled) return 1;
  const auto lr = std::make_shared<const runtime::Constraint>(std::move(*compiled));
  auto native = std::make_shared<runtime::Constraint>(*lr);
  const Clock::time_point t0 = Clock::now();
  if (std::optional<Error> error = native->install_template_parser_from_compile()) {
    std::printf("%s: template parser failed: %s\n", name, error->display().c_str());
    return 1;
  }
  const double install_ms = us_since(t0) / 1000;
  const std::size_t words = runtime::mask_len(*lr);
  Stats mask, template_mask, lr_commit, template_commit;
  for (int doc = 0; doc < docs; ++doc) {
    runtime::ConstraintState a = runtime::start(lr);
    runtime::ConstraintState plain = runtime::start(lr);
    runtime::ConstraintState b = runtime::start(native);
    runtime::ConstraintState bm = runtime::start(native);
    for (int step = 0; step < steps; ++step) {
      std::vector<std::uint32_t> bits(words, 0);
      Clock::time_point t = Clock::now();
      if (std::optional<Error> error = a.fill_mask(bits)) {
        std::printf("%s: fill_mask failed: %s\n", name, error->display().c_str());
        return 1;
      }
      mask.add(us_since(t));
      std::vector<std::uint32_t> native_bits(words, 0);
      t = Clock::now();
      if (std::optional<Error> error = bm.fill_mask(native_bits)) {
        std::printf("%s: template fill_mask failed: %s\n", name, error->display().c_str());
        return 1;
      }
      template_mask.add(us_since(t));
      if (native_bits != bits) {
        std::printf("%s: the roads' masks differ (doc %d step %d)\n", name, doc, step);
        return 1;
      }
      std::vector<std::uint32_t> allowed;
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint32_t m = bits[w]; m != 0; m &= m - 1) allowed.push_back(w * 32 + __builtin_ctz(m));
      }
      std::erase(allowed, kEndToken);
      if (allowed.empty()) break;
      const std::uint32_t token = allowed[next(seed) % allowed.size()];
      const std::optional<Error> masked = a.commit_token(token);
      const std::optional<Error> native_masked = bm.commit_token(token);
      t = Clock::now();
      const std::optional<Error> ea = plain.commit_token(token);
      lr_commit.add(us_since(t));
      t = Clock::now();
      const std::optional<Error> eb = b.commit_token(token);
      template_commit.add(us_since(t));
      if (ea.has_value() != eb.has_value() || masked.has_value() != ea.has_value() ||
          native_masked.has_value() != ea.has_value() ||
          (!ea && plain.is_accepting() != b.is_accepting())) {
        std::printf("%s: the roads disagree at token %u (doc %d step %d)\n", name, token, doc, step);
        return 1;
      }
      if (ea) break;
    }
  }
  std::printf("%-5s install %.1f ms\n", name, install_ms);
  std::printf("%-5s LR road:       mask %s; commit %s\n", name, mask.line().c_str(), lr_commit.line().c_str());
  std::printf("%-5s template road: mask %s; commit %s\n", name, template_mask.line().c_str(),
              template_commit.line().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error(std::string("usage: ") + argv[0] + " TEKKEN_JSON [--docs N] [--steps N] [--seed N]");
    int docs = 3, steps = 100;
    std::uint64_t seed = 73;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string a = argv[i];
      if (a == "--docs") docs = std::stoi(argv[i + 1]);
      else if (a == "--steps") steps = std::stoi(argv[i + 1]);
      else if (a == "--seed") seed = std::stoull(argv[i + 1]);
      else throw std::runtime_error("unknown argument " + a);
    }
    const bench::Tekken tekken = bench::load_tekken(argv[1]);
    const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
    int status = 0;
    for (const auto& [name, file] : {std::pair{"json", "json.lark"}, std::pair{"c", "c_like.lark"},
                                     std::pair{"lines", "config_lines.lark"}}) {
      status |= run(name, bench::read_grammar(file), vocab, docs, steps, seed);
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

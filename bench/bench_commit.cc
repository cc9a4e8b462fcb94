// Commit time of a constraint state on JSON text over a synthetic 128k
// vocabulary: the grammar is compiled for the dynamic engine, a generated
// JSON document is cut into vocabulary tokens by greedy longest match, and a
// fresh state commits them one by one, by token id and by the same bytes.
// Prints mean, p50 and p99 per committed token. Then `forced` at a few
// states, whose cost is dominated by the whole-vocabulary masks it asks for
// (one per forced byte, plus the token phase), with the mask time alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/synthetic_vocab.h"

using namespace quenlor;
using namespace quenlor::runtime;

namespace {

const char* const kJson = R"lark(start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n]+/
%ignore WS
)lark";

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

std::string json_document(std::size_t records) {
  testing::SplitMix64 rng(11);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "name", "value", "items", "id", "the quick fox", "x\\ny"};
  std::string out = "{\n  \"records\": [\n";
  for (std::size_t i = 0; i < records; ++i) {
    out += "    {\"id\": " + std::to_string(i) + ", \"name\": \"" + words[rng.below(10)] + "\", \"score\": " +
           std::to_string(rng.below(1000)) + "." + std::to_string(rng.below(100)) + ", \"tags\": [\"" +
           words[rng.below(10)] + "\", \"" + words[rng.below(10)] + "\"], \"ok\": " + (rng.below(2) ? "true" : "false") +
           ", \"next\": null}" + (i + 1 < records ? ",\n" : "\n");
  }
  return out + "  ]\n}";
}

struct Token {
  std::uint32_t id;
  std::string bytes;
};

std::vector<Token> greedy_tokens(const std::vector<std::pair<std::uint32_t, std::string>>& vocab, std::string_view text) {
  std::unordered_map<std::string, std::uint32_t> by_bytes;
  std::size_t longest = 0;
  for (const auto& [id, bytes] : vocab) {
    if (!bytes.empty() && by_bytes.emplace(bytes, id).second) longest = std::max(longest, bytes.size());
  }
  std::vector<Token> out;
  while (!text.empty()) {
    for (std::size_t len = std::min(longest, text.size()); len > 0; --len) {
      auto it = by_bytes.find(std::string(text.substr(0, len)));
      if (it == by_bytes.end()) continue;
      out.push_back({it->second, it->first});
      text.remove_prefix(len);
      break;
    }
  }
  return out;
}

void report(const char* label, std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  double sum = 0;
  for (double s : samples_us) sum += s;
  std::printf("%-34s tokens=%zu mean=%.3fus p50=%.3fus p99=%.3fus\n", label, samples_us.size(),
              sum / samples_us.size(), samples_us[samples_us.size() / 2], samples_us[samples_us.size() * 99 / 100]);
}

}  // namespace

int main() {
  const auto pairs = testing::synthetic_tokenizer_vocab(128000);
  const vocab::Vocab vocab = vocab::Vocab::create(pairs);
  Clock::time_point t0 = Clock::now();
  auto compiled = compiler::compile_dynamic_from_source(kJson, vocab, glr::GlrTableConstruction::LegacyRowBisim,
                                                        compiler::parse_lark_to_named, nullptr, {});
  if (!compiled) {
    std::fprintf(stderr, "compile failed: %s\n", compiled.error().display().c_str());
    return 1;
  }
  std::printf("compile json over %zu tokens: %.1f ms\n", pairs.size(), us_since(t0) / 1000);
  const std::shared_ptr<const Constraint> constraint = compiled->shared_constraint(0);

  const std::string text = json_document(60);
  const std::vector<Token> tokens = greedy_tokens(pairs, text);
  std::printf("document: %zu bytes, %zu tokens\n", text.size(), tokens.size());

  for (const bool by_bytes : {false, true}) {
    std::vector<double> samples;
    for (int round = 0; round < 5; ++round) {
      ConstraintState state = start(constraint);
      for (const Token& token : tokens) {
        const Clock::time_point t = Clock::now();
        const std::optional<Error> error = by_bytes ? state.commit_bytes(token.bytes) : state.commit_token(token.id);
        samples.push_back(us_since(t));
        if (error) {
          std::fprintf(stderr, "commit failed: %s\n", error->display().c_str());
          return 1;
        }
      }
      if (!state.is_accepting()) {
        std::fprintf(stderr, "document not accepted\n");
        return 1;
      }
    }
    report(by_bytes ? "commit_bytes (token bytes)" : "commit_token", std::move(samples));
  }

  // `forced` at a boundary, inside a keyword and inside a string.
  struct Probe {
    const char* label;
    std::string prefix;
  };
  for (const Probe& probe : {Probe{"forced at start", ""}, Probe{"forced after {\"a\": tr", "{\"a\": tr"},
                             Probe{"forced inside a string", "[\"ab"}}) {
    ConstraintState state = start(constraint);
    if (state.commit_bytes(probe.prefix)) return 1;
    t0 = Clock::now();
    std::vector<std::uint32_t> mask(mask_len(*constraint), 0);
    state.fill_mask_dynamic(mask);
    const double mask_us = us_since(t0);
    std::size_t allowed = 0;
    for (const std::uint32_t word : mask) allowed += static_cast<std::size_t>(__builtin_popcount(word));
    t0 = Clock::now();
    const std::vector<std::uint32_t> forced = state.forced();
    std::printf("%-34s forced=%zu tokens time=%.1fms (one mask %.1fms, %zu tokens allowed)\n", probe.label,
                forced.size(), us_since(t0) / 1000, mask_us / 1000, allowed);
  }

  // The worst shape for `forced`: a grammar that forces a long literal asks
  // for one whole-vocabulary mask per forced byte.
  std::string literal;
  testing::SplitMix64 rng(5);
  for (int i = 0; i < 2000; ++i) literal.push_back(static_cast<char>('a' + rng.below(26)));
  const std::string forcing = "start: \"" + literal + "\" NUMBER\nNUMBER: /[0-9]+/\n";
  auto long_form = compiler::compile_dynamic_from_source(forcing, vocab, glr::GlrTableConstruction::LegacyRowBisim,
                                                         compiler::parse_lark_to_named, nullptr, {});
  if (!long_form) {
    std::fprintf(stderr, "compile failed: %s\n", long_form.error().display().c_str());
    return 1;
  }
  ConstraintState state = start(long_form->shared_constraint(0));
  t0 = Clock::now();
  const std::vector<std::uint32_t> forced = state.forced();
  const double total_us = us_since(t0);
  std::printf("%-34s forced=%zu tokens time=%.1fms (%.1fus per forced byte)\n", "forced over a 2000-byte literal",
              forced.size(), total_us / 1000, total_us / literal.size());
  return 0;
}

// Tokenizer run-time hot path: byte strings through execute_from_state on a
// JSON tokenizer (one compiled component per terminal under an epsilon
// dispatch root, start state isolated, as the compile pipeline builds it).
// Three inputs: maximal-munch lexing of a generated JSON document (one run
// per token from the start state), one long string body from inside a
// string, and token-sized chunks (1 to 8 bytes) from the start state as the
// mask walks issue them. Prints bytes per second, the median of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace {

using namespace quenlor::lexer;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kTerminals = {
    R"("([^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*")",
    R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",
    R"([ \t\n\r]+)",
    "true", "false", "null", R"(\{)", R"(\})", R"(\[)", R"(\])", ":", ",",
};

Tokenizer json_tokenizer() {
  const auto n = static_cast<std::uint32_t>(kTerminals.size());
  DFA dfa(1);
  dfa.ensure_group_capacity(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint64_t table[1] = {t};
    const Expr expr = parse_regex(kTerminals[t], false);
    const std::uint32_t root = dfa.append_rebased_component(compile_single_expr_dfa(expr), table);
    dfa.add_epsilon_transition(0, root);
  }
  Tokenizer tok = Tokenizer::from_parts(std::move(dfa), n, nullptr);
  (void)tok.isolate_start_state_and_drain_nullable_terminals();
  return tok;
}

void value(std::mt19937& rng, int depth, std::string& out) {
  const int kind = depth > 4 ? (int)(rng() % 4) : (int)(rng() % 6);
  switch (kind) {
    case 0: out += std::to_string((int)(rng() % 100000) - 50000) + "." + std::to_string(rng() % 1000) + "e-3"; break;
    case 1: {
      out += '"';
      for (int i = (int)(rng() % 24); i > 0; --i) out += (char)('a' + rng() % 26);
      out += rng() % 4 == 0 ? "\\n\\u00e9\"" : "\"";
      break;
    }
    case 2: out += rng() % 2 ? "true" : "null"; break;
    case 3: out += "false"; break;
    case 4: {
      out += "{\n  ";
      for (int i = (int)(rng() % 5); i >= 0; --i) {
        out += "\"key" + std::to_string(i) + "\": ";
        value(rng, depth + 1, out);
        if (i) out += ",\n  ";
      }
      out += "\n}";
      break;
    }
    default: {
      out += "[";
      for (int i = (int)(rng() % 6); i >= 0; --i) {
        value(rng, depth + 1, out);
        if (i) out += ", ";
      }
      out += "]";
    }
  }
}

template <typename F>
double median_seconds(F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    f();
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

int main() {
  const Tokenizer tok = json_tokenizer();
  std::printf("json tokenizer: states=%u transitions=%llu terminals=%u\n", tok.num_states(),
              (unsigned long long)tok.transition_count(), tok.num_terminals());

  std::mt19937 rng(7);
  std::string doc;
  while (doc.size() < (1u << 20)) {
    value(rng, 0, doc);
    doc += "\n";
  }

  // Maximal munch: each run starts at a token boundary and reports the
  // longest match; the run continues past the token until the set dies.
  std::size_t tokens = 0, scanned = 0;
  const double munch = median_seconds([&] {
    tokens = scanned = 0;
    std::size_t pos = 0;
    while (pos < doc.size()) {
      // Bound the look-ahead as a caller would: tokens here are short.
      const std::string_view rest = std::string_view(doc).substr(pos, 256);
      const TokenizerExecResult r = tok.execute_from_state(bytes(rest), 0);
      std::uint64_t width = 0;
      for (const TokenizerMatch& m : r.matches) width = std::max(width, m.width);
      if (width == 0) {
        std::fprintf(stderr, "no token at %zu\n", pos);
        return;
      }
      scanned += rest.size();
      pos += width;
      ++tokens;
    }
  });
  std::printf("maximal_munch_document bytes=%zu tokens=%zu ms=%.3f doc_bytes_per_s=%.3e\n", doc.size(), tokens,
              munch * 1e3, doc.size() / munch);

  // One long string body from inside a string literal.
  const std::string body = std::string(1, '"') + std::string(1 << 20, 'x');
  const std::uint32_t inside = tok.execute_from_state(bytes(std::string_view(body).substr(0, 1)), 0).end_states[0];
  const std::string_view tail = std::string_view(body).substr(1);
  const double long_run = median_seconds([&] {
    const TokenizerExecResult r = tok.execute_from_state(bytes(tail), inside);
    if (r.end_states.empty()) std::fprintf(stderr, "string body died\n");
  });
  std::printf("string_body_run bytes=%zu ms=%.3f bytes_per_s=%.3e\n", tail.size(), long_run * 1e3,
              tail.size() / long_run);

  // Token-sized chunks from the start state.
  std::vector<std::string_view> chunks;
  for (std::size_t pos = 0; pos + 8 < doc.size(); pos += 1 + rng() % 8) {
    chunks.push_back(std::string_view(doc).substr(pos, 1 + rng() % 8));
  }
  std::size_t chunk_bytes = 0;
  for (std::string_view c : chunks) chunk_bytes += c.size();
  const double chunk_time = median_seconds([&] {
    std::size_t matched = 0;
    for (std::string_view c : chunks) matched += tok.execute_from_state(bytes(c), 0).matches.size();
    if (matched == 0) std::fprintf(stderr, "no chunk matched\n");
  });
  std::printf("token_chunks chunks=%zu bytes=%zu ms=%.3f bytes_per_s=%.3e runs_per_s=%.3e\n", chunks.size(),
              chunk_bytes, chunk_time * 1e3, chunk_bytes / chunk_time, chunks.size() / chunk_time);
  return 0;
}

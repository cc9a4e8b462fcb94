// The template-parser wire on the bench grammars compiled AUTO against a
// byte vocabulary: the body's size, and the time to encode it, to decode it
// into a seed, and to install the seed (the parser rebuilt from its
// programs), each the best of a few rounds.
//
// Usage: bench_template_wire [rounds]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/wire/wire.h"

using namespace quenlor;
namespace wire = runtime::parser_backend::wire;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::pair<std::uint32_t, std::string>> pieces;
  for (int b = 0; b < 256; ++b) pieces.emplace_back(b, std::string(1, static_cast<char>(b)));
  const Vocab vocab = Vocab::create(pieces);
  for (const char* name : {"json", "c_like", "config_lines"}) {
    const std::string source = read_file(std::string(QUENLOR_BENCH_GRAMMARS_DIR) + "/" + name + ".lark");
    Result<runtime::Constraint> compiled = Grammar(GrammarSourceKind::Lark, source).compile_with(vocab, {});
    if (!compiled) {
      std::fprintf(stderr, "%s: %s\n", name, compiled.error().display().c_str());
      return 1;
    }
    const runtime::Constraint& c = *compiled;
    double encode_ms = 1e300, decode_ms = 1e300, install_ms = 1e300;
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t = std::chrono::steady_clock::now();
      auto body = wire::encode(*c.template_parser, c.template_dfas_by_terminal, c.template_link_grammar.get());
      encode_ms = std::min(encode_ms, ms_since(t));
      if (!body) return 1;
      bytes = body->size();
      t = std::chrono::steady_clock::now();
      auto seed = wire::compact::decode(*body);
      decode_ms = std::min(decode_ms, ms_since(t));
      if (!seed) return 1;
      runtime::Constraint target = c;
      target.template_parser.reset();
      target.template_dfas_by_terminal.clear();
      target.fast_template_dfas_by_terminal.clear();
      target.template_link_grammar.reset();
      t = std::chrono::steady_clock::now();
      if (!std::move(*seed).install(target)) return 1;
      install_ms = std::min(install_ms, ms_since(t));
    }
    std::printf("template_wire grammar=%s states=%u terminals=%u bytes=%zu encode_ms=%.3f decode_ms=%.3f "
                "install_ms=%.3f\n",
                name, c.template_parser->state_count, c.template_parser->terminal_count, bytes, encode_ms, decode_ms,
                install_ms);
  }
  return 0;
}

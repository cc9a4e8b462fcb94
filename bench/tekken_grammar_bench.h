// Real-vocabulary benches over the JSON and C-like bench grammars: the
// grammar of a bench file lowered, and the main that loads the Tekken
// vocabulary from argv[1] and calls run(name, grammar file, vocabulary) for
// each grammar.
#pragma once

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench_support.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/vocab/vocab.h"
#include "tekken_vocab.h"

namespace quenlor::bench {

inline grammar::GrammarDef lower_bench_grammar(const char* file) {
  auto named = grammar::parse_lark_to_named(read_grammar(file));
  if (!named) throw std::runtime_error(std::string(file) + ": parse error");
  auto lowered = grammar::lower(*named);
  if (!lowered) throw std::runtime_error(std::string(file) + ": lower error");
  return std::move(*lowered);
}

template <typename F>
int run_over_tekken_bench_grammars(int argc, char** argv, const char* bench, F&& run) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TEKKEN_JSON\n", bench);
    return 2;
  }
  try {
    const Tekken tekken = load_tekken(argv[1]);
    const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
    run("json", "json.lark", vocab);
    run("c", "c_like.lark", vocab);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", bench, e.what());
    return 1;
  }
  return 0;
}

}  // namespace quenlor::bench

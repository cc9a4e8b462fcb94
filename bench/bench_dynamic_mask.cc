// Mask time of the vocabulary walk over the real GLR parser: a JSON and a
// C-like Lark grammar over synthetic 32k and 128k vocabularies, through the
// flat table (one combined epsilon-free tokenizer) and the configuration
// table (one partition per terminal under an epsilon root, as the dynamic
// lane builds nonliteral terminals). Roots stand at a terminal boundary
// after a few committed terminals. Prints one line per (grammar, vocabulary,
// committed prefix, table): mean, p50 and p99 of one mask, the mean per
// vocabulary token and the walk's parser-node count.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/tests/synthetic_vocab.h"

using namespace quenlor;
using namespace quenlor::runtime;

namespace {

const char* const kJson = R"lark(start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"[^"\\]*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
WS: /[ \t\n]+/
%ignore WS
)lark";

const char* const kC = R"lark(start: stmt*
stmt: IDENT "=" expr ";" | "if" "(" expr ")" stmt | "{" stmt* "}"
expr: expr "+" term | term
term: IDENT | NUMBER | "(" expr ")"
IDENT: /[a-zA-Z_][a-zA-Z0-9_]*/
NUMBER: /[0-9]+/
WS: /[ \t\n]+/
%ignore WS
)lark";

struct Compiled {
  grammar::GrammarDef def;
  std::unique_ptr<glr::GLRTable> table;
  lexer::Tokenizer flat;
  lexer::Tokenizer epsilon_root;
};

Compiled compile(const char* text) {
  Compiled c;
  auto named = grammar::parse_lark_to_named(text);
  if (!named) throw std::runtime_error("grammar refused");
  auto lowered = grammar::lower(*named);
  if (!lowered) throw std::runtime_error("lowering refused");
  c.def = std::move(*lowered);
  grammar::GrammarDef normalized = c.def;
  glr::normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
  c.table = std::make_unique<glr::GLRTable>(
      glr::GLRTable::build_executable_with_default_construction(normalized, glr::GlrTableConstruction::LegacyRowBisim));
  std::vector<lexer::Expr> exprs;
  for (const grammar::Terminal& t : c.def.terminals) {
    if (const auto* lit = t.as<grammar::Terminal::Literal>()) {
      exprs.push_back(lexer::Expr::u8seq(lit->bytes));
    } else if (const auto* pat = t.as<grammar::Terminal::Pattern>()) {
      exprs.push_back(lexer::parse_regex(pat->pattern, pat->utf8));
    } else if (const auto* e = t.as<grammar::Terminal::Expr>()) {
      exprs.push_back(e->expr);
    } else {
      throw std::runtime_error("special-token terminals are not benchmarked");
    }
  }
  const auto n = static_cast<std::uint32_t>(exprs.size());
  c.flat = lexer::build_regex(exprs).into_tokenizer(n, nullptr);
  c.flat.isolate_start_state_and_drain_nullable_terminals();
  std::vector<std::uint32_t> singletons(n);
  std::iota(singletons.begin(), singletons.end(), 0u);
  c.epsilon_root = lexer::build_regex_partitioned(exprs, singletons).into_tokenizer(n, nullptr);
  c.epsilon_root.isolate_start_state_and_drain_nullable_terminals();
  return c;
}

// The terminal whose literal bytes or Lark name is `key`.
std::uint32_t terminal(const grammar::GrammarDef& def, const std::string& key) {
  for (const grammar::Terminal& t : def.terminals) {
    if (const auto* lit = t.as<grammar::Terminal::Literal>(); lit && lit->bytes == key) return t.id();
  }
  for (const auto& [id, name] : def.terminal_names) {
    if (name == key) return id;
  }
  throw std::runtime_error("no terminal " + key);
}

struct Stats {
  double mean_us = 0, p50_us = 0, p99_us = 0;
};

template <typename F>
Stats measure(F&& once, int reps) {
  std::vector<double> us;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  Stats s;
  for (double v : us) s.mean_us += v;
  s.mean_us /= static_cast<double>(us.size());
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

struct FlatView {
  const lexer::Tokenizer* t;
  std::uint32_t num_states() const { return t->num_states(); }
  bool has_virtual_runtime() const { return false; }
  bool has_epsilon_transitions() const { return t->has_epsilon_transitions(); }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions_from(std::uint32_t s) const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    auto it = t->transitions_from(s);
    while (auto c = it.next()) out.emplace_back(c->byte, c->target);
    return out;
  }
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t s) const { return t->matched_terminals_slice(s); }
  base::BitSet possible_future_terminals(std::uint32_t s) const { return t->possible_future_terminals(s); }
};

void run(const char* name, const Compiled& g, std::size_t vocab_size,
         const std::vector<std::vector<std::string>>& prefixes, int reps) {
  const auto tokens = testing::synthetic_tokenizer_vocab(vocab_size);
  const artifact::DynamicMaskVocab vocab = artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create(tokens));
  std::uint32_t max_id = 0;
  for (const auto& [id, bytes] : tokens) max_id = std::max(max_id, id);
  std::vector<std::uint32_t> mask(max_id / 32 + 1);
  const auto fast = artifact::DynamicMaskVocab::build_full_walk_fast_transitions(FlatView{&g.flat});
  const auto& form = std::get<FastTokenizerTransitions::Flat16>(fast->form);
  for (const std::vector<std::string>& prefix : prefixes) {
    glr::ParserGss stacks = glr::ParserGss::from_single_stack({0}, glr::TerminalsDisallowed());
    std::string label;
    for (const std::string& key : prefix) {
      stacks = glr::advance_stacks_with_control_closure(*g.table, stacks, terminal(g.def, key));
      label += (label.empty() ? "" : "_") + key;
    }
    if (label.empty()) label = "-";
    const dynamic_mask::GlrWalkConstraint constraint(*g.table, g.def.ignore_terminal, 0);
    std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> roots(1);
    roots[0].stacks = stacks;
    roots[0].raw_state = 0;
    const auto walk = [&](auto& table) {
      auto r = dynamic_mask::full_walk_fill_mask(
          constraint, vocab, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots), mask, table, false,
          dynamic_mask::FullWalkKernelOptions::read());
      if (!r) std::fprintf(stderr, "walk failed: %s\n", r.error().c_str());
    };
    const Stats flat = measure(
        [&] {
          dynamic_mask::FullWalkFlat16 table(form, g.flat, vocab);
          roots[0].lexer_state = 0;
          walk(table);
        },
        reps);
    const Stats config = measure(
        [&] {
          DynamicNfaScanCache scan(g.epsilon_root);
          dynamic_mask::FullWalkConfigTransitions table(scan);
          roots[0].lexer_state = *table.root_state(0);
          walk(table);
        },
        reps);
    std::uint32_t allowed = 0;
    for (std::uint32_t w : mask) allowed += static_cast<std::uint32_t>(__builtin_popcount(w));
    for (const auto& [table, s] : {std::pair{"flat16", flat}, std::pair{"config", config}}) {
      std::printf("dynamic_mask grammar=%s vocab=%zu committed=%s table=%s mean_us=%.1f p50_us=%.1f p99_us=%.1f "
                  "ns_per_vocab_token=%.2f allowed=%u\n",
                  name, tokens.size(), label.c_str(), table, s.mean_us, s.p50_us, s.p99_us,
                  s.mean_us * 1000.0 / static_cast<double>(tokens.size()), allowed);
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  const Compiled json = compile(kJson);
  const Compiled c = compile(kC);
  for (std::size_t size : {32768u, 131072u}) {
    run("json", json, size, {{}, {"{"}, {"{", "STRING", ":"}}, reps);
    run("c", c, size, {{}, {"IDENT", "="}, {"IDENT", "=", "IDENT"}}, reps);
  }
  return 0;
}

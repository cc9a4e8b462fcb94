// Mask time of the vocabulary walk: a JSON-like and a C-like grammar over
// synthetic 32k and 128k vocabularies, through the flat table and the
// configuration table (epsilon-root tokenizer). The parser is the test
// stand-in (an automaton over terminals), so the figures measure the walk.
// Prints one line per (grammar, vocabulary, table): mean, p50 and p99 of the
// time of one mask, and the mean per vocabulary token.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/full_walk.h"
#include "runtime/tests/synthetic_vocab.h"
#include "runtime/tests/walk_fixture.h"

using namespace quenlor;
using namespace quenlor::runtime;
using testing::ClassItem;
using testing::TerminalSpec;

namespace {

std::string cls(const std::string& spec) {
  std::string out;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (i + 2 < spec.size() && spec[i + 1] == '-') {
      for (int c = spec[i]; c <= spec[i + 2]; ++c) out.push_back(static_cast<char>(c));
      i += 2;
    } else {
      out.push_back(spec[i]);
    }
  }
  return out;
}

TerminalSpec lit(const std::string& s) {
  TerminalSpec t;
  for (char c : s) t.items.push_back(ClassItem{std::string(1, c), false});
  return t;
}

// Terminals 0 { 1 } 2 [ 3 ] 4 : 5 , 6 string 7 number 8 true 9 null 10 ws.
testing::WalkGrammar json_grammar() {
  std::vector<TerminalSpec> t{lit("{"), lit("}"), lit("["), lit("]"), lit(":"), lit(","),
                              TerminalSpec{{ClassItem{"\"", false}, ClassItem{cls(" !#-~"), true}, ClassItem{"\"", false}}},
                              TerminalSpec{{ClassItem{cls("0-9"), true}}}, lit("true"), lit("null"),
                              TerminalSpec{{ClassItem{" \n\t", true}}}};
  testing::StandInParser p;
  // 0 value; 1 after "{"; 2 key done; 3 after ":"; 4 member done; 5 after ",".
  p.next.resize(6);
  for (std::uint32_t v : {6u, 7u, 8u, 9u}) p.next[3][v] = 4;
  p.next[0][0] = 1;
  p.next[1][6] = 2;
  p.next[1][1] = 0;
  p.next[2][4] = 3;
  p.next[3][0] = 1;
  p.next[4][5] = 5;
  p.next[4][1] = 4;
  p.next[5][6] = 2;
  return testing::WalkGrammar::make(std::move(t), std::move(p), 10);
}

// Terminals 0 ident 1 number 2 = 3 ; 4 + 5 ( 6 ) 7 ws 8 "if".
testing::WalkGrammar c_grammar() {
  std::vector<TerminalSpec> t{
      TerminalSpec{{ClassItem{cls("a-zA-Z_"), false}, ClassItem{cls("a-zA-Z0-9_"), true}}},
      TerminalSpec{{ClassItem{cls("0-9"), true}}},
      lit("="), lit(";"), lit("+"), lit("("), lit(")"),
      TerminalSpec{{ClassItem{" \n\t", true}}}, lit("if")};
  testing::StandInParser p;
  // 0 statement start; 1 after ident; 2 after "="; 3 after operand; 4 after "if"; 5 after "(".
  p.next.resize(6);
  p.next[0][0] = 1;
  p.next[0][8] = 4;
  p.next[1][2] = 2;
  p.next[2][0] = 3;
  p.next[2][1] = 3;
  p.next[3][4] = 2;
  p.next[3][3] = 0;
  p.next[4][5] = 5;
  p.next[5][0] = 5;
  p.next[5][6] = 0;
  return testing::WalkGrammar::make(std::move(t), std::move(p), 7);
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
  s.mean_us /= us.size();
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

void run(const char* name, const testing::WalkGrammar& g, std::size_t vocab_size,
         const std::vector<std::string>& prefixes) {
  const auto tokens = testing::synthetic_tokenizer_vocab(vocab_size);
  const artifact::DynamicMaskVocab vocab = artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create(tokens));
  std::uint32_t max_id = 0;
  for (const auto& [id, bytes] : tokens) max_id = std::max(max_id, id);
  std::vector<std::uint32_t> mask(max_id / 32 + 1);
  const lexer::Tokenizer flat_tok = g.flat_tokenizer();
  const lexer::Tokenizer eps_tok = g.epsilon_root_tokenizer();
  testing::StandInConstraint constraint{&g, {}, {}, {}};
  // Roots: the stand-in parser state at a terminal boundary after a prefix
  // of whole terminals (each prefix names its parser state).
  for (const std::string& prefix : prefixes) {
    const std::uint32_t parser_state = static_cast<std::uint32_t>(std::stoul(prefix));
    std::vector<dynamic_mask::DynamicBranch<std::uint32_t>> roots(1);
    roots[0].stacks = parser_state;
    roots[0].raw_state = 0;
    const auto fast = artifact::DynamicMaskVocab::build_full_walk_fast_transitions(
        [&] {
          struct View {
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
            std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t s) const {
              return t->matched_terminals_slice(s);
            }
            lexer::BitSet possible_future_terminals(std::uint32_t s) const { return t->possible_future_terminals(s); }
          };
          return View{&flat_tok};
        }());
    const auto& form = std::get<FastTokenizerTransitions::Flat16>(fast->form);
    const Stats flat = measure(
        [&] {
          dynamic_mask::FullWalkFlat16 table(form, flat_tok, vocab);
          auto r = dynamic_mask::full_walk_fill_mask(
              constraint, vocab, std::span<const dynamic_mask::DynamicBranch<std::uint32_t>>(roots), mask, table);
          if (!r) std::fprintf(stderr, "walk failed: %s\n", r.error().c_str());
        },
        40);
    const Stats config = measure(
        [&] {
          dynamic_mask::DynamicNfaScanCache scan(eps_tok);
          dynamic_mask::FullWalkConfigTransitions table(scan);
          roots[0].lexer_state = *table.root_state(0);
          auto r = dynamic_mask::full_walk_fill_mask(
              constraint, vocab, std::span<const dynamic_mask::DynamicBranch<std::uint32_t>>(roots), mask, table);
          if (!r) std::fprintf(stderr, "walk failed: %s\n", r.error().c_str());
          roots[0].lexer_state = 0;
        },
        40);
    for (const auto& [table, s] : {std::pair{"flat16", flat}, std::pair{"config", config}}) {
      std::printf("dynamic_mask grammar=%s vocab=%zu parser_state=%s table=%s mean_us=%.1f p50_us=%.1f p99_us=%.1f "
                  "ns_per_vocab_token=%.2f\n",
                  name, tokens.size(), prefix.c_str(), table, s.mean_us, s.p50_us, s.p99_us,
                  s.mean_us * 1000.0 / static_cast<double>(tokens.size()));
    }
  }
}

}  // namespace

int main() {
  const testing::WalkGrammar json = json_grammar();
  const testing::WalkGrammar c = c_grammar();
  for (std::size_t size : {32768u, 131072u}) {
    run("json", json, size, {"0", "1", "3"});
    run("c", c, size, {"0", "2", "3"});
  }
  return 0;
}

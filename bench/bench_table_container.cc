// Stored tables: the "GTC3" parse-table container (size, encode time, owned
// and backed decode time, on the default pool and on one thread) for the
// tables of the bench grammars and a synthetic 2,000-state, 2,000-rule
// table; then the "TBP2" token-byte table of the 131k Tekken vocabulary
// (size, pack time, in-place parse time, full iteration time). Prints one
// line per measurement, the median of five runs.
//
//   bench_table_container [TEKKEN_JSON]
//
// Without the Tekken file a synthetic vocabulary of 131,072 tokens stands in.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/constraint/constraint.h"
#include "bench_support.h"
#include "tekken_vocab.h"

using namespace quenlor;
namespace serde = glr::artifact_serde;

namespace {

using bench::median_ms;
using bench::read_grammar;

void measure_table(const std::string& name, const glr::GLRTable& table) {
  for (int threads : {tbb::this_task_arena::max_concurrency(), 1}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      std::vector<std::uint8_t> bytes;
      const double encode = median_ms([&] { bytes = serde::to_compact_bytes(table); });
      const auto backing = artifact_bytes::ArtifactBacking::from_vector(bytes);
      const double owned = median_ms([&] {
        if (!serde::from_compact_bytes_deferred(bytes)) throw std::runtime_error("decode failed");
      });
      const double backed = median_ms([&] {
        if (!serde::from_compact_bytes_deferred_backed(backing->bytes(), backing, 0)) {
          throw std::runtime_error("backed decode failed");
        }
      });
      const std::size_t plain = table.to_plain_bytes().size();
      const std::string form(reinterpret_cast<const char*>(bytes.data() + 36), 4);
      const char* action_form = form == "GSA1" || form == "GTA1" ? form.c_str() : "plain";
      std::printf("%-18s threads=%d states=%u rules=%u gtc3_bytes=%zu plain_bytes=%zu action_form=%s encode=%.3fms "
                  "decode=%.3fms decode_backed=%.3fms\n",
                  name.c_str(), threads, table.num_states, table.num_rules, bytes.size(), plain,
                  action_form, encode, owned, backed);
    });
  }
}

// 2,000 states over 300 terminals, 2,000 rules over 400 nonterminals; rows
// of a few simple actions, some wide enough to come back indexed.
glr::GLRTable synthetic_table() {
  std::mt19937 rng(11);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  glr::GLRTable t;
  t.num_states = 2000;
  t.num_terminals = 300;
  t.num_rules = 2000;
  for (std::uint32_t n = 0; n < 400; ++n) t.nonterminal_display_names.push_back("nt" + std::to_string(n));
  for (std::uint32_t r = 0; r < t.num_rules; ++r) {
    grammar::Rule rule{pick(400), {}};
    for (std::uint32_t k = 1 + pick(4); k > 0; --k) {
      rule.rhs.push_back(pick(2) == 0 ? grammar::Symbol::terminal(pick(300)) : grammar::Symbol::nonterminal(pick(400)));
    }
    t.rules.push_back(std::move(rule));
  }
  for (std::uint32_t s = 0; s < t.num_states; ++s) {
    std::vector<glr::ActionRow::Sparse::Entry> entries;
    const std::uint32_t count = pick(10) == 0 ? 20 + pick(40) : 1 + pick(6);
    for (std::uint32_t k = 0; k < count; ++k) {
      entries.emplace_back(pick(300), pick(3) == 0 ? glr::Action::reduce(pick(400), pick(4))
                                                   : glr::Action::shift(pick(t.num_states), false));
    }
    t.action.push_back(glr::ActionRow::from_pairs(entries));
    std::vector<glr::GotoRow::Entry> gotos;
    for (std::uint32_t k = pick(4); k > 0; --k) gotos.emplace_back(pick(400), glr::GotoTarget{pick(t.num_states), false});
    t.goto_.push_back(glr::GotoRow::from_iter(gotos));
  }
  t.rebuild_advance_rows_from_actions();
  return t;
}

vocab::VocabEntries synthetic_vocab() {
  std::mt19937 rng(5);
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (vocab::TokenId id = 0; id < 131072; ++id) {
    std::string bytes(1 + rng() % 10, ' ');
    for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
    pairs.emplace_back(id + 1000, std::move(bytes));
  }
  return vocab::VocabEntries(std::move(pairs));
}

void measure_token_bytes(const std::string& name, const vocab::VocabEntries& entries) {
  std::vector<std::uint8_t> packed;
  const double pack = median_ms([&] { packed = vocab::pack_token_bytes(entries); });
  const auto backing = artifact_bytes::ArtifactBacking::from_vector(packed);
  std::shared_ptr<const vocab::PackedTokenBytes> view;
  const double parse = median_ms([&] {
    auto parsed = vocab::PackedTokenBytes::parse_backed(backing, 0, backing->size());
    if (!parsed) throw std::runtime_error(parsed.error());
    view = *parsed;
  });
  std::size_t sink = 0;
  const double iterate = median_ms([&] { view->for_each([&](std::uint32_t, std::string_view b) { sink += b.size(); }); });
  const double unpack = median_ms([&] { sink += (*vocab::unpack_token_bytes(packed))->size(); });
  std::size_t data = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) data += entries.bytes_at(i).size();
  std::printf("%-18s tokens=%zu data_bytes=%zu tbp2_bytes=%zu mode=%s pack=%.3fms parse_backed=%.3fms "
              "iterate=%.3fms unpack=%.3fms (%zu)\n",
              name.c_str(), entries.size(), data, packed.size(), packed[4] == 0 ? "dense" : "sparse", pack, parse,
              iterate, unpack, sink % 10);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<vocab::TokenId, std::string>> bytes;
  for (int b = 0; b < 256; ++b) bytes.emplace_back(b + 3, std::string(1, static_cast<char>(b)));
  const vocab::Vocab byte_vocab = vocab::Vocab::create(bytes);
  for (const char* file : {"json.lark", "c_like.lark", "config_lines.lark"}) {
    const std::string source = read_grammar(file);
    const Grammar grammar(GrammarSourceKind::Lark, source);
    BuildOptions options;
    options.end_tokens = {2};
    options.optimization = Optimization::FastBuild;
    Result<runtime::Constraint> compiled = grammar.compile_with(byte_vocab, options);
    if (!compiled || !compiled->table.table.has_value()) {
      std::printf("%s: no retained table\n", file);
      continue;
    }
    measure_table(file, *compiled->table.table);
  }
  measure_table("synthetic", synthetic_table());

  if (argc > 1) {
    const bench::Tekken tekken = bench::load_tekken(argv[1]);
    measure_token_bytes("tekken", vocab::VocabEntries(tekken.pairs));
  } else {
    measure_token_bytes("synthetic_131k", synthetic_vocab());
  }
  return 0;
}

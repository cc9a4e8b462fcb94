// Walk fixture over the real pipeline: a Lark grammar through the front end
// and the GLR table build, its tokenizers as the compile builds them (the
// dynamic tokenizer lane's epsilon-root tokenizer for the configuration
// table, one combined epsilon-free build for the flat table), and the
// brute-force reference of walk_fixture.h driven by the GLR parser.
//
// The reference names parser configurations by small ids: a graph reached
// again (structurally equal) gets its old id, so the reference's path sets
// stay finite. Per terminal it matches with the terminal's own
// one-expression DFA, independent of the partitioned tokenizer builds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/dynamic_compile/dynamic_tokenizer_lane.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/base/bitset.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/grammar/lark.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/tests/synthetic_vocab.h"
#include "runtime/tests/walks/walk_fixture.h"
#include "runtime/tests/tokenizer_flat_view.h"

namespace quenlor::runtime::testing {

// The GLR parser behind reference ids.
struct InternedGlrParser {
  const glr::GLRTable* table = nullptr;
  mutable std::vector<glr::ParserGss> graphs;
  mutable std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> children;

  std::uint32_t intern(const glr::ParserGss& graph) const {
    for (std::size_t i = 0; i < graphs.size(); ++i) {
      if (graphs[i] == graph) return static_cast<std::uint32_t>(i);
    }
    graphs.push_back(graph);
    return static_cast<std::uint32_t>(graphs.size() - 1);
  }
  std::optional<std::uint32_t> child(std::uint32_t id, std::uint32_t terminal) const {
    const auto key = std::make_pair(id, terminal);
    if (auto it = children.find(key); it != children.end()) return it->second;
    glr::ParserGss next = glr::advance_stacks_with_control_closure(*table, graphs[id], terminal);
    std::optional<std::uint32_t> out;
    if (!next.is_empty()) out = intern(next);
    children.emplace(key, out);
    return out;
  }
};

// A grammar with its parse table and per-terminal reference matchers; the
// shape the templated reference of walk_fixture.h reads.
struct GlrGrammar {
  grammar::GrammarDef def;
  std::unique_ptr<glr::GLRTable> table;
  std::vector<TerminalDfa> dfas;
  InternedGlrParser parser;
  std::optional<std::uint32_t> ignore;

  std::uint32_t terminal_count() const { return static_cast<std::uint32_t>(dfas.size()); }

  // Throws on a grammar the front end refuses.
  static GlrGrammar from_lark(std::string_view text) {
    auto named = grammar::parse_lark_to_named(text);
    if (!named) throw std::runtime_error("lark: " + std::string(text));
    auto lowered = grammar::lower(*named);
    if (!lowered) throw std::runtime_error("lower: " + std::string(text));
    GlrGrammar g;
    g.def = std::move(*lowered);
    grammar::GrammarDef normalized = g.def;
    glr::normalize_dynamic_glr_grammar(normalized.rules, normalized.start);
    g.table = std::make_unique<glr::GLRTable>(
        glr::GLRTable::build_executable_with_default_construction(normalized, glr::GlrTableConstruction::LegacyRowBisim));
    for (const grammar::Terminal& terminal : g.def.terminals) {
      g.dfas.push_back(TerminalDfa::from_lexer_dfa(lexer::compile_single_expr_dfa(compiler::terminal_expr(terminal))));
    }
    g.ignore = g.def.ignore_terminal;
    g.parser.table = g.table.get();
    g.parser.intern(glr::ParserGss::from_single_stack({0}, glr::TerminalsDisallowed()));
    return g;
  }
};

// The vocabulary and both tokenizers of one grammar, and the roots of a
// sequence after some committed text.
struct GlrScenario {
  GlrGrammar grammar;
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  lexer::Tokenizer flat_tokenizer;
  lexer::Tokenizer config_tokenizer;
  artifact::DynamicMaskVocab vocab;
  std::uint32_t mask_words = 0;

  GlrScenario(GlrGrammar g, std::vector<std::pair<std::uint32_t, std::string>> toks, std::uint32_t extra_ids = 0)
      : grammar(std::move(g)), tokens(std::move(toks)) {
    const vocab::Vocab v = vocab::Vocab::create(tokens);
    const compiler::TokenizerSettings tokenizer_settings = compiler::TokenizerSettings::read();
    const std::vector<lexer::Expr> exprs = compiler::prepare_factored_terminal_expressions(grammar.def,
        tokenizer_settings);
    flat_tokenizer = compiler::build_tokenizer_from_exprs(exprs, std::nullopt, tokenizer_settings);
    flat_tokenizer.isolate_start_state_and_drain_nullable_terminals();
    // The kernels under test walk the epsilon-root tokenizer; a source-state
    // limit in the environment would hand them the determinized one.
    const quenlor::test_support::ScopedEnv epsilon_root("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", nullptr);
    auto lane = compiler::build_dynamic_tokenizer_lane(grammar.def, exprs, false, v, true, false,
                                                       compiler::DynamicCompileSettings::read());
    if (!lane) throw std::runtime_error("dynamic tokenizer lane refused the grammar");
    config_tokenizer = std::move(lane->tokenizer);
    vocab = artifact::runtime_dynamic_vocab_for_vocab(v);
    std::uint32_t max_id = extra_ids;
    for (const auto& [id, bytes] : tokens) max_id = std::max(max_id, id);
    mask_words = max_id / 32 + 1;
  }

  std::set<RefConfig> committed(std::string_view text) const {
    std::set<RefConfig> cur{RefConfig{"", 0, {}}};
    for (char c : text) cur = ref_step(grammar, cur, c);
    return cur;
  }

  std::set<std::uint32_t> reference(const std::set<RefConfig>& roots) const {
    std::set<std::uint32_t> out;
    for (const auto& [id, bytes] : tokens) {
      if (ref_allows(grammar, roots, bytes)) out.insert(id);
    }
    return out;
  }

  dynamic_mask::GlrWalkConstraint constraint() const {
    return dynamic_mask::GlrWalkConstraint(*grammar.table, grammar.ignore, 0);
  }

  // A state after `w` from `from`, or none.
  static std::optional<std::uint32_t> run(const lexer::Tokenizer& t, std::uint32_t from, std::string_view w) {
    std::uint32_t s = from;
    for (char c : w) {
      std::optional<std::uint32_t> next = t.step(s, static_cast<std::uint8_t>(c));
      if (!next) return std::nullopt;
      s = *next;
    }
    return s;
  }

  template <typename LexerOf, typename GuardOf>
  std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> roots(const std::set<RefConfig>& configs, LexerOf lexer_of,
                                                                 GuardOf guard_of) const {
    std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> out;
    for (const RefConfig& cfg : configs) {
      dynamic_mask::DynamicBranch<glr::ParserGss> root;
      root.stacks = dynamic_mask::GlrWalkConstraint::walk_stacks(grammar.parser.graphs[cfg.parser]);
      root.lexer_state = lexer_of(cfg.pending);
      if (cfg.pending.empty()) root.raw_state = 0;
      if (!cfg.guards.empty()) {
        auto triples = std::make_shared<std::vector<dynamic_mask::InitialPruneGuard::Triple>>();
        for (const auto& [t, u] : cfg.guards) {
          const std::uint32_t raw = guard_of(t, u);
          triples->push_back({raw, raw, t});
        }
        std::sort(triples->begin(), triples->end());
        triples->erase(std::unique(triples->begin(), triples->end()), triples->end());
        root.initial_guards = dynamic_mask::InitialPruneGuard{std::move(triples)};
      }
      out.push_back(std::move(root));
    }
    return out;
  }

  using FlatView = testing::TokenizerFlatView;

  std::optional<FastTokenizerTransitions> flat_rows() const {
    return artifact::DynamicMaskVocab::build_full_walk_fast_transitions(FlatView{&flat_tokenizer});
  }

  // Roots whose lexer state and guards are states of the flat tokenizer.
  std::vector<dynamic_mask::DynamicBranch<glr::ParserGss>> flat_roots(const std::set<RefConfig>& configs) const {
    const auto state_of = [&](std::string_view w) { return run(flat_tokenizer, 0, w).value(); };
    return roots(configs, state_of, [&](std::uint32_t, std::string_view u) { return state_of(u); });
  }

  // The raw state of a guard on terminal t after u in the epsilon-root
  // tokenizer: inside the component that can still grow t.
  std::uint32_t config_guard_state(std::uint32_t t, std::string_view u) const {
    for (const std::uint32_t start : config_tokenizer.singleton_epsilon_closure(0)) {
      std::optional<std::uint32_t> s = run(config_tokenizer, start, u);
      if (s && config_tokenizer.state_futures(*s).len() > t && config_tokenizer.state_futures(*s).contains(t)) return *s;
    }
    throw std::runtime_error("no component grows the guarded terminal");
  }

  // `sources`: every root standing on one raw state carries it as its
  // source, as the entry gives committed roots (the master proofs read it).
  template <typename Constraint>
  Expected<std::vector<std::uint32_t>, std::string> flat_mask(const Constraint& c, const std::set<RefConfig>& configs,
                                                              bool sources = false) const {
    const std::optional<FastTokenizerTransitions> fast = flat_rows();
    if (!fast) return Unexpected(std::string("no flat rows"));
    const auto* form = std::get_if<FastTokenizerTransitions::Flat16>(&fast->form);
    if (form == nullptr) return Unexpected(std::string("no Flat16 rows"));
    dynamic_mask::FullWalkFlat16 table(*form, flat_tokenizer, vocab);
    auto roots_vec = flat_roots(configs);
    for (auto& root : roots_vec) {
      if (sources) root.raw_state = root.lexer_state;
    }
    std::vector<std::uint32_t> mask(mask_words, 0xDEADBEEF);
    auto result = dynamic_mask::full_walk_fill_mask(
        c, vocab, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots_vec), mask, table, false,
        dynamic_mask::FullWalkKernelOptions::read());
    if (!result) return Unexpected(result.error());
    return mask;
  }

  template <typename Constraint>
  Expected<std::vector<std::uint32_t>, std::string> config_mask(
      const Constraint& c, const std::set<RefConfig>& configs, bool sources = false,
      const dynamic_mask::FullWalkKernelOptions& options = dynamic_mask::FullWalkKernelOptions::read()) const {
    DynamicNfaScanCache scan(config_tokenizer);
    dynamic_mask::FullWalkConfigTransitions table(scan);
    const auto lexer_of = reset_lexer_of(table);
    auto roots_vec = roots(configs, lexer_of, [&](std::uint32_t t, std::string_view u) { return config_guard_state(t, u); });
    for (auto& root : roots_vec) {
      if (!sources) continue;
      if (std::optional<std::uint32_t> raw = table.exact_raw_state(root.lexer_state)) root.raw_state = *raw;
    }
    std::vector<std::uint32_t> mask(mask_words, 0xDEADBEEF);
    auto result = dynamic_mask::full_walk_fill_mask(
        c, vocab, std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>>(roots_vec), mask, table, false,
        options);
    if (!result) return Unexpected(result.error());
    return mask;
  }
};

// ---- Random scenarios for the brute-force comparisons.

// A terminal as a few byte classes, some repeated; written as a Lark regex.
inline std::string random_terminal(SplitMix64& rng) {
  std::string out = "/";
  const std::size_t items = 1 + rng.below(3);
  for (std::size_t i = 0; i < items; ++i) {
    std::string cls;
    for (char ch : std::string("abc")) {
      if (rng.below(3) == 0) cls.push_back(ch);
    }
    if (cls.empty()) cls.push_back("abc"[rng.below(3)]);
    out += "[" + cls + "]";
    if (rng.below(3) == 0) out += "+";
  }
  return out + "/";
}

// start and up to two more rules over up to four terminals, with right
// recursion, optional parts and sometimes an ignored terminal.
inline std::string random_lark(SplitMix64& rng) {
  const std::uint32_t terminals = 2 + static_cast<std::uint32_t>(rng.below(3));
  const std::uint32_t rules = 1 + static_cast<std::uint32_t>(rng.below(3));
  const auto rule_name = [](std::uint32_t r) { return r == 0 ? std::string("start") : "r" + std::to_string(r); };
  std::string text;
  for (std::uint32_t r = 0; r < rules; ++r) {
    text += rule_name(r) + ":";
    const std::size_t alts = 1 + rng.below(3);
    for (std::size_t a = 0; a < alts; ++a) {
      if (a > 0) text += " |";
      const std::size_t len = 1 + rng.below(3);
      const auto terminal = [&] { return "T" + std::string(1, static_cast<char>('A' + rng.below(terminals))); };
      for (std::size_t i = 0; i < len; ++i) {
        // Later rules anywhere; a rule itself only after a required
        // terminal, so no grammar is cyclic or left-recursive.
        std::string sym = terminal();
        if (r + 1 < rules && rng.below(3) == 0) {
          sym = rule_name(r + 1 + static_cast<std::uint32_t>(rng.below(rules - r - 1)));
        } else if (i > 0 && rng.below(4) == 0) {
          sym = rule_name(r);
        }
        if (i > 0 && rng.below(5) == 0) sym = "[" + sym + "]";
        text += " " + sym;
      }
    }
    text += "\n";
  }
  for (std::uint32_t t = 0; t < terminals; ++t) text += "T" + std::string(1, static_cast<char>('A' + t)) + ": " + random_terminal(rng) + "\n";
  if (rng.below(4) == 0) text += "%ignore T" + std::string(1, static_cast<char>('A' + rng.below(terminals))) + "\n";
  return text;
}

// A text the grammar can start with, following live reference paths.
inline std::string random_prefix(const GlrScenario& sc, SplitMix64& rng) {
  std::string text;
  const std::size_t len = rng.below(6);
  for (std::size_t i = 0; i < len; ++i) {
    std::vector<char> options;
    for (char ch : std::string("abc")) {
      if (!ref_step(sc.grammar, sc.committed(text), ch).empty()) options.push_back(ch);
    }
    if (options.empty()) break;
    text.push_back(options[rng.below(options.size())]);
  }
  return text;
}

// `rounds` random Lark grammars over random tokens, quotiented or not by a
// coin, and `queries` random prefixes of each: `f(sc, lark, text, configs,
// constraint)` per prefix, with the configurations the prefix commits to.
// Stops at the first fatal test failure, as an ASSERT in a loop would.
template <typename F>
void for_each_random_query(SplitMix64& rng, int rounds, int queries, F&& f) {
  for (int round = 0; round < rounds; ++round) {
    const std::string lark = random_lark(rng);
    GlrScenario sc(GlrGrammar::from_lark(lark), random_tokens(rng, /*aliases=*/false));
    sc.vocab.set_grammar_quotiented(rng.below(2) == 0);
    for (int q = 0; q < queries; ++q) {
      const std::string text = random_prefix(sc, rng);
      const std::set<RefConfig> configs = sc.committed(text);
      const dynamic_mask::GlrWalkConstraint constraint = sc.constraint();
      f(sc, lark, text, configs, constraint);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

inline std::set<std::uint32_t> mask_token_set(std::span<const std::uint32_t> mask) {
  std::set<std::uint32_t> out;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    for (int b = 0; b < 32; ++b) {
      if ((mask[w] >> b) & 1) out.insert(static_cast<std::uint32_t>(w * 32 + b));
    }
  }
  return out;
}

// The tokens of a mask the walk must have given.
inline std::set<std::uint32_t> must(const Expected<std::vector<std::uint32_t>, std::string>& mask) {
  if (!mask) throw std::runtime_error("walk failed: " + mask.error());
  return mask_token_set(*mask);
}

// The dispatch roots of a tokenizer whose start has two or more epsilon successors.
inline std::optional<std::vector<std::uint32_t>> dispatch_roots(const lexer::Tokenizer& t) {
  if (!t.has_epsilon_transitions()) return std::nullopt;
  std::vector<std::uint32_t> roots;
  for (const std::uint32_t s : t.singleton_epsilon_closure(0)) {
    if (s != 0) roots.push_back(s);
  }
  std::sort(roots.begin(), roots.end());
  if (roots.size() < 2) return std::nullopt;
  return roots;
}

// The configuration kernel over `roots`, lexer states of the epsilon-free
// tokenizer as its configurations.
inline std::vector<std::uint32_t> flat_config_mask(const GlrScenario& sc,
                                                   std::span<const dynamic_mask::DynamicBranch<glr::ParserGss>> roots) {
  DynamicNfaScanCache scan(sc.flat_tokenizer);
  dynamic_mask::FullWalkConfigTransitions table(scan);
  std::vector<std::uint32_t> mask(sc.mask_words, 0xDEADBEEF);
  const Expected<bool, std::string> r =
      dynamic_mask::full_walk_fill_mask(sc.constraint(), sc.vocab, roots, std::span<std::uint32_t>(mask), table, false,
                                        dynamic_mask::FullWalkKernelOptions::read());
  if (!r || !*r) throw std::runtime_error("configuration kernel failed");
  return mask;
}

// The terminals state s has matched or can still match.
inline base::BitSet live_terminals(const lexer::Tokenizer& t, std::uint32_t s) {
  base::BitSet live(t.num_terminals());
  live.union_with(t.state_finalizers(s));
  live.union_with(t.state_futures(s));
  return live;
}

// Up to `count` random states of `t`, in the order drawn, whose live
// terminals are pairwise disjoint and not empty: roots that walked as one
// subset state give their joint mask.
inline std::vector<std::uint32_t> disjoint_live_states(const lexer::Tokenizer& t, std::size_t count,
                                                       SplitMix64& rng) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t s = 0; s < t.num_states(); ++s) order.push_back(s);
  for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[rng.below(k)]);
  std::vector<std::uint32_t> states;
  base::BitSet taken(t.num_terminals());
  for (const std::uint32_t s : order) {
    if (states.size() >= count) break;
    const base::BitSet live = live_terminals(t, s);
    if (live.is_empty() || !live.is_disjoint(taken)) continue;
    taken.union_with(live);
    states.push_back(s);
  }
  return states;
}

// A blocked-mask callback for walks that must not ask for one.
inline Expected<dynamic_mask::BlockedMask, std::string> not_asked(const dynamic_mask::InitialPruneGuard&, std::size_t) {
  return Unexpected(std::string("not asked"));
}

// A Lark grammar of quoted strings: after "x" any quoted text, after "y" one
// that starts with "a" and ends in "!".
inline constexpr char kQuoted[] = "start: X A | Y B\nX: \"x\"\nY: \"y\"\nA: /\"[^\"]*\"/\nB: /\"a[^\"]*\"!/\n";

}  // namespace quenlor::runtime::testing

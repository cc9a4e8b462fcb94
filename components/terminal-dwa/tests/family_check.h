// Test support for the family build: random grammars run through the
// driver and compared with the brute-force reading relation, and the
// families compared structurally across runs. Shared by the tests and the
// probe (settings read once per process).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/terminal_dwa/family_driver.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::terminal_dwa::testing {

// A grammar whose parser takes any terminal sequence: only the lexical side
// and the follow relation matter. `one_use` gives a one-terminal grammar
// whose language holds one occurrence (S -> t), else S -> t S | t.
inline glr::AnalyzedGrammar sequence_grammar(std::uint32_t terminals, bool one_use) {
  glr::AnalyzedGrammar g;
  g.num_terminals = terminals;
  g.num_nonterminals = 2;  // S, then the augmented start
  g.rules.push_back({1, {grammar::Symbol::nonterminal(0)}});
  for (std::uint32_t t = 0; t < terminals; ++t) {
    g.rules.push_back({0, {grammar::Symbol::terminal(t)}});
    if (!one_use) g.rules.push_back({0, {grammar::Symbol::terminal(t), grammar::Symbol::nonterminal(0)}});
  }
  return g;
}

struct FamilyFixture {
  lexer::Tokenizer tokenizer;
  vocab::Vocab vocab;
  glr::AnalyzedGrammar grammar;
  DisallowedFollows disallowed;
  std::optional<std::uint32_t> ignore;
  TerminalColoring coloring;
  SharedFlatTable flat;
  artifact::ManyToOneIdMap global;

  FamilyFixture(const std::vector<lexer::Expr>& exprs, bool epsilon, vocab::Vocab v, DisallowedFollows d,
                std::optional<std::uint32_t> ig, bool one_use = false)
      : tokenizer(naive_test_tokenizer(exprs, epsilon)),
        vocab(std::move(v)),
        grammar(sequence_grammar(static_cast<std::uint32_t>(exprs.size()), one_use)),
        disallowed(std::move(d)),
        ignore(ig),
        coloring(TerminalColoring::identity(static_cast<std::uint32_t>(exprs.size()))),
        flat(std::make_shared<const std::vector<std::uint32_t>>(naive_flat_table(tokenizer))) {
    global.original_to_internal.resize(tokenizer.num_states());
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
      global.original_to_internal[s] = s;
      global.internal_to_originals.push_back({s});
      global.representative_original_ids.push_back(s);
    }
  }

  FamilyBuildInputs inputs(const SharedClassifyCell* cell = nullptr) const {
    FamilyBuildInputs in;
    in.tokenizer = &tokenizer;
    in.vocab = &vocab;
    in.coloring = &coloring;
    in.ignore = ignore;
    in.grammar = &grammar;
    in.disallowed = &disallowed;
    in.flat = flat;
    in.global_max_length = &global;
    in.classify_cell = cell;
    return in;
  }
};

// The family's language by label word, an NWA determinized first.
inline std::map<Word, Pairs> family_language(const MappedTerminalAutomaton& family) {
  dwa_merge::LocalIdMapTerminalDwa local{family.id_map, weighted_automata::DWA(), {}};
  local.id_map.materialize_deferred_vocab_singletons();
  if (const weighted_automata::DWA* dwa = family.artifact.as_dwa()) {
    local.dwa = *dwa;
  } else {
    auto determinized = weighted_automata::determinize(*family.artifact.as_nwa());
    if (!determinized) throw std::runtime_error("family NWA does not determinize");
    local.dwa = std::move(*determinized);
  }
  return language(local);
}

// The readings' visible words: every ignore label removed.
inline std::map<Word, Pairs> visible_language(const FamilyFixture& fx, const RandomTerminalGrammar& g) {
  std::map<Word, Pairs> out;
  const std::vector<std::uint8_t> all(g.num_terminals(), 1);
  for (auto& [word, pairs] : expected_language(fx.tokenizer, fx.vocab, g, all)) {
    Word visible;
    for (std::int32_t t : word) {
      if (!g.ignore || t != static_cast<std::int32_t>(*g.ignore)) visible.push_back(t);
    }
    out[visible].insert(pairs.begin(), pairs.end());
  }
  return out;
}

inline std::map<Word, Pairs> families_language(const TerminalDwaFamilies& families) {
  std::map<Word, Pairs> got;
  for (const auto* family : {&families.l1, &families.l2p, &families.split_l1}) {
    if (!*family) continue;
    for (auto& [word, pairs] : family_language(**family)) got[word].insert(pairs.begin(), pairs.end());
  }
  return got;
}

// A structural print of a family: its map and every state, for equality
// across runs.
inline std::string dump_family(const std::optional<MappedTerminalAutomaton>& family) {
  if (!family) return "absent";
  std::ostringstream out;
  out << family->id_map << "\n";
  const auto weight = [](const weight::Weight& w) {
    std::ostringstream s;
    for (const weight::TsidMapEntry& e : w.range_entries()) {
      s << "[" << e.start << "-" << e.end << ":";
      for (const weight::U32Range& r : e.set->ranges()) s << r.start << "-" << r.end << ",";
      s << "]";
    }
    return s.str();
  };
  if (const weighted_automata::DWA* dwa = family->artifact.as_dwa()) {
    out << "dwa start " << dwa->start_state << "\n";
    for (std::size_t q = 0; q < dwa->states.size(); ++q) {
      out << q << " final " << (dwa->states[q].final_weight ? weight(*dwa->states[q].final_weight) : "-");
      for (const auto& [label, arc] : dwa->states[q].transitions.view()) {
        out << " " << label << "->" << arc.target << weight(arc.weight);
      }
      out << "\n";
    }
  } else {
    const weighted_automata::NWA& nwa = *family->artifact.as_nwa();
    out << "nwa starts";
    for (std::uint32_t s : nwa.start_states()) out << " " << s;
    out << "\n";
    for (std::size_t q = 0; q < nwa.states().size(); ++q) {
      const weighted_automata::NWAState& st = nwa.states()[q];
      out << q << " final " << (st.final_weight ? weight(*st.final_weight) : "-");
      for (const auto& [label, edges] : st.transitions) {
        for (const auto& e : edges) out << " " << label << "->" << e.target << weight(e.weight);
      }
      for (const auto& e : st.epsilons) out << " eps->" << e.target << weight(e.weight);
      out << "\n";
    }
  }
  return out.str();
}

inline std::string dump_families(const TerminalDwaFamilies& f) {
  return dump_family(f.l1) + "|" + dump_family(f.l2p) + "|" + dump_family(f.split_l1);
}

// One grammar and vocabulary of the whole-driver family tests.
struct FamilyCase {
  std::vector<lexer::Expr> exprs;
  std::optional<std::uint32_t> ignore;
  DisallowedFollows disallowed;
  bool one_use;
  bool epsilon;
  vocab::Vocab vocab;

  // The brute-force readings over `fx`, the fixture built from this case.
  std::map<Word, Pairs> visible_readings(const FamilyFixture& fx) const {
    RandomTerminalGrammar g;
    g.exprs = exprs;
    g.ignore = ignore;
    g.disallowed = ignore_transparent_disallowed_follows(disallowed, ignore);
    return visible_language(fx, g);
  }
};

// The sixteen random grammars those tests start from (ignore terminals,
// disallowed pairs, epsilon tokenizers), over `vocab_size`-token vocabularies.
inline std::vector<FamilyCase> random_family_cases(std::uint32_t vocab_size) {
  std::vector<FamilyCase> cases;
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    cases.push_back({g.exprs, g.ignore, g.disallowed, false, seed % 2 == 1, random_token_vocab(seed, vocab_size)});
  }
  return cases;
}

// Random grammar `seed` end to end; an empty text when the families hold
// exactly the readings, else what differs.
inline std::string check_random_families(std::uint32_t seed, std::string* dump = nullptr) {
  const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
  const FamilyFixture fx(g.exprs, seed % 2 == 1, random_token_vocab(seed, 30), g.disallowed, g.ignore);
  const TerminalDwaFamilies families = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
  if (dump != nullptr) *dump = dump_families(families);
  if (families_language(families) != visible_language(fx, g)) return "seed " + std::to_string(seed) + " differs";
  return "";
}

}  // namespace quenlor::terminal_dwa::testing

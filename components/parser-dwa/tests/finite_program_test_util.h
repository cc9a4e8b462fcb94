// For the finite template-program tests: random small programs, their
// expansion into one explicit NWA (one fresh copy of its template per
// instance, the program's meaning), and weights as atom words.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/weight_interner.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/weight/range_set.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::finite_programs::testing {

using weight::Weight;
using weighted_automata::NWA;
using Words = std::vector<std::uint64_t>;

inline FastBoundaryWeightInterner make(std::uint64_t rows, std::uint64_t bits = 64) {
  return *FastBoundaryWeightInterner::create(rows, bits);
}

inline Words words(const FastBoundaryWeightInterner& in, std::uint32_t id) {
  const auto w = in.words(id);
  return Words(w.begin(), w.end());
}

inline FastBoundaryNwaState state(std::vector<std::pair<std::uint32_t, std::uint32_t>> eps,
                                  std::vector<std::pair<std::int32_t, WeightedTargets>> trans, std::uint32_t fin = 0) {
  return FastBoundaryNwaState{std::move(eps), std::move(trans), fin};
}

// Rows of atom words as a weight (row = TSID, bit = token).
inline Weight weight_of_words(const std::vector<std::uint64_t>& words) {
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> columns;
  for (std::uint32_t r = 0; r < words.size(); ++r) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t < 64; ++t) {
      if ((words[r] >> t) & 1) tokens.push_back(t);
    }
    if (!tokens.empty()) columns.emplace_back(r, weight::TokenSet::from_values(tokens));
  }
  return Weight::from_per_tsid_token_sets(std::move(columns));
}

// A weight over `rows` rows of 64 atoms as words (the full weight: all ones).
inline std::vector<std::uint64_t> words_of_weight(const Weight& w, std::size_t rows) {
  std::vector<std::uint64_t> out(rows, 0);
  if (w.is_full()) return std::vector<std::uint64_t>(rows, ~std::uint64_t{0});
  for (const auto& e : w.range_entries()) {
    for (std::uint64_t s = e.start; s <= e.end && s < rows; ++s) {
      for (const auto& r : e.set->ranges()) {
        for (std::uint64_t t = r.start; t <= r.end && t < 64; ++t) out[s] |= std::uint64_t{1} << t;
      }
    }
  }
  return out;
}

// A program with the storage its spans borrow.
struct OwnedProgram {
  std::vector<std::shared_ptr<const NWA>> template_storage;
  std::vector<const NWA*> templates;
  std::vector<Weight> coefficients;
  std::vector<std::optional<std::uint32_t>> port_finals;
  std::vector<std::uint32_t> starts;
  std::vector<TemplateInstance> instances;
  std::optional<PopLabelClasses> classes;  // class i is label alphabet + i
  std::uint32_t alphabet = 1;
  std::uint32_t label_count = 1;
  std::size_t rows = 1;

  FiniteTemplateProgram view() const { return {templates, coefficients, port_finals, starts, instances}; }
  void add_template(NWA nwa) {
    template_storage.push_back(std::make_shared<const NWA>(std::move(nwa)));
    templates.push_back(template_storage.back().get());
  }
};

// A program of one instance of `t`, entered from port 0 (the start) and left
// by port 1 (the accepting one), over `alphabet` labels.
inline OwnedProgram one_template(NWA t, std::uint32_t alphabet, std::vector<Weight> coefficients = {Weight::all()}) {
  OwnedProgram p;
  p.alphabet = alphabet;
  p.classes = *PopLabelClasses::create(alphabet);
  p.label_count = alphabet;
  p.add_template(std::move(t));
  p.coefficients = std::move(coefficients);
  p.port_finals = {std::nullopt, 0u};
  p.starts = {0};
  p.instances = {TemplateInstance{0, 0, 0, 1, 1}};
  return p;
}

// The program's meaning as one NWA: ports first, then one copy of its
// template per instance, numbered as the virtual graph numbers them. Class
// labels are written in the POP-class table's numbering when `table_labels`.
inline NWA expand(const OwnedProgram& p, bool table_labels) {
  NWA out(std::vector<weighted_automata::NWAState>(p.port_finals.size()), p.starts);
  for (std::size_t port = 0; port < p.port_finals.size(); ++port) {
    if (p.port_finals[port]) out.set_final_weight(port, p.coefficients[*p.port_finals[port]]);
  }
  for (const TemplateInstance& inst : p.instances) {
    const NWA& t = *p.templates[inst.template_index];
    const Weight& c = p.coefficients[inst.coefficient];
    const auto base = static_cast<std::uint32_t>(out.states().size());
    for (std::size_t s = 0; s < t.states().size(); ++s) out.add_state();
    for (std::uint32_t port = inst.entry_begin; port < inst.entry_end; ++port) {
      for (std::uint32_t s : t.start_states()) out.add_epsilon(port, base + s, Weight::all());
    }
    for (std::uint32_t s = 0; s < t.states().size(); ++s) {
      const auto& state = t.states()[s];
      for (const auto& [label, list] : state.transitions) {
        const std::int32_t l = table_labels && p.classes ? class_label_to_table(label, *p.classes) : label;
        for (const auto& e : list) out.add_transition(base + s, l, base + e.target, c);
      }
      for (const auto& e : state.epsilons) out.add_epsilon(base + s, base + e.target, c);
      if (state.final_weight) out.add_epsilon(base + s, inst.exit, c);
    }
  }
  return out;
}

struct RandomProgramShape {
  std::uint32_t max_ports = 8;
  std::uint32_t max_instances = 6;
  std::uint32_t max_template_states = 5;
  std::uint32_t max_classes = 2;
};

inline std::uint64_t random_atoms(std::mt19937_64& rng) {
  // Few atoms per weight so that intersections along paths often empty.
  std::uint64_t w = 0;
  const int k = static_cast<int>(rng() % 5);
  for (int i = 0; i < k; ++i) w |= std::uint64_t{1} << (rng() % 8 * 8 + rng() % 2);
  return w;
}

inline OwnedProgram random_program(std::mt19937_64& rng, const RandomProgramShape& shape = {}) {
  OwnedProgram p;
  p.alphabet = 1 + static_cast<std::uint32_t>(rng() % 4);
  p.classes = *PopLabelClasses::create(p.alphabet);
  const std::uint32_t want_classes = static_cast<std::uint32_t>(rng() % (shape.max_classes + 1));
  for (std::uint32_t k = 0; k < want_classes; ++k) {
    const std::uint32_t lo = static_cast<std::uint32_t>(rng() % p.alphabet);
    const std::uint32_t hi = lo + 1 + static_cast<std::uint32_t>(rng() % (p.alphabet - lo));
    std::vector<std::uint32_t> excluded;
    if (rng() % 2) excluded.push_back(lo + static_cast<std::uint32_t>(rng() % (hi - lo)));
    (void)*p.classes->intern_scoped_complement(lo, hi, excluded);
  }
  const auto classes = static_cast<std::uint32_t>(p.classes->class_count());
  p.label_count = p.alphabet + classes;
  auto random_label = [&]() -> std::int32_t {
    const std::uint64_t pick = rng() % 10;
    if (pick < 4) return static_cast<std::int32_t>(rng() % p.alphabet);
    if (pick < 7) return push_label(static_cast<std::uint32_t>(rng() % p.alphabet));
    if (pick < 9 && classes > 0) return static_cast<std::int32_t>(p.alphabet + rng() % classes);
    return kAnyLabel;
  };
  const std::size_t templates = 1 + rng() % 3;
  for (std::size_t k = 0; k < templates; ++k) {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % shape.max_template_states);
    NWA t(std::vector<weighted_automata::NWAState>(n), {0});
    if (n > 1 && rng() % 3 == 0) t.set_start_states({0, 1});
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t d = s + 1; d < n; ++d) {
        // Every state moves on to the next one, so that paths are long.
        const std::uint64_t pick = d == s + 1 ? 1 + rng() % 3 : rng() % 5;
        if (pick == 0) t.add_epsilon(s, d, Weight::all());
        if (pick >= 1 && pick <= 2) t.add_transition(s, random_label(), d, Weight::all());
      }
      if (s + 1 == n || rng() % 3 == 0) t.set_final_weight(s, Weight::all());
    }
    p.add_template(std::move(t));
  }
  p.rows = 1 + rng() % 2;
  const std::size_t coefficients = 1 + rng() % 4;
  for (std::size_t k = 0; k < coefficients; ++k) {
    const std::uint64_t pick = rng() % 6;
    if (pick == 0) {
      p.coefficients.push_back(Weight::all());
    } else if (pick == 1) {
      p.coefficients.push_back(Weight::empty());
    } else {
      std::vector<std::uint64_t> words(p.rows);
      for (auto& w : words) w = random_atoms(rng) | (pick == 2 ? ~std::uint64_t{0} >> 8 : 0);
      p.coefficients.push_back(weight_of_words(words));
    }
  }
  const std::uint32_t ports = 1 + static_cast<std::uint32_t>(rng() % shape.max_ports);
  p.port_finals.resize(ports);
  for (auto& f : p.port_finals) {
    if (rng() % 3 == 0) f = static_cast<std::uint32_t>(rng() % coefficients);
  }
  p.port_finals.back() = static_cast<std::uint32_t>(rng() % coefficients);
  p.starts.push_back(0);
  if (ports > 1 && rng() % 3 == 0) p.starts.push_back(static_cast<std::uint32_t>(rng() % ports));
  const std::size_t instances = 1 + rng() % shape.max_instances;
  for (std::size_t k = 0; k < instances; ++k) {
    TemplateInstance inst;
    inst.template_index = static_cast<std::uint32_t>(rng() % templates);
    inst.coefficient = static_cast<std::uint32_t>(rng() % coefficients);
    // Entries lie below the exit, so the wiring stays acyclic.
    inst.exit = static_cast<std::uint32_t>(rng() % ports);
    if (inst.exit > 0) {
      inst.entry_begin = static_cast<std::uint32_t>(rng() % inst.exit);
      inst.entry_end = inst.entry_begin + 1 + static_cast<std::uint32_t>(rng() % (inst.exit - inst.entry_begin));
    }
    p.instances.push_back(inst);
  }
  return p;
}

using Stack = std::vector<std::uint32_t>;

// Every stack word up to `max_len` symbols (top last), shortest first.
inline std::vector<Stack> all_words(std::uint32_t alphabet, std::size_t max_len) {
  std::vector<Stack> out{{}};
  for (std::size_t begin = 0; begin < out.size(); ++begin) {
    if (out[begin].size() == max_len) continue;
    for (std::uint32_t x = 0; x < alphabet; ++x) {
      Stack w = out[begin];
      w.insert(w.begin(), x);  // one more symbol below the top
      out.push_back(std::move(w));
    }
  }
  return out;
}

// A random stack domain: per symbol one next domain state (or none); the
// root reads every symbol whose next state is coaccessible.
struct Domain {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> transitions;
  std::vector<std::uint8_t> coaccessible;
};

inline Domain random_domain(std::mt19937_64& rng, std::uint32_t symbols) {
  const std::uint32_t states = 1 + rng() % 4;
  Domain d;
  d.coaccessible.resize(states);
  for (auto& c : d.coaccessible) c = rng() % 4 != 0;
  d.coaccessible[0] = 1;
  std::vector<std::optional<std::uint32_t>> next(symbols);
  for (auto& n : next) {
    if (rng() % 4 != 0) n = static_cast<std::uint32_t>(rng() % states);
  }
  d.transitions.resize(states);
  for (std::uint32_t q = 0; q < states; ++q) {
    for (std::uint32_t s = 0; s < symbols; ++s) {
      if (!next[s]) continue;
      const bool root_must = q == 0 && d.coaccessible[*next[s]];
      if (root_must || rng() % 2) d.transitions[q].emplace_back(s, *next[s]);
    }
  }
  return d;
}

// Whether the domain reads `word` (top last) from its root through
// coaccessible states.
inline bool domain_reads(const Domain& d, const Stack& word) {
  std::uint32_t q = 0;
  for (std::size_t i = word.size(); i-- > 0;) {
    std::optional<std::uint32_t> next;
    for (const auto& [s, r] : d.transitions[q]) {
      if (s == word[i]) next = r;
    }
    if (!next || !d.coaccessible[*next]) return false;
    q = *next;
  }
  return true;
}

}  // namespace quenlor::parser_dwa::finite_programs::testing

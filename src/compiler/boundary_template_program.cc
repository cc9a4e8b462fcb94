// Restoring POP defaults of dense boundary DWAs, and the minimizer of the
// symbolic-class boundary DWAs; see the header.
#include "compiler/boundary_template_program.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "compiler/boundary_bit_minimize.h"
#include "compiler/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler::boundary_transfer::template_program {
namespace {

using parser_dwa::PopLabelClasses;
using weighted_automata::DwaArc;
using weighted_automata::DwaRowMap;

// A dense label in its symbolic form: symbols stay, class k = A + k becomes
// 0x7FFFFFFD - k.
std::int32_t symbolic(std::int32_t label, std::uint32_t alphabet) {
  const auto dense = static_cast<std::uint32_t>(label);
  if (dense < alphabet) return label;
  return PopLabelClasses::kFirstClassLabel - static_cast<std::int32_t>(dense - alphabet);
}

DwaRowMap translated(const std::map<std::int32_t, DwaArc>& row, std::uint32_t alphabet) {
  DwaRowMap out;
  for (const auto& [label, arc] : row) out.emplace(symbolic(label, alphabet), arc);
  return out;
}

}  // namespace

std::optional<PopLabelClasses> restore_finite_pop_defaults(weighted_automata::DWA& dwa,
                                                           const PopLabelClasses& classes) {
  const std::uint32_t a = classes.alphabet();
  const std::uint64_t dense_end = std::uint64_t{a} + classes.class_count();
  if (dense_end > 0xFFFFFFFFu) return std::nullopt;
  const auto c = static_cast<std::uint32_t>(classes.class_count());
  PopLabelClasses out = classes;
  dwa.invalidate_graph_caches();
  std::uint64_t edges = 0;
  std::vector<std::uint32_t> explicit_symbols;

  for (weighted_automata::DWAState& state : dwa.states) {
    std::map<std::int32_t, DwaArc> row(state.transitions.view().begin(), state.transitions.view().end());
    std::optional<DwaArc> fallback;
    if (const auto it = row.find(kDefaultLabel); it != row.end()) {
      if (!it->second.weight.is_empty()) fallback = it->second;
      row.erase(it);
    }
    for (const auto& [label, arc] : row) {
      if (label < 0 || static_cast<std::uint64_t>(label) >= dense_end) return std::nullopt;
    }
    edges += fallback ? dense_end : row.size();
    if (edges > kMaxRestoredEdges) return std::nullopt;

    DwaRowMap symbolic_row = translated(row, a);
    if (fallback) {
      explicit_symbols.clear();
      for (const auto& [label, arc] : row) {
        if (static_cast<std::uint32_t>(label) < a) explicit_symbols.push_back(static_cast<std::uint32_t>(label));
      }
      auto complement = out.intern_scoped_complement(0, a, explicit_symbols);
      if (!complement) return std::nullopt;
      if (*complement && symbolic_row.contains(**complement)) {
        // The complement is a class this state already follows explicitly:
        // one label cannot carry both edges, so the default becomes
        // explicit edges.
        for (std::uint32_t label = 0; label < dense_end; ++label) row.try_emplace(static_cast<std::int32_t>(label), *fallback);
        symbolic_row = translated(row, a);
      } else {
        if (*complement) symbolic_row.emplace(**complement, *fallback);
        for (std::uint32_t j = 0; j < c; ++j) {
          if (!row.contains(static_cast<std::int32_t>(a + j))) {
            symbolic_row.insert_or_assign(PopLabelClasses::kFirstClassLabel - static_cast<std::int32_t>(j), *fallback);
          }
        }
      }
    }
    state.transitions = weighted_automata::DwaTransitionMap(std::move(symbolic_row));
  }
  // Every row is owned now; nothing computed on the old rows survives.
  dwa.shared_transition_rows = false;
  dwa.invalidate_graph_caches();
  return out;
}

weighted_automata::DWA minimize_symbolic_class_boundary(weighted_automata::DWA dwa) {
  const bool profile = boundary_env::profile_compile_summary_present();
  if (boundary_env::finite_atom_minimize()) {
    if (std::optional<boundary_bit_minimize::BitMinimized> minimized =
            boundary_bit_minimize::minimize_finite_final_atoms(dwa, kDefaultLabel)) {
      if (profile) {
        std::ostringstream text;
        text << minimized->profile;
        diag::line("[quenlor/profile][symbolic_class_finite_minimize] selected=true profile=%s", text.str().c_str());
      }
      return std::move(minimized->dwa);
    }
  }
  if (profile) diag::line("[quenlor/profile][symbolic_class_finite_minimize] selected=false");
  return weighted_automata::minimize_owned(std::move(dwa));
}

}  // namespace quenlor::compiler::boundary_transfer::template_program

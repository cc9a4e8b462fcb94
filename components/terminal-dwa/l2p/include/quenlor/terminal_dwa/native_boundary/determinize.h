// Weighted subset construction over term ids, and the two roads built on
// it: `run_imported` (the event sink's finished rows) and `compile_sparse`
// (an acyclic NWA built by the ordinary builder).
//
// A configuration is a list of (state, term) pairs ascending by state with
// no empty term; configurations are numbered in discovery order, the start
// configuration (the weighted epsilon closure of the start states under the
// full term) being 0. Successors are not closed under epsilon moves: both
// callers guarantee that no labelled edge enters a state with epsilon
// edges. With early leaves, every edge into a state that has nothing but a
// final weight goes to one shared accept state instead. The graph is then
// minimised (sparse_minimize.h) and exported as a DWA. Every limit declines
// (none): 100,000 configurations, 1,000,000 edges, 2,000,000 configuration
// pairs, a pool overflow, a minimiser refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/terminal_dwa/native_boundary/sparse_minimize.h"
#include "quenlor/terminal_dwa/native_boundary/term_pool.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::terminal_dwa::native_boundary {

struct GroupEdge {
  std::int32_t label;
  std::uint32_t target;
  bool single;  // the label has exactly one target in its row
};

// The labelled edges of one state that carry one term.
struct SourceGroup {
  std::vector<GroupEdge> edges;
  std::uint32_t term = 0;
};

struct State {
  std::vector<SourceGroup> groups;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> epsilons;  // (target, term)
  std::uint32_t final = 0;
};

struct Profile {
  double import_ms = 0, min_ms = 0, compute_ms = 0, export_ms = 0;
  std::size_t states = 0, weights = 0, token_sets = 0, runs = 0;
  // "Profile { import_ms: ..., ... }", the fields in this order.
  std::string display() const;
};

struct Determinized {
  weighted_automata::DWA dwa;
  Profile profile;
};

// The weighted epsilon closure of `seeds`, as a configuration's pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> closure(const std::vector<State>& states, Pool& pool,
                                                             std::vector<std::pair<std::uint32_t, std::uint32_t>> seeds);

// Determinises (and with `minimize` minimises) the states from `starts`.
// The pool is the one that issued every term of `states`.
std::optional<Determinized> run_imported(std::vector<State> states, const std::vector<std::uint32_t>& starts,
                                         Pool pool, bool minimize, double import_ms, const NativeSwitches& switches);

// The determinised, minimised DWA of an acyclic NWA (at most 16,383 states
// and 100,000 edges, non-negative labels, tokens 0..511, no labelled edge
// into a state with epsilon edges); none when a condition or limit fails.
std::optional<Determinized> compile_sparse(const weighted_automata::NWA& nwa, const NativeSwitches& switches);

}  // namespace quenlor::terminal_dwa::native_boundary

// The native sink: a terminal graph collected as edge events over term ids,
// and its finishing road to a minimal DWA.
//
// A sink starts from a seed (an acyclic NWA with exactly one accepting sink
// row, final weight full and no edges) or from ordered singleton seeds (one
// row per tokenizer state, every token allowed). Events add labelled or
// epsilon edges whose token set holds for every TSID of the walk. `finish`
// then does on the sink's own rows what the ordinary road does to a terminal
// NWA: enforce disallowed follows (a lazy product with the last terminal
// read), prune to coreachable rows, merge equal rows canonically, keep only
// paths that enter a component other than the start one (a lazy product
// with a crossed flag), and determinise and minimise (determinize.h).
//
// Nothing here reports an error: an event the sink cannot represent sets
// the pool's overflow flag, after which `finish` and `export_raw` give
// none; every limit of `finish` declines. The caller keeps its ordinary
// road on none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/terminal_dwa/native_boundary/determinize.h"
#include "quenlor/terminal_dwa/native_boundary/term_pool.h"
#include "quenlor/base/bitset.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::terminal_dwa::native_boundary {

using Edge = std::pair<std::uint32_t, std::uint32_t>;  // (target row, term)
using EdgeList = absl::InlinedVector<Edge, 1>;

struct Row {
  std::vector<std::pair<std::int32_t, EdgeList>> transitions;  // ascending labels, each once
  std::optional<std::uint32_t> final;
  EdgeList epsilons;
  friend bool operator==(const Row&, const Row&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Row& r) {
    h = H::combine(std::move(h), r.final, r.transitions.size(), r.epsilons.size());
    for (const auto& [label, list] : r.transitions) h = H::combine(std::move(h), label, list.size());
    return H::combine_contiguous(std::move(h), r.epsilons.data(), r.epsilons.size());
  }
};

struct Arena {
  std::vector<std::uint32_t> start;
  std::vector<Row> rows;
};

// Kahn's order over every edge; holds every row exactly when acyclic.
std::vector<std::size_t> topo(const std::vector<Row>& rows);
// Keeps the rows from which non-empty edges reach a non-empty final term.
void coreachable(Arena& arena);
// Keeps the marked rows (renumbered in order), their edges into kept rows
// (and with `drop_empty` only those of a non-empty term), and the kept
// starts. Changes nothing when every row is kept.
void retain(Arena& arena, std::span<const std::uint8_t> keep, bool drop_empty);
// Merges rows that become equal once their successors are merged; false on
// a cycle or a pool overflow.
bool canonicalize(Arena& arena, Pool& pool);

struct PostProfile {
  double import_ms = 0, follows_ms = 0, prune_ms = 0, canonical_ms = 0, crossing_ms = 0, export_ms = 0;
  std::uint64_t input_states = 0, follow_states = 0, pruned_states = 0, canonical_states = 0, output_states = 0;
  // "PostProfile { import_ms: ..., ... }", the fields in this order.
  std::string display() const;
};

struct FinishInputs {
  const std::map<std::uint32_t, base::BitSet>* disallowed_follows = nullptr;  // null for none
  std::uint32_t terminal_count = 0;
  std::optional<std::uint32_t> ignored_terminal;
  const base::BitSet* transparent_terminals = nullptr;
  std::span<const std::uint32_t> terminal_components;
  std::uint32_t start_component = 0;
};

struct Finished {
  weighted_automata::DWA dwa;
  PostProfile post;
  Profile core;
};

class NativeSink {
 public:
  static std::optional<NativeSink> from_seed(const weighted_automata::NWA& seed, std::uint32_t tsid_count,
                                             const NativeSwitches& switches);
  static std::optional<NativeSink> from_ordered_singleton_seeds(std::uint32_t tsid_count, std::uint32_t max_token,
                                                                std::span<const std::uint32_t> seeds,
                                                                const NativeSwitches& switches);

  // A new empty row for a walk's node; past the row limit it sets the
  // overflow flag, after which `finish` gives none.
  std::uint32_t add_row();
  void append_transition(std::uint32_t row, std::int32_t label, std::uint32_t target, std::uint32_t last_tsid,
                         bool has_tokens, const TokenBits& tokens);
  void append_epsilon(std::uint32_t row, std::uint32_t target, std::uint32_t last_tsid, bool has_tokens,
                      const TokenBits& tokens);

  std::optional<weighted_automata::NWA> export_raw();
  std::optional<Finished> finish(const FinishInputs& inputs) &&;

  const Arena& arena() const { return arena_; }
  Pool& pool() { return pool_; }
  std::uint64_t edges() const { return edges_; }

 private:
  NativeSink(Pool pool, std::uint32_t tsid_count, NativeSwitches switches)
      : pool_(std::move(pool)), tsid_count_(tsid_count), switches_(switches) {}
  std::uint32_t event_term(std::uint32_t last_tsid, bool has_tokens, const TokenBits& tokens);
  bool refuse_event(std::uint32_t row, std::uint32_t target);

  Arena arena_;
  Pool pool_;
  std::uint64_t edges_ = 0;
  std::uint32_t tsid_count_;
  NativeSwitches switches_;
};

// Whether some path from a start state of `seed` reads at least three
// labels (epsilon edges read none). Without one, `finish` on a sink seeded
// from it declines: it needs an accepted path of three labels, and neither
// its products nor its merging of equal rows make a path longer.
bool reads_three_labels(const weighted_automata::NWA& seed);

// The first `terminal_count` entries of a shared component list; none when
// it is shorter (the direct build then declines).
std::optional<std::vector<std::uint32_t>> component_prefix(std::span<const std::uint32_t> components,
                                                           std::uint32_t terminal_count);

}  // namespace quenlor::terminal_dwa::native_boundary

// The native roads of the multi-terminal DWA step; see l2p_road.h.
#include "quenlor/terminal_dwa/native_boundary/l2p_road.h"

#include <vector>

#include "quenlor/terminal_dwa/native_boundary/determinize.h"
#include "quenlor/terminal_dwa/native_boundary/sink.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::terminal_dwa::native_boundary {

std::optional<L2pRoad> minimize_label_trie(const weighted_automata::DWA& trie, std::uint32_t tsid_count,
                                           std::uint32_t terminal_count, std::optional<std::uint32_t> ignore,
                                           const NativeSwitches& switches) {
  if (!switches.policy_supported || (!switches.event_pipeline && !switches.terminal_algebra)) return std::nullopt;
  const weighted_automata::NWA nwa = trie.to_nwa();
  // A trie of words shorter than three labels would only be declined by
  // the sink after its products.
  if (switches.event_pipeline && reads_three_labels(nwa)) {
    weighted_automata::NwaStates states = nwa.states();
    states.emplace_back();
    states.back().final_weight = weight::Weight::all();
    std::optional<NativeSink> sink =
        NativeSink::from_seed(weighted_automata::NWA(std::move(states), nwa.start_states()), tsid_count, switches);
    if (sink) {
      const std::vector<std::uint32_t> components(terminal_count, 1);
      FinishInputs in;
      in.terminal_count = terminal_count;
      in.ignored_terminal = ignore;
      in.terminal_components = components;
      in.start_component = 0;
      if (std::optional<Finished> done = std::move(*sink).finish(in)) return L2pRoad{std::move(done->dwa), "native"};
    }
  }
  if (switches.terminal_algebra) {
    if (std::optional<Determinized> done = compile_sparse(nwa, switches)) {
      return L2pRoad{std::move(done->dwa), "algebra"};
    }
  }
  return std::nullopt;
}

void check_against_ordinary(const dwa_merge::LocalIdMapTerminalDwa& native, weighted_automata::DWA trie,
                            const std::string& label) {
  dwa_merge::LocalIdMapTerminalDwa ordinary{native.id_map, weighted_automata::minimize_owned(std::move(trie)), {}};
  if (const auto mismatch = terminal_dwa_equivalence::compare(native, ordinary)) {
    fail_internal_invariant("the native L2P road changed the terminal DWA of partition " + label + ": " +
                            mismatch->display());
  }
}

}  // namespace quenlor::terminal_dwa::native_boundary

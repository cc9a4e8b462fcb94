// The discovery context: the per-partition state every discovery round of
// terminal interchangeability starts from. It holds the restricted topology,
// the outputs of its states indexed by state and by terminal (the raw
// discovery data), one root output signature per terminal and the cells the
// rounds reuse across rounds (the seeds of the support quotient and of the
// output projection, the round caches). Building it is the one step that may
// refuse: an NFA topology past its powerset budgets gives the counts reached
// and the partition is built without interchangeability.
//
// Ownership: the topology, the raw data and the output arrays are immutable
// and shared by reference count with every interchangeability DFA and map
// made from them; the cells belong to the one thread that runs the rounds
// and are access-checked, never locked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/terminal_interchange/output_bits.h"
#include "quenlor/terminal_dwa/terminal_interchange/restricted_topology.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"
#include "quenlor/terminal_dwa/terminal_interchange/tokenizer_outputs.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"

namespace quenlor::terminal_dwa::terminal_interchange {

class InterchangeabilityDfa;
struct SupportQuotient;
using SharedSupportQuotient = std::shared_ptr<const SupportQuotient>;
using SharedFlags = std::shared_ptr<const std::vector<std::uint8_t>>;
using SharedOutputPairs = std::shared_ptr<const std::vector<OutputPair>>;

// A single-thread cell whose reads and writes are checked against each
// other: a write while a read guard lives (or the reverse) stops with an
// invariant failure instead of racing.
template <typename T>
class AccessChecked {
 public:
  class Read {
   public:
    explicit Read(const AccessChecked& cell) : cell_(&cell) {
      QUENLOR_INVARIANT(!cell.writing_, "TI context cell read while it is being written");
      ++cell.readers_;
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read() { --cell_->readers_; }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const AccessChecked* cell_;
  };
  class Write {
   public:
    explicit Write(AccessChecked& cell) : cell_(&cell) {
      QUENLOR_INVARIANT(cell.readers_ == 0 && !cell.writing_, "TI context cell written while it is in use");
      cell.writing_ = true;
    }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write() { cell_->writing_ = false; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    AccessChecked* cell_;
  };

  AccessChecked() = default;
  AccessChecked(AccessChecked&& other) noexcept : value_(std::move(other.value_)) {}
  AccessChecked& operator=(AccessChecked&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
  }
  Read read() const { return Read(*this); }
  Write write() { return Write(*this); }

 private:
  T value_{};
  mutable std::uint32_t readers_ = 0;
  bool writing_ = false;
};

// Per terminal: the root-observed states whose matched (first) and possible
// future (second) terminals contain it, increasing.
struct RootOutputSignature {
  std::vector<std::uint32_t> matched;
  std::vector<std::uint32_t> future;
  friend bool operator==(const RootOutputSignature&, const RootOutputSignature&) = default;
  friend auto operator<=>(const RootOutputSignature&, const RootOutputSignature&) = default;
};

// The outputs of the topology's states 0..D (D the dead state), shared.
struct TiRawDiscoveryData {
  SharedU32Lists matched_rows;
  SharedU32Lists future_rows;
  SharedU32Lists matched_states_by_terminal;
  SharedU32Lists future_states_by_terminal;
  SharedPredecessorLists predecessors;  // the topology's
  SharedFlags has_incoming;             // the topology's, D + 1
  std::vector<std::uint8_t> active_terminals;                                   // T, all set
  SharedOutputPairs outputs;                                                    // id 0 the empty pair
  SharedU32Array output_of_state;                                               // D + 1, the dead state's 0
};
using SharedTiRawDiscoveryData = std::shared_ptr<const TiRawDiscoveryData>;

// The outputs projected onto one active set, as a DFA of that set computed
// them: the mask, the distinct projected pairs and each state's index.
struct OutputProjectionSeed {
  SharedFlags active;
  SharedOutputPairs outputs;
  SharedU32Array state_output_ids;  // D + 1
};

// A support quotient and the active set it was built for.
struct SupportSeed {
  SharedFlags active;
  SharedSupportQuotient quotient;
};

// What one round leaves: the mask it started from, its classes (each
// representative with the terminals it absorbed, itself included) and one
// transport map per accepted (representative, member).
struct TiRoundTransportWitnesses {
  std::vector<std::uint8_t> active_before_round;
  std::map<std::uint32_t, std::set<std::uint32_t>> round_partition;
  std::map<std::pair<std::uint32_t, std::uint32_t>, SharedTransportScannerStateMap> transports;

  // One class {t} per active terminal t, no transports.
  static TiRoundTransportWitnesses singleton(const std::vector<std::uint8_t>& active);
};

// An exact NFA observation state map computed over the context's powerset.
struct ReusableNfaObservationStateMap {
  artifact::ManyToOneIdMap state_map;
  std::array<bool, 256> selected_bytes{};
  SharedFlags terminal_mask;
};

// What a caller brings to that map: the terminals that count (one flag per
// terminal id) and the output class of each configuration under them.
struct NfaObservationSeed {
  SharedFlags terminal_mask;
  std::vector<std::uint32_t> output_class_by_config;
};

// The powerset budgets of a context over `states` states (raw states, or
// the quotient's classes) and `selected_bytes` bytes under `settings`.
struct TiPowersetBudgets {
  std::uint64_t max_configurations = 0;
  std::uint64_t max_edges = 0;
  static TiPowersetBudgets of(const InterchangeSettings& settings, std::uint64_t states,
                              std::uint64_t selected_bytes);
};

class TiDiscoveryContext {
 public:
  using Built = std::variant<TiDiscoveryContext, RelevantPowersetWork>;

  static Built try_new_with_output_cache(const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected,
                                         const SharedTiTokenizerOutputCache* cache);
  // The same under `settings`, read where the caller's build started.
  static Built try_new_with_output_cache(const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected,
                                         const SharedTiTokenizerOutputCache* cache,
                                         const InterchangeSettings& settings);
  // The topology is built over the quotient's classes.
  static Built try_new_with_global_state_quotient_and_output_cache(const lexer::Tokenizer& tokenizer,
                                                                   const std::array<bool, 256>& selected,
                                                                   const artifact::ManyToOneIdMap& quotient,
                                                                   const SharedTiTokenizerOutputCache* cache);
  // The common second half: outputs over the topology's states, root
  // signatures; `label` names the profile line. The context, its DFAs and
  // its rounds keep `settings`, which the two builders above read.
  static TiDiscoveryContext from_topology(const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& selected,
                                          RestrictedTopology topology, const SharedTiTokenizerOutputCache* cache,
                                          const char* label, std::chrono::steady_clock::time_point started,
                                          std::chrono::steady_clock::time_point topology_done,
                                          const InterchangeSettings& settings);

  // Dense ids of states 0..count-1 by the stored projection seed, and the
  // first state of each id; nothing for a topology over classes or
  // configurations, without a seed, or with a seed shorter than `count`.
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> final_raw_observation_ids(
      std::uint64_t count) const;
  // The exact map of raw tokenizer states over the context's own powerset:
  // the candidates (none: one per raw state) split until the successors of
  // their configurations agree, counting only raw states that match or may
  // still reach a terminal of the seed's mask. Nothing unless the topology
  // holds the raw tokenizer's configurations (epsilon moves, no quotient)
  // and the mask has one flag per terminal.
  std::optional<ReusableNfaObservationStateMap> reusable_nfa_observation_state_map_from_seed(
      const lexer::Tokenizer& tokenizer, const artifact::ManyToOneIdMap* candidates,
      const NfaObservationSeed& seed) const;
  // Re-aims a stored projection seed at `active` (never creates one).
  void refresh_output_projection_seed_if_present(const std::vector<std::uint8_t>& active);

  const std::vector<RootOutputSignature>& root_signatures() const { return root_signatures_; }
  const std::array<bool, 256>& selected_bytes() const { return selected_bytes_; }
  const SharedRestrictedTopology& topology() const { return topology_; }
  const SharedTiRawDiscoveryData& raw() const { return raw_; }
  std::uint64_t root_observed_states() const { return root_observed_states_; }
  const InterchangeSettings& settings() const { return settings_; }

  // Written by the rounds at the end of each round.
  AccessChecked<std::optional<SupportSeed>> support_seed;
  AccessChecked<std::optional<OutputProjectionSeed>> output_projection_seed;
  // Round caches: closed pairs (cleared when a round activates a terminal
  // the previous round's mask did not), the previous mask, and the
  // first-round verdicts. Keys are (u32 << 32 | u32) pairs; only looked up.
  AccessChecked<std::unordered_set<std::uint64_t>> closed_pairs;
  AccessChecked<std::optional<std::vector<std::uint8_t>>> round_mask;
  AccessChecked<std::unordered_map<std::uint64_t, bool>> first_round_verdicts;

 private:
  TiDiscoveryContext() = default;

  std::vector<RootOutputSignature> root_signatures_;
  std::array<bool, 256> selected_bytes_{};
  SharedRestrictedTopology topology_;
  SharedTiRawDiscoveryData raw_;
  std::uint64_t root_observed_states_ = 0;
  InterchangeSettings settings_;
};

// Per-worker scratch of member certification. Marks are epoch stamped: an
// epoch advances before each use, and one that would wrap clears its array
// and restarts at 1, so marks never need clearing between uses.
struct CertScratch {
  std::vector<std::uint32_t> state_marks;   // per ordinary state
  std::vector<std::uint32_t> marked_states;
  std::vector<std::uint32_t> output_marks;  // per live output
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::vector<std::uint32_t> values;
  std::uint32_t state_epoch = 0;
  std::uint32_t output_epoch = 0;
  // Nanoseconds of certify_member's steps, summed only when `timing` is set:
  // the round sets it on its own scratch under QUENLOR_PROFILE_L2P_TIMING,
  // so parallel workers never time.
  struct StepTimes {
    std::uint64_t output_pair_filter_ns = 0;
    std::uint64_t frozen_output_ns = 0;
    std::uint64_t first_round_ns = 0;
    std::uint64_t support_transposition_ns = 0;
  };
  bool timing = false;
  StepTimes times;

  static CertScratch new_for(const InterchangeabilityDfa& dfa);
  // The next epoch of the array; marks equal to it are this use's.
  std::uint32_t next_state_epoch() { return advance(state_marks, state_epoch); }
  std::uint32_t next_output_epoch() { return advance(output_marks, output_epoch); }

 private:
  static std::uint32_t advance(std::vector<std::uint32_t>& marks, std::uint32_t& epoch);
};

// Whether two equally long colourings put the same positions together.
bool same_equality_partition_u32(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// One class {t} per set flag, ascending.
std::map<std::uint32_t, std::set<std::uint32_t>> singleton_partition(const std::vector<std::uint8_t>& active);

}  // namespace quenlor::terminal_dwa::terminal_interchange

// A DWA inside a record of the fixed-width record encoding.
//
// Two forms, chosen by the calling thread's switch:
//  - the external placeholder, the single byte 00, while a saved
//    constraint's core record is written or read (the parser automaton then
//    travels in an artifact section of its own);
//  - the plain pooled form `DWASerde` everywhere else: a pool of token sets,
//    a pool of weights naming them by id, one record per state naming
//    weights by id, and the start state. Lists are a u64 count and their
//    elements; a bool and an option tag are one byte 0 or 1.
// The plain reader interns what it reads, so equal weights come back as the
// shared interned objects; ids past their pools, and ranges out of order or
// touching, are refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/packed_pooled.h"

namespace quenlor::weighted_automata {

struct DWAStateSerde {
  struct Transition {
    std::int32_t label;
    std::uint32_t target;
    std::uint32_t weight;
    friend bool operator==(const Transition&, const Transition&) = default;
  };
  std::vector<Transition> transitions;  // ascending labels
  std::optional<std::uint32_t> final_weight;
  friend bool operator==(const DWAStateSerde&, const DWAStateSerde&) = default;
};

struct DWASerde {
  std::vector<std::vector<std::array<std::uint32_t, 2>>> token_sets;
  std::vector<WeightPoolEntry> weights;
  std::vector<DWAStateSerde> states;
  std::uint32_t start_state = 0;

  // Weights and token sets are numbered by first use over the states in
  // order (each state's transitions, then its final weight), recognised by
  // identity first and by content otherwise.
  static DWASerde from_dwa(const DWA& dwa);
  // Owned rows; a label listed twice keeps its later transition.
  Expected<DWA, std::string> to_dwa() const;
  friend bool operator==(const DWASerde&, const DWASerde&) = default;
};

// The calling thread's placeholder switch; returns the value it replaced.
bool set_external_serde(bool on);
bool external_serde_enabled();

// The form the switch selects. QUENLOR_PROFILE_DWA_SERIALIZATION (presence,
// per write) prints one "[quenlor/profile][dwa_serde]" line per plain write
// and per size pass.
void write_dwa_record(base::RecordWriter& out, const DWA& dwa);
// Exactly the number of bytes `write_dwa_record` appends.
std::size_t dwa_record_size(const DWA& dwa);
Expected<DWA, std::string> read_dwa_record(base::RecordReader& in);

}  // namespace quenlor::weighted_automata

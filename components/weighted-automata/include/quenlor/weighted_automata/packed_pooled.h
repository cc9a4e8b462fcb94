// The pooled view of a DWA: row classes, and every distinct weight and token
// set given an index, so that packed and runtime forms can refer to them.
//
// Rows, weights and token sets are recognised by identity of their shared
// objects (interned weights and sets are one object per content); owned
// rows of an automaton whose rows were not shared yet are compared by
// content. Indices follow first use, so the result depends only on the
// automaton and on which of its parts are shared objects, never on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::weighted_automata {

struct WeightPoolRange {
  std::uint32_t first_tsid;
  std::uint32_t last_tsid;  // inclusive
  std::uint32_t token_set;
  friend bool operator==(const WeightPoolRange&, const WeightPoolRange&) = default;
};

// One pooled weight: full (no ranges), or its ranges in TSID order.
struct WeightPoolEntry {
  bool full = false;
  std::vector<WeightPoolRange> entries;
  friend bool operator==(const WeightPoolEntry&, const WeightPoolEntry&) = default;
};

// A weight before its token sets have indices.
struct RawWeightPoolEntry {
  struct Range {
    std::uint32_t first_tsid;
    std::uint32_t last_tsid;
    weight::SharedTokenSet set;
  };
  bool full = false;
  std::vector<Range> entries;
};

struct PooledRowEntry {
  std::int32_t label;
  std::uint32_t target;
  std::uint32_t weight;
  friend bool operator==(const PooledRowEntry&, const PooledRowEntry&) = default;
};

struct PooledStateRecord {
  std::uint32_t row = 0;
  bool has_final = false;
  std::uint32_t final_weight = 0xFFFFFFFFu;
  friend bool operator==(const PooledStateRecord&, const PooledStateRecord&) = default;
};

struct PackedPooledParts {
  std::vector<weight::SharedTokenSet> token_sets;
  std::vector<WeightPoolEntry> weights;
  // Entries in ascending label order.
  std::vector<std::vector<PooledRowEntry>> rows;
  std::vector<PooledStateRecord> states;
  // Row lengths summed over states (a shared row counts once per state).
  std::size_t transition_count = 0;
};

RawWeightPoolEntry materialize_weight(const Weight& w);

// The address of a shared or packed row's object; 0 for an owned row.
std::uintptr_t row_identity(const DwaTransitionMap& row);

// Row classes are numbered by their first state. With the automaton's
// shared-rows flag set, rows are told apart by identity alone (an owned row
// is a class of its own); otherwise owned rows equal in content join one
// class. Weights are numbered by first use over the rows, then over final
// weights in state order; token sets by first use over the weights.
// QUENLOR_PROFILE_DWA_SERIALIZATION (presence, read per call) prints the
// phase lines.
PackedPooledParts packed_pooled_parts(const DWA& dwa);

}  // namespace quenlor::weighted_automata

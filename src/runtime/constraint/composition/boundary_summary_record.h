// The stored form of a boundary candidate summary, as saved constraints
// carry it in their composition metadata.
//
// `Unknown` is u32 0 and a reason byte; `Known` is u32 1, the u16 version,
// the three 32-byte digests, the token set (u32 0 empty, 1 ascending
// u64-counted ids, 2 every token of two bytes or more) and a precision
// byte. A bit-set token set is written as its id list.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// The record of a summary; a bit-set token set is written as its ids.
void write_summary_record(const BoundaryCandidateSummary& summary, base::RecordWriter& out);

// The stored form as read, before its ids are checked against a vocabulary.
struct BoundaryCandidateSummaryWire {
  struct Unknown {
    std::uint8_t reason;
  };
  enum class Tokens : std::uint32_t { Empty = 0, Sparse = 1, AllByteTokensAtLeastTwo = 2 };
  struct Known {
    BoundaryCandidateFingerprint fingerprint;
    Tokens tokens = Tokens::Empty;
    std::vector<std::uint32_t> ids;  // the sparse form's ids, as stored
    std::uint8_t precision = 0;
  };
  std::variant<Unknown, Known> value;

  static Expected<BoundaryCandidateSummaryWire, std::string> read_record(base::RecordReader& in);
};

// The summary a stored form describes for `constraint`: codes in range,
// sparse ids strictly ascending and every one a token of the constraint's
// vocabulary.
Expected<BoundaryCandidateSummary, std::string> restore_boundary_candidate_summary(
    BoundaryCandidateSummaryWire wire, const Constraint& constraint);

}  // namespace quenlor::runtime

// The stored form of a lexer DFA.
//
// The record has no field for epsilon edges: they travel as marker states
// appended after the real states (one per block of up to 253 targets of one
// source) and closed by a trailer state, so a DFA without epsilon edges is
// stored as the plain list of its states. A marker state is recognised by its
// byte 0 leading to DEAD_TRANSITION_TARGET, which no real transition may use.
//
// Readers take outside input: every transition and epsilon target and every
// group id is checked against the counts read, and no count reserves more
// memory than the remaining bytes could hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {

inline constexpr std::uint32_t EPSILON_EDGE_MARKER = 0x45505345;
inline constexpr std::uint32_t EPSILON_TRAILER_MARKER = 0x45505354;
inline constexpr std::size_t EPSILON_TARGETS_PER_BLOCK = 253;

struct DfaStateWire {
  CharTransitions transitions;
  base::BitSet finalizers;
  base::BitSet possible_future_group_ids;
};

// A marker state: the given transitions, empty sets of domain length 0.
DfaStateWire epsilon_wire_state(std::vector<CharTransition> transitions);

// Nothing when the last wire state is not a trailer (every state is real);
// otherwise the epsilon target lists of the real states, after which `states`
// is cut to them.
Expected<std::optional<std::vector<std::vector<std::uint32_t>>>, std::string> decode_epsilon_wire_states(
    std::vector<DfaStateWire>& states);

// Exact number of bytes write_dfa_record appends.
std::size_t dfa_record_size(const DFA& dfa);
// Fails, writing nothing, when a real transition targets the reserved id.
Expected<void, std::string> write_dfa_record(const DFA& dfa, base::RecordWriter& out);
Expected<DFA, std::string> read_dfa_record(base::RecordReader& in);
Expected<DFA, std::string> dfa_from_json(std::string_view json);

}  // namespace quenlor::lexer

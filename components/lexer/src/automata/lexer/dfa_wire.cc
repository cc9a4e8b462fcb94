// Writer and readers of the stored DFA form; see dfa_wire.h.
#include "quenlor/lexer/dfa_wire.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "ds/json_forms.h"

namespace quenlor::lexer {
namespace {

// Smallest encodings, used to cap what a count may reserve: a state with no
// transitions and two empty sets, and a group byte set.
constexpr std::size_t MIN_STATE_BYTES = 40;
constexpr std::size_t GROUP_BYTES = 32;

std::size_t blocks_for(std::size_t targets) {
  return (targets + EPSILON_TARGETS_PER_BLOCK - 1) / EPSILON_TARGETS_PER_BLOCK;
}

std::size_t state_bytes(std::size_t transitions, const base::BitSet& finalizers, const base::BitSet& futures) {
  return 40 + 5 * transitions + 8 * (finalizers.word_count() + futures.word_count());
}

void write_state(const CharTransitions& transitions, const base::BitSet& finalizers, const base::BitSet& futures,
                 base::RecordWriter& out) {
  transitions.write_record(out);
  finalizers.write_record(out);
  futures.write_record(out);
}

bool has_members(const base::BitSet& set) { return !set.is_empty(); }

// True when the set has a member at or above `limit`.
bool has_member_from(const base::BitSet& set, std::uint64_t limit) {
  if (set.len() <= limit) return false;
  bool found = false;
  set.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (found) return;
    const std::uint64_t base = static_cast<std::uint64_t>(k) * 64;
    if (base >= limit) {
      found = true;
    } else if (base + 64 > limit && (w >> (limit - base)) != 0) {
      found = true;
    }
  });
  return found;
}

Expected<void, std::string> check_real_states(const std::vector<DFAState>& states, std::size_t groups) {
  const std::uint64_t n = states.size();
  for (const DFAState& state : states) {
    // Lookups bisect the list, so it must be strictly ascending by byte.
    auto entries = state.transitions.entries();
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i - 1].byte >= entries[i].byte) {
        return Unexpected(std::string("lexer DFA state transitions are not in ascending byte order"));
      }
    }
    for (const CharTransition& t : state.transitions) {
      if (t.target == DEAD_TRANSITION_TARGET) {
        return Unexpected(std::string("lexer DFA contains the reserved dead transition target"));
      }
      if (t.target >= n) {
        return Unexpected("lexer DFA transition target " + std::to_string(t.target) + " is out of range");
      }
    }
    if (has_member_from(state.finalizers, groups) || has_member_from(state.possible_future_group_ids, groups)) {
      return Unexpected("lexer DFA state names a group at or beyond the group count " + std::to_string(groups));
    }
  }
  return {};
}

Expected<DFA, std::string> assemble(std::vector<DfaStateWire> wire, std::vector<base::U8Set> groups) {
  auto lists = decode_epsilon_wire_states(wire);
  if (!lists) return Unexpected(std::move(lists.error()));
  std::vector<DFAState> states;
  states.reserve(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    DFAState state;
    state.transitions = std::move(wire[i].transitions);
    state.finalizers = std::move(wire[i].finalizers);
    state.possible_future_group_ids = std::move(wire[i].possible_future_group_ids);
    if (*lists) state.epsilon_targets = std::move((**lists)[i]);
    states.push_back(std::move(state));
  }
  auto checked = check_real_states(states, groups.size());
  if (!checked) return Unexpected(std::move(checked.error()));
  return DFA::from_parts(std::move(states), std::move(groups));
}

}  // namespace

DfaStateWire epsilon_wire_state(std::vector<CharTransition> transitions) {
  return DfaStateWire{CharTransitions(std::move(transitions)), base::BitSet(), base::BitSet()};
}

Expected<std::optional<std::vector<std::vector<std::uint32_t>>>, std::string> decode_epsilon_wire_states(
    std::vector<DfaStateWire>& states) {
  using Lists = std::vector<std::vector<std::uint32_t>>;
  if (states.empty() || states.back().transitions.empty()) return std::optional<Lists>();
  const DfaStateWire& trailer = states.back();
  if (trailer.transitions.get(0) != DEAD_TRANSITION_TARGET || trailer.transitions.get(1) != EPSILON_TRAILER_MARKER) {
    return std::optional<Lists>();
  }
  if (has_members(trailer.finalizers) || has_members(trailer.possible_future_group_ids) ||
      trailer.transitions.size() != 4) {
    return Unexpected(std::string("malformed lexer epsilon metadata trailer"));
  }
  auto real = trailer.transitions.get(2);
  if (!real) return Unexpected(std::string("lexer epsilon metadata trailer omitted real-state count"));
  auto blocks = trailer.transitions.get(3);
  if (!blocks) return Unexpected(std::string("lexer epsilon metadata trailer omitted metadata-state count"));
  const std::uint64_t r = *real;
  const std::uint64_t b = *blocks;
  if (b == 0 || r + b + 1 != states.size()) {
    return Unexpected(std::string("lexer epsilon metadata counts do not match serialized state count"));
  }
  Lists lists(r);
  // Per source, the targets seen so far, across all of its blocks.
  std::vector<std::vector<std::uint32_t>> seen(r);
  for (std::uint64_t pos = r; pos < r + b; ++pos) {
    const DfaStateWire& block = states[pos];
    auto entries = block.transitions.entries();
    if (has_members(block.finalizers) || has_members(block.possible_future_group_ids) || entries.size() < 4 ||
        block.transitions.get(0) != DEAD_TRANSITION_TARGET || block.transitions.get(1) != EPSILON_EDGE_MARKER) {
      return Unexpected(std::string("malformed lexer epsilon metadata state"));
    }
    auto source = block.transitions.get(2);
    if (!source) return Unexpected(std::string("lexer epsilon metadata omitted source state"));
    if (*source >= r) return Unexpected(std::string("lexer epsilon metadata source is out of range"));
    std::size_t taken = 0;
    for (std::size_t i = 3; i < entries.size(); ++i) {
      if (entries[i].byte != i) return Unexpected(std::string("lexer epsilon metadata target slots are not contiguous"));
      const std::uint32_t target = entries[i].target;
      if (target >= r) return Unexpected(std::string("lexer epsilon metadata target is out of range"));
      std::vector<std::uint32_t>& sorted = seen[*source];
      auto at = std::lower_bound(sorted.begin(), sorted.end(), target);
      if (at != sorted.end() && *at == target) {
        return Unexpected(std::string("lexer epsilon metadata contains a duplicate edge"));
      }
      sorted.insert(at, target);
      lists[*source].push_back(target);
      ++taken;
    }
    if (taken == 0) return Unexpected(std::string("lexer epsilon metadata state contains no targets"));
  }
  states.resize(r);
  return std::optional<Lists>(std::move(lists));
}

std::size_t dfa_record_size(const DFA& dfa) {
  std::size_t size = 8;
  std::size_t blocks = 0;
  for (const DFAState& state : dfa.states()) {
    size += state_bytes(state.transitions.size(), state.finalizers, state.possible_future_group_ids);
    const std::size_t m = state.epsilon_targets.size();
    blocks += blocks_for(m);
    size += 55 * blocks_for(m) + 5 * m;
  }
  if (blocks > 0) size += 60;
  return size + 8 + GROUP_BYTES * dfa.num_groups();
}

Expected<void, std::string> write_dfa_record(const DFA& dfa, base::RecordWriter& out) {
  std::size_t blocks = 0;
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      if (t.target == DEAD_TRANSITION_TARGET) {
        return Unexpected(std::string("lexer DFA contains the reserved dead transition target"));
      }
    }
    blocks += blocks_for(state.epsilon_targets.size());
  }
  const std::size_t n = dfa.num_states();
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (blocks > limit - n || (blocks > 0 && n + blocks == limit)) {
    throw std::length_error("serialized DFA state count should fit in usize");
  }
  out.u64(n + blocks + (blocks > 0 ? 1 : 0));
  for (const DFAState& state : dfa.states()) {
    write_state(state.transitions, state.finalizers, state.possible_future_group_ids, out);
  }
  const base::BitSet empty;
  for (std::size_t s = 0; s < n; ++s) {
    const std::vector<std::uint32_t>& targets = dfa.states()[s].epsilon_targets;
    for (std::size_t start = 0; start < targets.size(); start += EPSILON_TARGETS_PER_BLOCK) {
      const std::size_t stop = std::min(start + EPSILON_TARGETS_PER_BLOCK, targets.size());
      out.u64(3 + (stop - start));
      out.u8(0);
      out.u32(DEAD_TRANSITION_TARGET);
      out.u8(1);
      out.u32(EPSILON_EDGE_MARKER);
      out.u8(2);
      out.u32(static_cast<std::uint32_t>(s));
      for (std::size_t i = start; i < stop; ++i) {
        out.u8(static_cast<std::uint8_t>(3 + (i - start)));
        out.u32(targets[i]);
      }
      empty.write_record(out);
      empty.write_record(out);
    }
  }
  if (blocks > 0) {
    CharTransitions trailer({{0, DEAD_TRANSITION_TARGET},
                             {1, EPSILON_TRAILER_MARKER},
                             {2, static_cast<std::uint32_t>(n)},
                             {3, static_cast<std::uint32_t>(blocks)}});
    write_state(trailer, empty, empty, out);
  }
  base::U8Set::write_records(dfa.group_id_to_u8set(), out);
  return {};
}

Expected<DFA, std::string> read_dfa_record(base::RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<DfaStateWire> wire;
  wire.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / MIN_STATE_BYTES)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto transitions = CharTransitions::read_record(in);
    if (!transitions) return Unexpected(std::move(transitions.error()));
    auto finalizers = base::BitSet::read_record(in);
    if (!finalizers) return Unexpected(std::move(finalizers.error()));
    auto futures = base::BitSet::read_record(in);
    if (!futures) return Unexpected(std::move(futures.error()));
    wire.push_back({std::move(*transitions), std::move(*finalizers), std::move(*futures)});
  }
  auto group_count = in.u64();
  if (!group_count) return Unexpected(std::move(group_count.error()));
  if (*group_count > in.remaining() / GROUP_BYTES) return Unexpected(std::string(base::RecordReader::UNEXPECTED_END));
  std::vector<base::U8Set> groups;
  groups.reserve(static_cast<std::size_t>(*group_count));
  for (std::uint64_t i = 0; i < *group_count; ++i) groups.push_back(*base::U8Set::read_record(in));
  return assemble(std::move(wire), std::move(groups));
}

Expected<DFA, std::string> dfa_from_json(std::string_view text) {
  return json::read_document(text, json::read_dfa);
}

namespace json {

Expected<DFA, std::string> read_dfa(const Value& value) {
  auto fields = struct_fields(value, "struct DfaWire", {"states", "group_id_to_u8set"});
  if (!fields) return Unexpected(std::move(fields.error()));
  const Value& states = *(*fields)[0];
  const Value& sets = *(*fields)[1];
  if (states.kind != Value::Kind::Array) return Unexpected(invalid_type(states, "a sequence"));
  if (sets.kind != Value::Kind::Array) return Unexpected(invalid_type(sets, "a sequence"));
  std::vector<DfaStateWire> wire;
  wire.reserve(states.items.size());
  for (const Value& item : states.items) {
    auto parts = struct_fields(item, "struct DfaStateWire", {"transitions", "finalizers", "possible_future_group_ids"});
    if (!parts) return Unexpected(std::move(parts.error()));
    auto transitions = read_char_transitions(*(*parts)[0]);
    if (!transitions) return Unexpected(std::move(transitions.error()));
    auto finalizers = read_bitset(*(*parts)[1]);
    if (!finalizers) return Unexpected(std::move(finalizers.error()));
    auto futures = read_bitset(*(*parts)[2]);
    if (!futures) return Unexpected(std::move(futures.error()));
    wire.push_back({std::move(*transitions), std::move(*finalizers), std::move(*futures)});
  }
  std::vector<base::U8Set> groups;
  groups.reserve(sets.items.size());
  for (const Value& item : sets.items) {
    auto set = read_u8set(item);
    if (!set) return Unexpected(std::move(set.error()));
    groups.push_back(*set);
  }
  return assemble(std::move(wire), std::move(groups));
}

}  // namespace json
}  // namespace quenlor::lexer

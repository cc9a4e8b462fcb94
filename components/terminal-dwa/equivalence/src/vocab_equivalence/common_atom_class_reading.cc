// Common-atom tokens read through the trace machine's byte classes.
//
// The trace machine tells bytes apart only by their transition columns, by
// their suffix slot, and by being a prefix byte; bytes alike in all three
// form one class, and a token's trace and the root semantics of its rests
// depend only on its sequence of classes. So tokens fold to their distinct
// class strings, the classification runs once per string over the same
// machine with classes for bytes, and each preclass of strings expands to
// its tokens. Classes are numbered by their smallest byte, so prefix bytes
// keep their order and every trace word (states, slots, positions) keeps its
// value: the preclasses are those of the byte reading.
#include <algorithm>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

bool is_prefix_byte(const TraceMachine& m, std::uint8_t b) {
  return std::binary_search(m.prefix_bytes.begin(), m.prefix_bytes.end(), b);
}

// Per byte its class; `first` gets each class's smallest byte.
std::array<std::uint8_t, 256> trace_byte_classes(const TraceMachine& m, std::vector<std::uint8_t>& first) {
  std::array<std::uint8_t, 256> cls{};
  first.clear();
  for (std::uint32_t b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    bool found = false;
    if (!is_prefix_byte(m, byte)) {
      for (std::size_t c = 0; c < first.size() && !found; ++c) {
        const std::uint8_t other = first[c];
        if (is_prefix_byte(m, other) || m.suffix_slot[other] != m.suffix_slot[byte]) continue;
        bool same = true;
        for (std::uint32_t s = 0; s < m.num_states && same; ++s) same = m.step(s, other) == m.step(s, byte);
        if (same) {
          cls[b] = static_cast<std::uint8_t>(c);
          found = true;
        }
      }
    }
    if (!found) {
      cls[b] = static_cast<std::uint8_t>(first.size());
      first.push_back(byte);
    }
  }
  return cls;
}

TraceMachine machine_over_classes(const TraceMachine& m, const std::array<std::uint8_t, 256>& cls,
                                  std::span<const std::uint8_t> first) {
  TraceMachine out;
  out.num_states = m.num_states;
  out.accept_state = m.accept_state;
  out.transitions.assign(m.transitions.size(), kNoMachineState);
  for (std::uint32_t s = 0; s < m.num_states; ++s) {
    for (std::size_t c = 0; c < first.size(); ++c) out.transitions[std::size_t{s} * 256 + c] = m.step(s, first[c]);
  }
  out.suffix_slot.fill(kNoSuffixSlot);
  for (std::size_t c = 0; c < first.size(); ++c) out.suffix_slot[c] = m.suffix_slot[first[c]];
  // Prefix bytes are classes of their own, numbered in byte order.
  for (std::uint8_t b : m.prefix_bytes) out.prefix_bytes.push_back(cls[b]);
  out.prefix_completes = m.prefix_completes;
  out.shapes = m.shapes;
  for (TerminalShape& shape : out.shapes) {
    if (shape.prefix) shape.prefix = cls[*shape.prefix];
    if (shape.suffix) shape.suffix = cls[*shape.suffix];
  }
  return out;
}

}  // namespace

ClassReading read_through_byte_classes(const TraceMachine& m, std::span<const std::string> tokens) {
  std::vector<std::uint8_t> first;
  const std::array<std::uint8_t, 256> cls = trace_byte_classes(m, first);
  ClassReading out;
  out.machine = machine_over_classes(m, cls, first);
  out.string_of.reserve(tokens.size());
  // Interned strings never move: the list holds at most one per token.
  out.strings.reserve(tokens.size());
  absl::flat_hash_map<std::string_view, std::uint32_t> ids;
  std::string read;
  for (const std::string& token : tokens) {
    read.resize(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
      read[i] = static_cast<char>(cls[static_cast<std::uint8_t>(token[i])]);
    }
    const auto it = ids.find(std::string_view(read));
    if (it != ids.end()) {
      out.string_of.push_back(it->second);
      continue;
    }
    const auto id = static_cast<std::uint32_t>(out.strings.size());
    out.strings.push_back(read);
    ids.emplace(std::string_view(out.strings.back()), id);
    out.string_of.push_back(id);
  }
  return out;
}

Preclasses expand_string_classes(const Preclasses& over_strings, std::span<const std::uint32_t> string_of) {
  // Tokens of each string, ascending (counting sort by string).
  std::size_t strings = 0;
  for (const auto& members : over_strings) strings += members.size();
  std::vector<std::uint32_t> offsets(strings + 1, 0);
  for (std::uint32_t s : string_of) {
    QUENLOR_INVARIANT(s < strings, "common-atom token maps to a string outside every preclass");
    ++offsets[s + 1];
  }
  for (std::size_t s = 0; s < strings; ++s) offsets[s + 1] += offsets[s];
  std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
  std::vector<std::uint32_t> tokens_of(string_of.size());
  for (std::size_t t = 0; t < string_of.size(); ++t) tokens_of[fill[string_of[t]]++] = static_cast<std::uint32_t>(t);

  // As many members as strings, none twice: every string in one preclass.
  std::vector<char> named(strings, 0);
  Preclasses out;
  out.reserve(over_strings.size());
  for (const auto& members : over_strings) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t s : members) {
      QUENLOR_INVARIANT(s < strings, "common-atom preclass names a string out of range");
      QUENLOR_INVARIANT(!named[s], "common-atom string in two preclasses");
      named[s] = 1;
      tokens.insert(tokens.end(), tokens_of.begin() + offsets[s], tokens_of.begin() + offsets[s + 1]);
    }
    std::sort(tokens.begin(), tokens.end());
    out.push_back(std::move(tokens));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quenlor::terminal_dwa::vocab_equiv

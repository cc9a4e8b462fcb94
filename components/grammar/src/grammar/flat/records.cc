// Binary records of rules, symbols, direct-regular automata and unweighted
// DFAs, and the JSON writer of unweighted DFAs; see grammar_record.h.
#include <algorithm>

#include "quenlor/grammar/grammar_record.h"

namespace quenlor::grammar {
namespace {

constexpr std::size_t SYMBOL_BYTES = 8;

// A forged count may not reserve more elements than the remaining bytes
// could hold at `min_bytes` each.
std::size_t reserve_cap(const RecordReader& in, std::uint64_t count, std::size_t min_bytes) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, in.remaining() / min_bytes));
}

Expected<bool, std::string> read_flag(RecordReader& in) {
  auto byte = in.u8();
  if (!byte) return Unexpected(std::move(byte.error()));
  if (*byte > 1) return Unexpected("invalid value: integer `" + std::to_string(*byte) + "`, expected a bool");
  return *byte == 1;
}

// A presence byte, then the value when present.
template <typename T, typename Write>
void write_optional(const std::optional<T>& value, RecordWriter& out, Write write) {
  out.u8(value ? 1 : 0);
  if (value) write(*value, out);
}

template <typename T, typename Read>
Expected<std::optional<T>, std::string> read_optional(RecordReader& in, Read read) {
  auto present = read_flag(in);
  if (!present) return Unexpected(std::move(present.error()));
  if (!*present) return std::optional<T>();
  auto value = read(in);
  if (!value) return Unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

Expected<std::vector<std::uint32_t>, std::string> read_u32s(RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  if (*count > in.remaining() / 4) return Unexpected(std::string(RecordReader::UNEXPECTED_END));
  std::vector<std::uint32_t> out(static_cast<std::size_t>(*count));
  for (std::uint32_t& v : out) v = *in.u32();
  return out;
}

void write_u32s(const std::vector<std::uint32_t>& values, RecordWriter& out) {
  out.u64(values.size());
  for (std::uint32_t v : values) out.u32(v);
}

std::string state_out_of_range(std::uint32_t state, std::size_t count) {
  return "state " + std::to_string(state) + " is out of range for " + std::to_string(count) + " states";
}

}  // namespace

void write_symbol_record(Symbol symbol, RecordWriter& out) {
  out.u32(static_cast<std::uint32_t>(symbol.kind));
  out.u32(symbol.id);
}

Expected<Symbol, std::string> read_symbol_record(RecordReader& in) {
  auto kind = in.u32();
  if (!kind) return Unexpected(std::move(kind.error()));
  if (*kind > 1) {
    return Unexpected("invalid value: integer `" + std::to_string(*kind) + "`, expected variant index 0 <= i < 2");
  }
  auto id = in.u32();
  if (!id) return Unexpected(std::move(id.error()));
  return Symbol{*kind == 0 ? Symbol::Kind::Terminal : Symbol::Kind::Nonterminal, *id};
}

std::size_t rule_record_size(const Rule& rule) { return 12 + SYMBOL_BYTES * rule.rhs.size(); }

void write_rule_record(const Rule& rule, RecordWriter& out) {
  out.u32(rule.lhs);
  out.u64(rule.rhs.size());
  for (Symbol s : rule.rhs) write_symbol_record(s, out);
}

Expected<Rule, std::string> read_rule_record(RecordReader& in) {
  auto lhs = in.u32();
  if (!lhs) return Unexpected(std::move(lhs.error()));
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  if (*count > in.remaining() / SYMBOL_BYTES) return Unexpected(std::string(RecordReader::UNEXPECTED_END));
  Rule rule{*lhs, {}};
  rule.rhs.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto s = read_symbol_record(in);
    if (!s) return Unexpected(std::move(s.error()));
    rule.rhs.push_back(*s);
  }
  return rule;
}

std::size_t rules_record_size(std::span<const Rule> rules) {
  std::size_t size = 8;
  for (const Rule& r : rules) size += rule_record_size(r);
  return size;
}

void write_rules_record(std::span<const Rule> rules, RecordWriter& out) {
  out.u64(rules.size());
  for (const Rule& r : rules) write_rule_record(r, out);
}

Expected<std::vector<Rule>, std::string> read_rules_record(RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<Rule> rules;
  rules.reserve(reserve_cap(in, *count, 12));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto r = read_rule_record(in);
    if (!r) return Unexpected(std::move(r.error()));
    rules.push_back(std::move(*r));
  }
  return rules;
}

void write_optional_rule_record(const std::optional<Rule>& rule, RecordWriter& out) {
  write_optional(rule, out, write_rule_record);
}

Expected<std::optional<Rule>, std::string> read_optional_rule_record(RecordReader& in) {
  return read_optional<Rule>(in, read_rule_record);
}

std::size_t optional_direct_regular_record_size(const std::optional<DirectRegularAutomaton>& automaton) {
  if (!automaton) return 1;
  std::size_t size = 1 + 8;
  for (const DirectRegularState& s : automaton->states) {
    size += 1 + 8 + 8 + 4 * s.epsilons.size();
    for (const auto& [label, targets] : s.transitions) size += 4 + 8 + 4 * targets.size();
  }
  return size + 8 + 4 * automaton->start_states.size();
}

void write_direct_regular_record(const DirectRegularAutomaton& automaton, RecordWriter& out) {
  out.u64(automaton.states.size());
  for (const DirectRegularState& s : automaton.states) {
    out.u8(s.is_accepting ? 1 : 0);
    out.u64(s.transitions.size());
    for (const auto& [label, targets] : s.transitions) {
      out.u32(label);
      write_u32s(targets, out);
    }
    write_u32s(s.epsilons, out);
  }
  write_u32s(automaton.start_states, out);
}

Expected<DirectRegularAutomaton, std::string> read_direct_regular_record(RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  DirectRegularAutomaton automaton;
  automaton.states.reserve(reserve_cap(in, *count, 17));
  for (std::uint64_t i = 0; i < *count; ++i) {
    DirectRegularState state;
    auto accepting = read_flag(in);
    if (!accepting) return Unexpected(std::move(accepting.error()));
    state.is_accepting = *accepting;
    auto entries = in.u64();
    if (!entries) return Unexpected(std::move(entries.error()));
    for (std::uint64_t e = 0; e < *entries; ++e) {
      auto label = in.u32();
      if (!label) return Unexpected(std::move(label.error()));
      auto targets = read_u32s(in);
      if (!targets) return Unexpected(std::move(targets.error()));
      // Entries come in ascending label order; a repeat keeps the last.
      state.transitions[*label] = std::move(*targets);
    }
    auto epsilons = read_u32s(in);
    if (!epsilons) return Unexpected(std::move(epsilons.error()));
    state.epsilons = std::move(*epsilons);
    automaton.states.push_back(std::move(state));
  }
  auto starts = read_u32s(in);
  if (!starts) return Unexpected(std::move(starts.error()));
  automaton.start_states = std::move(*starts);
  const std::size_t n = automaton.states.size();
  auto check = [n](const std::vector<std::uint32_t>& ids) -> std::optional<std::string> {
    for (std::uint32_t id : ids) {
      if (id >= n) return "direct-regular automaton " + state_out_of_range(id, n);
    }
    return std::nullopt;
  };
  for (const DirectRegularState& s : automaton.states) {
    for (const auto& [label, targets] : s.transitions) {
      if (auto bad = check(targets)) return Unexpected(std::move(*bad));
    }
    if (auto bad = check(s.epsilons)) return Unexpected(std::move(*bad));
  }
  if (auto bad = check(automaton.start_states)) return Unexpected(std::move(*bad));
  return automaton;
}

void write_optional_direct_regular_record(const std::optional<DirectRegularAutomaton>& automaton,
                                          RecordWriter& out) {
  write_optional(automaton, out, write_direct_regular_record);
}

Expected<std::optional<DirectRegularAutomaton>, std::string> read_optional_direct_regular_record(RecordReader& in) {
  return read_optional<DirectRegularAutomaton>(in, read_direct_regular_record);
}

std::size_t dfa_record_size(const finite_automata::DFA& dfa) {
  std::size_t size = 8 + 4;
  for (const finite_automata::DFAState& s : dfa.states) size += 9 + 8 * s.transitions.size();
  return size;
}

void write_dfa_record(const finite_automata::DFA& dfa, RecordWriter& out) {
  out.u64(dfa.states.size());
  for (const finite_automata::DFAState& s : dfa.states) {
    out.u8(s.is_accepting ? 1 : 0);
    out.u64(s.transitions.size());
    for (const auto& [label, target] : s.transitions) {
      out.u32(static_cast<std::uint32_t>(label));
      out.u32(target);
    }
  }
  out.u32(dfa.start_state);
}

Expected<finite_automata::DFA, std::string> read_dfa_record(RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<finite_automata::DFAState> states;
  states.reserve(reserve_cap(in, *count, 9));
  for (std::uint64_t i = 0; i < *count; ++i) {
    finite_automata::DFAState state;
    auto accepting = read_flag(in);
    if (!accepting) return Unexpected(std::move(accepting.error()));
    state.is_accepting = *accepting;
    auto entries = in.u64();
    if (!entries) return Unexpected(std::move(entries.error()));
    if (*entries > in.remaining() / 8) return Unexpected(std::string(RecordReader::UNEXPECTED_END));
    for (std::uint64_t e = 0; e < *entries; ++e) {
      auto label = static_cast<finite_automata::Label>(*in.u32());
      state.transitions[label] = *in.u32();
    }
    states.push_back(std::move(state));
  }
  auto start = in.u32();
  if (!start) return Unexpected(std::move(start.error()));
  const std::size_t n = states.size();
  if (*start >= n) return Unexpected("unweighted DFA start " + state_out_of_range(*start, n));
  for (const finite_automata::DFAState& s : states) {
    for (const auto& [label, target] : s.transitions) {
      if (target >= n) return Unexpected("unweighted DFA transition target " + state_out_of_range(target, n));
    }
  }
  return finite_automata::DFA(std::move(states), *start);
}

void write_optional_dfas_record(std::span<const std::optional<finite_automata::DFA>> dfas, RecordWriter& out) {
  out.u64(dfas.size());
  for (const auto& dfa : dfas) write_optional(dfa, out, write_dfa_record);
}

Expected<std::vector<std::optional<finite_automata::DFA>>, std::string> read_optional_dfas_record(
    RecordReader& in) {
  auto count = in.u64();
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<std::optional<finite_automata::DFA>> out;
  out.reserve(reserve_cap(in, *count, 1));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto dfa = read_optional<finite_automata::DFA>(in, read_dfa_record);
    if (!dfa) return Unexpected(std::move(dfa.error()));
    out.push_back(std::move(*dfa));
  }
  return out;
}

std::string dfa_to_json(const finite_automata::DFA& dfa) {
  std::string out = "{\"states\":[";
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    const finite_automata::DFAState& s = dfa.states[i];
    if (i) out += ',';
    out += std::string("{\"is_accepting\":") + (s.is_accepting ? "true" : "false") + ",\"transitions\":{";
    bool first = true;
    for (const auto& [label, target] : s.transitions) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += std::to_string(label);
      out += "\":";
      out += std::to_string(target);
    }
    out += "}}";
  }
  return out + "],\"start_state\":" + std::to_string(dfa.start_state) + "}";
}

}  // namespace quenlor::grammar

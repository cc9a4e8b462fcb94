// Slice DFAs compiled through the single-expression lexer compile, and the
// built-in character-type classes of tokens.
#include "quenlor/lexer/vocab_partition.h"

#include <algorithm>
#include <deque>
#include <map>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {

bool VocabPartitionDfa::accepts(std::string_view bytes) const {
  if (accepting.empty()) return false;
  std::uint32_t state = 0;
  for (char c : bytes) {
    state = step(state, static_cast<std::uint8_t>(c));
    if (state == kNoState || !can_reach_accepting[state]) return false;
  }
  return accepting[state] != 0;
}

namespace {

constexpr std::uint32_t kNoState = VocabPartitionDfa::kNoState;

// The message frames of one compile road: a refused pattern, a failed build.
struct Frames {
  std::string invalid;
  std::string failed;
};

// Renumbers a compiled DFA into class tables; `max_states` (0 for none)
// bounds the reachable states.
Expected<VocabPartitionDfa, std::string> tabulate(const std::string& label, const DFA& dfa, const Frames& frames,
                                                  std::uint32_t max_states);

Expected<VocabPartitionDfa, std::string> compile_pattern(std::string_view name, std::string_view regex, bool utf8,
                                                         const Frames& frames, std::uint32_t max_states) {
  const std::string label(name);
  if (Expected<void, std::string> valid = validate_regular_regex(regex); !valid) {
    return Unexpected<std::string>(frames.invalid + valid.error());
  }
  DFA dfa;
  try {
    dfa = compile_terminal_expr_dfa(parse_regex(regex, utf8));
  } catch (const std::exception& e) {
    return Unexpected<std::string>(frames.failed + e.what());
  }
  if (dfa.num_states() == 0) return Unexpected<std::string>(frames.failed + "the pattern compiled to no states");
  if (dfa.has_epsilon_transitions()) {
    return Unexpected<std::string>(frames.failed + "the pattern compiled to epsilon transitions");
  }
  return tabulate(label, dfa, frames, max_states);
}

Expected<VocabPartitionDfa, std::string> tabulate(const std::string& label, const DFA& dfa, const Frames&,
                                                  std::uint32_t max_states) {

  // Renumber the states reachable from the start in breadth-first order, so
  // the start is 0 and the numbering depends only on the automaton.
  const std::uint32_t n = static_cast<std::uint32_t>(dfa.num_states());
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> number(n, kNoState);
  number[0] = 0;
  order.push_back(0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (const CharTransition& t : dfa.transitions(order[k])) {
      QUENLOR_INVARIANT(t.target < n, "slice DFA transition leaves the automaton");
      if (number[t.target] == kNoState) {
        number[t.target] = static_cast<std::uint32_t>(order.size());
        order.push_back(t.target);
      }
    }
  }
  const std::uint32_t m = static_cast<std::uint32_t>(order.size());
  if (max_states != 0 && m > max_states) {
    return Unexpected<std::string>("partition regex " + label + " expanded beyond " + std::to_string(max_states) +
                                   " DFA states");
  }
  // Rows per state over all 256 bytes, then bytes with equal columns share
  // a class, numbered by their lowest byte.
  std::vector<std::uint32_t> full(std::size_t{m} * 256, kNoState);
  for (std::uint32_t k = 0; k < m; ++k) {
    for (const CharTransition& t : dfa.transitions(order[k])) full[std::size_t{k} * 256 + t.byte] = number[t.target];
  }
  VocabPartitionDfa out;
  out.name = label;
  std::map<std::vector<std::uint32_t>, std::uint8_t> classes;
  std::vector<std::uint8_t> representative;
  for (int b = 0; b < 256; ++b) {
    std::vector<std::uint32_t> column(m);
    for (std::uint32_t k = 0; k < m; ++k) column[k] = full[std::size_t{k} * 256 + b];
    auto [it, inserted] = classes.emplace(std::move(column), static_cast<std::uint8_t>(representative.size()));
    if (inserted) representative.push_back(static_cast<std::uint8_t>(b));
    out.byte_to_class[b] = it->second;
  }
  out.class_count = static_cast<std::uint32_t>(representative.size());
  out.transitions.resize(std::size_t{m} * out.class_count);
  for (std::uint32_t k = 0; k < m; ++k) {
    for (std::uint32_t c = 0; c < out.class_count; ++c) {
      out.transitions[std::size_t{k} * out.class_count + c] = full[std::size_t{k} * 256 + representative[c]];
    }
  }
  out.accepting.resize(m);
  for (std::uint32_t k = 0; k < m; ++k) out.accepting[k] = dfa.states()[order[k]].finalizers.contains(0) ? 1 : 0;
  // Backward reachability of the accepting states.
  std::vector<std::vector<std::uint32_t>> reverse(m);
  for (std::uint32_t k = 0; k < m; ++k) {
    for (std::uint32_t c = 0; c < out.class_count; ++c) {
      const std::uint32_t t = out.transitions[std::size_t{k} * out.class_count + c];
      if (t != kNoState) reverse[t].push_back(k);
    }
  }
  out.can_reach_accepting = out.accepting;
  std::vector<std::uint32_t> work;
  for (std::uint32_t k = 0; k < m; ++k) {
    if (out.accepting[k]) work.push_back(k);
  }
  while (!work.empty()) {
    const std::uint32_t k = work.back();
    work.pop_back();
    for (std::uint32_t p : reverse[k]) {
      if (!out.can_reach_accepting[p]) {
        out.can_reach_accepting[p] = 1;
        work.push_back(p);
      }
    }
  }
  return out;
}

}  // namespace

Expected<VocabPartitionDfa, std::string> VocabPartitionDfa::compile_utf8_regex(std::string_view name,
                                                                              std::string_view regex) {
  const std::string label(name);
  return compile_pattern(name, regex, true, Frames{"slice " + label + ": ", "slice " + label + ": "}, 0);
}

Expected<VocabPartitionDfa, std::string> VocabPartitionDfa::compile_byte_regex(std::string_view name,
                                                                              std::string_view regex) {
  const std::string label(name);
  return compile_pattern(name, regex, false,
                         Frames{"invalid partition regex " + label + ": ", "failed to compile partition regex " + label + ": "},
                         kMaxStates);
}

namespace {

bool is_word_byte(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_alpha_byte(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// A non-empty prefix of "true", "false" or "null", or one of them followed
// by ASCII letters and digits only.
bool is_literal_fragment(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (lit.starts_with(s)) return true;
    if (s.starts_with(lit) && std::all_of(s.begin(), s.end(), [](char c) {
          const auto b = static_cast<std::uint8_t>(c);
          return is_word_byte(b) && b != '_';
        })) {
      return true;
    }
  }
  return false;
}

std::uint8_t classify_nonalnum(std::string_view t) {
  const std::size_t n = t.size();
  if (n < 2) return 5;
  const char first = t[0];
  if (std::all_of(t.begin(), t.end(), [&](char c) { return c == first; }) &&
      (first == '\n' || first == ' ' || first == ',' || first == ':' || first == '{')) {
    return n < 9 ? 5 : 6;
  }
  if (t.find_first_of("\",:[]{}") != std::string_view::npos) return 0;
  return n < 9 ? 5 : 6;
}

bool has_word_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_word_byte(static_cast<std::uint8_t>(c)); });
}

// With valid UTF-8, every non-ASCII scalar reads as a letter: only bytes
// below 0x80 decide whether a scalar is a non-word one.
bool has_non_word_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b < 0x80 && !is_word_byte(b);
  });
}

}  // namespace

std::uint8_t classify_vocab_char_type(std::string_view t) {
  if (t.empty()) return 5;
  std::string_view r = t;
  if (t[0] == ' ') {
    r = t.substr(1);
    if (is_literal_fragment(r)) return 7;
  } else {
    if (is_literal_fragment(t)) return 2;
    if (t.size() >= 2 && t[0] == '"' && is_alpha_byte(static_cast<std::uint8_t>(t[1]))) return 8;
  }
  if (t == " -") return 7;
  if (t[0] == '[' && is_literal_fragment(t.substr(1))) return 7;
  if (r.empty()) return 5;
  if (r == "+" || r == "-") return 1;
  const bool ascii = std::all_of(r.begin(), r.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
  if (ascii || !env::is_valid_utf8(r)) {
    if (std::all_of(r.begin(), r.end(), [](char c) { return is_word_byte(static_cast<std::uint8_t>(c)); })) {
      return std::any_of(r.begin(), r.end(), [](char c) { return is_alpha_byte(static_cast<std::uint8_t>(c)); }) ? 2
                                                                                                                 : 3;
    }
    return has_word_byte(t) ? 1 : classify_nonalnum(t);
  }
  if (!has_non_word_ascii(r)) {
    return std::any_of(r.begin(), r.end(), [](char c) { return is_alpha_byte(static_cast<std::uint8_t>(c)); }) ? 2 : 4;
  }
  const bool any_word = has_word_byte(t) || std::any_of(t.begin(), t.end(), [](char c) {
                          return static_cast<std::uint8_t>(c) >= 0x80;
                        });
  return any_word ? 1 : classify_nonalnum(t);
}

}  // namespace quenlor::lexer

// Slice and partition DFAs compiled through the single-expression lexer
// compile.
#include "quenlor/lexer/vocab_partition.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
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

bool VocabPartitionDfa::has_finite_language() const {
  const std::uint32_t n = num_states();
  if (n == 0 || transitions.empty() || class_count == 0) return true;
  const auto live = [&](std::uint32_t s) { return s < n && s < can_reach_accepting.size() && can_reach_accepting[s]; };
  if (!live(0)) return true;
  // Depth-first over live states with an explicit stack: a live state met
  // again while still on the path closes a cycle.
  enum : std::uint8_t { kNew, kOnPath, kDone };
  std::vector<std::uint8_t> mark(n, kNew);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> path;  // (state, next class)
  mark[0] = kOnPath;
  path.emplace_back(0, 0);
  while (!path.empty()) {
    auto& [state, cls] = path.back();
    if (cls == class_count) {
      mark[state] = kDone;
      path.pop_back();
      continue;
    }
    const std::size_t index = std::size_t{state} * class_count + cls++;
    const std::uint32_t target = index < transitions.size() ? transitions[index] : kNoState;
    if (!live(target) || mark[target] == kDone) continue;
    if (mark[target] == kOnPath) return false;
    mark[target] = kOnPath;
    path.emplace_back(target, 0);
  }
  return true;
}

void VocabPartitionDfa::write_record(base::RecordWriter& out) const {
  out.u8s(byte_to_class);
  out.u64(class_count);
  out.u32s(transitions);
  for (const std::vector<std::uint8_t>* flags : {&accepting, &can_reach_accepting}) {
    out.u64(flags->size());
    for (std::uint8_t f : *flags) out.u8(f != 0 ? 1 : 0);
  }
}

Expected<VocabPartitionDfa, std::string> VocabPartitionDfa::read_record(base::RecordReader& in) {
  using Failure = Unexpected<std::string>;
  VocabPartitionDfa dfa;
  const Expected<std::uint64_t, std::string> classes = in.u64();
  if (!classes) return Failure(classes.error());
  if (*classes != 256) return Failure("expected 256 byte classes, got " + std::to_string(*classes));
  const Expected<std::span<const std::uint8_t>, std::string> class_bytes = in.bytes(256);
  if (!class_bytes) return Failure(class_bytes.error());
  std::copy(class_bytes->begin(), class_bytes->end(), dfa.byte_to_class.begin());
  const Expected<std::uint64_t, std::string> class_count = in.u64();
  if (!class_count) return Failure(class_count.error());
  if (*class_count > 0xFFFFFFFFu) {
    return Failure("byte class count " + std::to_string(*class_count) + " does not fit");
  }
  dfa.class_count = static_cast<std::uint32_t>(*class_count);
  Expected<std::vector<std::uint32_t>, std::string> transitions = in.u32s();
  if (!transitions) return Failure(transitions.error());
  dfa.transitions = std::move(*transitions);
  for (std::vector<std::uint8_t>* flags : {&dfa.accepting, &dfa.can_reach_accepting}) {
    const Expected<std::uint64_t, std::string> n = in.count(1);
    if (!n) return Failure(n.error());
    flags->resize(static_cast<std::size_t>(*n));
    for (std::uint8_t& f : *flags) {
      const Expected<std::uint8_t, std::string> byte = in.u8();
      if (!byte) return Failure(byte.error());
      if (*byte > 1) return Failure("invalid boolean byte " + std::to_string(*byte));
      f = *byte;
    }
  }
  return dfa;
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

// Parses one pattern, or the refusal in the frame's words.
Expected<Expr, std::string> parse_pattern(std::string_view regex, bool utf8, const Frames& frames) {
  if (Expected<void, std::string> valid = validate_regular_regex(regex); !valid) {
    return Unexpected<std::string>(frames.invalid + valid.error());
  }
  try {
    return parse_regex(regex, utf8);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Unexpected<std::string>(frames.invalid + e.what());
  }
}

Expected<VocabPartitionDfa, std::string> compile_expr(std::string_view name, Expr expr, const Frames& frames,
                                                      std::uint32_t max_states) {
  const std::string label(name);
  DFA dfa;
  try {
    dfa = compile_terminal_expr_dfa(std::move(expr));
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is the caller's to report, not a pattern fault
  } catch (const std::exception& e) {
    return Unexpected<std::string>(frames.failed + e.what());
  }
  if (dfa.num_states() == 0) return Unexpected<std::string>(frames.failed + "the pattern compiled to no states");
  if (dfa.has_epsilon_transitions()) {
    return Unexpected<std::string>(frames.failed + "the pattern compiled to epsilon transitions");
  }
  return tabulate(label, dfa, frames, max_states);
}

Expected<VocabPartitionDfa, std::string> compile_pattern(std::string_view name, std::string_view regex, bool utf8,
                                                         const Frames& frames, std::uint32_t max_states) {
  Expected<Expr, std::string> expr = parse_pattern(regex, utf8, frames);
  if (!expr) return Unexpected<std::string>(std::move(expr.error()));
  return compile_expr(name, std::move(*expr), frames, max_states);
}

Frames byte_frames(const std::string& label) {
  return Frames{"invalid partition regex " + label + ": ", "failed to compile partition regex " + label + ": "};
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
  return compile_pattern(name, regex, false, byte_frames(label), kMaxStates);
}

Expected<VocabPartitionDfa, std::string> VocabPartitionDfa::compile_byte_difference(
    std::string_view name, std::string_view own, const std::vector<std::string>& earlier) {
  const Frames frames = byte_frames(std::string(name));
  Expected<Expr, std::string> expr = parse_pattern(own, false, frames);
  if (!expr) return Unexpected<std::string>(std::move(expr.error()));
  if (earlier.empty()) return compile_expr(name, std::move(*expr), frames, kMaxStates);
  std::vector<Expr> before;
  before.reserve(earlier.size());
  for (const std::string& text : earlier) {
    Expected<Expr, std::string> e = parse_pattern(text, false, frames);
    if (!e) return Unexpected<std::string>(std::move(e.error()));
    before.push_back(std::move(*e));
  }
  Expr taken = before.size() == 1 ? std::move(before.front()) : Expr::choice(std::move(before));
  return compile_expr(name, Expr::exclude(std::move(*expr), std::move(taken)), frames, kMaxStates);
}

}  // namespace quenlor::lexer

// The literal run of a commit template and the comparison with the fast
// road; see template_validation.h.
#include "runtime/commit/template_validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/base/json_value.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/commit_template_record.h"

namespace quenlor::runtime::template_advance {
namespace {

using Values = std::vector<std::uint32_t>;
using Stack = ParserGss::Stack;
using glr::DisallowAlternatives;

// A configuration's values are a prefix of its input stack (`kept` values)
// followed by what it pushed (`pushed`, a node of the run's push trie, 0 for
// nothing). Kept as long as the values agree with the input stack, the pair
// names the values uniquely, so the visited set compares contents in
// constant time and no step copies a stack.
struct Configuration {
  std::uint32_t state;
  Phase phase;
  std::uint32_t kept;
  std::uint32_t pushed;
};

// Pushed suffixes of one input stack's run, shared: node i > 0 is its
// parent's suffix followed by `symbol`.
class PushTrie {
 public:
  void clear() {
    nodes_.assign(1, Node{0, 0});
    index_.clear();
  }
  std::uint32_t child(std::uint32_t parent, std::uint32_t symbol) {
    const auto [it, fresh] = index_.try_emplace(std::pair(parent, symbol), static_cast<std::uint32_t>(nodes_.size()));
    if (fresh) nodes_.push_back(Node{parent, symbol});
    return it->second;
  }
  std::uint32_t symbol(std::uint32_t node) const { return nodes_[node].symbol; }
  void append(std::uint32_t node, Values& out) const {
    const std::size_t from = out.size();
    for (; node != 0; node = nodes_[node].parent) out.push_back(nodes_[node].symbol);
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  }

 private:
  struct Node {
    std::uint32_t parent;
    std::uint32_t symbol;
  };
  std::vector<Node> nodes_{Node{0, 0}};
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> index_;
};

const finite_automata::DFA& automaton(const CommitTemplateDfas& t, Phase phase) {
  return phase == Phase::Pop ? t.pop : phase == Phase::Read ? t.read : t.push;
}

std::optional<std::uint32_t> link(const std::vector<std::optional<std::uint32_t>>& links, std::uint32_t state) {
  return state < links.size() ? links[state] : std::nullopt;
}

// The template on every input stack, literally; none when the step bound is
// reached or the outputs hold more than `max_values` values. Outputs keep
// the accumulator of the stack they came from.
std::optional<std::vector<Stack>> literal_outputs(const CommitTemplateDfas& t, const std::vector<Stack>& inputs,
                                                  std::uint64_t max_values) {
  std::vector<Stack> out;
  std::uint64_t steps = 0, out_values = 0;
  std::vector<Configuration> work;
  absl::flat_hash_set<std::tuple<Phase, std::uint32_t, std::uint32_t, std::uint32_t>> visited;
  PushTrie trie;
  for (const auto& [input, acc] : inputs) {
    // A configuration reached from another input stack still yields this
    // stack's accumulator: the visited set is per input stack.
    visited.clear();
    trie.clear();
    const auto size = static_cast<std::uint32_t>(input.size());
    work.push_back({t.pop.start_state, Phase::Pop, size, 0});
    while (!work.empty()) {
      if (++steps > kLiteralMaxSteps) return std::nullopt;
      const Configuration c = work.back();
      work.pop_back();
      if (!visited.emplace(c.phase, c.state, c.kept, c.pushed).second) continue;
      const finite_automata::DFA& dfa = automaton(t, c.phase);
      QUENLOR_INVARIANT(c.state < dfa.states.size(), "commit template state " + std::to_string(c.state) +
                                                         " is beyond its phase automaton");
      const auto& state = dfa.states[c.state];
      if (state.is_accepting) {
        Values values(input.begin(), input.begin() + c.kept);
        trie.append(c.pushed, values);
        out_values += values.size();
        if (out_values > max_values) return std::nullopt;
        out.emplace_back(std::move(values), acc);
      }
      const bool empty = c.kept == 0 && c.pushed == 0;
      const auto top_edge = [&]() {
        if (empty) return state.transitions.end();
        const std::uint32_t top = c.pushed != 0 ? trie.symbol(c.pushed) : input[c.kept - 1];
        return state.transitions.find(static_cast<std::int32_t>(top));
      };
      switch (c.phase) {
        case Phase::Push:
          for (const auto& [label, target] : state.transitions) {
            if (label >= 0) {
              fail_internal_invariant("commit template push DFA contains non-push label " + std::to_string(label) +
                                      " at state " + std::to_string(c.state));
            }
            const std::uint32_t symbol = pushed_symbol(label);
            if (c.pushed == 0 && c.kept < size && input[c.kept] == symbol) {
              work.push_back({target, Phase::Push, c.kept + 1, 0});
            } else {
              work.push_back({target, Phase::Push, c.kept, trie.child(c.pushed, symbol)});
            }
          }
          break;
        case Phase::Read:
          if (auto it = top_edge(); it != state.transitions.end()) work.push_back({it->second, Phase::Read, c.kept, c.pushed});
          if (auto p = link(t.read_to_push, c.state)) work.push_back({*p, Phase::Push, c.kept, c.pushed});
          break;
        case Phase::Pop:
          // The pop phase only ever shortens the input stack.
          if (!empty) {
            auto it = top_edge();
            if (it == state.transitions.end()) it = state.transitions.find(kDefaultLabel);
            if (it != state.transitions.end()) work.push_back({it->second, Phase::Pop, c.kept - 1, 0});
          }
          if (auto r = link(t.pop_to_read, c.state)) work.push_back({*r, Phase::Read, c.kept, c.pushed});
          if (auto p = link(t.pop_to_push, c.state)) work.push_back({*p, Phase::Push, c.kept, c.pushed});
          break;
      }
    }
  }
  return out;
}

// The input graph's stacks (bottom first, with their accumulators); none
// over kLiteralMaxInputStacks stacks or `max_values` values in all. The walk
// stops as soon as either is passed.
std::optional<std::vector<Stack>> bounded_input_stacks(const ParserGss& input, std::uint64_t max_values) {
  if (input.max_depth() > max_values) return std::nullopt;
  struct OverValues {};
  std::vector<Stack> out;
  std::uint64_t values = 0;
  try {
    const bool complete = input.for_each_stack_top_first_bounded(
        kLiteralMaxInputStacks, [&](std::span<const std::uint32_t> path, const DisallowAlternatives& acc) {
          values += path.size();
          if (values > max_values) throw OverValues{};
          out.emplace_back(Values(path.rbegin(), path.rend()), acc);
        });
    if (!complete) return std::nullopt;
  } catch (const OverValues&) {
    return std::nullopt;
  }
  return out;
}

// Stacks by values with their accumulators merged: the stack set a graph
// stands for, whatever route built it.
std::map<Values, DisallowAlternatives> stack_set(const std::vector<Stack>& stacks) {
  std::map<Values, DisallowAlternatives> out;
  for (const auto& [values, acc] : stacks) {
    auto [it, fresh] = out.try_emplace(values, acc);
    if (!fresh) it->second = it->second.merge(acc);
  }
  return out;
}

std::string values_json(const std::vector<Stack>& stacks) {
  std::string out = "[";
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t j = 0; j < stacks[i].first.size(); ++j) {
      if (j) out += ',';
      out += std::to_string(stacks[i].first[j]);
    }
    out += ']';
  }
  return out + "]";
}

std::string json_string(const std::string& text) {
  std::string out;
  base::json::append_string(out, text);
  return out;
}

// For people: each stack's values and its accumulator's records.
std::string stacks_debug(const std::vector<Stack>& stacks) {
  std::string out;
  for (const auto& [values, acc] : stacks) {
    out += "[";
    for (std::size_t j = 0; j < values.size(); ++j) out += (j ? "," : "") + std::to_string(values[j]);
    out += "] acc={";
    for (std::size_t r = 0; r < acc.records().size(); ++r) {
      out += r ? " | " : "";
      for (const auto& [state, terminal] : acc.records()[r].pairs()) {
        out += "(" + std::to_string(state) + "," + std::to_string(terminal) + ")";
      }
    }
    out += "}; ";
  }
  return out;
}

// Writes `text` to `path` (created with 0666 before the umask); false with
// errno set on failure.
bool write_text(const std::string& path, const std::string& text, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok && saved) errno = saved;
  return ok;
}

void write_or_note(const diag::Sink& notes, const char* what, const std::string& path, const std::string& text,
                   bool append) {
  if (write_text(path, text, append)) return;
  notes.line("[quenlor/diag][template_literal] %s not written: path=%s error=%s", what, path.c_str(),
             std::strerror(errno));
}

}  // namespace

void validate_template_output(const CommitTemplateDfas& program, const ParserGss& input, const ParserGss& result,
                              std::uint32_t terminal) {
  const std::uint64_t max_values = TemplateLiteralSwitches::once().max_stack_values;
  const TemplateLiteralFiles files = TemplateLiteralFiles::read();
  // The check runs only while its diagnostic is on, so its notes print.
  const diag::Sink notes = diag::Sink::when(true);
  const std::optional<std::vector<Stack>> inputs = bounded_input_stacks(input, max_values);
  if (!inputs) return;
  const std::optional<std::vector<Stack>> literal = literal_outputs(program, *inputs, max_values);
  if (!literal) return;
  if (terminal == 1) {
    if (files.trace) {
      write_or_note(notes, "trace", *files.trace,
                    "{\"terminal\":1,\"input\":" + values_json(*inputs) + ",\"output\":" + values_json(*literal) +
                        ",\"accumulators\":" + json_string(stacks_debug(*inputs)) + "}\n",
                    true);
    }
  }
  // A comparison over its bound counts as a difference.
  const std::optional<std::vector<Stack>> actual = result.to_stacks(kLiteralMaxCompareStacks);
  const std::vector<Stack> expected = ParserGss::from_stacks(*literal).to_stacks(kLiteralMaxCompareStacks).value_or(
      std::vector<Stack>{});
  if (actual && stack_set(*actual) == stack_set(expected)) return;

  const std::optional<std::vector<Stack>> shown = result.to_stacks(kLiteralMaxInputStacks);
  const std::string report = "{\"terminal\":" + std::to_string(terminal) +
                             ",\"template\":" + parser_dwa::templates::commit_template_to_json(program) +
                             ",\"input_stacks\":" + values_json(*inputs) + ",\"literal_stacks\":" +
                             values_json(*literal) + ",\"actual_stacks\":" + (shown ? values_json(*shown) : "null") +
                             ",\"input_debug\":" + json_string(input.debug_string()) + "}";
  write_or_note(notes, "report", files.report, report, false);
  fail_internal_invariant("template GSS output differs from independent literal interpretation for terminal " +
                          std::to_string(terminal));
}

}  // namespace quenlor::runtime::template_advance

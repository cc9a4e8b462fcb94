// The characterization model: matcher tests, the reduction-cycle search, the
// fixed-width little-endian record form (lists as a u64 count and their
// elements, the matcher as a u32 variant index) and the index every
// characterization run starts from.
#include "quenlor/parser_dwa/templates/characterization.h"

#include <absl/types/span.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "quenlor/invariant/invariant.h"

namespace quenlor::parser_dwa::templates {

bool StackMatcher::matches(std::uint32_t s) const {
  if (kind == kAny) return true;
  return std::binary_search(states.begin(), states.end(), s);
}

std::string bracketed_list(absl::Span<const std::uint32_t> ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

std::optional<std::vector<std::uint32_t>> TerminalCharacterization::find_cycle() const {
  std::map<std::uint32_t, std::set<std::uint32_t>> graph;
  for (const NtRereduce& r : nt_rereduces) {
    graph[r.source_nonterminal].insert(r.target_nonterminal);
    graph[r.target_nonterminal];
  }
  enum Colour : std::uint8_t { kUnvisited, kInProgress, kDone };
  std::map<std::uint32_t, Colour> colour;
  for (const auto& [node, _] : graph) colour[node] = kUnvisited;
  // Explicit depth-first stack: (node, iterator over its successors).
  struct Frame {
    std::uint32_t node;
    std::set<std::uint32_t>::const_iterator next;
  };
  for (const auto& [root, _] : graph) {
    if (colour[root] != kUnvisited) continue;
    std::vector<Frame> frames;
    std::vector<std::uint32_t> path;
    colour[root] = kInProgress;
    frames.push_back({root, graph[root].begin()});
    path.push_back(root);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == graph[f.node].end()) {
        colour[f.node] = kDone;
        path.pop_back();
        frames.pop_back();
        continue;
      }
      const std::uint32_t w = *f.next++;
      if (colour[w] == kInProgress) {
        std::vector<std::uint32_t> cycle(std::find(path.begin(), path.end(), w), path.end());
        cycle.push_back(w);
        return cycle;
      }
      if (colour[w] == kUnvisited) {
        colour[w] = kInProgress;
        frames.push_back({w, graph[w].begin()});
        path.push_back(w);
      }
    }
  }
  return std::nullopt;
}

namespace {

template <typename T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

template <typename T>
std::vector<T> sorted_once(std::vector<T>&& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  list.shrink_to_fit();
  return std::move(list);
}

}  // namespace

void CharacterizationOutput::merge(CharacterizationOutput&& other) {
  append(escapes, std::move(other.escapes));
  append(reduces, std::move(other.reduces));
  append(nt_escapes, std::move(other.nt_escapes));
  append(nt_rereduces, std::move(other.nt_rereduces));
}

TerminalCharacterization CharacterizationOutput::finish() && {
  TerminalCharacterization c;
  c.escapes = sorted_once(std::move(escapes));
  c.reduces = sorted_once(std::move(reduces));
  c.nt_escapes = sorted_once(std::move(nt_escapes));
  c.nt_rereduces = sorted_once(std::move(nt_rereduces));
  std::vector<std::uint32_t> nts;
  for (const auto& r : c.reduces) nts.push_back(r.nonterminal);
  for (const auto& e : c.nt_escapes) nts.push_back(e.source_nonterminal);
  for (const auto& r : c.nt_rereduces) {
    nts.push_back(r.source_nonterminal);
    nts.push_back(r.target_nonterminal);
  }
  c.all_nts = sorted_once(std::move(nts));
  return c;
}

// ---- record form ----

namespace {

struct ReadError {
  std::string message;
};

template <typename T>
T take(Expected<T, std::string> value) {
  if (!value) throw ReadError{std::move(value).error()};
  return *value;
}

// A count that the remaining bytes cannot hold (each element takes at least
// `min_size` bytes) is refused before anything is reserved.
std::uint64_t read_count(base::RecordReader& in, std::size_t min_size) {
  const std::uint64_t n = take(in.u64());
  if (n > in.remaining() / min_size) throw ReadError{"unexpected end of input"};
  return n;
}

// Writes into bytes sized beforehand, without a vector writer's growth:
// the kept form knows its size before it writes. A write past the end is an
// invariant failure, not an overrun.
class SizedWriter {
 public:
  explicit SizedWriter(std::span<std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  void u8(std::uint8_t value) { put(value); }
  void u32(std::uint32_t value) { put(value); }
  void u64(std::uint64_t value) { put(value); }
  bool full() const { return at_ == end_; }

 private:
  template <typename T>
  void put(T value) {
    static_assert(std::endian::native == std::endian::little);
    QUENLOR_INVARIANT(static_cast<std::size_t>(end_ - at_) >= sizeof(T), "kept characterization records fit their computed size");
    std::memcpy(at_, &value, sizeof(T));
    at_ += sizeof(T);
  }
  std::uint8_t* at_;
  std::uint8_t* end_;
};

template <typename Out>
void write_ids(Out& out, absl::Span<const std::uint32_t> ids) {
  out.u64(ids.size());
  for (std::uint32_t id : ids) out.u32(id);
}
std::vector<std::uint32_t> read_ids(base::RecordReader& in) {
  std::vector<std::uint32_t> ids(read_count(in, 4));
  for (auto& id : ids) id = take(in.u32());
  return ids;
}

template <typename Out>
void write_pop(Out& out, const PopPattern& pop) {
  out.u64(pop.size());
  for (const StackMatcher& m : pop) {
    out.u32(m.kind);
    if (m.kind == StackMatcher::kState) out.u32(m.states.front());
    if (m.kind == StackMatcher::kStates) write_ids(out, m.states);
  }
}
PopPattern read_pop(base::RecordReader& in) {
  PopPattern pop(read_count(in, 4));
  for (StackMatcher& m : pop) {
    const std::uint32_t variant = take(in.u32());
    switch (variant) {
      case StackMatcher::kAny:
        m = StackMatcher::any();
        break;
      case StackMatcher::kState:
        m = StackMatcher::state(take(in.u32()));
        break;
      case StackMatcher::kStates:
        m = StackMatcher::of_states(read_ids(in));
        break;
      default:
        throw ReadError{glr::invalid_value_message(variant, "variant index 0 <= i < 3")};
    }
  }
  return pop;
}

template <typename Out, typename T, typename W>
void write_list(Out& out, const std::vector<T>& list, W write) {
  out.u64(list.size());
  for (const T& x : list) write(x);
}
template <typename T, typename R>
std::vector<T> read_list(base::RecordReader& in, R read) {
  std::vector<T> list(read_count(in, 8));
  for (T& x : list) x = read();
  return list;
}

TerminalCharacterization read_characterization(base::RecordReader& in) {
  TerminalCharacterization c;
  c.escapes = read_list<InitialEscape>(in, [&] {
    InitialEscape e;
    e.pop = read_pop(in);
    e.pushes = read_ids(in);
    return e;
  });
  c.reduces = read_list<InitialReduce>(in, [&] {
    InitialReduce r;
    r.pop = read_pop(in);
    r.nonterminal = take(in.u32());
    return r;
  });
  c.nt_escapes = read_list<NtEscape>(in, [&] {
    NtEscape e;
    e.source_nonterminal = take(in.u32());
    e.pop = read_pop(in);
    e.pushes = read_ids(in);
    return e;
  });
  c.nt_rereduces = read_list<NtRereduce>(in, [&] {
    NtRereduce r;
    r.source_nonterminal = take(in.u32());
    r.pop = read_pop(in);
    r.target_nonterminal = take(in.u32());
    return r;
  });
  c.all_nts = read_ids(in);
  return c;
}

template <typename Out>
void write_characterization(Out& out, const TerminalCharacterization& c) {
  write_list(out, c.escapes, [&](const InitialEscape& e) {
    write_pop(out, e.pop);
    write_ids(out, e.pushes);
  });
  write_list(out, c.reduces, [&](const InitialReduce& r) {
    write_pop(out, r.pop);
    out.u32(r.nonterminal);
  });
  write_list(out, c.nt_escapes, [&](const NtEscape& e) {
    out.u32(e.source_nonterminal);
    write_pop(out, e.pop);
    write_ids(out, e.pushes);
  });
  write_list(out, c.nt_rereduces, [&](const NtRereduce& r) {
    out.u32(r.source_nonterminal);
    write_pop(out, r.pop);
    out.u32(r.target_nonterminal);
  });
  write_ids(out, c.all_nts);
}

}  // namespace

void TerminalCharacterization::write_record(base::RecordWriter& out) const { write_characterization(out, *this); }

Expected<TerminalCharacterization, std::string> TerminalCharacterization::read_record(base::RecordReader& in) {
  try {
    return read_characterization(in);
  } catch (ReadError& e) {
    return Unexpected(std::move(e.message));
  }
}

namespace {

std::size_t ids_size(std::size_t n) { return 8 + 4 * n; }
std::size_t pop_size(const PopPattern& pop) {
  std::size_t n = 8;
  for (const StackMatcher& m : pop) {
    n += 4;
    if (m.kind == StackMatcher::kState) n += 4;
    if (m.kind == StackMatcher::kStates) n += ids_size(m.states.size());
  }
  return n;
}

}  // namespace

std::size_t TerminalCharacterization::record_size() const {
  std::size_t n = 5 * 8 + 4 * all_nts.size();
  for (const InitialEscape& e : escapes) n += pop_size(e.pop) + ids_size(e.pushes.size());
  for (const InitialReduce& r : reduces) n += pop_size(r.pop) + 4;
  for (const NtEscape& e : nt_escapes) n += 4 + pop_size(e.pop) + ids_size(e.pushes.size());
  for (const NtRereduce& r : nt_rereduces) n += 4 + pop_size(r.pop) + 4;
  return n;
}

void write_optional_record(base::RecordWriter& out, const std::optional<TerminalCharacterization>& value) {
  out.u8(value ? 1 : 0);
  if (value) value->write_record(out);
}

Expected<std::optional<TerminalCharacterization>, std::string> read_optional_record(base::RecordReader& in) {
  auto tag = in.u8();
  if (!tag) return Unexpected(std::move(tag).error());
  if (*tag == 0) return std::optional<TerminalCharacterization>();
  if (*tag != 1) return Unexpected(glr::invalid_value_message(*tag, "an option tag of 0 or 1"));
  auto value = TerminalCharacterization::read_record(in);
  if (!value) return Unexpected(std::move(value).error());
  return std::optional<TerminalCharacterization>(std::move(*value));
}

KeptCharacterizations::KeptCharacterizations(std::span<const std::optional<TerminalCharacterization>> list) {
  ends_.reserve(list.size());
  std::size_t total = 0;
  for (const auto& c : list) ends_.push_back(total += 1 + (c ? c->record_size() : 0));
  bytes_.resize(total);
  SizedWriter out(bytes_);
  for (const auto& c : list) {
    out.u8(c ? 1 : 0);
    if (c) write_characterization(out, *c);
  }
  QUENLOR_INVARIANT(out.full(), "kept characterization records fill their computed size");
}

std::optional<TerminalCharacterization> KeptCharacterizations::at(std::size_t i) const {
  QUENLOR_INVARIANT(i < ends_.size(), "kept characterization index in range");
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  base::RecordReader in(std::span<const std::uint8_t>(bytes_).subspan(begin, ends_[i] - begin));
  auto value = read_optional_record(in);
  QUENLOR_INVARIANT(value.has_value(), "kept characterization records decode");
  return std::move(*value);
}

std::vector<std::optional<TerminalCharacterization>> KeptCharacterizations::decode_all() const {
  std::vector<std::optional<TerminalCharacterization>> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i));
  return out;
}

CharacterizationIndex build_characterization_index_for_terminal_count(const glr::GLRTable& table,
                                                                      std::uint32_t terminal_count) {
  CharacterizationIndex index;
  index.states_by_terminal.resize(terminal_count);
  index.actions_by_terminal.resize(terminal_count);
  index.forwarded_states_by_terminal.resize(terminal_count);
  index.goto_predecessors.resize(table.num_states);
  // Ascending states, so each terminal's list is sorted as it is built. The
  // iteration yields the action `get` finds, except in an indexed row read
  // from bytes, whose slots are not to be trusted to agree with its entries.
  for (std::size_t s = 0; s < table.action.size(); ++s) {
    const glr::ActionRow& row = table.action[s];
    const bool indexed = row.form() == glr::ActionRow::Form::Indexed;
    for (const auto& [t, action] : row) {
      if (t >= terminal_count) continue;
      index.states_by_terminal[t].push_back(static_cast<std::uint32_t>(s));
      index.actions_by_terminal[t].push_back(indexed ? row.get(t) : action);
    }
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (s >= table.num_states || t >= terminal_count) continue;
    if (s < table.action.size() && table.action[s].get(t) != nullptr) continue;
    index.forwarded_states_by_terminal[t].push_back(s);
  }
  for (auto& list : index.forwarded_states_by_terminal) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (std::size_t u = 0; u < table.goto_.size(); ++u) {
    // Ascending nonterminals within a source, whatever the row's form.
    std::vector<std::pair<std::uint32_t, glr::GotoTarget>> entries;
    for (const auto& entry : table.goto_[u]) entries.push_back(entry);
    std::sort(entries.begin(), entries.end());
    for (const auto& [nt, g] : entries) {
      if (g.target < table.num_states) {
        index.goto_predecessors[g.target].push_back({static_cast<std::uint32_t>(u), nt, g.replace});
      }
    }
  }
  return index;
}

}  // namespace quenlor::parser_dwa::templates

// The "TPR7" encoder and decoder.
//
// Body: magic, state count, terminal count, skip terminals (gap-coded),
// one program per terminal, the completion program, then three optional
// blocks each behind a flag: the composition (control offset, extra
// programs, outer views, views, completion view), the embedding (nullable,
// return pop, entries, finish alphabet and program) and the link grammar
// (byte length and its fixed-width record). A program is its POP, READ and
// PUSH automata followed by the links POP->READ, POP->PUSH and READ->PUSH.
//
// Views name their program by index in the composition's program table:
// terminal programs first, then the completion program, then the extra
// programs only views use. Identity, not structure, decides sharing, so a
// decode gives views the very objects of the table.
#include "runtime/parser_backend/wire/compact.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/switches.h"

namespace quenlor::runtime::parser_backend::wire {

namespace {

using parser_dwa::templates::kAnyStateLabel;
using parser_dwa::templates::TemplatePhase;
using Bytes = std::vector<std::uint8_t>;
using Links = std::vector<std::optional<std::uint32_t>>;

constexpr char kTruncated[] = "truncated template parser section";
constexpr char kCountExceeds[] = "compact template count exceeds remaining section";
constexpr std::uint32_t kMaxStateCount = 0x7FFFFFFD;

// ---- Encoder.

// Without bytes to write to, it only counts: the totals a budget check needs
// come from the very walk that writes.
class Output {
 public:
  Output(Bytes* out, compact::EncodedTotals& totals) : out_(out), totals_(totals) {}

  bool writes() const { return out_ != nullptr; }

  void varint(std::uint32_t value) {
    if (!out_) return;
    while (value >= 0x80) {
      out_->push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_->push_back(static_cast<std::uint8_t>(value));
  }
  void count(std::size_t n) {
    QUENLOR_INVARIANT(n <= std::numeric_limits<std::uint32_t>::max(), "validated template count fits u32");
    varint(static_cast<std::uint32_t>(n));
  }
  void flag(bool value) {
    if (out_) out_->push_back(value ? 1 : 0);
  }

  void automaton(const finite_automata::DFA& dfa, std::uint32_t alphabet, TemplatePhase phase) {
    count(dfa.states.size());
    if (dfa.states.empty()) {
      QUENLOR_INVARIANT(dfa.start_state == 0, "an empty template automaton starts at 0");
      return;
    }
    varint(dfa.start_state);
    for (const finite_automata::DFAState& state : dfa.states) {
      const std::size_t edges = state.transitions.size();
      QUENLOR_INVARIANT(edges <= std::numeric_limits<std::uint32_t>::max(), "template row fits u32");
      QUENLOR_INVARIANT(edges < (std::size_t{1} << 31), "template row count fits packed flag");
      if (!out_) continue;
      varint(static_cast<std::uint32_t>(edges * 2 + (state.is_accepting ? 1 : 0)));
      std::optional<std::uint32_t> previous;
      for (const auto& [label, target] : state.transitions) {
        const std::uint32_t wire = wire_label(label, alphabet, phase);
        QUENLOR_INVARIANT(!previous || wire > *previous, "normalized labels preserve order");
        varint(previous ? wire - *previous : wire);
        varint(target);
        previous = wire;
      }
    }
  }

  void links(const Links& links) {
    count(links.size());
    for (const auto& link : links) {
      QUENLOR_INVARIANT(!link || *link != 0xFFFFFFFFu, "validated target is not the sentinel");
      varint(link ? *link + 1 : 0);
    }
  }

  void program(const CommitTemplateDfas& program, std::uint32_t alphabet) {
    compact::count_program(program, totals_);
    automaton(program.pop, alphabet, TemplatePhase::kPop);
    automaton(program.read, alphabet, TemplatePhase::kRead);
    automaton(program.push, alphabet, TemplatePhase::kPush);
    links(program.pop_to_read);
    links(program.pop_to_push);
    links(program.read_to_push);
  }

  void bytes(std::span<const std::uint8_t> bytes) {
    if (out_) out_->insert(out_->end(), bytes.begin(), bytes.end());
  }

 private:
  static std::uint32_t wire_label(std::int32_t label, std::uint32_t alphabet, TemplatePhase phase) {
    if (phase == TemplatePhase::kPop && label == kAnyStateLabel) return alphabet;
    const auto bits = static_cast<std::uint32_t>(label);
    return phase == TemplatePhase::kPush ? bits ^ 0x80000000u : bits;
  }

  Bytes* out_;
  compact::EncodedTotals& totals_;
};

void write_view(Output& out, const ScopedProgram& view,
                const absl::flat_hash_map<const CommitTemplateDfas*, std::uint32_t>& index) {
  const auto it = index.find(view.source.get());
  QUENLOR_INVARIANT(it != index.end(), "no entry found for key");
  out.varint(it->second);
  out.varint(view.offset);
  out.varint(view.symbols);
  out.flag(view.guard_owner);
  out.varint(view.append_push ? *view.append_push + 1 : 0);
}

// A program as the wire writes it: equal programs read the same.
std::string program_wire(const CommitTemplateDfas& program, std::uint32_t alphabet) {
  Bytes bytes;
  compact::EncodedTotals ignored;
  Output(&bytes, ignored).program(program, alphabet);
  return std::string(bytes.begin(), bytes.end());
}

void write_composition(Output& out, const TemplateParser& parser, const TemplateComposition& composition,
                       std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                       compact::EncodedTotals& totals) {
  QUENLOR_INVARIANT(composition.completion_view.has_value(),
                    "a composed template parser is written with its completion view");
  out.varint(composition.control_start);
  // A view names the first program that reads as its own: a compile may
  // share one program among equal terminals or views, a load holds one per
  // terminal, and the bytes must not tell which the parts came from.
  absl::flat_hash_map<const CommitTemplateDfas*, std::uint32_t> index;
  absl::flat_hash_map<std::string, std::uint32_t> by_wire;
  const auto name = [&](const CommitTemplateDfas* program, std::uint32_t fresh_index) {
    const auto [it, fresh] = index.try_emplace(program, fresh_index);
    if (fresh) it->second = by_wire.try_emplace(program_wire(*program, parser.state_count), fresh_index).first->second;
    return fresh && it->second == fresh_index;
  };
  for (std::uint32_t t = 0; t < templates.size(); ++t) name(templates[t].get(), t);
  name(parser.completion_template.get(), parser.terminal_count);
  std::vector<const CommitTemplateDfas*> extras;
  auto collect = [&](const ScopedProgram& view) {
    if (name(view.source.get(), static_cast<std::uint32_t>(parser.terminal_count + 1 + extras.size()))) {
      extras.push_back(view.source.get());
    }
  };
  for (const ScopedProgram& view : composition.outer_views) collect(view);
  for (const ScopedProgram& view : composition.views) collect(view);
  collect(*composition.completion_view);
  out.count(extras.size());
  for (const CommitTemplateDfas* extra : extras) out.program(*extra, parser.state_count);
  QUENLOR_INVARIANT(composition.outer_views.size() == parser.terminal_count,
                    "a composition has one outer view per terminal");
  for (const ScopedProgram& view : composition.outer_views) write_view(out, view, index);
  out.count(composition.views.size());
  totals.views = composition.views.size();
  for (const ScopedProgram& view : composition.views) write_view(out, view, index);
  write_view(out, *composition.completion_view, index);
}

// ---- Decoder.

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const ProgramBudget& budget) : in_(bytes), budget_(budget) {}

  Expected<ParserSeed, std::string> body();

 private:
  using Table = std::vector<std::shared_ptr<const CommitTemplateDfas>>;

  Expected<finite_automata::DFA, std::string> automaton(std::uint32_t alphabet, TemplatePhase phase);
  Expected<Links, std::string> links(std::size_t sources, std::size_t targets);
  Expected<CommitTemplateDfas, std::string> program(std::uint32_t alphabet);
  Expected<std::set<std::uint32_t>, std::string> skips(std::uint32_t terminal_count);
  Expected<CompositionSeed, std::string> composition(ParserSeed& seed);
  Expected<ScopedProgram, std::string> view(const Table& table, std::uint32_t state_count,
                                            std::map<std::pair<std::uint32_t, std::uint32_t>, ScopedProgram>& prepared);
  Expected<TemplateEmbedding, std::string> embedding(const ParserSeed& seed);
  Expected<std::shared_ptr<const LinkGrammar>, std::string> link_grammar(const ParserSeed& seed);

  compact::Input in_;
  std::uint64_t states_ = 0;
  std::uint64_t edges_ = 0;
  ProgramBudget budget_;
};

#define QUENLOR_WIRE_TRY(name, expr)                   \
  auto name = (expr);                                  \
  if (!name) return Unexpected(std::move(name.error()))

Expected<finite_automata::DFA, std::string> Decoder::automaton(std::uint32_t alphabet, TemplatePhase phase) {
  QUENLOR_WIRE_TRY(n, in_.varint());
  if (*n > in_.remaining()) return Unexpected(std::string(kCountExceeds));
  states_ += *n;
  if (states_ > budget_.states) return Unexpected(std::string("template graph exceeds decoded-state budget"));
  if (*n == 0) return finite_automata::DFA({}, 0);
  QUENLOR_WIRE_TRY(start, in_.varint());
  if (*start >= *n) return Unexpected(std::string("compact template start outside graph"));
  std::vector<finite_automata::DFAState> states(*n);
  std::vector<std::pair<finite_automata::Label, finite_automata::StateId>> collected;
  for (finite_automata::DFAState& state : states) {
    QUENLOR_WIRE_TRY(header, in_.varint());
    const std::uint32_t edges = *header >> 1;
    state.is_accepting = (*header & 1u) != 0;
    if (edges > in_.remaining() / 2) {
      return Unexpected(std::string("compact template edge count exceeds remaining section"));
    }
    edges_ += edges;
    if (edges_ > budget_.edges) return Unexpected(std::string("template graph exceeds decoded-edge budget"));
    // Wide rows are collected and built in one pass; narrow ones edge by edge.
    const bool batch = edges >= 9;
    collected.clear();
    std::uint64_t wire = 0;
    for (std::uint32_t e = 0; e < edges; ++e) {
      QUENLOR_WIRE_TRY(step, in_.varint());
      if (e > 0 && *step == 0) return Unexpected(std::string("duplicate compact template edge label"));
      wire = e == 0 ? *step : wire + *step;
      if (wire > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(std::string("template edge delta overflow"));
      }
      finite_automata::Label label = 0;
      if (wire < alphabet) {
        label = phase == TemplatePhase::kPush ? static_cast<finite_automata::Label>(wire | 0x80000000u)
                                              : static_cast<finite_automata::Label>(wire);
      } else if (wire == alphabet && phase == TemplatePhase::kPop) {
        label = kAnyStateLabel;
      } else {
        return Unexpected(std::string("compact template edge outside its phase alphabet"));
      }
      QUENLOR_WIRE_TRY(target, in_.varint());
      if (*target >= *n) return Unexpected(std::string("compact template edge targets a missing state"));
      if (batch) {
        collected.emplace_back(label, *target);
      } else {
        state.transitions.emplace_hint(state.transitions.end(), label, *target);
      }
    }
    if (batch) state.transitions = absl::btree_map<finite_automata::Label, finite_automata::StateId>(
                   collected.begin(), collected.end());
  }
  return finite_automata::DFA(std::move(states), *start);
}

Expected<Links, std::string> Decoder::links(std::size_t sources, std::size_t targets) {
  QUENLOR_WIRE_TRY(m, in_.varint());
  if (*m > in_.remaining()) return Unexpected(std::string(kCountExceeds));
  if (*m > sources) return Unexpected(std::string("compact phase links exceed source states"));
  Links out;
  out.reserve(*m);
  for (std::uint32_t i = 0; i < *m; ++i) {
    QUENLOR_WIRE_TRY(entry, in_.varint());
    if (*entry == 0) {
      out.emplace_back();
      continue;
    }
    if (*entry - 1 >= targets) return Unexpected(std::string("compact phase link targets missing state"));
    out.emplace_back(*entry - 1);
  }
  return out;
}

Expected<CommitTemplateDfas, std::string> Decoder::program(std::uint32_t alphabet) {
  CommitTemplateDfas out;
  QUENLOR_WIRE_TRY(pop, automaton(alphabet, TemplatePhase::kPop));
  out.pop = std::move(*pop);
  QUENLOR_WIRE_TRY(read, automaton(alphabet, TemplatePhase::kRead));
  out.read = std::move(*read);
  QUENLOR_WIRE_TRY(push, automaton(alphabet, TemplatePhase::kPush));
  out.push = std::move(*push);
  QUENLOR_WIRE_TRY(pop_to_read, links(out.pop.states.size(), out.read.states.size()));
  out.pop_to_read = std::move(*pop_to_read);
  QUENLOR_WIRE_TRY(pop_to_push, links(out.pop.states.size(), out.push.states.size()));
  out.pop_to_push = std::move(*pop_to_push);
  QUENLOR_WIRE_TRY(read_to_push, links(out.read.states.size(), out.push.states.size()));
  out.read_to_push = std::move(*read_to_push);
  return out;
}

Expected<std::set<std::uint32_t>, std::string> Decoder::skips(std::uint32_t terminal_count) {
  QUENLOR_WIRE_TRY(count, in_.varint());
  if (*count > in_.remaining()) return Unexpected(std::string(kTruncated));
  if (*count > terminal_count) return Unexpected(std::string("too many compact skip terminals"));
  std::set<std::uint32_t> out;
  std::uint64_t id = 0;
  for (std::uint32_t i = 0; i < *count; ++i) {
    QUENLOR_WIRE_TRY(step, in_.varint());
    if (i > 0 && *step == 0) return Unexpected(std::string("duplicate compact skip terminal"));
    id = i == 0 ? *step : id + *step;
    if (id > std::numeric_limits<std::uint32_t>::max()) return Unexpected(std::string("compact skip delta overflow"));
    if (id >= terminal_count) return Unexpected(std::string("compact skip terminal outside alphabet"));
    out.insert(out.end(), static_cast<std::uint32_t>(id));
  }
  return out;
}

Expected<ScopedProgram, std::string> Decoder::view(
    const Table& table, std::uint32_t state_count,
    std::map<std::pair<std::uint32_t, std::uint32_t>, ScopedProgram>& prepared) {
  QUENLOR_WIRE_TRY(source, in_.varint());
  QUENLOR_WIRE_TRY(offset, in_.varint());
  QUENLOR_WIRE_TRY(symbols, in_.varint());
  QUENLOR_WIRE_TRY(guard, in_.flag("invalid scope owner guard"));
  QUENLOR_WIRE_TRY(push, in_.varint());
  const std::uint64_t end = std::uint64_t{*offset} + *symbols;
  if (*symbols == 0 || end > std::numeric_limits<std::uint32_t>::max() || end > state_count ||
      (*push != 0 && *push - 1 >= state_count)) {
    return Unexpected(std::string("scoped program coordinate outside parser alphabet"));
  }
  if (*source >= table.size()) return Unexpected(std::string("scoped source reference outside dictionary"));
  const auto key = std::make_pair(*source, *symbols);
  auto it = prepared.find(key);
  if (it == prepared.end()) {
    auto fresh = ScopedProgram::prepare(table[*source], *symbols);
    if (!fresh) return Unexpected(fresh.error().display());
    it = prepared.emplace(key, std::move(*fresh)).first;
  }
  ScopedProgram out = it->second;
  out.offset = *offset;
  out.guard_owner = *guard;
  out.append_push = *push == 0 ? std::nullopt : std::optional<std::uint32_t>(*push - 1);
  if (auto error = out.validate_coordinate(state_count)) return Unexpected(error->display());
  return out;
}

Expected<CompositionSeed, std::string> Decoder::composition(ParserSeed& seed) {
  CompositionSeed out;
  QUENLOR_WIRE_TRY(control, in_.varint());
  QUENLOR_WIRE_TRY(extra_count, in_.varint());
  if (*extra_count > in_.remaining() / 6) return Unexpected(std::string(kCountExceeds));
  Table table = *seed.templates;
  table.push_back(std::make_shared<const CommitTemplateDfas>(seed.completion));
  for (std::uint32_t j = 0; j < *extra_count; ++j) {
    QUENLOR_WIRE_TRY(extra, program(seed.state_count));
    table.push_back(std::make_shared<const CommitTemplateDfas>(std::move(*extra)));
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, ScopedProgram> prepared;
  out.outer_views.reserve(seed.terminal_count);
  for (std::uint32_t t = 0; t < seed.terminal_count; ++t) {
    QUENLOR_WIRE_TRY(outer, view(table, seed.state_count, prepared));
    out.outer_views.push_back(std::move(*outer));
  }
  QUENLOR_WIRE_TRY(r, in_.varint());
  if (*r > in_.remaining() / 5) return Unexpected(std::string(kCountExceeds));
  if (*r < *control) return Unexpected(std::string("composition control offset exceeds inventory"));
  const std::uint64_t coordinate = std::uint64_t{seed.terminal_count} + *r;
  if (coordinate >= 0xFFFFFFFFu) return Unexpected(std::string("scoped terminal coordinate overflow"));
  if (auto fits = validate_dimensions(seed.state_count, coordinate); !fits) return Unexpected(std::move(fits.error()));
  if (!control_certificates_fit(*r, *control, seed.state_count)) {
    return Unexpected(std::string("composition control certificates exceed load budget"));
  }
  out.control_start = *control;
  out.views.reserve(*r);
  for (std::uint32_t i = 0; i < *r; ++i) {
    QUENLOR_WIRE_TRY(next, view(table, seed.state_count, prepared));
    out.views.push_back(std::move(*next));
  }
  QUENLOR_WIRE_TRY(completion, view(table, seed.state_count, prepared));
  out.completion_view = std::move(*completion);
  return out;
}

Expected<TemplateEmbedding, std::string> Decoder::embedding(const ParserSeed& seed) {
  QUENLOR_WIRE_TRY(nullable, in_.flag("invalid embedding nullability flag"));
  QUENLOR_WIRE_TRY(return_pop, in_.varint());
  if (*return_pop != 1 && *return_pop != 2) return Unexpected(std::string("invalid embedding return convention"));
  QUENLOR_WIRE_TRY(count, in_.varint());
  if (*count > in_.remaining()) return Unexpected(std::string(kTruncated));
  if (*count > seed.terminal_count) return Unexpected(std::string("embedding slot inventory exceeds terminals"));
  std::set<std::uint32_t> entries;
  for (std::uint32_t i = 0; i < *count; ++i) {
    QUENLOR_WIRE_TRY(entry, in_.varint());
    if (*entry >= seed.terminal_count || (!entries.empty() && *entry <= *entries.rbegin())) {
      return Unexpected(std::string("invalid or unordered embedding slot"));
    }
    entries.insert(entries.end(), *entry);
  }
  QUENLOR_WIRE_TRY(symbols, in_.varint());
  if (*symbols == 0 || *symbols > seed.state_count) return Unexpected(std::string("invalid FINISH component alphabet"));
  QUENLOR_WIRE_TRY(finish, program(*symbols));
  return TemplateEmbedding::create(*nullable, *return_pop, std::move(entries),
                                   std::make_shared<const CommitTemplateDfas>(std::move(*finish)), *symbols);
}

Expected<std::shared_ptr<const LinkGrammar>, std::string> Decoder::link_grammar(const ParserSeed& seed) {
  QUENLOR_WIRE_TRY(length, in_.varint());
  if (*length > kMaxLinkMetadataBytes) return Unexpected(std::string("template grammar metadata exceeds load budget"));
  if (*length > in_.remaining()) return Unexpected(std::string(kTruncated));
  QUENLOR_WIRE_TRY(bytes, in_.take(*length));
  base::RecordReader record(*bytes);
  QUENLOR_WIRE_TRY(grammar, LinkGrammar::read_record(record));
  if (record.remaining() != 0) return Unexpected(std::string("template grammar metadata has trailing bytes"));
  // The stack effects' reader sorts entry keys and keeps the last of a
  // repeated one; the body keeps the one form its writer gives.
  if (grammar->flat->stack_effects && !std::ranges::equal(grammar->to_record_bytes(), *bytes)) {
    return Unexpected(std::string("template grammar metadata is not in canonical form"));
  }
  if (auto valid = grammar->validate(); !valid) return Unexpected(std::move(valid.error()));
  if (grammar->terminal_count != seed.terminal_count) {
    return Unexpected(std::string("template grammar terminal coordinate mismatch"));
  }
  // Stored stack effects need not match the parser's state coordinate:
  // their consumer checks that before use.
  return std::shared_ptr<const LinkGrammar>(std::make_shared<const LinkGrammar>(std::move(*grammar)));
}

Expected<ParserSeed, std::string> Decoder::body() {
  QUENLOR_WIRE_TRY(magic, in_.take(4));
  if (!std::equal(magic->begin(), magic->end(), compact::kMagic)) {
    return Unexpected(std::string("unsupported template parser format; recompile the pre-release artifact"));
  }
  ParserSeed seed;
  QUENLOR_WIRE_TRY(state_count, in_.varint());
  QUENLOR_WIRE_TRY(terminal_count, in_.varint());
  if (auto fits = validate_dimensions(*state_count, *terminal_count); !fits) {
    return Unexpected(std::move(fits.error()));
  }
  seed.state_count = *state_count;
  seed.terminal_count = *terminal_count;
  QUENLOR_WIRE_TRY(skip, skips(seed.terminal_count));
  seed.skip_terminals = std::move(*skip);
  if (seed.terminal_count >= in_.remaining() / 6) {
    return Unexpected(std::string("compact program inventory exceeds remaining section"));
  }
  Programs templates;
  templates.reserve(seed.terminal_count);
  for (std::uint32_t t = 0; t < seed.terminal_count; ++t) {
    QUENLOR_WIRE_TRY(next, program(seed.state_count));
    templates.push_back(std::make_shared<const CommitTemplateDfas>(std::move(*next)));
  }
  seed.templates = std::move(templates);
  QUENLOR_WIRE_TRY(completion, program(seed.state_count));
  seed.completion = std::move(*completion);
  QUENLOR_WIRE_TRY(composed, in_.flag("invalid composition flag"));
  if (*composed) {
    QUENLOR_WIRE_TRY(composition_seed, composition(seed));
    seed.composition = std::move(*composition_seed);
  }
  QUENLOR_WIRE_TRY(embedded, in_.flag("invalid embedding flag"));
  if (*embedded) {
    QUENLOR_WIRE_TRY(relation, embedding(seed));
    seed.embedding = std::move(*relation);
  }
  QUENLOR_WIRE_TRY(linked, in_.flag("invalid template grammar metadata flag"));
  if (*linked) {
    QUENLOR_WIRE_TRY(grammar, link_grammar(seed));
    seed.link_grammar = std::move(*grammar);
  }
  if (in_.remaining() != 0) return Unexpected(std::string("trailing compact parser bytes"));
  return seed;
}

#undef QUENLOR_WIRE_TRY

}  // namespace

Expected<void, std::string> validate_dimensions(std::uint32_t state_count, std::uint64_t terminal_count) {
  if (state_count == 0 || state_count > kMaxStateCount) {
    return Unexpected(std::string("invalid template parser stack alphabet size"));
  }
  const std::uint64_t per_state = 16 * (terminal_count / 64) + 80;
  if (per_state > kMaxDerivedCertificateBytes / state_count) {
    return Unexpected(std::string("template parser derived certificates exceed the artifact load budget"));
  }
  return {};
}

bool control_certificates_fit(std::uint64_t views, std::uint64_t control_start, std::uint64_t state_count) {
  if (views < control_start || state_count == 0) return true;
  const std::uint64_t controls = views - control_start;
  if (controls > (kMaxDerivedCertificateBytes - 24) / 4) return false;
  return (4 * controls + 24) <= kMaxDerivedCertificateBytes / state_count;
}

ProgramBudget ProgramBudget::read() {
  return {template_artifact_max_states(kMaxDecodedStates), template_artifact_max_edges(kMaxDecodedEdges)};
}

namespace compact {

Expected<std::uint32_t, std::string> Input::varint() {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= bytes_.size()) return Unexpected(std::string(kTruncated));
    const std::uint8_t byte = bytes_[pos_++];
    if (i == 4 && byte > 0x0F) return Unexpected(std::string("template varint overflows u32"));
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (i > 0 && byte == 0) return Unexpected(std::string("noncanonical template varint"));
      return value;
    }
  }
  // Unreachable: the fifth byte is at most 0x0F, so it ends the varint.
  return Unexpected(std::string("template varint overflows u32"));
}

Expected<bool, std::string> Input::flag(const char* message) {
  auto value = varint();
  if (!value) return Unexpected(std::move(value.error()));
  if (*value > 1) return Unexpected(std::string(message));
  return *value == 1;
}

Expected<std::span<const std::uint8_t>, std::string> Input::take(std::size_t n) {
  if (n > remaining()) return Unexpected(std::string(kTruncated));
  const auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

namespace {

void write_body(Output& out, const TemplateParser& parser,
                std::span<const std::shared_ptr<const CommitTemplateDfas>> templates, const LinkGrammar* link_grammar,
                EncodedTotals& sums) {
  QUENLOR_INVARIANT(templates.size() == parser.terminal_count,
                    "template parser wire needs one program per terminal");
  QUENLOR_INVARIANT(parser.completion_template != nullptr, "template parser has a completion program");
  sums = {};
  out.varint(parser.state_count);
  out.varint(parser.terminal_count);
  out.count(parser.skip_terminals.size());
  std::optional<std::uint32_t> previous;
  for (const std::uint32_t skip : parser.skip_terminals) {
    out.varint(previous ? skip - *previous : skip);
    previous = skip;
  }
  for (const auto& program : templates) {
    QUENLOR_INVARIANT(program != nullptr, "every terminal has an explicit template");
    out.program(*program, parser.state_count);
  }
  out.program(*parser.completion_template, parser.state_count);
  out.flag(parser.composition != nullptr);
  if (parser.composition) write_composition(out, parser, *parser.composition, templates, sums);
  out.flag(parser.embedding != nullptr);
  if (const TemplateEmbedding* embedding = parser.embedding.get()) {
    out.flag(embedding->nullable);
    out.varint(embedding->return_pop);
    out.count(embedding->entries.size());
    for (const std::uint32_t entry : embedding->entries) out.varint(entry);
    out.varint(embedding->finish_view.symbols);
    out.program(*embedding->finish, embedding->finish_view.symbols);
  }
  out.flag(link_grammar != nullptr);
  if (link_grammar != nullptr) {
    QUENLOR_INVARIANT(link_grammar->flat != nullptr, "composition grammar metadata serializes");
    if (!out.writes()) {
      sums.link_bytes = link_grammar->record_size();
      return;
    }
    const Bytes record = link_grammar->to_record_bytes();
    sums.link_bytes = record.size();
    out.count(record.size());
    out.bytes(record);
  }
}

}  // namespace

Bytes encode(const TemplateParser& parser, std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
             const LinkGrammar* link_grammar, EncodedTotals* totals) {
  EncodedTotals local;
  Bytes bytes(kMagic, kMagic + 4);
  Output out(&bytes, totals != nullptr ? *totals : local);
  write_body(out, parser, templates, link_grammar, totals != nullptr ? *totals : local);
  return bytes;
}

EncodedTotals count(const TemplateParser& parser, std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                    const LinkGrammar* link_grammar) {
  EncodedTotals totals;
  Output out(nullptr, totals);
  write_body(out, parser, templates, link_grammar, totals);
  return totals;
}

void count_program(const CommitTemplateDfas& program, EncodedTotals& totals) {
  for (const finite_automata::DFA* dfa : {&program.pop, &program.read, &program.push}) {
    totals.states += dfa->states.size();
    for (const finite_automata::DFAState& state : dfa->states) totals.edges += state.transitions.size();
  }
}

Expected<ParserSeed, std::string> decode(std::span<const std::uint8_t> bytes, const ProgramBudget& budget) {
  return Decoder(bytes, budget).body();
}

}  // namespace compact

}  // namespace quenlor::runtime::parser_backend::wire

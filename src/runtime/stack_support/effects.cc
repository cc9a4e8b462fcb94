#include "runtime/stack_support/effects.h"

#include <algorithm>
#include <set>
#include <utility>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/parser_dwa/templates/native_index.h"

namespace quenlor::compiler::boundary_stack_support {

namespace {

constexpr const char* kInvalid = "invalid compiler stack-effect metadata";
constexpr const char* kBound = "stack effect coordinate or resource bound";
constexpr std::uint32_t kTopBit = 0x80000000u;

bool effect_in_bounds(const Effect& e, std::uint32_t states) {
  if (e.source >= states || e.pop > kMaxEffectPop || e.pushes.size() > kMaxEffectPushes) return false;
  return std::all_of(e.pushes.begin(), e.pushes.end(), [&](std::uint32_t p) { return p < states; });
}

std::size_t effect_size(const Effect& e) { return 20 + 4 * e.pushes.size(); }

void write_effect(const Effect& e, base::RecordWriter& out) {
  out.u32(e.source);
  out.u64(e.pop);
  out.u32s(e.pushes);
}

Expected<Effect, std::string> read_effect(base::RecordReader& in) {
  Effect e;
  auto source = in.u32();
  if (!source) return Unexpected(std::move(source.error()));
  auto pop = in.u64();
  if (!pop) return Unexpected(std::move(pop.error()));
  auto pushes = in.u32s();
  if (!pushes) return Unexpected(std::move(pushes.error()));
  e.source = *source;
  e.pop = *pop;
  e.pushes.assign(pushes->begin(), pushes->end());
  return e;
}

Expected<std::vector<Effect>, std::string> read_effects(base::RecordReader& in) {
  auto count = in.count(20);
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<Effect> out;
  out.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto e = read_effect(in);
    if (!e) return Unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

void write_effects(std::span<const Effect> effects, base::RecordWriter& out) {
  out.u64(effects.size());
  for (const Effect& e : effects) write_effect(e, out);
}

Expected<CompilerEffects, std::string> checked(CompilerEffects effects) {
  if (auto valid = effects.validate(); !valid) return Unexpected(std::move(valid.error()));
  return effects;
}

using Pair = std::pair<std::uint64_t, std::vector<std::uint32_t>>;

}  // namespace

EntryEffects::EntryEffects(const Lists& lists) {
  std::size_t total = 0;
  for (const auto& [terminal, list] : lists) total += list.size();
  terminals_.reserve(lists.size());
  ends_.reserve(lists.size());
  effects_.reserve(total);
  for (const auto& [terminal, list] : lists) {
    terminals_.push_back(terminal);
    effects_.insert(effects_.end(), list.begin(), list.end());
    ends_.push_back(effects_.size());
  }
}

EntryEffects EntryEffects::group(std::vector<std::uint32_t> terminals,
                                 std::vector<std::pair<std::uint32_t, Effect>> moves) {
  for (const auto& move : moves) terminals.push_back(move.first);
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  std::stable_sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EntryEffects out;
  out.terminals_ = std::move(terminals);
  out.ends_.reserve(out.terminals_.size());
  out.effects_.reserve(moves.size());
  std::size_t next = 0;
  for (const std::uint32_t t : out.terminals_) {
    for (; next < moves.size() && moves[next].first == t; ++next) out.effects_.push_back(std::move(moves[next].second));
    out.ends_.push_back(out.effects_.size());
  }
  return out;
}

EntryEffects::List EntryEffects::list(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return List(effects_).subspan(begin, ends_[i] - begin);
}

std::optional<EntryEffects::List> EntryEffects::find(std::uint32_t terminal) const {
  const auto at = std::lower_bound(terminals_.begin(), terminals_.end(), terminal);
  if (at == terminals_.end() || *at != terminal) return std::nullopt;
  return list(static_cast<std::size_t>(at - terminals_.begin()));
}

std::size_t EntryEffects::owned_bytes() const {
  return sizeof(std::uint32_t) * terminals_.capacity() + sizeof(std::size_t) * ends_.capacity() +
         sizeof(Effect) * effects_.capacity();
}

Expected<void, std::string> CompilerEffects::validate() const {
  const auto invalid = [] { return Unexpected(std::string(kInvalid)); };
  if (entries.all_effects().size() > kMaxEffects) return invalid();
  if (states < 1 || states > kMaxEffectStates || effects.size() > kMaxEffects) return invalid();
  for (const Effect& e : effects) {
    if (!effect_in_bounds(e, states)) return invalid();
  }
  if (accepting.size() > states) return invalid();
  for (const std::uint32_t a : accepting) {
    if (a >= states) return invalid();
  }
  for (const auto& [terminal, list] : entries) {
    if (terminal >= terminals) return invalid();
    for (const Effect& e : list) {
      if (!effect_in_bounds(e, states) || e.pop > 1 || e.pushes.size() != 1) return invalid();
    }
  }
  return {};
}

Expected<CompilerEffects, std::string> CompilerEffects::from_index(
    const parser_dwa::templates::NativeTableIndex& index) {
  const glr::GLRTable& table = index.table();
  if (!table.control_terminals.empty()) return Unexpected(std::string("unmapped in-table control terminals"));
  CompilerEffects out;
  // Ascending, as the lookups below need.
  std::vector<std::uint32_t> entry_terminals(index.classic_terminals().begin(), index.classic_terminals().end());
  std::vector<std::pair<std::uint32_t, Effect>> entry_moves;
  const std::size_t rows = std::max(table.action.size(), table.goto_.size());
  std::vector<Pair> pairs;  // reused row to row
  for (std::size_t row = 0; row < rows; ++row) {
    const auto L = static_cast<std::uint32_t>(row);
    const bool in_states = L < table.num_states;
    pairs.clear();
    auto shift = [&](std::uint32_t terminal, const glr::ShiftTarget& s) {
      pairs.push_back({s.replace ? 1u : 0u, {s.target}});
      if (s.replace && table.forwarded_shifts.contains({L, terminal})) pairs.push_back({0u, {s.target}});
      if (!in_states) return;
      if (std::binary_search(entry_terminals.begin(), entry_terminals.end(), terminal)) {
        entry_moves.push_back({terminal, Effect{L, s.replace ? 1u : 0u, {s.target}}});
      }
    };
    if (row < table.action.size()) {
      for (const auto [terminal, action] : table.action[row]) {
        switch (action->kind()) {
          case glr::Action::kShift: {
            const auto& s = *action->as<glr::action::Shift>();
            shift(terminal, glr::ShiftTarget{s.target, s.replace});
            break;
          }
          case glr::Action::kSplit: {
            const auto& s = *action->as<glr::action::Split>();
            if (s.shift) shift(terminal, *s.shift);
            if (s.accept && terminal == glr::kEndOfInput && in_states) out.accepting.push_back(L);
            break;
          }
          case glr::Action::kStackShifts:
            for (const auto& s : action->as<glr::action::StackShifts>()->shifts) pairs.push_back({s.pop, s.pushes});
            break;
          case glr::Action::kGuardedStackShifts:
            for (const auto& s : action->as<glr::action::GuardedStackShifts>()->shifts) {
              pairs.push_back({s.pop, s.pushes});
            }
            break;
          case glr::Action::kReplaceShifts:
            for (const std::uint32_t t : action->as<glr::action::ReplaceShifts>()->list()) pairs.push_back({1u, {t}});
            break;
          case glr::Action::kAccept:
            if (terminal == glr::kEndOfInput && in_states) out.accepting.push_back(L);
            break;
          case glr::Action::kReduce:
          case glr::Action::kSkip:
            break;
        }
      }
    }
    if (row < table.goto_.size()) {
      for (const auto& [nt, go] : table.goto_[row]) pairs.push_back({go.replace ? 1u : 0u, {go.target}});
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    if (pairs.empty()) continue;
    if (!in_states) return Unexpected(std::string(kBound));
    for (const auto& [pop, pushes] : pairs) {
      if (pop > kMaxEffectPop || pushes.size() > kMaxEffectPushes) return Unexpected(std::string(kBound));
      for (const std::uint32_t p : pushes) {
        if (p >= table.num_states) return Unexpected(std::string(kBound));
      }
    }
    if (out.effects.size() + pairs.size() > kMaxEffects) return Unexpected(std::string(kBound));
    for (const auto& [pop, pushes] : pairs) out.effects.push_back(Effect{L, pop, Effect::Pushes(pushes.begin(), pushes.end())});
  }
  out.entries = EntryEffects::group(std::move(entry_terminals), std::move(entry_moves));
  out.states = table.num_states;
  out.terminals = table.num_terminals;
  return checked(std::move(out));
}

Expected<CompilerEffects, std::string> CompilerEffects::from_regular_programs(
    std::span<const std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> programs,
    const finite_automata::DFA& completion, std::uint32_t stack_symbols) {
  using parser_dwa::templates::kAnyStateLabel;
  CompilerEffects out;
  out.terminals = static_cast<std::uint32_t>(programs.size());
  out.states = stack_symbols;
  std::vector<std::uint32_t> entry_terminals;
  std::vector<std::pair<std::uint32_t, Effect>> entry_moves;
  for (std::uint32_t t = 0; t < programs.size(); ++t) {
    if (programs[t] == nullptr) return Unexpected(std::string("missing regular effect program"));
    const auto& program = *programs[t];
    std::vector<Effect> recorded;
    if (program.pop.start_state < program.pop.states.size()) {
      for (const auto& [label, v] : program.pop.states[program.pop.start_state].transitions) {
        const auto s = static_cast<std::uint32_t>(label);
        if (s >= kTopBit || label == kAnyStateLabel) return Unexpected(std::string("nonliteral regular POP effect"));
        const std::optional<std::uint32_t> w = v < program.pop_to_push.size() ? program.pop_to_push[v] : std::nullopt;
        if (!w || *w >= program.push.states.size()) {
          return Unexpected(std::string("regular effect lacks its PUSH phase"));
        }
        for (const auto& [c, x] : program.push.states[*w].transitions) {
          const bool unit = (static_cast<std::uint32_t>(c) & kTopBit) != 0 && x < program.push.states.size() &&
                            program.push.states[x].is_accepting && program.push.states[x].transitions.empty();
          if (!unit) return Unexpected(std::string("nonunit regular PUSH effect"));
          recorded.push_back(Effect{s, 1, {static_cast<std::uint32_t>(c) & ~kTopBit}});
        }
      }
    }
    out.effects.insert(out.effects.end(), recorded.begin(), recorded.end());
    entry_terminals.push_back(t);
    for (Effect& e : recorded) entry_moves.push_back({t, std::move(e)});
  }
  out.entries = EntryEffects::group(std::move(entry_terminals), std::move(entry_moves));
  std::sort(out.effects.begin(), out.effects.end());
  out.effects.erase(std::unique(out.effects.begin(), out.effects.end()), out.effects.end());
  if (completion.start_state < completion.states.size()) {
    for (const auto& [label, target] : completion.states[completion.start_state].transitions) {
      if (target < completion.states.size() && completion.states[target].is_accepting) {
        out.accepting.push_back(static_cast<std::uint32_t>(label));
      }
    }
    // Labels read as u32: a PUSH label (negative as a signed label) sorts last.
    std::sort(out.accepting.begin(), out.accepting.end());
  }
  return checked(std::move(out));
}

namespace {

Effect shifted(const Effect& e, std::uint32_t offset) {
  Effect out = e;
  out.source += offset;
  for (std::uint32_t& state : out.pushes) state += offset;
  return out;
}

}  // namespace

Expected<CompilerEffects, std::string> CompilerEffects::compose(std::span<const CompilerEffects* const> parts,
                                                                std::span<const std::uint32_t> state_offsets,
                                                                std::span<const std::uint32_t> terminal_offsets,
                                                                std::span<const EffectLink> links,
                                                                std::uint32_t state_count,
                                                                std::uint32_t terminal_count) {
  const std::size_t n = parts.size();
  if (n == 0 || state_offsets.size() != n || terminal_offsets.size() != n || state_offsets[0] != 0 ||
      terminal_offsets[0] != 0) {
    return Unexpected(std::string("invalid effect layout"));
  }
  constexpr std::uint64_t kU32 = 0xFFFFFFFFu;
  CompilerEffects out;
  std::vector<std::uint32_t> entry_terminals;
  std::vector<std::pair<std::uint32_t, Effect>> entry_moves;
  for (std::size_t i = 0; i < n; ++i) {
    const CompilerEffects& part = *parts[i];
    if (auto valid = part.validate(); !valid) return Unexpected(std::move(valid.error()));
    const std::uint64_t state_end = std::uint64_t{state_offsets[i]} + part.states;
    const std::uint64_t terminal_end = std::uint64_t{terminal_offsets[i]} + part.terminals;
    const std::uint64_t next_state = i + 1 < n ? state_offsets[i + 1] : state_count;
    const std::uint64_t next_terminal = i + 1 < n ? terminal_offsets[i + 1] : terminal_count;
    if (state_end > kU32 || state_end != next_state || terminal_end > kU32 || terminal_end != next_terminal) {
      return Unexpected(std::string("incomplete compiler effect coordinate"));
    }
    std::vector<Effect> own;
    const std::vector<Effect>* sorted = &part.effects;
    if (!std::is_sorted(part.effects.begin(), part.effects.end())) {
      own = part.effects;
      std::sort(own.begin(), own.end());
      sorted = &own;
    }
    // The parts' ranges follow each other, so the shifted lists stay sorted.
    for (std::size_t k = 0; k < sorted->size(); ++k) {
      if (k > 0 && (*sorted)[k] == (*sorted)[k - 1]) continue;
      out.effects.push_back(shifted((*sorted)[k], state_offsets[i]));
    }
    // The terminal ranges tile, so no two parts name one entry terminal.
    for (const auto& [terminal, list] : part.entries) {
      entry_terminals.push_back(terminal + terminal_offsets[i]);
      for (const Effect& e : list) entry_moves.push_back({terminal + terminal_offsets[i], shifted(e, state_offsets[i])});
    }
  }
  std::set<Effect> added;
  std::vector<std::uint32_t> calls;
  for (const EffectLink& link : links) {
    if (link.parent >= n) return Unexpected(std::string("invalid effect parent"));
    if (link.child >= n) return Unexpected(std::string("invalid effect child"));
    const CompilerEffects& parent = *parts[link.parent];
    const CompilerEffects& child = *parts[link.child];
    if (link.child_start >= child.states) return Unexpected(std::string("invalid effect child start"));
    const auto call = parent.entries.find(link.terminal);
    if (!call) return Unexpected(std::string("uncertified compiler CALL effect"));
    const std::uint32_t p = state_offsets[link.parent], c = state_offsets[link.child];
    // The parent's shift target stays below as the return state; the
    // child's start goes on top.
    for (const Effect& e : *call) {
      added.insert(Effect{p + e.source, e.pop, {p + e.pushes[0], c + link.child_start}});
    }
    for (const std::uint32_t a : child.accepting) added.insert(Effect{c + a, link.return_pop, {}});
    if (link.child_nullable) added.insert(Effect{c + link.child_start, 1, {}});
    calls.push_back(terminal_offsets[link.parent] + link.terminal);
  }
  // Call terminals stop being entries.
  std::sort(calls.begin(), calls.end());
  const auto is_call = [&](std::uint32_t t) { return std::binary_search(calls.begin(), calls.end(), t); };
  std::erase_if(entry_terminals, is_call);
  std::erase_if(entry_moves, [&](const auto& move) { return is_call(move.first); });
  out.entries = EntryEffects::group(std::move(entry_terminals), std::move(entry_moves));
  if (!added.empty()) {
    out.effects.insert(out.effects.end(), added.begin(), added.end());
    std::sort(out.effects.begin(), out.effects.end());
    out.effects.erase(std::unique(out.effects.begin(), out.effects.end()), out.effects.end());
  }
  out.accepting = parts[0]->accepting;
  out.states = state_count;
  out.terminals = terminal_count;
  return checked(std::move(out));
}

std::size_t CompilerEffects::record_size() const {
  std::size_t size = 4 + 4 + 8 + 8 + 8 + 4 * accepting.size();
  for (const Effect& e : effects) size += effect_size(e);
  for (const auto& [terminal, list] : entries) {
    size += 4 + 8;
    for (const Effect& e : list) size += effect_size(e);
  }
  return size;
}

void CompilerEffects::write_record(base::RecordWriter& out) const {
  out.u32(states);
  out.u32(terminals);
  write_effects(effects, out);
  out.u64(entries.size());
  for (const auto& [terminal, list] : entries) {
    out.u32(terminal);
    write_effects(list, out);
  }
  out.u32s(accepting);
}

Expected<CompilerEffects, std::string> CompilerEffects::read_record(base::RecordReader& in) {
  CompilerEffects out;
  auto states = in.u32();
  if (!states) return Unexpected(std::move(states.error()));
  auto terminals = in.u32();
  if (!terminals) return Unexpected(std::move(terminals.error()));
  out.states = *states;
  out.terminals = *terminals;
  auto effects = read_effects(in);
  if (!effects) return Unexpected(std::move(effects.error()));
  out.effects = std::move(*effects);
  auto keys = in.count(12);
  if (!keys) return Unexpected(std::move(keys.error()));
  EntryEffects::Lists entries;
  for (std::uint64_t i = 0; i < *keys; ++i) {
    auto key = in.u32();
    if (!key) return Unexpected(std::move(key.error()));
    auto list = read_effects(in);
    if (!list) return Unexpected(std::move(list.error()));
    entries[*key] = std::move(*list);
  }
  out.entries = EntryEffects(entries);
  auto accepting = in.u32s();
  if (!accepting) return Unexpected(std::move(accepting.error()));
  out.accepting = std::move(*accepting);
  return out;
}

std::size_t optional_effects_record_size(const CompilerEffects* effects) {
  return 1 + (effects != nullptr ? effects->record_size() : 0);
}

void write_optional_effects_record(const CompilerEffects* effects, base::RecordWriter& out) {
  out.u8(effects != nullptr ? 1 : 0);
  if (effects != nullptr) effects->write_record(out);
}

Expected<std::optional<CompilerEffects>, std::string> read_optional_effects_record(base::RecordReader& in) {
  auto flag = in.u8();
  if (!flag) return Unexpected(std::move(flag.error()));
  if (*flag == 0) return std::optional<CompilerEffects>();
  if (*flag != 1) return Unexpected(std::string("invalid compiler stack-effect option byte"));
  auto effects = CompilerEffects::read_record(in);
  if (!effects) return Unexpected(std::move(effects.error()));
  return std::optional<CompilerEffects>(std::move(*effects));
}

}  // namespace quenlor::compiler::boundary_stack_support

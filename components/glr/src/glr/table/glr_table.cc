// The table record: structural validation, the ambiguity test, default-row
// compression and the plain record form.
//
// Validation guards what the optimisation passes must keep (row counts equal
// to num_states, every named state in range); a violation ends the compile.
// The plain form writes the 14 stored fields in declaration order and reads
// them back with the derived per-state lookups left empty.
#include "quenlor/glr/table/glr_table.h"

#include <algorithm>

#include "glr/table/per_row.h"
#include "glr/table/record_io.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using record_io::RecordError;

[[noreturn]] void fail_target(const std::string& label, std::uint32_t state, const char* key_kind, std::uint32_t key,
                              const std::string& what, std::uint32_t target, std::uint32_t num_states) {
  fail_internal_invariant(label + ": state " + std::to_string(state) + " " + key_kind + " " + std::to_string(key) +
                          " has invalid " + what + " target " + std::to_string(target) +
                          " >= num_states " + std::to_string(num_states));
}

void validate_action(const std::string& label, std::uint32_t s, std::uint32_t t, const Action& a, std::uint32_t n) {
  auto check = [&](std::uint32_t x, const std::string& what) {
    if (x >= n) fail_target(label, s, "terminal", t, what, x, n);
  };
  switch (a.kind()) {
    case Action::kShift:
      check(a.as<action::Shift>()->target, "Action::Shift");
      return;
    case Action::kStackShifts: {
      const auto& shifts = a.as<action::StackShifts>()->shifts;
      for (std::size_t i = 0; i < shifts.size(); ++i) {
        for (std::size_t j = 0; j < shifts[i].pushes.size(); ++j) {
          check(shifts[i].pushes[j], "Action::StackShifts[" + std::to_string(i) + "].pushes[" + std::to_string(j) + "]");
        }
      }
      return;
    }
    case Action::kGuardedStackShifts: {
      const auto& shifts = a.as<action::GuardedStackShifts>()->shifts;
      for (std::size_t i = 0; i < shifts.size(); ++i) {
        for (std::size_t g = 0; g < shifts[i].guards.size(); ++g) {
          const auto& states = shifts[i].guards[g].states;
          for (std::size_t k = 0; k < states.size(); ++k) {
            check(states[k], "Action::GuardedStackShifts[" + std::to_string(i) + "].guards[" + std::to_string(g) +
                                 "].states[" + std::to_string(k) + "]");
          }
        }
        for (std::size_t j = 0; j < shifts[i].pushes.size(); ++j) {
          check(shifts[i].pushes[j],
                "Action::GuardedStackShifts[" + std::to_string(i) + "].pushes[" + std::to_string(j) + "]");
        }
      }
      return;
    }
    case Action::kSplit:
      if (const auto& shift = a.as<action::Split>()->shift) check(shift->target, "Action::Split.shift");
      return;
    case Action::kReplaceShifts: {
      const auto& list = a.as<action::ReplaceShifts>()->list();
      for (std::size_t i = 0; i < list.size(); ++i) check(list[i], "Action::ReplaceShifts[" + std::to_string(i) + "]");
      return;
    }
    default:
      return;
  }
}

template <typename T>
T take_nested(Expected<T, std::string> value) {
  if (!value) throw RecordError{std::move(value.error())};
  return std::move(*value);
}

}  // namespace

namespace record_io {

void write_rule(base::RecordWriter& out, const grammar::Rule& rule) {
  out.u32(rule.lhs);
  out.u64(rule.rhs.size());
  for (const grammar::Symbol& s : rule.rhs) {
    out.u32(static_cast<std::uint32_t>(s.kind));
    out.u32(s.id);
  }
}

grammar::Rule read_rule(base::RecordReader& in) {
  grammar::Rule rule;
  rule.lhs = record_io::read_u32(in);
  const std::uint64_t count = record_io::read_u64(in);
  record_io::reserve_bounded(rule.rhs, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t kind = record_io::read_variant(in, 2);
    const std::uint32_t id = record_io::read_u32(in);
    rule.rhs.push_back(kind == 0 ? grammar::Symbol::terminal(id) : grammar::Symbol::nonterminal(id));
  }
  return rule;
}

void write_table_tail(base::RecordWriter& out, const GLRTable& t) {
  out.u64(t.forwarded_shifts.size());
  for (const auto& [state, terminal] : t.forwarded_shifts) {
    out.u32(state);
    out.u32(terminal);
  }
  out.u64(t.control_terminals.size());
  for (std::uint32_t c : t.control_terminals) out.u32(c);
  out.u64(t.skip_terminals.size());
  for (std::uint32_t c : t.skip_terminals) out.u32(c);
  out.u64(t.direct_regular_wide_frontiers.size());
  for (const auto& d : t.direct_regular_wide_frontiers) {
    out.u32(d.source_state);
    out.u32(d.terminal);
    write_u32_list(out, d.target_states);
  }
}

void read_table_tail(base::RecordReader& in, GLRTable& t) {
  std::uint64_t count = read_u64(in);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t state = read_u32(in);
    t.forwarded_shifts.insert({state, read_u32(in)});
  }
  count = read_u64(in);
  for (std::uint64_t i = 0; i < count; ++i) t.control_terminals.insert(read_u32(in));
  count = read_u64(in);
  for (std::uint64_t i = 0; i < count; ++i) t.skip_terminals.insert(read_u32(in));
  count = read_u64(in);
  reserve_bounded(t.direct_regular_wide_frontiers, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    DirectRegularWideFrontierDescriptor d;
    d.source_state = read_u32(in);
    d.terminal = read_u32(in);
    d.target_states = read_u32_list(in);
    t.direct_regular_wide_frontiers.push_back(std::move(d));
  }
}

}  // namespace record_io

const char* construction_name(GlrTableConstruction construction) {
  switch (construction) {
    case GlrTableConstruction::LegacyRowBisim:
      return "LegacyRowBisim";
    case GlrTableConstruction::Lalr:
      return "Lalr";
    case GlrTableConstruction::ExperimentalCoreMerged:
      return "ExperimentalCoreMerged";
  }
  return "";
}

void GLRTable::validate_structure(const std::string& label) const {
  const std::string n = std::to_string(num_states);
  if (action.size() != num_states) {
    fail_internal_invariant(label + ": action row count " + std::to_string(action.size()) +
                            " does not match num_states " + n);
  }
  if (goto_.size() != num_states) {
    fail_internal_invariant(label + ": goto row count " + std::to_string(goto_.size()) +
                            " does not match num_states " + n);
  }
  if (!advance.empty() && advance.size() != num_states) {
    fail_internal_invariant(label + ": advance row count " + std::to_string(advance.size()) +
                            " does not match num_states " + n);
  }
  for (std::uint32_t s = 0; s < num_states; ++s) {
    for (auto [t, a] : action[s]) validate_action(label, s, t, *a, num_states);
  }
  for (std::uint32_t s = 0; s < num_states; ++s) {
    for (const auto& [nt, g] : goto_[s]) {
      if (g.target >= num_states) fail_target(label, s, "nonterminal", nt, "goto", g.target, num_states);
    }
  }
  for (const auto& [state, terminal] : forwarded_shifts) {
    if (state >= num_states) {
      fail_internal_invariant(label + ": forwarded_shifts has invalid state " + std::to_string(state) +
                              " for terminal " + std::to_string(terminal) + " >= num_states " + n);
    }
  }
}

std::optional<std::map<std::uint32_t, std::set<std::uint32_t>>> guarded_stack_shift_constraints(
    const std::vector<StackShiftGuard>& guards) {
  std::map<std::uint32_t, std::set<std::uint32_t>> by_depth;
  for (const StackShiftGuard& guard : guards) {
    std::set<std::uint32_t> states(guard.states.begin(), guard.states.end());
    if (states.empty()) return std::nullopt;
    auto [it, inserted] = by_depth.try_emplace(guard.pop, states);
    if (inserted) continue;
    std::set<std::uint32_t> kept;
    for (std::uint32_t x : it->second) {
      if (states.count(x)) kept.insert(x);
    }
    if (kept.empty()) return std::nullopt;
    it->second = std::move(kept);
  }
  return by_depth;
}

std::optional<ActionAmbiguity> action_ambiguity(const Action& a) {
  switch (a.kind()) {
    case Action::kSplit: {
      const auto& split = *a.as<action::Split>();
      const std::size_t count = split.reduces.size() + (split.shift ? 1 : 0) + (split.accept ? 1 : 0);
      if (count >= 2) return ActionAmbiguity{AmbiguityKind::SplitCell, count};
      return std::nullopt;
    }
    case Action::kStackShifts: {
      const std::size_t n = a.as<action::StackShifts>()->shifts.size();
      if (n >= 2) return ActionAmbiguity{AmbiguityKind::SeveralStackShifts, n};
      return std::nullopt;
    }
    case Action::kGuardedStackShifts: {
      const auto& shifts = a.as<action::GuardedStackShifts>()->shifts;
      for (std::size_t i = 0; i < shifts.size(); ++i) {
        for (std::size_t j = i + 1; j < shifts.size(); ++j) {
          const auto ci = guarded_stack_shift_constraints(shifts[i].guards);
          const auto cj = guarded_stack_shift_constraints(shifts[j].guards);
          if (!ci || !cj) continue;
          bool disjoint_somewhere = false;
          for (const auto& [depth, states] : *ci) {
            auto other = cj->find(depth);
            if (other == cj->end()) continue;
            const bool disjoint = std::none_of(states.begin(), states.end(),
                                               [&](std::uint32_t x) { return other->second.count(x) != 0; });
            if (disjoint) {
              disjoint_somewhere = true;
              break;
            }
          }
          if (!disjoint_somewhere) return ActionAmbiguity{AmbiguityKind::OverlappingGuardedStackShifts, shifts.size()};
        }
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool GLRTable::has_ambiguity() const {
  for (const ActionRow& row : action) {
    for (auto [t, a] : row) {
      if (action_ambiguity(*a)) return true;
    }
  }
  return false;
}


void GLRTable::compress_default_action_rows() {
  const std::uint32_t n = num_terminals;
  for_each_row(action.size(), [&](std::size_t i) { action[i].compress_default(n); });
}

void GLRTable::write_plain(base::RecordWriter& out) const {
  write_action_rows(out, action);
  write_goto_rows(out, goto_);
  out.u32(num_states);
  out.u32(num_terminals);
  out.u32(num_rules);
  out.u64(rules.size());
  for (const grammar::Rule& rule : rules) record_io::write_rule(out, rule);
  out.u64(nonterminal_display_names.size());
  for (const std::string& name : nonterminal_display_names) record_io::write_string(out, name);
  out.u32(static_cast<std::uint32_t>(construction));
  out.u32(static_cast<std::uint32_t>(admission_policy));
  out.u64(advance.size());
  for (const base::BitSet& row : advance) row.write_record(out);
  record_io::write_table_tail(out, *this);
}

std::vector<std::uint8_t> GLRTable::to_plain_bytes() const {
  std::vector<std::uint8_t> bytes;
  base::RecordWriter out(bytes);
  write_plain(out);
  return bytes;
}

Expected<GLRTable, std::string> GLRTable::read_plain(base::RecordReader& in) {
  return record_io::catch_record_error([&] {
    GLRTable table;
    table.action = take_nested(read_action_rows(in));
    table.goto_ = take_nested(read_goto_rows(in));
    table.num_states = record_io::read_u32(in);
    table.num_terminals = record_io::read_u32(in);
    table.num_rules = record_io::read_u32(in);
    table.rules = record_io::read_counted(in, record_io::read_rule);
    table.nonterminal_display_names = record_io::read_counted(in, record_io::read_string);
    table.construction = static_cast<GlrTableConstruction>(record_io::read_variant(in, 3));
    table.admission_policy = static_cast<AdmissionPolicy>(record_io::read_variant(in, 2));
    table.advance = record_io::read_counted(
        in, [&](base::RecordReader& r) { return take_nested(base::BitSet::read_record(r)); });
    record_io::read_table_tail(in, table);
    return table;
  });
}

GLRTable::GLRTable(const GLRTable&) = default;
GLRTable::GLRTable(GLRTable&&) noexcept = default;
GLRTable& GLRTable::operator=(const GLRTable&) = default;
GLRTable& GLRTable::operator=(GLRTable&&) noexcept = default;
GLRTable::~GLRTable() = default;

std::uint64_t GLRTable::identity() const {
  static std::atomic<std::uint64_t> next{1};
  std::uint64_t id = identity_.id.load(std::memory_order_acquire);
  if (id != 0) return id;
  const std::uint64_t fresh = next.fetch_add(1, std::memory_order_relaxed);
  // Of two threads asking at once, the first to store wins.
  return identity_.id.compare_exchange_strong(id, fresh, std::memory_order_acq_rel) ? fresh : id;
}
// Vectors of tables move them when they grow, instead of copying.
static_assert(std::is_nothrow_move_constructible_v<GLRTable>);

}  // namespace quenlor::glr

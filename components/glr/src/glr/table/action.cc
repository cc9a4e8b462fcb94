// Parse-table cells: hashing, debug text and the record form.
//
// The record form is an enum: the u32 variant index followed by the payload in
// field order (lists as a u64 count and their elements, bools as one byte,
// optionals as a 0/1 tag byte then the value). Size, writer and reader walk
// the same layout, so `encoded_size` always equals the written length.
#include "quenlor/glr/table/action.h"

#include <string>

#include "glr/table/record_io.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::glr {
namespace {

std::uint64_t hash_u32s(std::uint64_t h, const std::vector<std::uint32_t>& values) {
  h = mix(h, values.size());
  for (std::uint32_t v : values) h = mix(h, v);
  return h;
}

void write_stack_shift_body(base::RecordWriter& out, std::uint32_t pop, const std::vector<std::uint32_t>& pushes) {
  out.u32(pop);
  record_io::write_u32_list(out, pushes);
}

}  // namespace

std::string invalid_value_message(std::uint64_t value, const std::string& expected) {
  return "invalid value: integer `" + std::to_string(value) + "`, expected " + expected;
}

const std::vector<std::uint32_t>& action::ReplaceShifts::list() const {
  static const std::vector<std::uint32_t> kEmpty;
  return states ? *states : kEmpty;
}

Action Action::replace_shifts(std::vector<std::uint32_t> states) {
  return Action(action::ReplaceShifts{std::make_shared<const std::vector<std::uint32_t>>(std::move(states))});
}

std::uint64_t Action::hash(std::uint64_t h) const {
  h = mix(h, value_.index());
  switch (kind()) {
    case kShift: {
      const auto& a = std::get<action::Shift>(value_);
      return mix(mix(h, a.target), a.replace);
    }
    case kStackShifts: {
      const auto& a = std::get<action::StackShifts>(value_);
      h = mix(h, a.shifts.size());
      for (const auto& s : a.shifts) h = hash_u32s(mix(h, s.pop), s.pushes);
      return h;
    }
    case kGuardedStackShifts: {
      const auto& a = std::get<action::GuardedStackShifts>(value_);
      h = mix(h, a.shifts.size());
      for (const auto& s : a.shifts) {
        h = mix(h, s.guards.size());
        for (const auto& g : s.guards) h = hash_u32s(mix(h, g.pop), g.states);
        h = hash_u32s(mix(h, s.pop), s.pushes);
      }
      return h;
    }
    case kReduce: {
      const auto& a = std::get<action::Reduce>(value_);
      return mix(mix(h, a.lhs_nt), a.pop_len);
    }
    case kSplit: {
      const auto& a = std::get<action::Split>(value_);
      if (a.shift) {
        h = mix(mix(mix(h, 1), a.shift->target), a.shift->replace);
      } else {
        h = mix(h, 0);
      }
      h = mix(h, a.reduces.size());
      for (const auto& r : a.reduces) h = mix(mix(h, r.lhs_nt), r.pop_len);
      return mix(h, a.accept);
    }
    case kReplaceShifts:
      return hash_u32s(h, std::get<action::ReplaceShifts>(value_).list());
    case kAccept:
    case kSkip:
      return h;
  }
  return h;
}

std::string Action::debug_string() const {
  auto shift_text = [](const ShiftTarget& s) {
    std::string out = "(";
    out += std::to_string(s.target);
    out += s.replace ? ", true)" : ", false)";
    return out;
  };
  switch (kind()) {
    case kShift: {
      const auto& a = std::get<action::Shift>(value_);
      return "Shift" + shift_text({a.target, a.replace});
    }
    case kStackShifts: {
      std::string out = "StackShifts([";
      const auto& a = std::get<action::StackShifts>(value_);
      for (std::size_t i = 0; i < a.shifts.size(); ++i) {
        if (i) out += ", ";
        out += "StackShift { pop: " + std::to_string(a.shifts[i].pop) +
               ", pushes: " + debug_number_list(a.shifts[i].pushes) + " }";
      }
      return out + "])";
    }
    case kGuardedStackShifts: {
      std::string out = "GuardedStackShifts([";
      const auto& a = std::get<action::GuardedStackShifts>(value_);
      for (std::size_t i = 0; i < a.shifts.size(); ++i) {
        if (i) out += ", ";
        out += "GuardedStackShift { guards: [";
        for (std::size_t g = 0; g < a.shifts[i].guards.size(); ++g) {
          if (g) out += ", ";
          const auto& guard = a.shifts[i].guards[g];
          out += "StackShiftGuard { pop: " + std::to_string(guard.pop) +
                 ", states: " + debug_number_list(guard.states) + " }";
        }
        out += "], pop: " + std::to_string(a.shifts[i].pop) +
               ", pushes: " + debug_number_list(a.shifts[i].pushes) + " }";
      }
      return out + "])";
    }
    case kReduce: {
      const auto& a = std::get<action::Reduce>(value_);
      return "Reduce(" + std::to_string(a.lhs_nt) + ", " + std::to_string(a.pop_len) + ")";
    }
    case kSplit: {
      const auto& a = std::get<action::Split>(value_);
      std::string out = "Split { shift: " + (a.shift ? "Some" + shift_text(*a.shift) : std::string("None")) + ", reduces: [";
      for (std::size_t i = 0; i < a.reduces.size(); ++i) {
        if (i) out += ", ";
        out += '(';
        out += std::to_string(a.reduces[i].lhs_nt);
        out += ", ";
        out += std::to_string(a.reduces[i].pop_len);
        out += ')';
      }
      return out + "], accept: " + (a.accept ? "true" : "false") + " }";
    }
    case kAccept:
      return "Accept";
    case kReplaceShifts:
      return "ReplaceShifts(" + debug_number_list(std::get<action::ReplaceShifts>(value_).list()) + ")";
    case kSkip:
      return "Skip";
  }
  return {};
}

std::size_t Action::encoded_size() const {
  switch (kind()) {
    case kShift:
      return 9;
    case kStackShifts: {
      std::size_t n = 12;
      for (const auto& s : std::get<action::StackShifts>(value_).shifts) n += 12 + 4 * s.pushes.size();
      return n;
    }
    case kGuardedStackShifts: {
      std::size_t n = 12;
      for (const auto& s : std::get<action::GuardedStackShifts>(value_).shifts) {
        n += 8 + 12 + 4 * s.pushes.size();
        for (const auto& g : s.guards) n += 12 + 4 * g.states.size();
      }
      return n;
    }
    case kReduce:
      return 12;
    case kSplit: {
      const auto& a = std::get<action::Split>(value_);
      return (a.shift ? 19 : 14) + 8 * a.reduces.size();
    }
    case kAccept:
    case kSkip:
      return 4;
    case kReplaceShifts:
      return 12 + 4 * std::get<action::ReplaceShifts>(value_).list().size();
  }
  return 0;
}

void Action::write_record(base::RecordWriter& out) const {
  out.u32(static_cast<std::uint32_t>(value_.index()));
  switch (kind()) {
    case kShift: {
      const auto& a = std::get<action::Shift>(value_);
      out.u32(a.target);
      out.u8(a.replace);
      return;
    }
    case kStackShifts: {
      const auto& a = std::get<action::StackShifts>(value_);
      out.u64(a.shifts.size());
      for (const auto& s : a.shifts) write_stack_shift_body(out, s.pop, s.pushes);
      return;
    }
    case kGuardedStackShifts: {
      const auto& a = std::get<action::GuardedStackShifts>(value_);
      out.u64(a.shifts.size());
      for (const auto& s : a.shifts) {
        out.u64(s.guards.size());
        for (const auto& g : s.guards) write_stack_shift_body(out, g.pop, g.states);
        write_stack_shift_body(out, s.pop, s.pushes);
      }
      return;
    }
    case kReduce: {
      const auto& a = std::get<action::Reduce>(value_);
      out.u32(a.lhs_nt);
      out.u32(a.pop_len);
      return;
    }
    case kSplit: {
      const auto& a = std::get<action::Split>(value_);
      if (a.shift) {
        out.u8(1);
        out.u32(a.shift->target);
        out.u8(a.shift->replace);
      } else {
        out.u8(0);
      }
      out.u64(a.reduces.size());
      for (const auto& r : a.reduces) {
        out.u32(r.lhs_nt);
        out.u32(r.pop_len);
      }
      out.u8(a.accept);
      return;
    }
    case kReplaceShifts:
      record_io::write_u32_list(out, std::get<action::ReplaceShifts>(value_).list());
      return;
    case kAccept:
    case kSkip:
      return;
  }
}

namespace record_io {

Action read_action(base::RecordReader& in) {
  switch (read_variant(in, 8)) {
    case Action::kShift: {
      const std::uint32_t target = read_u32(in);
      return Action::shift(target, read_bool(in));
    }
    case Action::kStackShifts: {
      const std::uint64_t count = read_u64(in);
      std::vector<StackShift> shifts;
      reserve_bounded(shifts, count);
      for (std::uint64_t i = 0; i < count; ++i) {
        StackShift s;
        s.pop = read_u32(in);
        s.pushes = read_u32_list(in);
        shifts.push_back(std::move(s));
      }
      return Action::stack_shifts(std::move(shifts));
    }
    case Action::kGuardedStackShifts: {
      const std::uint64_t count = read_u64(in);
      std::vector<GuardedStackShift> shifts;
      reserve_bounded(shifts, count);
      for (std::uint64_t i = 0; i < count; ++i) {
        GuardedStackShift s;
        const std::uint64_t guards = read_u64(in);
        reserve_bounded(s.guards, guards);
        for (std::uint64_t g = 0; g < guards; ++g) {
          StackShiftGuard guard;
          guard.pop = read_u32(in);
          guard.states = read_u32_list(in);
          s.guards.push_back(std::move(guard));
        }
        s.pop = read_u32(in);
        s.pushes = read_u32_list(in);
        shifts.push_back(std::move(s));
      }
      return Action::guarded_stack_shifts(std::move(shifts));
    }
    case Action::kReduce: {
      const std::uint32_t lhs = read_u32(in);
      return Action::reduce(lhs, read_u32(in));
    }
    case Action::kSplit: {
      std::optional<ShiftTarget> shift;
      if (read_option_tag(in)) {
        const std::uint32_t target = read_u32(in);
        shift = ShiftTarget{target, read_bool(in)};
      }
      const std::uint64_t count = read_u64(in);
      std::vector<ReducePair> reduces;
      reserve_bounded(reduces, count);
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t lhs = read_u32(in);
        reduces.push_back({lhs, read_u32(in)});
      }
      const bool accept = read_bool(in);
      return Action::split(shift, std::move(reduces), accept);
    }
    case Action::kAccept:
      return Action::accept();
    case Action::kReplaceShifts:
      return Action::replace_shifts(read_u32_list(in));
    default:
      return Action::skip();
  }
}

}  // namespace record_io

Expected<Action, std::string> Action::read_record(base::RecordReader& in) {
  return record_io::catch_record_error([&] { return record_io::read_action(in); });
}

}  // namespace quenlor::glr

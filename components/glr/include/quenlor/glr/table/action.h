// One cell of the GLR parse table: what a stack whose top state is S does on
// the next terminal (or the end of input).
//
// Besides shift, reduce and accept, a cell may hold precomputed stack effects
// (stack shifts, guarded stack shifts, replace-shifts) that stand for whole
// shift-and-reduce chains, and a `Split` when several alternatives meet. The
// parser step reads one cell per terminal; the optimisation passes hash and
// compare cells; artifacts store them in the fixed-width little-endian record
// form written here, whose bytes are fixed.
//
// Ownership: an `Action` owns its lists and copying copies them, except the
// state list of `ReplaceShifts`, an immutable array shared by reference count
// between copies (safe to copy and drop on any thread).
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::glr {

// The terminal id that stands for the end of input in rows and rules.
inline constexpr std::uint32_t kEndOfInput = 0xFFFFFFFFu;

// The word-mixing step of every row and cell fingerprint.
inline constexpr std::uint64_t kMixMul = 0x517cc1b727220a95ULL;
inline constexpr std::uint64_t kPhi = 0x9e3779b97f4a7c15ULL;
inline std::uint64_t mix(std::uint64_t h, std::uint64_t w) { return (std::rotl(h, 5) ^ w) * kMixMul; }

// A shift or goto target; with `replace` the target takes the place of the
// top state instead of being pushed on it.
struct ShiftTarget {
  std::uint32_t target = 0;
  bool replace = false;
  friend auto operator<=>(const ShiftTarget&, const ShiftTarget&) = default;
};
using GotoTarget = ShiftTarget;

// A reduction: pop `pop_len` stack entries, then take the goto on `lhs_nt`.
struct ReducePair {
  std::uint32_t lhs_nt = 0;
  std::uint32_t pop_len = 0;
  friend auto operator<=>(const ReducePair&, const ReducePair&) = default;
};

struct StackShift {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;  // the last one becomes the top
  friend auto operator<=>(const StackShift&, const StackShift&) = default;
};

// Holds when the entry at depth `pop` (0 = top) is one of `states` (ascending).
struct StackShiftGuard {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> states;
  friend auto operator<=>(const StackShiftGuard&, const StackShiftGuard&) = default;
};

struct GuardedStackShift {
  std::vector<StackShiftGuard> guards;  // nondecreasing `pop`
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  friend auto operator<=>(const GuardedStackShift&, const GuardedStackShift&) = default;
};

namespace action {
struct Shift {
  std::uint32_t target = 0;
  bool replace = false;
  friend bool operator==(const Shift&, const Shift&) = default;
};
struct StackShifts {
  std::vector<StackShift> shifts;
  friend bool operator==(const StackShifts&, const StackShifts&) = default;
};
struct GuardedStackShifts {
  std::vector<GuardedStackShift> shifts;
  friend bool operator==(const GuardedStackShifts&, const GuardedStackShifts&) = default;
};
struct Reduce {
  std::uint32_t lhs_nt = 0;
  std::uint32_t pop_len = 0;
  friend bool operator==(const Reduce&, const Reduce&) = default;
};
struct Split {
  std::optional<ShiftTarget> shift;
  std::vector<ReducePair> reduces;
  bool accept = false;
  friend bool operator==(const Split&, const Split&) = default;
};
struct Accept {
  friend bool operator==(const Accept&, const Accept&) = default;
};
struct ReplaceShifts {
  std::shared_ptr<const std::vector<std::uint32_t>> states;
  const std::vector<std::uint32_t>& list() const;
  friend bool operator==(const ReplaceShifts& a, const ReplaceShifts& b) { return a.list() == b.list(); }
};
struct Skip {
  friend bool operator==(const Skip&, const Skip&) = default;
};
}  // namespace action

class Action {
 public:
  // Variant order is the serialized variant index.
  using Value = std::variant<action::Shift, action::StackShifts, action::GuardedStackShifts, action::Reduce,
                             action::Split, action::Accept, action::ReplaceShifts, action::Skip>;
  enum Kind : std::uint32_t {
    kShift = 0,
    kStackShifts = 1,
    kGuardedStackShifts = 2,
    kReduce = 3,
    kSplit = 4,
    kAccept = 5,
    kReplaceShifts = 6,
    kSkip = 7,
  };

  Action() = default;
  Action(Value value) : value_(std::move(value)) {}

  static Action shift(std::uint32_t target, bool replace) { return Action(action::Shift{target, replace}); }
  static Action reduce(std::uint32_t lhs_nt, std::uint32_t pop_len) { return Action(action::Reduce{lhs_nt, pop_len}); }
  static Action accept() { return Action(action::Accept{}); }
  static Action skip() { return Action(action::Skip{}); }
  static Action split(std::optional<ShiftTarget> shift, std::vector<ReducePair> reduces, bool accept) {
    return Action(action::Split{shift, std::move(reduces), accept});
  }
  static Action stack_shifts(std::vector<StackShift> shifts) { return Action(action::StackShifts{std::move(shifts)}); }
  static Action guarded_stack_shifts(std::vector<GuardedStackShift> shifts) {
    return Action(action::GuardedStackShifts{std::move(shifts)});
  }
  static Action replace_shifts(std::vector<std::uint32_t> states);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  Value& value() { return value_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&value_);
  }

  friend bool operator==(const Action&, const Action&) = default;

  // Consistent with equality: the variant index, then the payload in field
  // order, lists as their length followed by their elements, mixed into `h`.
  std::uint64_t hash(std::uint64_t h = 0) const;
  template <typename H>
  friend H AbslHashValue(H h, const Action& a) {
    return H::combine(std::move(h), a.hash());
  }

  // Shift(5, true), Split { shift: None, reduces: [(7, 2)], accept: true }, ...
  std::string debug_string() const;

  // Record form; `encoded_size` equals the bytes `write_record` appends.
  std::size_t encoded_size() const;
  void write_record(base::RecordWriter& out) const;
  static Expected<Action, std::string> read_record(base::RecordReader& in);

 private:
  Value value_;
};

// "invalid value: integer `{}`, expected {}": the record encoding's message
// for an out-of-range variant index or flag byte.
std::string invalid_value_message(std::uint64_t value, const std::string& expected);

}  // namespace quenlor::glr

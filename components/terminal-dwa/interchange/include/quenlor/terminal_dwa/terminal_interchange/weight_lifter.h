// The post-DWA weight lifter. The representative DWA of a partition has
// weights over the ordinary tokenizer-state classes; a member terminal sees
// them through its transport map, which can tell apart raw states the
// ordinary classes merge. The lifter rewrites a representative weight over
// the transport coordinates: unchanged (base lift), as one member sees it
// (mode lift), or as the union over a group of members (group lift), each
// memoised by weight identity. Coordinates must be ordered so that the
// ordinary class of their representatives never decreases.
//
// One lifter serves one expansion on one thread; its memos hold the weights
// they are keyed by, so identities are never reused while it lives.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::terminal_interchange {

class PostDwaWeightLifter {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // `ordinary_class`: per raw state its ordinary class (states past its end
  // have none); `coordinate_representatives`: per coordinate its raw state;
  // `active`: the ascending modes to prepare, mode 0 first.
  PostDwaWeightLifter(std::vector<std::uint32_t> ordinary_class, std::vector<std::uint32_t> coordinate_representatives,
                      const std::vector<TerminalNwaTransportMode>& modes, std::vector<std::size_t> active);

  // Coordinate c carries w's tokens at the source class of c.
  weight::Weight base_lift(const weight::Weight& w);
  // Coordinate c carries w's tokens at the class of mode m's image of c.
  weight::Weight lift_for_mode(const weight::Weight& w, std::size_t mode);
  // Per coordinate the union of w's tokens at its source class and at every
  // class a mode of `group` sends it to, intersected with `mask`.
  // `mode_set_id` names `group` for the memo only.
  weight::Weight lift_over_disjoint_group(const weight::Weight& w, std::uint64_t mode_set_id,
                                          const std::vector<std::size_t>& group, const weight::Weight& mask);
  void prepare_group_coordinate_plan(const std::vector<std::size_t>& group);

  std::size_t base_lifts() const { return base_memo_.size(); }
  std::size_t mode_lifts() const { return mode_memo_.size(); }
  std::size_t group_lifts() const { return group_memo_.size(); }
  std::size_t coordinate_plans() const { return plans_.size(); }
  double group_base_ms() const { return group_base_ms_; }
  double group_plan_ms() const { return group_plan_ms_; }
  double group_signature_ms() const { return group_signature_ms_; }
  double group_apply_ms() const { return group_apply_ms_; }
  // (coordinate, class) where mode m leaves the source class, by coordinate.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& deviations(std::size_t mode) const;

 private:
  struct Signature {
    std::uint32_t base = 0;                // position in the plan's class list
    std::vector<std::uint32_t> alternates;  // positions likewise
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // coordinate runs, inclusive
  };
  struct Plan {
    std::vector<std::uint32_t> classes;
    std::vector<Signature> signatures;
  };
  // Memo values keep their key weights alive.
  struct Memoised {
    weight::Weight key;
    weight::Weight mask;
    weight::Weight value;
  };

  std::uint32_t class_of(std::uint32_t raw) const;
  // The deviations of the active `Projection` modes whose projection keeps
  // every coordinate's class, read from their overrides alone; marks the
  // modes it settled in `done`.
  void project_deviations(const std::vector<TerminalNwaTransportMode>& modes, const std::vector<std::size_t>& active,
                          std::vector<std::uint8_t>& done);

  std::vector<std::uint32_t> ordinary_class_;
  std::vector<std::uint32_t> representatives_;
  std::vector<std::uint32_t> source_class_;
  std::vector<weight::CoordinateRun> runs_;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> deviations_;
  std::map<std::uintptr_t, Memoised> base_memo_;
  std::map<std::pair<std::uintptr_t, std::size_t>, Memoised> mode_memo_;
  std::map<std::tuple<std::uintptr_t, std::uint64_t, std::uintptr_t>, Memoised> group_memo_;
  std::map<std::vector<std::size_t>, Plan> plans_;
  double group_base_ms_ = 0;
  double group_plan_ms_ = 0;
  double group_signature_ms_ = 0;
  double group_apply_ms_ = 0;
};

}  // namespace quenlor::terminal_dwa::terminal_interchange

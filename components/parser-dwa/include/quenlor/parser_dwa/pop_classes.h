// POP classes: symbolic consuming labels above a concrete stack alphabet,
// each standing for the symbols of a scope range minus an excluded list.
// Class k has label 0x7FFFFFFD - k; asking for the same class again returns
// its label. Errors are plain strings; a failed call leaves the table as it
// was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa {

class PopLabelClasses {
 public:
  static constexpr std::int32_t kFirstClassLabel = 0x7FFFFFFD;

  // "POP alphabet collides with reserved labels" from 0x7FFFFFFE on.
  static Expected<PopLabelClasses, std::string> create(std::uint32_t alphabet);

  // The label of [lo, hi) minus `excluded` (any order, repeats allowed), or
  // nothing when the class would be empty.
  Expected<std::optional<std::int32_t>, std::string> intern_scoped_complement(std::uint32_t lo, std::uint32_t hi,
                                                                              absl::Span<const std::uint32_t> excluded);

  // Start states, labels and targets of a classed stack program.
  Expected<void, std::string> validate(const weighted_automata::NWA& nwa) const;
  // The useful part of a PUSH-free classed program: states reachable from a
  // start and able to reach a non-empty final, renumbered in old order.
  Expected<weighted_automata::NWA, std::string> trim_positive(weighted_automata::NWA nwa) const;
  // A PUSH-free DWA over concrete symbols and this table's class labels,
  // published over concrete and default labels; at most 1,000,000 states
  // and `max_transitions` transitions in, and as many edges out.
  Expected<weighted_automata::DWA, std::string> compile_positive_dwa(weighted_automata::DWA dwa,
                                                                     std::uint64_t max_transitions) const;

  std::uint32_t alphabet() const { return alphabet_; }
  std::size_t class_count() const { return scopes_.size(); }
  std::pair<std::uint32_t, std::uint32_t> scope(std::size_t k) const { return scopes_[k]; }
  const std::vector<std::uint32_t>& excluded(std::size_t k) const { return *complements_[k]; }
  // Whether `label` names an existing class.
  std::optional<std::size_t> class_of_label(std::int32_t label) const;
  bool contains(std::size_t k, std::uint32_t symbol) const;

 private:
  explicit PopLabelClasses(std::uint32_t alphabet) : alphabet_(alphabet) {}

  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> complements_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scopes_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>, std::int32_t> interned_;
  std::uint32_t alphabet_ = 0;
};

}  // namespace quenlor::parser_dwa

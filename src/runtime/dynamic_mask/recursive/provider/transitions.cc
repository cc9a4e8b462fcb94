// The recursive provider's coordinates and byte steps, matches and merges
// (see the header).
#include "runtime/dynamic_mask/recursive/provider/transitions.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {

std::string ScopedSupportProfile::debug_string() const {
  using Fields = fields::FieldList<&ScopedSupportProfile::builds, &ScopedSupportProfile::hits,
                                   &ScopedSupportProfile::declined, &ScopedSupportProfile::queries,
                                   &ScopedSupportProfile::input_candidates, &ScopedSupportProfile::retained_candidates>;
  std::ostringstream out;
  Fields::write_debug(out, "ScopedSupportProfile", *this);
  return out.str();
}

RecursiveConfigTransitions::RecursiveConfigTransitions(RecursiveFullWalkTransitions routing, ProviderSwitches switches,
                                                       std::optional<std::uint64_t> max_coordinates)
    : routing_(std::move(routing)),
      root_(&routing_.constraint()),
      leaves_(routing_.leaves()),
      switches_(switches),
      max_coordinates_(max_coordinates.value_or(switches.scan.max_configs)),
      reset_coords_(leaves_.size()),
      epsilon_reset_budget_(switches.epsilon_only_resets ? kEpsilonResetBudget : 0) {
  QUENLOR_INVARIANT(!leaves_.empty(), "recursive provider needs a leaf");
  scans_.reserve(leaves_.size());
  tables_.reserve(leaves_.size());
  for (const RecursiveFullWalkLeaf& leaf : leaves_) {
    // Each leaf lexes with its own tokenizer; its hot rows would only
    // repeat the provider's own rows.
    scans_.push_back(std::make_unique<DynamicNfaScanCache>(*leaf.constraint->tokenizer,
                                                           switches_.parser_lexer_projection, true, switches_.scan));
    tables_.push_back(std::make_unique<FullWalkConfigTransitions>(*scans_.back(), false, false, std::nullopt,
                                                                  switches_.bounded_high_raw_memo));
  }
  const RecursiveFullWalkLeaf& last = leaves_.back();
  scoped_terminals_ = last.terminal_offset + last.terminal_count;
}

Expected<std::uint32_t, std::string> RecursiveConfigTransitions::intern(std::size_t leaf, std::uint32_t local) {
  const Coordinate key{leaf, local};
  if (auto it = coord_ids_.find(key); it != coord_ids_.end()) return it->second;
  if (coords_.size() >= namespace_size_) return Unexpected(std::string("recursive config namespace exhausted"));
  if (coords_.size() >= max_coordinates_) {
    fail_compilation_resource_limit("recursive provider coordinate count " + std::to_string(coords_.size() + 1) +
                                    " exceeded QUENLOR_DYNAMIC_MASK_MAX_CONFIGS=" + std::to_string(max_coordinates_),
                                    {"QUENLOR_DYNAMIC_MASK_MAX_CONFIGS"});
  }
  const auto c = static_cast<std::uint32_t>(coords_.size());
  coords_.push_back(key);
  rows_.emplace_back();
  futures_.emplace_back();
  boundary_rows_.emplace_back();
  coord_ids_.emplace(key, c);
  return c;
}

std::uint32_t RecursiveConfigTransitions::scan_id(std::size_t leaf, std::uint32_t local) const {
  return tables_[leaf]->scan_id(local);
}

bool RecursiveConfigTransitions::projects(std::size_t leaf) const { return scans_[leaf]->projects(); }

std::optional<RecursiveConfigTransitions::Coordinate> RecursiveConfigTransitions::leaf_state(std::uint32_t s) const {
  const std::optional<std::pair<std::size_t, std::uint32_t>> found = root_->recursive_tokenizer_leaf_state(s);
  if (!found.has_value() || found->first >= leaves_.size()) return std::nullopt;
  return *found;
}

FullWalkCell RecursiveConfigTransitions::step_cell(std::uint32_t c, std::uint8_t byte) {
  const auto [leaf, local] = coords_[c];
  FullWalkConfigTransitions& table = *tables_[leaf];
  FullWalkCell out;
  // A leaf that has failed answers dead; its failure is the fill's.
  if (!table.recorded_error().has_value()) {
    const FullWalkCell step = table.cell(local, byte);
    if (!step.none() && !table.recorded_error().has_value()) {
      Expected<std::uint32_t, std::string> next = intern(leaf, step.target);
      if (next) {
        out = {*next, step.finalizing};
      } else {
        record(std::move(next).error());
      }
    }
  }
  auto& row = rows_[c];
  if (row == nullptr) {
    row = std::make_unique<std::array<std::uint64_t, 256>>();
    row->fill(kUnknownCell);
  }
  (*row)[byte] = out.target | (std::uint64_t{out.finalizing} << 32);
  return out;
}

Expected<std::uint32_t, std::string> RecursiveConfigTransitions::root_state(std::uint32_t s) {
  if (auto it = root_memo_.find(s); it != root_memo_.end()) return it->second;
  const std::optional<Coordinate> found = leaf_state(s);
  if (!found.has_value()) return Unexpected("recursive lexer root " + std::to_string(s) + " is not scoped");
  const auto [leaf, local] = *found;
  Expected<std::uint32_t, std::string> config = scans_[leaf]->config_for_raw_start(local);
  if (!config) return config;
  Expected<std::uint32_t, std::string> c = intern(leaf, *config);
  if (!c) return c;
  root_memo_.emplace(s, *c);
  if (s == leaves_[leaf].reset_state) reset_coords_[leaf] = *c;
  return *c;
}

std::optional<std::uint32_t> RecursiveConfigTransitions::merge_states(std::span<const std::uint32_t> list) {
  if (list.empty()) return std::nullopt;
  if (std::all_of(list.begin(), list.end(), [&](std::uint32_t c) { return c == list[0]; })) return list[0];
  absl::InlinedVector<std::uint32_t, 8> locals;
  std::size_t leaf = 0;
  for (const std::uint32_t c : list) {
    if (c >= coords_.size()) return std::nullopt;
    if (locals.empty()) leaf = coords_[c].first;
    if (coords_[c].first != leaf) return std::nullopt;
    locals.push_back(coords_[c].second);
  }
  const std::optional<std::uint32_t> merged =
      tables_[leaf]->merge_states(std::span<const std::uint32_t>(locals.data(), locals.size()));
  if (!merged.has_value()) return std::nullopt;
  Expected<std::uint32_t, std::string> c = intern(leaf, *merged);
  if (!c) {
    record(std::move(c).error());
    return std::nullopt;
  }
  return *c;
}

std::uint32_t RecursiveConfigTransitions::finalizer_code(std::uint32_t c) const {
  const auto [leaf, local] = coords_[c];
  const std::span<const std::uint32_t> matched = scans_[leaf]->config_matched_terminals(scan_id(leaf, local));
  if (matched.empty()) return kNoFinalizerCode;
  if (matched.size() > 1) return kManyFinalizerCode;
  return matched[0] + leaves_[leaf].terminal_offset;
}

FullWalkTerminals RecursiveConfigTransitions::matched_terminals(std::uint32_t c) const {
  const auto [leaf, local] = coords_[c];
  FullWalkTerminals out;
  for (const std::uint32_t t : scans_[leaf]->config_matched_terminals(scan_id(leaf, local))) {
    out.push_back(t + leaves_[leaf].terminal_offset);
  }
  return out;
}

bool RecursiveConfigTransitions::future_contains(std::uint32_t c, std::uint32_t scoped_terminal) {
  const auto [leaf, local] = coords_[c];
  const RecursiveFullWalkLeaf& l = leaves_[leaf];
  if (scoped_terminal < l.terminal_offset || scoped_terminal - l.terminal_offset >= l.terminal_count) return false;
  return tables_[leaf]->future_contains(local, scoped_terminal - l.terminal_offset);
}

bool RecursiveConfigTransitions::closing_terminal(std::uint32_t m) const { return routing_.closing_terminal(m); }

bool RecursiveConfigTransitions::single_finalizer_continues(std::uint32_t c) {
  const std::uint32_t code = finalizer_code(c);
  if (code == kNoFinalizerCode || code == kManyFinalizerCode || closing_terminal(code)) return false;
  const auto [leaf, local] = coords_[c];
  return tables_[leaf]->single_finalizer_continues(local);
}

std::optional<std::string> RecursiveConfigTransitions::validate_mask_result() const {
  if (first_error_.has_value()) return first_error_;
  for (const auto& table : tables_) {
    if (table->recorded_error().has_value()) return table->recorded_error();
  }
  return std::nullopt;
}

std::optional<std::string> RecursiveConfigTransitions::finish() {
  if (first_error_.has_value()) return first_error_;
  if (finished_.has_value()) return *finished_;
  finished_.emplace();
  for (const auto& table : tables_) {
    if (std::optional<std::string> error = table->finish()) {
      finished_ = error;
      break;
    }
  }
  return *finished_;
}

std::optional<std::string> RecursiveConfigTransitions::prepare_walk_root() {
  Expected<std::uint32_t, std::string> root = root_state(leaves_.front().reset_state);
  if (!root) return std::move(root).error();
  walk_root_ = *root;
  return std::nullopt;
}

bool RecursiveConfigTransitions::future_intersects(std::uint32_t c, const base::BitSet& scoped_terminals) {
  const base::BitSet& future = candidate_scoped_future(c);
  for (const std::uint32_t t : future.iter_ones()) {
    if (t < scoped_terminals.len() && scoped_terminals.contains(t) && future_contains(c, t)) return true;
  }
  return false;
}

void RecursiveConfigTransitions::print_closed_support(std::uint64_t generation) const {
  if (!switches_.closed_support_profile) return;
  switches_.closed_support_lines().line(
      "[closed-support] generation=%llu enabled=%s %s", static_cast<unsigned long long>(generation),
      switches_.closed_admission_support ? "true" : "false", profile_.debug_string().c_str());
}

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider

// Terminal residual coordinates: construction of the table and certificates,
// and the tokenizer queries that read them.
//
// The table is compressed sparse rows: one row per physical tokenizer state,
// (terminal, coordinate) pairs ascending by terminal so a lookup is a binary
// search. A coordinate is a state of the terminal's own DFA; a certificate of
// an exclusion terminal is indexed by the same coordinates.
#include "quenlor/lexer/tokenizer/residual_coordinates.h"

#include <algorithm>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

std::optional<TerminalExclusionCertificate> TerminalExclusionCertificate::make(
    std::shared_ptr<const DFA> left_dfa, std::vector<TerminalExclusionResidualState> states) {
  if (states.empty()) return std::nullopt;
  states.shrink_to_fit();
  return TerminalExclusionCertificate{std::move(left_dfa),
                                      std::make_shared<const std::vector<TerminalExclusionResidualState>>(
                                          std::move(states))};
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfa_groups(
    const std::vector<ResidualRow>& rows, std::vector<std::shared_ptr<const DFA>> terminal_dfas,
    std::vector<std::uint32_t> terminal_groups) {
  std::vector<std::uint32_t> offsets;
  offsets.reserve(rows.size() + 1);
  offsets.push_back(0);
  std::size_t total = 0;
  for (const ResidualRow& row : rows) {
    total += row.size();
    QUENLOR_INVARIANT(total <= UINT32_MAX, "terminal residual coordinate table exceeds u32 offsets");
    offsets.push_back(static_cast<std::uint32_t>(total));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  entries.reserve(total);
  for (const ResidualRow& row : rows) entries.insert(entries.end(), row.begin(), row.end());
  const std::size_t terminals = terminal_dfas.size();
  return TerminalResidualCoordinates{
      std::make_shared<const std::vector<std::uint32_t>>(std::move(offsets)),
      std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::move(entries)),
      std::make_shared<const std::vector<std::shared_ptr<const DFA>>>(std::move(terminal_dfas)),
      std::make_shared<const std::vector<std::uint32_t>>(std::move(terminal_groups)),
      std::make_shared<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>(terminals)};
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfas(
    const std::vector<ResidualRow>& rows, std::vector<std::shared_ptr<const DFA>> terminal_dfas) {
  std::vector<std::uint32_t> groups(terminal_dfas.size(), 0);
  return from_rows_and_dfa_groups(rows, std::move(terminal_dfas), std::move(groups));
}

std::optional<TerminalResidualCoordinates> TerminalResidualCoordinates::with_exclusion_certificates(
    std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) const {
  if (certificates.size() != terminal_dfas->size()) return std::nullopt;
  TerminalResidualCoordinates out = *this;
  out.exclusion_certificates =
      std::make_shared<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>(std::move(certificates));
  return out;
}

std::span<const std::pair<std::uint32_t, std::uint32_t>> TerminalResidualCoordinates::row(std::size_t state) const {
  QUENLOR_INVARIANT(state + 1 < offsets->size(), "terminal residual row out of range");
  const std::uint32_t begin = (*offsets)[state], end = (*offsets)[state + 1];
  QUENLOR_INVARIANT(begin <= end && end <= entries->size(), "terminal residual row slice out of range");
  return std::span(*entries).subspan(begin, end - begin);
}

namespace {

std::optional<std::uint32_t> find_coordinate(const TerminalResidualCoordinates& table, std::uint32_t state,
                                             std::uint32_t terminal) {
  if (std::size_t{state} + 1 >= table.offsets->size()) return std::nullopt;
  const auto row = table.row(state);
  auto it = std::lower_bound(row.begin(), row.end(), terminal,
                             [](const auto& entry, std::uint32_t t) { return entry.first < t; });
  if (it == row.end() || it->first != terminal) return std::nullopt;
  return it->second;
}

bool holds(const DFAState& state, std::uint32_t group) {
  return state.finalizers.contains(group) || state.possible_future_group_ids.contains(group);
}

}  // namespace

void Tokenizer::set_terminal_residual_coordinates(TerminalResidualCoordinates coordinates) {
  terminal_residual_coordinates_ = std::make_shared<const TerminalResidualCoordinates>(std::move(coordinates));
}

const DFA* Tokenizer::terminal_exclusion_left_dfa(std::uint32_t terminal) const {
  if (!terminal_residual_coordinates_) return nullptr;
  const auto& certificates = *terminal_residual_coordinates_->exclusion_certificates;
  if (terminal >= certificates.size() || !certificates[terminal]) return nullptr;
  return certificates[terminal]->left_dfa.get();
}

std::optional<TerminalExclusionContinuation> Tokenizer::terminal_exclusion_continuation(std::uint32_t state,
                                                                                        std::uint32_t terminal) const {
  if (!terminal_residual_coordinates_) return std::nullopt;
  const TerminalResidualCoordinates& table = *terminal_residual_coordinates_;
  std::optional<std::uint32_t> coordinate = find_coordinate(table, state, terminal);
  if (!coordinate) return std::nullopt;
  const auto& certificates = *table.exclusion_certificates;
  if (terminal >= certificates.size() || !certificates[terminal]) return std::nullopt;
  const auto& states = *certificates[terminal]->states;
  if (*coordinate >= states.size()) return std::nullopt;
  const TerminalExclusionResidualState& entry = states[*coordinate];
  TerminalExclusionContinuation out;
  out.coordinate = *coordinate;
  out.left_state = entry.left_state;
  if (entry.right_state != NO_RESIDUAL_STATE) {
    out.right_state = entry.right_state;
    out.right_max_remaining = entry.right_max_remaining;
  }
  return out;
}

std::uint8_t Tokenizer::physical_terminal_residual_covers_first_bytes(std::uint32_t state, std::uint32_t terminal,
                                                                      const base::U8Set& bytes) const {
  if (state >= num_states() || terminal >= num_terminals_) return 2;
  if (state_is_virtual_runtime(state) || state >= dfa_.num_states() || packed_runtime_transitions_ != nullptr ||
      packed_runtime_metadata_ != nullptr) {
    return 2;
  }
  const DFAState& s = dfa_.states()[state];
  if (!s.epsilon_targets.empty() || !holds(s, terminal)) return 2;
  base::U8Set left = bytes;
  for (const CharTransition& t : s.transitions) {
    if (left.is_empty()) return 1;
    if (!left.contains(t.byte) || t.target >= dfa_.num_states()) continue;
    if (holds(dfa_.states()[t.target], terminal)) left = left.intersection(base::U8Set::from_range(t.byte, t.byte).complement());
  }
  return left.is_empty() ? 1 : 0;
}

std::optional<Tokenizer::ResidualObservationPartition> Tokenizer::terminal_residual_coordinate_observation_partition(
    std::uint32_t terminal) const {
  if (!terminal_residual_coordinates_) return std::nullopt;
  const TerminalResidualCoordinates& table = *terminal_residual_coordinates_;
  if (terminal >= table.terminal_dfas->size() || terminal >= table.terminal_groups->size()) return std::nullopt;
  const DFA& own = *(*table.terminal_dfas)[terminal];
  const std::uint32_t group = (*table.terminal_groups)[terminal];
  const std::uint32_t n = num_states();
  ResidualObservationPartition out;
  out.classes.assign(n, 0);
  out.class_count = 1;
  std::vector<bool> seen(own.num_states(), false);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::optional<std::uint32_t> c = find_coordinate(table, i, terminal);
    if (!c || *c >= own.num_states() || !holds(own.states()[*c], group)) continue;
    out.classes[i] = *c + 1;
    if (seen[*c]) {
      out.shared = true;
    } else {
      seen[*c] = true;
      ++out.class_count;
    }
  }
  if (own.num_states() >= UINT32_MAX) return std::nullopt;
  std::uint64_t next = own.num_states() + 1;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (out.classes[k] != 0 || k >= dfa_.num_states() || !holds(dfa_.states()[k], terminal)) continue;
    if (next > UINT32_MAX) return std::nullopt;
    out.classes[k] = static_cast<std::uint32_t>(next++);
    ++out.class_count;
  }
  return out;
}

}  // namespace quenlor::lexer

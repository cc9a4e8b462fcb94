// Entry, plan, scalar reference builder and cross-check of the L1 terminal
// DWA. The scalar builder numbers cells, rows and token columns by first
// occurrence through ordered dictionaries, so its result is reproducible.
#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/l1_builder.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/first_steps.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/set_walker.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using weight::Weight;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 8> kNames = {"Projected", "Quotient", "Auto",  "Scalar",
                                                     "Trie",      "Bulk",     "Dense", "Frontier"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

[[noreturn]] void not_available(std::string_view what) {
  fail_internal_invariant("L1 implementation " + std::string(what) + " is not available in this build");
}

}  // namespace

std::vector<std::uint32_t> seed_states(const artifact::ManyToOneIdMap* exact_domain, std::uint32_t num_states) {
  if (exact_domain != nullptr) return exact_domain->representative_original_ids;
  std::vector<std::uint32_t> seeds(num_states);
  for (std::uint32_t s = 0; s < num_states; ++s) seeds[s] = s;
  return seeds;
}

std::optional<artifact::ManyToOneIdMap> domain_with_outside_states(const BuildContext& context) {
  const artifact::ManyToOneIdMap* domain = context.exact_domain;
  if (domain == nullptr || (context.exact_domain_binding && !context.vocab_only)) return std::nullopt;
  const std::uint32_t n = context.tokenizer->num_states();
  const std::vector<std::uint32_t>& known = domain->original_to_internal;
  std::vector<std::uint32_t> forward(n, kUnmapped);
  std::copy_n(known.begin(), std::min<std::size_t>(n, known.size()), forward.begin());
  std::vector<std::uint32_t> reps = domain->representative_original_ids;
  const std::size_t classes = reps.size();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (forward[s] != kUnmapped) continue;
    forward[s] = static_cast<std::uint32_t>(reps.size());
    reps.push_back(s);
  }
  if (reps.size() == classes) return std::nullopt;
  const auto count = static_cast<std::uint32_t>(reps.size());
  return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(forward), count,
                                                                                  std::move(reps));
}

std::vector<std::uint32_t> states_from_seed_classes(const artifact::ManyToOneIdMap* exact_domain,
                                                    std::vector<std::uint32_t> seed_class, std::uint32_t num_states) {
  if (exact_domain == nullptr) return seed_class;
  std::vector<std::uint32_t> forward(num_states, kUnmapped);
  for (std::uint32_t s = 0; s < num_states && s < exact_domain->original_to_internal.size(); ++s) {
    const std::uint32_t c = exact_domain->original_to_internal[s];
    if (c != kUnmapped && c < seed_class.size()) forward[s] = seed_class[c];
  }
  return forward;
}

bool in_partition_list(std::string_view list, std::string_view label) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == label) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string_view implementation_name(Implementation implementation) {
  return kNames[static_cast<std::size_t>(implementation)];
}

std::optional<Implementation> parse_implementation(std::string_view text) {
  text = trim(text);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view name = kNames[i];
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        })) {
      return static_cast<Implementation>(i);
    }
  }
  return std::nullopt;
}

Plan Plan::of(std::string_view label, const L1Settings& settings) {
  Plan plan;
  if (const std::optional<std::string>& list = settings.experiment_partitions) {
    if (!in_partition_list(*list, label)) return plan;
  }
  if (const std::optional<std::string>& name = settings.implementation) {
    // An unknown name keeps the default builder.
    if (std::optional<Implementation> parsed = parse_implementation(*name)) plan.selected = *parsed;
  }
  if (const std::optional<std::string>& check = settings.check_against) {
    if (*check == "" || *check == "0" || *check == "false" || *check == "none") return plan;
    if (*check == "1" || *check == "true" || *check == "other") {
      plan.checker = plan.selected == Implementation::Quotient ? Implementation::Projected : Implementation::Quotient;
    } else if (std::optional<Implementation> parsed = parse_implementation(*check)) {
      plan.checker = *parsed;
    }
    if (plan.checker == plan.selected) fail_internal_invariant("L1 cannot check an implementation against itself");
  }
  return plan;
}

std::vector<std::uint32_t> collect_active_terminal_signature(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                                             std::span<const std::uint8_t> active) {
  std::vector<std::uint32_t> out;
  collect_active_terminal_signature_into(tokenizer, state, active, out);
  return out;
}

std::vector<std::vector<std::uint32_t>> collect_active_terminal_signatures(const lexer::Tokenizer& tokenizer,
                                                                           std::span<const std::uint8_t> active) {
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::vector<std::uint32_t>> out(n);
  std::vector<std::uint32_t> scratch;
  for (std::uint32_t s = 0; s < n; ++s) {
    collect_active_terminal_signature_into(tokenizer, s, active, scratch);
    out[s].assign(scratch.begin(), scratch.end());
  }
  return out;
}

void collect_active_terminal_signature_into(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                            std::span<const std::uint8_t> active, std::vector<std::uint32_t>& out) {
  out.clear();
  auto keep = [&](std::uint64_t t) {
    if (t < active.size() && active[t] == 1) out.push_back(static_cast<std::uint32_t>(t));
  };
  for (std::uint32_t t : tokenizer.matched_terminals_iter(state)) keep(t);
  for (std::uint64_t t : tokenizer.state_futures(state).iter()) keep(t);
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

void complete_with_continuation_singletons(ManyToOneIdMap& map) {
  for (std::uint32_t i = 0; i < map.original_to_internal.size(); ++i) {
    if (map.original_to_internal[i] != kUnmapped) continue;
    map.original_to_internal[i] = static_cast<std::uint32_t>(map.internal_to_originals.size());
    map.internal_to_originals.push_back({i});
    map.representative_original_ids.push_back(i);
  }
}

std::optional<LocalIdMapTerminalDwa> run(const BuildContext& context, Implementation implementation,
                                        const L1Settings& settings) {
  switch (implementation) {
    case Implementation::Scalar:
      return scalar::build(context, settings);
    case Implementation::Projected:
    case Implementation::Auto:
      return projected::build(context, settings);
    case Implementation::Quotient:
      return production::build(context, settings);
    default:
      not_available(implementation_name(implementation));
  }
}

std::optional<LocalIdMapTerminalDwa> build_with_plan(const BuildContext& context, const Plan& plan,
                                                    const L1Settings& settings) {
  const Clock::time_point start = Clock::now();
  std::optional<LocalIdMapTerminalDwa> result = run(context, plan.selected, settings);
  const double build_ms = ms_since(start);
  double check_ms = 0;
  if (plan.checker) {
    std::optional<LocalIdMapTerminalDwa> expected = run(context, *plan.checker, settings);
    const Clock::time_point check_start = Clock::now();
    verify::assert_equivalent(context, plan.selected, result, *plan.checker, expected, settings);
    check_ms = ms_since(check_start);
  }
  if (settings.implementations_profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_implementation] partition=%s implementation=%s checker=%s present=%d "
                 "build_ms=%.3f check_ms=%.3f\n",
                 context.label.c_str(), std::string(implementation_name(plan.selected)).c_str(),
                 plan.checker ? std::string(implementation_name(*plan.checker)).c_str() : "none",
                 result.has_value() ? 1 : 0, build_ms, check_ms);
  }
  return result;
}

std::optional<LocalIdMapTerminalDwa> build_l1_id_map_and_terminal_dwa_mode(BuildContext context,
                                                                           std::uint16_t flags) {
  return build_l1_id_map_and_terminal_dwa_mode(std::move(context), flags, L1Settings::read());
}

std::optional<LocalIdMapTerminalDwa> build_l1_id_map_and_terminal_dwa_mode(BuildContext context, std::uint16_t flags,
                                                                           const L1Settings& settings) {
  context.exact_domain_binding = (flags & kExactDomainFlag) != 0;
  context.vocab_only = (flags & kVocabOnlyFlag) != 0;
  if (!context.vocab_only) {
    std::optional<LocalIdMapTerminalDwa> result = build_with_plan(context, Plan::of(context.label, settings), settings);
    if (result && context.exact_domain_binding) complete_with_continuation_singletons(result->id_map.tokenizer_states);
    return result;
  }
  // Only the token map is wanted: the projected kernel's, whose token
  // classes are exact over every raw state. The state map is the exact
  // domain (else the identity) and the DWA one state without transitions.
  std::optional<projected::ProjectedVocabEquivalence> tokens = projected::build_projected_vocab_equivalence(context,
                                                                                                            settings);
  if (!tokens) return std::nullopt;
  std::optional<LocalIdMapTerminalDwa> result(std::in_place);
  if (context.exact_domain != nullptr) {
    result->id_map.tokenizer_states = *context.exact_domain;
  } else {
    std::vector<std::uint32_t> identity(context.tokenizer->num_states());
    for (std::uint32_t s = 0; s < identity.size(); ++s) identity[s] = s;
    result->id_map.tokenizer_states =
        ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(identity, identity);
  }
  result->id_map.vocab_tokens = std::move(tokens->map);
  result->profile.id_map_ms = tokens->scan_ms;
  result->profile.compact_ms = tokens->compact_ms;
  if (result && context.exact_domain_binding) complete_with_continuation_singletons(result->id_map.tokenizer_states);
  return result;
}

// ---- Scalar reference builder.

bool BuildContext::has_work(std::string_view build) const {
  QUENLOR_INVARIANT(tokenizer != nullptr && vocab != nullptr, "L1 build context without inputs");
  if (vocab->size() == 0) return false;
  QUENLOR_INVARIANT(tokenizer->num_states() > 0, std::string(build) + " over a tokenizer without states");
  return true;
}

namespace scalar {

namespace {

// One scalar build: the working state of its scan and one short function
// per step, called in order by build below.
struct ScalarBuild {
  const BuildContext& context;
  const L1Settings& settings;
  const lexer::Tokenizer& tokenizer;
  const vocab::Vocab& vocab;
  const std::uint32_t num_states;
  const std::uint64_t tokens;
  const std::uint64_t max_cells = settings.scalar_max_cells;
  const vocab::VocabEntries& entries;
  // Scan: one row of cell ids per raw state.
  std::vector<std::vector<std::uint32_t>> cells{{}};
  std::vector<std::vector<std::uint32_t>> rows;
  std::map<std::vector<std::uint32_t>, std::uint32_t> row_ids;
  std::vector<std::uint32_t> state_rows;
  std::vector<std::vector<std::uint32_t>> signatures;
  std::optional<FirstSteps> first_steps;
  std::map<std::vector<std::uint32_t>, std::uint32_t> provisional_ids{{{}, 0}};
  std::vector<const std::vector<std::uint32_t>*> provisional{&provisional_ids.begin()->first};
  // Most runs end in one state: its cell is remembered. Without epsilon
  // moves and virtual runtimes a run from one state stays one state, and the
  // flat table steps it.
  std::vector<std::uint32_t> single_end;
  std::span<const std::uint32_t> flat;
  bool flat_steps = false;
  // Runs of several states (epsilon moves, virtual runtimes) step through
  // interned sets; a set's cell is found once.
  std::optional<SetWalker> walker;
  std::array<std::vector<std::uint32_t>, 256> group_sets;  // per first byte, per group: its set's id
  std::vector<std::uint32_t> set_cell;
  GroupOutcomes table;
  std::vector<std::uint32_t> numbered;
  bool any_empty = false;
  // Per column, the id of each group's cells and, last, that of a dead run's.
  std::vector<std::vector<std::uint32_t>> group_outcome;
  // Token classes and the id maps.
  std::vector<std::uint32_t> token_class;
  std::uint32_t num_token_classes = 0;
  std::uint32_t num_rows = 0;
  artifact::InternalIdMap id_map;

  ScalarBuild(const BuildContext& c, const L1Settings& s)
      : context(c),
        settings(s),
        tokenizer(*c.tokenizer),
        vocab(*c.vocab),
        num_states(tokenizer.num_states()),
        tokens(vocab.size()),
        entries(vocab.entries()) {}

  std::vector<std::uint32_t> end_cell(const lexer::StateList& end) const {
    std::vector<std::uint32_t> list;
    for (std::uint32_t e : end) list.insert(list.end(), signatures[e].begin(), signatures[e].end());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  }
  std::uint32_t provisional_id(std::vector<std::uint32_t> list) {
    auto [it, inserted] = provisional_ids.try_emplace(std::move(list), static_cast<std::uint32_t>(provisional.size()));
    if (inserted) provisional.push_back(&it->first);
    return it->second;
  }

  // The provisional cell of token k from first-step group g.
  std::uint32_t cell_of(std::size_t k, std::size_t g) {
    const std::string_view w = entries.bytes_at(k);
    const FirstStepGroup& group = first_steps->groups(static_cast<std::uint8_t>(w[0]))[g];
    if (flat_steps && group.after.size() == 1) {
      std::uint32_t state = group.after[0];
      for (std::size_t i = 1; i < w.size() && state != lexer::NO_TRANSITION; ++i) {
        state = flat[std::size_t{state} * 256 + static_cast<std::uint8_t>(w[i])];
      }
      if (state == lexer::NO_TRANSITION) return 0;
      std::uint32_t& known = single_end[state];
      if (known == kUnmapped) known = provisional_id(end_cell(lexer::StateList{state}));
      return known;
    }
    std::vector<std::uint32_t>& starts = group_sets[static_cast<std::uint8_t>(w[0])];
    if (starts.empty()) starts.assign(first_steps->groups(static_cast<std::uint8_t>(w[0])).size(), kUnmapped);
    if (starts[g] == kUnmapped) starts[g] = walker->intern(group.after);
    const std::uint32_t end = walker->walk(starts[g], w.substr(1));
    if (end == SetWalker::kTransient) return provisional_id(end_cell(walker->states(end)));
    if (end >= set_cell.size()) set_cell.resize(std::size_t{end} + 1, kUnmapped);
    std::uint32_t& known = set_cell[end];
    if (known == kUnmapped) known = provisional_id(end_cell(walker->states(end)));
    return known;
  }

  // A token's cell depends on the state only through the set its first byte
  // reaches: cells are found once per (token, first-step group) under
  // provisional numbers, then numbered by first occurrence in the
  // state-major scan.
  void outcome_table() {
    state_rows.reserve(num_states);
    signatures = collect_active_terminal_signatures(tokenizer, context.active);
    first_steps.emplace(num_states, entries, [&](std::uint32_t s, std::uint8_t b) {
      const char byte = static_cast<char>(b);
      return tokenizer.execute_from_state_end_only(std::string_view(&byte, 1), s);
    });
    single_end.assign(num_states, kUnmapped);
    flat = context.flat;
    flat_steps = flat.size() == std::size_t{num_states} * 256 && !tokenizer.has_epsilon_transitions() &&
                 !tokenizer.has_virtual_runtime();
    walker.emplace(tokenizer, 1u << 12, 1u << 16);
    // A cell is the signature where the run ends (a dead run's is empty):
    // groups of lone states that the rest of the token cannot tell apart by
    // signatures share it, found once per class.
    std::map<std::vector<std::uint32_t>, std::uint32_t> label_ids{{{}, 0}};
    const std::optional<lexer::BoundedStateClasses> classes =
        lone_state_classes(tokenizer, entries, [&](std::uint32_t s) {
          return label_ids.try_emplace(signatures[s], static_cast<std::uint32_t>(label_ids.size())).first->second;
        });
    table = group_outcomes(*first_steps, entries, classes ? &*classes : nullptr, num_states, [](std::size_t) {},
                           [&](std::size_t k, std::size_t g) { return cell_of(k, g); });
    numbered.assign(provisional.size(), kUnmapped);
    numbered[0] = 0;
  }

  // Without empty tokens a state's row depends only on its group per first
  // byte, and a group only through the cells it gives the tokens of that
  // byte: a state whose groups give the same cells as an earlier one's
  // repeats that row and meets no new cell.
  void column_outcomes() {
    any_empty = std::find(table.column.begin(), table.column.end(), -1) != table.column.end();
    if (any_empty) return;
    std::vector<std::vector<std::size_t>> column_tokens(256);
    for (std::size_t k = 0; k < tokens; ++k) column_tokens[static_cast<std::size_t>(table.column[k])].push_back(k);
    group_outcome.resize(256);
    for (std::size_t column = 0; column < 256; ++column) {
      const std::vector<std::size_t>& members = column_tokens[column];
      if (members.empty()) continue;
      const std::size_t groups = first_steps->groups(static_cast<std::uint8_t>(entries.bytes_at(members[0])[0])).size();
      absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
      std::vector<std::uint32_t> cells_of(members.size());
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t i = 0; i < members.size(); ++i) cells_of[i] = table.values[table.offset[members[i]] + g];
        group_outcome[column].push_back(ids.try_emplace(cells_of, static_cast<std::uint32_t>(ids.size())).first->second);
      }
      std::fill(cells_of.begin(), cells_of.end(), 0);
      group_outcome[column].push_back(ids.try_emplace(cells_of, static_cast<std::uint32_t>(ids.size())).first->second);
    }
  }

  // One row per raw state, cells numbered by first occurrence; past the
  // cell limit a resource-limit error.
  void scan_rows() {
    std::map<std::vector<std::uint32_t>, std::uint32_t> row_of_groups;
    std::vector<std::uint32_t> row(tokens);
    for (std::uint32_t j = 0; j < num_states; ++j) {
      const std::span<const std::uint32_t> state_groups = first_steps->state_groups(j);
      std::vector<std::uint32_t> groups_key;
      if (!any_empty) {
        groups_key.resize(state_groups.size());
        for (std::size_t column = 0; column < state_groups.size(); ++column) {
          const std::uint32_t g = state_groups[column];
          groups_key[column] = g == FirstSteps::kNoGroup ? group_outcome[column].back() : group_outcome[column][g];
        }
        if (const auto known = row_of_groups.find(groups_key); known != row_of_groups.end()) {
          state_rows.push_back(known->second);
          continue;
        }
      }
      for (std::size_t k = 0; k < tokens; ++k) {
        std::uint32_t id = table.of(state_groups, k, 0);
        if (table.column[k] < 0) {
          id = provisional_id(end_cell(tokenizer.execute_from_state_end_only(std::string_view(), j)));
          if (id >= numbered.size()) numbered.resize(id + 1, kUnmapped);
        }
        if (numbered[id] == kUnmapped) {
          numbered[id] = static_cast<std::uint32_t>(cells.size());
          cells.push_back(*provisional[id]);
        }
        row[k] = numbered[id];
      }
      auto [it, inserted] = row_ids.try_emplace(row, static_cast<std::uint32_t>(rows.size()));
      if (inserted) {
        rows.push_back(row);
        if ((rows.size() + 1) * tokens > max_cells) {
          fail_compilation_resource_limit("the L1 scalar build keeps " + std::to_string(rows.size()) +
                                          " distinct rows of " + std::to_string(tokens) + " tokens, above the limit " +
                                          std::to_string(max_cells) + " cells (QUENLOR_L1_SCALAR_MAX_CELLS)",
                                        {"QUENLOR_L1_SCALAR_MAX_CELLS"});
        }
      }
      state_rows.push_back(it->second);
      if (!any_empty) row_of_groups.emplace(std::move(groups_key), it->second);
    }
  }

  // Token classes (equal columns share a class, numbered by first token)
  // and the id maps; raw state 0 keeps a class of its own when it shares its
  // row.
  void id_maps() {
    token_class.assign(tokens, 0);
    {
      std::map<std::vector<std::uint32_t>, std::uint32_t> column_ids;
      std::vector<std::uint32_t> column(rows.size());
      for (std::size_t k = 0; k < tokens; ++k) {
        for (std::size_t r = 0; r < rows.size(); ++r) column[r] = rows[r][k];
        token_class[k] = column_ids.try_emplace(column, static_cast<std::uint32_t>(column_ids.size())).first->second;
      }
    }
    num_token_classes =
        static_cast<std::uint32_t>(tokens == 0 ? 0 : *std::max_element(token_class.begin(), token_class.end()) + 1);
    const std::uint32_t r0 = state_rows[0];
    if (std::count(state_rows.begin(), state_rows.end(), r0) > 1) {
      rows.push_back(rows[r0]);
      state_rows[0] = static_cast<std::uint32_t>(rows.size() - 1);
    }
    std::vector<std::uint32_t> representatives(rows.size(), kUnmapped);
    for (std::uint32_t s = num_states; s-- > 0;) representatives[state_rows[s]] = s;
    num_rows = static_cast<std::uint32_t>(rows.size());
    id_map.tokenizer_states =
        ManyToOneIdMap::from_original_to_internal_with_representatives(state_rows, num_rows, std::move(representatives));
    std::vector<std::uint32_t> token_forward(std::size_t{vocab.max_token_id()} + 1, kUnmapped);
    for (std::size_t k = 0; k < tokens; ++k) token_forward[entries.id_at(k)] = token_class[k];
    id_map.vocab_tokens =
        ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(token_forward), num_token_classes);
  }

  // Per terminal, per row, the token classes it continues.
  weighted_automata::DWA terminal_dwa() const {
    std::map<std::uint32_t, std::vector<std::set<std::uint32_t>>> buckets;
    for (std::uint32_t j = 0; j < num_rows; ++j) {
      for (std::size_t k = 0; k < tokens; ++k) {
        for (std::uint32_t t : cells[rows[j][k]]) {
          auto [it, inserted] = buckets.try_emplace(t);
          if (inserted) it->second.resize(num_rows);
          it->second[j].insert(token_class[k]);
        }
      }
    }
    weighted_automata::DWA dwa;
    const std::uint32_t final_state = dwa.add_state();
    dwa.set_final_weight(final_state, Weight::all());
    for (auto& [t, sets] : buckets) {
      std::vector<std::pair<std::uint32_t, weight::TokenSet>> pairs;
      for (std::uint32_t j = 0; j < num_rows; ++j) {
        if (sets[j].empty()) continue;
        const std::vector<std::uint32_t> values(sets[j].begin(), sets[j].end());
        pairs.emplace_back(j, weight::TokenSet::from_values(values));
      }
      Weight w = Weight::from_per_tsid_token_sets(std::move(pairs));
      if (!w.is_empty()) dwa.add_transition(0, static_cast<std::int32_t>(t), final_state, std::move(w));
    }
    return dwa;
  }
};

}  // namespace

std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, const L1Settings& settings) {
  if (!context.has_work("L1 scalar build")) return std::nullopt;
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const vocab::Vocab& vocab = *context.vocab;
  const std::uint32_t num_states = tokenizer.num_states();
  const std::uint64_t tokens = vocab.size();
  const std::uint64_t max_work = settings.scalar_max_work;
  if (tokens * num_states > max_work) {
    fail_compilation_resource_limit("the L1 scalar build runs " + std::to_string(tokens) + " tokens from " +
                                    std::to_string(num_states) + " tokenizer states, above the limit " +
                                    std::to_string(max_work) + " (QUENLOR_L1_SCALAR_MAX_WORK)",
                                    {"QUENLOR_L1_SCALAR_MAX_WORK"});
  }
  const Clock::time_point total_start = Clock::now();
  ScalarBuild b(context, settings);
  const Clock::time_point scan_start = Clock::now();
  b.outcome_table();
  b.column_outcomes();
  b.scan_rows();
  const double scan_ms = ms_since(scan_start);
  const Clock::time_point compact_start = Clock::now();
  b.id_maps();
  const double compact_ms = ms_since(compact_start);
  const Clock::time_point build_start = Clock::now();
  weighted_automata::DWA dwa = b.terminal_dwa();
  if (dwa.num_transitions() == 0) return std::nullopt;
  const double build_ms = ms_since(build_start);
  const double total_ms = ms_since(total_start);
  if (settings.implementations_profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_scalar] partition=%s states=%u tokens=%llu cells=%llu signatures=%zu "
                 "state_classes=%u token_classes=%u scan_ms=%.3f compact_ms=%.3f build_ms=%.3f total_ms=%.3f\n",
                 context.label.c_str(), num_states, static_cast<unsigned long long>(tokens),
                 static_cast<unsigned long long>(tokens * num_states), b.cells.size(), b.num_rows,
                 b.num_token_classes, scan_ms, compact_ms, build_ms, total_ms);
  }
  LocalIdMapTerminalDwa out{std::move(b.id_map), std::move(dwa), {}};
  out.profile.id_map_ms = scan_ms;
  out.profile.terminal_dwa_ms = build_ms;
  out.profile.compact_ms = compact_ms;
  out.profile.partition_ms = total_ms;
  return out;
}

}  // namespace scalar

// ---- Cross-check.

namespace verify {
namespace {

// Interned terminal sets: entry i (set i + 1) is its parent's set plus one
// terminal, terminals added in ascending order.
struct Signatures {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> index;

  std::uint32_t add(std::uint32_t parent, std::uint32_t terminal) {
    auto [it, inserted] = index.try_emplace(std::pair{parent, terminal}, static_cast<std::uint32_t>(entries.size() + 1));
    if (inserted) entries.emplace_back(parent, terminal);
    return it->second;
  }
  std::vector<std::uint32_t> expand(std::uint32_t id) const {
    std::vector<std::uint32_t> out;
    while (id != 0) {
      QUENLOR_INVARIANT(id <= entries.size(), "L1 verify signature out of range");
      out.push_back(entries[id - 1].second);
      id = entries[id - 1].first;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
};

struct Matrix {
  std::vector<std::uint32_t> cells;
  std::size_t row_len = 0;
};

Matrix matrix(const LocalIdMapTerminalDwa& result, std::uint32_t num_terminals, Signatures& signatures) {
  Matrix m;
  const std::size_t classes = result.id_map.tokenizer_states.num_classes();
  m.row_len = result.id_map.num_internal_tokens();
  m.cells.assign(classes * m.row_len, 0);
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    const std::int32_t word[1] = {static_cast<std::int32_t>(t)};
    const Weight w = result.dwa.eval_word(word);
    if (w.is_empty()) continue;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> memo;
    auto add = [&](std::uint32_t& cell) {
      auto [it, inserted] = memo.try_emplace(cell, 0);
      if (inserted) it->second = signatures.add(cell, t);
      cell = it->second;
    };
    if (w.is_full()) {
      for (std::uint32_t& cell : m.cells) add(cell);
      continue;
    }
    for (const weight::TsidMapEntry& entry : w.range_entries()) {
      for (std::uint64_t c = entry.start; c <= entry.end; ++c) {
        QUENLOR_INVARIANT(c < classes, "L1 verify class outside the matrix");
        for (const weight::U32Range& range : entry.set->ranges()) {
          QUENLOR_INVARIANT(range.end < m.row_len, "L1 verify token outside the matrix");
          for (std::uint64_t j = range.start; j <= range.end; ++j) add(m.cells[c * m.row_len + j]);
        }
      }
    }
  }
  return m;
}

std::vector<std::uint32_t> original_to_internal(const LocalIdMapTerminalDwa& result, std::size_t length) {
  if (const auto& deferred = result.id_map.deferred_vocab_singleton_original_ids) {
    std::vector<std::uint32_t> out(length, kUnmapped);
    for (std::size_t i = 0; i < deferred->size(); ++i) {
      const std::uint32_t id = (*deferred)[i];
      if (id >= out.size()) out.resize(std::size_t{id} + 1, kUnmapped);
      out[id] = static_cast<std::uint32_t>(i);
    }
    return out;
  }
  const ManyToOneIdMap& tokens = result.id_map.vocab_tokens;
  // Spelled straight into the table, without a copy of the whole map.
  if (tokens.lists_only()) return tokens.spelled_forward(length);
  std::vector<std::uint32_t> out(length, kUnmapped);
  const auto& forward = tokens.original_to_internal;
  std::copy_n(forward.begin(), std::min(length, forward.size()), out.begin());
  return out;
}

std::string bracketed(const std::vector<std::uint32_t>& terminals) {
  std::string out = "[";
  for (std::size_t i = 0; i < terminals.size(); ++i) out += (i ? ", " : "") + std::to_string(terminals[i]);
  return out + "]";
}

}  // namespace

void assert_equivalent(const BuildContext& context, Implementation actual_impl,
                       const std::optional<LocalIdMapTerminalDwa>& actual, Implementation expected_impl,
                       const std::optional<LocalIdMapTerminalDwa>& expected, const L1Settings& settings) {
  if (!actual && !expected) return;
  const std::string actual_name(implementation_name(actual_impl));
  const std::string expected_name(implementation_name(expected_impl));
  if (!actual || !expected) {
    fail_internal_invariant("L1 implementation mismatch in partition " + context.label + ": " + actual_name +
                            " returned " + (actual ? "a DWA" : "None") + ", " + expected_name + " returned " +
                            (expected ? "a DWA" : "None"));
  }
  Signatures signatures;
  const Matrix a = matrix(*actual, context.num_terminals, signatures);
  const Matrix e = matrix(*expected, context.num_terminals, signatures);

  // Distinct pairs of classes, each with its first raw state or token.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> state_pairs;
  const auto& a_states = actual->id_map.tokenizer_states.original_to_internal;
  const auto& e_states = expected->id_map.tokenizer_states.original_to_internal;
  for (std::uint32_t s = 0; s < context.tokenizer->num_states(); ++s) {
    QUENLOR_INVARIANT(s < a_states.size() && s < e_states.size(), "L1 verify raw state beyond a state table");
    state_pairs.try_emplace(std::pair{a_states[s], e_states[s]}, s);
  }
  const std::size_t length = std::size_t{context.vocab->max_token_id()} + 1;
  const std::vector<std::uint32_t> a_tokens = original_to_internal(*actual, length);
  const std::vector<std::uint32_t> e_tokens = original_to_internal(*expected, length);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> token_pairs;
  for (vocab::TokenId id : context.vocab->entries().ids()) {
    if (a_tokens[id] == kUnmapped || e_tokens[id] == kUnmapped) {
      fail_internal_invariant("L1 implementation omitted original token " + std::to_string(id) + " in partition " +
                              context.label);
    }
    token_pairs.try_emplace(std::pair{a_tokens[id], e_tokens[id]}, id);
  }
  // A raw state left unclassed reads as the empty set on its side.
  auto cell = [](const Matrix& m, std::uint32_t c, std::uint32_t k) -> std::uint32_t {
    if (m.row_len == 0 || c == kUnmapped) return 0;
    const std::size_t index = std::size_t{c} * m.row_len + k;
    QUENLOR_INVARIANT(index < m.cells.size(), "L1 verify class outside the matrix");
    return m.cells[index];
  };
  for (const auto& [states, s] : state_pairs) {
    for (const auto& [tokens, v] : token_pairs) {
      const std::uint32_t x = cell(a, states.first, tokens.first);
      const std::uint32_t y = cell(e, states.second, tokens.second);
      if (x == y) continue;
      fail_internal_invariant("L1 mismatch partition=" + context.label + " raw_state=" + std::to_string(s) +
                              " original_token=" + std::to_string(v) + " actual=" + actual_name +
                              " expected=" + expected_name + " actual_terminals=" +
                              bracketed(signatures.expand(x)) + " expected_terminals=" +
                              bracketed(signatures.expand(y)) + " (signature " + std::to_string(x) +
                              " != " + std::to_string(y) + ")");
    }
  }
  if (settings.implementations_profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_verify] partition=%s state_pairs=%zu token_pairs=%zu actual_cells=%zu "
                 "expected_cells=%zu signatures=%zu\n",
                 context.label.c_str(), state_pairs.size(), token_pairs.size(), a.cells.size(), e.cells.size(),
                 signatures.entries.size() + 1);
  }
}

}  // namespace verify

}  // namespace quenlor::terminal_dwa::l1

// The state-equivalence pipeline (see pipeline.h): pass-list resolution and
// the run of the entries with the restricted-observation certificate.
#include "quenlor/terminal_dwa/state_equivalence/pipeline.h"

#include <algorithm>
#include <chrono>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/switches.h"

namespace quenlor::terminal_dwa {

std::string_view printed_form(StateEquivalencePassKind kind) {
  return kind == StateEquivalencePassKind::RestrictedObservation ? "RestrictedObservation" : "MaxLength";
}

std::string printed_pass_list(std::span<const StateEquivalencePassKind> passes) {
  std::string out = "[";
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (i > 0) out += ", ";
    out += printed_form(passes[i]);
  }
  return out + "]";
}

std::optional<StateEquivalencePassKind> parse_pass_kind(std::string_view item) {
  if (item == "restricted_observation") return StateEquivalencePassKind::RestrictedObservation;
  if (item == "max_length") return StateEquivalencePassKind::MaxLength;
  return std::nullopt;
}

std::string unknown_pass_message(std::string_view item) {
  return "unknown state-equivalence pass `" + std::string(item) + "`; expected one of: restricted_observation, max_length";
}

std::vector<StateEquivalencePassKind> parse_passes(std::span<const std::string> items) {
  std::vector<StateEquivalencePassKind> out;
  for (const std::string& item : items) {
    const std::optional<StateEquivalencePassKind> kind = parse_pass_kind(item);
    if (!kind) fail_internal_invariant("Invalid QUENLOR_STATE_EQUIV_PASSES value: " + unknown_pass_message(item));
    out.push_back(*kind);
  }
  return out;
}

namespace {

std::vector<StateEquivalencePassKind> listed_or(const std::optional<std::vector<std::string>>& items,
                                                std::vector<StateEquivalencePassKind> defaults) {
  return items ? parse_passes(*items) : defaults;
}

}  // namespace

std::vector<StateEquivalencePassKind> resolve_global_pipeline_config(std::vector<StateEquivalencePassKind> defaults) {
  return listed_or(StateEquivalenceSettings::read().global_pass_list, std::move(defaults));
}

std::vector<StateEquivalencePassKind> resolve_l2p_pipeline_config(bool max_length_wanted) {
  using K = StateEquivalencePassKind;
  std::vector<K> passes = listed_or(
      StateEquivalenceSettings::read().l2p_pass_list,
      max_length_wanted ? std::vector<K>{K::RestrictedObservation, K::MaxLength} : std::vector<K>{K::RestrictedObservation});
  std::erase(passes, K::RestrictedObservation);
  passes.insert(passes.begin(), K::RestrictedObservation);
  return passes;
}

StateEquivalencePipelineResult run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const ManyToOneIdMap* initial,
    std::optional<TerminalMask> relevant_terminals, bool l2p_mode, std::span<const StateEquivalencePassKind> passes,
    const PrebuiltSparsePowerset* prebuilt_powerset, const TokenizerView* view, const ByteClasses* byte_classes,
    bool certificate) {
  using K = StateEquivalencePassKind;
  if (certificate && !(initial && l2p_mode)) {
    fail_internal_invariant("a restricted-observation certificate requires an L2P initial state map");
  }
  StateEquivalencePipelineResult result;
  result.state_map = initial ? *initial : identity_state_map(tokenizer.num_states());
  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(vocab);
  const bool any_max_length = std::find(passes.begin(), passes.end(), K::MaxLength) != passes.end();
  const bool epsilon = tokenizer.has_epsilon_transitions();
  const auto classes = [&] { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(result.state_map.num_classes())); };
  result.max_length_skipped = !any_max_length || tokenizer.has_virtual_runtime();
  result.restricted_observation_classes = result.max_length_classes = classes();
  bool held = certificate;
  // Virtual runtimes make states on demand; their raw states are not all
  // there to compare, so such a tokenizer keeps the map it came with.
  if (tokenizer.has_virtual_runtime()) passes = {};
  const auto record = [&](const char* label, double ms, K kind, bool reused) {
    result.pass_profiles.push_back({label, ms, classes(), kind, reused});
  };
  for (const K entry : passes) {
    if (entry == K::MaxLength) {
      bool certified = l2p_mode && held;
      if (!certified && l2p_mode && view && !epsilon) {
        certified = view->is_relevant_byte_congruent(result.state_map, statistic->byte_present);
      }
      if (certified) {
        record("max_length_congruence_certified", 0, K::MaxLength, false);
        result.max_length_ms = 0;
        result.max_length_classes = classes();
        result.max_length_certified = true;
        held = true;
        continue;
      }
      held = false;
      const auto start = std::chrono::steady_clock::now();
      if (epsilon && l2p_mode && prebuilt_powerset) {
        result.state_map = nfa::compute_state_map_from_prebuilt_sparse_powerset(
            tokenizer, &result.state_map, true, statistic->max_token_len, std::nullopt, *prebuilt_powerset);
      } else {
        result.state_map = max_length::compute_state_map(tokenizer, *statistic, &result.state_map, relevant_terminals,
                                                          l2p_mode, view, byte_classes);
      }
      const double ms = ms_since(start);
      record(l2p_mode ? "max_length_kbounded" : "max_length_stable", ms, K::MaxLength, false);
      result.max_length_ms = ms;
      result.max_length_classes = classes();
      continue;
    }
    if (!l2p_mode) fail_internal_invariant("restricted-observation state equivalence is L2P-only");
    if (held) {
      record("restricted_observation_certified", 0, K::RestrictedObservation, true);
      result.restricted_observation_ms = 0;
      result.restricted_observation_classes = classes();
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    if (epsilon) {
      result.state_map =
          prebuilt_powerset
              ? nfa::compute_state_map_from_prebuilt_sparse_powerset(tokenizer, &result.state_map, false, 0,
                                                                     std::nullopt, *prebuilt_powerset)
              : nfa::compute_state_map(tokenizer, *statistic, relevant_terminals, &result.state_map, false, 0);
    } else {
      if (!view) fail_internal_invariant("L2P restricted observation requires the shared analysis view");
      result.state_map = restricted_observation::compute_state_map(*view, statistic->byte_present, &result.state_map,
                                                                   byte_classes, any_max_length);
    }
    const double ms = ms_since(start);
    record("restricted_observation", ms, K::RestrictedObservation, false);
    result.restricted_observation_ms = ms;
    result.restricted_observation_classes = classes();
    held = any_max_length || epsilon;
  }
  result.restricted_observation_certificate = held;
  return result;
}

}  // namespace quenlor::terminal_dwa

// The token-position road: the whole combined analysis run on one raw state
// per token-position class, its state classes lifted back onto every raw
// state through the quotient.
//
// A quotient class's members take every first byte of every token to the
// same place, and a reading never reports a match of width 0, so each reads
// every token as its representative does: analysing the representatives
// loses nothing. Tokenizers with epsilon moves are read through a view
// bounded to what the tokens reach from the representatives; where every
// token starts with one byte, states are judged by the state that byte
// reaches, over the tokens' suffixes.
#include <algorithm>
#include <chrono>
#include <map>

#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "roads.h"

namespace quenlor::terminal_dwa::equivalence_analysis {

using namespace roads;
using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;

namespace {

// The shared first byte of tokens that all have at least two bytes.
std::optional<std::uint8_t> tp_shared_first_byte(std::span<const std::string> tokens) {
  if (tokens.empty()) return std::nullopt;
  const std::uint8_t first = static_cast<std::uint8_t>(tokens.front().empty() ? 0 : tokens.front()[0]);
  for (const std::string& w : tokens) {
    if (w.size() < 2 || static_cast<std::uint8_t>(w[0]) != first) return std::nullopt;
  }
  return first;
}

std::vector<std::uint64_t> tp_state_classes(const TokenizerView& view, std::span<const std::string> tokens,
                                         std::span<const std::uint64_t> states, std::span<const base::BitSet> dense,
                                         const vocab_equiv::SharedVocabDfaBase* base, bool confirm,
                                         bool initial_finalizers) {
  if (initial_finalizers) {
    return confirm ? find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
                         view, tokens, states, dense, base)
                   : find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
                         view, tokens, states, dense, base);
  }
  return confirm ? find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
                       view, tokens, states, std::nullopt, std::nullopt, std::nullopt, dense, base)
                 : find_state_equivalence_classes_with_disallowed_and_shared_base(view, tokens, states, dense, base);
}

// Per analysed state the analysed state representing its class, judged by
// the class of the state `first` leads it to over the tokens' suffixes; a
// state with no such step is dead. The first state of each behaviour
// represents it.
std::vector<std::uint64_t> tp_first_byte_state_classes(std::string_view label, const TokenizerView& view,
                                                    std::span<const std::string> tokens, std::uint8_t first,
                                                    std::span<const std::uint64_t> states,
                                                    std::span<const base::BitSet> dense,
                                                    const vocab_equiv::SharedVocabDfaBase* base, bool confirm) {
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  std::vector<std::uint64_t> target(states.size());
  std::vector<std::uint64_t> targets;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const std::uint32_t t = flat[states[i] * 256 + first];
    target[i] = t == kUnmapped ? ~std::uint64_t{0} : t;
    if (t != kUnmapped) targets.push_back(t);
  }
  targets = distinct_sorted(std::move(targets));
  std::vector<std::string> suffixes;
  suffixes.reserve(tokens.size());
  for (const std::string& w : tokens) suffixes.push_back(w.substr(1));
  const std::vector<std::uint64_t> reps = tp_state_classes(view, suffixes, targets, dense, base, confirm, true);
  std::map<std::uint64_t, std::uint64_t> rep_of_target;
  for (std::size_t i = 0; i < targets.size(); ++i) rep_of_target.emplace(targets[i], reps[i]);
  std::map<std::uint64_t, std::uint64_t> first_of_behaviour;  // behaviour -> its first analysed state
  std::vector<std::uint64_t> mapping(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    std::uint64_t behaviour = ~std::uint64_t{0};  // dead
    if (target[i] != ~std::uint64_t{0}) {
      const auto it = rep_of_target.find(target[i]);
      QUENLOR_INVARIANT(it != rep_of_target.end(), "no entry found for key");
      behaviour = it->second;
    }
    mapping[i] = first_of_behaviour.try_emplace(behaviour, states[i]).first->second;
  }
  if (profile_l2p_timing()) {
    diag::line("[quenlor/profile][token_boundary_first_byte_factorization] partition=%.*s first_byte=%u "
               "source_states=%zu prefix_targets=%zu behavior_classes=%zu",
               static_cast<int>(label.size()), label.data(), static_cast<unsigned>(first), states.size(),
               targets.size(), first_of_behaviour.size());
  }
  return mapping;
}

}  // namespace

std::optional<CombinedEquivalenceAnalysis> try_analyze_equivalences_with_token_position_partition(
    const AnalysisRequest& r, const DisallowedFollows& follows, double follows_ms) {
  QUENLOR_INVARIANT(r.tokenizer != nullptr && r.vocab != nullptr && r.token_position_quotient != nullptr,
                    "token-position analysis without inputs");
  const lexer::Tokenizer& tk = *r.tokenizer;
  const ManyToOneIdMap& quotient = r.token_position_quotient->map();
  const std::size_t n = tk.num_states();
  if (!r.terminal_mask || quotient.original_to_internal.size() != n || quotient.representative_original_ids.empty()) {
    return std::nullopt;
  }
  const vocab::VocabEntries& entries = r.vocab->entries();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries.bytes_at(k).empty()) return std::nullopt;
  }

  CombinedEquivalenceAnalysis out;
  Clock::time_point t = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(tk, *r.vocab, nullptr);
  fill_token_stats(out, token_stats(in.token_bytes));
  out.prepare_inputs_ms = ms_since(t);
  if (in.token_bytes.empty()) return std::nullopt;
  const std::vector<std::uint32_t>& seeds = quotient.representative_original_ids;
  if (std::any_of(seeds.begin(), seeds.end(), [&](std::uint32_t s) { return s >= n; })) return std::nullopt;

  // The view: bounded to what the tokens reach on tokenizers with epsilon
  // moves (while it stays under its cap), else the flat one.
  t = Clock::now();
  std::optional<BoundedAnalysisView> bounded;
  if (tk.has_epsilon_transitions()) {
    const std::vector<std::size_t> starts(seeds.begin(), seeds.end());
    bounded = build_bounded_analysis_view_with_trie(tk, starts, in.token_bytes, r.terminal_mask, nullptr).view;
  }
  const TokenizerView view = bounded ? bounded->tokenizer_view() : flat_view_of(r);
  QUENLOR_INVARIANT(view.flat_trans != nullptr, "token-boundary analysis view must exist");
  out.analysis_view_build_ms = ms_since(t);

  t = Clock::now();
  std::array<bool, 256> used{};
  for (std::string_view w : in.token_bytes) {
    for (char c : w) used[static_cast<std::uint8_t>(c)] = true;
  }
  vocab_equiv::SharedVocabDfaBaseCell base_cell;
  const vocab_equiv::SharedVocabDfaBase* base =
      base_cell
          .get_or_init([&] {
            return std::make_shared<vocab_equiv::SharedVocabDfaBase>(
                vocab_equiv::SharedVocabDfaBase::build_from_dfa_relevant(view, used));
          })
          .get();
  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  const double base_ms = ms_since(t);

  t = Clock::now();
  std::vector<base::BitSet> normalized;
  if (r.dense_disallowed_follows == nullptr) normalized = normalize_disallowed_follows(tokenizer_group_count(view), follows);
  const std::span<const base::BitSet> dense =
      r.dense_disallowed_follows != nullptr ? std::span<const base::BitSet>(*r.dense_disallowed_follows) : normalized;
  out.effective_follows_normalize_ms = follows_ms + ms_since(t);

  t = Clock::now();
  const ByteClasses byte_classes = base->byte_to_class;
  out.byte_class_setup_ms = base_ms + ms_since(t);
  t = Clock::now();
  const TokenDedup dedup =
      deduplicate_tokens_by_byte_class(in.token_bytes, byte_classes, in.lexical_entry_order->positions);
  out.token_dedup_ms = ms_since(t);
  const std::size_t reps = dedup.representatives.size();

  std::vector<std::uint64_t> seed_views(seeds.begin(), seeds.end());
  if (bounded) {
    for (std::uint64_t& s : seed_views) s = view_state_of(bounded->raw_to_config, s, view.states.size(), false);
  }
  const std::vector<std::uint64_t> states = distinct_sorted(seed_views);
  const bool confirm = states.size() >= 2 && raw_quotient_problem_is_large(states.size(), reps);

  t = Clock::now();
  const std::optional<std::uint8_t> first = bounded ? tp_shared_first_byte(dedup.representatives) : std::nullopt;
  const std::vector<std::uint64_t> mapping =
      first ? tp_first_byte_state_classes(r.partition_label, view, dedup.representatives, *first, states, dense, base,
                                       confirm)
            : tp_state_classes(view, dedup.representatives, states, dense, base, confirm, false);
  out.exact_state_equiv_ms = ms_since(t);

  // Every raw state through its quotient class to the class of that class's
  // representative.
  t = Clock::now();
  std::vector<std::uint64_t> vocab_states;
  if (bounded) {
    // Quotient class j is seed j: it joins the first seed on the view
    // state representing its own.
    const std::vector<std::uint32_t> exact = exact_classes_through_view<std::uint64_t>(states, mapping, seed_views);
    out.id_map.tokenizer_states = compose_raw_quotient_state_map_impl(quotient, exact, &seeds);
    vocab_states = distinct_sorted(mapping);
  } else {
    const std::vector<std::size_t> listed(states.begin(), states.end());
    const std::vector<std::size_t> representatives(mapping.begin(), mapping.end());
    out.id_map.tokenizer_states = build_state_map_from_subset_representatives(
        listed, representatives, static_cast<std::uint32_t>(n), &quotient);
    const std::vector<std::uint32_t>& classes = out.id_map.tokenizer_states.representative_original_ids;
    vocab_states = distinct_sorted(std::vector<std::uint64_t>(classes.begin(), classes.end()));
  }
  const double state_map_ms = ms_since(t);

  vocab_equiv::VocabEquivalenceInput vocab_input =
      driver_vocab_input(view, dedup.representatives, &follows, byte_classes, cache);
  vocab_input.shared_base = &base_cell;
  ClassSet rep_classes = timed_vocab_classes(vocab_input, vocab_states, out);
  t = Clock::now();
  const ClassSet expanded = expand_vocab_classes(std::move(rep_classes), dedup.token_to_representative, reps);
  out.vocab_equiv_ms += ms_since(t);

  t = Clock::now();
  out.id_map.vocab_tokens = build_vocab_map(expanded, in.token_ids, in.max_token_id);
  out.id_map_finalize_ms = state_map_ms + ms_since(t);
  out.initial_states_considered = seeds.size();
  out.restricted_observation_reps = out.max_length_reps = seeds.size();
  out.exact_reps = out.id_map.tokenizer_states.num_classes();
  out.max_length_skipped = true;
  out.exact_rep_confirmation_used = confirm;
  return out;
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis

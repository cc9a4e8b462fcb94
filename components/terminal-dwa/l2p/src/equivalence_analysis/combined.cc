// The entries and the driver of the combined equivalence analysis.
//
// The general epsilon-free road: a flat view over every raw state (filtered
// by the terminal mask), byte classes of its columns, tokens folded by byte
// class, the state-equivalence pipeline over the raw states, the pipeline's
// quotient as analysis view when it is a congruence on the tokens' bytes,
// then the vocabulary classes and the exact state classes, one order or the
// other by size. Exact representatives are lifted back to every prepared
// state through the pipeline map, so the final state map covers the raw
// states the caller asked about.
#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"

#include "roads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/pipeline.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace roads {

using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;
using artifact::kUnmapped;

PreparedFollows prepare_follows(const AnalysisRequest& r) {
  PreparedFollows out;
  static const DisallowedFollows kNone;
  if (r.disallowed_follows == nullptr) {
    out.map = &kNone;
  } else if (r.skip_disallowed_normalization) {
    out.map = r.disallowed_follows;
  } else {
    out.owned = ignore_transparent_disallowed_follows(*r.disallowed_follows, r.ignored_terminal);
    out.map = &out.owned;
  }
  return out;
}

bool max_length_wanted(std::string_view label, std::size_t analysis_states, std::size_t tokenizer_states,
                       const TokenBytesSummary& bytes) {
  std::uint64_t bound = 0;
  const bool saturated = __builtin_mul_overflow(bytes.longest, bytes.present_count, &bound);
  return !skip_max_length_for_partition(label) &&
         (analysis_states >= tokenizer_states || analysis_states > 8192) && !saturated && bytes.total_len > bound;
}

TokenizerView flat_view_of(const AnalysisRequest& r) {
  const lexer::Tokenizer& tk = *r.tokenizer;
  const FlatTransitionCache* cache = r.flat_transition_cache;
  const bool full = cache != nullptr && cache->flat_trans &&
                    cache->flat_trans->size() == std::size_t{tk.num_states()} * 256;
  if (r.terminal_mask) {
    return full ? FlatDfa::from_flat_trans_filtered(tk, cache->flat_trans, *r.terminal_mask)
                : FlatDfa::from_tokenizer_filtered(tk, *r.terminal_mask);
  }
  return full ? FlatDfa::from_flat_trans(tk, cache->flat_trans) : FlatDfa::from_tokenizer(tk);
}

ByteClasses column_hash_byte_classes(const TokenizerView& view) {
  std::array<std::uint64_t, 256> hashes{};
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  for (std::size_t s = 0; s < view.states.size(); ++s) {
    for (std::size_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashBase + flat[s * 256 + b];
  }
  return byte_classes_from_column_hashes(flat, view.states.size(), hashes);
}

// The shared base's byte classes when the caller's cell holds (or now
// holds) one of this very view; else the view's own column classes.
ByteClasses view_byte_classes(const AnalysisRequest& r, const TokenizerView& view) {
  if (r.shared_base_cache != nullptr) {
    const std::shared_ptr<vocab_equiv::SharedVocabDfaBase>& base = r.shared_base_cache->get_or_init(
        [&] { return std::make_shared<vocab_equiv::SharedVocabDfaBase>(vocab_equiv::SharedVocabDfaBase::build_from_dfa(view)); });
    if (base && base->flat_transitions &&
        (base->flat_transitions == view.flat_trans || *base->flat_transitions == *view.flat_trans)) {
      return base->byte_to_class;
    }
  }
  return column_hash_byte_classes(view);
}

std::vector<bool> group_filter_of(std::optional<TerminalMask> mask) {
  if (!mask) return {};
  std::vector<bool> out(mask->size());
  for (std::size_t t = 0; t < mask->size(); ++t) out[t] = (*mask)[t] != 0;
  return out;
}

// The exact state step: per analysed state the analysed state representing
// its class; the confirming variant from 2,000 states and 200 tokens.
std::vector<std::uint64_t> exact_state_step(const TokenizerView& view, std::span<const std::string> tokens,
                                            std::span<const std::uint64_t> states,
                                            std::span<const base::BitSet> dense, bool vocab_first, bool& confirmed) {
  confirmed = false;
  if (states.empty()) return {};
  const bool large = states.size() >= 2000 && tokens.size() >= 200;
  if (large && vocab_first) {
    confirmed = true;
    return find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
        view, tokens, states, std::nullopt, std::nullopt, std::nullopt, dense, nullptr);
  }
  TokenBasedStateInput input;
  input.view = &view;
  input.tokens = tokens;
  input.analysed_states = states;
  input.follow_rows.kind = FollowRows::Kind::Dense;
  input.follow_rows.dense = dense;
  if (large) {
    input.early_stop = true;
    input.confirm_with_representatives = true;
    confirmed = true;
  }
  return find_state_equivalence_classes_token_based(input);
}

// The identity answer: every analysed state and every token alone. A road
// that is not built serves this, which no caller can misread.
CombinedEquivalenceAnalysis finest_answer(const AnalysisRequest& r) {
  const Clock::time_point start = Clock::now();
  CombinedEquivalenceAnalysis out;
  PreparedEquivalenceInputs in = prepare_equivalence_inputs(*r.tokenizer, *r.vocab, r.state_map);
  out.prepare_inputs_ms = ms_since(start);
  fill_token_stats(out, token_stats(in.token_bytes));
  const Clock::time_point finalize = Clock::now();
  out.id_map.tokenizer_states = r.state_map != nullptr ? *r.state_map : identity_state_map(r.tokenizer->num_states());
  out.id_map.vocab_tokens = build_identity_vocab_map(in.token_ids, in.max_token_id);
  out.id_map_finalize_ms = ms_since(finalize);
  out.initial_states_considered = in.analysis_states.size();
  out.restricted_observation_reps = out.max_length_reps = out.exact_reps = out.id_map.tokenizer_states.num_classes();
  out.max_length_skipped = true;
  return out;
}

// The first-transition prepartition: vocabulary classes only, over the
// given state map (or the identity), with factoring forced on. Tokenizers
// with epsilon moves are read through the token-bounded view of the
// analysed states.
CombinedEquivalenceAnalysis prepartition_road(const AnalysisRequest& r, const L2pSettings& settings) {
  if (r.tokenizer->has_virtual_runtime()) return finest_answer(r);
  const bool epsilon = r.tokenizer->has_epsilon_transitions();
  const Clock::time_point total = Clock::now();
  CombinedEquivalenceAnalysis out;
  Clock::time_point t = Clock::now();
  PreparedFollows follows = prepare_follows(r);
  out.effective_follows_normalize_ms = ms_since(t);
  t = Clock::now();
  PreparedEquivalenceInputs in = prepare_equivalence_inputs(*r.tokenizer, *r.vocab, r.state_map);
  fill_token_stats(out, token_stats(in.token_bytes));
  out.prepare_inputs_ms = ms_since(t);
  t = Clock::now();
  std::vector<std::uint64_t> states = in.analysis_states;
  std::optional<TokenizerView> view;
  if (epsilon) {
    const TokenBoundedAnalysisTrie* trie =
        r.prebuilt_trie != nullptr && r.prebuilt_trie->size() <= std::max<std::size_t>(8 * in.token_bytes.size(), 256)
            ? r.prebuilt_trie
            : nullptr;
    const std::vector<std::size_t> starts(states.begin(), states.end());
    BoundedAnalysisViewBuild build =
        build_bounded_analysis_view_with_trie(*r.tokenizer, starts, in.token_bytes, r.terminal_mask, trie);
    if (!build.view) return finest_answer(r);  // past the view cap
    view = build.view->tokenizer_view();
    for (std::uint64_t& s : states) s = view_state_of(build.view->raw_to_config, s, view->states.size(), false);
    states = distinct_sorted(std::move(states));
  } else {
    view = flat_view_of(r);
  }
  out.analysis_view_build_ms = ms_since(t);

  t = Clock::now();
  const std::vector<std::string> tokens(in.token_bytes.begin(), in.token_bytes.end());
  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  vocab_equiv::VocabEquivalenceInput vin;
  vin.view = &*view;
  vin.tokens = tokens;
  vin.analysed_states = states;
  vin.disallowed = follows.map;
  if (r.terminal_mask) vin.group_filter = group_filter_of(r.terminal_mask);
  if (!epsilon) vin.shared_base = r.shared_base_cache;
  vin.cache = &cache;
  vin.factoring_mode = 2;
  vin.preliminary_only = true;
  auto [classes, dfa_ms] = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(vin);
  out.vocab_analysis_dfa_build_ms = dfa_ms;
  out.vocab_equiv_ms = ms_since(t);

  t = Clock::now();
  classes.erase(std::vector<std::uint32_t>{});
  out.id_map.vocab_tokens = build_vocab_map(classes, in.token_ids, in.max_token_id);
  out.id_map.tokenizer_states = r.state_map != nullptr ? *r.state_map : identity_state_map(r.tokenizer->num_states());
  out.id_map_finalize_ms = ms_since(t);
  out.initial_states_considered = states.size();
  out.restricted_observation_reps = out.max_length_reps = out.exact_reps = out.id_map.tokenizer_states.num_classes();
  out.max_length_skipped = true;
  if (settings.prepartition_profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][vocab_l2p_first_transition_prepartition] partition=%.*s tokens=%zu classes=%zu "
                 "states=%zu total_ms=%.3f view_ms=%.3f prepare_ms=%.3f factor_ms=%.3f finalize_ms=%.3f\n",
                 static_cast<int>(r.partition_label.size()), r.partition_label.data(), r.vocab->size(),
                 out.id_map.vocab_tokens.num_classes(), states.size(), ms_since(total),
                 out.analysis_view_build_ms, out.prepare_inputs_ms, out.vocab_equiv_ms, out.id_map_finalize_ms);
  }
  return out;
}

vocab_equiv::VocabEquivalenceInput driver_vocab_input(const TokenizerView& view, std::span<const std::string> tokens,
                                                      const DisallowedFollows* follows, const ByteClasses& byte_classes,
                                                      vocab_equiv::SharedVocabAnalysisDfaCache& cache) {
  vocab_equiv::VocabEquivalenceInput vin;
  vin.view = &view;
  vin.tokens = tokens;
  vin.disallowed = follows;
  vin.class_hint = byte_classes;
  vin.cache = &cache;
  vin.factoring_mode = 1;
  return vin;
}

ClassSet timed_vocab_classes(const vocab_equiv::VocabEquivalenceInput& input, std::span<const std::uint64_t> over,
                             CombinedEquivalenceAnalysis& out) {
  const Clock::time_point v = Clock::now();
  vocab_equiv::VocabEquivalenceInput vin = input;
  vin.analysed_states = over;
  auto [classes, dfa_ms] = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(vin);
  classes.erase(std::vector<std::uint32_t>{});
  out.vocab_analysis_dfa_build_ms += dfa_ms;
  out.vocab_equiv_ms += ms_since(v);
  return std::move(classes);
}

std::vector<std::string> first_member_tokens(const ClassSet& classes, std::span<const std::string> tokens) {
  std::vector<std::string> out;
  out.reserve(classes.size());
  for (const std::vector<std::uint32_t>& c : classes) out.push_back(tokens[c.front()]);
  return out;
}

std::vector<std::uint64_t> distinct_sorted(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// The raw flat table when the caller's cache holds the whole tokenizer's.
SharedFlatTable full_flat_table(const AnalysisRequest& r) {
  const FlatTransitionCache* cache = r.flat_transition_cache;
  if (cache == nullptr || !cache->flat_trans) return nullptr;
  return cache->flat_trans->size() == std::size_t{r.tokenizer->num_states()} * 256 ? cache->flat_trans : nullptr;
}

bool product_exceeds(std::uint64_t total, std::uint64_t a, std::uint64_t b) {
  std::uint64_t bound = 0;
  return !__builtin_mul_overflow(a, b, &bound) && total > bound;
}

// The raw-quotient state step: per analysed state its representative, and
// whether the confirming large-problem variant ran.
std::vector<std::uint64_t> raw_quotient_state_step(const TokenizerView& view, std::span<const std::uint64_t> states,
                                                   std::span<const std::string> tokens, const FollowRows& rows,
                                                   const vocab_equiv::SharedVocabDfaBase* base, bool& large) {
  large = raw_quotient_problem_is_large(states.size(), tokens.size());
  if (!large && states.empty()) return {};
  TokenBasedStateInput input;
  input.view = &view;
  input.tokens = tokens;
  input.analysed_states = states;
  input.follow_rows = rows;
  input.shared_base = base;
  if (large) {
    input.early_stop = true;
    input.confirm_with_representatives = true;
  }
  return find_state_equivalence_classes_token_based(input);
}

// The first-byte road of "p8": every token leaves a state through its
// shared first byte, so states are classed by the class of the state that
// byte reaches, judged over the suffixes; every token stays alone.
std::optional<CombinedEquivalenceAnalysis> p8_first_byte_road(const AnalysisRequest& r, const SharedFlatTable& flat,
                                                              const DisallowedFollows& follows,
                                                              const PreparedEquivalenceInputs& in,
                                                              CombinedEquivalenceAnalysis out) {
  if (in.token_bytes.empty()) return std::nullopt;
  const std::uint8_t first = static_cast<std::uint8_t>(in.token_bytes.front().empty() ? 0 : in.token_bytes.front()[0]);
  for (std::string_view w : in.token_bytes) {
    if (w.size() < 2 || static_cast<std::uint8_t>(w[0]) != first) return std::nullopt;
  }
  const lexer::Tokenizer& tk = *r.tokenizer;
  const std::uint32_t n = tk.num_states();
  std::vector<std::uint32_t> target(n, kUnmapped);
  std::map<std::uint32_t, std::uint32_t> first_source;  // target -> first state reaching it
  for (std::uint32_t s = 0; s < n; ++s) {
    target[s] = (*flat)[std::size_t{s} * 256 + first];
    if (target[s] != kUnmapped) first_source.emplace(target[s], s);
  }
  std::vector<std::uint64_t> targets;
  targets.reserve(first_source.size());
  for (const auto& [t, s] : first_source) targets.push_back(t);
  std::vector<std::string> suffixes;
  suffixes.reserve(in.token_bytes.size());
  for (std::string_view w : in.token_bytes) suffixes.emplace_back(w.substr(1));
  Clock::time_point t = Clock::now();
  const TokenizerView view = TokenizerView::new_filtered_from_flat_trans(flat, tk, *r.terminal_mask);
  out.analysis_view_build_ms = ms_since(t);
  t = Clock::now();
  const std::vector<std::uint64_t> reps = targets.empty()
      ? std::vector<std::uint64_t>{}
      : find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
            view, suffixes, targets, follows);
  out.exact_state_equiv_ms = ms_since(t);
  t = Clock::now();
  std::map<std::uint32_t, std::uint64_t> rep_of;
  for (std::size_t i = 0; i < targets.size(); ++i) rep_of.emplace(static_cast<std::uint32_t>(targets[i]), reps[i]);
  // Keys in order of first appearance: a target's representative, or none.
  std::map<std::uint64_t, std::uint32_t> class_of_key;
  std::vector<std::uint32_t> forward(n);
  std::vector<std::uint32_t> representatives;
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  for (std::uint32_t s = 0; s < n; ++s) {
    std::uint64_t key = kNone;
    if (target[s] != kUnmapped) {
      const auto it = rep_of.find(target[s]);
      QUENLOR_INVARIANT(it != rep_of.end(), "no entry found for key");
      key = it->second;
    }
    const auto [it, fresh] = class_of_key.try_emplace(key, static_cast<std::uint32_t>(class_of_key.size()));
    if (fresh) representatives.push_back(s);
    forward[s] = it->second;
  }
  const auto count = static_cast<std::uint32_t>(representatives.size());
  out.id_map.tokenizer_states =
      ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(forward), count, std::move(representatives));
  out.id_map.vocab_tokens = build_identity_vocab_map(in.token_ids, in.max_token_id);
  out.id_map_finalize_ms = ms_since(t);
  out.restricted_observation_reps = out.max_length_reps = targets.size();
  out.exact_reps = out.id_map.tokenizer_states.num_classes();
  out.initial_states_considered = in.analysis_states.size();
  if (profile_l2p_timing()) {
    diag::line("[quenlor/profile][p8_first_byte_factorization] first_byte=%u quote_targets=%zu "
               "seeded_suffix_factorized=true exact_reps=%llu view_ms=%.3f state_equiv_ms=%.3f",
               static_cast<unsigned>(first), targets.size(), static_cast<unsigned long long>(out.exact_reps),
               out.analysis_view_build_ms, out.exact_state_equiv_ms);
  }
  return out;
}

// The raw-quotient road: restricted observation straight on the raw flat
// table (partition refinement over its sparse relevant edges), a quotient
// view with one state per observation class, and the token and state
// equivalences over the quotient. Nothing when a precondition fails; the
// general road then runs.
std::optional<CombinedEquivalenceAnalysis> raw_quotient_road(const AnalysisRequest& r,
                                                             const PreparedEquivalenceInputs& in, double prepare_ms,
                                                             const DisallowedFollows& follows, double follows_ms,
                                                             const L2pSettings& settings) {
  const SharedFlatTable flat = full_flat_table(r);
  if (!r.terminal_mask || !flat) return std::nullopt;
  const lexer::Tokenizer& tk = *r.tokenizer;
  const std::string label(r.partition_label);
  const bool timing = profile_l2p_timing();
  CombinedEquivalenceAnalysis out;
  out.effective_follows_normalize_ms = follows_ms;
  Clock::time_point t = Clock::now();
  fill_token_stats(out, token_stats(in.token_bytes));
  const TokenBytesSummary bytes = summarize_bytes(in.token_bytes);
  out.prepare_inputs_ms = prepare_ms + ms_since(t);
  if (!raw_quotient_eligible(label, in.analysis_states.size(), tk.num_states(), in.token_bytes.size(),
                             bytes.total_len, out.max_token_len, bytes.present_count)) {
    return std::nullopt;
  }
  out.initial_states_considered = in.analysis_states.size();
  if (label == "p8" && !settings.force_all_l2p) {
    return p8_first_byte_road(r, flat, follows, in, std::move(out));
  }

  t = Clock::now();
  std::optional<RawRestrictedObservationResult> raw =
      compute_state_map_raw(tk, *flat, *r.terminal_mask, bytes.present, VisibleObservations{});
  out.restricted_observation_state_equiv_ms = ms_since(t);
  if (!raw) return std::nullopt;
  const ManyToOneIdMap& raw_map = raw->state_map;
  const std::size_t k = raw_map.num_classes();
  if (timing) {
    diag::line("[quenlor/profile][raw_restricted_observation] partition=%s labels_ms=%.3f refine_ms=%.3f "
               "certificate_ms=%.3f rounds=%llu reps=%zu",
               label.c_str(), raw->observation_ms, raw->refine_ms, 0.0,
               static_cast<unsigned long long>(raw->signature_rounds), k);
  }
  t = Clock::now();
  auto [view, filter_ms] = TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache(
      flat, tk, *r.terminal_mask, raw_map, raw->observation_labels, raw->label_representatives);
  out.analysis_view_build_ms = ms_since(t);
  out.active_mask_filter_ms = filter_ms;

  t = Clock::now();
  std::optional<vocab_equiv::SharedVocabDfaBase> base =
      vocab_equiv::SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(view, bytes.present);
  const ByteClasses byte_classes = base ? base->byte_to_class : compute_byte_classes(view);
  // The base keeps one class per relevant byte, under which only equal
  // tokens meet. Bytes whose quotient columns agree move every state alike,
  // so tokens equal under those coarser classes observe alike: deduplicating
  // by them leaves every class unchanged and the analyses far fewer tokens.
  const ByteClasses dedup_classes = base ? compute_byte_classes(view) : byte_classes;
  out.byte_class_setup_ms = ms_since(t);
  t = Clock::now();
  TokenDedup dedup = deduplicate_tokens_by_byte_class(in.token_bytes, dedup_classes, in.lexical_entry_order->positions);
  out.token_dedup_ms = ms_since(t);

  // Follow rows: "p8" reads the sparse map and "p7" borrowed rows unless
  // the interchangeability strict reference runs; the rest the dense form.
  const bool strict = l2p_terminal_interchangeability_strict_reference_enabled(settings);
  t = Clock::now();
  FollowRows rows;
  std::vector<base::BitSet> dense;
  std::vector<const base::BitSet*> refs;
  if (!strict && label == "p8") {
    rows.kind = FollowRows::Kind::Sparse;
    rows.sparse = &follows;
  } else if (!strict && label == "p7") {
    refs.assign(tokenizer_group_count(view), nullptr);
    for (std::uint64_t g = 0; g < refs.size(); ++g) {
      const auto it = follows.find(static_cast<std::uint32_t>(g));
      if (it != follows.end()) refs[g] = &it->second;
    }
    rows.kind = FollowRows::Kind::DenseRefs;
    rows.refs = refs;
  } else {
    dense = normalize_disallowed_follows(tokenizer_group_count(view), follows);
    rows.kind = FollowRows::Kind::Dense;
    rows.dense = dense;
    out.effective_follows_normalize_ms += ms_since(t);
  }

  std::vector<std::uint64_t> states(k);
  for (std::uint64_t q = 0; q < k; ++q) states[q] = q;
  const std::size_t reps = dedup.representatives.size();
  const bool token_position = label == "p7" || label == "p8";
  const bool vocab_first = !token_position && reps >= 512 && k >= 256;
  if (timing) {
    diag::line("[quenlor/profile][raw_quotient_equivalence_order] partition=%s dedup_tokens=%zu pre_states=%zu "
               "vocab_first=%s",
               label.c_str(), reps, k, flag_word(vocab_first));
  }
  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  const vocab_equiv::VocabEquivalenceInput vocab_input =
      driver_vocab_input(view, dedup.representatives, &follows, byte_classes, cache);
  const auto vocab_classes = [&](std::span<const std::uint64_t> over) { return timed_vocab_classes(vocab_input, over, out); };
  const vocab_equiv::SharedVocabDfaBase* base_ptr = base ? &*base : nullptr;
  ClassSet rep_classes;
  std::vector<std::uint64_t> exact;
  bool large = false;
  if (vocab_first) {
    if (!states.empty()) rep_classes = vocab_classes(states);
    const std::vector<std::string> class_tokens = first_member_tokens(rep_classes, dedup.representatives);
    t = Clock::now();
    exact = raw_quotient_state_step(view, states, class_tokens, rows, base_ptr, large);
    out.exact_state_equiv_ms = ms_since(t);
  } else {
    t = Clock::now();
    exact = raw_quotient_state_step(view, states, dedup.representatives, rows, base_ptr, large);
    out.exact_state_equiv_ms = ms_since(t);
    if (!token_position) {
      const std::vector<std::uint64_t> distinct = distinct_sorted(exact);
      if (!distinct.empty()) rep_classes = vocab_classes(distinct);
    }
  }
  out.exact_rep_confirmation_used = large;

  t = Clock::now();
  std::vector<std::uint32_t> exact_of_class(exact.begin(), exact.end());
  out.id_map.tokenizer_states = compose_raw_quotient_state_map_impl(raw_map, exact_of_class,
                                                                   &raw_map.representative_original_ids);
  if (token_position) {
    out.id_map.vocab_tokens = build_identity_vocab_map(in.token_ids, in.max_token_id);
  } else {
    const ClassSet expanded = expand_vocab_classes(std::move(rep_classes), dedup.token_to_representative, reps);
    out.id_map.vocab_tokens = build_vocab_map(expanded, in.token_ids, in.max_token_id);
  }
  out.id_map_finalize_ms = ms_since(t);
  out.restricted_observation_reps = out.max_length_reps = k;
  out.exact_reps = out.id_map.tokenizer_states.num_classes();
  out.max_length_skipped = false;
  return out;
}

// The epsilon-free general road.
CombinedEquivalenceAnalysis general_road(const AnalysisRequest& r, const PreparedEquivalenceInputs& in,
                                         double prepare_ms, bool vocab_only, const PreparedFollows& follows,
                                         double follows_ms) {
  const lexer::Tokenizer& tk = *r.tokenizer;
  const std::uint32_t n = tk.num_states();
  const std::string label(r.partition_label);
  const bool timing = profile_l2p_timing();
  CombinedEquivalenceAnalysis out;
  out.effective_follows_normalize_ms = follows_ms;

  Clock::time_point t = Clock::now();
  const TokenizerView flat_view = flat_view_of(r);
  out.analysis_view_build_ms = ms_since(t);
  out.prepare_inputs_ms = prepare_ms;
  t = Clock::now();
  const ByteClasses byte_classes = view_byte_classes(r, flat_view);
  out.byte_class_setup_ms = ms_since(t);
  t = Clock::now();
  TokenDedup dedup = deduplicate_tokens_by_byte_class(in.token_bytes, byte_classes, in.lexical_entry_order->positions);
  out.token_dedup_ms = ms_since(t);
  fill_token_stats(out, in.token_bytes, dedup.representatives);
  const TokenBytesSummary rep_bytes = summarize_bytes(dedup.representatives);
  const BytePresence& present = rep_bytes.present;
  const bool max_length = max_length_wanted(label, in.analysis_states.size(), n, rep_bytes);

  const std::vector<StateEquivalencePassKind> passes = resolve_l2p_pipeline_config(max_length);
  StateEquivalencePipelineResult pipeline = run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
      tk, *r.vocab, r.state_map, r.terminal_mask, true, passes, nullptr, &flat_view, &byte_classes, false);
  out.restricted_observation_state_equiv_ms = pipeline.restricted_observation_ms;
  out.restricted_observation_reps = pipeline.restricted_observation_classes;
  out.max_length_state_equiv_ms = pipeline.max_length_ms;
  out.max_length_reps = pipeline.max_length_classes;
  out.max_length_skipped = pipeline.max_length_skipped;
  const ManyToOneIdMap& pmap = pipeline.state_map;

  // The quotient serves as analysis view when the partition is a congruence
  // on the bytes the tokens use.
  t = Clock::now();
  // A map that leaves states unmapped has no quotient: targets may lie outside it.
  const bool total = std::none_of(pmap.original_to_internal.begin(), pmap.original_to_internal.end(),
                                  [&](std::uint32_t c) { return c == kUnmapped || c >= pmap.num_classes(); });
  const bool by_construction = pipeline.restricted_observation_certificate;
  const bool certified = total && (by_construction || flat_view.is_relevant_byte_congruent(pmap, present));
  const double certify_ms = ms_since(t);
  t = Clock::now();
  std::optional<TokenizerView> quotient;
  if (certified) quotient = flat_view.quotient_by_state_map(pmap);
  const double materialize_ms = ms_since(t);
  out.analysis_view_build_ms += certify_ms + materialize_ms;
  if (timing) {
    std::fprintf(stderr,
                 "[quenlor/profile][analysis_quotient] partition=%s certified_by_construction=%s certified=%s "
                 "source_states=%zu quotient_states=%zu certify_ms=%.3f materialize_ms=%.3f\n",
                 label.c_str(), flag_word(by_construction), flag_word(certified), flat_view.states.size(), pmap.num_classes(),
                 certify_ms, materialize_ms);
  }
  const TokenizerView& view = quotient ? *quotient : flat_view;
  std::vector<std::uint64_t> states;
  if (quotient) {
    states.resize(quotient->states.size());
    for (std::uint64_t q = 0; q < states.size(); ++q) states[q] = q;
  } else {
    states.assign(pmap.representative_original_ids.begin(), pmap.representative_original_ids.end());
  }

  t = Clock::now();
  const std::vector<base::BitSet> dense = normalize_disallowed_follows(tokenizer_group_count(view), *follows.map);
  out.effective_follows_normalize_ms += ms_since(t);

  const std::size_t reps = dedup.representatives.size();
  const bool vocab_first = vocab_only || (reps >= 8192 && states.size() >= 256);
  if (timing) {
    std::fprintf(stderr,
                 "[quenlor/profile][combined_equivalence_order] partition=%s dedup_tokens=%zu pre_states=%zu "
                 "vocab_first=%s\n",
                 label.c_str(), reps, states.size(), flag_word(vocab_first));
  }

  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  vocab_equiv::VocabEquivalenceInput vocab_input =
      driver_vocab_input(view, dedup.representatives, follows.map, byte_classes, cache);
  if (!quotient) {
    if (r.terminal_mask) vocab_input.group_filter = group_filter_of(r.terminal_mask);
    vocab_input.shared_base = r.shared_base_cache;
  }
  const auto vocab_classes = [&](std::span<const std::uint64_t> over) { return timed_vocab_classes(vocab_input, over, out); };

  ClassSet rep_classes;
  std::vector<std::uint64_t> exact;
  bool confirmed = false;
  if (vocab_first) {
    if (!states.empty()) rep_classes = vocab_classes(states);
    if (vocab_only) {
      t = Clock::now();
      const ClassSet expanded = expand_vocab_classes(std::move(rep_classes), dedup.token_to_representative, reps);
      out.id_map.vocab_tokens = build_vocab_group_map(expanded, in.token_ids);
      out.id_map.tokenizer_states = pmap;
      out.id_map_finalize_ms = ms_since(t);
      out.initial_states_considered = in.analysis_states.size();
      out.exact_reps = pmap.num_classes();
      return out;
    }
    const std::vector<std::string> class_tokens = first_member_tokens(rep_classes, dedup.representatives);
    t = Clock::now();
    exact = exact_state_step(view, class_tokens, states, dense, true, confirmed);
    out.exact_state_equiv_ms = ms_since(t);
  } else {
    t = Clock::now();
    exact = exact_state_step(view, dedup.representatives, states, dense, false, confirmed);
    out.exact_state_equiv_ms = ms_since(t);
    const std::vector<std::uint64_t> distinct = distinct_sorted(exact);
    if (!distinct.empty()) rep_classes = vocab_classes(distinct);
  }
  out.exact_rep_confirmation_used = confirmed;

  // Every prepared state to its exact representative (a raw state), through
  // its pipeline class.
  t = Clock::now();
  std::map<std::uint64_t, std::uint64_t> exact_of;  // analysis state -> its representative
  for (std::size_t i = 0; i < states.size(); ++i) exact_of.emplace(states[i], exact[i]);
  std::vector<std::uint64_t> lifted;
  lifted.reserve(in.analysis_states.size());
  for (std::uint64_t s : in.analysis_states) {
    const std::uint32_t c = s < pmap.original_to_internal.size() ? pmap.original_to_internal[s] : kUnmapped;
    QUENLOR_INVARIANT(c != kUnmapped && c < pmap.num_classes(), "no entry found for key");
    if (quotient) {
      const auto it = exact_of.find(c);
      QUENLOR_INVARIANT(it != exact_of.end(), "no entry found for key");
      lifted.push_back(pmap.representative_original_ids[it->second]);
    } else {
      const auto it = exact_of.find(pmap.representative_original_ids[c]);
      QUENLOR_INVARIANT(it != exact_of.end(), "no entry found for key");
      lifted.push_back(it->second);
    }
  }
  const ClassSet expanded = expand_vocab_classes(std::move(rep_classes), dedup.token_to_representative, reps);
  const std::set<std::set<std::uint64_t>> state_classes = mapping_to_equivalence_classes(in.analysis_states, lifted);
  out.id_map.vocab_tokens = build_vocab_map(expanded, in.token_ids, in.max_token_id);
  out.id_map.tokenizer_states = state_map_from_classes(state_classes, n, r.state_map);
  out.id_map_finalize_ms = ms_since(t);
  out.initial_states_considered = in.analysis_states.size();
  out.exact_reps = out.id_map.tokenizer_states.num_classes();
  return out;
}

}  // namespace roads

using namespace roads;

PreparedEquivalenceInputs prepare_equivalence_inputs(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                     const ManyToOneIdMap* state_map) {
  PreparedEquivalenceInputs in;
  const vocab::VocabEntries& entries = vocab.entries();
  in.max_token_id = vocab.max_token_id();
  in.token_ids.reserve(entries.size());
  in.token_bytes.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    QUENLOR_INVARIANT(k == 0 || entries.id_at(k - 1) < entries.id_at(k), "vocabulary entries must ascend by id");
    in.token_ids.push_back(entries.id_at(k));
    in.token_bytes.push_back(entries.bytes_at(k));
  }
  if (state_map != nullptr) {
    in.analysis_states.assign(state_map->representative_original_ids.begin(),
                              state_map->representative_original_ids.end());
  } else {
    in.analysis_states.resize(tokenizer.num_states());
    for (std::uint64_t s = 0; s < in.analysis_states.size(); ++s) in.analysis_states[s] = s;
  }
  in.lexical_entry_order = lexical_entry_order(vocab);
  return in;
}

ManyToOneIdMap state_map_from_classes(const std::set<std::set<std::uint64_t>>& classes, std::uint32_t num_states,
                                      const ManyToOneIdMap* lift) {
  ManyToOneIdMap out;
  out.original_to_internal.assign(num_states, kUnmapped);
  out.internal_to_originals.resize(classes.size());
  out.representative_original_ids.assign(classes.size(), kUnmapped);
  std::uint32_t k = 0;
  for (const std::set<std::uint64_t>& members : classes) {
    QUENLOR_INVARIANT(!members.empty(), "state class must be non-empty");
    for (std::uint64_t s : members) {
      QUENLOR_INVARIANT(s < num_states, "state class member outside the tokenizer");
      out.original_to_internal[s] = k;
    }
    ++k;
  }
  if (lift == nullptr) {
    k = 0;
    for (const std::set<std::uint64_t>& members : classes) {
      out.internal_to_originals[k].assign(members.begin(), members.end());
      out.representative_original_ids[k] = static_cast<std::uint32_t>(*members.begin());
      ++k;
    }
    return out;
  }
  // The marks sit on lift's representatives; every raw state follows its own.
  const std::vector<std::uint32_t> marks = std::move(out.original_to_internal);
  out.original_to_internal.assign(num_states, kUnmapped);
  for (std::uint32_t s = 0; s < num_states && s < lift->original_to_internal.size(); ++s) {
    const std::uint32_t c = lift->original_to_internal[s];
    if (c == kUnmapped || c >= lift->num_classes()) continue;
    const std::uint32_t rep = lift->representative_original_ids[c];
    if (rep >= num_states || marks[rep] == kUnmapped) continue;
    const std::uint32_t m = marks[rep];
    out.original_to_internal[s] = m;
    out.internal_to_originals[m].push_back(s);
    if (out.representative_original_ids[m] == kUnmapped) out.representative_original_ids[m] = rep;
  }
  return out;
}

CombinedEquivalenceAnalysis analyze_equivalences_impl(const AnalysisRequest& r, bool vocab_only,
                                                      const L2pSettings& settings) {
  QUENLOR_INVARIANT(r.tokenizer != nullptr && r.vocab != nullptr, "equivalence analysis without inputs");
  // States made on demand are not all there to compare: the finest answer.
  if (r.tokenizer->has_virtual_runtime()) return finest_answer(r);
  const Clock::time_point t = Clock::now();
  const PreparedFollows follows = prepare_follows(r);
  const double follows_ms = ms_since(t);
  if (r.token_position_quotient != nullptr) {
    if (std::optional<CombinedEquivalenceAnalysis> positioned =
            try_analyze_equivalences_with_token_position_partition(r, *follows.map, follows_ms)) {
      return std::move(*positioned);
    }
  }
  if (r.tokenizer->has_epsilon_transitions()) return nfa_road(r, vocab_only, follows, follows_ms, settings);
  const Clock::time_point p = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(*r.tokenizer, *r.vocab, r.state_map);
  const double prepare_ms = ms_since(p);
  if (std::optional<CombinedEquivalenceAnalysis> raw =
          raw_quotient_road(r, in, prepare_ms, *follows.map, follows_ms, settings)) {
    return std::move(*raw);
  }
  return general_road(r, in, prepare_ms, vocab_only, follows, follows_ms);
}

bool raw_quotient_problem_is_large(std::size_t states, std::size_t tokens) { return states >= 2000 && tokens >= 200; }

bool raw_quotient_eligible(std::string_view label, std::size_t analysis_states, std::size_t tokenizer_states,
                           std::size_t tokens, std::uint64_t total_len, std::uint64_t longest,
                           std::uint64_t present_bytes) {
  const bool r1 = !skip_max_length_for_partition(label) &&
                  (analysis_states >= tokenizer_states || analysis_states > 8192) &&
                  product_exceeds(total_len, longest, present_bytes);
  const bool r2 = tokens < 17 && total_len < 65;
  const bool token_position = (label == "p7" || label == "p8") && tokens < 49 && total_len < 257;
  return r1 || r2 || token_position;
}

ManyToOneIdMap compose_raw_quotient_state_map_impl(const ManyToOneIdMap& quotient,
                                                   std::span<const std::uint32_t> exact_representatives,
                                                   const std::vector<std::uint32_t>* representatives) {
  const std::size_t count = quotient.num_classes();
  QUENLOR_INVARIANT(exact_representatives.size() == count, "raw quotient and exact representative map disagree");
  const std::size_t n = quotient.original_to_internal.size();
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kUnmapped);
  std::vector<std::uint32_t> internal_of(count, kUnmapped);  // exact representative -> internal id
  for (std::size_t raw = 0; raw < n; ++raw) {
    const std::uint32_t c = quotient.original_to_internal[raw];
    if (c == kUnmapped) continue;
    QUENLOR_INVARIANT(c < count, "invalid raw quotient class");
    const std::uint32_t e = exact_representatives[c];
    QUENLOR_INVARIANT(e < count, "invalid exact representative");
    if (internal_of[e] == kUnmapped) {
      internal_of[e] = static_cast<std::uint32_t>(out.internal_to_originals.size());
      out.internal_to_originals.emplace_back();
      out.representative_original_ids.push_back(representatives != nullptr ? (*representatives)[e]
                                                                           : static_cast<std::uint32_t>(raw));
    }
    out.original_to_internal[raw] = internal_of[e];
    out.internal_to_originals[internal_of[e]].push_back(static_cast<std::uint32_t>(raw));
  }
  return out;
}

CombinedEquivalenceAnalysis analyze_equivalences_with_group_filter(const AnalysisRequest& r) {
  return analyze_equivalences_with_group_filter(r, L2pSettings::read());
}

CombinedEquivalenceAnalysis analyze_vocab_equivalences_with_group_filter(const AnalysisRequest& r) {
  return analyze_vocab_equivalences_with_group_filter(r, L2pSettings::read());
}

CombinedEquivalenceAnalysis analyze_equivalences_with_group_filter(const AnalysisRequest& r,
                                                                   const L2pSettings& settings) {
  QUENLOR_INVARIANT(r.tokenizer != nullptr && r.vocab != nullptr, "equivalence analysis without inputs");
  if (settings.vocab_partition_l2p_preclass) return prepartition_road(r, settings);
  return analyze_equivalences_impl(r, false, settings);
}

CombinedEquivalenceAnalysis analyze_vocab_equivalences_with_group_filter(const AnalysisRequest& r,
                                                                         const L2pSettings& settings) {
  return analyze_equivalences_impl(r, true, settings);
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis

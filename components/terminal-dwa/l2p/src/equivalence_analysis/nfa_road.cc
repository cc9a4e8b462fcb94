// The NFA road of the combined equivalence analysis: tokenizers with
// epsilon moves.
//
// Tokens fold by byte class, the state-equivalence pipeline merges raw
// states over their epsilon closures, and the pipeline's representatives
// are read in a deterministic view: the relevant powerset (the subset
// construction over the tokens' bytes) when it is small enough, else a
// view bounded to the configurations the tokens reach from those
// representatives and, suffix by suffix, from the reset configuration.
// Reading a token from a configuration gives what reading it from the
// closure of the raw state gives, so the vocabulary and exact state classes
// over the view are classes of the raw states behind it. The exact classes
// of view states are lifted back to pipeline classes and through the
// pipeline map to every raw state it maps. Where its switch selects the
// partition, the vocabulary-first classes come from first-byte factoring
// (first_byte_factor.h), else from common-atom preclasses or the plain
// analysis.
//
// A view the analysis cannot build within QUENLOR_ANALYSIS_VIEW_MAX_STATES
// configurations gives the finest answer, which every caller may use.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <variant>

#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/equivalence_analysis/first_byte_factor.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/pipeline.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "roads.h"

namespace quenlor::terminal_dwa::equivalence_analysis::roads {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;
using Policy = NfaAnalysisViewPolicy;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

std::uint64_t flag_count(const BytePresence& flags) {
  return static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), true));
}

// A relevant-powerset build: the view, or the work reached when the budget
// (or the view cap) stopped it.
struct PowersetBuild {
  std::optional<RelevantPowersetView> view;
  std::optional<RelevantPowersetWork> stopped;
};

// Unbounded under the powerset policy; otherwise within `max_states`
// configurations and `max_states` x bytes edges.
PowersetBuild build_powerset(const lexer::Tokenizer& tk, const BytePresence& bytes, std::optional<TerminalMask> mask,
                             Policy policy, std::uint64_t max_states) {
  const RelevantPowersetBudget budget =
      policy == Policy::Powerset
          ? RelevantPowersetBudget::unbounded()
          : RelevantPowersetBudget::limited(max_states,
                                            saturating_mul(max_states, std::max<std::uint64_t>(flag_count(bytes), 1)));
  std::variant<RelevantPowersetView, RelevantPowersetWork> built =
      try_build_relevant_powerset_view(tk, bytes, mask, nullptr, budget);
  PowersetBuild out;
  if (RelevantPowersetView* view = std::get_if<RelevantPowersetView>(&built)) {
    out.view = std::move(*view);
  } else {
    out.stopped = std::get<RelevantPowersetWork>(built);
  }
  return out;
}

std::vector<std::string_view> views_of(std::span<const std::string> tokens) {
  return {tokens.begin(), tokens.end()};
}

// What first-byte factoring would save: per first byte, its tokens times
// the distinct states that byte reaches from the analysis states.
void print_first_byte_report(const std::string& label, const TokenizerView& view,
                             std::span<const std::string> representatives, std::span<const std::uint64_t> states) {
  std::array<std::uint64_t, 256> tokens{}, one_byte{};
  for (const std::string& w : representatives) {
    if (w.empty()) continue;
    const auto b = static_cast<std::uint8_t>(w[0]);
    ++tokens[b];
    one_byte[b] += w.size() == 1;
  }
  struct Record {
    std::uint64_t tokens, successors, byte, one_byte;
  };
  std::vector<Record> records;
  std::uint64_t factored = 0, buckets = 0;
  std::vector<std::uint32_t> successors;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (tokens[b] == 0) continue;
    ++buckets;
    successors.clear();
    for (std::uint64_t s : states) {
      const std::uint32_t t = (*view.flat_trans)[s * 256 + b];
      if (t != kUnmapped) successors.push_back(t);
    }
    std::sort(successors.begin(), successors.end());
    successors.erase(std::unique(successors.begin(), successors.end()), successors.end());
    const std::uint64_t pairs = saturating_mul(tokens[b], successors.size());
    factored = factored + pairs < factored ? ~std::uint64_t{0} : factored + pairs;
    records.push_back({tokens[b], successors.size(), b, one_byte[b]});
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& x, const Record& y) {
    return saturating_mul(x.tokens, x.successors) > saturating_mul(y.tokens, y.successors);
  });
  const std::uint64_t full = saturating_mul(representatives.size(), states.size());
  const double reduction = full == 0 ? 0.0 : (1.0 - static_cast<double>(factored) / static_cast<double>(full)) * 100;
  std::string top = "[";
  for (std::size_t i = 0; i < records.size() && i < 16; ++i) {
    if (i > 0) top += ", ";
    top += "(" + std::to_string(records[i].tokens) + ", " + std::to_string(records[i].successors) + ", " +
           std::to_string(records[i].byte) + ", " + std::to_string(records[i].one_byte) + ")";
  }
  top += "]";
  diag::line("[quenlor/profile][l2p_first_byte_vocab_factor] partition=%s tokens=%zu states=%zu active_buckets=%llu "
             "full_pairs=%llu factored_pairs=%llu reduction_pct=%.2f top=%s",
             label.c_str(), representatives.size(), states.size(), static_cast<unsigned long long>(buckets),
             static_cast<unsigned long long>(full), static_cast<unsigned long long>(factored), reduction, top.c_str());
}

}  // namespace

// The view state of a seeded raw state, through a view's raw-state map.
std::uint32_t view_state_of(std::span<const std::uint32_t> raw_to_view, std::uint64_t raw, std::size_t view_states,
                            bool powerset) {
  QUENLOR_INVARIANT(raw < raw_to_view.size(), powerset ? "raw state is outside relevant-powerset domain"
                                                       : "raw state is outside bounded NFA analysis domain");
  const std::uint32_t v = raw_to_view[raw];
  QUENLOR_INVARIANT(v != kUnmapped, powerset ? "relevant-powerset view must map every raw lexer state"
                                             : "raw state was not seeded into bounded NFA analysis");
  QUENLOR_INVARIANT(v < view_states, powerset ? "relevant-powerset raw-start map produced an invalid view state"
                                              : "bounded raw-start map produced an invalid view state");
  return v;
}

namespace {

// One run of the NFA road: the working state of its stages and one short
// function per stage, called in order by nfa_road below.
struct NfaRoad {
  using Refine = std::function<std::vector<std::uint32_t>(std::span<const std::uint32_t>)>;

  const AnalysisRequest& r;
  const L2pSettings& settings;
  const bool vocab_only;
  const PreparedFollows& follows;
  const PreparedEquivalenceInputs& in;
  CombinedEquivalenceAnalysis& out;
  const lexer::Tokenizer& tk;
  const std::uint32_t n;
  const std::string label;
  const bool timing = profile_l2p_timing();
  const bool profile = settings.nfa_road_profile;
  // Deduplicated tokens.
  std::optional<ByteClasses> active_classes;
  TokenDedup dedup;
  std::size_t reps = 0;
  TokenBytesSummary rep_bytes;
  bool max_length = false;
  // The view policy and its limits.
  Policy policy = Policy::Bounded;
  std::uint64_t max_states = 0, min_pairs = 0, pair_estimate = 0;
  BytePresence active_bytes{};
  // The prepass powerset and the certificate it gives the pipeline.
  PowersetBuild prepass;
  std::vector<std::uint32_t> output_classes;
  std::optional<PrebuiltSparsePowerset> certificate;
  // The pipeline's map and the analysis view over its representatives.
  ManyToOneIdMap pmap;
  std::optional<TokenizerView> owned_view;
  const TokenizerView* view = nullptr;
  std::vector<std::uint32_t> view_of_class;
  std::vector<std::uint64_t> states;
  // The shared base, byte classes and dense follow rows of the view.
  vocab_equiv::SharedVocabDfaBaseCell base_cell;
  const vocab_equiv::SharedVocabDfaBase* base = nullptr;
  ByteClasses byte_classes{};
  std::vector<base::BitSet> dense;
  // The order and the classes found.
  std::size_t pre_states = 0;
  bool vocab_first = false;
  bool staged = false;
  bool staged_when_plain = false;
  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  double last_dfa_ms = 0;
  ClassSet rep_classes;
  std::vector<std::string> class_tokens;
  // Staged refinement: the exact state classes of the vocabulary analysis's
  // plan representatives narrow the states it reads, and stand as the exact
  // state classes.
  std::optional<std::vector<std::uint64_t>> authority;
  double staged_exact_ms = 0;
  bool staged_confirmed = false;

  NfaRoad(const AnalysisRequest& request, const L2pSettings& s, bool only_vocab, const PreparedFollows& f,
          const PreparedEquivalenceInputs& inputs, CombinedEquivalenceAnalysis& result)
      : r(request),
        settings(s),
        vocab_only(only_vocab),
        follows(f),
        in(inputs),
        out(result),
        tk(*request.tokenizer),
        n(tk.num_states()),
        label(request.partition_label) {}

  bool probes(std::uint64_t pairs) const {
    return policy == Policy::Powerset || (policy == Policy::Adaptive && pairs >= min_pairs);
  }

  // Active-language byte classes (bytes whose columns agree over the states
  // some active terminal can still use read alike), then tokens deduplicated
  // by them.
  void dedup_tokens() {
    const Clock::time_point t = Clock::now();
    if (r.vocab->size() >= 50000 && r.terminal_mask) {
      const Clock::time_point b = Clock::now();
      const FlatTransitionCache* flat = r.flat_transition_cache;
      if (flat != nullptr && flat->flat_trans && flat->flat_trans->size() == std::size_t{n} * 256) {
        base::BitSet mask(r.terminal_mask->size());
        for (std::size_t g = 0; g < r.terminal_mask->size(); ++g) {
          if ((*r.terminal_mask)[g] != 0) mask.set(g);
        }
        active_classes = compute_active_physical_byte_classes_from_flat_trans(tk, mask, *flat->flat_trans);
      } else {
        active_classes = column_hash_byte_classes(FlatDfa::from_tokenizer_filtered(tk, *r.terminal_mask));
      }
      out.active_mask_filter_ms = ms_since(b);
    }
    ByteClasses identity{};
    for (std::size_t b = 0; b < 256; ++b) identity[b] = static_cast<std::uint8_t>(b);
    dedup = deduplicate_tokens_by_byte_class(in.token_bytes, active_classes ? *active_classes : identity,
                                             in.lexical_entry_order->positions);
    out.token_dedup_ms = std::max(ms_since(t) - out.active_mask_filter_ms, 0.0);
    reps = dedup.representatives.size();
    if (active_classes && profile) {
      const std::uint64_t active_terminals = static_cast<std::uint64_t>(
          std::count_if(r.terminal_mask->begin(), r.terminal_mask->end(), [](std::uint8_t m) { return m != 0; }));
      const unsigned classes = 1u + *std::max_element(active_classes->begin(), active_classes->end());
      diag::line("[quenlor/profile][active_language_byte_dedup] partition=%s active_terminals=%llu byte_classes=%u "
                 "identity_tokens=%zu canonical_tokens=%zu build_ms=%.3f",
                 label.c_str(), static_cast<unsigned long long>(active_terminals), classes, in.token_bytes.size(), reps,
                 out.active_mask_filter_ms);
    }
    fill_token_stats(out, in.token_bytes, dedup.representatives);
    rep_bytes = summarize_bytes(dedup.representatives);
    max_length = max_length_wanted(label, in.analysis_states.size(), n, rep_bytes);
  }

  void plan_view() {
    policy = settings.nfa_analysis_view_policy(r.initial_domain_map != nullptr, label);
    max_states = settings.nfa_relevant_powerset_max_states;
    min_pairs = settings.nfa_relevant_powerset_min_bounded_pairs(label);
    pair_estimate = saturating_mul(in.analysis_states.size(), reps);
    const std::vector<std::uint8_t> chosen =
        active_byte_representatives(&rep_bytes.present, active_classes ? &*active_classes : nullptr);
    for (std::uint8_t b : chosen) active_bytes[b] = true;
  }

  // The prepass powerset. False: a powerset past the view cap, which gives the finest answer as for any
  // view the analysis cannot hold.
  bool build_prepass() {
    const Clock::time_point t = Clock::now();
    if (probes(pair_estimate)) prepass = build_powerset(tk, active_bytes, r.terminal_mask, policy, max_states);
    if (policy == Policy::Powerset && !prepass.view && prepass.stopped) return false;
    if (prepass.view && policy != Policy::Bounded) {
      const RelevantPowersetView& v = *prepass.view;
      output_classes = powerset_output_class_ids(v.states);
      certificate = PrebuiltSparsePowerset{*v.raw_to_config, *v.configurations, output_classes, v.edge_offsets, v.edges};
    }
    const double prepass_ms = ms_since(t);
    if (profile) {
      const RelevantPowersetWork stopped = prepass.stopped.value_or(RelevantPowersetWork{});
      diag::line("[quenlor/profile][l2p_nfa_prepass_view] partition=%s policy=%s selected=%s active_bytes=%llu "
                 "pair_estimate=%llu powerset_states=%zu powerset_max_states=%llu aborted_configurations=%llu "
                 "aborted_edges=%llu build_ms=%.3f",
                 label.c_str(), nfa_analysis_view_policy_name(policy),
                 certificate ? "projected_sparse_powerset" : "direct_nfa",
                 static_cast<unsigned long long>(flag_count(active_bytes)),
                 static_cast<unsigned long long>(pair_estimate),
                 prepass.view ? prepass.view->states.size() : std::size_t{0},
                 static_cast<unsigned long long>(max_states), static_cast<unsigned long long>(stopped.configurations),
                 static_cast<unsigned long long>(stopped.edges), prepass_ms);
    }
    return true;
  }

  // The state-equivalence pipeline over the raw states.
  void run_pipeline() {
    std::vector<StateEquivalencePassKind> passes = resolve_l2p_pipeline_config(max_length);
    const bool few_states = vocab_only && in.analysis_states.size() < 257;
    const bool skip = (label == "p1" && in.analysis_states.size() >= 20000 && reps >= 10000) ||
                      label.starts_with("boundary_shard") || few_states ||
                      settings.skip_state_equiv_pipeline_for_partition(label);
    if (skip) passes.clear();
    if (timing) {
      diag::line("[quenlor/profile][l2p_state_pipeline_plan] partition=%s skip=%s passes=%s", label.c_str(),
                 flag_word(skip), printed_pass_list(passes).c_str());
    }
    if (few_states) {
      pmap = r.state_map != nullptr ? *r.state_map : identity_state_map(n);
      out.restricted_observation_reps = out.max_length_reps = pmap.num_classes();
      out.max_length_skipped = true;
    } else {
      StateEquivalencePipelineResult pipeline =
          run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
              tk, *r.vocab, r.state_map, r.terminal_mask, true, passes, certificate ? &*certificate : nullptr, nullptr,
              nullptr, false);
      out.restricted_observation_state_equiv_ms = pipeline.restricted_observation_ms;
      out.restricted_observation_reps = pipeline.restricted_observation_classes;
      out.max_length_state_equiv_ms = pipeline.max_length_ms;
      out.max_length_reps = pipeline.max_length_classes;
      out.max_length_skipped = pipeline.max_length_skipped;
      pmap = std::move(pipeline.state_map);
    }
    certificate.reset();
  }

  // The analysis view over the pipeline's representatives. False: no view
  // within the cap, the finest answer.
  bool build_view() {
    const Clock::time_point t = Clock::now();
    const std::vector<std::uint32_t>& rep_states = pmap.representative_original_ids;
    const std::vector<std::size_t> starts(rep_states.begin(), rep_states.end());
    const std::uint64_t second_estimate = saturating_mul(rep_states.size(), reps);
    const bool second_probe = probes(second_estimate);
    double powerset_ms = 0;
    std::optional<RelevantPowersetWork> view_abort;
    PowersetBuild candidate;
    if (second_probe) {
      const Clock::time_point p = Clock::now();
      if (active_bytes != rep_bytes.present) {
        candidate = build_powerset(tk, rep_bytes.present, r.terminal_mask, policy, max_states);
        view_abort = candidate.stopped;
      } else if (prepass.view) {
        candidate.view = std::move(prepass.view);
      } else if (prepass.stopped) {
        view_abort = prepass.stopped;
      } else {
        candidate = build_powerset(tk, rep_bytes.present, r.terminal_mask, policy, max_states);
        view_abort = candidate.stopped;
      }
      powerset_ms = ms_since(p);
    }
    prepass.view.reset();
    if (policy == Policy::Powerset && !candidate.view) {
      // Only a build past the view cap leaves the powerset policy without one.
      QUENLOR_INVARIANT(view_abort.has_value(), "powerset analysis policy must build a powerset candidate");
      return false;
    }
    const std::vector<std::string_view> rep_views = views_of(dedup.representatives);
    const char* selected = "bounded";
    view_of_class.assign(rep_states.size(), 0);
    if (candidate.view && (policy == Policy::Powerset || candidate.view->states.size() <= max_states)) {
      selected = "powerset";
      const SharedU32s raw_to_config = candidate.view->raw_to_config;
      owned_view = std::move(*candidate.view).into_tokenizer_view();
      for (std::size_t c = 0; c < rep_states.size(); ++c) {
        view_of_class[c] = view_state_of(*raw_to_config, rep_states[c], owned_view->states.size(), true);
      }
    } else {
      BoundedAnalysisView bounded;
      if (candidate.view) {
        selected = "bounded_from_powerset";
        bounded = build_bounded_analysis_view_from_relevant_powerset(*candidate.view, starts, rep_views);
      } else {
        const TokenBoundedAnalysisTrie* trie =
            r.prebuilt_trie != nullptr && settings.use_prebuilt_l2p_token_trie &&
                    r.prebuilt_trie->size() <= std::max<std::size_t>(8 * reps, 256)
                ? r.prebuilt_trie
                : nullptr;
        BoundedAnalysisViewBuild build =
            build_bounded_analysis_view_with_trie(tk, starts, rep_views, r.terminal_mask, trie);
        if (!build.view) return false;
        bounded = std::move(*build.view);
      }
      owned_view = bounded.tokenizer_view();
      for (std::size_t c = 0; c < rep_states.size(); ++c) {
        view_of_class[c] = view_state_of(bounded.raw_to_config, rep_states[c], owned_view->states.size(), false);
      }
    }
    candidate.view.reset();
    view = &*owned_view;
    states.assign(view_of_class.begin(), view_of_class.end());
    states = distinct_sorted(std::move(states));
    out.analysis_view_build_ms = ms_since(t);
    if (profile) {
      const RelevantPowersetWork stopped = view_abort.value_or(RelevantPowersetWork{});
      diag::line("[quenlor/profile][l2p_nfa_analysis_view] partition=%s policy=%s selected=%s bounded_pair_estimate=%llu "
                 "powerset_min_bounded_pairs=%llu powerset_probed=%s powerset_states=%zu powerset_max_states=%llu "
                 "aborted_configurations=%llu aborted_edges=%llu powerset_build_ms=%.3f total_build_ms=%.3f",
                 label.c_str(), nfa_analysis_view_policy_name(policy), selected,
                 static_cast<unsigned long long>(second_estimate), static_cast<unsigned long long>(min_pairs),
                 flag_word(std::string_view(selected) != "bounded"),
                 std::string_view(selected) == "bounded" ? std::size_t{0} : view->states.size(),
                 static_cast<unsigned long long>(max_states), static_cast<unsigned long long>(stopped.configurations),
                 static_cast<unsigned long long>(stopped.edges), powerset_ms, out.analysis_view_build_ms);
    }
    return true;
  }

  // The shared base, the view's byte classes and the dense follow rows.
  void prepare_base() {
    Clock::time_point t = Clock::now();
    if (!settings.local_shared_equiv_base_disabled) {
      base = base_cell
                 .get_or_init([&] {
                   return std::make_shared<vocab_equiv::SharedVocabDfaBase>(
                       vocab_equiv::SharedVocabDfaBase::build_from_dfa_relevant(*view, rep_bytes.present));
                 })
                 .get();
    }
    byte_classes = base != nullptr ? base->byte_to_class : column_hash_byte_classes(*view);
    out.byte_class_setup_ms = ms_since(t);
    t = Clock::now();
    dense = normalize_disallowed_follows(tokenizer_group_count(*view), *follows.map);
    out.effective_follows_normalize_ms += ms_since(t);
    if (settings.profile_first_byte_vocab_factor && view->flat_trans) {
      print_first_byte_report(label, *view, dedup.representatives, states);
    }
  }

  // The order: vocabulary first for large products of states and tokens.
  void choose_order() {
    pre_states = states.size();
    const bool p0_first = label == "p0" && settings.p0_vocab_first;
    vocab_first = (label == "p2" && reps >= 16000 && (vocab_only || p0_first || pre_states < 65)) || vocab_only ||
                  p0_first || (pre_states >= 256 && reps >= 512) ||
                  (reps >= 10000 && saturating_mul(pre_states, reps) >= 500000);
    if (timing) {
      diag::line("[quenlor/profile][epsilon_equivalence_order] partition=%s dedup_tokens=%zu pre_states=%zu "
                 "vocab_first=%s",
                 label.c_str(), reps, pre_states, flag_word(vocab_first));
    }
    staged = vocab_first && !vocab_only && settings.staged_vocab_state_refinement(label);
    // Unset, the refinement waits for the vocabulary-first road to find no
    // cheaper list to read: over every representative it pays on each
    // partition profiled, while preclasses beat it by 3-13x.
    staged_when_plain = vocab_first && !vocab_only && !settings.staged_vocab_state_refinement_set();
  }

  ClassSet vocab_classes(std::span<const std::string> tokens, std::span<const std::uint64_t> over,
                         Refine refine = {}) {
    vocab_equiv::VocabEquivalenceInput vin;
    vin.factor_state_refinement = std::move(refine);
    vin.view = view;
    vin.tokens = tokens;
    vin.analysed_states = over;
    vin.disallowed = follows.map;
    vin.class_hint = byte_classes;
    if (base != nullptr) vin.shared_base = &base_cell;
    vin.cache = &cache;
    vin.factoring_mode = 1;
    if (vin.factor_state_refinement && pre_states >= settings.staged_vocab_plan_min_states) {
      vin.factor_max_work_ratio = 1.0;  // every plan's work is at most the full analysis's
    }
    auto [classes, dfa_ms] = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(vin);
    classes.erase(std::vector<std::uint32_t>{});
    out.vocab_analysis_dfa_build_ms += dfa_ms;
    last_dfa_ms = dfa_ms;
    return std::move(classes);
  }

  // Exact state classes over the view: per analysis state its class's
  // first analysis state; the confirming variant from 2,000 states and 200
  // tokens.
  std::vector<std::uint64_t> exact_state_classes(std::span<const std::string> tokens, bool& confirmed) const {
    confirmed = pre_states >= 2000 && tokens.size() >= 200;
    if (states.empty()) return std::vector<std::uint64_t>{};
    TokenBasedStateInput input;
    input.view = view;
    input.tokens = tokens;
    input.analysed_states = states;
    input.follow_rows.kind = FollowRows::Kind::Dense;
    input.follow_rows.dense = dense;
    input.shared_base = base;
    // Large problems stop early and confirm the classes with representatives.
    if (confirmed) {
      input.early_stop = true;
      input.confirm_with_representatives = true;
    }
    return find_state_equivalence_classes_token_based(input);
  }

  void staged_classes() {
    const Clock::time_point t = Clock::now();
    const Refine refine = [&](std::span<const std::uint32_t> picked) {
      std::vector<std::string> tokens;
      tokens.reserve(picked.size());
      for (std::uint32_t k : picked) tokens.push_back(dedup.representatives.at(k));
      const Clock::time_point e = Clock::now();
      authority = exact_state_classes(tokens, staged_confirmed);
      staged_exact_ms = ms_since(e);
      // One position per class: where its representative sits among the
      // (sorted, distinct) analysis states.
      std::vector<std::uint32_t> positions;
      for (std::uint64_t rep : distinct_sorted(*authority)) {
        const auto at = std::lower_bound(states.begin(), states.end(), rep);
        QUENLOR_INVARIANT(at != states.end() && *at == rep, "no entry found for key");
        positions.push_back(static_cast<std::uint32_t>(at - states.begin()));
      }
      return positions;
    };
    if (!states.empty()) rep_classes = vocab_classes(dedup.representatives, states, refine);
    out.vocab_equiv_ms = ms_since(t);
    if (profile) {
      diag::line("[quenlor/profile][staged_vocab_state_refinement] partition=%s selected=%s input_states=%zu "
                 "authority_states=%zu exact_classes=%zu exact_state_ms=%.3f vocab_ms=%.3f",
                 label.c_str(), flag_word(authority.has_value()), pre_states,
                 authority ? distinct_sorted(*authority).size() : pre_states, rep_classes.size(), staged_exact_ms,
                 std::max(out.vocab_equiv_ms - staged_exact_ms, 0.0));
    }
    if (!authority) class_tokens = first_member_tokens(rep_classes, dedup.representatives);
  }

  // A faster road's classes against the plain analysis over every
  // representative, under its strict-reference switch.
  void check_strict_reference(const char* road, const char* tag, const char* count_key) {
    const Clock::time_point c = Clock::now();
    ClassSet plain;
    if (!states.empty()) plain = vocab_classes(dedup.representatives, states);
    QUENLOR_INVARIANT(plain == rep_classes, std::string(road) + " changed exact classes in " + label);
    diag::line("[quenlor/profile][%s] partition=%s %s=%zu compare_ms=%.3f differs=false", tag, label.c_str(),
               count_key, plain.size(), ms_since(c));
  }

  void first_byte_factored_classes(FirstByteFactoredClasses& factored) {
    rep_classes = std::move(factored.classes);
    const FirstByteFactorStats& f = factored.stats;
    out.vocab_analysis_dfa_build_ms += f.dfa_build_ms;
    if (settings.first_byte_vocab_factor_for_partition(label) &&
        settings.first_byte_vocab_factor_strict_reference(label)) {
      check_strict_reference("first-byte vocabulary factorization", "l2p_first_byte_vocab_factor_strict_reference",
                             "exact_classes");
    }
    if (profile) {
      diag::line("[quenlor/profile][l2p_first_byte_vocab_factor_selected] partition=%s tokens=%zu buckets=%llu "
                 "factored_buckets=%llu min_bucket_tokens=%llu source_state_buckets_before=%llu "
                 "source_state_buckets_after=%llu preliminary_classes=%llu final_classes=%zu bucket_ms=%.3f "
                 "final_ms=%.3f dfa_build_ms=%.3f total_ms=%.3f",
                 label.c_str(), reps, static_cast<unsigned long long>(f.buckets),
                 static_cast<unsigned long long>(f.factored_buckets),
                 static_cast<unsigned long long>(f.min_bucket_tokens),
                 static_cast<unsigned long long>(f.source_state_buckets_before),
                 static_cast<unsigned long long>(f.source_state_buckets_after),
                 static_cast<unsigned long long>(f.preliminary_classes), rep_classes.size(), f.bucket_ms, f.final_ms,
                 f.dfa_build_ms, f.total_ms);
    }
  }

  void common_atom_classes(const vocab_equiv::CommonAtomPreclasses& preclasses) {
    const Clock::time_point scan = Clock::now();
    const std::vector<std::string> pre_tokens = preclasses.representative_tokens(dedup.representatives);
    rep_classes = preclasses.expand_exact_classes(vocab_classes(pre_tokens, states));
    const double scan_ms = ms_since(scan);
    if (settings.common_atom_preclass_strict_reference(label)) {
      check_strict_reference("common-atom vocabulary preclasses", "l2p_vocab_preclass_strict_reference",
                             "full_exact_classes");
    }
    if (profile) {
      diag::line("[quenlor/profile][l2p_vocab_preclass] partition=%s kind=common_atom active_terminals=%zu "
                 "atom_states=%zu tokens=%zu preclasses=%zu final_exact_classes=%zu build_ms=%.3f classify_ms=%.3f "
                 "exact_scan_ms=%.3f exact_dfa_build_ms=%.3f",
                 label.c_str(), preclasses.active_terminals, preclasses.atom_states, reps, preclasses.classes.size(),
                 rep_classes.size(), preclasses.build_ms, preclasses.classify_ms, scan_ms, last_dfa_ms);
    }
  }

  // Vocabulary classes first (first-byte factoring, common-atom preclasses
  // or the plain analysis). True: a vocabulary-only request is answered.
  bool vocab_first_classes() {
    Clock::time_point t = Clock::now();
    std::optional<FirstByteFactoredClasses> factored;
    if (settings.first_byte_vocab_factor_for_partition(label) && !states.empty()) {
      factored = first_byte_factored_vocab_classes(dedup.representatives, states, *view, *follows.map, byte_classes,
                                                   settings);
    }
    std::optional<vocab_equiv::CommonAtomPreclasses> preclasses;
    if (!factored && settings.common_atom_preclass && r.terminal_mask) {
      const std::vector<std::size_t> positions(dedup.representative_positions.begin(),
                                               dedup.representative_positions.end());
      preclasses = vocab_equiv::try_find_common_atom_preclasses_with_vocab(tk, *r.terminal_mask, dedup.representatives,
                                                                           *r.vocab, positions);
    }
    if (factored) {
      first_byte_factored_classes(*factored);
    } else if (preclasses && !states.empty()) {
      common_atom_classes(*preclasses);
    } else if (!states.empty() && staged_when_plain) {
      staged = true;
      staged_classes();
    } else if (!states.empty()) {
      rep_classes = vocab_classes(dedup.representatives, states);
    }
    out.vocab_equiv_ms = ms_since(t);
    if (vocab_only) {
      t = Clock::now();
      const ClassSet expanded = expand_vocab_classes(std::move(rep_classes), dedup.token_to_representative, reps);
      out.id_map.vocab_tokens = build_vocab_group_map(expanded, in.token_ids);
      out.id_map.tokenizer_states = std::move(pmap);
      out.id_map_finalize_ms = ms_since(t);
      out.initial_states_considered = in.analysis_states.size();
      out.exact_reps = out.id_map.tokenizer_states.num_classes();
      return true;
    }
    class_tokens = first_member_tokens(rep_classes, dedup.representatives);
    return false;
  }

  // Exact state classes, lifted through the view onto pipeline classes, and
  // the finished id maps.
  void finish() {
    Clock::time_point t;
    std::vector<std::uint64_t> exact;
    if (authority) {
      exact = std::move(*authority);
      out.exact_state_equiv_ms = staged_exact_ms;
      out.exact_rep_confirmation_used = staged_confirmed;
    } else {
      t = Clock::now();
      bool confirmed = false;
      exact = exact_state_classes(class_tokens, confirmed);
      out.exact_rep_confirmation_used = confirmed && !states.empty();
      out.exact_state_equiv_ms = ms_since(t);
    }

    // View classes back onto pipeline classes: each pipeline class joins the
    // first pipeline class whose view state represents its own.
    t = Clock::now();
    const std::vector<std::uint32_t> exact_class =
        exact_classes_through_view<std::uint32_t>(states, exact, view_of_class);
    ManyToOneIdMap state_map = compose_raw_quotient_state_map_impl(pmap, exact_class, &pmap.representative_original_ids);
    const double compose_ms = ms_since(t);

    if (!vocab_first) {
      t = Clock::now();
      const std::vector<std::uint64_t> distinct = distinct_sorted(exact);
      if (!distinct.empty()) rep_classes = vocab_classes(dedup.representatives, distinct);
      out.vocab_equiv_ms = ms_since(t);
    }
    if (staged && settings.staged_vocab_state_refinement_strict_reference(label)) {
      check_strict_reference("staged vocabulary/state refinement", "staged_vocab_state_refinement_strict_reference",
                             "exact_classes");
    }

    t = Clock::now();
    const ClassSet expanded = expand_vocab_classes(std::move(rep_classes), dedup.token_to_representative, reps);
    out.id_map.vocab_tokens = build_vocab_map(expanded, in.token_ids, in.max_token_id);
    out.id_map.tokenizer_states = std::move(state_map);
    out.id_map_finalize_ms = compose_ms + ms_since(t);
    out.initial_states_considered = in.analysis_states.size();
    out.exact_reps = out.id_map.tokenizer_states.num_classes();
  }
};

}  // namespace

CombinedEquivalenceAnalysis nfa_road(const AnalysisRequest& r, bool vocab_only, const PreparedFollows& follows,
                                     double follows_ms, const L2pSettings& settings) {
  CombinedEquivalenceAnalysis out;
  out.effective_follows_normalize_ms = follows_ms;
  const Clock::time_point t = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(*r.tokenizer, *r.vocab, r.state_map);
  out.prepare_inputs_ms = ms_since(t);
  if (in.token_bytes.empty()) return finest_answer(r);

  NfaRoad road(r, settings, vocab_only, follows, in, out);
  road.dedup_tokens();
  road.plan_view();
  if (!road.build_prepass()) return finest_answer(r);
  road.run_pipeline();
  if (!road.build_view()) return finest_answer(r);
  road.prepare_base();
  road.choose_order();
  if (road.staged) {
    road.staged_classes();
  } else if (road.vocab_first) {
    if (road.vocab_first_classes()) return out;
  } else {
    road.class_tokens = road.dedup.representatives;
  }
  road.finish();
  return out;
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis::roads

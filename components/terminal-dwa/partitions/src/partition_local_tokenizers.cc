#include "quenlor/terminal_dwa/partition_local_tokenizers.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/component_prefixes.h"
#include "quenlor/lexer/compile/plan/factoring.h"
#include "quenlor/lexer/compile/pair/further_synthesis.h"
#include "quenlor/lexer/compile/pair/partitioned_expression_pair.h"
#include "quenlor/terminal_dwa/char_type.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/synthetic_plan.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {

namespace {

using Clock = std::chrono::steady_clock;
using lexer::Expr;
using ExprList = std::shared_ptr<const std::vector<Expr>>;

constexpr std::uint64_t kMinReducedStates = 1024;
constexpr std::uint64_t kShortTokenMinTokens = 512;
constexpr std::uint64_t kShortTokenMaxBytes = 8;
constexpr std::uint64_t kShortTokenMinProduct = 50'000'000;
constexpr u128 kMinEstimatedSaving = 100'000'000;
constexpr std::uint64_t kDirectMinHorizon = 8;
constexpr std::uint64_t kPrebuildMinHorizon = 16;

std::vector<std::uint8_t> token_alphabet(const vocab::Vocab& vocab) {
  std::array<bool, 256> seen{};
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
    for (const char c : bytes) seen[static_cast<std::uint8_t>(c)] = true;
  });
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b < seen.size(); ++b) {
    if (seen[b]) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

u128 saturating_add(u128 a, u128 b) {
  const u128 max = ~u128{0};
  return a > max - b ? max : a + b;
}

// The plan's protected terminals that name a terminal.
std::vector<std::uint32_t> protected_ids(const PartitionLocalSynthesisPlan& plan) {
  std::vector<std::uint32_t> out;
  if (plan.protected_terminals == nullptr || plan.terminal_expressions == nullptr) return out;
  for (const std::uint32_t t : *plan.protected_terminals) {
    if (t < plan.terminal_expressions->size()) out.push_back(t);
  }
  return out;
}

// The horizon-bounded expressions: the protected terminals' synthesized,
// every other terminal's as written; nothing when no protected one changes.
std::optional<std::vector<Expr>> local_expressions_for(const PartitionLocalSynthesisPlan& plan,
                                                       std::span<const std::uint32_t> protect,
                                                       std::uint64_t horizon) {
  const std::vector<Expr>& full = *plan.terminal_expressions;
  SynthesizedTerminalExpressions synthesized = synthesize_terminal_expressions_for_horizon(full, horizon);
  if (synthesized.expressions.size() != full.size() || full.empty()) return std::nullopt;
  std::vector<bool> is_protected(full.size(), false);
  for (const std::uint32_t t : protect) is_protected[t] = true;
  bool changed = false;
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (is_protected[i]) {
      changed = changed || !(synthesized.expressions[i] == full[i]);
    } else {
      synthesized.expressions[i] = full[i];
    }
  }
  if (!changed) return std::nullopt;
  return std::move(synthesized.expressions);
}

ExprList factored(const std::vector<Expr>& exprs) {
  auto out = std::make_shared<std::vector<Expr>>();
  out->reserve(exprs.size());
  for (const Expr& e : exprs) out->push_back(lexer::factor_regex_expr(e));
  return out;
}

// A tokenizer that accepts some terminal on empty input cannot stand for
// the global one; the check isolates the start state as the compile does.
bool drains_clean(lexer::Tokenizer& tokenizer) {
  return tokenizer.isolate_start_state_and_drain_nullable_terminals().empty();
}

void print_decline(const char* stage, std::uint64_t horizon, std::uint64_t global_states, bool profile) {
  if (!profile) return;
  diag::line("[quenlor/profile][partition_local_synthesis] selected=false stage=%s horizon=%llu global_states=%llu",
             stage, static_cast<unsigned long long>(horizon), static_cast<unsigned long long>(global_states));
}

}  // namespace

ReadyPartitionLocalTokenizer make_ready_partition_local_tokenizer(PartitionLocalTokenizer local) {
  ReadyPartitionLocalTokenizer ready;
  ready.local = std::move(local);
  ready.flat = build_flat_transition_table(ready.local.tokenizer);
  (void)shared_classify_bytesets(*ready.classify, ready.local.tokenizer, ready.local.tokenizer.num_terminals());
  return ready;
}

namespace {

// The pair proofs' view of a request: the sub-vocabulary's tokens and
// bytes, its longest token as the depth.
struct PairProofs {
  std::vector<std::string_view> tokens;  // views into the request's vocabulary
  lexer::TerminalExpressionPairInputs inputs;

  explicit PairProofs(const FurtherSynthesisRequest& r) : tokens(r.vocab->entry_bytes()) {
    inputs.vocab = r.vocab;
    if (r.horizon_cache != nullptr) inputs.horizon_vocabulary = lexer::RepeatHorizonVocabulary{tokens, r.horizon_cache};
    inputs.depth = r.horizon;
    inputs.relevant_bytes = r.alphabet;
  }
};

PartitionLocalLexerServices lexer_services() {
  PartitionLocalLexerServices s;
  s.further_synthesized = [](const FurtherSynthesisRequest& r, const PrecompiledSynthesisPairs* pairs) {
    const PairProofs proofs(r);
    auto* precompiled =
        pairs != nullptr ? static_cast<lexer::PrecompiledFurtherSynthesisPairs*>(pairs->pairs.get()) : nullptr;
    return lexer::compile_further_synthesized_tokenizer_with_structural_map(
        *r.global, *r.full_expressions, *r.local_expressions, r.protected_terminals, proofs.inputs, precompiled);
  };
  s.precompile_pairs = [](const FurtherSynthesisRequest& r) -> std::optional<PrecompiledSynthesisPairs> {
    const PairProofs proofs(r);
    std::shared_ptr<lexer::PrecompiledFurtherSynthesisPairs> pairs = lexer::precompile_further_synthesis_pairs(
        *r.full_expressions, *r.local_expressions, r.protected_terminals, proofs.inputs);
    if (pairs == nullptr) return std::nullopt;
    const double ms = pairs->elapsed_ms();
    return PrecompiledSynthesisPairs{std::move(pairs), ms};
  };
  s.partitioned_pair = [](const FurtherSynthesisRequest& r,
                          const PartitionLocalSynthesisPlan& plan) -> std::optional<StructuralPairDfas> {
    if (plan.partition_ids == nullptr || plan.synthesis_entries == nullptr) return std::nullopt;
    const PairProofs proofs(r);
    lexer::PartitionedExpressionPairTerminals terminals;
    terminals.full = *r.full_expressions;
    terminals.synthesized = *r.local_expressions;
    if (plan.terminal_names != nullptr) terminals.labels = std::span<const std::string>(*plan.terminal_names);
    terminals.partition_ids = *plan.partition_ids;
    terminals.synthesis_entries = *plan.synthesis_entries;
    terminals.residual_classes = plan.synthesis_entries.get();
    terminals.adaptive = plan.adaptive_lexer;
    auto finished = lexer::compile_partitioned_expression_pair_with_structural_map(terminals, proofs.inputs);
    if (!finished) return std::nullopt;
    return StructuralPairDfas{std::move(finished->synthesized), std::move(finished->full),
                              std::move(finished->state_map)};
  };
  return s;
}

}  // namespace

const PartitionLocalLexerServices& default_partition_local_lexer_services() {
  static const PartitionLocalLexerServices services = lexer_services();
  return services;
}

bool partition_local_candidate(std::uint64_t tokens, std::uint64_t horizon, std::uint64_t global_states, bool large) {
  if (large) return true;
  if (tokens < kShortTokenMinTokens || horizon > kShortTokenMaxBytes) return false;
  // An overflowing product reaches the bound too.
  return u128{global_states} * tokens >= kShortTokenMinProduct;
}

bool partition_local_horizon_fits(std::uint64_t horizon, std::uint64_t limit, bool allow_half) {
  const u128 twice = u128{horizon} * 2;
  return allow_half ? twice <= limit : twice < limit;
}

bool partition_local_reduction_passes(std::uint64_t local_states, std::uint64_t global_states, bool allow_half) {
  if (local_states >= global_states || global_states - local_states < kMinReducedStates) return false;
  const u128 l = local_states;
  const u128 g = global_states;
  return allow_half ? 20 * l <= 19 * g : 4 * l <= 3 * g;
}

bool partition_local_synthesis_selected(std::string_view label, const PartitionSettings& settings) {
  const std::optional<std::string>& filter = settings.partition_local_synthesis_filter;
  return !filter || label_list_selects(*filter, label);
}

bool partition_local_prebuild_selected(std::uint32_t index, const PartitionSettings& settings) {
  if (const std::optional<std::string>& filter = settings.prebuild_partition_local_synthesis_filter) {
    return label_list_selects(*filter, vocab_partition_label(index));
  }
  if (vocab_partition_set().custom) return false;
  return index == 0 || index == 1 || index == 2 || index == 4;
}

std::optional<PartitionLocalTokenizer> build_partition_local_tokenizer(const lexer::Tokenizer& global,
                                                                       const vocab::Vocab& sub,
                                                                       const PartitionLocalSynthesisPlan& plan,
                                                                       const PartitionLocalLexerServices& services) {
  if (plan.terminal_expressions == nullptr) return std::nullopt;
  const PartitionSettings settings = PartitionSettings::read();
  const std::uint64_t T = sub.size();
  const std::uint64_t S = global.num_states();
  const std::uint64_t N = sub.max_token_byte_len();
  if (!settings.partition_local_synthesis || N == 0 || N >= plan.horizon_limit) return std::nullopt;
  const bool allow_half = settings.partition_local_synthesis_allow_half_horizon;
  const std::uint64_t min_horizon = settings.partition_local_synthesis_min_horizon.value_or(kDirectMinHorizon);
  const bool large = T >= settings.partition_local_synthesis_min_vocab && N >= min_horizon;
  if (!partition_local_candidate(T, N, S, large) || !partition_local_horizon_fits(N, plan.horizon_limit, allow_half)) {
    return std::nullopt;
  }
  const bool profile = settings.compile_profile_enabled;
  const Clock::time_point t0 = Clock::now();
  const std::vector<std::uint32_t> protect = protected_ids(plan);
  const Clock::time_point t1 = Clock::now();
  std::optional<std::vector<Expr>> local = local_expressions_for(plan, protect, N);
  if (!local) {
    print_decline("unchanged_candidate", N, S, profile);
    return std::nullopt;
  }
  if (!large) {
    // Qualified by the product alone: only a large estimated saving pays
    // for the rebuild.
    u128 full_volume = 0, local_volume = 0;
    for (const std::uint32_t p : protect) {
      SharedVolumeCache full_memo, local_memo;
      full_volume = saturating_add(
          full_volume, estimated_expression_state_volume_inner((*plan.terminal_expressions)[p], full_memo));
      local_volume =
          saturating_add(local_volume, estimated_expression_state_volume_inner((*local)[p], local_memo));
    }
    const u128 saving = full_volume > local_volume ? full_volume - local_volume : 0;
    const bool selected = saving >= kMinEstimatedSaving;
    if (profile) {
      diag::line(
          "[quenlor/profile][partition_local_synthesis_estimate] horizon=%llu source_states=%llu vocab_tokens=%llu "
          "protected_terminals=%zu full_volume=%s local_volume=%s saving_volume=%s probe_ms=%.3f selected=%s",
          static_cast<unsigned long long>(N), static_cast<unsigned long long>(S), static_cast<unsigned long long>(T),
          protect.size(), u128_decimal(full_volume).c_str(), u128_decimal(local_volume).c_str(),
          u128_decimal(saving).c_str(), ms_since(t1), selected ? "true" : "false");
    }
    if (!selected) {
      print_decline("insufficient_estimated_reduction", N, S, profile);
      return std::nullopt;
    }
  }
  const ExprList full_factored = factored(*plan.terminal_expressions);
  const ExprList local_factored = factored(*local);
  const std::vector<std::uint8_t> alphabet = token_alphabet(sub);

  if (settings.fast_partition_local_synthesis && services.further_synthesized) {
    lexer::VocabularyRepeatHorizonCache cache;
    const FurtherSynthesisRequest request{&global, full_factored.get(), local_factored.get(), protect, &sub,
                                          &cache, N, alphabet};
    if (auto rebuilt = services.further_synthesized(request, nullptr)) {
      lexer::Tokenizer& tokenizer = rebuilt->first;
      if (drains_clean(tokenizer) && partition_local_reduction_passes(tokenizer.num_states(), S, allow_half)) {
        const double build_ms = ms_since(t0);
        if (profile) {
          diag::line(
              "[quenlor/profile][partition_local_synthesis_fast] horizon=%llu global_states=%llu local_states=%u "
              "local_transitions=%llu build_ms=%.3f selected=true",
              static_cast<unsigned long long>(N), static_cast<unsigned long long>(S), tokenizer.num_states(),
              static_cast<unsigned long long>(tokenizer.transition_count()), build_ms);
        }
        return PartitionLocalTokenizer{std::move(tokenizer), {std::move(rebuilt->second)}, build_ms};
      }
    }
  }

  std::optional<StructuralPairDfas> pair;
  if (services.partitioned_pair) {
    lexer::VocabularyRepeatHorizonCache cache;
    const FurtherSynthesisRequest request{&global, full_factored.get(), local_factored.get(), protect, &sub,
                                          &cache, N, alphabet};
    pair = services.partitioned_pair(request, plan);
  }
  if (!pair) {
    print_decline("structural_pair", N, S, profile);
    return std::nullopt;
  }
  const std::uint32_t terminals = static_cast<std::uint32_t>(plan.terminal_expressions->size());
  lexer::Tokenizer rebuilt = lexer::Regex{std::move(pair->full)}.into_tokenizer(terminals, full_factored);
  if (!drains_clean(rebuilt)) {
    print_decline("rebuilt_nullable", N, S, profile);
    return std::nullopt;
  }
  lexer::Tokenizer tokenizer = lexer::Regex{std::move(pair->synthesized)}.into_tokenizer(terminals, local_factored);
  if (!drains_clean(tokenizer)) {
    print_decline("local_nullable", N, S, profile);
    return std::nullopt;
  }
  std::optional<std::vector<std::uint32_t>> map =
      lexer::augment_from_verified_component_prefixes(tokenizer, global, rebuilt, pair->full_to_synthesized);
  if (!map) {
    print_decline("component_prefix", N, S, profile);
    return std::nullopt;
  }
  if (!partition_local_reduction_passes(tokenizer.num_states(), S, allow_half)) {
    print_decline("insufficient_reduction", N, S, profile);
    return std::nullopt;
  }
  return PartitionLocalTokenizer{std::move(tokenizer), {std::move(*map)}, ms_since(t0)};
}

PreparedPartitionLocalTokenizers::PreparedPartitionLocalTokenizers(
    std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots) {
  slots_.reserve(slots.size());
  for (std::optional<PreparedPartitionLocalTokenizer>& prepared : slots) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->prepared = std::move(prepared);
  }
}

bool PreparedPartitionLocalTokenizers::holds(std::size_t index) const {
  if (index >= slots_.size()) return false;
  std::lock_guard<std::mutex> lock(slots_[index]->mutex);
  return slots_[index]->prepared.has_value();
}

std::optional<ReadyPartitionLocalTokenizer> PreparedPartitionLocalTokenizers::prepare_if_available(
    std::size_t index, const lexer::Tokenizer& global, const vocab::Vocab& sub,
    const PartitionLocalLexerServices& services) {
  if (index >= slots_.size()) return std::nullopt;
  Slot& slot = *slots_[index];
  // Held for the whole finish, so a slot is finished at most once.
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.prepared || slot.prepared->vocab_tokens != sub.size()) return std::nullopt;
  PreparedPartitionLocalTokenizer prepared = std::move(*slot.prepared);
  slot.prepared.reset();
  const Clock::time_point t0 = Clock::now();
  if (!services.further_synthesized) return std::nullopt;
  lexer::VocabularyRepeatHorizonCache cache;
  const FurtherSynthesisRequest request{&global,
                                        prepared.full_expressions.get(),
                                        prepared.local_expressions.get(),
                                        *prepared.protected_terminals,
                                        &sub,
                                        &cache,
                                        prepared.horizon,
                                        *prepared.alphabet};
  auto rebuilt = services.further_synthesized(request, &prepared.pairs);
  if (!rebuilt) return std::nullopt;
  lexer::Tokenizer& tokenizer = rebuilt->first;
  if (!drains_clean(tokenizer)) return std::nullopt;
  const std::uint64_t S = global.num_states();
  const PartitionSettings settings = PartitionSettings::read();
  if (!partition_local_reduction_passes(tokenizer.num_states(), S,
                                        settings.partition_local_synthesis_allow_half_horizon)) {
    return std::nullopt;
  }
  const double finish_ms = ms_since(t0);
  if (settings.compile_profile_enabled) {
    diag::line(
        "[quenlor/profile][partition_local_synthesis_prebuilt] horizon=%llu global_states=%llu local_states=%u "
        "local_transitions=%llu precompile_ms=%.3f finish_ms=%.3f selected=true",
        static_cast<unsigned long long>(prepared.horizon), static_cast<unsigned long long>(S), tokenizer.num_states(),
        static_cast<unsigned long long>(tokenizer.transition_count()), prepared.pairs.precompile_ms, finish_ms);
  }
  return make_ready_partition_local_tokenizer(
      PartitionLocalTokenizer{std::move(tokenizer), {std::move(rebuilt->second)}, finish_ms});
}

std::shared_ptr<PreparedPartitionLocalTokenizers> prepare_partition_local_tokenizers(
    const vocab::Vocab& vocab, const PartitionLocalSynthesisPlan& plan, const PartitionLocalLexerServices& services) {
  const PartitionSettings settings = PartitionSettings::read();
  if (!settings.prebuild_partition_local_synthesis) return nullptr;
  const std::optional<std::string>& scheme = settings.partition_scheme_text;
  if (scheme && *scheme != "char_type") return nullptr;
  if (plan.terminal_expressions == nullptr) return nullptr;
  const std::shared_ptr<const std::vector<vocab::Vocab>> subs =
      build_char_type_sub_vocabs(vocab, true, false, std::nullopt, settings);
  const auto protect = std::make_shared<const std::vector<std::uint32_t>>(protected_ids(plan));
  const auto prepare = [&](std::size_t i) -> std::optional<PreparedPartitionLocalTokenizer> {
    if (!partition_local_prebuild_selected(static_cast<std::uint32_t>(i), settings)) return std::nullopt;
    const vocab::Vocab& sub = (*subs)[i];
    const std::uint64_t N = sub.max_token_byte_len();
    if (!settings.partition_local_synthesis || N == 0 || N >= plan.horizon_limit) return std::nullopt;
    const bool allow_half = settings.partition_local_synthesis_allow_half_horizon;
    const std::uint64_t min_horizon = settings.partition_local_synthesis_min_horizon.value_or(kPrebuildMinHorizon);
    if (sub.size() < settings.partition_local_synthesis_min_vocab || N < min_horizon ||
        !partition_local_horizon_fits(N, plan.horizon_limit, allow_half)) {
      return std::nullopt;
    }
    std::optional<std::vector<Expr>> local = local_expressions_for(plan, *protect, N);
    if (!local || !services.precompile_pairs) return std::nullopt;
    PreparedPartitionLocalTokenizer prepared;
    prepared.full_expressions = factored(*plan.terminal_expressions);
    prepared.local_expressions = factored(*local);
    prepared.protected_terminals = protect;
    prepared.alphabet = std::make_shared<const std::vector<std::uint8_t>>(token_alphabet(sub));
    prepared.vocab_tokens = sub.size();
    prepared.horizon = N;
    lexer::VocabularyRepeatHorizonCache cache;
    const FurtherSynthesisRequest request{nullptr, prepared.full_expressions.get(), prepared.local_expressions.get(),
                                          *protect, &sub, &cache, N, *prepared.alphabet};
    Expected<std::optional<PrecompiledSynthesisPairs>, std::string> pairs =
        catch_compilation_resource_limit([&] { return services.precompile_pairs(request); });
    if (!pairs || !*pairs) return std::nullopt;
    prepared.pairs = std::move(**pairs);
    return prepared;
  };
  std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots = run_partition_schedule(
      settings.macro_parallelism_disabled ? PartitionSchedule::Serial : PartitionSchedule::Parallel, subs->size(),
      prepare);
  return std::make_shared<PreparedPartitionLocalTokenizers>(std::move(slots));
}

std::optional<ReadyPartitionLocalTokenizer> partition_local_tokenizer_for(
    std::size_t index, const lexer::Tokenizer& global, const vocab::Vocab& sub,
    const PartitionLocalSynthesisPlan* plan, PreparedPartitionLocalTokenizers* prepared,
    const PartitionLocalLexerServices& services) {
  // A budget spent on the way declines the road: the partition then builds
  // as it would without a plan.
  Expected<std::optional<ReadyPartitionLocalTokenizer>, std::string> attempt =
      catch_compilation_resource_limit([&]() -> std::optional<ReadyPartitionLocalTokenizer> {
        if (prepared != nullptr) {
          if (auto ready = prepared->prepare_if_available(index, global, sub, services)) return ready;
        }
        if (plan == nullptr) return std::nullopt;
        std::optional<PartitionLocalTokenizer> local = build_partition_local_tokenizer(global, sub, *plan, services);
        if (!local) return std::nullopt;
        return make_ready_partition_local_tokenizer(std::move(*local));
      });
  if (!attempt) {
    print_decline("resource_limit", sub.max_token_byte_len(), global.num_states(), compile_profile_enabled());
    return std::nullopt;
  }
  return std::move(*attempt);
}

}  // namespace quenlor::terminal_dwa

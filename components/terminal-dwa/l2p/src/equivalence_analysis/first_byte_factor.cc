// First-byte factored vocabulary classes (see first_byte_factor.h).
//
// Within a bucket every token takes the same first step from a state, so
// two tokens of the bucket differ from a state only by what their rests do
// from that step's target: states sharing the target judge the bucket
// alike, and one of them (the first met) stands for all. A missing step is
// one more target. The buckets' classes may still split tokens that every
// state reads alike (a bucket sees few states, buckets never meet); the
// final pass over one token per preliminary class and every state merges
// those.
#include "quenlor/terminal_dwa/equivalence_analysis/first_byte_factor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kNoTarget = 0xFFFFFFFFu;

struct BucketResult {
  std::vector<std::vector<std::uint32_t>> classes;  // over token positions
  std::uint64_t source_states = 0;
  double dfa_ms = 0;
  bool factored = false;
};

}  // namespace

std::optional<FirstByteFactoredClasses> first_byte_factored_vocab_classes(std::span<const std::string> tokens,
                                                                          std::span<const std::uint64_t> states,
                                                                          const TokenizerView& view,
                                                                          const DisallowedFollows& follows,
                                                                          const ByteClasses& byte_classes) {
  return first_byte_factored_vocab_classes(tokens, states, view, follows, byte_classes, L2pSettings::read());
}

std::optional<FirstByteFactoredClasses> first_byte_factored_vocab_classes(std::span<const std::string> tokens,
                                                                          std::span<const std::uint64_t> states,
                                                                          const TokenizerView& view,
                                                                          const DisallowedFollows& follows,
                                                                          const ByteClasses& byte_classes,
                                                                          const L2pSettings& settings) {
  if (tokens.size() < 2 || states.size() < 2 || !view.flat_trans) return std::nullopt;
  if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& w) { return w.empty(); })) return std::nullopt;
  FirstByteFactoredClasses out;
  FirstByteFactorStats& stats = out.stats;
  stats.min_bucket_tokens = settings.first_byte_vocab_factor_min_bucket_tokens;
  const Clock::time_point total = Clock::now();

  std::array<std::vector<std::uint32_t>, 256> slots;
  for (std::uint32_t p = 0; p < tokens.size(); ++p) {
    slots[byte_classes[static_cast<std::uint8_t>(tokens[p][0])]].push_back(p);
  }
  std::vector<const std::vector<std::uint32_t>*> buckets;
  for (const std::vector<std::uint32_t>& slot : slots) {
    if (!slot.empty()) buckets.push_back(&slot);
  }
  stats.buckets = buckets.size();

  const Clock::time_point bucket_clock = Clock::now();
  vocab_equiv::SharedVocabAnalysisDfaCache cache;
  const auto classify = [&](std::span<const std::string> words, std::span<const std::uint64_t> over) {
    vocab_equiv::VocabEquivalenceInput vin;
    vin.view = &view;
    vin.tokens = words;
    vin.analysed_states = over;
    vin.disallowed = &follows;
    vin.class_hint = byte_classes;
    vin.cache = &cache;
    vin.factoring_mode = 1;
    auto result = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(vin);
    result.first.erase(std::vector<std::uint32_t>{});
    return result;
  };
  const std::vector<std::uint32_t>& flat = *view.flat_trans;
  std::vector<BucketResult> results(buckets.size());
  fork_safe::parallel_for(std::size_t{0}, buckets.size(), [&](std::size_t i) {
    const std::vector<std::uint32_t>& members = *buckets[i];
    BucketResult& r = results[i];
    if (members.size() < stats.min_bucket_tokens) {
      for (std::uint32_t p : members) r.classes.push_back({p});
      return;
    }
    const auto c = static_cast<std::uint8_t>(tokens[members.front()][0]);
    std::map<std::uint32_t, std::uint64_t> first_of_target;  // target -> first state reaching it
    for (std::uint64_t s : states) {
      const std::size_t at = static_cast<std::size_t>(s) * 256 + c;
      first_of_target.emplace(at < flat.size() ? flat[at] : kNoTarget, s);
    }
    std::vector<std::uint64_t> sources;
    sources.reserve(first_of_target.size());
    for (const auto& [target, s] : first_of_target) sources.push_back(s);
    std::vector<std::string> words;
    words.reserve(members.size());
    for (std::uint32_t p : members) words.push_back(tokens[p]);
    auto [classes, dfa_ms] = classify(words, sources);
    for (const std::vector<std::uint32_t>& local : classes) {
      std::vector<std::uint32_t> positions;
      positions.reserve(local.size());
      for (std::uint32_t k : local) positions.push_back(members[k]);
      std::sort(positions.begin(), positions.end());
      r.classes.push_back(std::move(positions));
    }
    r.source_states = sources.size();
    r.dfa_ms = dfa_ms;
    r.factored = true;
  });
  stats.bucket_ms = ms_since(bucket_clock);

  std::vector<std::vector<std::uint32_t>> preliminary;
  double bucket_dfa_ms = 0;
  for (BucketResult& r : results) {
    if (r.factored) {
      ++stats.factored_buckets;
      stats.source_state_buckets_after += r.source_states;
    }
    bucket_dfa_ms = std::max(bucket_dfa_ms, r.dfa_ms);
    for (std::vector<std::uint32_t>& members : r.classes) preliminary.push_back(std::move(members));
  }
  stats.source_state_buckets_before = states.size() * stats.factored_buckets;
  std::sort(preliminary.begin(), preliminary.end(),
            [](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) { return a.front() < b.front(); });
  stats.preliminary_classes = preliminary.size();
  if (preliminary.size() >= tokens.size()) return std::nullopt;

  const Clock::time_point final_clock = Clock::now();
  std::vector<std::string> representatives;
  representatives.reserve(preliminary.size());
  for (const std::vector<std::uint32_t>& members : preliminary) representatives.push_back(tokens[members.front()]);
  auto [final_classes, final_dfa_ms] = classify(representatives, states);
  stats.final_ms = ms_since(final_clock);
  for (const std::vector<std::uint32_t>& joined : final_classes) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t k : joined) members.insert(members.end(), preliminary[k].begin(), preliminary[k].end());
    std::sort(members.begin(), members.end());
    out.classes.insert(std::move(members));
  }
  stats.dfa_build_ms = std::max(bucket_dfa_ms, final_dfa_ms);
  stats.total_ms = ms_since(total);
  return out;
}

}  // namespace quenlor::terminal_dwa::equivalence_analysis

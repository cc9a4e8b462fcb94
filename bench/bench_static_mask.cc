// Static mask roads on a hand-assembled constraint: a random 50,000-state
// parser DWA with default edges, final and transition weights over 4 TSIDs
// and 131,072 internal tokens (one original id each). Prints one line per
// road and stack shape (mean and p50 of one mask in microseconds) and one
// line per preparation step (milliseconds): packing the DWA and building the
// dense rows of the final weights' token sets. Then the runtime-cache
// rebuild of that constraint, fresh and again (the second reuses the parser
// caches), with its own per-step profile lines.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <cstdlib>

#include "runtime/static_mask/finalize.h"
#include "runtime/static_mask/tables/rebuild.h"
#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/single_path.h"

namespace {

using namespace quenlor;
using namespace quenlor::runtime;
using namespace quenlor::runtime::static_mask;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStates = 50'000;
constexpr std::uint32_t kTokens = 131'072;
constexpr std::uint32_t kTsids = 4;
constexpr std::uint32_t kLabels = 200;

weight::Weight random_weight(std::mt19937& rng, bool wide) {
  if (wide && rng() % 5 == 0) return weight::Weight::all();
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> pairs;
  for (std::uint32_t tsid = 0; tsid < kTsids; ++tsid) {
    std::vector<weight::U32Range> ranges;
    std::uint32_t at = rng() % 1000;
    while (at < kTokens) {
      const std::uint32_t len = wide ? 1000 + rng() % 20000 : rng() % 64;
      ranges.push_back({at, std::min(kTokens - 1, at + len)});
      at += len + 1 + (wide ? rng() % 4000 : rng() % 30000);
    }
    pairs.emplace_back(tsid, weight::TokenSet::from_ranges(ranges));
  }
  return weight::Weight::from_per_tsid_token_sets(std::move(pairs));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void report(const char* road, const char* shape, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  std::printf("road=%s shape=%s masks=%zu mean_us=%.1f p50_us=%.1f\n", road, shape, us.size(), sum / us.size(),
              us[us.size() / 2]);
}

template <typename F>
std::vector<double> time_each(int runs, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    us.push_back(ms_since(t) * 1000.0);
  }
  return us;
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  StaticMaskTables t;
  auto dwa = std::make_shared<weighted_automata::DWA>();
  for (std::uint32_t s = 1; s < kStates; ++s) dwa->add_state();
  // A handful of distinct weights, shared by many edges, as a minimised
  // DWA has.
  std::vector<weight::Weight> edge_weights, final_weights;
  for (int i = 0; i < 64; ++i) edge_weights.push_back(random_weight(rng, true));
  for (int i = 0; i < 64; ++i) final_weights.push_back(random_weight(rng, false));
  for (std::uint32_t s = 0; s < kStates; ++s) {
    for (int e = 0; e < 3; ++e) {
      dwa->add_transition(s, static_cast<std::int32_t>(rng() % kLabels), rng() % kStates,
                          edge_weights[rng() % edge_weights.size()]);
    }
    dwa->add_transition(s, kDefaultLabel, rng() % kStates, edge_weights[rng() % edge_weights.size()]);
    if (rng() % 3 == 0) dwa->set_final_weight(s, final_weights[rng() % final_weights.size()]);
  }
  t.parser_dwa = dwa;
  t.state_to_internal_tsid = {0, 1, 2, 3};
  t.internal_token_dense_words = kTokens / 64;
  t.seed_universe_dense = std::make_shared<const Words>(Words(kTokens / 64, ~0ull));

  auto packed_start = Clock::now();
  auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(*dwa);
  std::printf("step=pack_parser_dwa states=%u ms=%.1f\n", kStates, ms_since(packed_start));
  auto rows_start = Clock::now();
  for (const weight::Weight& w : final_weights) {
    for (std::uint32_t tsid = 0; tsid < kTsids; ++tsid) {
      if (const weight::SharedTokenSet* set = w.token_set_for_tsid_ref(tsid)) {
        t.weight_token_dense_masks[set->get()] =
            dense_words_from_runtime_token_set(RuntimeTokenSetRef::SharedSet{set->get()}, kTokens / 64);
      }
    }
  }
  std::printf("step=weight_token_dense_masks sets=%zu ms=%.1f\n", t.weight_token_dense_masks.size(),
              ms_since(rows_start));

  std::vector<std::vector<std::uint32_t>> groups(kTokens);
  std::vector<std::uint32_t> to_internal(kTokens);
  for (std::uint32_t id = 0; id < kTokens; ++id) groups[id] = {id}, to_internal[id] = id;
  TokenMaskCaches caches;
  auto caches_start = Clock::now();
  const TokenMaskCacheSettings settings = TokenMaskCacheSettings::read();
  rebuild_token_mask_derived_caches(caches, compute_buf_masks(groups, to_internal, settings.grouped), kTokens / 32,
                                    true, false, settings);
  std::printf("step=token_mask_caches tokens=%u ms=%.1f\n", kTokens, ms_since(caches_start));

  auto random_stack = [&](std::uint32_t len) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < len; ++i) v.push_back(rng() % (kLabels + 20));
    return v;
  };
  ParserStateMap narrow, wide;
  for (std::uint32_t ts = 0; ts < 4; ++ts) {
    narrow.insert(ts, ParserGss::from_single_stack(random_stack(20), glr::DisallowAlternatives()));
    std::vector<ParserGss::Stack> stacks;
    const std::vector<std::uint32_t> base = random_stack(30);
    for (int i = 0; i < 12; ++i) {
      std::vector<std::uint32_t> v = base;
      for (int k = 0; k < 4; ++k) v[v.size() - 1 - k] = rng() % (kLabels + 20);
      stacks.emplace_back(std::move(v), glr::DisallowAlternatives());
    }
    wide.insert(ts, ParserGss::from_stacks(stacks));
  }

  const int runs = 200;
  for (bool use_packed : {false, true}) {
    if (use_packed) t.packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(*packed);
    const char* form = use_packed ? "packed" : "owned";
    for (const auto& [shape, states] : {std::pair<const char*, const ParserStateMap*>{"narrow", &narrow},
                                        std::pair<const char*, const ParserStateMap*>{"wide", &wide}}) {
      char label[64];
      std::snprintf(label, sizeof label, "%s/%s", shape, form);
      if (try_single_path_internal(t, *states, {.accepting = true})) {
        report("single_path", label, time_each(runs, [&] { (void)try_single_path_internal(t, *states, {.accepting = true}); }));
      } else {
        std::printf("road=single_path shape=%s declined\n", label);
      }
      for (MaskQueueMode mode : {MaskQueueMode::Target, MaskQueueMode::DepthMerge}) {
        char road[64];
        std::snprintf(road, sizeof road, "queue_%s", mask_queue_mode_name(mode));
        report(road, label, time_each(runs, [&] { (void)walk_static_queue(t, *states, mode); }));
      }
    }
  }
  const Words dense = walk_static_queue(t, wide, MaskQueueMode::DepthMerge).dense;
  Words changed = dense;
  changed[100] ^= 1;
  std::vector<std::uint32_t> mask(kTokens / 32);
  std::optional<MaskCacheData> cache;
  report("finalize_full", "wide", time_each(runs, [&] { cache.reset(); finalize_static_mask(caches, dense, {}, cache, 0, mask); }));
  report("finalize_equal_copy", "wide", time_each(runs, [&] { finalize_static_mask(caches, dense, {}, cache, 0, mask); }));
  report("finalize_delta", "wide", time_each(runs, [&] {
           finalize_static_mask(caches, changed, {}, cache, 0, mask);
           finalize_static_mask(caches, dense, {}, cache, 0, mask);
         }));

  // The rebuild: a record with a rule-less LR table, one original token per
  // internal token, and the tables above without their derived rows.
  Constraint record;
  record.table.table = glr::GLRTable{};
  std::vector<std::pair<std::uint32_t, std::string>> token_bytes;
  for (std::uint32_t id = 0; id < kTokens; ++id) {
    token_bytes.emplace_back(id, std::string{char(id >> 16), char((id >> 8) & 0xFF), char(id & 0xFF)});
  }
  record.token_bytes = std::make_shared<const vocab::VocabEntries>(vocab::Vocab::create(token_bytes).entries());
  record.static_tables.internal_token_to_tokens = groups;
  for (bool use_packed : {false, true}) {
    StaticMaskTables fresh = t;
    if (!use_packed) fresh.packed_parser_dwa.reset();
    fresh.weight_token_dense_masks.clear();
    fresh.internal_token_dense_words = 0;
    fresh.seed_universe_dense = std::make_shared<const Words>();
    Constraint c = record;
    setenv("QUENLOR_PROFILE_COMPILE", "1", 1);
    for (const char* pass : {"fresh", "again"}) {
      std::printf("rebuild form=%s pass=%s\n", use_packed ? "packed" : "owned", pass);
      std::fflush(stdout);
      const auto start = Clock::now();
      rebuild_static_runtime_caches(c, fresh);
      std::fflush(stderr);
      std::printf("step=rebuild form=%s pass=%s ms=%.1f\n", use_packed ? "packed" : "owned", pass, ms_since(start));
    }
    unsetenv("QUENLOR_PROFILE_COMPILE");
  }
  return 0;
}

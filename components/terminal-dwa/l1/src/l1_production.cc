// The production ("quotient") L1 builder. Tokens are numbered by the
// identity order, so the tokens of one first byte b are one contiguous range.
// A run of such a token from a raw state s depends on s only through the
// target that b reaches from s (a state, or a state set for tokenizers with
// epsilon moves or virtual runtimes): the first target. Per (b, target) the
// bucket's suffix trie is walked once, giving the profile of the target: the
// runs (signature value, first id, last id) of the bucket's tokens that end
// alive in a state with a non-empty active signature (targets that no
// suffix of the bucket tells apart share one walk). Profiles are interned,
// so a raw state's behaviour over every token is its row of profile ids
// (one per first byte, plus the signature of the empty run when the
// vocabulary has tokens without bytes): two states are equivalent exactly
// when their rows are equal. The DWA is assembled from the rows of the
// classes: each profile frozen once into per-signature range lists, each
// class's tokens per signature gathered from those lists, classes that no
// signature tells apart merged, and terminals in the same signatures given
// one weight (l1_stages.h).
// Every number (signatures, profiles, rows, classes) is given by first
// appearance in a fixed walk, so the result does not depend on hashing.
#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <limits>
#include <string>
#include <tuple>
#include <variant>

#include "quenlor/artifact/compaction.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/analysis_trie.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/set_walker.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/weight/weight.h"
#include "l1_stages.h"

namespace quenlor::terminal_dwa::l1::production {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using weight::Weight;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUnknown = 0xFFFFFFFEu;
// The choice of a bucket's profile road, by its tokens (n), its first
// targets (m) and the work n * m.
constexpr std::uint64_t kLargeBucket = 10000;       // tokens: a large bucket
constexpr std::uint64_t kSmallWork = 1000000;       // below: a small bucket's work
constexpr std::uint64_t kBatchedMaxWork = 8000000;  // the batched walk's most work...
constexpr std::size_t kBatchedMinTokens = 20000;    // ...in a vocabulary of at least this many tokens
constexpr std::size_t kWholeMaxTargets = 32;        // fewer targets: never split
constexpr std::uint64_t kTrieHeavyMinTokens = 501;
constexpr std::uint64_t kTrieHeavyMaxTokens = 7000;
constexpr std::size_t kTrieHeavyMinNodes = 4000;    // above: a trie worth the packed pass
constexpr std::uint64_t kHorizonMinTargets = 20000; // distinct first targets where merging pays
// Horizon maps hold a state map per word length; past this many cells
// (64 MiB) states are walked unmerged, which gives the same profiles.
constexpr std::size_t kMaxHorizonCells = std::size_t{1} << 24;

using Run = ProfileRun;  // value: signature id + 1

// The raw states as tokens see them: active terminals only, with dead
// states and steps into them cut; the bytes tokens hold and the byte classes
// of the table. Built once, for flat steps only. At namespace scope because
// a nested struct with member initializers is not yet default-constructible
// where the enclosing class's optional member needs it (clang refuses).
struct RestrictedView {
  TokenizerView view;
  BytePresence present{};
  ByteClasses classes{};
};

// Flat steps serve a tokenizer without virtual runtimes whose flat table is
// whole, when no state has epsilon moves or only entry states do: states
// that no byte enters (a start whose closure joins other roots). A run from
// an entry state is a set up to its first byte and, once a lone state, is
// stepped through the flat table. Per state 1 for an entry state (empty
// without epsilon moves); nullopt when flat steps do not serve.
std::optional<std::vector<std::uint8_t>> flat_entry_states(const BuildContext& context, const L1Settings& settings) {
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const std::uint32_t n = tokenizer.num_states();
  if (context.flat.size() != std::size_t{n} * 256 || tokenizer.has_virtual_runtime()) return std::nullopt;
  std::vector<std::uint8_t> entry;
  if (!tokenizer.has_epsilon_transitions()) return entry;
  if (settings.entry_state_flat_steps_disabled) return std::nullopt;
  entry.assign(n, 0);
  bool any = false;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (tokenizer.state_has_epsilon_transitions(s)) entry[s] = 1, any = true;
  }
  if (!any) return std::nullopt;
  for (const std::uint32_t t : context.flat) {
    if (t != lexer::NO_TRANSITION && (t >= n || entry[t] != 0)) return std::nullopt;
  }
  return entry;
}

class Builder {
 public:
  // Over the raw states, or with `view` over the states of an analysis
  // view of the tokenizer: its table is a deterministic one, so every run
  // steps it, and a state's signature is the union of its lists.
  Builder(const BuildContext& context, const L1Settings& settings, const L1IdentityVocabOrder& order,
          const TokenizerView* view = nullptr)
      : context_(context),
        settings_(settings),
        tokenizer_(*context.tokenizer),
        order_(order),
        view_(view),
        num_states_(view != nullptr ? static_cast<std::uint32_t>(view->states.size()) : tokenizer_.num_states()),
        flat_(view != nullptr ? std::span<const std::uint32_t>(*view->flat_trans) : context.flat),
        entry_(view != nullptr ? std::optional<std::vector<std::uint8_t>>(std::in_place)
                               : flat_entry_states(context, settings)),
        flat_steps_(entry_.has_value()),
        walker_(tokenizer_, 1u << 12, 1u << 16),
        max_runs_(settings.production_max_profile_runs),
        chain_skip_(!settings.suffix_chain_skip_disabled),
        shared_lanes_(!settings.shared_batched_lanes_disabled),
        parallel_tries_(!settings.parallel_suffix_tries_disabled),
        state_value_(num_states_, kUnknown) {
    heights_.fill(kUnknown);
    profile_list_.push_back(&*profile_ids_.try_emplace(std::vector<Run>{}, 0).first);
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (order_.bucket_count(static_cast<std::uint8_t>(b)) > 0) used_bytes_.push_back(static_cast<std::uint8_t>(b));
    }
  }

  // Fills the first-target profiles of every state of `states` at once,
  // bucket by bucket (flat steps only; the rows then only read them). A
  // bucket takes the batched walk over its tokens or the packed pass over
  // its suffix trie (`road_of`), so a bucket the batched walk serves never
  // builds its trie; on a pool, large buckets are cut into pieces first.
  void profile_first_targets(std::span<const std::uint32_t> states) {
    if (!flat_steps_) return;
    const L1ProfileBuilder setting = settings_.profile_builder;
    const auto threads = static_cast<std::size_t>(std::max(1, fork_safe::max_concurrency()));
    struct Bucket {
      std::uint8_t byte;
      std::vector<std::uint32_t> targets;
    };
    std::vector<Bucket> buckets;
    const std::vector<std::pair<std::uint8_t, std::uint32_t>>& pairs = collect_first_targets(states);
    std::vector<std::uint32_t> targets;
    for (std::size_t at = 0; at < pairs.size();) {
      const std::uint8_t b = pairs[at].first;
      targets.clear();
      for (; at < pairs.size() && pairs[at].first == b; ++at) {
        targets.push_back(quotiented_ ? pairs[at].second : bounded_representative(pairs[at].second, b));
      }
      std::sort(targets.begin(), targets.end());
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      std::erase_if(targets, [&](std::uint32_t t) { return memo_.contains(memo_key(b, 0, t)); });
      if (!targets.empty()) buckets.push_back({b, targets});
    }
    if (buckets.empty()) return;
    // Many distinct first targets over a large vocabulary are where merging
    // states by the words left below each trie node pays: the batched walk
    // steps every target through every token and stands aside.
    const bool batched_allowed = !detail_.horizon_selected;
    // A bucket whose choice hangs on the size of its trie has it built
    // first, with the others of its kind.
    std::vector<std::uint8_t> sized;
    for (const Bucket& bucket : buckets) {
      if (road_of(bucket.byte, bucket.targets.size(), setting, batched_allowed, threads, false) == Road::SizeTrie) {
        sized.push_back(bucket.byte);
      }
    }
    if (parallel_tries_) order_.build_suffix_tries(sized);
    struct Piece {
      std::uint8_t byte;
      bool batched;
      std::vector<std::uint32_t> targets;
    };
    std::vector<std::uint8_t> tried;
    // Buckets cut into chunked packed passes: (byte, lists, targets).
    std::vector<std::tuple<std::uint8_t, std::size_t, std::size_t>> chunked;
    // The pieces a bucket's own road makes.
    const auto own_road = [&](std::vector<Piece>& pieces, Bucket& bucket) {
      const std::uint8_t b = bucket.byte;
      const std::size_t m = bucket.targets.size();
      const Road road = road_of(b, m, setting, batched_allowed, threads, true);
      if (road == Road::Batched) {
        pieces.push_back({b, true, std::move(bucket.targets)});
        return;
      }
      tried.push_back(b);
      if (road == Road::Packed) {
        pieces.push_back({b, false, std::move(bucket.targets)});
        return;
      }
      // Pieces of 512 targets dealt round-robin over the lists bound the
      // per-node tables of one pass.
      const std::size_t lists = order_.bucket_count(b) < kLargeBucket ? std::min<std::size_t>(threads, 8)
                                                                      : std::min({3 * threads, m, std::size_t{24}});
      chunked.emplace_back(b, lists, m);
      for (std::vector<std::uint32_t>& list : deal_packed_pieces(bucket.targets, lists)) {
        pieces.push_back({b, false, std::move(list)});
      }
    };
    // The largest bucket, when large, runs alone first and splits itself;
    // the others are cut into tasks that share the pool.
    std::size_t dominant = buckets.size();
    if (threads > 1) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < buckets.size(); ++i) {
        if (order_.bucket_count(buckets[i].byte) >= order_.bucket_count(buckets[best].byte)) best = i;
      }
      if (order_.bucket_count(buckets[best].byte) >= kLargeBucket) dominant = best;
    }
    std::vector<Piece> first, rest;
    std::uint64_t flat_buckets = 0, packed_buckets = 0;
    if (dominant < buckets.size()) own_road(first, buckets[dominant]);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      if (i == dominant) continue;
      Bucket& bucket = buckets[i];
      const std::uint8_t b = bucket.byte;
      const std::size_t m = bucket.targets.size();
      const std::uint64_t n = order_.bucket_count(b);
      const std::uint64_t work = m > std::numeric_limits<std::uint64_t>::max() / n
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : n * m;
      const bool single_byte = order_.bytes()[order_.bucket_first(b)].size() == 1;
      if (threads < 2 || m < kWholeMaxTargets) {
        own_road(rest, bucket);
      } else if (batched_allowed && single_byte && b >= 0xC2 && b <= 0xF4 && n < kLargeBucket && work >= kSmallWork) {
        // A UTF-8 lead byte's wide, shallow bucket: the batched walk in up
        // to four pieces of consecutive targets, each target's runs its own.
        ++flat_buckets;
        const std::size_t parts = std::min({threads, m, std::size_t{4}});
        const std::size_t size = (m + parts - 1) / parts;
        for (std::size_t from = 0; from < m; from += size) {
          const auto begin = bucket.targets.begin() + static_cast<std::ptrdiff_t>(from);
          rest.push_back({b, true, std::vector<std::uint32_t>(begin, begin + static_cast<std::ptrdiff_t>(
                                                                              std::min(size, m - from)))});
        }
      } else if (n < kLargeBucket && work < kSmallWork) {
        own_road(rest, bucket);
      } else {
        tried.push_back(b);
        ++packed_buckets;
        for (std::vector<std::uint32_t>& list : deal_packed_pieces(bucket.targets, std::min<std::size_t>(threads, 8))) {
          rest.push_back({b, false, std::move(list)});
        }
      }
    }
    if (parallel_tries_) order_.build_suffix_tries(tried);
    build_horizons();
    // Each wave runs as a parallel map, largest piece first; its profiles
    // are interned in piece order, so the numbering does not depend on
    // scheduling. The first wave is the dominant bucket alone.
    const bool profiling = settings_.compile_profile_enabled;
    double wave_ms[2] = {0, 0};
    for (std::size_t w = 0; w < 2; ++w) {
      std::vector<Piece>& pieces = w == 0 ? first : rest;
      const Clock::time_point wave_start = Clock::now();
      std::vector<std::size_t> by_cost(pieces.size());
      for (std::size_t i = 0; i < pieces.size(); ++i) by_cost[i] = i;
      const auto cost = [&](std::size_t i) {
        return std::uint64_t{order_.bucket_count(pieces[i].byte)} * pieces[i].targets.size();
      };
      std::stable_sort(by_cost.begin(), by_cost.end(), [&](std::size_t a, std::size_t b) { return cost(a) > cost(b); });
      std::vector<PackedProfiles> results(pieces.size());
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t r = range.begin(); r != range.end(); ++r) {
                            const Piece& piece = pieces[by_cost[r]];
                            results[by_cost[r]] = piece.batched ? profile_bucket_batched(piece.byte, piece.targets)
                                                                : profile_bucket(piece.byte, piece.targets);
                          }
                        });
      const double build_ms = ms_since(wave_start);
      const Clock::time_point intern_start = Clock::now();
      std::vector<std::uint32_t> interned;  // the wave's non-empty profile ids
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::vector<std::uint32_t> ids;
        ids.reserve(results[i].distinct.size());
        for (std::vector<Run>& runs : results[i].distinct) ids.push_back(intern_profile(std::move(runs)));
        for (std::size_t j = 0; j < pieces[i].targets.size(); ++j) {
          const std::uint32_t k = results[i].of_target[j];
          memo_.try_emplace(memo_key(pieces[i].byte, 0, pieces[i].targets[j]), k == kUnmapped ? 0 : ids[k]);
        }
        if (profiling) interned.insert(interned.end(), ids.begin(), ids.end());
        results[i] = {};
      }
      wave_ms[w] = ms_since(wave_start);
      // Only the dominant bucket's own road cuts it into chunks: whole
      // tasks never do, and one thread runs no schedule.
      if (profiling && w == 0 && !chunked.empty()) {
        std::sort(interned.begin(), interned.end());
        const auto canonical = std::unique(interned.begin(), interned.end()) - interned.begin();
        const auto [byte, lists, m] = chunked.front();
        std::fprintf(stderr,
                     "[quenlor/profile][l1_chunked_profiles] first_byte=%u chunks=%zu targets=%zu "
                     "chunk_build_ms=%.3f canonicalize_ms=%.3f canonical_profiles=%zu\n",
                     static_cast<unsigned>(byte), lists, m, build_ms, ms_since(intern_start),
                     static_cast<std::size_t>(canonical));
      }
    }
    if (profiling && threads > 1) {
      const std::string dominant_byte =
          dominant < buckets.size() ? "Some(" + std::to_string(buckets[dominant].byte) + ")" : "None";
      std::fprintf(stderr,
                   "[quenlor/profile][l1_profile_schedule] dominant_byte=%s dominant_ms=%.3f tasks=%zu "
                   "flat_buckets=%llu packed_buckets=%llu remaining_ms=%.3f\n",
                   dominant_byte.c_str(), wave_ms[0], rest.size(), static_cast<unsigned long long>(flat_buckets),
                   static_cast<unsigned long long>(packed_buckets), wave_ms[1]);
    }
  }

  // The row of raw state s: [empty-run value], then a profile id per used byte.
  std::vector<std::uint32_t> row_of(std::uint32_t s) {
    std::vector<std::uint32_t> row;
    row.reserve(used_bytes_.size() + 1);
    if (order_.empty_count() > 0) row.push_back(empty_value(s));
    for (std::uint8_t b : used_bytes_) row.push_back(first_target_profile(s, b));
    return row;
  }

  // The keys (rows) of `states` grouped: equal rows give one class, led
  // by the first state with it. Rows that walk sets or entry states are
  // made first, one at a time; the others only read the first-target
  // profiles made for `states`, so their chunks may run side by side.
  StateKeyClasses state_keys(std::span<const std::uint32_t> states) {
    const std::size_t columns = used_bytes_.size() + (has_empty() ? 1 : 0);
    // Rows that only step the flat table come from the first targets
    // collected for these very states.
    if (first_targets_ && std::equal(states.begin(), states.end(), collected_.begin(), collected_.end())) {
      const Clock::time_point ids_start = Clock::now();
      std::vector<FirstTargetProfileId> ids;
      ids.reserve(first_targets_->pairs.size());
      for (const auto& [b, t] : first_targets_->pairs) {
        const auto it = memo_.find(memo_key(b, 0, quotiented_ ? t : horizon(t, heights_[b])));
        QUENLOR_INVARIANT(it != memo_.end(), "L1 first target without a profile");
        ids.push_back({b, t, it->second});
      }
      detail_.profile_id_intern_ms = ms_since(ids_start);
      StateKeyInputs in;
      in.seeds = states;
      in.first_bytes = used_bytes_;
      in.tables = first_target_tables();
      in.table = first_targets_->table ? &*first_targets_->table : nullptr;
      in.profile_ids = ids;
      in.num_profile_ids = num_profiles();
      in.with_value = has_empty();
      in.state_values = state_value_;
      in.may_parallel = !settings_.parallel_state_keys_disabled;
      return l1_first_target_state_keys(in, &key_report_);
    }
    std::vector<std::vector<std::uint32_t>> walked(states.size());
    std::vector<std::uint32_t> empty_value(has_empty() ? states.size() : 0);
    for (std::size_t j = 0; j < states.size(); ++j) {
      if (!flat_steps_ || is_entry(states[j])) {
        walked[j] = row_of(states[j]);
      } else if (has_empty()) {
        empty_value[j] = this->empty_value(states[j]);
      }
    }
    StateKeyTimes times;
    StateKeyClasses classes = group_l1_state_keys(
        states.size(), columns,
        [&](std::size_t begin, std::size_t end, std::span<std::uint32_t> out) {
          for (std::size_t j = begin; j < end; ++j) {
            const std::span<std::uint32_t> row = out.subspan((j - begin) * columns, columns);
            if (!walked[j].empty()) {
              std::copy(walked[j].begin(), walked[j].end(), row.begin());
            } else {
              flat_row(states[j], has_empty() ? empty_value[j] : 0, row);
            }
          }
        },
        999999, !settings_.parallel_state_keys_disabled, &times);
    key_report_ = {};
    key_report_.state_keys_ms = times.fill_ms;
    key_report_.group_ms = times.group_ms;
    return classes;
  }

  // What the exact classes took, for the profile lines.
  struct ExactDetail {
    std::uint64_t raw_unique_targets = 0;
    std::uint64_t unique_targets = 0;
    bool horizon_selected = false;
    double terminal_signature_ms = 0;
    double raw_target_probe_ms = 0;
    double horizon_quotient_ms = 0;
    double unique_targets_ms = 0;
    double profile_id_intern_ms = 0;
  };
  const ExactDetail& exact_detail() const { return detail_; }
  const StateKeyReport& key_report() const { return key_report_; }

  bool has_empty() const { return order_.empty_count() > 0; }
  // Runs step one state at a time through the flat table, so states the
  // tokenizer's own table does not tell apart read every token alike
  // (entry states apart: their runs start from their closure).
  bool flat_steps() const { return flat_steps_; }
  bool is_entry(std::uint32_t s) const { return entry_ && s < entry_->size() && (*entry_)[s] != 0; }
  std::span<const std::uint8_t> used_bytes() const { return used_bytes_; }
  const std::vector<Run>& profile(std::uint32_t id) const { return profile_list_[id]->first; }
  std::size_t num_profiles() const { return profile_list_.size(); }
  const std::vector<std::uint32_t>& terminals(std::uint32_t value) const { return signature_list_[value - 1]->first; }
  std::size_t num_signatures() const { return signature_list_.size(); }
  std::uint64_t kept_runs() const { return kept_runs_; }
  // What the set walks did: the sets met (the empty one aside), the steps
  // computed (first steps out of start sets included) and the trie nodes
  // visited.
  std::uint32_t num_sets() const { return walker_.size() - 1; }
  std::uint64_t computed_steps() const { return walker_.computed_steps() + first_steps_; }
  std::uint64_t node_visits() const { return node_visits_; }

  // The distinct first targets of the states that step the flat table
  // (entry states walk their first step's set), recorded per state when the
  // table stays small. Where many targets meet a large vocabulary, the
  // targets are collected again through the horizon quotients, so each
  // stands for every target no suffix of its bucket tells apart.
  const std::vector<std::pair<std::uint8_t, std::uint32_t>>& collect_first_targets(
      std::span<const std::uint32_t> states) {
    Clock::time_point phase = Clock::now();
    // A state with no active terminal matched or ahead reads every token
    // to nothing: as a start or a target it counts as dead.
    admitted_.assign(num_states_, 0);
    for (std::uint32_t s = 0; s < num_states_; ++s) admitted_[s] = state_value(s) != 0;  // read-only from here on
    for (const std::uint8_t b : used_bytes_) suffix_horizon(b);
    detail_.terminal_signature_ms = ms_since(phase);
    collected_.clear();
    for (std::uint32_t s : states) {
      if (!is_entry(s)) collected_.push_back(s);
    }
    const bool record =
        collected_.size() == states.size() && records_l1_first_target_table(collected_.size(), used_bytes_.size());
    phase = Clock::now();
    first_targets_.emplace();
    collect_l1_unique_first_targets(*first_targets_, collected_, used_bytes_, first_target_tables(), record);
    detail_.raw_target_probe_ms = ms_since(phase);
    detail_.raw_unique_targets = detail_.unique_targets = first_targets_->pairs.size();
    detail_.horizon_selected = detail_.raw_unique_targets >= kHorizonMinTargets &&
                               settings_.remaining_horizon_quotients(states.size(), order_.size());
    if (detail_.horizon_selected) {
      phase = Clock::now();
      build_horizons();
      detail_.horizon_quotient_ms = ms_since(phase);
      if (!horizons_.empty()) {
        phase = Clock::now();
        quotiented_ = true;
        collect_l1_unique_first_targets(*first_targets_, collected_, used_bytes_, first_target_tables(), record);
        detail_.unique_targets_ms = ms_since(phase);
        detail_.unique_targets = first_targets_->pairs.size();
      }
    }
    if (collected_.size() != states.size()) collected_.clear();  // rows of entry states are walked
    return first_targets_->pairs;
  }

  FirstTargetTables first_target_tables() const {
    FirstTargetTables tables;
    tables.suffix_horizons = heights_;
    if (quotiented_) tables.quotient_maps = horizons_;
    tables.flat = flat_;
    tables.num_states = num_states_;
    tables.admitted = admitted_;
    return tables;
  }

 private:
  // The row of a state that steps the flat table, from the profiles
  // `profile_first_targets` made: reads only.
  void flat_row(std::uint32_t s, std::uint32_t empty_value, std::span<std::uint32_t> row) const {
    std::size_t at = 0;
    if (has_empty()) row[at++] = empty_value;
    for (const std::uint8_t b : used_bytes_) {
      const std::uint32_t t = admitted_[s] != 0 ? flat_[std::size_t{s} * 256 + b] : lexer::NO_TRANSITION;
      if (t == lexer::NO_TRANSITION || admitted_[t] == 0) {
        row[at++] = 0;
        continue;
      }
      const auto it = memo_.find(memo_key(b, 0, horizon(t, heights_[b])));
      QUENLOR_INVARIANT(it != memo_.end(), "L1 first target without a profile");
      row[at++] = it->second;
    }
  }

  std::uint32_t first_target_profile(std::uint32_t s, std::uint8_t b) {
    if (flat_steps_ && !is_entry(s)) {
      const std::uint32_t t = flat_[std::size_t{s} * 256 + b];
      if (t == lexer::NO_TRANSITION) return 0;
      return memoized(b, 0, bounded_representative(t, b));
    }
    const char byte = static_cast<char>(b);
    ++first_steps_;
    const lexer::StateList after = tokenizer_.execute_from_state_end_only(std::string_view(&byte, 1), s);
    if (after.empty()) return 0;
    // A lone state past an entry's first byte runs as any other: no byte
    // enters an entry state, so every step after it is a flat one.
    if (flat_steps_ && after.size() == 1 && after[0] < num_states_) {
      return memoized(b, 0, bounded_representative(after[0], b));
    }
    return memoized(b, 1, walker_.intern(after));
  }

  // Targets that no suffix of the bucket (at most its trie's height) tells
  // apart by signatures have one profile: it is walked from the least of
  // them. Counters and other long chains of alike states walk once.
  std::uint32_t bounded_representative(std::uint32_t t, std::uint8_t b) { return quotient(t, suffix_horizon(b)); }

  // The longest suffix (bytes after the first) of bucket b's tokens: its
  // trie's height, read without the trie.
  std::uint32_t suffix_horizon(std::uint8_t b) {
    if (heights_[b] == kUnknown) {
      const std::span<const std::string_view> bytes = order_.bytes();
      const std::uint32_t first = order_.bucket_first(b), last = first + order_.bucket_count(b);
      std::size_t longest = 1;
      for (std::uint32_t i = first; i < last; ++i) longest = std::max(longest, bytes[i].size());
      heights_[b] = static_cast<std::uint32_t>(longest - 1);
    }
    return heights_[b];
  }

  // How one bucket's profiles are made: by the batched walk (only where
  // runs step the flat table), by one packed pass over its trie, or by
  // packed passes over lists of its targets run side by side. The batched
  // walk needs no trie and suits buckets whose tokens times targets stay
  // small in a large vocabulary; a mid-sized bucket keeps the packed pass
  // where its trie is large. With `sized` false, a choice that needs the
  // trie's size is answered `SizeTrie` unless the trie is built already.
  enum class Road : std::uint8_t { Batched, Packed, Chunked, SizeTrie };
  Road road_of(std::uint8_t b, std::size_t m, L1ProfileBuilder setting, bool batched_allowed, std::size_t threads,
               bool sized) const {
    const std::uint64_t n = order_.bucket_count(b);
    const std::uint64_t work = n > 0 && m > std::numeric_limits<std::uint64_t>::max() / n
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : n * m;
    const bool single_byte = n > 0 && order_.bytes()[order_.bucket_first(b)].size() == 1;
    // A UTF-8 lead byte that is a token itself: the bucket's continuation
    // bytes spread its trie wide and shallow.
    const bool utf8 = batched_allowed && n < kLargeBucket && b >= 0xC2 && b <= 0xF4 && single_byte;
    const bool batched_preferred = utf8 && work >= kSmallWork;
    bool whole = utf8 || (n < kLargeBucket && work < kSmallWork);
    const bool batched_suited = work <= kBatchedMaxWork && order_.size() >= kBatchedMinTokens;
    if (batched_allowed && (setting == L1ProfileBuilder::Flat || (setting == L1ProfileBuilder::Auto && batched_suited))) {
      return Road::Batched;
    }
    if (m < kWholeMaxTargets) whole = true;
    if (!whole && threads >= 2) return Road::Chunked;
    bool trie_heavy = false;
    if (n >= kTrieHeavyMinTokens && n <= kTrieHeavyMaxTokens && !batched_suited) {
      if (!sized && !order_.has_suffix_trie(b)) return Road::SizeTrie;
      trie_heavy = order_.suffix_trie(b)->nodes.size() > kTrieHeavyMinNodes;
    }
    if (batched_allowed && (batched_preferred || setting == L1ProfileBuilder::Flat ||
                            (setting == L1ProfileBuilder::Auto && !trie_heavy))) {
      return Road::Batched;
    }
    return Road::Packed;
  }

  void build_horizons() {
    if (!horizons_built_) {
      horizons_built_ = true;
      const std::size_t depths = context_.vocab->max_token_byte_len() + 1;
      if (!settings_.remaining_horizon_quotients_disabled && std::size_t{num_states_} * depths <= kMaxHorizonCells) {
        const RestrictedView& restricted = restricted_view();
        // Dense labels: the kernel reads a label count equal to the state
        // count as every state standing alone.
        std::vector<std::uint32_t> labels(num_states_), dense;
        std::uint32_t next = 0;
        for (std::uint32_t s = 0; s < num_states_; ++s) {
          const std::uint32_t value = state_value(s);
          if (value >= dense.size()) dense.resize(std::size_t{value} + 1, kUnknown);
          if (dense[value] == kUnknown) dense[value] = next++;
          labels[s] = dense[value];
        }
        horizons_ = find_canonical_state_maps_by_depth_from_labels(
            restricted.view, context_.vocab->max_token_byte_len(), labels, &restricted.present, &restricted.classes);
        if (settings_.compile_profile_enabled) print_horizons();
      }
    }
  }

  void print_horizons() const {
    std::string reps;
    std::vector<std::uint8_t> seen(num_states_);
    for (const std::size_t h : {0, 1, 2, 3, 4, 8, 16, 32, 63, 64}) {
      if (h >= horizons_.size()) break;
      std::fill(seen.begin(), seen.end(), 0);
      std::size_t distinct = 0;
      for (const std::uint32_t r : *horizons_[h]) {
        if (r < seen.size() && seen[r] == 0) seen[r] = 1, ++distinct;
      }
      if (!reps.empty()) reps.push_back(',');
      reps.append(std::to_string(h)).push_back(':');
      reps.append(std::to_string(distinct));
    }
    std::fprintf(stderr, "[quenlor/profile][l1_terminal_horizon_quotients] states=%u max_token_len=%zu depth_reps=%s\n",
                 num_states_, context_.vocab->max_token_byte_len(), reps.c_str());
  }

  // The least state no word of up to `length` bytes tells apart from `t`
  // by the signatures met (or a dead run): what a walk reading at most
  // that much more sees from either is the same.
  std::uint32_t quotient(std::uint32_t t, std::uint32_t length) {
    build_horizons();
    return horizon(t, length);
  }
  std::uint32_t horizon(std::uint32_t t, std::uint32_t length) const {
    if (horizons_.empty()) return t;
    return (*horizons_[std::min<std::size_t>(length, horizons_.size() - 1)])[t];
  }

 public:
  const RestrictedView& restricted_view() {
    if (!restricted_ && view_ != nullptr) {
      // An analysis view holds only the active terminals and live states.
      restricted_.emplace();
      restricted_->view = *view_;
      for (std::uint8_t b : *context_.vocab->relevant_bytes()) restricted_->present[b] = true;
      restricted_->classes = compute_byte_classes(*view_);
    }
    if (!restricted_) {
      restricted_.emplace();
      TokenizerView& view = restricted_->view;
      view.states.reserve(num_states_);
      for (std::uint32_t s = 0; s < num_states_; ++s) {
        view.states.push_back(filtered_flat_dfa_state(tokenizer_, s, context_.active));
      }
      view.flat_trans = project_filtered_transition_topology(view.states, flat_);
      for (std::uint8_t b : *context_.vocab->relevant_bytes()) restricted_->present[b] = true;
      restricted_->classes = compute_byte_classes(view);
    }
    return *restricted_;
  }

 private:
  static std::uint64_t memo_key(std::uint8_t b, std::uint32_t kind, std::uint32_t target) {
    return (std::uint64_t{b} << 40) | (std::uint64_t{kind} << 32) | target;
  }

  std::uint32_t memoized(std::uint8_t b, std::uint32_t kind, std::uint32_t target) {
    auto [it, inserted] = memo_.try_emplace(memo_key(b, kind, target), 0);
    if (inserted) it->second = intern_profile(kind == 0 ? walk_flat(b, target) : walk_sets(b, target));
    return it->second;
  }

  std::uint32_t intern_profile(std::vector<Run> runs) {
    auto [it, inserted] = profile_ids_.try_emplace(std::move(runs), static_cast<std::uint32_t>(profile_list_.size()));
    if (inserted) {
      profile_list_.push_back(&*it);
      kept_runs_ += it->first.size();
      if (kept_runs_ > max_runs_) {
        fail_compilation_resource_limit("the L1 production build keeps more than " + std::to_string(max_runs_) +
                                        " profile runs (QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS)",
                                        {"QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS"});
      }
    }
    return it->second;
  }

  static void emit(std::vector<Run>& runs, std::uint32_t value, std::uint32_t first, std::uint32_t last) {
    if (!runs.empty() && runs.back().value == value && runs.back().last + 1 == first) {
      runs.back().last = last;
    } else {
      runs.push_back({value, first, last});
    }
  }

  // Pre-order over the bucket's suffix trie (edges ascending): tokens come
  // in identity order, and a subtree whose prefix kills the run is skipped.
  std::vector<Run> walk_flat(std::uint8_t b, std::uint32_t target) {
    const std::shared_ptr<const L1PackedSuffixTrie> trie = order_.suffix_trie(b);
    std::vector<Run> runs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, target}};
    while (!stack.empty()) {
      const auto [n, s] = stack.back();
      stack.pop_back();
      ++node_visits_;
      const L1PackedSuffixTrie::Node& node = trie->nodes[n];
      if (node.token_first != L1PackedSuffixTrie::kNone) {
        const std::uint32_t value = state_value(s);
        if (value != 0) emit(runs, value, node.token_first, node.token_last);
      }
      const std::uint32_t* row = flat_.data() + std::size_t{s} * 256;
      const std::span<const L1PackedSuffixTrie::Edge> edges = trie->edges(n);
      for (auto edge = edges.rbegin(); edge != edges.rend(); ++edge) {
        const std::uint32_t next = row[edge->first];
        if (next != lexer::NO_TRANSITION) stack.emplace_back(edge->second, next);
      }
    }
    return runs;
  }

  // All `targets` of bucket b in one pass over its suffix trie. Top-down,
  // each node keeps the distinct states its parent's states step to, each
  // merged with the states no word of up to the node's height tells apart
  // (all that is still read below it). Bottom-up, a node's state gets a
  // code: 0 when no token below contributes, else the node's record of its
  // own value and its children's codes, so equal codes write equal runs.
  // Each distinct root code is written out once, in pre-order, which gives
  // the runs the walk of one target would.
  struct PackedProfiles {
    std::vector<std::vector<Run>> distinct;
    std::vector<std::uint32_t> of_target;  // index into `distinct`, u32::MAX for the empty profile
  };
  // Reads only tables filled before (state values, horizon maps, tries).
  PackedProfiles profile_bucket(std::uint8_t b, std::span<const std::uint32_t> targets) const {
    const std::shared_ptr<const L1PackedSuffixTrie> trie = order_.suffix_trie(b);
    const std::vector<L1PackedSuffixTrie::Node>& nodes = trie->nodes;
    constexpr std::uint32_t kDead = 0xFFFFFFFFu;
    // Per state: the child list it joined last, and where.
    std::vector<std::uint32_t> stamp(num_states_, 0), local(num_states_, 0);
    std::uint32_t generation = 0;
    const auto next_generation = [&] {
      if (++generation == 0) std::fill(stamp.begin(), stamp.end(), 0), generation = 1;
    };
    std::vector<std::uint32_t> active_begin(nodes.size()), active_count(nodes.size(), 0), step_begin(nodes.size());
    // Per edge, the node its walk stops at: its child, or past a chain of
    // tokenless single-child nodes the first node below that ends a token
    // or branches. Such a chain's node codes are its end's, so its states
    // are stepped along the chain's bytes and merged only at its end.
    std::vector<std::uint32_t> edge_end(trie->edge_list.size(), kDead);
    std::vector<std::uint8_t> path;
    std::vector<std::uint32_t> at, alive;
    std::vector<std::uint32_t> active(targets.begin(), targets.end());
    std::vector<std::uint32_t> steps;  // per node, edge-major: a child-local index or kDead
    std::vector<std::uint32_t> queue{0};
    active_count[0] = static_cast<std::uint32_t>(targets.size());
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const std::uint32_t n = queue[qi];
      const std::uint32_t base = active_begin[n], count = active_count[n];
      const std::span<const L1PackedSuffixTrie::Edge> edges = trie->edges(n);
      step_begin[n] = static_cast<std::uint32_t>(steps.size());
      steps.resize(steps.size() + edges.size() * count);
      for (std::size_t e = 0; e < edges.size(); ++e) {
        const auto [c, child] = edges[e];
        std::uint32_t end = child;
        path.assign(1, c);
        while (chain_skip_ && nodes[end].token_first == L1PackedSuffixTrie::kNone &&
               nodes[end].edges_end - nodes[end].edges_begin == 1) {
          const L1PackedSuffixTrie::Edge next = trie->edge_list[nodes[end].edges_begin];
          path.push_back(next.first);
          end = next.second;
        }
        edge_end[nodes[n].edges_begin + e] = end;
        const std::uint32_t height = nodes[end].height;
        // All states step a byte together: their table reads overlap.
        at.assign(active.begin() + base, active.begin() + base + count);
        alive.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) alive[i] = i;
        for (const std::uint8_t byte : path) {
          std::size_t kept = 0;
          for (const std::uint32_t i : alive) {
            const std::uint32_t r = flat_[std::size_t{at[i]} * 256 + byte];
            if (r == lexer::NO_TRANSITION) {
              at[i] = kDead;
              continue;
            }
            at[i] = r;
            alive[kept++] = i;
          }
          alive.resize(kept);
          if (alive.empty()) break;
        }
        next_generation();
        const auto child_base = static_cast<std::uint32_t>(active.size());
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint32_t& step = steps[step_begin[n] + e * count + i];
          if (at[i] == kDead) {
            step = kDead;
            continue;
          }
          const std::uint32_t q = horizon(at[i], height);
          if (stamp[q] != generation) {
            stamp[q] = generation;
            local[q] = static_cast<std::uint32_t>(active.size()) - child_base;
            active.push_back(q);
          }
          step = local[q];
        }
        if (active.size() > child_base) {
          active_begin[end] = child_base;
          active_count[end] = static_cast<std::uint32_t>(active.size()) - child_base;
          queue.push_back(end);
        }
      }
    }
    // Records of node n: codes 1.. at record_begin[n]; their child codes in
    // `child_codes` from record_children[record].
    std::vector<std::uint32_t> code(active.size(), 0);
    std::vector<std::uint32_t> record_begin(nodes.size(), 0);
    std::vector<std::uint32_t> record_value, record_uniform, record_children, child_codes;
    absl::flat_hash_map<std::uint64_t, std::uint32_t> by_hash;  // hash -> first record of this node
    std::vector<std::uint32_t> chain, key;
    const auto uniform_of = [&](std::uint32_t node, std::uint32_t c) {
      return c == 0 ? 0u : record_uniform[record_begin[node] + c - 1];
    };
    for (std::size_t qi = queue.size(); qi-- > 0;) {
      const std::uint32_t n = queue[qi];
      const L1PackedSuffixTrie::Node& node = nodes[n];
      const std::uint32_t base = active_begin[n], count = active_count[n];
      const std::span<const L1PackedSuffixTrie::Edge> edges = trie->edges(n);
      const bool ends = node.token_first != L1PackedSuffixTrie::kNone;
      record_begin[n] = static_cast<std::uint32_t>(record_value.size());
      by_hash.clear();
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t value = ends ? state_value_[active[base + i]] : 0;
        key.clear();
        bool any = value != 0;
        std::uint64_t hash = value * 0x9E3779B97F4A7C15ull;
        for (std::size_t e = 0; e < edges.size(); ++e) {
          const std::uint32_t child = edge_end[node.edges_begin + e];
          const std::uint32_t step = steps[step_begin[n] + e * count + i];
          const std::uint32_t c = step == kDead ? 0 : code[active_begin[child] + step];
          key.push_back(c);
          any = any || c != 0;
          hash = (hash ^ c) * 0x517cc1b727220a95ull;
        }
        if (!any) continue;
        std::uint32_t found = kDead;
        const auto [it, fresh] = by_hash.try_emplace(hash, static_cast<std::uint32_t>(record_value.size()));
        for (std::uint32_t r = fresh ? kDead : it->second; r != kDead; r = chain[r]) {
          if (record_value[r] == value &&
              std::equal(key.begin(), key.end(), child_codes.begin() + record_children[r])) {
            found = r;
            break;
          }
        }
        if (found == kDead) {
          found = static_cast<std::uint32_t>(record_value.size());
          chain.push_back(fresh ? kDead : it->second);
          it->second = found;
          // Every token below contributes one value: the node's own, or
          // its children's common one.
          std::uint32_t uniform = ends ? value : (edges.empty() ? 0 : uniform_of(edge_end[node.edges_begin], key[0]));
          for (std::size_t e = 0; e < edges.size() && uniform != 0; ++e) {
            if (uniform_of(edge_end[node.edges_begin + e], key[e]) != uniform) uniform = 0;
          }
          record_value.push_back(value);
          record_uniform.push_back(uniform);
          record_children.push_back(static_cast<std::uint32_t>(child_codes.size()));
          child_codes.insert(child_codes.end(), key.begin(), key.end());
        }
        code[base + i] = found - record_begin[n] + 1;
      }
    }
    PackedProfiles out;
    out.of_target.reserve(targets.size());
    absl::flat_hash_map<std::uint32_t, std::uint32_t> root_profiles;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    for (std::uint32_t i = 0; i < targets.size(); ++i) {
      const std::uint32_t root_code = code[i];
      if (root_code == 0) {
        out.of_target.push_back(kUnmapped);
        continue;
      }
      auto [it, fresh] = root_profiles.try_emplace(root_code, static_cast<std::uint32_t>(out.distinct.size()));
      if (fresh) {
        std::vector<Run>& runs = out.distinct.emplace_back();
        stack.assign(1, {0, root_code});
        while (!stack.empty()) {
          const auto [n, c] = stack.back();
          stack.pop_back();
          const L1PackedSuffixTrie::Node& node = nodes[n];
          const std::uint32_t r = record_begin[n] + c - 1;
          if (record_uniform[r] != 0) {
            emit(runs, record_uniform[r], node.subtree_first, node.subtree_last);
            continue;
          }
          if (record_value[r] != 0) emit(runs, record_value[r], node.token_first, node.token_last);
          const std::span<const L1PackedSuffixTrie::Edge> edges = trie->edges(n);
          for (std::size_t e = edges.size(); e-- > 0;) {
            if (const std::uint32_t cc = child_codes[record_children[r] + e]; cc != 0) {
              stack.emplace_back(edge_end[node.edges_begin + e], cc);
            }
          }
        }
      }
      out.of_target.push_back(it->second);
    }
    return out;
  }

  // All `targets` of bucket b in one walk over its tokens in identity
  // order, with no trie: layer d holds the live (target, state) pairs after
  // d suffix bytes, and a token keeps the layers of the prefix it shares
  // with the token before, so each trie node is stepped once per target
  // alive there. Same profiles as `profile_bucket`, unmerged by horizons
  // (exact either way).
  //
  // Two kinds of target need no lane of their own. A target that loops to
  // itself on every suffix byte of the bucket ends every token there: one
  // run over the whole bucket. And when every token has a second byte, a
  // token's outcome from a target depends only on the target's row over
  // the bucket's second bytes: targets of one row share the lane of the
  // first of them, and a row dead everywhere kills every token.
  PackedProfiles profile_bucket_batched(std::uint8_t b, std::span<const std::uint32_t> targets) const {
    const std::span<const std::string_view> bytes = order_.bytes();
    const std::span<const std::uint32_t> lcps = order_.lcps();
    const std::uint32_t first = order_.bucket_first(b), last = first + order_.bucket_count(b);
    const auto m = static_cast<std::uint32_t>(targets.size());
    std::vector<std::vector<Run>> runs(m);

    const BucketBytes shape = shared_lanes_ ? bucket_bytes(first, last) : BucketBytes{};
    constexpr std::uint32_t kOwnLane = 0xFFFFFFFFu, kNoLane = 0xFFFFFFFEu;
    std::vector<std::uint32_t> lane_of(m, kOwnLane);  // per target: kOwnLane, kNoLane or the target it copies
    std::vector<std::uint32_t> walked;
    walked.reserve(m);
    for (std::uint32_t k = 0; k < m; ++k) {
      const std::uint32_t t = targets[k];
      const bool covered = shared_lanes_ && std::all_of(shape.suffix.begin(), shape.suffix.end(),
                                       [&](std::uint8_t c) { return flat_[std::size_t{t} * 256 + c] == t; });
      if (!covered) {
        walked.push_back(k);
        continue;
      }
      lane_of[k] = kNoLane;
      if (const std::uint32_t value = state_value_[t]; value != 0) emit(runs[k], value, first, last - 1);
    }
    if (shared_lanes_ && !shape.single && !shape.second.empty() && !walked.empty()) {
      absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> first_of_row;
      std::vector<std::uint32_t> row(shape.second.size());
      std::vector<std::uint32_t> kept;
      for (const std::uint32_t k : walked) {
        bool alive = false;
        for (std::size_t j = 0; j < row.size(); ++j) {
          row[j] = flat_[std::size_t{targets[k]} * 256 + shape.second[j]];
          alive = alive || row[j] != lexer::NO_TRANSITION;
        }
        if (!alive) {
          lane_of[k] = kNoLane;
          continue;
        }
        const auto [it, inserted] = first_of_row.try_emplace(row, k);
        if (inserted) {
          kept.push_back(k);
        } else {
          lane_of[k] = it->second;
        }
      }
      walked = std::move(kept);
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;  // (target index, state), layer by layer
    cells.reserve(walked.size() * 8);
    for (const std::uint32_t k : walked) cells.emplace_back(k, targets[k]);
    std::vector<std::size_t> layer{0, cells.size()};  // layer d is cells[layer[d], layer[d + 1])
    std::uint32_t depth = 0;                          // the deepest layer kept
    for (std::uint32_t i = first; i < last; ++i) {
      const std::string_view token = bytes[i];
      const auto length = static_cast<std::uint32_t>(token.size() - 1);
      const std::uint32_t shared = i == first ? 0 : lcps[i] - 1;
      if (shared < depth) {
        depth = shared;
        layer.resize(std::size_t{depth} + 2);
        cells.resize(layer[depth + 1]);
      }
      while (depth < length && layer[depth + 1] > layer[depth]) {
        const auto c = static_cast<std::uint8_t>(token[depth + 1]);
        for (std::size_t at = layer[depth], end = layer[depth + 1]; at < end; ++at) {
          const auto [k, s] = cells[at];
          const std::uint32_t r = flat_[std::size_t{s} * 256 + c];
          if (r != lexer::NO_TRANSITION) cells.emplace_back(k, r);
        }
        layer.push_back(cells.size());
        ++depth;
      }
      if (depth < length) continue;  // every run died inside this token
      for (std::size_t at = layer[length], end = layer[length + 1]; at < end; ++at) {
        const auto [k, s] = cells[at];
        if (const std::uint32_t value = state_value_[s]; value != 0) emit(runs[k], value, i, i);
      }
    }
    // Equal profiles of the call share one entry.
    PackedProfiles out;
    out.of_target.reserve(m);
    absl::flat_hash_map<std::uint64_t, std::uint32_t> by_hash;  // hash -> last entry with it
    std::vector<std::uint32_t> chain;                             // per entry, the one before with its hash
    for (std::uint32_t k = 0; k < m; ++k) {
      // A copy comes after the target whose lane it shares.
      if (lane_of[k] < k) {
        out.of_target.push_back(out.of_target[lane_of[k]]);
        continue;
      }
      if (runs[k].empty()) {
        out.of_target.push_back(kUnmapped);
        continue;
      }
      const auto it = by_hash.try_emplace(absl::Hash<std::vector<Run>>{}(runs[k]), kUnmapped).first;
      std::uint32_t found = kUnmapped;
      for (std::uint32_t e = it->second; e != kUnmapped && found == kUnmapped; e = chain[e]) {
        if (out.distinct[e] == runs[k]) found = e;
      }
      if (found == kUnmapped) {
        found = static_cast<std::uint32_t>(out.distinct.size());
        chain.push_back(it->second);
        it->second = found;
        out.distinct.push_back(std::move(runs[k]));
      }
      out.of_target.push_back(found);
    }
    return out;
  }

  // The bytes after the first of a bucket's tokens, ascending and distinct:
  // every such byte, and the second bytes; and whether the bucket holds its
  // one-byte token.
  struct BucketBytes {
    std::vector<std::uint8_t> suffix;
    std::vector<std::uint8_t> second;
    bool single = false;
  };
  BucketBytes bucket_bytes(std::uint32_t first, std::uint32_t last) const {
    const std::span<const std::string_view> bytes = order_.bytes();
    std::array<bool, 256> suffix{}, second{};
    BucketBytes out;
    for (std::uint32_t i = first; i < last; ++i) {
      const std::string_view token = bytes[i];
      if (token.size() == 1) out.single = true;
      if (token.size() >= 2) second[static_cast<std::uint8_t>(token[1])] = true;
      for (std::size_t j = 1; j < token.size(); ++j) suffix[static_cast<std::uint8_t>(token[j])] = true;
    }
    for (int c = 0; c < 256; ++c) {
      if (suffix[c]) out.suffix.push_back(static_cast<std::uint8_t>(c));
      if (second[c]) out.second.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
  }

  std::vector<Run> walk_sets(std::uint8_t b, std::uint32_t target) {
    const std::shared_ptr<const L1PackedSuffixTrie> trie = order_.suffix_trie(b);
    struct Item {
      std::uint32_t node;
      std::uint32_t set;          // a walker id, or kTransient with `states`
      lexer::StateList states;
    };
    std::vector<Run> runs;
    std::vector<Item> stack;
    stack.push_back({0, target, {}});
    while (!stack.empty()) {
      Item item = std::move(stack.back());
      stack.pop_back();
      ++node_visits_;
      const L1PackedSuffixTrie::Node& node = trie->nodes[item.node];
      if (node.token_first != L1PackedSuffixTrie::kNone) {
        const std::uint32_t value = item.set == SetWalker::kTransient ? value_of_list(item.states) : set_value(item.set);
        if (value != 0) emit(runs, value, node.token_first, node.token_last);
      }
      const std::span<const L1PackedSuffixTrie::Edge> edges = trie->edges(item.node);
      for (auto edge = edges.rbegin(); edge != edges.rend(); ++edge) {
        if (item.set == SetWalker::kTransient) {
          lexer::StateList next = tokenizer_.step_all(item.states, edge->first);
          if (!next.empty()) stack.push_back({edge->second, SetWalker::kTransient, std::move(next)});
          continue;
        }
        const std::uint32_t next = walker_.step(item.set, edge->first);
        if (next == SetWalker::kDead) continue;
        stack.push_back({edge->second, next, next == SetWalker::kTransient ? walker_.states(next) : lexer::StateList{}});
      }
    }
    return runs;
  }

  std::uint32_t intern_signature(std::vector<std::uint32_t> terminals) {
    if (terminals.empty()) return 0;
    auto [it, inserted] =
        signature_ids_.try_emplace(std::move(terminals), static_cast<std::uint32_t>(signature_list_.size() + 1));
    if (inserted) signature_list_.push_back(&*it);
    return it->second;
  }

  std::uint32_t state_value(std::uint32_t s) {
    if (s >= num_states_) return value_of_list(lexer::StateList{s});
    std::uint32_t& known = state_value_[s];
    if (known == kUnknown) {
      if (view_ != nullptr) {
        const FlatDfaState& lists = view_->states[s];
        std::vector<std::uint32_t> terminals;
        for (const auto* list : {&lists.finalizers, &lists.possible_future_group_ids}) {
          for (const std::size_t t : *list) {
            if (t < context_.active.size() && context_.active[t] == 1) terminals.push_back(static_cast<std::uint32_t>(t));
          }
        }
        std::sort(terminals.begin(), terminals.end());
        terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
        known = intern_signature(std::move(terminals));
      } else {
        known = intern_signature(collect_active_terminal_signature(tokenizer_, s, context_.active));
      }
    }
    return known;
  }

  // The signature of the empty run from s: its epsilon closure's, or a view
  // state's own (a view state is closed already).
  std::uint32_t empty_value(std::uint32_t s) {
    return view_ != nullptr ? state_value(s) : value_of_list(tokenizer_.execute_from_state_end_only("", s));
  }

  std::uint32_t set_value(std::uint32_t set) {
    if (set >= set_value_.size()) set_value_.resize(std::size_t{set} + 1, kUnknown);
    if (set_value_[set] == kUnknown) set_value_[set] = value_of_list(walker_.states(set));
    return set_value_[set];
  }

  std::uint32_t value_of_list(const lexer::StateList& states) {
    if (states.size() == 1 && states[0] < num_states_) return state_value(states[0]);
    std::vector<std::uint32_t> all;
    for (std::uint32_t s : states) {
      const std::vector<std::uint32_t> one = collect_active_terminal_signature(tokenizer_, s, context_.active);
      all.insert(all.end(), one.begin(), one.end());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return intern_signature(std::move(all));
  }

  const BuildContext& context_;
  const L1Settings& settings_;
  const lexer::Tokenizer& tokenizer_;
  const L1IdentityVocabOrder& order_;
  const TokenizerView* const view_;
  const std::uint32_t num_states_;
  const std::span<const std::uint32_t> flat_;
  const std::optional<std::vector<std::uint8_t>> entry_;
  const bool flat_steps_;
  SetWalker walker_;
  const std::uint64_t max_runs_;
  const bool chain_skip_;
  const bool shared_lanes_;
  const bool parallel_tries_;
  std::uint64_t kept_runs_ = 0;
  std::uint64_t first_steps_ = 0;
  std::uint64_t node_visits_ = 0;
  std::vector<std::uint8_t> used_bytes_;
  std::vector<std::uint32_t> state_value_;
  std::vector<std::uint8_t> admitted_;  // per state: a non-empty signature
  std::optional<RestrictedView> restricted_;
  bool horizons_built_ = false;
  std::vector<SharedStateMap> horizons_;  // per word length, each state's representative
  std::optional<UniqueFirstTargets> first_targets_;
  std::vector<std::uint32_t> collected_;  // the states `first_targets_` is of, when no row walks
  bool quotiented_ = false;               // `first_targets_` holds horizon representatives
  ExactDetail detail_;
  StateKeyReport key_report_;
  std::array<std::uint32_t, 256> heights_;
  std::vector<std::uint32_t> set_value_;
  absl::node_hash_map<std::vector<std::uint32_t>, std::uint32_t> signature_ids_;
  std::vector<const std::pair<const std::vector<std::uint32_t>, std::uint32_t>*> signature_list_;
  absl::node_hash_map<std::vector<Run>, std::uint32_t> profile_ids_;
  std::vector<const std::pair<const std::vector<Run>, std::uint32_t>*> profile_list_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> memo_;
};

bool listed(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

bool skips_max_length_map(const std::string& label, std::uint64_t seeds, std::uint64_t tokens, bool domain_merges,
                          const L1Settings& settings) {
  if (settings.remaining_horizon_quotients(seeds, tokens)) return true;
  if (label == "p5" || listed(settings.skip_max_length_partitions, label)) return true;
  if (label == "p1" || label == "p4" || label == "p6" || listed(settings.skip_l1_max_length_partitions, label)) return true;
  if (seeds < settings.max_length_min_states || seeds >= settings.max_length_large_state_skip_threshold) return true;
  return seeds <= 8192 && domain_merges;
}

bool takes_fast_projected_id_map(const std::string& label, std::uint64_t classes, std::uint64_t states,
                                 std::uint64_t covered, std::uint64_t tokens, const L1Settings& settings) {
  const std::optional<bool> forced = settings.fast_projected_id_map;
  if (forced == false) return false;
  if (classes >= states || covered != states || classes > settings.fast_projected_id_map_max_tsids) return false;
  // Many classes over a large vocabulary: the exact merge pays for itself
  // on the character-type partition of words.
  return forced || !(label == "p2" && classes >= 1024 && tokens >= 50000);
}

namespace {

// Per seed the least seed that no string of at most the longest token's
// length, over the bytes tokens hold, tells apart by the active terminals
// met along it (or by a dead run): such seeds read every token alike. Entry
// states, whose runs the flat view does not show, stand alone.
std::vector<std::uint32_t> max_length_representatives(const BuildContext& context, Builder& builder,
                                                      std::span<const std::uint32_t> seeds) {
  std::vector<std::size_t> query;
  for (const std::uint32_t s : seeds) {
    if (!builder.is_entry(s)) query.push_back(s);
  }
  if (query.empty()) return std::vector<std::uint32_t>(seeds.begin(), seeds.end());
  const RestrictedView& restricted = builder.restricted_view();
  const std::vector<std::size_t> reps =
      find_state_equivalence_classes_kbounded(restricted.view, query,
                                              {.k = context.vocab->max_token_byte_len(),
                                               .group_filter = context.active,
                                               .active_bytes = &restricted.present,
                                               .byte_classes = &restricted.classes,
                                               .mode_label = "byte_restricted"});
  QUENLOR_INVARIANT(reps.size() == query.size(), "max-length map must give one representative per seed");
  std::vector<std::uint32_t> out;
  out.reserve(seeds.size());
  for (std::size_t i = 0, q = 0; i < seeds.size(); ++i) {
    out.push_back(builder.is_entry(seeds[i]) ? seeds[i] : static_cast<std::uint32_t>(reps[q++]));
  }
  return out;
}

// An analysis view of a generic-NFA tokenizer (one whose runs are state
// sets) and each seed's state in it: a deterministic table over the sets
// the tokens reach, which the exact classes walk instead of the sets.
struct GenericView {
  TokenizerView view;
  std::vector<std::uint32_t> seed_view;  // per seed, u32::MAX for a seed without a state
  const char* name = "";
  double build_ms = 0;
};

// The cheapest view the sizes allow: seeds S, tokens T, active terminals A.
// A budgeted build that stops passes to the next rule. Nothing when an
// unbudgeted build stops at the view limit (QUENLOR_ANALYSIS_VIEW_MAX_STATES):
// the set walks then serve, exact as well.
std::optional<GenericView> generic_nfa_view(const BuildContext& context, const L1IdentityVocabOrder& order,
                                            std::span<const std::uint32_t> seeds, const L1Settings& settings) {
  const Clock::time_point start = Clock::now();
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  std::vector<std::size_t> starts;
  for (const std::uint32_t s : seeds) {
    if (s != kUnmapped) starts.push_back(s);
  }
  const std::uint64_t num_seeds = starts.size();
  const std::uint64_t tokens = order.size();
  std::uint64_t active = 0;
  for (const std::uint8_t flag : context.active) active += flag != 0 ? 1 : 0;
  std::array<bool, 256> bytes{};
  for (const std::uint8_t b : *context.vocab->relevant_bytes()) bytes[b] = true;
  const std::uint64_t product =
      num_seeds != 0 && tokens > std::numeric_limits<std::uint64_t>::max() / num_seeds ? std::numeric_limits<std::uint64_t>::max()
                                                                                      : num_seeds * tokens;
  const bool profiling = settings.compile_profile_enabled;
  const std::uint64_t max_trie_visits = settings.token_bounded_max_trie_visits;
  GenericView out;
  const auto from_powerset = [&](RelevantPowersetView&& powerset, const char* name) {
    const std::vector<std::uint32_t>& raw_to_view = *powerset.raw_to_config;
    for (const std::uint32_t s : seeds) {
      QUENLOR_INVARIANT(s == kUnmapped || s < raw_to_view.size(), "raw state is outside relevant-powerset domain");
      out.seed_view.push_back(s == kUnmapped ? kUnmapped : raw_to_view[s]);
    }
    out.view = std::move(powerset).into_tokenizer_view();
    out.name = name;
  };
  const auto from_bounded = [&](BoundedAnalysisView&& bounded, const char* name) {
    for (const std::uint32_t s : seeds) {
      if (s == kUnmapped) {
        out.seed_view.push_back(kUnmapped);
        continue;
      }
      QUENLOR_INVARIANT(s < bounded.raw_to_config.size(), "raw state is outside bounded NFA analysis domain");
      const std::uint32_t v = bounded.raw_to_config[s];
      QUENLOR_INVARIANT(v != kUnmapped, "raw state was not seeded into bounded NFA analysis");
      QUENLOR_INVARIANT(v < bounded.states.size(), "bounded raw-start map produced an invalid view state");
      out.seed_view.push_back(v);
    }
    out.view = TokenizerView{std::move(bounded.states), std::move(bounded.transitions), bounded.root};
    out.name = name;
  };
  const auto probe = [&](std::uint64_t budget, const char* tag, const char* name) {
    std::variant<RelevantPowersetView, RelevantPowersetWork> built = try_build_relevant_powerset_view(
        tokenizer, bytes, context.active, nullptr,
        RelevantPowersetBudget::limited(budget, std::numeric_limits<std::uint64_t>::max()));
    if (RelevantPowersetView* view = std::get_if<RelevantPowersetView>(&built)) {
      if (profiling) {
        std::fprintf(stderr,
                     "[quenlor/profile][%s] outcome=selected raw_states=%llu vocab_tokens=%llu view_states=%zu "
                     "max_states=%llu\n",
                     tag, static_cast<unsigned long long>(num_seeds), static_cast<unsigned long long>(tokens),
                     view->states.size(), static_cast<unsigned long long>(budget));
      }
      from_powerset(std::move(*view), name);
      return true;
    }
    if (profiling) {
      std::fprintf(stderr,
                   "[quenlor/profile][%s] outcome=aborted raw_states=%llu vocab_tokens=%llu states=%llu "
                   "max_states=%llu\n",
                   tag, static_cast<unsigned long long>(num_seeds), static_cast<unsigned long long>(tokens),
                   static_cast<unsigned long long>(std::get<RelevantPowersetWork>(built).configurations),
                   static_cast<unsigned long long>(budget));
    }
    return false;
  };
  const auto done = [&]() -> std::optional<GenericView> {
    out.build_ms = ms_since(start);
    return std::move(out);
  };
  const bool small_vocab =
      num_seeds >= 40000 &&
      ((num_seeds >= 60000 && tokens <= 128) ||
       (num_seeds <= 60000 && tokens >= 512 && tokens <= 1024 && active <= 128) ||
       (num_seeds >= 60000 && tokens >= 512 && tokens <= 1024 && active >= 128 && active <= 224));
  if (small_vocab && probe(131072, "l1_small_vocab_powerset_probe", "relevant_powerset_small_vocab")) return done();
  constexpr std::uint64_t kMaxProduct = 350000000;
  constexpr std::uint64_t kMaxTokens = 20000;
  if ((tokens > kMaxTokens || (tokens == kMaxTokens && product > kMaxProduct)) &&
      probe(4096, "l1_relevant_powerset_probe", "relevant_powerset_probe")) {
    return done();
  }
  const std::shared_ptr<const TokenBoundedAnalysisTrie> trie = l1_token_bounded_analysis_trie(*context.vocab);
  if (tokens <= kMaxTokens && product <= kMaxProduct) {
    BoundedAnalysisViewBuild built = build_token_bounded_analysis_view_projected_with_order(
        tokenizer, context.flat, starts, order.bytes(), true, context.active, trie.get());
    if (!built.view) return std::nullopt;
    from_bounded(std::move(*built.view), "token_bounded");
    return done();
  }
  BoundedAnalysisViewBuild budgeted = try_build_token_bounded_analysis_view_projected_with_order(
      tokenizer, context.flat, starts, order.bytes(), true, context.active, trie.get(),
      TokenBoundedAnalysisBudget{64000, static_cast<std::size_t>(std::min<std::uint64_t>(
                                            max_trie_visits, std::numeric_limits<std::size_t>::max()))});
  if (profiling) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_token_bounded_budget] outcome=%s raw_states=%llu vocab_tokens=%llu "
                 "configurations=%zu trie_visits=%zu\n",
                 budgeted.view ? "complete" : "aborted", static_cast<unsigned long long>(num_seeds),
                 static_cast<unsigned long long>(tokens), budgeted.work.configurations, budgeted.work.trie_visits);
  }
  if (budgeted.view) {
    from_bounded(std::move(*budgeted.view), "token_bounded_budgeted");
    return done();
  }
  std::variant<RelevantPowersetView, RelevantPowersetWork> unbounded = try_build_relevant_powerset_view(
      tokenizer, bytes, context.active, nullptr, RelevantPowersetBudget::unbounded());
  RelevantPowersetView* view = std::get_if<RelevantPowersetView>(&unbounded);
  if (view == nullptr) return std::nullopt;
  from_powerset(std::move(*view), "relevant_powerset");
  return done();
}

// Per seed the least seed with its start configuration (the states a run
// from it occupies before its first byte): their runs read every token
// alike, so one row serves them all. The least one, so each row is still
// first met at the least state that has it. With dispatch roots, raw state
// 0 runs from the roots rather than its closure and stands alone. Also the
// number of distinct configurations.
std::vector<std::uint32_t> start_configuration_representatives(const lexer::Tokenizer& tokenizer,
                                                                std::span<const std::uint32_t> seeds,
                                                                std::size_t& configurations) {
  const bool rooted = tokenizer.deterministic_dispatch_roots().has_value();
  absl::node_hash_map<std::vector<std::uint32_t>, std::uint32_t> least;  // nodes stay put
  std::vector<const std::uint32_t*> of_seed;
  of_seed.reserve(seeds.size());
  for (const std::uint32_t s : seeds) {
    const std::uint32_t one[1] = {s};
    lexer::StateList closure = tokenizer.epsilon_closure_states(one);
    std::vector<std::uint32_t> key(closure.begin(), closure.end());
    if (s == 0 && rooted) key.insert(key.begin(), kUnmapped);  // no closure holds it
    const auto [it, fresh] = least.try_emplace(std::move(key), s);
    if (!fresh) it->second = std::min(it->second, s);
    of_seed.push_back(&it->second);
  }
  configurations = least.size();
  std::vector<std::uint32_t> out;
  out.reserve(seeds.size());
  for (const std::uint32_t* rep : of_seed) out.push_back(*rep);
  return out;
}

// How the build classifies raw states.
enum class Road : std::uint8_t { Quotient, FastMap, GenericExact, GenericTrie };
constexpr const char* kRoadNames[] = {"quotient", "fast_map", "generic_nfa_exact", "generic_nfa_trie"};

// One production build: the working state of its stages and one short
// function per stage, called in order by build below.
struct ProductionBuild {
  const BuildContext& context;
  const L1Settings& settings;
  const lexer::Tokenizer& tokenizer;
  const vocab::Vocab& vocab;
  const std::uint32_t num_states;
  const Clock::time_point total_start = Clock::now();
  std::shared_ptr<const L1IdentityVocabOrder> order;
  // A raw state outside a domain that does not bind is read with its own
  // row, as the other kernels read it: the seeds come from the widened map.
  const std::optional<artifact::ManyToOneIdMap> widened;
  const artifact::ManyToOneIdMap* domain;
  std::vector<std::uint32_t> seeds;
  // The road and the classes it walks.
  Clock::time_point equivalence_start;
  std::vector<std::uint32_t> live_seeds;
  bool domain_merges = false;
  bool generic_nfa = false;
  std::optional<GenericView> generic;
  Road road = Road::Quotient;
  std::optional<Builder> builder;
  bool classes_given = false;
  bool max_length_skipped = false;
  // Per live seed the state whose row stands for it: on a view its view
  // state, else its max-length representative (or itself).
  std::vector<std::uint32_t> max_length_rep;
  // The walks over the given classes: the suffix tries they read, then one
  // row per start configuration.
  double tree_build_ms = 0, state_seed_ms = 0, max_length_ms = 0;
  std::size_t start_configs = 0, unique_strings = 0;
  // Exact classes.
  std::vector<std::uint32_t> distinct;
  double first_targets_ms = 0, exact_ms = 0;
  StateKeyClasses keys;
  const bool profiling = settings.compile_profile_enabled;
  std::vector<std::uint32_t> rows;  // per class its row, u32::MAX for a class without a seed
  artifact::InternalIdMap id_map;
  bool keeps_start_alone = false;
  bool isolates_start = false;
  double equivalence_ms = 0, id_map_ms = 0;
  // Assembly.
  Clock::time_point terminal_start;
  std::optional<Builder> fresh;
  std::optional<StateKeyClasses> fresh_keys;
  bool reuses_profiles = false;
  // The frozen profiles stay while the indexed entries point into them.
  std::vector<WalkProfile> frozen;
  std::vector<std::vector<IndexedProfileEntry>> indexed;
  std::vector<std::vector<std::uint32_t>> signatures;
  PerSignatureLists lists;
  std::size_t tsids_before_merge = 0;
  TsidMergeReport merged;
  DirectDwaReport direct;
  double terminal_ms = 0;

  ProductionBuild(const BuildContext& c, const L1Settings& s)
      : context(c),
        settings(s),
        tokenizer(*c.tokenizer),
        vocab(*c.vocab),
        num_states(tokenizer.num_states()),
        order(c.parent_order ? L1IdentityVocabOrder::derive(*c.parent_order, vocab, s)
                             : l1_identity_vocab_order(vocab, s)),
        widened(domain_with_outside_states(c)),
        domain(widened ? &*widened : c.exact_domain),
        seeds(seed_states(domain, num_states)) {}

  Builder& assembler() { return fresh ? *fresh : *builder; }
  const StateKeyClasses& row_keys() const { return fresh_keys ? *fresh_keys : keys; }

  // The road, the builder and whether the max-length map is skipped.
  void choose_road() {
    equivalence_start = Clock::now();
    for (std::uint32_t s : seeds) {
      if (s == kUnmapped) continue;
      QUENLOR_INVARIANT(s < num_states, "L1 seed state out of range");
      live_seeds.push_back(s);
    }
    domain_merges = domain != nullptr && domain->num_classes() < num_states;
    const bool domain_has_holes =
        domain != nullptr && std::find(domain->original_to_internal.begin(), domain->original_to_internal.end(),
                                       kUnmapped) != domain->original_to_internal.end();
    generic_nfa = tokenizer.has_epsilon_transitions() && !tokenizer.has_scalar_deterministic_dispatch();
    // A generic NFA's classes come from an analysis view of its sets where
    // one can be had: a view reads the tokenizer's own table, so it needs
    // the whole table and no virtual runtime. Otherwise (and for a domain
    // with holes, or with the exact profiles switched off) the domain's
    // classes, or every raw state, are the TSIDs, walked as sets and merged
    // afterwards.
    if (generic_nfa) {
      if (settings.generic_nfa_exact_profiles && !domain_has_holes) {
        QUENLOR_INVARIANT(domain == nullptr || domain->original_to_internal.size() == num_states,
                          "generic epsilon L1 seed map must cover the raw tokenizer domain");
        if (!tokenizer.has_virtual_runtime() && context.flat.size() == std::size_t{num_states} * 256) {
          generic = generic_nfa_view(context, *order, seeds, settings);
        }
      }
      road = generic ? Road::GenericExact : Road::GenericTrie;
    }
    builder.emplace(context, settings, *order, generic ? &generic->view : nullptr);
    // A domain that already is a state quotient small enough is taken as it
    // stands: its classes are the TSIDs, and nothing is merged before the
    // compaction.
    if (domain != nullptr && !generic_nfa && live_seeds.size() == seeds.size() &&
        takes_fast_projected_id_map(context.label, domain->num_classes(), num_states,
                                    domain->original_to_internal.size(), vocab.size(), settings)) {
      road = Road::FastMap;
    }
    classes_given = road == Road::FastMap || road == Road::GenericTrie;
    max_length_skipped = classes_given || generic || !builder->flat_steps() ||
                         skips_max_length_map(context.label, seeds.size(), order->size(), domain_merges, settings);
  }

  // The max-length map first where it pays: seeds it merges are walked once.
  void seed_representatives() {
    const Clock::time_point max_length_start = Clock::now();
    if (generic) {
      for (const std::uint32_t v : generic->seed_view) {
        if (v != kUnmapped) max_length_rep.push_back(v);
      }
      QUENLOR_INVARIANT(max_length_rep.size() == live_seeds.size(), "L1 analysis view must place every seed");
    } else if (road == Road::GenericTrie) {
      const Clock::time_point tree_start = Clock::now();
      const std::span<const std::string_view> bytes = order->bytes();
      for (std::size_t i = 0; i < bytes.size(); ++i) unique_strings += i == 0 || bytes[i] != bytes[i - 1] ? 1 : 0;
      if (!settings.parallel_suffix_tries_disabled) order->build_suffix_tries(builder->used_bytes());
      tree_build_ms = ms_since(tree_start);
      const Clock::time_point seed_start = Clock::now();
      max_length_rep = start_configuration_representatives(tokenizer, live_seeds, start_configs);
      state_seed_ms = ms_since(seed_start);
    } else {
      max_length_rep = max_length_skipped ? live_seeds : max_length_representatives(context, *builder, live_seeds);
    }
    max_length_ms = max_length_skipped ? 0.0 : ms_since(max_length_start);
  }

  // Exact classes: a row per distinct max-length representative, ascending;
  // equal rows share the first of them (where the classes are given every
  // seed keeps its own class).
  void exact_classes() {
    const Clock::time_point exact_start = Clock::now();
    distinct = max_length_rep;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    builder->profile_first_targets(distinct);
    first_targets_ms = ms_since(exact_start);
    keys = builder->state_keys(distinct);
    exact_ms = ms_since(exact_start);
    if (profiling && builder->key_report().streaming) {
      const StateKeyReport& r = builder->key_report();
      std::fprintf(stderr,
                   "[quenlor/profile][l1_streaming_state_keys] states=%zu slots=%zu lookup_bytes=%llu "
                   "representative_key_bytes=%llu state_keys_ms=%.3f\n",
                   distinct.size(), builder->used_bytes().size(), static_cast<unsigned long long>(r.lookup_bytes),
                   static_cast<unsigned long long>(r.representative_key_bytes), r.state_keys_ms);
    }
    absl::flat_hash_map<std::uint32_t, std::uint32_t> row_of_rep;  // distinct state -> its row
    row_of_rep.reserve(distinct.size());
    for (std::size_t j = 0; j < distinct.size(); ++j) row_of_rep.emplace(distinct[j], keys.group[j]);
    if (classes_given) {
      for (std::size_t i = 0, live = 0; i < seeds.size(); ++i) {
        rows.push_back(seeds[i] == kUnmapped ? kUnmapped : row_of_rep.at(max_length_rep[live++]));
      }
      if (domain != nullptr) {
        id_map.tokenizer_states = *domain;
      } else {
        id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_with_representatives(
            std::vector<std::uint32_t>(seeds), num_states, std::vector<std::uint32_t>(seeds));
      }
    } else {
      found_classes(row_of_rep);
    }
  }

  // Classes in order of their first seed, each led by its exact
  // representative (on a view, by that first seed).
  void found_classes(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& row_of_rep) {
    std::vector<std::uint32_t> representatives;
    std::vector<std::uint32_t> class_of_row(keys.leaders.size(), kUnmapped);
    std::vector<std::uint32_t> seed_class(seeds.size(), kUnmapped);
    for (std::size_t i = 0, live = 0; i < seeds.size(); ++i) {
      if (seeds[i] == kUnmapped) continue;
      const auto found = row_of_rep.find(max_length_rep[live++]);
      QUENLOR_INVARIANT(found != row_of_rep.end(), "L1 seed without an exact representative");
      std::uint32_t& c = class_of_row[found->second];
      if (c == kUnmapped) {
        c = static_cast<std::uint32_t>(rows.size());
        rows.push_back(found->second);
        representatives.push_back(generic ? seeds[i] : distinct[keys.leaders[found->second]]);
      }
      seed_class[i] = c;
    }
    id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_with_representatives(
        states_from_seed_classes(domain, std::move(seed_class), num_states), static_cast<std::uint32_t>(rows.size()),
        std::move(representatives));
  }

  // Raw state 0 starts in a class of its own under a scalar dispatch and on
  // the generic-NFA roads; only the scalar dispatch keeps it alone (below).
  void isolate_start_state() {
    const auto num_classes = static_cast<std::uint32_t>(rows.size());
    keeps_start_alone = tokenizer.has_scalar_deterministic_dispatch();
    isolates_start =
        (keeps_start_alone || generic_nfa) && id_map.tokenizer_states.original_to_internal[0] != kUnmapped;
    if (isolates_start) {
      const std::uint32_t before = id_map.tokenizer_states.original_to_internal[0];
      id_map.tokenizer_states.isolate_original(0);
      if (id_map.tokenizer_states.num_classes() > num_classes) rows.push_back(rows[before]);
    }
    equivalence_ms = ms_since(equivalence_start);
    if (generic && settings.compile_profile_enabled) {
      std::fprintf(stderr,
                   "[quenlor/profile][l1_generic_nfa_exact] analysis_view=%s raw_states=%zu view_states=%zu "
                   "view_build_ms=%.3f exact_ms=%.3f exact_reps=%zu total_ms=%.3f\n",
                   generic->name, live_seeds.size(), generic->view.states.size(), generic->build_ms, exact_ms,
                   id_map.tokenizer_states.num_classes(), ms_since(equivalence_start) + generic->build_ms);
    }
    id_map.deferred_vocab_singleton_original_ids = order->shared_order();
    id_map_ms = ms_since(total_start);
  }

  // Without reuse of the classes' profiles, the assembly walks its class
  // representatives anew, with tables of its own.
  void fresh_assembler() {
    terminal_start = Clock::now();
    reuses_profiles = settings.exact_profile_reuse;
    if (reuses_profiles) return;
    const artifact::ManyToOneIdMap& states = id_map.tokenizer_states;
    std::vector<std::uint32_t> walked;  // per class with a seed, the state its row is read from
    std::vector<std::uint32_t> classes;
    for (std::uint32_t c = 0; c < rows.size(); ++c) {
      const std::uint32_t r = states.representative_original_ids[c];
      if (rows[c] == kUnmapped || r == kUnmapped) continue;
      std::uint32_t state = r;
      if (generic) {
        const std::uint32_t seed = domain != nullptr ? domain->original_to_internal[r] : r;
        QUENLOR_INVARIANT(seed < generic->seed_view.size(), "L1 class representative without a seed");
        state = generic->seed_view[seed];
      }
      walked.push_back(state);
      classes.push_back(c);
    }
    fresh.emplace(context, settings, *order, generic ? &generic->view : nullptr);
    fresh->profile_first_targets(walked);
    fresh_keys.emplace(fresh->state_keys(walked));
    for (std::size_t k = 0; k < classes.size(); ++k) rows[classes[k]] = fresh_keys->group[k];
  }

  // Freezes and indexes the profiles the row keys name, on the pool.
  void freeze_profiles() {
    Builder& a = assembler();
    frozen = std::vector<WalkProfile>(a.num_profiles());
    indexed.assign(a.num_profiles(), {});
    std::vector<std::uint8_t> used(a.num_profiles(), 0);
    const std::size_t skip = a.has_empty() ? 1 : 0;
    for (const std::vector<std::uint32_t>& key : row_keys().leader_keys) {
      for (std::size_t j = skip; j < key.size(); ++j) used[key[j]] = 1;
    }
    std::vector<std::uint32_t> profiles;
    for (std::uint32_t p = 1; p < used.size(); ++p) {
      if (used[p] != 0) profiles.push_back(p);
    }
    const Clock::time_point freeze_start = Clock::now();
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, profiles.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        const std::uint32_t p = profiles[k];
        frozen[p] = freeze_l1_walk_profile(a.profile(p));
        indexed[p] = index_l1_walk_profile(frozen[p]);
      }
    });
    if (profiling) print_exact_detail(ms_since(freeze_start));
  }

  // The exact classes, with the freezing of the profiles their keys name.
  void print_exact_detail(double freeze_ms) const {
    const auto& d = builder->exact_detail();
    const StateKeyReport& k = builder->key_report();
    const double collect_ms =
        d.terminal_signature_ms + d.raw_target_probe_ms + d.horizon_quotient_ms + d.unique_targets_ms;
    std::fprintf(stderr,
                 "[quenlor/profile][l1_exact_equiv_detail] states=%zu first_bytes=%zu raw_unique_targets=%llu "
                 "unique_targets=%llu horizon_selected=%s profile_ids=%zu groups=%zu terminal_signature_ms=%.3f "
                 "raw_target_probe_ms=%.3f horizon_quotient_ms=%.3f unique_targets_ms=%.3f target_profiles_ms=%.3f "
                 "profile_id_intern_ms=%.3f profile_freeze_ms=%.3f profile_intern_ms=%.3f state_keys_ms=%.3f "
                 "group_ms=%.3f total_ms=%.3f\n",
                 distinct.size(), builder->used_bytes().size(), static_cast<unsigned long long>(d.raw_unique_targets),
                 static_cast<unsigned long long>(d.unique_targets), d.horizon_selected ? "true" : "false",
                 builder->num_profiles(), keys.leaders.size(), d.terminal_signature_ms, d.raw_target_probe_ms,
                 d.horizon_quotient_ms, d.unique_targets_ms, std::max(0.0, first_targets_ms - collect_ms),
                 d.profile_id_intern_ms, freeze_ms, d.profile_id_intern_ms + freeze_ms, k.state_keys_ms, k.group_ms,
                 exact_ms + freeze_ms);
  }

  // Per class, per signature, its tokens as borrowed range lists of its
  // row's profiles (the tokens without bytes first, then the buckets in byte
  // order, so the parts ascend); classes with one row share them.
  std::vector<Contribution> contributions(const std::vector<U32Range>& empty_ranges) {
    Builder& a = assembler();
    const StateKeyClasses& rk = row_keys();
    const std::uint64_t empty_fingerprint = range_fingerprint(empty_ranges);
    std::vector<std::vector<std::uint32_t>> row_classes(rk.leaders.size());
    for (std::uint32_t c = 0; c < rows.size(); ++c) {
      if (rows[c] != kUnmapped) row_classes[rows[c]].push_back(c);
    }
    std::vector<std::vector<Contribution>> by_row(rk.leaders.size());
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, by_row.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      absl::flat_hash_map<std::uint32_t, std::size_t> slot_of;
      std::vector<std::pair<std::uint32_t, LazyRanges>> slots;
      for (std::size_t g = r.begin(); g != r.end(); ++g) {
        if (row_classes[g].empty()) continue;
        slot_of.clear();
        slots.clear();
        const auto add = [&](std::uint32_t signature, const std::vector<U32Range>* ranges, std::uint64_t fingerprint,
                             std::size_t count) {
          const auto [it, is_new] = slot_of.try_emplace(signature, slots.size());
          if (is_new) slots.emplace_back(signature, LazyRanges{});
          slots[it->second].second.append(ranges, fingerprint, count);
        };
        const std::vector<std::uint32_t>& key = rk.leader_keys[g];
        std::size_t at = 0;
        if (a.has_empty()) {
          if (const std::uint32_t value = key[at++]; value != 0) {
            add(value - 1, &empty_ranges, empty_fingerprint, empty_ranges.size());
          }
        }
        for (; at < key.size(); ++at) {
          if (key[at] == 0) continue;
          for (const IndexedProfileEntry& e : indexed[key[at]]) add(e.signature, e.ranges, e.fingerprint, e.count);
        }
        for (const auto& [signature, ranges] : slots) {
          for (const std::uint32_t c : row_classes[g]) by_row[g].push_back({signature, c, ranges});
        }
      }
    });
    std::vector<Contribution> all;
    for (std::vector<Contribution>& part : by_row) {
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }

  // Equal lists become one set, classes that no signature tells apart
  // merge, and terminals in the same signatures share a weight.
  std::optional<weighted_automata::DWA> assemble() {
    fresh_assembler();
    freeze_profiles();
    Builder& a = assembler();
    const std::vector<U32Range> empty_ranges =
        a.has_empty() ? std::vector<U32Range>{{0, order->empty_count() - 1}} : std::vector<U32Range>{};
    std::vector<Contribution> parts = contributions(empty_ranges);
    signatures.assign(a.num_signatures(), {});
    for (std::uint32_t v = 1; v <= signatures.size(); ++v) signatures[v - 1] = a.terminals(v);
    const double start_collect_ms = ms_since(terminal_start);
    if (road == Road::GenericTrie && settings.compile_profile_enabled) {
      std::fprintf(stderr,
                   "[quenlor/profile][l1_nfa_powerset_trie] raw_tsids=%zu start_configs=%zu configs=%u "
                   "transition_misses=%llu node_visits=%llu profile_entries=%zu unique_token_strings=%zu "
                   "token_aliases=%zu tree_build_ms=%.3f state_seed_ms=%.3f traversal_ms=%.3f\n",
                   domain != nullptr ? domain->num_classes() : std::size_t{num_states}, start_configs, a.num_sets(),
                   static_cast<unsigned long long>(a.computed_steps()), static_cast<unsigned long long>(a.node_visits()),
                   parts.size(), unique_strings, order->size() - unique_strings, tree_build_ms, state_seed_ms,
                   exact_ms + start_collect_ms);
    }
    const Clock::time_point intern_start = Clock::now();
    lists = PerSignatureLists(signatures.size());
    for (SignatureEntry& e : intern_l1_contributions(std::move(parts))) {
      lists[e.signature].emplace_back(e.tsid, std::move(e.set));
    }
    const double token_intern_ms = ms_since(intern_start);
    tsids_before_merge = id_map.tokenizer_states.num_classes();
    merged = merge_deferred_equivalent_tsids(id_map.tokenizer_states, lists);
    if (isolates_start && keeps_start_alone) keep_start_alone();
    std::optional<weighted_automata::DWA> built = build_direct_l1_dwa(
        signatures, lists, static_cast<std::uint32_t>(id_map.tokenizer_states.num_classes()),
        id_map.max_internal_token_id(), context.num_terminals, &direct, reuses_profiles && !classes_given,
        settings.sequential_group_assembly);
    if (!built) return std::nullopt;
    if (settings.compile_profile_enabled) {
      std::fprintf(stderr,
                   "[quenlor/profile][l1_terminal_assembly] mode=%s num_tsids=%zu num_groups=%llu "
                   "contribution_group_visits=%llu start_collect_ms=%.3f token_intern_ms=%.3f full_ranges_ms=%.3f "
                   "terminal_group_ms=%.3f contribution_seed_ms=%.3f per_tsid_group_entries_ms=%.3f "
                   "group_weight_entries_ms=%.3f dwa_build_ms=%.3f total_direct_ms=%.3f\n",
                   direct.parallel ? "parallel" : "sequential", id_map.tokenizer_states.num_classes(),
                   static_cast<unsigned long long>(direct.groups), static_cast<unsigned long long>(direct.group_visits),
                   start_collect_ms, token_intern_ms, direct.full_ranges_ms, direct.terminal_group_ms,
                   direct.contribution_seed_ms, direct.group_entries_ms, 0.0, direct.dwa_build_ms, direct.total_ms);
    }
    terminal_ms = ms_since(terminal_start);
    return built;
  }

  // The start state of a scalar dispatch keeps a class of its own: the
  // merge may have put it back beside states that read every token alike.
  void keep_start_alone() {
    artifact::ManyToOneIdMap& states = id_map.tokenizer_states;
    const std::uint32_t shared = states.original_to_internal[0];
    const std::size_t before = states.num_classes();
    states.isolate_original(0);
    if (states.num_classes() > before) {
      const auto alone = static_cast<std::uint32_t>(before);
      for (auto& list : lists) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == shared; });
        if (it != list.end()) list.emplace_back(alone, it->second);
      }
    }
  }

  LocalIdMapTerminalDwa compact(weighted_automata::DWA dwa) {
    const Clock::time_point compact_start = Clock::now();
    artifact::MappedArtifact<weighted_automata::DWA> mapped{std::move(dwa), std::move(id_map)};
    if (settings.compact_terminal_dwa) artifact::compact_dimensions_fast_l1(mapped);
    mapped.id_map.materialize_deferred_vocab_singletons();
    // Merged token classes list their members in identity order; the map's
    // readers expect ascending members, each class led by its smallest.
    {
      artifact::ManyToOneIdMap& tokens = mapped.id_map.vocab_tokens;
      const auto n = static_cast<std::uint32_t>(tokens.num_classes());
      tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(tokens.original_to_internal), n);
    }
    const double compact_ms = ms_since(compact_start);
    if (settings.compile_profile_enabled || settings.implementations_profile) {
      print_production(mapped.id_map.tokenizer_states.num_classes(), compact_ms);
    }
    LocalIdMapTerminalDwa out{std::move(mapped.id_map), std::move(mapped.artifact), {}};
    out.profile.id_map_ms = id_map_ms;
    out.profile.terminal_dwa_ms = terminal_ms;
    out.profile.compact_ms = compact_ms;
    return out;
  }

  void print_production(std::size_t tsids, double compact_ms) const {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_production] partition=%s road=%s states=%u seeds=%zu tokens=%zu "
                 "max_length_skipped=%s max_length_reps=%zu max_length_state_equiv_ms=%.3f rows=%zu "
                 "tsid_profile_merge_before=%zu tsid_profile_merge_after=%llu assembly=%s groups=%llu tsids=%zu "
                 "profiles=%zu profile_runs=%llu signatures=%zu state_equiv_ms=%.3f id_map_ms=%.3f "
                 "terminal_build_ms=%.3f compact_ms=%.3f total_ms=%.3f\n",
                 context.label.c_str(), kRoadNames[static_cast<std::size_t>(road)], num_states, seeds.size(),
                 vocab.size(), max_length_skipped ? "true" : "false",
                 // Over given classes every class counts as a representative.
                 road == Road::GenericTrie ? live_seeds.size() : distinct.size(), max_length_ms, keys.leaders.size(),
                 tsids_before_merge, static_cast<unsigned long long>(merged.tsids_after),
                 direct.parallel ? "parallel" : "sequential", static_cast<unsigned long long>(direct.groups), tsids,
                 builder->num_profiles(), static_cast<unsigned long long>(builder->kept_runs()),
                 builder->num_signatures(), equivalence_ms, id_map_ms, terminal_ms, compact_ms,
                 ms_since(total_start));
  }
};

}  // namespace

std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, const L1Settings& settings) {
  if (!context.has_work("L1 production build")) return std::nullopt;
  ProductionBuild b(context, settings);
  b.choose_road();
  b.seed_representatives();
  b.exact_classes();
  b.isolate_start_state();
  std::optional<weighted_automata::DWA> dwa = b.assemble();
  if (!dwa) return std::nullopt;
  return b.compact(std::move(*dwa));
}

}  // namespace quenlor::terminal_dwa::l1::production

// The cut support: interned segments stepped through a shared memo, and per
// token a table of cut masks filled from the start and then from each cut in
// increasing order (every contribution to a cut is in place before its own
// walk starts).
#include "compiler/boundary/crossing/cut_support.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <unordered_map>

#include "compiler/boundary/crossing/cut_common.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_cut_support {
namespace {

using boundary_cut_common::Observation;
using boundary_cut_common::Pair;
using boundary_cut_common::Words;
using boundary_token_support::FollowMasks;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kMaxStates = 200000;
constexpr std::uint64_t kMaxFollowTableWords = 4000000;
constexpr std::size_t kMaxStartEntries = 2000000;
constexpr std::size_t kMaxStepMemo = 999999;
constexpr std::uint64_t kMaxRawStepWork = 16000000;
constexpr std::size_t kMaxSegments = 32768;
constexpr std::uint64_t kMaxInternedStates = 4000000;
constexpr std::uint64_t kMaxObservationWords = 2000000;
constexpr std::uint64_t kMaxCutPairs = 4000000;
constexpr std::uint64_t kMaxMatchEvents = 16000000;

class SegmentCache {
 public:
  SegmentCache(const lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>* table, std::uint32_t terminals,
               Profile& profile)
      : tokenizer_(tokenizer),
        closures_(tokenizer.all_singleton_epsilon_closures()),
        table_(table),
        n_(tokenizer.num_states()),
        terminals_(terminals),
        words_((terminals + 63) / 64),
        marks_(table != nullptr ? tokenizer.num_states() : 0, 0),
        profile_(profile) {
    segments_.push_back({});
    observations_.push_back({Words(words_, 0), Words(words_, 0)});
    index_.emplace(std::vector<std::uint32_t>{}, 0);
  }

  std::optional<std::uint32_t> start(std::span<const std::uint32_t> states) {
    std::vector<std::uint32_t> all;
    for (std::uint32_t s : states) {
      const std::span<const std::uint32_t> closure = closure_of(s);
      if (all.size() + closure.size() > kMaxStartEntries) return std::nullopt;
      all.insert(all.end(), closure.begin(), closure.end());
    }
    return intern(std::move(all));
  }

  std::optional<std::uint32_t> step(std::uint32_t g, std::uint8_t byte) {
    if (g == 0) return 0;
    const std::uint64_t key = std::uint64_t{g} << 8 | byte;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    if (memo_.size() > kMaxStepMemo) return std::nullopt;
    const std::vector<std::uint32_t>& states = segments_[g];
    profile_.raw_step_work += states.size();
    if (profile_.raw_step_work > kMaxRawStepWork) return std::nullopt;
    std::vector<std::uint32_t> next;
    if (table_ != nullptr) {
      if (++generation_ == 0) {
        std::fill(marks_.begin(), marks_.end(), 0);
        generation_ = 1;
      }
      for (std::uint32_t s : states) {
        const std::size_t cell = std::size_t{s} * 256 + byte;
        QUENLOR_INVARIANT(cell < table_->size(), "cut support transition cell beyond the table");
        const std::uint32_t t = (*table_)[cell];
        if (t == kNone) continue;
        for (std::uint32_t member : closure_of(t)) {
          QUENLOR_INVARIANT(member < n_, "cut support closure member beyond the state count");
          if (marks_[member] == generation_) continue;
          marks_[member] = generation_;
          next.push_back(member);
        }
      }
    } else {
      const lexer::StateList stepped = tokenizer_.step_all(states, byte);
      next.assign(stepped.begin(), stepped.end());
    }
    const std::optional<std::uint32_t> id = intern(std::move(next));
    if (!id) return std::nullopt;
    memo_.emplace(key, *id);
    profile_.edges = memo_.size();
    return id;
  }

  std::optional<std::uint32_t> intern(std::vector<std::uint32_t> states) {
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    if (auto it = index_.find(states); it != index_.end()) return it->second;
    if (segments_.size() >= kMaxSegments) return std::nullopt;
    if (!states.empty() && states.back() >= n_) return std::nullopt;
    if (interned_total_ + states.size() > kMaxInternedStates) return std::nullopt;
    if (std::uint64_t{words_} * (segments_.size() + 1) > kMaxObservationWords) return std::nullopt;
    Observation o{Words(words_, 0), Words(words_, 0)};
    for (std::uint32_t s : states) {
      for (std::uint32_t u : tokenizer_.matched_terminals_slice(s)) {
        QUENLOR_INVARIANT(u < terminals_, "matched terminal beyond the terminal count");
        o.matched[u / 64] |= std::uint64_t{1} << (u % 64);
      }
      for (std::uint64_t u : tokenizer_.state_futures(s).iter_ones()) {
        if (u < terminals_) o.future[u / 64] |= std::uint64_t{1} << (u % 64);
      }
    }
    interned_total_ += states.size();
    const auto id = static_cast<std::uint32_t>(segments_.size());
    index_.emplace(states, id);
    segments_.push_back(std::move(states));
    observations_.push_back(std::move(o));
    profile_.states = segments_.size();
    return id;
  }

  const Observation& observation(std::uint32_t g) const { return observations_[g]; }

 private:
  std::span<const std::uint32_t> closure_of(std::uint32_t s) const {
    const std::optional<std::span<const std::uint32_t>> closure = closures_->get(s);
    QUENLOR_INVARIANT(closure.has_value(), "singleton epsilon closure state out of range");
    return *closure;
  }

  const lexer::Tokenizer& tokenizer_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
  const std::vector<std::uint32_t>* table_;
  std::uint32_t n_;
  std::uint32_t terminals_;
  std::size_t words_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
  std::vector<std::vector<std::uint32_t>> segments_;
  std::vector<Observation> observations_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> index_;
  std::unordered_map<std::uint64_t, std::uint32_t> memo_;
  std::uint64_t interned_total_ = 0;
  Profile& profile_;
};

}  // namespace

std::string Profile::debug_string() const {
  using Fields = fields::FieldList<&Profile::states, &Profile::edges, &Profile::raw_step_work, &Profile::cut_pairs,
      &Profile::match_events, &Profile::transfer_cache_entries, &Profile::mask_classes, &Profile::setup_ms,
      &Profile::solve_ms>;
  std::ostringstream out;
  Fields::write_debug(out, "Profile", *this);
  return out.str();
}

std::optional<CutSupport> crossing_support_with_transitions(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::vector<bool>& initial,
    std::span<const std::uint32_t> owners, std::uint32_t component,
    const std::map<std::uint32_t, base::BitSet>& disallowed, std::optional<std::uint32_t> ignore_terminal,
    const base::BitSet* follow_transparent, const std::map<std::uint32_t, base::BitSet>* extra_adjacency,
    const boundary_token_support::PreparedSupportTransitions* prepared) {
  const auto setup_start = std::chrono::steady_clock::now();
  const std::uint32_t n = tokenizer.num_states();
  const std::uint32_t terminals = tokenizer.num_terminals();
  const std::vector<std::uint32_t>* table = nullptr;
  if (prepared != nullptr) {
    if (prepared->tokenizer != &tokenizer || prepared->transitions->size() != std::size_t{n} * 256) {
      return std::nullopt;
    }
    table = prepared->transitions;
  }
  if (n == 0 || n > kMaxStates || initial.size() != n || terminals == 0 ||
      terminals > boundary_cut_common::kMaxTerminals) {
    return std::nullopt;
  }
  const std::uint64_t words = (terminals + 63) / 64;
  if (std::uint64_t{terminals} * words > kMaxFollowTableWords) return std::nullopt;
  if (!boundary_token_support::plain_states_only(tokenizer)) return std::nullopt;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
    total_bytes += vocab.entries().bytes_at(i).size();
    if (total_bytes > boundary_token_support::kMaxTokenBytes) return std::nullopt;
  }

  std::vector<bool> foreign(terminals);
  Words foreign_words(words, 0);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    foreign[t] = t >= owners.size() || owners[t] != component;
    if (foreign[t]) foreign_words[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  FollowMasks masks(terminals, boundary_cut_common::kMaxFollowMaskWords);
  const std::optional<std::vector<std::uint32_t>> follow = boundary_token_support::terminal_follow_masks(
      masks, terminals, disallowed, ignore_terminal, follow_transparent, extra_adjacency);
  if (!follow) return std::nullopt;

  CutSupport out;
  Profile& profile = out.profile;
  SegmentCache cache(tokenizer, table, terminals, profile);
  std::vector<std::uint32_t> initial_states;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (initial[s]) initial_states.push_back(s);
  }
  const std::optional<std::uint32_t> start = cache.start(initial_states);
  const lexer::StateList resets = tokenizer.deterministic_reset_states();
  const std::optional<std::uint32_t> reset = cache.start(resets);
  if (!start || !reset) return std::nullopt;
  // The follow masks a segment's allowed completions hand to the next cut.
  boundary_cut_common::Transfers transfers(
      masks, foreign, [&](std::uint32_t u) { return std::optional<std::uint32_t>((*follow)[u]); }, kMaxMatchEvents,
      profile.match_events, profile.transfer_cache_entries);
  profile.setup_ms = ms_since(setup_start);

  const auto solve_start = std::chrono::steady_clock::now();
  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<Pair> cuts;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string_view bytes = entries.bytes_at(index);
    const std::size_t len = bytes.size();
    if (len == 0) {
      out.tokens.push_back(entries.id_at(index));
      continue;
    }
    if (len > kMaxTokenBytes || std::uint64_t{len} * len > kMaxSquaredTokenBytes) return std::nullopt;
    cuts.assign(len + 1, Pair{});
    bool crossed = false;
    // Phase 1: from the initial states with every terminal allowed.
    std::uint32_t g = *start;
    for (std::size_t j = 1; j <= len; ++j) {
      const std::optional<std::uint32_t> next = cache.step(g, static_cast<std::uint8_t>(bytes[j - 1]));
      if (!next) return std::nullopt;
      g = *next;
      if (j == len) {
        crossed = boundary_cut_common::endpoint(cache.observation(g), masks.words(1), foreign_words, false);
      } else {
        const std::optional<Pair> transfer = transfers.get(g, cache.observation(g).matched, 1);
        if (!transfer || !boundary_cut_common::propagate(masks, *transfer, false, cuts[j])) return std::nullopt;
      }
      if (g == 0) break;
    }
    // Phase 2: from each cut, restarting at the reset states with its masks.
    for (std::size_t c = 1; c < len && !crossed; ++c) {
      const Pair at = cuts[c];
      if (at.own == 0 && at.foreign == 0) continue;
      g = *reset;
      for (std::size_t i = c + 1; i <= len; ++i) {
        if (++profile.cut_pairs > kMaxCutPairs) return std::nullopt;
        const std::optional<std::uint32_t> next = cache.step(g, static_cast<std::uint8_t>(bytes[i - 1]));
        if (!next) return std::nullopt;
        g = *next;
        const Observation& o = cache.observation(g);
        if (i == len) {
          crossed |= boundary_cut_common::endpoint(o, masks.words(at.own), foreign_words, false);
          crossed |= boundary_cut_common::endpoint(o, masks.words(at.foreign), foreign_words, true);
        } else {
          const std::optional<Pair> own = transfers.get(g, o.matched, at.own);
          if (!own || !boundary_cut_common::propagate(masks, *own, false, cuts[i])) return std::nullopt;
          const std::optional<Pair> theirs = transfers.get(g, o.matched, at.foreign);
          if (!theirs || !boundary_cut_common::propagate(masks, *theirs, true, cuts[i])) return std::nullopt;
        }
        if (g == 0) break;
      }
    }
    if (crossed) out.tokens.push_back(entries.id_at(index));
  }
  std::sort(out.tokens.begin(), out.tokens.end());
  profile.mask_classes = masks.size();
  profile.solve_ms = ms_since(solve_start);
  return out;
}

}  // namespace quenlor::compiler::boundary_cut_support

// Tokenizer views, the vocabulary byte trie, token-bounded topologies and
// views, and the relevant powerset, against brute-force walks over the raw
// epsilon-closed state sets of random tokenizers.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/terminal_dwa/analysis_trie.h"
#include "quenlor/terminal_dwa/bounded_analysis_view.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"

namespace quenlor::terminal_dwa {
namespace tokenizer_views_test {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

using RawSet = std::vector<std::uint32_t>;

RawSet closed(const Tokenizer& tk, RawSet set, const std::vector<std::uint8_t>* active) {
  RawSet out;
  for (std::uint32_t s : set) {
    for (std::uint32_t m : tk.singleton_epsilon_closure(s)) {
      if (!active || (*active)[m]) out.push_back(m);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

RawSet step(const Tokenizer& tk, const RawSet& set, std::uint8_t b, const std::vector<std::uint8_t>* active) {
  RawSet next;
  for (std::uint32_t s : set) {
    if (auto t = tk.step(s, b)) next.push_back(*t);
  }
  return closed(tk, next, active);
}

FlatDfaState lists_of(const Tokenizer& tk, const RawSet& set, const std::vector<std::uint8_t>* mask) {
  std::set<std::size_t> matched, future;
  const auto pass = [&](std::uint32_t t) { return !mask || (t < mask->size() && (*mask)[t]); };
  for (std::uint32_t s : set) {
    for (std::uint32_t t : tk.matched_terminals_iter(s)) {
      if (pass(t)) matched.insert(t);
    }
    for (std::uint32_t t : tk.possible_future_terminals_iter(s)) {
      if (pass(t)) future.insert(t);
    }
  }
  return {{matched.begin(), matched.end()}, {future.begin(), future.end()}};
}

// Walks `text` from view state `from` beside the brute-force set `set`:
// every state's lists are the set's masked unions, and the view dies
// exactly where the set empties.
void expect_walk(const Tokenizer& tk, const std::vector<FlatDfaState>& states, const std::vector<std::uint32_t>& table,
                 std::uint32_t from, RawSet set, std::string_view text, const std::vector<std::uint8_t>* mask,
                 const std::vector<std::uint8_t>* active, const std::string& where) {
  std::uint32_t at = from;
  ASSERT_NE(at, kNone) << where;
  ASSERT_EQ(states[at], lists_of(tk, set, mask)) << where;
  for (std::size_t i = 0; i < text.size(); ++i) {
    set = step(tk, set, static_cast<std::uint8_t>(text[i]), active);
    const std::uint32_t next = table[std::size_t{at} * 256 + static_cast<std::uint8_t>(text[i])];
    if (set.empty()) {
      ASSERT_EQ(next, kNone) << where << " byte " << i;
      return;
    }
    ASSERT_NE(next, kNone) << where << " byte " << i;
    ASSERT_EQ(states[next], lists_of(tk, set, mask)) << where << " byte " << i;
    at = next;
  }
}

std::vector<std::string> token_texts(const vocab::Vocab& vocab) {
  std::vector<std::string> out;
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) { out.emplace_back(bytes); });
  return out;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The Acceptance brute force over every builder: from every seeded raw
// state (and, with suffixes, every token suffix from the start), token bytes
// walk the view as the raw closed sets do.
TEST(BoundedAnalysisViews, WalkLikeTheEpsilonClosedStateSets) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t checked_walks = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
      const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 4 == 0);
      const Tokenizer tk = naive_test_tokenizer(g.exprs, epsilon);
      const std::vector<std::string> texts = token_texts(random_token_vocab(seed, 40));
      const std::vector<std::string_view> tokens = views_of(texts);
      std::mt19937 rng(seed);
      std::vector<std::uint8_t> mask(g.num_terminals());
      for (auto& m : mask) m = rng() % 3 != 0;
      const std::vector<std::uint8_t> active = active_raw_states(tk, mask);
      std::vector<std::size_t> starts(tk.num_states());
      std::iota(starts.begin(), starts.end(), std::size_t{0});
      const std::string tag = "seed " + std::to_string(seed) + (epsilon ? " epsilon" : "");

      for (bool masked : {false, true}) {
        const std::optional<TerminalMask> m = masked ? std::optional<TerminalMask>(mask) : std::nullopt;
        const std::vector<std::uint8_t>* mp = masked ? &mask : nullptr;
        const std::vector<std::uint8_t>* ap = masked ? &active : nullptr;
        // Suffix walk, every raw state a start.
        const BoundedAnalysisViewBuild with_suffixes =
            build_bounded_analysis_view_with_trie(tk, starts, tokens, m, nullptr);
        ASSERT_TRUE(with_suffixes.view) << tag;
        const BoundedAnalysisView& v = *with_suffixes.view;
        for (std::size_t s : starts) {
          for (std::string_view t : tokens) {
            expect_walk(tk, v.states, *v.transitions, v.raw_to_config[s],
                        closed(tk, {static_cast<std::uint32_t>(s)}, ap), t, mp, ap, tag + " prefix");
            ++checked_walks;
          }
        }
        for (std::string_view t : tokens) {
          for (std::size_t i = 0; i < t.size(); ++i) {
            expect_walk(tk, v.states, *v.transitions, static_cast<std::uint32_t>(v.root), closed(tk, {0}, ap),
                        t.substr(i), mp, ap, tag + " suffix");
          }
        }
        // Combined starts: one configuration for a random subset.
        std::vector<std::size_t> some;
        RawSet some_raw;
        for (std::size_t s : starts) {
          if (rng() % 3 == 0) {
            some.push_back(s);
            some_raw.push_back(static_cast<std::uint32_t>(s));
          }
        }
        if (!some.empty()) {
          const BoundedAnalysisViewBuild combined =
              build_token_bounded_analysis_view_from_combined_starts(tk, some, tokens, m);
          ASSERT_TRUE(combined.view);
          for (std::string_view t : tokens) {
            expect_walk(tk, combined.view->states, *combined.view->transitions, combined.view->raw_to_config[some[0]],
                        closed(tk, some_raw, ap), t, mp, ap, tag + " combined");
          }
        }
        // Projected during the build, over the raw table.
        const std::vector<std::uint32_t> flat = naive_flat_table(tk);
        const BoundedAnalysisViewBuild projected =
            build_token_bounded_analysis_view_projected_with_order(tk, flat, starts, tokens, false, m, nullptr);
        ASSERT_TRUE(projected.view);
        for (std::size_t s : starts) {
          for (std::string_view t : tokens) {
            expect_walk(tk, projected.view->states, *projected.view->transitions, projected.view->raw_to_config[s],
                        closed(tk, {static_cast<std::uint32_t>(s)}, ap), t, mp, ap, tag + " projected");
          }
        }
        // The relevant powerset narrowed by the tokens.
        std::array<bool, 256> relevant{};
        for (std::string_view t : tokens) {
          for (char c : t) relevant[static_cast<std::uint8_t>(c)] = true;
        }
        auto built = try_build_relevant_powerset_view(tk, relevant, m, nullptr, RelevantPowersetBudget::unbounded());
        ASSERT_TRUE(std::holds_alternative<RelevantPowersetView>(built));
        const RelevantPowersetView& powerset = std::get<RelevantPowersetView>(built);
        const BoundedAnalysisView narrowed = build_bounded_analysis_view_from_relevant_powerset(powerset, starts, tokens);
        std::set<std::pair<std::uint32_t, std::uint8_t>> taken;
        const auto walk_taken = [&](std::uint32_t from, std::string_view t) {
          for (char c : t) {
            const std::uint32_t next = (*narrowed.transitions)[std::size_t{from} * 256 + static_cast<std::uint8_t>(c)];
            if (next == kNone) return;
            taken.emplace(from, static_cast<std::uint8_t>(c));
            from = next;
          }
        };
        for (std::size_t s : starts) {
          for (std::string_view t : tokens) {
            expect_walk(tk, narrowed.states, *narrowed.transitions, narrowed.raw_to_config[s],
                        closed(tk, {static_cast<std::uint32_t>(s)}, ap), t, mp, ap, tag + " powerset");
            walk_taken(narrowed.raw_to_config[s], t);
          }
        }
        for (std::string_view t : tokens) {
          for (std::size_t i = 0; i < t.size(); ++i) walk_taken(static_cast<std::uint32_t>(narrowed.root), t.substr(i));
        }
        std::size_t present = 0;
        for (std::uint32_t x : *narrowed.transitions) present += x != kNone;
        EXPECT_EQ(present, taken.size()) << tag << ": a transition no token or suffix takes";
      }
    }
  }
  EXPECT_GT(checked_walks, 10000u);
}

// The relevant powerset is the subset construction over the relevant
// bytes, the active terminals and the classes of a map (acting through
// representatives): checked configuration by configuration.
TEST(RelevantPowerset, IsTheRestrictedSubsetConstruction) {
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const Tokenizer tk = naive_test_tokenizer(g.exprs, true);
    const std::uint32_t n = tk.num_states();
    std::mt19937 rng(seed + 100);
    std::array<bool, 256> relevant{};
    for (char c : std::string("abc; ")) relevant[static_cast<std::uint8_t>(c)] = rng() % 4 != 0;
    std::vector<std::uint8_t> mask(g.num_terminals());
    for (auto& m : mask) m = rng() % 3 != 0;
    const std::vector<std::uint8_t> active = active_raw_states(tk, mask);
    // A random map whose classes share their members' lists (so the
    // representative stands for each).
    std::vector<std::uint32_t> forward(n);
    std::map<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>, std::uint32_t> by_lists;
    for (std::uint32_t s = 0; s < n; ++s) {
      const auto key = std::make_pair(std::vector<std::uint32_t>(tk.matched_terminals_iter(s).begin(),
                                                                 tk.matched_terminals_iter(s).end()),
                                      tk.possible_future_terminals_iter(s));
      forward[s] = rng() % 2 == 0 ? by_lists.try_emplace(key, static_cast<std::uint32_t>(by_lists.size())).first->second
                                  : kNone;
    }
    std::uint32_t classes = static_cast<std::uint32_t>(by_lists.size());
    for (std::uint32_t& f : forward) {
      if (f == kNone) f = classes++;
    }
    const artifact::ManyToOneIdMap map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
        forward, classes);

    for (const artifact::ManyToOneIdMap* state_map : {static_cast<const artifact::ManyToOneIdMap*>(nullptr), &map}) {
      for (bool masked : {false, true}) {
        const std::optional<TerminalMask> m = masked ? std::optional<TerminalMask>(mask) : std::nullopt;
        auto built = try_build_relevant_powerset_view(tk, relevant, m, state_map, RelevantPowersetBudget::unbounded());
        ASSERT_TRUE(std::holds_alternative<RelevantPowersetView>(built));
        const RelevantPowersetView& v = std::get<RelevantPowersetView>(built);
        const auto& configs = *v.configurations;
        // Members back to raw sets: classes stand for their representatives.
        const auto raw_of = [&](const Configuration& c) {
          if (!state_map) return c;
          RawSet raw;
          for (std::uint32_t k : c) raw.push_back(map.representative_original_ids[k]);
          return closed(tk, raw, nullptr);
        };
        const auto class_config = [&](const RawSet& raw) {
          Configuration out;
          for (std::uint32_t s : raw) {
            if (!masked) {
              out.push_back(state_map ? map.original_to_internal[s] : s);
              continue;
            }
            if (!state_map) {
              if (active[s]) out.push_back(s);
              continue;
            }
            bool class_active = false;
            for (std::uint32_t o : map.internal_to_originals[map.original_to_internal[s]]) class_active |= active[o] != 0;
            if (class_active) out.push_back(map.original_to_internal[s]);
          }
          std::sort(out.begin(), out.end());
          out.erase(std::unique(out.begin(), out.end()), out.end());
          return out;
        };
        ASSERT_EQ(v.edge_offsets.size(), configs.size() + 1);
        for (std::size_t i = 0; i < configs.size(); ++i) {
          const RawSet raw = raw_of(configs[i]);
          for (std::uint32_t b = 0; b < 256; ++b) {
            if (!relevant[b]) continue;
            const Configuration expected = class_config(step(tk, raw, static_cast<std::uint8_t>(b), nullptr));
            std::optional<std::uint32_t> got;
            for (std::uint32_t e = v.edge_offsets[i]; e < v.edge_offsets[i + 1]; ++e) {
              if (v.edges[e].byte == b) got = v.edges[e].target;
            }
            if (expected.empty() || configs[i].empty()) {
              EXPECT_FALSE(got) << "seed " << seed;
            } else {
              ASSERT_TRUE(got) << "seed " << seed << " config " << i << " byte " << b;
              EXPECT_EQ(configs[*got], expected) << "seed " << seed;
            }
          }
        }
        // Every unmapped expansion (buckets or two passes, rows read in bulk
        // or through the iterator) gives one view.
        if (!state_map) {
          for (const auto& [bucket_max, direct_rows] : {std::pair<std::uint32_t, bool>{0, true}, {0, false},
                                                        {relevant_powerset_detail::kBucketMaxRawStates, false}}) {
            auto other = relevant_powerset_detail::try_build(tk, relevant, m, nullptr,
                                                             RelevantPowersetBudget::unbounded(), bucket_max, direct_rows);
            const RelevantPowersetView& w = std::get<RelevantPowersetView>(other);
            EXPECT_EQ(*w.configurations, configs);
            EXPECT_EQ(w.edges, v.edges);
            EXPECT_EQ(w.edge_offsets, v.edge_offsets);
            EXPECT_EQ(w.states, v.states);
            EXPECT_EQ(*w.raw_to_config, *v.raw_to_config);
          }
        }
      }
    }
  }
}

// The same tokenizer with every state's row in one compressed segment
// (a class per byte), so that the rows are read by class lookups.
Tokenizer with_compressed_rows(const Tokenizer& tk) {
  const lexer::DFA& dfa = tk.dfa();
  lexer::CompressedTransitionSegment seg;
  seg.state_count = static_cast<std::uint32_t>(dfa.num_states());
  std::vector<std::uint8_t> byte_to_class(256);
  std::vector<std::vector<std::uint8_t>> members(256);
  for (int b = 0; b < 256; ++b) {
    byte_to_class[b] = static_cast<std::uint8_t>(b);
    members[b] = {static_cast<std::uint8_t>(b)};
  }
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint8_t> classes;
  std::vector<std::uint32_t> targets;
  for (std::uint32_t s = 0; s < seg.state_count; ++s) {
    for (const lexer::CharTransition& t : dfa.transitions(s)) classes.push_back(t.byte), targets.push_back(t.target);
    offsets.push_back(static_cast<std::uint32_t>(classes.size()));
  }
  seg.expanded_transition_count = classes.size();
  seg.byte_to_class = lexer::SharedTable<std::uint8_t>(std::move(byte_to_class));
  seg.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(members));
  seg.row_offsets = lexer::SharedTable<std::uint32_t>(std::move(offsets));
  seg.entries = lexer::CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets));
  return Tokenizer::from_parts_with_compressed_transitions(dfa, tk.num_terminals(), nullptr, {std::move(seg)});
}

// Rows read in bulk (filtered DFA spans, byte lookups in a compressed
// segment) give the view the tokenizer's iterator gives.
TEST(RelevantPowerset, BulkRowReadsKeepTheView) {
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const Tokenizer plain = naive_test_tokenizer(g.exprs, true);
    const Tokenizer compressed = with_compressed_rows(plain);
    std::mt19937 rng(seed + 300);
    std::array<bool, 256> relevant{};
    for (char c : std::string("abc; ")) relevant[static_cast<std::uint8_t>(c)] = rng() % 4 != 0;
    std::vector<std::uint8_t> mask(g.num_terminals());
    for (auto& m : mask) m = rng() % 3 != 0;
    for (const Tokenizer* tk : {&plain, &compressed}) {
      for (const std::optional<TerminalMask>& m : {std::optional<TerminalMask>(), std::optional<TerminalMask>(mask)}) {
        const auto build = [&](bool direct) {
          return std::get<RelevantPowersetView>(relevant_powerset_detail::try_build(
              *tk, relevant, m, nullptr, RelevantPowersetBudget::unbounded(),
              relevant_powerset_detail::kBucketMaxRawStates, direct));
        };
        const RelevantPowersetView bulk = build(true), walked = build(false);
        EXPECT_EQ(*bulk.configurations, *walked.configurations) << "seed " << seed;
        EXPECT_EQ(bulk.edges, walked.edges) << "seed " << seed;
        EXPECT_EQ(bulk.edge_offsets, walked.edge_offsets) << "seed " << seed;
        EXPECT_EQ(bulk.states, walked.states) << "seed " << seed;
        EXPECT_EQ(*bulk.raw_to_config, *walked.raw_to_config) << "seed " << seed;
      }
    }
    // The compressed twin is the same automaton: one view.
    const RelevantPowersetView a = std::get<RelevantPowersetView>(try_build_relevant_powerset_view(
        plain, relevant, std::nullopt, nullptr, RelevantPowersetBudget::unbounded()));
    const RelevantPowersetView b = std::get<RelevantPowersetView>(try_build_relevant_powerset_view(
        compressed, relevant, std::nullopt, nullptr, RelevantPowersetBudget::unbounded()));
    EXPECT_EQ(a.edges, b.edges) << "seed " << seed;
    EXPECT_EQ(*a.configurations, *b.configurations) << "seed " << seed;
  }
}

// Seeds shared per tokenizer give every selection, budget and expansion
// the view or the refusal the build that seeds itself gives.
TEST(RelevantPowerset, SharedSeedsGiveTheSameViewsAndRefusals) {
  using namespace quenlor::terminal_dwa::testing;
  namespace d = relevant_powerset_detail;
  using Built = std::variant<RelevantPowersetView, RelevantPowersetWork>;
  const auto expect_same = [](const Built& own, const Built& shared, const std::string& tag) {
    ASSERT_EQ(own.index(), shared.index()) << tag;
    if (const auto* work = std::get_if<RelevantPowersetWork>(&own)) {
      EXPECT_EQ(*work, std::get<RelevantPowersetWork>(shared)) << tag;
      return;
    }
    const RelevantPowersetView& a = std::get<RelevantPowersetView>(own);
    const RelevantPowersetView& b = std::get<RelevantPowersetView>(shared);
    EXPECT_EQ(*a.configurations, *b.configurations) << tag;
    EXPECT_EQ(a.states, b.states) << tag;
    EXPECT_EQ(a.edge_offsets, b.edge_offsets) << tag;
    EXPECT_EQ(a.edges, b.edges) << tag;
    EXPECT_EQ(*a.raw_to_config, *b.raw_to_config) << tag;
    EXPECT_EQ(a.relevant_bytes, b.relevant_bytes) << tag;
    EXPECT_EQ(a.start, b.start) << tag;
  };
  std::size_t refusals = 0, views = 0;
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const Tokenizer plain = naive_test_tokenizer(g.exprs, true);
    const Tokenizer compressed = with_compressed_rows(plain);
    std::mt19937 rng(seed + 500);
    for (const Tokenizer* tk : {&plain, &compressed}) {
      // One set of seeds serves every selection, as a compile's partitions share it.
      const std::shared_ptr<const RelevantPowersetSeeds> seeds = build_relevant_powerset_seeds(*tk);
      for (int selection = 0; selection < 4; ++selection) {
        std::array<bool, 256> relevant{};
        for (char c : std::string("abc; \"")) relevant[static_cast<std::uint8_t>(c)] = rng() % 3 != 0;
        if (selection == 3) relevant.fill(false);
        const Built whole = try_build_relevant_powerset_view(*tk, relevant, std::nullopt, nullptr,
                                                             RelevantPowersetBudget::unbounded());
        const auto& full = std::get<RelevantPowersetView>(whole);
        const std::uint64_t k = seeds->seeds.configurations.size(), D = full.states.size(), E = full.edges.size();
        // Refused at seeding, at each configuration and edge count, or not at all.
        std::vector<RelevantPowersetBudget> budgets{RelevantPowersetBudget::unbounded(),
                                                    RelevantPowersetBudget::limited(D, E)};
        if (k > 0) budgets.push_back(RelevantPowersetBudget::limited(k - 1, E));
        for (std::uint64_t c = k; c < D; ++c) budgets.push_back(RelevantPowersetBudget::limited(c, E));
        for (std::uint64_t e = 0; e < E; e += 1 + E / 6) budgets.push_back(RelevantPowersetBudget::limited(D, e));
        for (const RelevantPowersetBudget& budget : budgets) {
          for (std::uint32_t bucket : {d::kBucketMaxRawStates, std::uint32_t{0}}) {
            const std::string tag = "seed " + std::to_string(seed) + " selection " + std::to_string(selection) +
                                    " budget " + std::to_string(budget.max_configurations) + "/" +
                                    std::to_string(budget.max_edges) + " bucket " + std::to_string(bucket);
            const Built own = d::try_build(*tk, relevant, std::nullopt, nullptr, budget, bucket, true);
            expect_same(own, d::try_build(*tk, relevant, std::nullopt, nullptr, budget, bucket, true, seeds.get()),
                        tag);
            (std::holds_alternative<RelevantPowersetWork>(own) ? refusals : views) += 1;
          }
          expect_same(try_build_relevant_powerset_view(*tk, relevant, std::nullopt, nullptr, budget),
                      try_build_relevant_powerset_view(*tk, *seeds, relevant, budget), "public entry");
        }
      }
    }
  }
  // The table reached both outcomes in volume.
  EXPECT_GT(refusals, 100u);
  EXPECT_GT(views, 100u);
  // Seeds serve only the unmasked build over raw states.
  const Tokenizer tk = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("b")}, true);
  const std::shared_ptr<const RelevantPowersetSeeds> seeds = build_relevant_powerset_seeds(tk);
  std::array<bool, 256> all{};
  all.fill(true);
  const std::vector<std::uint8_t> mask(tk.num_terminals(), 1);
  EXPECT_THROW(d::try_build(tk, all, TerminalMask(mask), nullptr, RelevantPowersetBudget::unbounded(),
                            d::kBucketMaxRawStates, true, seeds.get()),
               InternalInvariantViolation);
  // The switch leaves every build its own seeds.
  ScopedEnv off("QUENLOR_DISABLE_SHARED_POWERSET_SEEDS", "1");
  EXPECT_EQ(build_relevant_powerset_seeds(tk), nullptr);
}

// Partitions build from one set of seeds at once: whichever build comes
// first reads its rows directly and the others wait for the byte groups,
// and every view is still the one its own seeding gives.
TEST(RelevantPowerset, SharedSeedsServeConcurrentBuilds) {
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t seed = 0; seed < 6; ++seed) {
    const Tokenizer plain = naive_test_tokenizer(random_terminal_grammar(seed, false).exprs, true);
    const Tokenizer compressed = with_compressed_rows(plain);
    std::mt19937 rng(seed + 900);
    std::vector<std::array<bool, 256>> selections(6);
    for (std::size_t i = 0; i < 4; ++i) {
      for (char c : std::string("abc; \"")) selections[i][static_cast<std::uint8_t>(c)] = rng() % 2 != 0;
    }
    selections[5].fill(true);  // selections[4]: no byte
    for (const Tokenizer* tk : {&plain, &compressed}) {
      const RelevantPowersetBudget budget = RelevantPowersetBudget::unbounded();
      std::vector<RelevantPowersetView> own;
      for (const auto& bytes : selections) {
        own.push_back(std::get<RelevantPowersetView>(
            try_build_relevant_powerset_view(*tk, bytes, std::nullopt, nullptr, budget)));
      }
      for (int round = 0; round < 8; ++round) {
        const std::shared_ptr<const RelevantPowersetSeeds> seeds = build_relevant_powerset_seeds(*tk);
        ASSERT_NE(seeds, nullptr);
        std::vector<std::optional<RelevantPowersetView>> shared(selections.size());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < selections.size(); ++i) {
          threads.emplace_back([&, i] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            shared[i] = std::get<RelevantPowersetView>(
                try_build_relevant_powerset_view(*tk, *seeds, selections[i], budget));
          });
        }
        go.store(true, std::memory_order_release);
        for (std::thread& t : threads) t.join();
        for (std::size_t i = 0; i < selections.size(); ++i) {
          const std::string tag = "seed " + std::to_string(seed) + " selection " + std::to_string(i);
          EXPECT_EQ(*shared[i]->configurations, *own[i].configurations) << tag;
          EXPECT_EQ(shared[i]->states, own[i].states) << tag;
          EXPECT_EQ(shared[i]->edge_offsets, own[i].edge_offsets) << tag;
          EXPECT_EQ(shared[i]->edges, own[i].edges) << tag;
          EXPECT_EQ(*shared[i]->raw_to_config, *own[i].raw_to_config) << tag;
        }
        // Every build but the first read the byte groups.
        EXPECT_NE(seeds->byte_groups.get(), nullptr);
      }
    }
  }
}

TEST(RelevantPowerset, SeedsBudgetsAndIdentity) {
  // Epsilon-free, no mask, no map: configuration i = {i}.
  const Tokenizer plain = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ac")}, false);
  ASSERT_FALSE(plain.has_epsilon_transitions());
  std::array<bool, 256> all{};
  all.fill(true);
  const auto built = try_build_relevant_powerset_view(plain, all, std::nullopt, nullptr,
                                                      RelevantPowersetBudget::unbounded());
  const RelevantPowersetView& v = std::get<RelevantPowersetView>(built);
  for (std::uint32_t i = 0; i < plain.num_states(); ++i) {
    EXPECT_EQ((*v.configurations)[i], Configuration{i});
    EXPECT_EQ((*v.raw_to_config)[i], i);
  }
  EXPECT_EQ(v.start, 0u);

  const Tokenizer tk =
      testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("b"), Expr::u8seq("abc"), Expr::u8seq("c")}, true);
  const std::uint32_t n = tk.num_states();
  const auto full = std::get<RelevantPowersetView>(
      try_build_relevant_powerset_view(tk, all, std::nullopt, nullptr, RelevantPowersetBudget::unbounded()));
  ASSERT_GE(full.edges.size(), 2u);
  // Fewer configurations than seeded: the seeded count and 0 edges.
  const auto seeded = try_build_relevant_powerset_view(tk, all, std::nullopt, nullptr,
                                                       RelevantPowersetBudget::limited(0, 100));
  ASSERT_TRUE(std::holds_alternative<RelevantPowersetWork>(seeded));
  EXPECT_EQ(std::get<RelevantPowersetWork>(seeded).edges, 0u);
  std::set<Configuration> seeds;
  for (std::uint32_t r = 0; r < n; ++r) seeds.insert(closed(tk, {r}, nullptr));
  EXPECT_EQ(std::get<RelevantPowersetWork>(seeded).configurations, seeds.size());
  // k edges allowed: stops at the (k+1)-th.
  const auto edges = try_build_relevant_powerset_view(tk, all, std::nullopt, nullptr,
                                                      RelevantPowersetBudget::limited(1'000'000, 1));
  ASSERT_TRUE(std::holds_alternative<RelevantPowersetWork>(edges));
  EXPECT_EQ(std::get<RelevantPowersetWork>(edges).edges, 2u);
  EXPECT_EQ(std::get<RelevantPowersetWork>(edges).debug_string().rfind("RelevantPowersetWork { configurations: ", 0),
            0u);
  // No relevant byte: no edges at all, an all-empty dense table.
  const std::array<bool, 256> none{};
  auto bare = std::get<RelevantPowersetView>(
      try_build_relevant_powerset_view(tk, none, std::nullopt, nullptr, RelevantPowersetBudget::unbounded()));
  EXPECT_TRUE(bare.edges.empty());
  const TokenizerView dense = std::move(bare).into_tokenizer_view();
  EXPECT_TRUE(std::all_of(dense.flat_trans->begin(), dense.flat_trans->end(), [](std::uint32_t x) { return x == kNone; }));
  // An unbudgeted build stops at the view limit and reports its work.
  {
    ScopedEnv cap("QUENLOR_ANALYSIS_VIEW_MAX_STATES", "1");
    EXPECT_TRUE(std::holds_alternative<RelevantPowersetWork>(
        try_build_relevant_powerset_view(tk, all, std::nullopt, nullptr, RelevantPowersetBudget::unbounded())));
  }
}

// The view limits are read where each build starts, so a limit set between
// two builds of one process holds for the second.
TEST(TokenizerViews, LimitsAreReadWhereEachBuildStarts) {
  const Tokenizer tk = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ac")}, false);
  ASSERT_GT(tk.num_states(), 1u);
  EXPECT_EQ(build_flat_transition_table(tk)->size(), std::size_t{tk.num_states()} * 256);
  {
    ScopedEnv cap("QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES", "1");
    try {
      build_flat_transition_table(tk);
      ADD_FAILURE() << "a table above the limit was built";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_NE(std::string(e.what()).find("is above the limit 1 (QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES)"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(build_flat_transition_table(tk)->size(), std::size_t{tk.num_states()} * 256);
  const std::vector<std::string_view> tokens = {"ab", "ac"};
  const std::vector<std::size_t> starts = {0};
  EXPECT_TRUE(build_token_bounded_analysis_view_from_combined_starts(tk, starts, tokens, std::nullopt).view);
  ScopedEnv cap("QUENLOR_ANALYSIS_VIEW_MAX_STATES", "1");
  const BoundedAnalysisViewBuild capped =
      build_token_bounded_analysis_view_from_combined_starts(tk, starts, tokens, std::nullopt);
  EXPECT_FALSE(capped.view);
  EXPECT_GT(capped.work.configurations, 1u);
}

TEST(ByteTrie, BuildersNumberNodesAsTheirTablesSay) {
  const std::vector<std::string_view> sorted = {"ab", "abc", "b"};
  const std::vector<ByteTrieNode> a = build_byte_trie_sorted(sorted);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].edges, (std::vector<std::pair<std::uint8_t, std::size_t>>{{'a', 1}, {'b', 4}}));
  EXPECT_EQ(a[1].edges, (std::vector<std::pair<std::uint8_t, std::size_t>>{{'b', 2}}));
  EXPECT_EQ(a[2].edges, (std::vector<std::pair<std::uint8_t, std::size_t>>{{'c', 3}}));
  const std::vector<std::string_view> hashed = {"b", "abc", "ab"};
  const std::vector<ByteTrieNode> h = build_byte_trie(hashed);
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0].edges, (std::vector<std::pair<std::uint8_t, std::size_t>>{{'b', 1}, {'a', 2}}));
  EXPECT_EQ(h[2].edges, (std::vector<std::pair<std::uint8_t, std::size_t>>{{'b', 3}}));
  EXPECT_EQ(h[3].edges, (std::vector<std::pair<std::uint8_t, std::size_t>>{{'c', 4}}));
  const std::vector<std::string_view> repeats = {"a", "a", "ab", "ab"};
  EXPECT_EQ(build_byte_trie_sorted(repeats).size(), 3u);
  EXPECT_EQ(build_byte_trie(repeats).size(), 3u);
  EXPECT_EQ(build_byte_trie({}).size(), 1u);
}

TEST(ByteTrie, CachedTrieIsSortedAndKeptPerVocabulary) {
  const vocab::Vocab vocab = testing::vocab_of_tokens({"b", "abc", "ab"});
  const auto trie = l1_token_bounded_analysis_trie(vocab);
  ASSERT_TRUE(trie);
  const std::vector<std::string_view> sorted = {"ab", "abc", "b"};
  EXPECT_EQ(*trie->nodes, build_byte_trie_sorted(sorted));
  EXPECT_EQ(l1_token_bounded_analysis_trie(vocab), trie);
  std::vector<std::string> many;
  for (int i = 0; i < 20001; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(l1_token_bounded_analysis_trie(testing::vocab_of_tokens(many)), nullptr);
}

// prefix_event_sources against walking every prefix from every state.
TEST(ByteTrie, PrefixEventSourcesMatchBruteForce) {
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const Tokenizer tk = naive_test_tokenizer(g.exprs, seed % 2 == 0);
    const std::uint32_t n = tk.num_states();
    const std::vector<std::string> texts = token_texts(random_token_vocab(seed, 30));
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string_view> strings = views_of(sorted);
    const TokenBoundedAnalysisTrie trie = build_token_bounded_analysis_trie_sorted(strings);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> events(n), root_events(n);
    for (auto& e : events) e = rng() % 4 == 0;
    for (auto& e : root_events) e = rng() % 4 == 0;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> closures;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (tk.state_has_epsilon_transitions(s)) closures.emplace_back(s, tk.singleton_epsilon_closure(s));
    }
    const std::vector<std::uint32_t> flat = naive_flat_table(tk);
    for (bool with_root : {false, true}) {
      const auto got = trie.prefix_event_sources(flat, events, closures,
                                                 with_root ? std::optional<std::span<const std::uint8_t>>(root_events)
                                                           : std::nullopt);
      ASSERT_TRUE(got);
      for (std::uint32_t s = 0; s < n; ++s) {
        // The set of states reading a prefix ends in, the epsilon step
        // being "a state whose closure meets the set joins it".
        bool expected = false;
        for (std::uint32_t m : closed(tk, {s}, nullptr)) expected |= (with_root ? root_events[m] : events[m]) != 0;
        for (const std::string& t : sorted) {
          RawSet set = closed(tk, {s}, nullptr);
          for (char c : t) {
            set = step(tk, set, static_cast<std::uint8_t>(c), nullptr);
            for (std::uint32_t x : set) expected |= events[x] != 0;
          }
        }
        EXPECT_EQ(got->flags[s] != 0, expected) << "seed " << seed << " state " << s;
      }
    }
    // Bad arguments refuse.
    EXPECT_FALSE(trie.prefix_event_sources(std::span<const std::uint32_t>(flat).subspan(1), events, closures,
                                           std::nullopt));
  }
}

TEST(TokenBoundedTopology, TablesOfTheBuilder) {
  const Tokenizer tk = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ac"), Expr::u8seq("a")}, true);
  const std::size_t starts[] = {0};
  const auto topology = [&](std::vector<std::string_view> tokens, std::optional<TokenBoundedAnalysisBudget> budget) {
    return build_bounded_analysis_topology_impl(tk, std::nullopt, starts, tokens, {}, std::nullopt, budget, nullptr);
  };
  {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    (void)topology({"ab", "ac"}, std::nullopt);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("common_first=true trie_nodes=3 "), std::string::npos) << line;
    ::testing::internal::CaptureStderr();
    (void)topology({"ab", "ac", "a"}, std::nullopt);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("common_first=false trie_nodes=4 "), std::string::npos);
  }
  const auto zero_visits = topology({"ab", "b"}, TokenBoundedAnalysisBudget{100, 0});
  ASSERT_TRUE(std::holds_alternative<TokenBoundedAnalysisWork>(zero_visits));
  EXPECT_EQ(std::get<TokenBoundedAnalysisWork>(zero_visits).trie_visits, 1u);
  const auto no_configs = topology({"ab", "b"}, TokenBoundedAnalysisBudget{0, 100});
  ASSERT_TRUE(std::holds_alternative<TokenBoundedAnalysisWork>(no_configs));
  EXPECT_EQ(std::get<TokenBoundedAnalysisWork>(no_configs),
            (TokenBoundedAnalysisWork{1, 0}));
  EXPECT_EQ((TokenBoundedAnalysisWork{3, 7}).debug_string(), "TokenBoundedAnalysisWork { configurations: 3, trie_visits: 7 }");
  // Combined starts {1, 2}: one configuration, their closures' union.
  const std::size_t two[] = {1, 2};
  const std::vector<std::string_view> tokens = {"b"};
  const auto combined = std::get<TokenBoundedAnalysisTopology>(
      build_bounded_analysis_topology_impl(tk, std::nullopt, two, tokens, {true, false, false}, std::nullopt,
                                           std::nullopt, nullptr));
  EXPECT_EQ((*combined.raw_to_config)[1], (*combined.raw_to_config)[2]);
  EXPECT_EQ((*combined.configurations)[(*combined.raw_to_config)[1]],
            closed(tk, {1, 2}, nullptr));
  // Both strategies reach the same configurations.
  const std::vector<std::string_view> many = {"ab", "ac", "a", "b", "abab", "cab"};
  const auto frontier = std::get<TokenBoundedAnalysisTopology>(topology(many, std::nullopt));
  ScopedEnv walk("QUENLOR_DISABLE_TRIE_FRONTIER_EXPANSION", "1");
  const auto per_config = std::get<TokenBoundedAnalysisTopology>(topology(many, std::nullopt));
  EXPECT_EQ(std::set<Configuration>(frontier.configurations->begin(), frontier.configurations->end()),
            std::set<Configuration>(per_config.configurations->begin(), per_config.configurations->end()));
  EXPECT_EQ(frontier.work.trie_visits, per_config.work.trie_visits);
}

TEST(TokenBoundedTopology, SameNumberingOnEveryRunAndThread) {
  using namespace quenlor::terminal_dwa::testing;
  const RandomTerminalGrammar g = random_terminal_grammar(7, false);
  const Tokenizer tk = naive_test_tokenizer(g.exprs, true);
  const std::vector<std::string> texts = token_texts(random_token_vocab(7, 40));
  const std::vector<std::string_view> tokens = views_of(texts);
  std::vector<std::size_t> starts(tk.num_states());
  std::iota(starts.begin(), starts.end(), std::size_t{0});
  const auto build = [&] {
    return *build_bounded_analysis_view_with_trie(tk, starts, tokens, std::nullopt, nullptr).view;
  };
  const BoundedAnalysisView first = build();
  std::vector<BoundedAnalysisView> others(4);
  std::vector<std::thread> threads;
  for (auto& other : others) threads.emplace_back([&] { other = build(); });
  for (auto& t : threads) t.join();
  for (const BoundedAnalysisView& other : others) {
    EXPECT_EQ(other.states, first.states);
    EXPECT_EQ(*other.transitions, *first.transitions);
    EXPECT_EQ(other.raw_to_config, first.raw_to_config);
  }
  // Above the view limit a build reports its work, never a partial view.
  ScopedEnv cap("QUENLOR_ANALYSIS_VIEW_MAX_STATES", "1");
  const BoundedAnalysisViewBuild stopped = build_bounded_analysis_view_with_trie(tk, starts, tokens, std::nullopt, nullptr);
  EXPECT_FALSE(stopped.view);
  EXPECT_GT(stopped.work.configurations, 1u);
}

// Configurations {0}, {0, 2}, {1}: raw 0 matches 1 and 4, raw 2 matches 4.
TEST(BoundedAnalysisViews, MaterialiseUnionsAndProjections) {
  // Terminals 1, 4 end at one state, 4 at another: "x" is 1 and 4, "y" 4.
  std::vector<Expr> exprs = {Expr::u8seq("q"), Expr::u8seq("x"), Expr::u8seq("z"), Expr::u8seq("w"),
                             Expr::choice({Expr::u8seq("x"), Expr::u8seq("y")})};
  const Tokenizer tk = testing::naive_test_tokenizer(exprs, false);
  const std::uint32_t x = *tk.step(0, 'x'), y = *tk.step(0, 'y');
  const std::vector<Configuration> configs = {{x}, {x, y}, {0}};
  auto table = std::make_shared<const std::vector<std::uint32_t>>(3 * 256, kNone);
  const BoundedAnalysisView v = materialize_bounded_analysis_view(tk, std::nullopt, configs, 0, table, {});
  EXPECT_EQ(v.states[0].finalizers, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(v.states[1].finalizers, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(v.states[2], flat_dfa_state(tk, 0));
  const std::vector<std::uint8_t> only_one = {0, 1};
  const BoundedAnalysisView masked = materialize_bounded_analysis_view(tk, TerminalMask(only_one), configs, 0, table, {});
  EXPECT_EQ(masked.states[1].finalizers, (std::vector<std::size_t>{1}));
  EXPECT_EQ(masked.states[2].possible_future_group_ids, (std::vector<std::size_t>{1}));
}

TEST(TokenizerViews, FilteringProjectionAndQuotients) {
  const Tokenizer tk = testing::naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ac"), Expr::u8seq("d")}, false);
  const std::uint32_t n = tk.num_states();
  const TokenizerView raw = FlatDfa::from_tokenizer(tk);
  // A mask that passes nothing: every filtered row is empty.
  const std::vector<std::uint8_t> nothing(3, 0);
  const TokenizerView empty = FlatDfa::from_tokenizer_filtered(tk, nothing);
  EXPECT_TRUE(std::all_of(empty.flat_trans->begin(), empty.flat_trans->end(), [](std::uint32_t t) { return t == kNone; }));
  EXPECT_NE(*raw.flat_trans, *empty.flat_trans);
  // Terminal 2 beyond the mask's length never appears; transitions into
  // states that only lead to it are removed.
  const std::vector<std::uint8_t> short_mask = {1, 1};
  const TokenizerView filtered = FlatDfa::from_tokenizer_filtered(tk, short_mask);
  for (const FlatDfaState& s : filtered.states) {
    for (std::size_t t : s.possible_future_group_ids) EXPECT_LT(t, 2u);
  }
  EXPECT_NE((*raw.flat_trans)[std::size_t{0} * 256 + 'd'], kNone);
  EXPECT_EQ((*filtered.flat_trans)[std::size_t{0} * 256 + 'd'], kNone);
  const TokenizerView shared = FlatDfa::from_flat_trans(tk, raw.flat_trans);
  EXPECT_EQ(shared.flat_trans, raw.flat_trans);
  const TokenizerView copied = TokenizerView::new_filtered_from_flat_trans(raw.flat_trans, tk, short_mask);
  EXPECT_EQ(*copied.flat_trans, *filtered.flat_trans);
  EXPECT_EQ(copied.states, filtered.states);

  // The identity map is a congruence; the empty map of n states too.
  std::vector<std::uint32_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0u);
  const auto id_map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(identity, n);
  std::array<bool, 256> bytes{};
  bytes.fill(true);
  EXPECT_TRUE(raw.is_relevant_byte_congruent(id_map, bytes));
  artifact::ManyToOneIdMap no_classes;
  no_classes.original_to_internal.assign(n, kNone);
  EXPECT_TRUE(raw.is_relevant_byte_congruent(no_classes, bytes));
  const TokenizerView same = raw.quotient_by_state_map(id_map);
  EXPECT_EQ(same.states, raw.states);
  // Merging two states with different lists is no congruence.
  std::vector<std::uint32_t> merged = identity;
  merged[n - 1] = 0;
  const auto bad = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(merged, n - 1);
  EXPECT_FALSE(raw.is_relevant_byte_congruent(bad, bytes));

  // A target outside every class stops the plain quotient; the
  // observation-cache quotient drops it.
  const std::uint32_t after_a = *tk.step(0, 'a');
  std::vector<std::uint32_t> partial = identity;
  partial[after_a] = kNone;
  const auto partial_map =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(partial, n, identity);
  try {
    (void)raw.quotient_by_state_map(partial_map);
    ADD_FAILURE() << "no invariant failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("quotient target must be mapped"), std::string::npos) << e.what();
  }
  std::vector<std::uint32_t> observations(n);
  std::iota(observations.begin(), observations.end(), 0u);
  const std::vector<std::uint8_t> all_terminals = {1, 1, 1};
  ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", std::nullopt);
  const auto [quotient, ms] = TokenizerView::new_filtered_quotient_from_flat_trans_with_observation_cache(
      raw.flat_trans, tk, all_terminals, partial_map, observations, identity);
  EXPECT_EQ(ms, 0.0);
  EXPECT_EQ((*quotient.flat_trans)[std::size_t{0} * 256 + 'a'], kNone);
  EXPECT_NE((*quotient.flat_trans)[std::size_t{0} * 256 + 'd'], kNone);
}

// compute_byte_classes of a filtered view and the active variant over the
// raw table: one partition of the bytes.
TEST(TokenizerViews, FilteredViewAndActiveVariantGiveOneBytePartition) {
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    const Tokenizer tk = naive_test_tokenizer(g.exprs, seed % 2 == 1);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> mask(g.num_terminals());
    base::BitSet bits(g.num_terminals());
    for (std::size_t t = 0; t < mask.size(); ++t) {
      mask[t] = rng() % 3 != 0;
      if (mask[t]) bits.set(t);
    }
    const TokenizerView view = FlatDfa::from_tokenizer_filtered(tk, mask);
    const ByteClasses a = compute_byte_classes(view);
    const SharedFlatTable raw = build_flat_transition_table(tk);
    const ByteClasses b = compute_active_physical_byte_classes_from_flat_trans(tk, bits, *raw);
    for (std::uint32_t x = 0; x < 256; ++x) {
      for (std::uint32_t y = 0; y < 256; ++y) {
        ASSERT_EQ(a[x] == a[y], b[x] == b[y]) << "seed " << seed << " bytes " << x << " " << y;
      }
    }
    // Numbered as first met in byte order.
    std::uint8_t next = 0;
    for (std::uint32_t x = 0; x < 256; ++x) {
      const bool fresh = std::none_of(b.begin(), b.begin() + x, [&](std::uint8_t c) { return c == b[x]; });
      if (!fresh) continue;
      ASSERT_EQ(b[x], next) << "seed " << seed << " byte " << x;
      ++next;
    }
  }
}

}  // namespace tokenizer_views_test
}  // namespace quenlor::terminal_dwa

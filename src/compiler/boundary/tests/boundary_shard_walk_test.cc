// The shard-walk driver on random compositions against brute force: every
// walk reads exactly as the scoped reading language of its plan on the pairs
// that cross (and never outside that language), its tokens are the crossing
// tokens, walks come sorted by start component, and the switch variants give
// the same walks. Then the invariant stops and the diagnostic dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <tbb/task_arena.h>

#include "boundary_harness.h"
#include "walk_harness.h"
#include "prepared_completion_writer.h"
#include "compiler/boundary/walk/walk.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/base/record.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "compiler/tests/test_env.h"
#include "quenlor/invariant/testing/run_files.h"
#include "quenlor/invariant/testing/violation_text.h"

namespace quenlor::compiler::boundary_walk {
namespace {

using boundary_harness::Composition;
namespace tdt = terminal_dwa::testing;
using Language = std::map<tdt::Word, tdt::Pairs>;

grammar::GrammarDef grammar_of(const Composition& c) {
  grammar::GrammarDef g;
  for (std::uint32_t t = 0; t < c.terminals(); ++t) g.terminals.push_back(grammar::Terminal::literal(t, "t"));
  g.rules.push_back({0, {grammar::Symbol::terminal(0), grammar::Symbol::nonterminal(1)}});
  g.terminal_names[0] = "T\"0\"";
  g.nonterminal_names[1] = "n";
  return g;
}

// One random composition with its link inputs: generated plans over a flat
// or per-leaf layout, or caller plans out of order with a duplicate. `pad`
// as in the harness: a large tokenizer that query views can serve.
struct Case {
  Composition c;
  vocab::Vocab vocab;
  grammar::GrammarDef grammar;
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> counts;
  std::vector<std::optional<std::vector<std::uint32_t>>> candidates;
  bool extra = false;
  BoundaryShardLinkInputs link;
};

std::unique_ptr<Case> random_case(boundary_harness::Random& random, std::uint32_t pad = 0) {
  auto k = std::make_unique<Case>(Case{random.composition(pad), random.vocabulary(), {}, {}, {}, {}, false, {}});
  if (random.odds(2)) {
    // Without empty tokens the first completion and the finite-context
    // lexer can serve.
    std::vector<std::pair<vocab::TokenId, std::string>> nonempty;
    k->vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
      if (!bytes.empty()) nonempty.emplace_back(id, std::string(bytes));
    });
    if (!nonempty.empty()) k->vocab = vocab::Vocab::create(std::move(nonempty));
  }
  Composition& c = k->c;
  k->grammar = grammar_of(c);
  k->extra = !c.extra_adjacency.empty() && random.odds(2);
  if (!k->extra) c.extra_adjacency.clear();
  BoundaryShardLinkInputs& link = k->link;
  bool identity = true;
  for (std::uint32_t leaf = 0; leaf < c.leaf_owners.size(); ++leaf) identity &= c.leaf_owners[leaf] == leaf;
  const bool flat = identity && random.odds(2);
  if (flat) {
    // Leaf i is component i: generated plans over the leaves' blocks.
    k->offsets = c.leaf_roots;
    k->counts = c.leaf_states;
    if (random.odds(2)) link.leaf_owners = std::span<const std::uint32_t>(c.leaf_owners);
    link.first_requires_crossing = random.odds(2);
  } else {
    link.leaf_owners = std::span<const std::uint32_t>(c.leaf_owners);
    std::vector<BoundaryShardWalkPlan> plans;
    std::vector<std::uint32_t> order;
    for (std::uint32_t comp = 0; comp < c.component_count; ++comp) {
      if (std::count(c.leaf_owners.begin(), c.leaf_owners.end(), comp) > 0) order.push_back(comp);
    }
    std::reverse(order.begin(), order.end());
    if (!order.empty() && random.odds(2)) {
      order.push_back(order[random.below(static_cast<std::uint32_t>(order.size()))]);
    }
    std::map<std::uint32_t, bool> crossing;
    for (std::uint32_t comp : order) {
      if (!crossing.count(comp)) crossing[comp] = random.odds(3);
      const std::vector<bool> block = c.block(comp);
      plans.push_back({std::vector<std::uint8_t>(block.begin(), block.end()), comp, comp, crossing[comp]});
    }
    link.plans = std::move(plans);
  }
  link.ignore_terminal = c.ignore_terminal;
  link.tokenizer = &c.tokenizer;
  link.vocab = &k->vocab;
  link.grammar = &k->grammar;
  link.disallowed = &c.disallowed;
  link.terminal_offsets = c.terminal_offsets;
  link.component_state_offsets = k->offsets;
  link.component_state_counts = k->counts;
  link.follow_transparent = c.follow_transparent ? &*c.follow_transparent : nullptr;
  if (random.odds(2)) {
    const std::size_t n = link.plans ? link.plans->size() : k->counts.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (random.odds(3)) {
        k->candidates.emplace_back();
        continue;
      }
      std::vector<std::uint32_t> ids;
      k->vocab.for_each([&](vocab::TokenId id, std::string_view) {
        if (random.odds(2)) ids.push_back(id);
      });
      k->candidates.emplace_back(std::move(ids));
    }
    link.candidate_token_sets = &k->candidates;
  }
  return k;
}

std::vector<BoundaryShardWalkPlan> plans_of(const Case& k) {
  if (k.link.plans) return *k.link.plans;
  std::vector<BoundaryShardWalkPlan> plans;
  for (std::uint32_t i = 0; i < k.counts.size(); ++i) {
    std::vector<std::uint8_t> mask(k.c.tokenizer.num_states(), 0);
    for (std::uint32_t s = 0; s < k.counts[i]; ++s) mask[k.offsets[i] + s] = 1;
    plans.push_back({mask, i, i, k.link.first_requires_crossing && i == 0});
  }
  return plans;
}

// The scoped reading language of a plan over `vocab` by brute force: a
// plan without require_crossing has a crossing-only scope and keeps the
// crossing words only; one with it keeps every word.
Language reading_language(const Composition& c, const vocab::Vocab& vocab, const BoundaryShardWalkPlan& plan) {
  const tdt::RandomTerminalGrammar g = boundary_harness::reading_grammar(c);
  Language out;
  const std::vector<std::uint8_t> all(c.terminals(), 1);
  for (const auto& [word, pairs] : tdt::expected_language(c.tokenizer, vocab, g, all)) {
    const bool crosses = std::any_of(word.begin(), word.end(), [&](std::int32_t t) {
      return c.owners[static_cast<std::uint32_t>(t)] != plan.crossing_owner;
    });
    if (!plan.require_crossing && !crosses) continue;
    tdt::Pairs kept;
    for (const auto& [state, token] : pairs) {
      if (plan.initial_raw_states[state] != 0) kept.emplace(state, token);
    }
    if (!kept.empty()) out.emplace(word, std::move(kept));
  }
  return out;
}

Language language_of(const BoundaryWalkOutput& out) {
  dwa_merge::LocalIdMapTerminalDwa r;
  r.dwa = out.dwa;
  r.id_map = out.id_map;
  r.id_map.materialize_deferred_vocab_singletons();
  return tdt::language(r);
}

// What a plan must give: its candidate vocabulary (nothing for an empty
// set), the reading language, the (state, token) pairs of readings with a
// foreign terminal (all pairs with require_crossing), and the tokens the
// supports may keep: those that cross path by path, longest match aside.
// With an extra adjacency the crossing pairs are not modelled.
struct Want {
  std::optional<vocab::Vocab> candidates;
  Language language;
  tdt::Pairs crossing;
  std::set<std::uint32_t> crossing_tokens;
  std::set<std::uint32_t> supported_tokens;
};

Want want_of(const Case& k, const BoundaryShardWalkPlan& plan) {
  Want w;
  const auto* sets = k.link.candidate_token_sets;
  if (sets != nullptr && plan.start_component < sets->size() && (*sets)[plan.start_component]) {
    const std::vector<std::uint32_t>& ids = *(*sets)[plan.start_component];
    if (ids.empty()) return w;
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (std::uint32_t id : ids) {
      pairs.emplace_back(id, std::string(k.vocab.entries().bytes_at(*k.vocab.entries().find(id))));
    }
    w.candidates = vocab::Vocab::create(std::move(pairs));
  } else {
    w.candidates = k.vocab;
  }
  w.language = reading_language(k.c, *w.candidates, plan);
  std::set<std::uint32_t> read;
  for (const auto& [word, pairs] : w.language) {
    const bool foreign = std::any_of(word.begin(), word.end(), [&](std::int32_t t) {
      return k.c.owners[static_cast<std::uint32_t>(t)] != plan.crossing_owner;
    });
    for (const auto& [s, t] : pairs) read.insert(t);
    if (plan.require_crossing || (foreign && !k.extra)) w.crossing.insert(pairs.begin(), pairs.end());
  }
  for (const auto& [s, t] : w.crossing) w.crossing_tokens.insert(t);
  if (plan.require_crossing) {
    w.supported_tokens = read;
    return w;
  }
  // With no supported token at all the walk keeps its whole candidate
  // vocabulary: nothing bounds its tokens then.
  const std::vector<bool> initial(plan.initial_raw_states.begin(), plan.initial_raw_states.end());
  bool any = false;
  w.candidates->for_each([&](vocab::TokenId id, std::string_view bytes) {
    if (!boundary_harness::brute_crosses(k.c, initial, plan.crossing_owner, bytes, true)) return;
    any = true;
    if (read.count(id)) w.supported_tokens.insert(id);
  });
  if (!any) w.supported_tokens = read;
  return w;
}

// The walk never reads outside the plan's language and reads exactly as it
// on every crossing pair; its tokens hold the crossing tokens and, with
// `bounded`, lie within the supported ones.
void check_walk(const Want& want, const BuiltBoundaryShardWalk& walk, bool bounded) {
  const Language got = language_of(walk.output);
  for (const auto& [word, pairs] : got) {
    auto it = want.language.find(word);
    ASSERT_NE(it, want.language.end()) << "word outside the reading language";
    for (const auto& pair : pairs) EXPECT_TRUE(it->second.count(pair)) << pair.first << "," << pair.second;
  }
  for (const auto& [word, pairs] : want.language) {
    for (const auto& pair : pairs) {
      if (!want.crossing.count(pair)) continue;
      auto it = got.find(word);
      EXPECT_TRUE(it != got.end() && it->second.count(pair)) << "crossing pair lost: " << pair.first << ","
                                                             << pair.second;
    }
  }
  EXPECT_TRUE(std::includes(walk.tokens.begin(), walk.tokens.end(), want.crossing_tokens.begin(),
                            want.crossing_tokens.end()));
  if (bounded) {
    EXPECT_TRUE(std::includes(want.supported_tokens.begin(), want.supported_tokens.end(), walk.tokens.begin(),
                              walk.tokens.end()));
  }
  std::set<std::uint32_t> read;
  for (const auto& [word, pairs] : got) {
    for (const auto& [s, t] : pairs) read.insert(t);
  }
  EXPECT_EQ(walk.tokens, read);
}

// Checks the walks of one case; `bounded` as in check_walk.
void check_walks(const Case& k, const std::vector<BuiltBoundaryShardWalk>& walks, bool bounded) {
  const std::vector<BoundaryShardWalkPlan> plans = plans_of(k);
  std::map<std::uint32_t, const BoundaryShardWalkPlan*> by_component;
  std::map<std::uint32_t, std::size_t> copies;
  for (const BoundaryShardWalkPlan& plan : plans) {
    by_component.emplace(plan.start_component, &plan);
    ++copies[plan.start_component];
  }
  std::map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < walks.size(); ++i) {
    if (i > 0) EXPECT_LE(walks[i - 1].start_component, walks[i].start_component);
    ++seen[walks[i].start_component];
  }
  for (const auto& [component, plan] : by_component) {
    SCOPED_TRACE("component " + std::to_string(component));
    const Want want = want_of(k, *plan);
    if (!want.candidates) {
      EXPECT_EQ(seen[component], 0u);
      continue;
    }
    // A plan with crossing tokens is present, once per copy.
    if (!want.crossing_tokens.empty()) EXPECT_EQ(seen[component], copies[component]);
    for (const BuiltBoundaryShardWalk& walk : walks) {
      if (walk.start_component == component) check_walk(want, walk, bounded);
    }
  }
}

// Two runs give the same walks: components, tokens and languages.
void expect_same(const std::vector<BuiltBoundaryShardWalk>& a, const std::vector<BuiltBoundaryShardWalk>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].start_component, b[i].start_component);
    EXPECT_EQ(a[i].tokens, b[i].tokens);
    const auto mismatch =
        terminal_dwa::terminal_dwa_equivalence::compare(local_copy(a[i].output), local_copy(b[i].output));
    EXPECT_FALSE(mismatch) << mismatch->display();
  }
}

std::vector<BuiltBoundaryShardWalk> run(const Case& k, const PreparedSpans* spans = nullptr) {
  return build_boundary_shard_walks_with_support(k.link, k.extra ? &k.c.extra_adjacency : nullptr, spans,
                                                 BoundarySettings::read());
}

std::vector<std::string> texts_of(const vocab::Vocab& vocab) {
  std::vector<std::string> out;
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
    if (!bytes.empty()) out.emplace_back(bytes);
  });
  return out;
}

// A certified prepared span of one leaf over `texts`, with a reset index
// unless `cut` is false.
boundary_precomputed_completion::PreparedSourceSpan leaf_span(const Composition& c, std::uint32_t leaf,
                                                             const std::vector<std::string>& texts, bool cut) {
  namespace writer = boundary_precomputed_completion::testing;
  const writer::ByteVec completion = writer::completion_bytes(c.leaves[leaf], texts);
  writer::ByteVec wire = cut ? writer::cut_wire(completion, writer::reset_bytes(*c.leaves[leaf])) : completion;
  auto loaded = boundary_precomputed_completion::PreparedCompletion::load(
      c.leaves[leaf], std::make_shared<const writer::ByteVec>(std::move(wire)));
  if (!loaded) throw std::runtime_error(loaded.error());
  return {*loaded, c.leaf_roots[leaf], c.terminal_offsets[leaf]};
}

// Prepared data per start component for the components of one leaf: over
// the vocabulary's texts (now and then only some of them, which the queries
// then do not cover), mostly with a reset index; a few go without.
PreparedSpans spans_of(const Case& k, std::uint32_t seed) {
  boundary_harness::Random random(seed);
  const Composition& c = k.c;
  PreparedSpans spans(c.component_count);
  const std::vector<std::string> texts = texts_of(k.vocab);
  for (std::uint32_t comp = 0; comp < c.component_count; ++comp) {
    if (std::count(c.leaf_owners.begin(), c.leaf_owners.end(), comp) != 1 || random.odds(8)) continue;
    const auto leaf = static_cast<std::uint32_t>(std::find(c.leaf_owners.begin(), c.leaf_owners.end(), comp) -
                                                 c.leaf_owners.begin());
    std::vector<std::string> covered = texts;
    if (random.odds(8)) {
      covered.clear();
      for (const std::string& t : texts) {
        if (random.odds(2)) covered.push_back(t);
      }
    }
    if (covered.empty()) continue;
    spans[comp] = leaf_span(c, leaf, covered, !random.odds(6));
  }
  return spans;
}

// The lines of `text` that hold `needle` and `also`.
std::size_t count_of(const std::string& text, const std::string& needle, const std::string& also = "") {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    n += line.find(needle) != std::string_view::npos && line.find(also) != std::string_view::npos;
    start = end + 1;
  }
  return n;
}

// With certified prepared spans the walks are the same walks, and the
// prepared prefix seeds, cuts and first completions did answer.
TEST(BoundaryShardWalks, MatchBruteForceOnRandomCompositions) {
  boundary_harness::Random random(119);
  int walks = 0;
  std::string err;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    const std::unique_ptr<Case> k = random_case(random);
    const std::vector<BuiltBoundaryShardWalk> got = run(*k);
    check_walks(*k, got, true);
    walks += static_cast<int>(got.size());
    const PreparedSpans spans = spans_of(*k, 1190000 + round);
    testing::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
    ::testing::internal::CaptureStderr();
    const std::vector<BuiltBoundaryShardWalk> prepared = run(*k, &spans);
    err += ::testing::internal::GetCapturedStderr();
    expect_same(got, prepared);
  }
  EXPECT_GT(walks, 80);
  EXPECT_GT(count_of(err, "precomputed=true"), 20u);
  EXPECT_GT(count_of(err, "[quenlor/profile][boundary_prepared_cut] component="), 10u);
  EXPECT_GT(count_of(err, "[quenlor/profile][boundary_precomputed_completion] component=", "selected=true"), 20u);
}

// A prepared span's representatives give the same walk language as the
// computed first completion, and as no refinement at all, on random leaves,
// source masks and vocabularies.
TEST(BoundaryShardWalks, PreparedRefinementReadsAsTheComputedOne) {
  boundary_harness::Random random(64115);
  int merged = 0;
  int selected = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const Composition c = random.composition();
    const vocab::Vocab vocab = vocab::Vocab::create([&] {
      std::vector<std::pair<vocab::TokenId, std::string>> pairs;
      const vocab::Vocab drawn = random.vocabulary();
      drawn.for_each([&](vocab::TokenId id, std::string_view bytes) {
        if (!bytes.empty()) pairs.emplace_back(id, std::string(bytes));
      });
      if (pairs.empty()) pairs.emplace_back(0, "a");
      return pairs;
    }());
    const std::uint32_t leaf = random.below(static_cast<std::uint32_t>(c.leaf_owners.size()));
    const boundary_precomputed_completion::PreparedSourceSpan span = leaf_span(c, leaf, texts_of(vocab), true);
    std::vector<bool> mask(c.tokenizer.num_states(), false);
    for (std::uint32_t s = 0; s < c.leaf_states[leaf]; ++s) mask[c.leaf_roots[leaf] + s] = !random.odds(4);
    if (std::none_of(mask.begin(), mask.end(), [](bool b) { return b; })) mask[c.leaf_roots[leaf]] = true;
    auto domain = terminal_dwa::scope::InitialStateDomain::from_mask(c.tokenizer.num_states(), mask);
    ASSERT_TRUE(domain);
    const lexer::StateList resets = c.tokenizer.deterministic_reset_states();
    // Flat or per-leaf ownership: the span's terminals are then its own or
    // shared with other leaves of its component.
    auto ownership = std::make_shared<const terminal_dwa::scope::BoundaryOwnership>(
        random.odds(2) ? *terminal_dwa::scope::BoundaryOwnership::flat(c.terminal_offsets, c.terminals())
                       : *terminal_dwa::scope::BoundaryOwnership::from_leaf_layout(
                             c.terminal_offsets, c.terminals(), c.leaf_owners, c.component_count));
    const std::uint32_t owner = (*ownership->terminal_owners)[c.terminal_offsets[leaf]];
    auto scope = terminal_dwa::scope::BoundaryAnalysisScope::create(
        std::move(*domain), std::vector<std::uint32_t>(resets.begin(), resets.end()), ownership, owner, true,
        c.follow_transparent);
    ASSERT_TRUE(scope);
    const grammar::GrammarDef grammar = grammar_of(c);
    BoundaryTerminalDwaInput input = boundary_harness::walk_input(c, vocab, *scope);
    input.flat_table = terminal_dwa::build_flat_transition_table(c.tokenizer);

    std::optional<BoundaryWalkOutput> prepared;
    std::string err;
    {
      testing::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
      ::testing::internal::CaptureStderr();
      prepared = build_boundary_terminal_dwa_with_prepared(boundary_harness::reading_env(input), nullptr, &span);
      err = ::testing::internal::GetCapturedStderr();
    }
    const std::optional<BoundaryWalkOutput> computed = build_boundary_terminal_dwa_with_prepared(input, nullptr, nullptr);
    std::optional<BoundaryWalkOutput> plain;
    {
      testing::ScopedEnv off("QUENLOR_BOUNDARY_FIRST_COMPLETION_REFINEMENT", "0");
      plain = build_boundary_terminal_dwa_with_prepared(boundary_harness::reading_env(input), nullptr, &span);
    }
    ASSERT_TRUE(prepared && computed && plain);
    selected += err.find("selected=true") != std::string::npos;
    const std::size_t line = err.find("[quenlor/profile][boundary_first_completion]");
    const std::size_t before = line == std::string::npos ? line : err.find(" before=", line);
    if (before != std::string::npos &&
        std::stoul(err.substr(err.find(" after=", before) + 7)) < std::stoul(err.substr(before + 8))) {
      ++merged;
    }
    for (const BoundaryWalkOutput* other : std::initializer_list<const BoundaryWalkOutput*>{&*computed, &*plain}) {
      const auto mismatch =
          terminal_dwa::terminal_dwa_equivalence::compare(local_copy(*prepared), local_copy(*other));
      EXPECT_FALSE(mismatch) << mismatch->display();
    }
  }
  EXPECT_GT(selected, 50);
  EXPECT_GT(merged, 15) << "refinements that group some states";
}

// A span that does not cover the vocabulary gives no refinement: the
// computed one serves, and the profile says the span was not selected.
TEST(BoundaryShardWalks, UncoveredSpanFallsBackToTheComputedRefinement) {
  boundary_harness::Random random(3);
  const Composition c = random.composition();
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}});
  const boundary_precomputed_completion::PreparedSourceSpan span = leaf_span(c, 0, {"a", "b"}, false);
  std::vector<bool> block(c.tokenizer.num_states(), false);
  for (std::uint32_t s = 0; s < c.leaf_states[0]; ++s) block[c.leaf_roots[0] + s] = true;
  auto domain = terminal_dwa::scope::InitialStateDomain::from_mask(c.tokenizer.num_states(), block);
  ASSERT_TRUE(domain);
  const lexer::StateList resets = c.tokenizer.deterministic_reset_states();
  auto ownership = std::make_shared<const terminal_dwa::scope::BoundaryOwnership>(
      *terminal_dwa::scope::BoundaryOwnership::from_leaf_layout(c.terminal_offsets, c.terminals(), c.leaf_owners,
                                                                c.component_count));
  auto scope = terminal_dwa::scope::BoundaryAnalysisScope::create(
      std::move(*domain), std::vector<std::uint32_t>(resets.begin(), resets.end()), ownership, c.leaf_owners[0],
      true, std::nullopt);
  ASSERT_TRUE(scope);
  const grammar::GrammarDef grammar = grammar_of(c);
  BoundaryTerminalDwaInput input;
  input.tokenizer = &c.tokenizer;
  input.vocab = &vocab;
  input.terminal_count = c.terminals();
  input.disallowed = &c.disallowed;
  input.scope = &*scope;
  input.flat_table = terminal_dwa::build_flat_transition_table(c.tokenizer);
  testing::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
  ::testing::internal::CaptureStderr();
  input.settings = BoundarySettings::read();
  const std::optional<BoundaryWalkOutput> out = build_boundary_terminal_dwa_with_prepared(input, nullptr, &span);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_NE(err.find("[quenlor/profile][boundary_precomputed_completion] component=" +
                     std::to_string(c.leaf_owners[0]) + " selected=false"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quenlor/profile][boundary_first_completion] component="), std::string::npos) << err;
}

// Every shortcut off in turn, tile sizes, the finite-context lexer, the
// prefix seeds, the serial and one-thread schedules: the same walks as the
// default run. Token liveness changes which tokens are tried, not what
// crossing pairs read as.
TEST(BoundaryShardWalks, SwitchVariantsGiveTheSameWalks) {
  // Same: identical walks. Bounded: the follow-aware liveness also reads
  // the extra adjacency, which the walk's DWA leaves for later, so without
  // it more tokens may read.
  enum class Expect { Same, Bounded };
  struct Variant {
    std::vector<std::pair<const char*, const char*>> env;
    Expect expect = Expect::Same;
    bool prepared = false;  // walk with the case's prepared spans
  };
  const std::vector<Variant> variants = {
      {{{"QUENLOR_DISABLE_MACRO_PARALLELISM", "1"}}},
      {{{"QUENLOR_BOUNDARY_DIRECT_FLAT_ARC", "0"}}},
      {{{"QUENLOR_BOUNDARY_SHARED_COMPILE_CONTEXT", "0"}}},
      {{{"QUENLOR_BOUNDARY_CUT_SUPPORT", "0"}}},
      {{{"QUENLOR_BOUNDARY_REUSE_TOKEN_INVENTORY", "0"}}},
      {{{"QUENLOR_BOUNDARY_BATCHED_TOKEN_SUPPORT", "0"}}},
      {{{"QUENLOR_BOUNDARY_QUERY_TERMINAL_SUPPORT", "0"}}},
      {{{"QUENLOR_BOUNDARY_QUERY_VIEW", "0"}}},
      {{{"QUENLOR_BOUNDARY_IDENTITY_REFINEMENT", "0"}}},
      {{{"QUENLOR_BOUNDARY_DIRECT_IDENTITY_ENTRY", "0"}}},
      {{{"QUENLOR_BOUNDARY_REUSE_NATIVE_MINIMUM", "0"}}},
      {{{"QUENLOR_BOUNDARY_BORROWED_QUERY", "0"}}},
      {{{"QUENLOR_BOUNDARY_FIRST_COMPLETION_REFINEMENT", "0"}}},
      {{{"QUENLOR_BOUNDARY_IDENTITY_TILES", ""}, {"QUENLOR_BOUNDARY_QUERY_TILE_SIZE", "1"}}},
      {{{"QUENLOR_BOUNDARY_IDENTITY_REFINEMENT", "0"}, {"QUENLOR_BOUNDARY_QUERY_TILE_SIZE", "1"}}},
      {{{"QUENLOR_BOUNDARY_IDENTITY_REFINEMENT", "0"}, {"QUENLOR_BOUNDARY_QUERY_TILE_SIZE", "4096"}}},
      {{{"QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER", ""}}},
      {{{"QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER", ""}, {"QUENLOR_BOUNDARY_FINITE_CONTEXT_FULL", ""}}},
      {{{"QUENLOR_DISABLE_BOUNDARY_PREFIX_SEEDS", ""}}},
      {{{"QUENLOR_BOUNDARY_TOKEN_LIVENESS", "0"}}, Expect::Bounded},
      {{{"QUENLOR_BOUNDARY_TOKEN_FOLLOWS", "0"}}, Expect::Bounded},
      {{}, Expect::Same, true},
      {{{"QUENLOR_DISABLE_MACRO_PARALLELISM", "1"}}, Expect::Same, true},
      {{{"QUENLOR_BOUNDARY_PRECOMPUTED_PREFIX_SEEDS", "0"}}, Expect::Same, true},
      {{{"QUENLOR_BOUNDARY_PREPARED_CUT", "0"}}, Expect::Same, true},
      {{{"QUENLOR_BOUNDARY_PRECOMPUTED_COMPLETION", "0"}}, Expect::Same, true},
      {{{"QUENLOR_BOUNDARY_UNIFORM_FIRST_PROOF", "0"}}, Expect::Same, true},
      {{{"QUENLOR_BOUNDARY_CUT_SUPPORT", "0"}}, Expect::Same, true},
      {{{"QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER", ""}, {"QUENLOR_BOUNDARY_FINITE_CONTEXT_FULL", ""}},
       Expect::Same,
       true},
  };
  boundary_harness::Random random(1190);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::unique_ptr<Case> k = random_case(random);
    const PreparedSpans spans = spans_of(*k, 11900 + round);
    const std::vector<BuiltBoundaryShardWalk> base = run(*k);
    {
      tbb::task_arena one(1);
      expect_same(base, one.execute([&] { return run(*k); }));
      expect_same(base, one.execute([&] { return run(*k, &spans); }));
    }
    for (const Variant& v : variants) {
      SCOPED_TRACE((v.env.empty() ? std::string("none") : v.env[0].first) + (v.env.size() > 1 ? " +" : "") +
                   (v.prepared ? " prepared" : ""));
      testing::ScopedEnvs env;
      for (const auto& [name, value] : v.env) env.set(name, value);
      const std::vector<BuiltBoundaryShardWalk> got = run(*k, v.prepared ? &spans : nullptr);
      switch (v.expect) {
        case Expect::Same:
          expect_same(base, got);
          break;
        case Expect::Bounded:
          check_walks(*k, got, false);
          break;
      }
    }
  }
}

// Every validation of the walks runs clean and says so.
TEST(BoundaryShardWalks, ValidationsRunClean) {
  const std::vector<const char*> names = {
      "QUENLOR_VALIDATE_BOUNDARY_DIRECT_FLAT_ARC", "QUENLOR_VALIDATE_BOUNDARY_CUT_SUPPORT",
      "QUENLOR_VALIDATE_BOUNDARY_TOKEN_LIVENESS", "QUENLOR_VALIDATE_BOUNDARY_TOKEN_INVENTORY",
      "QUENLOR_VALIDATE_BOUNDARY_QUERY_TILES", "QUENLOR_VALIDATE_BOUNDARY_PRECOMPUTED_PREFIX_SEEDS",
      "QUENLOR_VALIDATE_BOUNDARY_PREPARED_CUT", "QUENLOR_VALIDATE_BOUNDARY_UNIFORM_FIRST_PROOF",
      "QUENLOR_VALIDATE_BOUNDARY_DIRECT_IDENTITY", "QUENLOR_VALIDATE_BOUNDARY_NATIVE_MINIMUM",
      "QUENLOR_VALIDATE_BOUNDARY_CERTIFIED_ROOT_SUPPORT", "QUENLOR_VALIDATE_BOUNDARY_BORROWED_QUERY"};
  testing::ScopedEnvs env;
  for (const char* name : names) env.set(name, "");
  boundary_harness::Random random(1191);
  std::string err;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::unique_ptr<Case> k = random_case(random, round % 3 == 0 ? 300 : 0);
    const PreparedSpans spans = spans_of(*k, 11910 + round);
    ::testing::internal::CaptureStderr();
    const std::vector<BuiltBoundaryShardWalk> got = run(*k, round % 2 == 0 ? &spans : nullptr);
    err += ::testing::internal::GetCapturedStderr();
    check_walks(*k, got, true);
  }
  for (const char* line : {"[quenlor/validate][boundary_direct_flat_arc] exact=true cells=",
                           "[quenlor/validate][boundary_cut_support] component=",
                           "[quenlor/validate][boundary_token_liveness] component=",
                           "[quenlor/validate][boundary_query_tiles] component=",
                           "[quenlor/validate][boundary_prepared_cut] component=",
                           "[quenlor/validate][uniform_first_proof] exact=true before=",
                           "[quenlor/validate][boundary_direct_identity] exact_graph=true exact_maps=true tokens=",
                           "[quenlor/validate][native_root_support] exact_full_weight=true states=",
                           "[quenlor/validate][reuse_native_minimum] exact_graph=true tokens=",
                           "[quenlor/validate][borrowed_query] exact_graph=true exact_maps=true tokens="}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

// With profiling on every stage says what it did, in its own line.
TEST(BoundaryShardWalks, ProfileLines) {
  testing::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
  struct Lines {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<const char*> lines;
  };
  const std::vector<Lines> cases = {
      {{},
       {"[quenlor/profile][boundary_direct_flat_arc] selected=true",
        "[quenlor/profile][boundary_support_transition_setup] states=",
        "[quenlor/profile][boundary_component_lane] component=",
        "[quenlor/profile][boundary_prefix_seed_support] component=",
        "[quenlor/profile][boundary_cut_support] component=", "cut=true before=", "byte_prefixes=0",
        "[quenlor/profile][boundary_token_inventory] component=",
        "[quenlor/profile][boundary_first_completion] component="}},
      {{{"QUENLOR_BOUNDARY_CUT_SUPPORT", "0"}}, {"[quenlor/profile][boundary_token_liveness] component=", "cut=false"}},
      {{{"QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER", ""}},
       {"[quenlor/profile][boundary_finite_context] component=", "completion_only=true",
        "profile=Profile { source_states: "}},
      {{{"QUENLOR_BOUNDARY_FINITE_CONTEXT_LEXER", ""}, {"QUENLOR_BOUNDARY_FINITE_CONTEXT_FULL", ""}},
       {"completion_only=false"}},
      {{{"QUENLOR_DISABLE_MACRO_PARALLELISM", "1"}}, {"boundary_walk_component_pipelines"}},
  };
  for (const Lines& c : cases) {
    testing::ScopedEnvs env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    std::string err;
    boundary_harness::Random rounds(1192);
    for (int round = 0; round < 12; ++round) {
      const auto k = random_case(rounds);
      ::testing::internal::CaptureStderr();
      (void)run(*k);
      err += ::testing::internal::GetCapturedStderr();
    }
    for (const char* line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

// Past 65,536 states the direct flat table is refused and the ordinary one
// serves the walks.
TEST(BoundaryShardWalks, LargeTokenizerTakesTheOrdinaryTable) {
  boundary_harness::Random random(1193);
  Case k{random.composition(65600), random.vocabulary(), {}, {}, {}, {}, false, {}};
  ASSERT_GT(k.c.tokenizer.num_states(), 65536u);
  k.grammar = grammar_of(k.c);
  k.c.extra_adjacency.clear();
  k.offsets = k.c.leaf_roots;
  k.counts = k.c.leaf_states;
  BoundaryShardLinkInputs& link = k.link;
  link.tokenizer = &k.c.tokenizer;
  link.vocab = &k.vocab;
  link.grammar = &k.grammar;
  link.disallowed = &k.c.disallowed;
  link.terminal_offsets = k.c.terminal_offsets;
  link.component_state_offsets = k.offsets;
  link.component_state_counts = k.counts;
  testing::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
  ::testing::internal::CaptureStderr();
  const std::vector<BuiltBoundaryShardWalk> walks = run(k);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quenlor/profile][boundary_direct_flat_arc] selected=false"), std::string::npos);
  for (std::size_t i = 1; i < walks.size(); ++i) EXPECT_LT(walks[i - 1].start_component, walks[i].start_component);
}

using test_support::violation_text;

TEST(BoundaryShardWalks, InvariantStops) {
  boundary_harness::Random random(7);
  std::unique_ptr<Case> k;
  do {
    k = random_case(random);
  } while (k->link.plans || k->counts.size() != 3);
  BoundaryShardLinkInputs link = k->link;
  link.candidate_token_sets = nullptr;
  const std::vector<std::uint32_t> none;
  link.leaf_owners = std::span<const std::uint32_t>(none);
  EXPECT_EQ(violation_text([&] { (void)build_boundary_shard_walks_with_support(link, nullptr, nullptr, BoundarySettings{}); }),
            "checked boundary link layout must define complete terminal ownership");

  link.leaf_owners.reset();
  std::vector<std::optional<std::vector<std::uint32_t>>> short_sets(2);
  link.candidate_token_sets = &short_sets;
  EXPECT_EQ(violation_text([&] { (void)build_boundary_shard_walks_with_support(link, nullptr, nullptr, BoundarySettings{}); }),
            "boundary candidate sets must cover every planned start component");

  std::vector<std::optional<std::vector<std::uint32_t>>> outside(3);
  outside[1] = std::vector<std::uint32_t>{k->vocab.max_token_id() + 1};
  link.candidate_token_sets = &outside;
  EXPECT_EQ(violation_text([&] { (void)build_boundary_shard_walks_with_support(link, nullptr, nullptr, BoundarySettings{}); }),
            "boundary candidate summary contains token IDs outside vocabulary");

  // Leaf owners [0, 0, 2] make three components: component 2 may start a
  // walk; with [0, 0, 1] there is no component 2.
  link.candidate_token_sets = nullptr;
  const std::vector<bool> block = k->c.block(2);
  link.plans = std::vector<BoundaryShardWalkPlan>{{std::vector<std::uint8_t>(block.begin(), block.end()), 2, 2, true}};
  const std::vector<std::uint32_t> skip_one = {0, 0, 2};
  link.leaf_owners = std::span<const std::uint32_t>(skip_one);
  EXPECT_EQ(violation_text([&] { (void)build_boundary_shard_walks_with_support(link, nullptr, nullptr, BoundarySettings{}); }), "");
  const std::vector<std::uint32_t> dense = {0, 0, 1};
  link.leaf_owners = std::span<const std::uint32_t>(dense);
  EXPECT_EQ(violation_text([&] { (void)build_boundary_shard_walks_with_support(link, nullptr, nullptr, BoundarySettings{}); }),
            "boundary walk scope must agree with the checked merged layout");

  // No plans, no walks.
  link.plans = std::vector<BoundaryShardWalkPlan>{};
  EXPECT_TRUE(build_boundary_shard_walks_with_support(link, nullptr, nullptr, BoundarySettings{}).empty());
}

TEST(BoundaryShardWalks, DumpsInputsAndOutputs) {
  boundary_harness::Random random(11);
  std::unique_ptr<Case> k;
  std::vector<BuiltBoundaryShardWalk> walks;
  do {
    k = random_case(random);
    walks = run(*k);
  } while (walks.empty());
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quenlor-bw-dump-" + std::to_string(::getpid())) / "nested";
  std::filesystem::remove_all(dir.parent_path());
  {
    testing::ScopedEnv dump("QUENLOR_DUMP_BOUNDARY_INPUTS", dir.string());
    expect_same(walks, run(*k));
  }
  const std::uint32_t s = walks[0].start_component;
  auto read = [&](const std::string& name) { return test_support::read_file((dir / name).string()); };
  const std::string json = read("component-" + std::to_string(s) + ".json");
  std::size_t at = 0;
  for (const char* key : {"start_component", "crossing_owner", "require_crossing", "raw_states", "num_terminals",
                          "owners", "initial_raw_states", "reset_states", "original_vocab", "filtered_vocab",
                          "ignore_terminal", "follow_transparent", "extra_adjacency", "disallowed", "rules",
                          "terminal_names", "nonterminal_names"}) {
    const std::size_t next = json.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in " << json;
    at = next;
  }
  EXPECT_EQ(json.front(), '{');
  EXPECT_NE(json.find(R"("terminal_names":{"0":"T\"0\""})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("rules":[[0,[[0,0],[1,1]]]])"), std::string::npos) << json;
  const std::string wire = read("component-" + std::to_string(s) + "-tokenizer.bin");
  const auto loaded =
      lexer::from_fast_bytes(std::span(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*terminal_dwa::build_flat_transition_table(*loaded),
            *terminal_dwa::build_flat_transition_table(k->c.tokenizer));
  // The terminal file opens with the walk's automaton.
  const std::string terminal = read("component-" + std::to_string(s) + "-terminal.bin");
  base::RecordReader reader(std::span(reinterpret_cast<const std::uint8_t*>(terminal.data()), terminal.size()));
  const auto dwa = weighted_automata::read_dwa_record(reader);
  ASSERT_TRUE(dwa) << dwa.error();
  EXPECT_EQ(dwa->start_state, walks[0].output.dwa.start_state);
  EXPECT_EQ(dwa->states.size(), walks[0].output.dwa.states.size());
  EXPECT_GT(reader.remaining(), 0u);  // the two id maps follow
  EXPECT_FALSE(read("component-" + std::to_string(s) + "-expressions.bin").empty());

  // A directory under a regular file cannot be made.
  const std::filesystem::path file = dir / "plain";
  std::ofstream(file) << "x";
  testing::ScopedEnv dump("QUENLOR_DUMP_BOUNDARY_INPUTS", (file / "sub").string());
  EXPECT_EQ(violation_text([&] { (void)run(*k); }), "create boundary input diagnostics");
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace quenlor::compiler::boundary_walk

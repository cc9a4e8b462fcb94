// The finite observation of hand-built composition trees: template-parser
// leaves over plain tokenizers and over tokenizers with a unit repeat,
// repeat intersections or residual runtimes.
#include "runtime/static_observation/static_observation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_observation {
namespace {

using lexer::DFA;
using lexer::Expr;
using lexer::Tokenizer;
using base::U8Set;

Tokenizer shell(std::uint32_t states, std::uint32_t terminals = 2) {
  DFA dfa(states);
  dfa.ensure_group_capacity(terminals);
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

Tokenizer unit_repeat(std::uint64_t max) {
  Tokenizer t = shell(2);
  EXPECT_TRUE(t.install_virtual_unit_repeat_component(U8Set::from_bytes("a"), 0, max, 1));
  return t;
}

Tokenizer repeat_intersection() {
  Tokenizer t = shell(1);
  EXPECT_TRUE(t.install_virtual_binary_repeat_intersection_component(
      *lexer::virtual_large_bounded_repeat_descriptor(Expr::repeat(Expr::u8seq("ab"), 0, 5000)), 1));
  return t;
}

Tokenizer residual() {
  using namespace lexer::testing;
  Tokenizer t = shell(1);
  EXPECT_TRUE(t.install_virtual_residual_components({{xy_code(1, 40, parity()), 1}}));
  return t;
}

std::shared_ptr<const Constraint> leaf(Tokenizer tokenizer) {
  auto parser = std::make_shared<TemplateParser>();
  parser->state_count = 3;
  parser->terminal_count = 2;
  auto constraint = std::make_shared<Constraint>();
  constraint->template_parser = std::move(parser);
  constraint->tokenizer = std::make_shared<const Tokenizer>(std::move(tokenizer));
  return constraint;
}

std::vector<const Constraint*> raw(const std::vector<std::shared_ptr<const Constraint>>& leaves) {
  std::vector<const Constraint*> out;
  for (const auto& l : leaves) out.push_back(l.get());
  return out;
}

// A composition of `leaves` (the first the parent of the others) whose
// TSIDs and physical image are the observation's keys, as the boundary
// install leaves them, over tokens of `longest` bytes.
Constraint composed(const std::vector<std::shared_ptr<const Constraint>>& leaves, std::uint64_t horizon,
                    std::size_t longest = 1) {
  Constraint out;
  StaticDynamicOverlayMetadata overlay;
  std::uint32_t terminals = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    SegmentedParserComponent component;
    component.constraint = leaves[i];
    component.terminal_offset = terminals;
    terminals += 2;
    overlay.segmented_parser_components.push_back(std::move(component));
    if (i > 0) overlay.segmented_parser_links.push_back({0, 1, static_cast<std::uint32_t>(i), 0, 1, false});
  }
  overlay.segmented_mask_authoritative = true;
  auto parser = std::make_shared<TemplateParser>();
  parser->terminal_count = terminals;
  out.template_parser = std::move(parser);
  out.composition.static_dynamic_overlay = std::move(overlay);
  out.token_bytes = std::make_shared<const vocab::VocabEntries>(
      std::vector<std::pair<vocab::TokenId, std::string>>{{0, "a"}, {1, std::string(longest, 'a')}});

  auto observation = RecursiveStaticObservation::prepare(raw(leaves), horizon);
  EXPECT_TRUE(observation) << (observation ? "" : observation.error());
  if (!observation) return out;
  // The physical states' TSIDs are their keys; the TSID groups are the
  // identity over every key, projected states included.
  auto image = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    for (std::uint32_t j = 0; j < leaves[i]->tokenizer->num_states(); ++j) {
      image->push_back({observation->leaf_key(i, *leaves[i], j).value_or(0xFFFFFFFF)});
      out.static_tables.state_to_internal_tsid.push_back(image->back().front());
    }
  }
  auto tables = std::make_shared<static_mask::StaticMaskTables>();
  for (std::uint32_t key = 0; key < observation->leaf_offsets.back(); ++key) {
    tables->internal_tsid_to_states.push_back({key});
  }
  out.static_tables.static_mask_tables = std::move(tables);
  out.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get_or_init(
      [&] { return std::shared_ptr<const std::vector<std::vector<std::uint32_t>>>(std::move(image)); });
  out.composition.static_dynamic_overlay->recursive_static_observation =
      std::make_shared<const RecursiveStaticObservation>(std::move(*observation));
  return out;
}

// The TSIDs the boundary masks read for a scoped tokenizer state.
std::optional<std::vector<std::uint32_t>> tsids(const Constraint& c, std::uint32_t scoped) {
  auto found = static_mask::runtime_internal_tsids_for_tokenizer_state(c, scoped);
  if (!found) return std::nullopt;
  return std::vector<std::uint32_t>(found->begin(), found->end());
}

const RecursiveStaticObservation& observation_of(const Constraint& c) {
  return *c.composition.static_dynamic_overlay->recursive_static_observation;
}

std::string validated(const Constraint& c) {
  auto done = observation_of(c).validate(c);
  return done ? "ok" : done.error();
}

std::vector<std::uint8_t> saved(const RecursiveStaticObservation& o) {
  std::vector<std::uint8_t> bytes;
  base::RecordWriter writer(bytes);
  o.write_record(writer);
  return bytes;
}

// The composition with its observation replaced by one read from `bytes`
// (an empty run-time cell, as after a load).
std::string validated_after_load(Constraint c, const std::vector<std::uint8_t>& bytes) {
  base::RecordReader reader(bytes);
  auto loaded = RecursiveStaticObservation::read_record(reader);
  if (!loaded) return "read: " + loaded.error();
  EXPECT_EQ(loaded->runtime.get(), nullptr);
  c.composition.static_dynamic_overlay->recursive_static_observation = std::make_shared<const RecursiveStaticObservation>(*loaded);
  return validated(c);
}

TEST(RecursiveStaticObservation, PlainLeavesKeyTheirOwnStates) {
  const std::vector leaves = {leaf(shell(4)), leaf(shell(2))};
  const Constraint c = composed(leaves, 0);
  const RecursiveStaticObservation& o = observation_of(c);
  EXPECT_EQ(o.leaf_offsets, (std::vector<std::uint32_t>{1, 5, 7}));
  EXPECT_EQ(o.fingerprints, (std::vector<std::optional<Digest>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(o.horizon, 1u) << "a horizon of 0 is stored as 1";
  EXPECT_EQ(validated(c), "ok");
  // Scoped states 0..3 are leaf 0's, 4..5 leaf 1's; 6 is past every leaf.
  // A state's key is its TSID.
  for (std::uint32_t s = 0; s < 6; ++s) {
    EXPECT_EQ(c.static_exclusion_state(s), s + 1) << s;
    EXPECT_EQ(tsids(c, s), std::vector<std::uint32_t>{s + 1}) << s;
  }
  EXPECT_EQ(c.static_exclusion_state(6), std::nullopt);
  EXPECT_EQ(tsids(c, 6), std::nullopt);
  EXPECT_EQ(o.leaf_key(0, *leaves[0], 4), std::nullopt) << "past the leaf's states";
  EXPECT_EQ(o.leaf_key(2, *leaves[0], 0), std::nullopt) << "no such leaf";
  // Without an observation a state is its own exclusion coordinate.
  Constraint bare = c;
  bare.composition.static_dynamic_overlay->recursive_static_observation = nullptr;
  EXPECT_EQ(bare.static_exclusion_state(6), 6u);
  // Its TSIDs are then the physical image's.
  for (std::uint32_t s = 0; s < 6; ++s) EXPECT_EQ(tsids(bare, s), std::vector<std::uint32_t>{s + 1}) << s;
  EXPECT_EQ(tsids(bare, 6), std::nullopt);
}

struct VirtualCase {
  const char* name;
  std::function<Tokenizer()> tokenizer;
  std::size_t tag;  // Projection index
};

TEST(RecursiveStaticObservation, VirtualLeavesPrepareAndValidateAlike) {
  const VirtualCase cases[] = {
      {"unit repeat", [] { return unit_repeat(300); }, 0},
      {"repeat intersection", repeat_intersection, 1},
      {"residual", residual, 2},
  };
  for (const VirtualCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector leaves = {leaf(shell(3)), leaf(k.tokenizer()), leaf(shell(2))};
    const Constraint c = composed(leaves, 6, 6);
    const RecursiveStaticObservation& o = observation_of(c);
    ASSERT_EQ(o.fingerprints.size(), 3u);
    EXPECT_FALSE(o.fingerprints[0]);
    ASSERT_TRUE(o.fingerprints[1]);
    EXPECT_FALSE(o.fingerprints[2]);
    const LeafObservation& observed = *(*o.runtime.get())[1];
    EXPECT_EQ(observed.projection.index(), k.tag);
    EXPECT_EQ(observed.physical_states, leaves[1]->tokenizer->num_states());
    EXPECT_EQ(o.leaf_offsets[2] - o.leaf_offsets[1], observed.tokenizer.num_states());
    EXPECT_EQ(validated(c), "ok");

    // A load rebuilds the same projection: equal fingerprints, equal keys.
    const std::vector<std::uint8_t> bytes = saved(o);
    base::RecordReader reader(bytes);
    auto loaded = RecursiveStaticObservation::read_record(reader);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->leaf_key(1, *leaves[1], 0), std::nullopt) << "no keys before validation";
    Constraint reloaded = c;
    auto shared = std::make_shared<const RecursiveStaticObservation>(std::move(*loaded));
    reloaded.composition.static_dynamic_overlay->recursive_static_observation = shared;
    ASSERT_EQ(validated(reloaded), "ok");
    ASSERT_NE(shared->runtime.get(), nullptr);

    // Virtual states reached by bytes (from every physical state) key the
    // projected state that behaves as they do, inside the leaf's range, in
    // both observations.
    Constraint bare = c;
    bare.composition.static_dynamic_overlay->recursive_static_observation = nullptr;
    const Tokenizer& full = *leaves[1]->tokenizer;
    std::size_t virtual_states = 0;
    for (std::uint32_t from = 0; from < full.num_states(); ++from) {
      for (const std::string& word : lexer::testing::all_strings("abxyz", 4)) {
        std::optional<std::uint32_t> state = from;
        for (const char ch : word) state = state ? full.step(*state, static_cast<std::uint8_t>(ch)) : std::nullopt;
        if (!state || *state < full.num_states()) continue;
        ++virtual_states;
        const std::optional<std::uint32_t> key = o.leaf_key(1, *leaves[1], *state);
        ASSERT_TRUE(key) << word;
        EXPECT_EQ(shared->leaf_key(1, *leaves[1], *state), key) << word;
        ASSERT_GE(*key, o.leaf_offsets[1]);
        ASSERT_LT(*key, o.leaf_offsets[2]);
        const std::uint32_t projected = *key - o.leaf_offsets[1];
        EXPECT_EQ(full.state_finalizers(*state), observed.tokenizer.state_finalizers(projected)) << word;
        // Its scoped virtual state has that key as its exclusion state.
        const std::optional<std::uint32_t> scoped = c.recursive_tokenizer_scoped_state(1, *state);
        ASSERT_TRUE(scoped) << word;
        EXPECT_EQ(c.static_exclusion_state(*scoped), key) << word;
        EXPECT_EQ(tsids(c, *scoped), std::vector<std::uint32_t>{*key}) << word;
        // Without the observation a virtual scoped state has no TSID.
        EXPECT_EQ(tsids(bare, *scoped), std::nullopt) << word;
      }
    }
    EXPECT_GT(virtual_states, 0u);
  }
}

TEST(RecursiveStaticObservation, Horizons) {
  const std::vector virtual_leaves = {leaf(shell(2)), leaf(unit_repeat(3))};
  const std::vector plain_leaves = {leaf(shell(2)), leaf(shell(3))};
  // A horizon of 0 is stored as 1; stored as 0 it is refused.
  const Constraint zero = composed(virtual_leaves, 0);
  EXPECT_EQ(observation_of(zero).horizon, 1u);
  EXPECT_EQ(validated(zero), "ok");
  std::vector<std::uint8_t> bytes = saved(observation_of(zero));
  bytes[24] = 0;  // horizon, after the three offsets (20 bytes) and the version
  EXPECT_EQ(validated_after_load(zero, bytes), "invalid or insufficient static observation vocabulary horizon");
  EXPECT_EQ(validated(composed(virtual_leaves, 0, 2)), "invalid or insufficient static observation vocabulary horizon");
  EXPECT_EQ(validated(composed(virtual_leaves, 3, 4)), "invalid or insufficient static observation vocabulary horizon")
      << "below the longest token";
  EXPECT_EQ(validated(composed(virtual_leaves, 4, 4)), "ok");
  EXPECT_EQ(validated(composed(virtual_leaves, 0x100000)), "ok");
  auto over = RecursiveStaticObservation::prepare(raw(virtual_leaves), 0x100001);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "static observation horizon exceeds its representation budget");
  // Only a leaf with virtual runtimes is bounded by it at prepare time; the
  // stored horizon is refused by validation all the same.
  auto plain = RecursiveStaticObservation::prepare(raw(plain_leaves), 0x100001);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->horizon, 0x100001u);
  EXPECT_EQ(RecursiveStaticObservation::prepare(raw(plain_leaves), 0x100000000ull).error(),
            "finite observation horizon overflow");
  Constraint c = composed(plain_leaves, 1);
  c.composition.static_dynamic_overlay->recursive_static_observation =
      std::make_shared<const RecursiveStaticObservation>(std::move(*plain));
  EXPECT_EQ(validated(c), "invalid or insufficient static observation vocabulary horizon");
}

TEST(RecursiveStaticObservation, StoredFormAndFlippedFingerprint) {
  const std::vector leaves = {leaf(shell(2)), leaf(unit_repeat(20))};
  const Constraint c = composed(leaves, 4, 4);
  const std::vector<std::uint8_t> bytes = saved(observation_of(c));
  // offsets (8 + 3 * 4), version, horizon, fingerprints (8 + 1 + 1 + 32).
  ASSERT_EQ(bytes.size(), 20u + 4 + 4 + 8 + 1 + 33);
  EXPECT_EQ(validated_after_load(c, bytes), "ok");
  std::vector<std::uint8_t> flipped = bytes;
  flipped[bytes.size() - 7] ^= 0x01;
  EXPECT_EQ(validated_after_load(c, flipped),
            "saved static observation transport differs from its exact finite reconstruction");
  // A changed offset is caught by the same reconstruction.
  std::vector<std::uint8_t> moved = bytes;
  moved[16] ^= 0x01;
  EXPECT_EQ(validated_after_load(c, moved),
            "saved static observation transport differs from its exact finite reconstruction");
  std::vector<std::uint8_t> bad_flag = bytes;
  bad_flag[bytes.size() - 34] = 2;
  EXPECT_EQ(validated_after_load(c, bad_flag), "read: invalid static observation fingerprint flag");
  for (std::size_t cut : {std::size_t{0}, std::size_t{12}, bytes.size() - 1}) {
    EXPECT_EQ(validated_after_load(c, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut)),
              std::string("read: ") + base::RecordReader::UNEXPECTED_END)
        << cut;
  }

  std::vector<std::uint8_t> legacy;
  base::RecordWriter(legacy).u32s(std::vector<std::uint32_t>{1, 3, 9});
  base::RecordReader reader(legacy);
  auto old = LegacyRecursiveStaticObservation::read_record(reader);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->values, (std::vector<std::uint32_t>{1, 3, 9}));
  base::RecordReader short_reader(std::span<const std::uint8_t>(legacy.data(), 7));
  EXPECT_FALSE(LegacyRecursiveStaticObservation::read_record(short_reader));
}

TEST(RecursiveStaticObservation, ValidationChecks) {
  const std::vector leaves = {leaf(shell(2)), leaf(unit_repeat(5))};
  const Constraint good = composed(leaves, 2, 2);
  ASSERT_EQ(validated(good), "ok");
  using Image = std::vector<std::vector<std::uint32_t>>;
  const auto set_image = [](Constraint& c, std::shared_ptr<const Image> image) {
    c.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids = {};
    c.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get_or_init([&] { return image; });
  };
  const auto with_observation = [](Constraint& c, const std::function<void(RecursiveStaticObservation&)>& edit) {
    RecursiveStaticObservation copy = observation_of(c);
    edit(copy);
    c.composition.static_dynamic_overlay->recursive_static_observation =
        std::make_shared<const RecursiveStaticObservation>(std::move(copy));
  };
  using Groups = std::vector<std::vector<std::uint32_t>>;
  const auto edit_groups = [](Constraint& c, const std::function<void(Groups&)>& edit) {
    auto tables = std::make_shared<static_mask::StaticMaskTables>(*c.static_tables.static_mask_tables);
    edit(tables->internal_tsid_to_states);
    c.static_tables.static_mask_tables = std::move(tables);
  };
  const Image& image = **good.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get();
  struct Case {
    const char* expected;
    std::function<void(Constraint&)> edit;
  };
  const Case cases[] = {
      {"projected static observations require a recursive parser",
       [](Constraint& c) { c.composition.static_dynamic_overlay->segmented_parser_links.clear(); }},
      {"invalid or insufficient static observation vocabulary horizon",
       [&](Constraint& c) { with_observation(c, [](RecursiveStaticObservation& o) { o.version = 2; }); }},
      {"invalid recursive static observation leaf inventory",
       [&](Constraint& c) { with_observation(c, [](RecursiveStaticObservation& o) { o.fingerprints.pop_back(); }); }},
      {"invalid recursive static observation leaf inventory",
       [&](Constraint& c) { with_observation(c, [](RecursiveStaticObservation& o) { o.leaf_offsets[0] = 0; }); }},
      {"recursive static observation is not a finite contiguous coordinate",
       [&](Constraint& c) {
         // The virtual leaf's projection dropped: its own lexer is not finite.
         with_observation(c, [](RecursiveStaticObservation& o) {
           LeafObservations kept = *o.runtime.get();
           kept[1] = nullptr;
           o.runtime = {};
           o.runtime.get_or_init([&] { return kept; });
         });
       }},
      {"missing finite observation runtime",
       [&](Constraint& c) {
         with_observation(c, [](RecursiveStaticObservation& o) {
           LeafObservations kept = *o.runtime.get();
           kept.pop_back();
           o.runtime = {};
           o.runtime.get_or_init([&] { return kept; });
         });
       }},
      {"recursive static observation size disagrees with its component",
       [&](Constraint& c) { with_observation(c, [](RecursiveStaticObservation& o) { o.leaf_offsets[1] += 1; }); }},
      {"recursive static observation size disagrees with its component",
       [&](Constraint& c) { with_observation(c, [](RecursiveStaticObservation& o) { o.leaf_offsets[2] += 1; }); }},
      {"projected static observation differs from coordinator TSID domain",
       [&](Constraint& c) { edit_groups(c, [](Groups& g) { g.pop_back(); }); }},
      {"projected static observation requires the exact identity exclusion coordinate",
       [&](Constraint& c) { edit_groups(c, [](Groups& g) { std::swap(g[1], g[2]); }); }},
      {"projected static observation requires the exact identity exclusion coordinate",
       [&](Constraint& c) { edit_groups(c, [](Groups& g) { g[3].push_back(4); }); }},
      // Without stored groups they are the physical states' TSIDs inverted,
      // which miss the keys of the projected states no physical one reaches.
      {"projected static observation differs from coordinator TSID domain",
       [](Constraint& c) { c.static_tables.static_mask_tables = nullptr; }},
      {"projected static observation has no physical runtime image",
       [](Constraint& c) { c.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids = {}; }},
      {"projected static observation physical image has the wrong length",
       [&](Constraint& c) {
         Image shorter(image.begin(), image.end() - 1);
         set_image(c, std::make_shared<const Image>(std::move(shorter)));
       }},
      {"projected static observation physical image is inconsistent",
       [&](Constraint& c) {
         Image wrong = image;
         wrong[0].push_back(wrong[0][0]);
         set_image(c, std::make_shared<const Image>(std::move(wrong)));
       }},
  };
  for (const Case& k : cases) {
    Constraint c = good;
    k.edit(c);
    EXPECT_EQ(validated(c), k.expected);
  }
}

TEST(RecursiveStaticObservation, FingerprintWorkBudget) {
  // About 50 hashed bytes per projected state: 700,000 states fit the
  // representation budget but not the fingerprint's.
  const std::vector leaves = {leaf(unit_repeat(700'000))};
  auto refused = RecursiveStaticObservation::prepare(raw(leaves), 0x100000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "static observation fingerprint exceeds its work budget");
}

}  // namespace
}  // namespace quenlor::runtime::static_observation

// Composed constraints through save and load: the arrangement of their
// components comes back whole, hostile arrangements are refused with their
// texts, and the boundary automata are checked against their domains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/boundary/candidates/trigger.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/unlinked.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/composition/composition_validation.h"
#include "runtime/constraint/constraint.h"
#include "runtime/load/constraint_load.h"
#include "runtime/load/segmented_restore.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/save/constraint_save.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/static_observation/static_observation.h"

namespace quenlor::composed_save_test {
namespace {

using runtime::Constraint;
using Bytes = std::vector<std::uint8_t>;

using test_support::vocab_of;

const std::vector<std::string> kTokens = {"a", "b", "ab", "c", "abc", "x"};

Constraint composed(bool install, Optimization child_road = Optimization::Auto) {
  const Vocab vocab = vocab_of(kTokens);
  Expected<Constraint, std::string> out = test_support::compose_lark(
      "start: G \"c\" | \"x\" G \"c\"\nG: @token(90)", {{"G", "start: A \"b\"\nA: /a+/"}}, vocab, child_road, install);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? std::move(*out) : Constraint();
}

std::string load_error(Bytes bytes) {
  Result<Constraint> loaded = runtime::load::load_with_vocab_policy(std::move(bytes), nullptr);
  return loaded ? "ok" : loaded.error().display();
}

// The offset of the segmented field's option tag: the first nested body's
// magic, behind its length, the component count and the variant.
std::size_t segmented_tag_at(const Bytes& body) {
  const char* magic = "QNLCONS";
  const auto at = std::search(body.begin() + 8, body.end(), magic, magic + 7);
  EXPECT_NE(at, body.end());
  return static_cast<std::size_t>(at - body.begin()) - 8 - 8 - 4 - 1;
}

TEST(ComposedSave, ArrangementsComeBackWhole) {
  for (const bool install : {false, true}) {
    SCOPED_TRACE(install);
    const Constraint c = composed(install);
    ASSERT_TRUE(c.composition.static_dynamic_overlay);
    const Bytes saved = runtime::save::save(c);
    Result<Constraint> loaded = runtime::load::load_with_vocab_policy(saved, nullptr);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(runtime::save::save(*loaded), saved);
    const runtime::StaticDynamicOverlayMetadata& a = *c.composition.static_dynamic_overlay;
    const runtime::StaticDynamicOverlayMetadata& b = *loaded->composition.static_dynamic_overlay;
    EXPECT_EQ(a.terminal_offsets, b.terminal_offsets);
    EXPECT_EQ(a.tokenizer_state_offsets, b.tokenizer_state_offsets);
    ASSERT_EQ(a.segmented_parser_components.size(), b.segmented_parser_components.size());
    for (std::size_t k = 0; k < a.segmented_parser_components.size(); ++k) {
      EXPECT_EQ(a.segmented_parser_components[k].terminal_offset, b.segmented_parser_components[k].terminal_offset);
      EXPECT_EQ(a.segmented_parser_components[k].tokenizer_state_offset,
                b.segmented_parser_components[k].tokenizer_state_offset);
    }
    ASSERT_EQ(a.segmented_boundary_shards.size(), b.segmented_boundary_shards.size());
    for (std::size_t k = 0; k < a.segmented_boundary_shards.size(); ++k) {
      EXPECT_EQ(a.segmented_boundary_shards[k].backend.index(), b.segmented_boundary_shards[k].backend.index());
      EXPECT_EQ(a.segmented_boundary_shards[k].accepts_empty_stack, b.segmented_boundary_shards[k].accepts_empty_stack);
    }
    EXPECT_EQ(a.segmented_parser_links.size(), b.segmented_parser_links.size());
    EXPECT_EQ(loaded->uses_compact_segmented_parser_runtime(), c.uses_compact_segmented_parser_runtime());
    EXPECT_EQ(runtime::uses_scoped_state_coordinate(*loaded), runtime::uses_scoped_state_coordinate(c));
    EXPECT_EQ(b.recursive_static_observation != nullptr, a.recursive_static_observation != nullptr);
    ASSERT_NE(b.recursive_tokenizer_internal_tsids.get(), nullptr);
  }
}

TEST(ComposedSave, CandidateTokensComeBackSortedAndUnique) {
  Constraint c = composed(true);
  runtime::StaticDynamicOverlayMetadata& overlay = *c.composition.static_dynamic_overlay;
  ASSERT_FALSE(overlay.segmented_boundary_shards.empty());
  overlay.segmented_boundary_shards[0].candidate_tokens =
      std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{5, 3, 5});
  c.saved.serialized_artifact_cache.reset();
  Result<Constraint> loaded = runtime::load::load_with_vocab_policy(runtime::save::save(c), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& shard = loaded->composition.static_dynamic_overlay->segmented_boundary_shards[0];
  ASSERT_NE(shard.candidate_tokens, nullptr);
  EXPECT_EQ(*shard.candidate_tokens, (std::vector<std::uint32_t>{3, 5}));
  const auto& attached = loaded->composition.static_dynamic_overlay->segmented_parser_components[shard.start_component].boundary;
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->candidate_tokens, shard.candidate_tokens);
}

TEST(ComposedSave, HostileArrangementsAreRefused) {
  const Constraint linked_constraint = composed(false);
  const Bytes linked = runtime::save::save(linked_constraint);
  const std::size_t tag = segmented_tag_at(linked);
  ASSERT_EQ(linked[tag], 1);
  const auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes out = linked;
    out[at] = value;
    return out;
  };
  EXPECT_EQ(load_error(with(tag + 1, 4)),
            "Serialization error: invalid value: integer `4`, expected variant index 0 <= i < 4");
  // One component fewer than the record names: the reader runs out.
  EXPECT_EQ(load_error(with(tag + 5, 9)), "Serialization error: unexpected end of input");

  // Variant 2 is read and never restored; the constraint is left as it was.
  Constraint untouched = composed(false);
  runtime::save::SegmentedRuntimeRecord legacy;
  legacy.variant = runtime::save::SegmentedRuntimeRecord::Variant::LegacyObservation;
  legacy.recursive.emplace();
  std::optional<Error> refused = runtime::load::restore_segmented_runtime(untouched, std::move(legacy), {}, 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->display(),
            "Serialization error: experimental projected artifact lacks a full-vocabulary observation contract; "
            "rebuild it");
  EXPECT_EQ(untouched.composition.static_dynamic_overlay->segmented_parser_components.size(), 2u);
}

TEST(ComposedSave, FlatArrangementsTakeTheV24Form) {
  // An overlay that does not run as one segmented parser (here: not
  // mask-authoritative) is written in the flat form, whose restore checks
  // the per-state projections against the outer parser.
  Constraint base = composed(false);
  base.composition.static_dynamic_overlay->segmented_mask_authoritative = false;
  base.saved.serialized_artifact_cache.reset();
  ASSERT_FALSE(base.uses_compact_segmented_parser_runtime());
  const std::uint32_t outer_states = base.template_parser->state_count;
  const auto saved_with = [&](const std::function<void(runtime::StaticDynamicOverlayMetadata&)>& edit) {
    Constraint c = base;
    edit(*c.composition.static_dynamic_overlay);
    return runtime::save::save(c);
  };
  const Bytes flat = saved_with([](auto&) {});
  const char* magic = "QNLCONS";
  const auto body = std::search(flat.begin() + 8, flat.end(), magic, magic + 7);
  ASSERT_NE(body, flat.end());
  // tag, variant 1, no outer DWA, no labels, the component count, the body length.
  const std::size_t tag = static_cast<std::size_t>(body - flat.begin()) - 8 - 8 - 8 - 1 - 4 - 1;
  EXPECT_EQ(flat[tag], 1);
  EXPECT_EQ(flat[tag + 1], 1);
  const auto project = [&](std::uint32_t local) {
    return [=](runtime::StaticDynamicOverlayMetadata& overlay) {
      for (auto& component : overlay.segmented_parser_components) {
        component.global_to_local_parser_state.assign(outer_states, 0xFFFFFFFFu);
      }
      overlay.segmented_parser_components[1].global_to_local_parser_state[0] = local;
    };
  };
  const std::uint32_t child_states = base.composition.static_dynamic_overlay->segmented_parser_components[1].constraint->template_parser->state_count;
  EXPECT_EQ(load_error(flat), "Serialization error: segmented component 0 parser-state projection has 0 entries for " +
                                  std::to_string(outer_states) + " outer states");
  EXPECT_EQ(load_error(saved_with(project(child_states))),
            "Serialization error: segmented component 1 parser-state projection references an invalid local state");
  EXPECT_EQ(load_error(saved_with([&](auto& overlay) {
              project(0)(overlay);
              overlay.segmented_parser_components[1].tokenizer_state_offset = 0xFFFFFFF0u;
            })),
            "Serialization error: segmented component 1 tokenizer-state range lies outside outer tokenizer");
  EXPECT_EQ(load_error(saved_with([&](auto& overlay) {
              project(0)(overlay);
              overlay.segmented_parser_components[1].global_terminal_aliases = {{0, 1000}};
            })),
            "Serialization error: serialized v24 component 1 contains an invalid terminal alias");
  EXPECT_EQ(load_error(saved_with([&](auto& overlay) {
              project(0)(overlay);
              overlay.segmented_boundary_shards[1].start_component = 0;
            })),
            "Serialization error: serialized v23 runtime contains multiple boundary shards for component 0");
  // With its projections the arrangement passes every record check; the
  // composed parser's own layout check then refuses what it refuses in
  // memory too.
  const std::optional<std::string> invalid = runtime::validate_template_composition_layout(base);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(load_error(saved_with(project(0))), "Serialization error: " + *invalid);
}

TEST(ComposedSave, HostileTokenizerRelationsAreRefused) {
  // The relation's TSIDs size the static tables: each row is checked before
  // anything is stored.
  const Constraint base = composed(true);
  using Relation = std::vector<std::vector<std::uint32_t>>;
  const Relation relation = **base.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get();
  ASSERT_GE(relation.size(), 2u);
  const std::uint32_t tsids = static_cast<std::uint32_t>(base.static_tables.static_mask_tables->internal_tsid_to_states.size());
  const std::uint32_t kept = relation[1].front();
  struct Case {
    const char* name;
    std::vector<std::uint32_t> row1;
    std::string error;  // "ok": loads, row 1 stored sorted and unique
  };
  const std::string range = "Serialization error: recursive tokenizer state 1 references out-of-range internal TSID ";
  const std::vector<Case> cases = {
      {"empty", {}, "Serialization error: recursive tokenizer state 1 has no internal TSID image"},
      {"near 2^32", {kept, 0xFFFFFFFEu}, range + "4294967294/" + std::to_string(tsids)},
      {"at the count", {tsids}, range + std::to_string(tsids) + "/" + std::to_string(tsids)},
      {"repeated, unsorted", {kept, 0, kept}, "ok"},
      {"no TSID", {0xFFFFFFFFu}, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Constraint c = base;
    Relation edited = relation;
    edited[1] = k.row1;
    c.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids = {};
    c.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get_or_init(
        [&] { return std::make_shared<const Relation>(edited); });
    c.saved.serialized_artifact_cache.reset();
    Result<Constraint> loaded = runtime::load::load_with_vocab_policy(runtime::save::save(c), nullptr);
    if (k.error != "ok") {
      EXPECT_EQ(loaded ? std::string("ok") : loaded.error().display(), k.error);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().display();
    std::vector<std::uint32_t> normal = k.row1;
    std::sort(normal.begin(), normal.end());
    normal.erase(std::unique(normal.begin(), normal.end()), normal.end());
    EXPECT_EQ((**loaded->composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get())[1], normal);
  }

  // Installed once; a second install must agree with the held view.
  runtime::StaticDynamicOverlayMetadata overlay;
  EXPECT_EQ(runtime::load::install_recursive_tokenizer_internal_tsids(overlay, {{3, 1, 3}}, 4), std::nullopt);
  EXPECT_EQ(**overlay.recursive_tokenizer_internal_tsids.get(), (Relation{{1, 3}}));
  EXPECT_EQ(runtime::load::install_recursive_tokenizer_internal_tsids(overlay, {{1, 3, 1}}, 4), std::nullopt);
  EXPECT_EQ(runtime::load::install_recursive_tokenizer_internal_tsids(overlay, {{1}}, 4),
            "recursive tokenizer TSID relation disagrees with existing view");
}

TEST(ComposedSave, RecursiveIdsNearTwoToThe32AreRefused) {
  // Every stored id of the recursive form is checked against the counts the
  // load knows before anything is sized or indexed by it.
  const Constraint base = composed(true);
  const runtime::StaticDynamicOverlayMetadata& held = *base.composition.static_dynamic_overlay;
  ASSERT_EQ(held.segmented_parser_components.size(), 2u);
  ASSERT_FALSE(held.segmented_parser_links.empty());
  ASSERT_FALSE(held.segmented_boundary_shards.empty());
  const std::uint32_t second_offset = held.segmented_parser_components[1].tokenizer_state_offset;
  static constexpr std::uint32_t kHuge = 0xFFFFFFFEu;
  using Overlay = runtime::StaticDynamicOverlayMetadata;
  struct Case {
    const char* name;
    std::function<void(Overlay&)> edit;
    std::string error;
  };
  const std::string v27 = "Serialization error: recursive v27 ";
  const std::string link = "Serialization error: recursive parser link 0 ";
  std::vector<Case> cases = {
      {"terminal offset", [](Overlay& o) { o.segmented_parser_components[1].terminal_offset = kHuge; },
       v27 + "component 1 terminal range lies outside outer terminal domain"},
      {"tokenizer-state offset", [](Overlay& o) { o.segmented_parser_components[1].tokenizer_state_offset = kHuge; },
       v27 + "component 1 tokenizer-state offset is 4294967294, expected " + std::to_string(second_offset)},
      {"root-disallowed terminal", [](Overlay& o) { o.segmented_parser_components[1].root_disallowed_terminal = kHuge; },
       v27 + "component 1 root-disallowed terminal lies outside the component"},
      {"alias, outer side", [](Overlay& o) { o.segmented_parser_components[1].global_terminal_aliases = {{kHuge, 0}}; },
       v27 + "component 1 contains an invalid terminal alias"},
      {"alias, component side", [](Overlay& o) { o.segmented_parser_components[1].global_terminal_aliases = {{0, kHuge}}; },
       v27 + "component 1 contains an invalid terminal alias"},
      {"link parent", [](Overlay& o) { o.segmented_parser_links[0].parent_component = kHuge; },
       link + "has missing parent component"},
      {"link child", [](Overlay& o) { o.segmented_parser_links[0].child_component = kHuge; },
       link + "has missing child component"},
      {"link child start", [](Overlay& o) { o.segmented_parser_links[0].child_start = kHuge; },
       link + "has unsupported non-root child start 4294967294"},
      {"link slot terminal", [](Overlay& o) { o.segmented_parser_links[0].slot_terminal = kHuge; },
       link + "slot terminal 4294967294 resolves to 0 leaf targets, expected exactly one"},
      {"shard component", [](Overlay& o) { o.segmented_boundary_shards[0].start_component = kHuge; },
       v27 + "boundary shard 0 references unknown component 4294967294"},
  };
  // A static boundary parser's labels name parser states of the layout.
  const auto labelled = [&](std::int32_t label) {
    return [label](Overlay& o) {
      for (runtime::SegmentedBoundaryShard& shard : o.segmented_boundary_shards) {
        if (auto* held = std::get_if<runtime::BoundaryBackendStaticParser>(&shard.backend)) {
          runtime::SegmentedBoundaryParser parser = *held->parser;
          parser.recursive_parser_dwa->add_transition(0, label, 0, weight::Weight::all());
          held->parser = std::make_shared<const runtime::SegmentedBoundaryParser>(std::move(parser));
          return;
        }
      }
      ADD_FAILURE() << "no static boundary parser";
    };
  };
  const std::string boundary = "Serialization error: serialized recursive boundary parser state 0 references parser state ";
  cases.push_back({"boundary label past the states", labelled(0x7FFFFFF0), boundary + "2147483632 outside the recursive domain"});
  cases.push_back({"boundary label negative", labelled(-2), boundary + "-2 outside the recursive domain"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Constraint c = base;
    k.edit(*c.composition.static_dynamic_overlay);
    c.saved.serialized_artifact_cache.reset();
    EXPECT_EQ(load_error(runtime::save::save(c)), k.error);
  }
}

TEST(ComposedSave, OlderFlatFormOfALinkedArrangementDropsItsStarts) {
  // A linked, mask-authoritative arrangement stored in the flat form with
  // per-state starts and projections runs as one segmented parser: its
  // shards open by component, listed in component order.
  Constraint base = composed(false);
  ASSERT_TRUE(base.uses_compact_segmented_parser_runtime());
  const std::uint32_t outer_states = base.template_parser->state_count;
  runtime::StaticDynamicOverlayMetadata& overlay = *base.composition.static_dynamic_overlay;
  ASSERT_EQ(overlay.segmented_boundary_shards.size(), 2u);
  overlay.segmented_mask_authoritative = false;
  for (auto& component : overlay.segmented_parser_components) {
    component.global_to_local_parser_state.assign(outer_states, 0xFFFFFFFFu);
  }
  overlay.segmented_parser_components[1].global_to_local_parser_state[0] = 0;
  for (auto& shard : overlay.segmented_boundary_shards) {
    shard.start_parser_states = base::BitSet(outer_states);
    shard.start_parser_states.set(0);
  }
  std::swap(overlay.segmented_boundary_shards[0], overlay.segmented_boundary_shards[1]);
  base.saved.serialized_artifact_cache.reset();
  const Bytes flat = runtime::save::save(base);
  const char* magic = "QNLCONS";
  const auto body = std::search(flat.begin() + 8, flat.end(), magic, magic + 7);
  ASSERT_NE(body, flat.end());
  const std::size_t tag = static_cast<std::size_t>(body - flat.begin()) - 8 - 8 - 8 - 1 - 4 - 1;
  base::RecordReader in(std::span<const std::uint8_t>(flat).subspan(tag));
  std::optional<runtime::save::SegmentedRuntimeRecord> record = runtime::save::read_segmented_runtime_field(in);
  ASSERT_TRUE(record && record->flat);
  record->flat->segmented_mask_authoritative = true;

  Constraint c = base;
  ASSERT_EQ(runtime::load::restore_segmented_runtime(c, std::move(*record), {}, 0), std::nullopt);
  const runtime::StaticDynamicOverlayMetadata& restored = *c.composition.static_dynamic_overlay;
  ASSERT_EQ(restored.segmented_boundary_shards.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& component = restored.segmented_parser_components[k];
    EXPECT_TRUE(component.global_to_local_parser_state.empty());
    ASSERT_TRUE(component.boundary);
    EXPECT_EQ(component.boundary->start_parser_states.len(), 0u);
    EXPECT_EQ(restored.segmented_boundary_shards[k].start_component, k);
    EXPECT_EQ(restored.segmented_boundary_shards[k].start_parser_states.len(), 0u);
  }
  EXPECT_TRUE(c.uses_compact_segmented_parser_runtime());
}

TEST(ComposedSave, UnquotientedPartsShareTheCallersMaskVocabulary) {
  // A part's token bytes rebuild its unquotiented mask vocabulary, so its
  // body leaves that record out; loaded beside the caller's vocabulary, the
  // parts share the one it prepares.
  const Vocab vocab = vocab_of(kTokens);
  Result<UnlinkedConstraint> open =
      Grammar(GrammarSourceKind::Qlor, "qlor 1; start s; extern grammar x; extern grammar y; nt s = x \"c\" y;")
          .compile_unlinked_with(vocab, {});
  ASSERT_TRUE(open) << open.error().display();
  std::shared_ptr<const Constraint> child =
      test_support::compile_lark("start: A \"b\"\nA: /a+/", vocab, Optimization::FastBuild);
  ASSERT_NE(child, nullptr);
  Result<UnlinkedConstraint> bound = open->bind_value("x", child);
  ASSERT_TRUE(bound) << bound.error().display();
  bound = bound->bind_value("y", child);
  ASSERT_TRUE(bound) << bound.error().display();
  Result<Constraint> c = bound->link_with({});
  ASSERT_TRUE(c) << c.error().display();
  const auto& parts = c->composition.static_dynamic_overlay->segmented_parser_components;
  ASSERT_EQ(parts.size(), 3u);  // the parent's own part first, then the children's
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& part = parts[i];
    ASSERT_EQ(part.constraint->runtime_backend, runtime::ConstraintRuntimeBackend::Dynamic);
    ASSERT_FALSE(part.constraint->dynamic_tables.dynamic_mask_vocab.grammar_quotiented());
    const Bytes whole = runtime::save::save_body_with_vocab_policy(*part.constraint, false);
    const Bytes bare = runtime::save::save_component_body(*part.constraint);
    EXPECT_LT(bare.size(), whole.size());
    // A part cached from a whole load is written in the bare form too.
    Result<Constraint> reloaded = runtime::load::load_with_vocab_policy(whole, nullptr);
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    EXPECT_EQ(runtime::save::save_component_body(*reloaded), bare);
  }
  Result<Constraint> loaded = runtime::load::load_with_vocab(runtime::save::save_with_vocab_policy(*c, true), vocab);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& loaded_parts = loaded->composition.static_dynamic_overlay->segmented_parser_components;
  ASSERT_EQ(loaded_parts.size(), 3u);
  EXPECT_EQ(loaded_parts[1].constraint->dynamic_tables.dynamic_mask_vocab.trie(),
            loaded_parts[2].constraint->dynamic_tables.dynamic_mask_vocab.trie());
  // Saved against the caller's vocabulary, the parts leave their token bytes
  // to it and hold its very table once loaded; embedded, each stores its own.
  for (const auto& part : loaded_parts) EXPECT_EQ(part.constraint->token_bytes, vocab.shared_entries());
  Result<Constraint> embedded = runtime::load::load_with_vocab_policy(runtime::save::save(*c), nullptr);
  ASSERT_TRUE(embedded) << embedded.error().display();
  for (const auto& part : embedded->composition.static_dynamic_overlay->segmented_parser_components) {
    EXPECT_NE(part.constraint->packed_token_bytes, nullptr);
  }

  // An unlinked constraint's bound children leave their token bytes to
  // their parent's and, loaded, share its mask vocabulary.
  Result<std::vector<std::uint8_t>> unlinked = bound->save();
  ASSERT_TRUE(unlinked) << unlinked.error().display();
  Result<UnlinkedConstraint> reopened = UnlinkedConstraint::load(*unlinked);
  ASSERT_TRUE(reopened) << reopened.error().display();
  std::vector<const void*> tries;
  for (const auto& [name, binding] : reopened->bindings()) {
    const auto& child = std::get<std::shared_ptr<const Constraint>>(binding);
    EXPECT_EQ(child->token_bytes, reopened->constraint()->token_bytes);
    tries.push_back(child->dynamic_tables.dynamic_mask_vocab.trie().get());
  }
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0], tries[1]);

  // A part in its external form loads only beside the vocabulary it was
  // saved against, refused as a standalone external artifact is otherwise.
  const Bytes external =
      runtime::save::save_component_body(*parts[1].constraint, runtime::save::artifact_vocab_digest(*parts[1].constraint));
  const Vocab other = vocab_of({"a", "b", "ab", "c", "abc", "y"});
  const std::pair<const Vocab*, const char*> refusals[] = {
      {nullptr, "this external-vocabulary artifact requires the exact external vocabulary"},
      {&other, "does not match the supplied vocabulary"},
  };
  for (const auto& [given, text] : refusals) {
    Result<Constraint> refused = runtime::load::load_component_body(external, {1, given});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(text), std::string::npos) << refused.error().display();
  }
  Result<Constraint> part = runtime::load::load_component_body(external, {1, &vocab});
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_EQ(part->token_bytes, vocab.shared_entries());
}

// The bound is read where each load starts; the refusal is checked in a
// fresh process, so that the variable set here reaches no other test.
TEST(ComposedSave, NestingPastTheBoundIsAResourceLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QUENLOR_COMPOSED_LOAD_MAX_DEPTH", "0", 1);
        const std::string got = load_error(runtime::save::save(composed(false)));
        std::fprintf(stderr, "%s\n", got.c_str());
        std::_Exit(got == "Serialization error: resource limit exceeded: composed constraint components nest deeper "
                          "than 0 levels (raise QUENLOR_COMPOSED_LOAD_MAX_DEPTH)"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ComposedSave, LoadedChildrenGiveBackTheirLinkFields) {
  // A child's composition fields travel in its composition metadata and
  // come back when a composition asks for them.
  const Vocab vocab = vocab_of(kTokens);
  const test_support::ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
  std::shared_ptr<const Constraint> child = test_support::compile_lark("start: A \"b\"\nA: /a+/", vocab, Optimization::Auto);
  ASSERT_NE(child, nullptr);
  Constraint source = *child;
  source.ensure_composition_reset_tokens_by_terminal();
  source.saved.serialized_artifact_cache.reset();
  ASSERT_FALSE(source.composition.composition_reset_tokens_by_terminal.empty());
  Result<Constraint> loaded = runtime::load::load_with_vocab_policy(runtime::save::save(source), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(loaded->composition.deferred_composition_metadata_blob.has_value());
  EXPECT_FALSE(loaded->composition.composition_link_metadata_materialized);
  EXPECT_TRUE(loaded->composition.composition_reset_tokens_by_terminal.empty());
  ASSERT_FALSE(compiler::materialize_composition_link_metadata_for_compilation(*loaded));
  EXPECT_EQ(loaded->composition.composition_reset_tokens_by_terminal, source.composition.composition_reset_tokens_by_terminal);
  EXPECT_EQ(loaded->composition.composition_grammar_summary, source.composition.composition_grammar_summary);
  EXPECT_EQ(loaded->composition.boundary_trigger.index(), source.composition.boundary_trigger.index());
}

TEST(ComposedSave, LoadedChildrenGiveBackTheirParserTemplates) {
  // The static compile keeps its characterizations, and its parser
  // templates when the driver held them (mode 0; the default mode's parser
  // stage spends them). They travel in the cache part, come back with a
  // full materialization, and a loaded child composes as the fresh one.
  const Vocab vocab = vocab_of(kTokens);
  const test_support::ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
  std::shared_ptr<const Constraint> parent =
      test_support::compile_lark("start: G \"c\" | \"x\" G \"c\"\nG: @token(90)", vocab, Optimization::Auto);
  ASSERT_NE(parent, nullptr);
  for (const char* mode : {"parser_only", "0"}) {
    SCOPED_TRACE(mode);
    const test_support::ScopedEnv pm("QUENLOR_DWA_PM_MODE", mode);
    std::shared_ptr<const Constraint> child =
        test_support::compile_lark("start: \"a\" start \"b\" | \"c\"", vocab, Optimization::Auto);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->composition.composition_parser_characterizations_by_terminal, nullptr);
    EXPECT_EQ(child->composition.composition_parser_characterizations_by_terminal->size(), child->terminal_display_names.size());
    const bool driver_built = std::string(mode) == "0";
    EXPECT_EQ(child->composition.composition_parser_templates_by_terminal != nullptr, driver_built);
    if (driver_built) {
      const auto& templates = *child->composition.composition_parser_templates_by_terminal;
      EXPECT_EQ(templates.size(), child->terminal_display_names.size());
      EXPECT_TRUE(std::any_of(templates.begin(), templates.end(), [](const auto& dfa) { return dfa.has_value(); }));
    }

    const Bytes saved = runtime::save::save(*child);
    Result<Constraint> loaded = runtime::load::load_with_vocab_policy(saved, nullptr);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(runtime::save::save(*loaded), saved);
    ASSERT_TRUE(runtime::save::materialize_composition_metadata_for_compilation(*loaded));
    const auto same = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
    EXPECT_TRUE(same(loaded->composition.composition_parser_templates_by_terminal, child->composition.composition_parser_templates_by_terminal));
    EXPECT_TRUE(same(loaded->composition.composition_parser_characterizations_by_terminal,
                     child->composition.composition_parser_characterizations_by_terminal));
    // Written again from the installed fields, the section is the same.
    const Bytes section = runtime::save::encode_composition_metadata_for_save(*child);
    EXPECT_EQ(runtime::save::encode_composition_metadata_for_save(*loaded), section);

    Result<Constraint> fresh = compose_compiled_subgrammars_shared(*parent, {{"G", child}}, vocab);
    Result<Constraint> again =
        compose_compiled_subgrammars_shared(*parent, {{"G", std::make_shared<const Constraint>(std::move(*loaded))}}, vocab);
    ASSERT_TRUE(fresh) << fresh.error().display();
    ASSERT_TRUE(again) << again.error().display();
    const auto child_section = [](const Constraint& c) {
      return runtime::save::encode_composition_metadata_for_save(
          *c.composition.static_dynamic_overlay->segmented_parser_components.at(1).constraint);
    };
    EXPECT_EQ(child_section(*fresh), section);
    EXPECT_EQ(child_section(*again), section);
    const Bytes composed = runtime::save::save(*fresh);
    Result<Constraint> reloaded = runtime::load::load_with_vocab_policy(composed, nullptr);
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    EXPECT_EQ(runtime::save::save(*reloaded), composed);
  }
}

weight::Weight tokens_at(std::uint32_t tsid, std::uint32_t token) {
  return weight::Weight::from_uniform(tsid, tsid, weight::TokenSet::from_ranges({{token, token}}));
}

TEST(BoundaryRestore, DomainsOfWeights) {
  EXPECT_TRUE(runtime::load::weight_within_boundary_domain(weight::Weight::all(), 0, 0));
  EXPECT_TRUE(runtime::load::weight_within_boundary_domain(weight::Weight::empty(), 0, 0));
  EXPECT_TRUE(runtime::load::weight_within_boundary_domain(tokens_at(1, 2), 2, 3));
  EXPECT_FALSE(runtime::load::weight_within_boundary_domain(tokens_at(2, 2), 2, 3));
  EXPECT_FALSE(runtime::load::weight_within_boundary_domain(tokens_at(1, 3), 2, 3));

  // A private map of only absent entries bounds every TSID at 0.
  Constraint outer;
  runtime::save::BoundaryParserRecord parser;
  parser.dwa.set_final_weight(0, tokens_at(0, 0));
  parser.internal_token_to_originals = {{0}};
  parser.tokenizer_state_to_tsid.assign(outer.tokenizer->num_states(), 0xFFFFFFFFu);
  Result<runtime::SegmentedBoundaryParser> out = runtime::load::restore_boundary_parser_v23(outer, parser);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Serialization error: serialized boundary parser state 0 has an out-of-domain final weight");
  parser.uses_composed_tsid_coordinate = true;
  parser.tokenizer_state_to_tsid = {0xFFFFFFFFu};
  out = runtime::load::restore_boundary_parser_v23(outer, parser);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Serialization error: composed-coordinate boundary shard redundantly stores a private tokenizer-state map");
  parser.uses_composed_tsid_coordinate = false;
  parser.tokenizer_state_to_tsid.clear();
  parser.dwa.set_final_weight(0, weight::Weight::all());
  parser.dwa.start_state = 1;
  out = runtime::load::restore_boundary_parser_v23(outer, parser);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Serialization error: serialized boundary parser has an invalid start state");
}

TEST(BoundaryRestore, TerminalTries) {
  using runtime::BoundaryTerminalNwa;
  using runtime::SegmentedBoundaryTerminalTrie;
  const auto nwa = [](std::vector<std::uint32_t> order, std::uint32_t from, std::uint32_t terminal) {
    BoundaryTerminalNwa out;
    out.nodes.resize(2);
    out.nodes[from].transitions.push_back({terminal, 1 - from, weight::Weight::all()});
    out.topological_order = std::move(order);
    return out;
  };
  struct Case {
    const char* name;
    SegmentedBoundaryTerminalTrie trie;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"absent root", {{}, {0xFFFFFFFFu}, {}, {}, {}}, "ok"});
  cases.push_back({"root past the nodes", {{}, {0}, {}, {}, {}}, "serialized boundary terminal trie references an invalid root node"});
  cases.push_back({"child at the node count", {{{{{4, 1}}, {9}}}, {0}, {}, {}, {}},
                   "serialized boundary terminal trie node 0 references an invalid child"});
  cases.push_back({"edge 1 -> 0 in order [1, 0]", {{}, {}, {}, {}, nwa({1, 0}, 1, 0)}, "ok"});
  cases.push_back({"edge 0 -> 1 in order [1, 0]", {{}, {}, {}, {}, nwa({1, 0}, 0, 0)},
                   "serialized boundary terminal NWA state 0 has an invalid labeled transition"});
  cases.push_back({"state twice", {{}, {}, {}, {}, nwa({1, 1}, 1, 0)},
                   "serialized boundary terminal NWA topological order contains a duplicate state"});
  cases.push_back({"terminal at the outer count", {{}, {}, {}, {}, nwa({1, 0}, 1, 3)},
                   "serialized boundary terminal NWA state 1 has an invalid labeled transition"});
  for (Case& c : cases) {
    Result<SegmentedBoundaryTerminalTrie> out = runtime::load::restore_boundary_terminal_trie_v22(std::move(c.trie), 3);
    EXPECT_EQ(out ? std::string("ok") : out.error().display(),
              std::string(c.error) == "ok" ? "ok" : "Serialization error: " + std::string(c.error))
        << c.name;
  }
}

}  // namespace
}  // namespace quenlor::composed_save_test

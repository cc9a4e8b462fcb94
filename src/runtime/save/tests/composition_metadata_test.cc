// The composition metadata section: its split form, the read-only older
// forms, the structural checks a load runs, and the two materializations.
#include "runtime/save/composition_metadata.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/wire_records/trigger_wire.h"

namespace quenlor::runtime::save {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes magic(const char* m) { return Bytes(m, m + 4); }

// A split section of raw parts under `m`.
Bytes split(const char* m, const Bytes& link, const Bytes& cache, std::uint32_t flags = 0) {
  Bytes out = magic(m);
  put_u32(out, flags);
  put_u64(out, link.size());
  put_u64(out, link.size());
  put_u64(out, cache.size());
  put_u64(out, cache.size());
  out.insert(out.end(), link.begin(), link.end());
  out.insert(out.end(), cache.begin(), cache.end());
  return out;
}

// Reset tokens [[7, 9]], no placeholders, no grammar summary.
Bytes link_head() {
  Bytes out;
  put_u64(out, 1);
  put_u64(out, 2);
  put_u32(out, 7);
  put_u32(out, 9);
  put_u64(out, 0);
  out.push_back(0);
  return out;
}
Bytes tokens_trigger() {
  Bytes out;
  put_u32(out, 1);
  put_u64(out, 2);
  put_u32(out, 5);
  put_u32(out, 3);
  return out;
}
Bytes empty_cache() {
  Bytes out;
  put_u64(out, 0);
  put_u64(out, 0);
  return out;
}

std::string error_of(const Bytes& section) {
  Expected<void, std::string> valid = validate_composition_metadata_wire(section);
  if (!valid) return valid.error();
  Expected<CompositionMetadata, std::string> decoded = decode_composition_metadata(section);
  return decoded ? "ok" : decoded.error();
}

SummaryUnavailable unknown_reason(const BoundaryCandidateSummaryWire& wire) {
  return static_cast<SummaryUnavailable>(std::get<BoundaryCandidateSummaryWire::Unknown>(wire.value).reason);
}

TEST(CompositionMetadata, PartsCompressFrom64KiBWhenShorter) {
  const OwnedCompositionMetadataPart below = encode_composition_metadata_part(Bytes(65535, 0));
  EXPECT_FALSE(below.compressed);
  EXPECT_EQ(below.stored.size(), 65535u);
  const OwnedCompositionMetadataPart at = encode_composition_metadata_part(Bytes(65536, 0));
  EXPECT_TRUE(at.compressed);
  EXPECT_LT(at.stored.size(), 65536u);
  EXPECT_EQ(at.decoded_len, 65536u);
  Expected<Bytes, std::string> back = decode_composition_metadata_part({at.stored, at.decoded_len, true});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Bytes(65536, 0));
  // Incompressible bytes stay raw.
  Bytes noise(70000);
  std::uint32_t x = 12345;
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  EXPECT_FALSE(encode_composition_metadata_part(noise).compressed);
}

TEST(CompositionMetadata, StructuralChecks) {
  const Bytes good = split("CMS5", Bytes(3, 0), Bytes(2, 0));
  Bytes longer = good;
  longer.push_back(0);
  Bytes flags4 = good;
  flags4[4] = 4;
  Bytes raw_link_mismatch = good;
  raw_link_mismatch[8] = 9;  // link decoded length 9, stored 3
  Bytes cmp1_short = magic("CMP1");
  cmp1_short.resize(11, 0);
  Bytes cmp1_bad_len = magic("CMP1");
  put_u64(cmp1_bad_len, 5);
  cmp1_bad_len.push_back(0);
  Bytes cmz1_12 = magic("CMZ1");
  put_u64(cmz1_12, 7);
  Bytes other = magic("ABCD");
  put_u64(other, 0);
  Bytes envelope = magic("CMS6");
  put_u32(envelope, 1);
  put_u32(envelope, 1);
  envelope.push_back(0);
  envelope.push_back(0);
  struct Case {
    const char* name;
    Bytes section;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "ok"},
      {"flags 4", flags4, "invalid split composition metadata flags"},
      {"one byte more", longer, "invalid split composition metadata section length"},
      {"raw link lengths differ", raw_link_mismatch, "invalid raw split composition link length"},
      {"short split", Bytes{'C', 'M', 'S', '5', 0, 0}, "invalid split composition metadata section"},
      {"three bytes", Bytes{'C', 'M', 'S'}, "truncated composition metadata section"},
      {"eleven-byte CMP1", cmp1_short, "truncated composition metadata section"},
      {"CMP1 length", cmp1_bad_len, "invalid raw composition metadata section length"},
      {"twelve-byte CMZ1", cmz1_12, "invalid compressed composition metadata section"},
      {"other magic", other, "invalid composition metadata section magic"},
      {"envelope of one byte", envelope, "truncated composition metadata section"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.section), c.error) << c.name;
}

TEST(CompositionMetadata, OlderFormsDecodeWithTheirDefaults) {
  Bytes summary;
  put_u32(summary, 0);
  summary.push_back(static_cast<std::uint8_t>(SummaryUnavailable::Disabled));
  Bytes cms5_link = link_head();
  const Bytes trigger = tokens_trigger();
  cms5_link.insert(cms5_link.end(), trigger.begin(), trigger.end());
  Bytes cms4_link = cms5_link;
  cms5_link.insert(cms5_link.end(), summary.begin(), summary.end());

  Expected<CompositionMetadata, std::string> cms5 = decode_composition_metadata(split("CMS5", cms5_link, empty_cache()));
  ASSERT_TRUE(cms5) << cms5.error();
  EXPECT_EQ(unknown_reason(cms5->link.summary), SummaryUnavailable::Disabled);
  const auto* ids = std::get_if<BoundaryTriggerTokens>(&cms5->link.trigger);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(*ids->ids, (std::vector<std::uint32_t>{3, 5}));

  Expected<CompositionMetadata, std::string> cms4 = decode_composition_metadata(split("CMS4", cms4_link, empty_cache()));
  ASSERT_TRUE(cms4) << cms4.error();
  EXPECT_EQ(unknown_reason(cms4->link.summary), SummaryUnavailable::LegacyArtifact);
  EXPECT_TRUE(std::holds_alternative<BoundaryTriggerTokens>(cms4->link.trigger));

  Expected<CompositionMetadata, std::string> cms3 = decode_composition_metadata(split("CMS3", link_head(), empty_cache()));
  ASSERT_TRUE(cms3) << cms3.error();
  EXPECT_TRUE(std::holds_alternative<BoundaryTriggerNone>(cms3->link.trigger));
  EXPECT_EQ(cms3->link.reset_tokens_by_terminal, (std::vector<std::vector<std::uint32_t>>{{7, 9}}));

  // "CMP1": reset tokens, templates, characterizations, grammar summary.
  Bytes record;
  put_u64(record, 1);
  put_u64(record, 1);
  put_u32(record, 4);
  const Bytes cache_record = empty_cache();
  record.insert(record.end(), cache_record.begin(), cache_record.end());
  record.push_back(0);
  Bytes cmp1 = magic("CMP1");
  put_u64(cmp1, record.size());
  cmp1.insert(cmp1.end(), record.begin(), record.end());
  Expected<CompositionMetadata, std::string> single = decode_composition_metadata(cmp1);
  ASSERT_TRUE(single) << single.error();
  EXPECT_TRUE(single->link.unbound_grammar_placeholders.empty());
  EXPECT_EQ(single->link.reset_tokens_by_terminal, (std::vector<std::vector<std::uint32_t>>{{4}}));
  EXPECT_EQ(unknown_reason(single->link.summary), SummaryUnavailable::LegacyArtifact);

  // "CMZ1": the same record as one zstd frame.
  Bytes frame(ZSTD_compressBound(record.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), record.data(), record.size(), 1));
  Bytes cmz1 = magic("CMZ1");
  put_u64(cmz1, record.size());
  cmz1.insert(cmz1.end(), frame.begin(), frame.end());
  Expected<CompositionMetadata, std::string> packed = decode_composition_metadata(cmz1);
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(packed->link.reset_tokens_by_terminal, single->link.reset_tokens_by_terminal);
  Bytes wrong = cmz1;
  wrong[4] += 1;
  EXPECT_EQ(error_of(wrong), "invalid decompressed composition metadata length");
}

TEST(CompositionMetadata, ConstraintFieldsWriteCms5OrNothing) {
  Constraint plain;
  EXPECT_TRUE(encode_composition_metadata_for_save(plain).empty());
  Constraint summarized;
  summarized.composition.boundary_candidate_summary.get_or_init(
      [] { return BoundaryCandidateSummary{BoundaryCandidateSummary::Unknown{SummaryUnavailable::Disabled}}; });
  const Bytes section = encode_composition_metadata_for_save(summarized);
  ASSERT_GE(section.size(), 40u);
  EXPECT_EQ(std::string(section.begin(), section.begin() + 4), "CMS5");
  Expected<CompositionMetadata, std::string> decoded = decode_composition_metadata(section);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->link.reset_tokens_by_terminal.empty());
  EXPECT_FALSE(decoded->link.grammar_summary);
  EXPECT_TRUE(std::holds_alternative<BoundaryTriggerNone>(decoded->link.trigger));
  EXPECT_EQ(unknown_reason(decoded->link.summary), SummaryUnavailable::Disabled);
}

TEST(CompositionMetadata, LinkMaterializationKeepsTheStoredCachePart) {
  // A "CMS4" section whose cache part (70,000 absent templates) is stored
  // compressed: after a link materialization the save is "CMS5" with the
  // new link part and the very same cache bytes and flag bit 1.
  Bytes cache;
  put_u64(cache, 70000);
  cache.insert(cache.end(), 70000, 0);
  put_u64(cache, 0);
  const OwnedCompositionMetadataPart packed = encode_composition_metadata_part(cache);
  ASSERT_TRUE(packed.compressed);
  Bytes link = link_head();
  const Bytes trigger = tokens_trigger();
  link.insert(link.end(), trigger.begin(), trigger.end());
  const OwnedCompositionMetadataPart raw = encode_composition_metadata_part(link);
  Bytes kept = assemble_composition_metadata_split({raw.stored, raw.decoded_len, false},
                                                  {packed.stored, packed.decoded_len, true});
  std::memcpy(kept.data(), "CMS4", 4);

  Constraint c;
  c.composition.deferred_composition_metadata_blob =
      Constraint::DeferredCompositionMetadataBytes{std::make_shared<const Bytes>(kept), 0, kept.size()};
  // Not materialized: the save is the kept section.
  EXPECT_EQ(encode_composition_metadata_for_save(c), kept);
  ASSERT_TRUE(materialize_composition_link_metadata_for_compilation(c));
  EXPECT_EQ(c.composition.composition_reset_tokens_by_terminal, (std::vector<std::vector<std::uint32_t>>{{7, 9}}));
  EXPECT_TRUE(c.composition.deferred_composition_metadata_blob.has_value());
  const BoundaryCandidateSummary* summary = c.composition.boundary_candidate_summary.get();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(std::get<BoundaryCandidateSummary::Unknown>(summary->value).reason, SummaryUnavailable::LegacyArtifact);

  const Bytes saved = encode_composition_metadata_for_save(c);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "CMS5");
  auto parts = split_composition_metadata_parts(saved);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_TRUE(parts->second.compressed);
  EXPECT_TRUE(std::equal(parts->second.stored.begin(), parts->second.stored.end(), packed.stored.begin(),
                         packed.stored.end()));
  EXPECT_EQ(saved[4] & 2, 2);

  // The full materialization drops the bytes.
  ASSERT_TRUE(materialize_composition_metadata_for_compilation(c));
  EXPECT_FALSE(c.composition.deferred_composition_metadata_blob.has_value());
}

// A DFA of `states` states, state i stepping to i + 1 on label i.
finite_automata::DFA chain(std::uint32_t states) {
  finite_automata::DFA dfa(std::vector<finite_automata::DFAState>(states), 0);
  for (std::uint32_t i = 0; i + 1 < states; ++i) dfa.add_transition(i, static_cast<std::int32_t>(i), i + 1);
  dfa.states.back().is_accepting = true;
  return dfa;
}

using Templates = std::vector<std::optional<finite_automata::DFA>>;
using Characterizations = std::vector<std::optional<parser_dwa::templates::TerminalCharacterization>>;

Constraint::DeferredCompositionMetadataBytes kept_bytes(const Bytes& section) {
  return Constraint::DeferredCompositionMetadataBytes{std::make_shared<const Bytes>(section), 0, section.size()};
}

TEST(CompositionMetadata, KeptTemplatesTravelInTheCachePart) {
  // Small lists are a raw cache part; 20,000 chained states make it more
  // than 64 KiB, compressed. Either way the section survives a full
  // materialization and a save from the installed fields byte for byte, and
  // a link materialization keeps the stored cache part.
  parser_dwa::templates::TerminalCharacterization reduces;
  reduces.all_nts = {2, 5};
  for (const std::uint32_t states : {3u, 20'000u}) {
    SCOPED_TRACE(states);
    Constraint compiled;
    compiled.composition.composition_parser_templates_by_terminal = std::make_shared<const Templates>(Templates{chain(states), std::nullopt});
    compiled.composition.composition_parser_characterizations_by_terminal =
        std::make_shared<const parser_dwa::templates::KeptCharacterizations>(Characterizations{std::nullopt, reduces});
    const Bytes section = encode_composition_metadata_for_save(compiled);
    ASSERT_GE(section.size(), 40u);
    EXPECT_EQ(std::string(section.begin(), section.begin() + 4), "CMS5");
    EXPECT_EQ((section[4] & 2) != 0, states > 3);
    Expected<CompositionMetadata, std::string> decoded = decode_composition_metadata(section);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->cache.parser_templates_by_terminal, *compiled.composition.composition_parser_templates_by_terminal);
    EXPECT_EQ(decoded->cache.parser_characterizations_by_terminal,
              *compiled.composition.composition_parser_characterizations_by_terminal);

    Constraint linked;
    linked.composition.deferred_composition_metadata_blob = kept_bytes(section);
    ASSERT_TRUE(materialize_composition_link_metadata_for_compilation(linked));
    EXPECT_EQ(linked.composition.composition_parser_templates_by_terminal, nullptr);
    EXPECT_EQ(encode_composition_metadata_for_save(linked), section);

    Constraint loaded;
    loaded.composition.deferred_composition_metadata_blob = kept_bytes(section);
    ASSERT_TRUE(materialize_composition_metadata_for_compilation(loaded));
    ASSERT_NE(loaded.composition.composition_parser_templates_by_terminal, nullptr);
    ASSERT_NE(loaded.composition.composition_parser_characterizations_by_terminal, nullptr);
    EXPECT_EQ(*loaded.composition.composition_parser_templates_by_terminal, *compiled.composition.composition_parser_templates_by_terminal);
    EXPECT_EQ(*loaded.composition.composition_parser_characterizations_by_terminal,
              *compiled.composition.composition_parser_characterizations_by_terminal);
    EXPECT_FALSE(loaded.composition.deferred_composition_metadata_blob.has_value());
    EXPECT_EQ(encode_composition_metadata_for_save(loaded), section);
  }
}

TEST(CompositionMetadata, LargeKeptTemplatesWarrantTheSaveCache) {
  // State counts added in terminal order; absent entries add nothing.
  struct Row {
    std::vector<std::uint32_t> states;  // 0 = an absent entry
    bool cached;
  };
  for (const Row& row : {Row{{}, false}, Row{{99'999}, false}, Row{{100'000}, true}, Row{{60'000, 0, 39'999}, false},
                         Row{{60'000, 0, 40'000}, true}, Row{{100'000, 5}, true}}) {
    Templates templates;
    std::string trace;
    for (const std::uint32_t n : row.states) {
      templates.push_back(n == 0 ? std::nullopt : std::optional(finite_automata::DFA(std::vector<finite_automata::DFAState>(n), 0)));
      trace += std::to_string(n) + " ";
    }
    SCOPED_TRACE(trace);
    Constraint c;
    if (!templates.empty()) c.composition.composition_parser_templates_by_terminal = std::make_shared<const Templates>(std::move(templates));
    EXPECT_EQ(composition_templates_warrant_save_cache(c), row.cached);
  }
}

TEST(CompositionMetadata, SummaryWireErrorsFailTheMaterialization) {
  struct Case {
    const char* name;
    Bytes summary;
    const char* error;
  };
  Bytes reason8;
  put_u32(reason8, 0);
  reason8.push_back(8);
  const auto known = [](std::vector<std::uint32_t> ids, std::uint8_t precision) {
    Bytes out;
    put_u32(out, 1);
    out.push_back(5);
    out.push_back(0);
    out.insert(out.end(), 96, 0);
    put_u32(out, 1);
    put_u64(out, ids.size());
    for (std::uint32_t id : ids) put_u32(out, id);
    out.push_back(precision);
    return out;
  };
  const std::vector<Case> cases = {
      {"reason 8", reason8, "invalid boundary summary unavailable code 8"},
      {"repeated id", known({5, 5}, 0), "boundary summary sparse token IDs are not strictly sorted/unique"},
      {"missing id", known({5}, 0), "boundary summary token ID 5 is outside the artifact vocabulary"},
      {"precision 3", known({}, 3), "invalid boundary summary precision code 3"},
  };
  for (const Case& k : cases) {
    Bytes link = link_head();
    put_u32(link, 0);  // no trigger
    link.insert(link.end(), k.summary.begin(), k.summary.end());
    const Bytes section = split("CMS5", link, empty_cache());
    Constraint c;
    c.composition.deferred_composition_metadata_blob =
        Constraint::DeferredCompositionMetadataBytes{std::make_shared<const Bytes>(section), 0, section.size()};
    Expected<void, std::string> done = materialize_composition_metadata_for_compilation(c);
    ASSERT_FALSE(done) << k.name;
    EXPECT_EQ(done.error(), k.error) << k.name;
    // The fields before the summary are in; the bytes stay.
    EXPECT_EQ(c.composition.composition_reset_tokens_by_terminal.size(), 1u) << k.name;
    EXPECT_TRUE(c.composition.deferred_composition_metadata_blob.has_value()) << k.name;
  }
}

}  // namespace
}  // namespace quenlor::runtime::save

// The older "QNLDYN" payloads (versions 1 to 20), written by the test-only
// writer from compiled constraints: every version loads back to a
// constraint that answers like its source on seeded random walks, and the
// records' edge cases give their exact outcomes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "quenlor/constraint.h"
#include "quenlor/dynamic_transfer.h"
#include "quenlor/grammar.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_transfer/payload_records.h"
#include "runtime/dynamic_transfer/tests/dynamic_walks.h"
#include "runtime/dynamic_transfer/tests/payload_writer.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"
#include "runtime/dynamic_transfer/transfer_metadata.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/dynamic_constraint_state.h"

namespace quenlor::runtime::dynamic_transfer::payload_records_test {

using Pairs = std::vector<std::pair<std::uint32_t, std::string>>;
namespace tw = test_writer;

// The byte tokens of the language table, plus multi-byte tokens that
// straddle lexeme boundaries.
Pairs language_items() {
  Pairs items;
  for (int i = 0; i < 256; ++i) items.emplace_back(i, std::string(1, static_cast<char>(i)));
  const char* multi[] = {"ab", "((", "))", "()", ", ", "xx", "\xc3\xa9", "if", "12", " a", "a "};
  for (std::uint32_t i = 0; i < std::size(multi); ++i) items.emplace_back(256 + i, multi[i]);
  return items;
}
constexpr std::uint32_t kStrayIds = 270;

using walks::compile;
using walks::Language;

// Rows of the language table covering each front end, ignore terminals,
// recursion, counted repeats and terminal graphs.
const Language kLanguages[] = {
    {"ebnf-balanced", GrammarSourceKind::Ebnf, "root ::= (\"(\" root \")\")*"},
    {"ebnf-terminal-rules", GrammarSourceKind::Ebnf, "root ::= NUM (\",\" NUM)*\nNUM ::= [0-9]+\n_ ::= \"unused\""},
    {"ebnf-negated-class", GrammarSourceKind::Ebnf, "root ::= [^a]"},
    {"lark-regex-terminal", GrammarSourceKind::Lark, "start: NUM\nNUM: /[0-9]+(\\.[0-9]+)?/"},
    {"lark-terminal-graph", GrammarSourceKind::Lark, "start: WORD (\",\" WORD)*\nWORD: LETTER+\nLETTER: \"a\"..\"z\""},
    {"lark-counted", GrammarSourceKind::Lark, "start: \"a\"~2..3 \"b\"~2 \"c\"~0..1"},
    {"lark-ignore-regex", GrammarSourceKind::Lark, "start: \"a\"+\n%ignore /[ \\t]+/  // comment"},
    {"lark-empty-literal", GrammarSourceKind::Lark, "start: \"\""},
    {"qlor-literal", GrammarSourceKind::Qlor, "start s; nt s ::= \"yes\" | \"no\";"},
    {"qlor-precedence", GrammarSourceKind::Qlor, "start s; nt s ::= \"a\" \"b\" | \"c\";"},
};

DynamicConstraint two_alternatives(const Vocab& vocab) {
  std::vector<DynamicConstraint> parts;
  parts.push_back(compile(GrammarSourceKind::Lark, "start: \"ab\"+\n%ignore \" \"\n", vocab));
  parts.push_back(compile(GrammarSourceKind::Lark, "start: NUM (\",\" NUM)*\nNUM: /[0-9]+/\n", vocab));
  return DynamicConstraint::from_alternatives(std::move(parts));
}

Result<DynamicConstraint> load_bytes(const tw::Bytes& bytes) {
  return load_dynamic_container(bytes, load_constraint_artifact);
}

std::string error_of(const Result<DynamicConstraint>& loaded) {
  if (loaded) return "loaded";
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Serialization) << loaded.error().display();
  return loaded.error().display();
}

TEST(DynamicPayloadRecords, EveryVersionLoadsLikeItsSource) {
  const Vocab vocab = Vocab::create(language_items());
  std::vector<std::pair<std::string, DynamicConstraint>> sources;
  for (const Language& l : kLanguages) sources.emplace_back(l.name, compile(l.kind, l.source, vocab));
  sources.emplace_back("two-alternatives", two_alternatives(vocab));
  // A repeat too long to unroll runs on a virtual runtime, which the records
  // store from version 15 on.
  sources.emplace_back("repeat-runtime", compile(GrammarSourceKind::Lark,
                                                 "start: NAME \"=\" VALUE\nNAME: /[a-z]+/\nVALUE: /[a-z ]{0,6000}/\n",
                                                 vocab));
  ASSERT_FALSE(sources.back().second.primary().tokenizer->virtual_runtime_metadata().empty());
  for (const std::uint16_t version : tw::kRecordVersions) {
    // Small languages end soon; together the walks must get somewhere.
    int commits = 0;
    for (const auto& [name, dc] : sources) {
      SCOPED_TRACE(name + " version " + std::to_string(version));
      const bool single = version == 1 || version == 2 || version == 9;
      if (single && dc.size() > 1) continue;
      if (version < 15 && !dc.primary().tokenizer->virtual_runtime_metadata().empty()) continue;
      tw::WriterOptions options;
      options.shared_vocab = version == 18 || version == 20;
      const tw::Bytes bytes = tw::write_artifact(dc, version, options);
      Result<DynamicConstraint> loaded = load_with_vocab(bytes, vocab);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      ASSERT_EQ(loaded->size(), dc.size());
      for (std::size_t i = 0; i < dc.size(); ++i) {
        const Constraint& source = dc.constraint(i);
        const Constraint& back = loaded->constraint(i);
        EXPECT_EQ(back.tokenizer->virtual_runtime_metadata(), source.tokenizer->virtual_runtime_metadata());
        if (version >= 17) {
          EXPECT_EQ(back.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact(),
                    source.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact());
        }
      }
      walks::expect_same_walks(dc, *loaded, vocab, kStrayIds, &commits);
    }
    EXPECT_GT(commits, 100) << version;
  }
}

TEST(DynamicPayloadRecords, SharedGrammarQuotientedIndexLoadsLikeItsSource) {
  // A compile over the vocabulary's partition keeps a grammar-quotiented
  // mask vocabulary; shared in versions 18 and 20 its index takes its slice
  // tables from a full vocabulary of the payload's token bytes.
  const Vocab vocab = Vocab::create(language_items());
  Result<DynamicConstraint> compiled =
      compile_dynamic_constraint_with_vocab_partition(Grammar(GrammarSourceKind::Lark, kLanguages[4].source), vocab);
  ASSERT_TRUE(compiled) << compiled.error().display();
  ASSERT_TRUE(compiled->primary().dynamic_tables.dynamic_mask_vocab.grammar_quotiented());
  for (const std::uint16_t version : {18, 20}) {
    SCOPED_TRACE(version);
    tw::WriterOptions options;
    options.shared_vocab = true;
    Result<DynamicConstraint> loaded = load_with_vocab(tw::write_artifact(*compiled, version, options), vocab);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_TRUE(loaded->primary().dynamic_tables.dynamic_mask_vocab.grammar_quotiented());
    int commits = 0;
    walks::expect_same_walks(*compiled, *loaded, vocab, kStrayIds, &commits);
    EXPECT_GT(commits, 10);
  }
}

TEST(DynamicPayloadRecords, SharedIndexKeepsTheCompiledSlices) {
  // A shared index that is not grammar-quotiented stores no slices: the
  // loaded alternatives rebuild the ones their compile took from the
  // vocabulary, word slice included.
  const Vocab vocab = Vocab::create(language_items());
  const DynamicConstraint compiled = two_alternatives(vocab);
  ASSERT_FALSE(compiled.primary().dynamic_tables.dynamic_mask_vocab.grammar_quotiented());
  const std::size_t slices = compiled.primary().dynamic_tables.dynamic_mask_vocab.llg_slice_leftovers().size();
  for (const std::uint16_t version : {18, 20}) {
    SCOPED_TRACE(version);
    tw::WriterOptions options;
    options.shared_vocab = true;
    Result<DynamicConstraint> loaded = load_with_vocab(tw::write_artifact(compiled, version, options), vocab);
    ASSERT_TRUE(loaded) << loaded.error().display();
    for (std::size_t i = 0; i < compiled.size(); ++i) {
      EXPECT_EQ(loaded->constraint(i).dynamic_tables.dynamic_mask_vocab.llg_slice_leftovers().size(), slices) << i;
    }
  }
}

TEST(DynamicPayloadRecords, EdgeCases) {
  const Vocab vocab = Vocab::create(language_items());
  const DynamicConstraint one = compile(GrammarSourceKind::Lark, kLanguages[3].source, vocab);
  const DynamicConstraint pair = two_alternatives(vocab);
  Pairs one_more = language_items();
  one_more.emplace_back(300, "zz");
  const Vocab bigger = Vocab::create(one_more);
  const DynamicConstraint pair_bigger = two_alternatives(bigger);

  // Alternative 1 spelled like alternative 0 but for one token's byte.
  Pairs changed = language_items();
  changed[97].second = "b";
  tw::WriterOptions differing;
  differing.token_bytes[1] = changed;
  tw::WriterOptions differing_shared = differing;
  differing_shared.shared_vocab = true;

  tw::WriterOptions eos;
  eos.vocab_eos_token = 7;
  tw::WriterOptions tag2;
  tag2.terminal_exprs_tag = 2;
  tw::WriterOptions foreign;
  foreign.recursive_artifacts[1] = save::save_with_vocab_policy(pair_bigger.constraint(1), false);

  tw::WriterOptions huge_id;
  huge_id.token_bytes[0] = {{0, "a"}, {1u << 30, "b"}};

  tw::Bytes three = tw::write_payload(pair, 13);
  {
    // A third element: the first one again.
    const tw::Bytes first = tw::write_payload(DynamicConstraint(Constraint(pair.primary())), 13);
    three[0] = 3;
    three.insert(three.end(), first.begin() + 8, first.end());
  }
  tw::Bytes trailing = tw::write_payload(pair, 13);
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  // A count of 2^40 in front of one element.
  tw::Bytes forged = tw::write_payload(one, 13);
  forged[0] = 0;
  forged[5] = 1;

  const std::string e = "Serialization error: ";
  struct Case {
    const char* name;
    tw::Bytes bytes;
    std::string outcome;  // "loaded" or the message
    std::size_t constraints = 0;
  };
  const Case cases[] = {
      {"v1 with vocab_eos_token", tw::write_artifact(one, 1, eos),
       e + "legacy dynamic constraint artifact embeds Vocab-level EOS semantics; rebuild it with grammar-level end "
           "tokens"},
      {"v2 with vocab_eos_token", tw::write_artifact(one, 2, eos),
       e + "legacy dynamic constraint artifact embeds Vocab-level EOS semantics; rebuild it with grammar-level end "
           "tokens"},
      {"v1 without it", tw::write_artifact(one, 1), "loaded", 1},
      {"v13 empty list", tw::frame(13, tw::Bytes(8, 0)), e + "dynamic union artifact has no alternatives"},
      {"v13 empty payload", tw::frame(13, {}), e + "unexpected end of input"},
      {"v13 three elements", tw::frame(13, three), "loaded", 3},
      {"v13 trailing bytes ignored", tw::frame(13, trailing), "loaded", 2},
      {"list count 2^40", tw::frame(13, forged), e + "unexpected end of input"},
      {"v18 own vocabularies", tw::write_artifact(pair, 18, differing), "loaded", 2},
      {"v18 shared vocabulary", tw::write_artifact(pair, 18, differing_shared),
       e + "dynamic artifact shares a vocabulary index across alternatives with different token bytes"},
      {"v20 shared vocabulary", tw::write_artifact(pair, 20, differing_shared),
       e + "dynamic artifact shares a vocabulary index across alternatives with different token bytes"},
      {"v20 recursive artifact of another vocabulary", tw::write_artifact(pair, 20, foreign),
       e + "recursive dynamic alternative artifact targets a different vocabulary"},
      {"token id past the compile limit", tw::write_artifact(one, 13, huge_id),
       e + "resource limit exceeded: vocabulary token ID 1073741824 exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=16777215"},
      {"terminal_exprs tag 2", tw::write_artifact(one, 13, tag2),
       e + "invalid value: integer `2`, expected an option tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DynamicConstraint> loaded = load_bytes(c.bytes);
    EXPECT_EQ(error_of(loaded), c.outcome);
    if (loaded) {
      EXPECT_EQ(loaded->size(), c.constraints);
    }
  }
}

TEST(DynamicPayloadRecords, FieldsComeBackAsStored) {
  const Vocab vocab = Vocab::create(language_items());
  const DynamicConstraint one = compile(GrammarSourceKind::Lark, kLanguages[6].source, vocab);

  // Version 1 has no special-token field: none come back.
  Result<DynamicConstraint> v1 = load_bytes(tw::write_artifact(one, 1));
  ASSERT_TRUE(v1.has_value());
  EXPECT_TRUE(v1->primary().special_token_terminals.empty());

  // A repeated id keeps the bytes read last.
  tw::WriterOptions repeated;
  repeated.token_bytes[0] = {{5, "a"}, {5, "b"}, {6, "c"}};
  Result<DynamicConstraint> r = load_bytes(tw::write_artifact(one, 13, repeated));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->primary().token_bytes->size(), 2u);
  EXPECT_EQ(lookup_token_bytes(r->primary(), 5), std::optional<std::string_view>("b"));

  // Late grammar slots: an empty stored list leaves none, a stored slot is
  // the constraint's slot.
  tw::WriterOptions slots;
  slots.late_grammar_slots[0] = {};
  Result<DynamicConstraint> none = load_bytes(tw::write_artifact(one, 16, slots));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->primary().composition.late_grammar_slots.empty());
  slots.late_grammar_slots[0] = {LateGrammarSlot{"sub", 0}};
  for (const std::uint16_t version : {14, 16, 17, 18, 20}) {
    Result<DynamicConstraint> some = load_bytes(tw::write_artifact(one, version, slots));
    ASSERT_TRUE(some.has_value()) << version;
    EXPECT_EQ(some->primary().composition.late_grammar_slots, slots.late_grammar_slots[0]) << version;
  }
  // Version 15 stores no slots.
  Result<DynamicConstraint> v15 = load_bytes(tw::write_artifact(one, 15, slots));
  ASSERT_TRUE(v15.has_value());
  EXPECT_TRUE(v15->primary().composition.late_grammar_slots.empty());

  // Stored observation classes are the loaded constraint's.
  DynamicConstraint classed = one;
  Constraint& target = classed.constraint_mut(0);
  std::vector<std::uint32_t> row(target.tokenizer->num_states());
  for (std::uint32_t s = 0; s < row.size(); ++s) row[s] = s / 2;
  ASSERT_EQ(restore_terminal_observation_classes(target, {{0, row}}), std::nullopt);
  for (const std::uint16_t version : {17, 18, 20}) {
    Result<DynamicConstraint> back = load_bytes(tw::write_artifact(classed, version));
    ASSERT_TRUE(back.has_value()) << version;
    EXPECT_EQ(back->primary().dynamic_tables.dynamic_mask_vocab.terminal_observation_classes_for_artifact(),
              (ObservationClasses{{0, row}}))
        << version;
  }

  // A version-20 alternative replaced by a whole constraint of the same
  // vocabulary loads and answers like its source.
  tw::WriterOptions recursive;
  recursive.recursive_artifacts[0] = save::save_with_vocab_policy(one.primary(), false);
  Result<DynamicConstraint> replaced = load_with_vocab(tw::write_artifact(one, 20, recursive), vocab);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  walks::expect_same_walks(one, *replaced, vocab, kStrayIds);
}

TEST(DynamicPayloadRecords, CompactTransferTokenizerTag) {
  // Fields 1 to 5 of an empty metadata record take 19 bytes; field 6 is
  // the optional mask tokenizer.
  const TransferMetadata empty;
  std::vector<std::uint8_t> record;
  empty.write_record(record);
  ASSERT_EQ(record[19], 0);
  record[19] = 3;
  auto read = read_transfer_metadata(record);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "invalid value: integer `3`, expected option");
}

// Cut or bit-flipped payloads (the prefix kept consistent, so the records
// are reached) are refused with Serialization errors or load into a
// constraint that serves masks and commits.
TEST(DynamicPayloadRecords, DamagedPayloadsFailCleanlyOrLoad) {
  const Vocab vocab = Vocab::create(language_items());
  const DynamicConstraint pair = two_alternatives(vocab);
  const DynamicConstraint one = compile(GrammarSourceKind::Lark, kLanguages[6].source, vocab);
  std::mt19937 rng(13);
  for (const std::uint16_t version : tw::kRecordVersions) {
    SCOPED_TRACE(version);
    const bool single = version == 1 || version == 2 || version == 9;
    tw::WriterOptions options;
    options.shared_vocab = version == 18;
    const tw::Bytes good = tw::write_payload(single ? one : pair, version, options);
    int loads = 0;
    for (int trial = 0; trial < 200; ++trial) {
      tw::Bytes b = good;
      if (trial % 4 == 0) {
        b.resize(rng() % b.size());
      } else {
        b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      Result<DynamicConstraint> loaded = load_bytes(tw::frame(version, b));
      if (!loaded) {
        EXPECT_EQ(loaded.error().kind(), ErrorKind::Serialization) << loaded.error().display();
        continue;
      }
      ++loads;
      DynamicConstraintState state = loaded->start();
      for (int step = 0; step < 4 && !state.is_rejected(); ++step) {
        std::vector<std::uint32_t> mask(state.mask_len());
        (void)state.fill_mask(mask);
        (void)state.commit_token(static_cast<std::uint32_t>(rng() % kStrayIds));
      }
    }
    EXPECT_LT(loads, 200);
  }
}

// Writes the fuzz seeds of the older versions (fuzz/corpus/dynamic_transfer)
// into the directory QUENLOR_WRITE_FUZZ_SEEDS names, against the fuzz
// target's vocabulary.
TEST(DynamicPayloadRecords, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("QUENLOR_WRITE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUENLOR_WRITE_FUZZ_SEEDS not set";
  const Vocab vocab = Vocab::create(Pairs{{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, " "}, {5, "1"}, {6, ","}});
  std::vector<DynamicConstraint> parts;
  parts.push_back(compile(GrammarSourceKind::Lark, "start: (\"ab\" | \"c\")+\n%ignore \" \"\n", vocab));
  parts.push_back(compile(GrammarSourceKind::Lark, "start: NUM (\",\" NUM)*\nNUM: /[0-9]+/\n", vocab));
  const DynamicConstraint pair = DynamicConstraint::from_alternatives(std::move(parts));
  for (const std::uint16_t version : tw::kRecordVersions) {
    const bool single = version == 1 || version == 2 || version == 9;
    tw::WriterOptions options;
    options.shared_vocab = version == 18 || version == 20;
    const tw::Bytes bytes =
        tw::write_artifact(single ? DynamicConstraint(Constraint(pair.primary())) : pair, version, options);
    ASSERT_TRUE(load_with_vocab(bytes, vocab).has_value()) << version;
    // The fuzz target's first byte 0 picks the public loader.
    std::ofstream out(std::string(dir) + "/seed-qnldyn-v" + std::to_string(version), std::ios::binary);
    out.put(0);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The refused versions: a header with a payload of the v13 list.
  const tw::Bytes payload = tw::write_payload(pair, 13);
  for (const std::uint16_t version : {3, 7, 19}) {
    const tw::Bytes bytes = tw::frame(version, payload);
    std::ofstream out(std::string(dir) + "/seed-qnldyn-v" + std::to_string(version), std::ios::binary);
    out.put(0);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace quenlor::runtime::dynamic_transfer::payload_records_test

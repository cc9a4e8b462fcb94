// Loading saved constraints: round trips of compiled fixtures against the
// compiled constraint, the views into the loaded bytes, the root policy's
// checks that need a loaded body, and hand-made sections with their texts.
#include "runtime/load/constraint_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "composition.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/grammar.h"
#include "quenlor/state.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/load/section_readers.h"
#include "runtime/load/vocab_index.h"
#include "runtime/save/dynamic_vocab_artifact.h"
#include "runtime/save/constraint_save.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/constraint/token_space.h"
#include "quenlor/vocab/original_token_map.h"

namespace quenlor::runtime::load {
namespace {

using save::Bytes;

Vocab fixture_vocab() {
  return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {7, ""}, {9, " "}});
}

Constraint compile(const char* grammar, const Vocab& vocab, std::vector<std::uint32_t> end_tokens = {},
                   Optimization optimization = Optimization::FastBuild) {
  BuildOptions options;
  options.end_tokens = std::move(end_tokens);
  options.optimization = optimization;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, grammar).compile_with(vocab, options);
  if (!compiled) throw std::runtime_error(compiled.error().message());
  return std::move(*compiled);
}

std::string load_error(Bytes bytes, const Vocab* vocab = nullptr) {
  auto r = load_with_vocab_policy(std::move(bytes), vocab);
  return r ? std::string("ok") : r.error().message();
}

TEST(ConstraintLoad, RoundTripKeepsBytesAndViews) {
  const Vocab vocab = fixture_vocab();
  const Constraint c = compile("root ::= \"ab\" \"c\"", vocab);
  const Bytes saved = save::save(c);
  auto loaded = load_with_vocab_policy(saved, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(save::save(*loaded), saved);
  ASSERT_NE(loaded->saved.serialized_artifact_cache, nullptr);
  const std::uint8_t* lo = loaded->saved.serialized_artifact_cache->data();
  const std::uint8_t* hi = lo + loaded->saved.serialized_artifact_cache->size();
  ASSERT_NE(loaded->packed_token_bytes, nullptr);
  const auto wire = loaded->packed_token_bytes->wire_bytes();
  EXPECT_TRUE(wire.data() >= lo && wire.data() + wire.size() <= hi);

  // An owned bare body becomes the backing itself, not a copy.
  Bytes owned = saved;
  const std::uint8_t* at = owned.data();
  auto kept = load_with_vocab_policy(std::move(owned), nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->saved.serialized_artifact_cache->data(), at);
}

TEST(ConstraintLoad, TokenizerMapMasksAndExpressionsStayInTheBody) {
  const Vocab vocab = fixture_vocab();
  Constraint c = compile("root ::= \"ab\" \"c\"", vocab);
  // Ids 0..9 onto three internal tokens (6 and 8 onto none), with their bits.
  const std::uint32_t kNone = vocab::kNoInternalToken;
  c.static_tables.original_token_to_internal = {0, 0, 1, 2, 1, 0, kNone, 2, kNone, 1};
  c.static_tables.internal_token_buf_masks = {{{0, 0b100011}}, {{0, 0b1000010100}}, {{0, 0b10001000}}};
  ASSERT_NE(c.tokenizer->exprs(), nullptr);
  const Bytes saved = save::save(c);
  auto loaded = load_with_vocab_policy(saved, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto& body = *loaded->saved.serialized_artifact_cache;
  const auto inside = [&](std::span<const std::uint8_t> b) {
    return !b.empty() && b.data() >= body.data() && b.data() + b.size() <= body.data() + body.size();
  };
  const auto& transitions = loaded->tokenizer->packed_runtime_transitions();
  ASSERT_NE(transitions, nullptr);
  EXPECT_TRUE(inside(*transitions->targets().le_bytes()));
  ASSERT_NE(loaded->static_tables.packed_original_token_to_internal, nullptr);
  EXPECT_TRUE(loaded->static_tables.original_token_to_internal.empty());
  EXPECT_TRUE(inside(loaded->static_tables.packed_original_token_to_internal->wire_bytes()));
  ASSERT_TRUE(loaded->static_tables.backed_internal_token_buf_flat.has_value());
  EXPECT_TRUE(loaded->static_tables.internal_token_buf_masks.empty());
  EXPECT_TRUE(inside(*loaded->static_tables.backed_internal_token_buf_flat->raw_bytes()));
  // The expressions stay their record in the body until first asked for.
  ASSERT_NE(loaded->saved.saved_terminal_exprs, nullptr);
  EXPECT_TRUE(loaded->saved.saved_terminal_exprs->bytes().is_borrowed());
  EXPECT_TRUE(inside(loaded->saved.saved_terminal_exprs->bytes().span()));
  EXPECT_EQ(loaded->tokenizer->deferred_exprs(), loaded->saved.saved_terminal_exprs);
  EXPECT_EQ(loaded->saved.saved_terminal_exprs->decoded(), nullptr);
  EXPECT_EQ(save::save(*loaded), saved);
  EXPECT_EQ(loaded->saved.saved_terminal_exprs->decoded(), nullptr);
  ASSERT_NE(loaded->retained_terminal_exprs(), nullptr);
  EXPECT_EQ(loaded->retained_terminal_exprs(), loaded->tokenizer->exprs());
  EXPECT_EQ(*loaded->tokenizer->exprs(), *c.tokenizer->exprs());

  // The token spaces read the views as they read the compiled owned tables.
  EXPECT_EQ(internal_token_count(*loaded), 3u);
  EXPECT_EQ(internal_token_groups(*loaded), internal_token_groups(c));
  for (std::uint32_t id = 0; id <= 11; ++id) {
    EXPECT_EQ(final_internal_token_for_original(*loaded, id), final_internal_token_for_original(c, id)) << id;
  }
  // A later save writes the views back: the cached body, and a fresh
  // encoding of them. (With the vocabulary the rebuild takes its shared
  // slice tables, as the compile did, so the runtime section agrees too.)
  EXPECT_EQ(save::save(*loaded), saved);
  auto warm = load_with_vocab_policy(saved, &vocab);
  ASSERT_TRUE(warm) << warm.error().message();
  ASSERT_NE(warm->static_tables.packed_original_token_to_internal, nullptr);
  ASSERT_TRUE(warm->static_tables.backed_internal_token_buf_flat.has_value());
  ASSERT_NE(warm->saved.saved_terminal_exprs, nullptr);
  warm->saved.serialized_artifact_cache.reset();
  EXPECT_EQ(save::save(*warm), saved);
}

// The eleven sections of a saved body, borrowed.
std::array<Bytes, save::kSectionCount> split(const Bytes& body) {
  std::array<Bytes, save::kSectionCount> out;
  std::size_t at = save::kBodyHeaderLen;
  for (std::size_t i = 0; i < save::kSectionCount; ++i) {
    std::uint64_t len;
    std::memcpy(&len, body.data() + 22 + 8 * i, 8);
    out[i].assign(body.begin() + at, body.begin() + at + len);
    at += len;
  }
  return out;
}

// `body` with section `index` replaced, reassembled.
Bytes with_section(const Bytes& body, std::size_t index, Bytes section) {
  std::array<Bytes, save::kSectionCount> s = split(body);
  s[index] = std::move(section);
  // Drop the pad in front of the buffer masks; the assembly puts it back.
  Bytes& masks = s[save::kInternalTokenBufMasks];
  while (!masks.empty() && masks.front() == 0) masks.erase(masks.begin());
  save::EncodedSections encoded;
  for (std::size_t i = 0; i < save::kSectionCount; ++i) encoded.bytes[i] = s[i];
  std::uint16_t version;
  std::memcpy(&version, body.data() + 8, 2);
  Bytes out = save::assemble_body(version, encoded, {}, std::chrono::steady_clock::now());
  // Sealed as a save seals it, so that the edit reaches the check it is for
  // (an older core has no digest).
  if (s[save::kCore].size() >= 4 && std::memcmp(s[save::kCore].data(), "C22", 4) == 0) save::seal_body_digest(out);
  return out;
}

struct Fixture {
  Vocab vocab = fixture_vocab();
  Constraint c = compile("root ::= \"ab\" \"c\"", vocab);
  Bytes body = save::save(c);
  // The body of `c` after `edit`, with its core section re-encoded.
  template <typename F>
  Bytes core_edited(F&& edit) const {
    Constraint copy = c;
    edit(copy);
    return with_section(body, save::kCore, save::encode_core_section(copy, {}, {}));
  }
};

// Every static compile that puts a terminal on a residual runtime also
// builds the mask-time tokenizer its tables are keyed by (or falls back to
// the ordinary tokenizer), and the save always writes it: a static body with
// residual runtime records and no residual mask has no producer. The nearest
// input, a saved one with that wire cut out, is refused.
TEST(ConstraintLoad, StaticResidualRecordsWithoutTheirMaskAreRefused) {
  const Vocab vocab = Vocab::create({{0, "\""}, {1, "a"}, {2, "ab"}, {3, "@"}, {4, "a@b"}, {5, "b"}});
  BuildOptions options;
  options.optimization = Optimization::Auto;
  Result<Constraint> compiled =
      Grammar(GrammarSourceKind::JsonSchema,
              R"({"type": "string", "pattern": "^[ab]+@[ab]+$", "maxLength": 5000})")
          .compile_with(vocab, options);
  ASSERT_TRUE(compiled) << compiled.error().message();
  ASSERT_FALSE(compiled->tokenizer->virtual_residuals().empty());
  const Bytes body = save::save(*compiled);
  ASSERT_EQ(load_error(body), "ok");
  const Bytes runtime = split(body)[save::kRuntime];
  std::uint64_t m = 0, w = 0;
  std::memcpy(&m, runtime.data() + 4, 8);
  std::memcpy(&w, runtime.data() + 12, 8);
  ASSERT_GT(w, 0u);
  Bytes cut(runtime.begin(), runtime.begin() + 20 + static_cast<std::ptrdiff_t>(m));
  std::memset(cut.data() + 12, 0, 8);
  EXPECT_EQ(load_error(with_section(body, save::kRuntime, cut)),
            "virtual-runtime metadata of a static constraint cannot be loaded by this build");
}

TEST(ConstraintLoad, RulesOfALargeTableStayInTheBody) {
  std::string grammar = "root ::= r0";
  std::string rules;
  for (int i = 1; i < 1024; ++i) grammar += " | r" + std::to_string(i);
  // Each rule nests itself, so that the grammar is not regular and keeps
  // its rules.
  for (int i = 0; i < 1024; ++i) {
    const std::string r = "r" + std::to_string(i);
    rules += "\n" + r + " ::= \"a\" \"" + std::to_string(i) + "\" | \"(\" " + r + " \")\"";
  }
  const Vocab vocab = fixture_vocab();
  const Constraint c = compile((grammar + rules).c_str(), vocab);
  ASSERT_GE(c.table.table->num_rules, 1024u);
  const Bytes saved = save::save(c);
  auto loaded = load_with_vocab_policy(saved, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(loaded->table.deferred_rules, nullptr);
  EXPECT_TRUE(loaded->table.deferred_rules->is_backed());
  const auto bytes = loaded->table.deferred_rules->as_slice();
  const auto& body = *loaded->saved.serialized_artifact_cache;
  EXPECT_TRUE(bytes.data() >= body.data() && bytes.data() + bytes.size() <= body.data() + body.size());
  const auto& decoded = loaded->table.deferred_rules->decoded();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, c.table.table->rules);
  EXPECT_EQ(loaded->table.table->rules.size(), 1u);  // the retained start rule
}

TEST(ConstraintLoad, RootChecksNeedingTheBody) {
  const Fixture f;
  const Bytes slots = f.core_edited([](Constraint& c) { c.composition.late_grammar_slots.push_back(LateGrammarSlot{"x", 0}); });
  EXPECT_EQ(load_error(slots), "constraint artifact has unresolved slots; load it as an UnlinkedConstraint instead");
  const std::uint32_t end[] = {3};
  EXPECT_EQ(load_error(save::wrap_root(end, {}, slots)), "root artifact has unresolved slots");
  const std::uint32_t byte_token[] = {4};
  EXPECT_EQ(load_error(save::wrap_root({}, byte_token, f.body)), "root exact-only token domain overlaps byte vocabulary");
  // Exact-only ids outside the byte vocabulary bind, and re-save alike.
  const std::uint32_t exact_only[] = {6, 8};
  const Bytes wrapped = save::wrap_root(end, exact_only, f.body);
  auto loaded = load_with_vocab_policy(wrapped, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(save::save(*loaded), wrapped);
  EXPECT_EQ(loaded->end_tokens.span().size(), 1u);
}

TEST(ConstraintLoad, StoredVocabularyIndexMustDescribeTheTokenBytes) {
  const Fixture f;
  // The index saved from one vocabulary beside the token bytes of another.
  const Vocab other_bytes = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abd"}, {5, "x"}, {7, ""}, {9, " "}});
  const Vocab other_ids = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {7, ""}, {8, " "}});
  const Vocab extra = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {7, ""}, {9, " "}, {6, "a"}});
  for (const Vocab* v : {&other_bytes, &other_ids, &extra}) {
    Constraint mixed = f.c;
    mixed.token_bytes = v->shared_entries();
    mixed.saved.serialized_artifact_cache.reset();
    EXPECT_EQ(load_error(save::save(mixed)), "dynamic artifact vocabulary index does not match serialized token bytes");
  }
}

TEST(ConstraintLoad, ResourceLimitsOfTheRebuildAreErrors) {
  // An external-vocabulary body naming a vocabulary with an id a compile
  // would refuse: the digest is public, so a body can match any vocabulary.
  const Fixture f;
  const Vocab huge = Vocab::create({{0, "a"}, {1, "b"}, {4'000'000'000u, "ab"}});
  Bytes external = *save::save_without_vocab(f.c);
  Bytes table = split(external)[save::kTable];
  const vocab::VocabDigest digest = vocab::vocab_content_digest(huge);
  std::copy(digest.begin(), digest.end(), table.begin());
  const std::string over = "resource limit exceeded: vocabulary token ID 4000000000 exceeds QUENLOR_VOCAB_MAX_TOKEN_ID=16777215";
  EXPECT_EQ(load_error(with_section(external, save::kTable, table), &huge), over);
  // The same id among a self-contained body's own token bytes.
  Constraint stored = f.c;
  stored.token_bytes = huge.shared_entries();
  stored.packed_token_bytes.reset();
  stored.saved.serialized_artifact_cache.reset();
  EXPECT_EQ(load_error(save::save(stored)), over);
}

TEST(ConstraintLoad, InstalledSectionsAgree) {
  const Fixture f;
  const std::vector<std::pair<std::function<void(Constraint&)>, std::string>> cases = {
      {[](Constraint& c) { c.runtime_backend = ConstraintRuntimeBackend::Static; },
       "retained LR artifacts are supported only for ordinary Dynamic runtimes"},
      {[](Constraint& c) { c.terminal_display_names.pop_back(); },
       "loaded tokenizer, parse table and terminal names disagree on the terminal count"},
      {[](Constraint& c) { c.ignore_terminal = 99; }, "loaded ignore terminal is out of range"},
      {[](Constraint& c) { c.special_token_terminals.push_back({99, 7}); },
       "loaded special-token terminal is out of range"},
      // Found by bit flips: an unsorted pair list let masks offer a special
      // token that commits could not find.
      {[](Constraint& c) { c.special_token_terminals = {{0, 9}, {0, 7}}; },
       "loaded special-token pairs are not in ascending order"},
      {[](Constraint& c) { c.composition.late_grammar_slots.push_back(LateGrammarSlot{"x", 99}); },
       "loaded late grammar slot terminal is out of range"},
  };
  for (const auto& [edit, message] : cases) EXPECT_EQ(load_error(f.core_edited(edit)), message);

  Constraint live = f.c;
  live.static_tables.terminal_live_states = {{0}, {1u << 30}};
  EXPECT_EQ(load_error(with_section(f.body, save::kRuntime, save::encode_runtime_section(live, {}, save::BodyVocab::Embedded))),
            "loaded terminal live state is out of range");
  // Buffer masks: one row per internal token, words inside the mask.
  const std::size_t tokens = 10;  // ids 0..9
  Constraint masks = f.c;
  masks.static_tables.internal_token_buf_masks.assign(tokens, {});
  masks.static_tables.internal_token_buf_masks[3] = {SparseMaskEntry{0, 8}};
  const Bytes good = with_section(f.body, save::kInternalTokenBufMasks, save::encode_internal_token_buf_masks(masks, {}));
  EXPECT_EQ(load_error(good), "ok");
  masks.static_tables.internal_token_buf_masks[3] = {SparseMaskEntry{1, 8}};
  EXPECT_EQ(load_error(with_section(f.body, save::kInternalTokenBufMasks, save::encode_internal_token_buf_masks(masks, {}))),
            "loaded internal-token buffer-mask word is out of range");
  masks.static_tables.internal_token_buf_masks.resize(tokens - 1);
  EXPECT_EQ(load_error(with_section(f.body, save::kInternalTokenBufMasks, save::encode_internal_token_buf_masks(masks, {}))),
            "loaded internal-token buffer masks disagree with the internal token count");
}

Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes magic(const char* m) { return Bytes(m, m + 4); }

TEST(SectionReaders, CoreRuntimeAndMaskTexts) {
  const Fixture f;
  const Bytes core = split(f.body)[save::kCore];
  const auto core_error = [](Bytes b) {
    auto r = decode_core_section(b, 0);
    return r ? std::string("ok") : r.error();
  };
  Bytes flags2 = core;
  flags2[4] = 2;
  Bytes longer = core;
  longer.push_back(0);
  Bytes shorter = core;
  shorter.pop_back();
  EXPECT_EQ(core_error(core), "ok");
  EXPECT_EQ(core_error(flags2), "unsupported current constraint core flags");
  EXPECT_EQ(core_error(Bytes(core.begin(), core.begin() + 23)), "truncated current constraint core header");
  EXPECT_EQ(core_error(longer), "invalid current constraint core section lengths");
  EXPECT_EQ(core_error(shorter), "invalid current constraint core section lengths");
  Bytes c21 = flags2;
  c21[2] = '1';
  EXPECT_EQ(core_error(c21), "unsupported previous current constraint core flags");
  // A count of 2^60 display names fails before anything is reserved.
  Bytes huge = core;
  std::uint64_t names_at = 24 + 4 + 1 + 8 * 3 + 1 + 1;
  const std::uint64_t count = 1ull << 60;
  std::memcpy(huge.data() + names_at, &count, 8);
  EXPECT_NE(core_error(huge), "ok");

  const Bytes runtime = split(f.body)[save::kRuntime];
  const auto runtime_error = [](Bytes b) {
    auto r = decode_runtime_section(b);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(runtime_error(runtime), "ok");
  EXPECT_EQ(runtime_error(Bytes(runtime.begin(), runtime.begin() + 19)), "invalid current runtime wire header");
  Bytes runtime_long = runtime;
  runtime_long.push_back(0);
  EXPECT_EQ(runtime_error(runtime_long), "invalid current runtime wire lengths");
  // The metadata's tail: embedded residual tag, dense ids, dense rows.
  Bytes embedded = runtime;
  embedded[embedded.size() - 17] = 1;
  EXPECT_EQ(runtime_error(embedded), "current runtime metadata unexpectedly embeds static residual payload");
  Bytes rows = runtime;
  rows[rows.size() - 8] = 1;
  rows.insert(rows.end(), 8, 0);
  const std::uint64_t m = rows.size() - 20;
  std::memcpy(rows.data() + 4, &m, 8);
  EXPECT_EQ(runtime_error(rows), "packed DWA dense-mask slab has rows but no ids");

  const auto masks_error = [](Bytes b) {
    auto r = decode_internal_token_buf_masks(b);
    return r ? std::string("ok") : r.error();
  };
  const Bytes entries(8 * 6, 0);
  EXPECT_EQ(masks_error(cat({magic("IBM2"), le32s({3, 6, 0, 4, 2, 6}), entries})),
            "non-monotonic internal-token buffer-mask offsets");
  EXPECT_EQ(masks_error(cat({magic("IBM2"), le32s({2, 6, 0, 4, 6}), entries})), "ok");
  EXPECT_EQ(masks_error(cat({magic("IBM2"), le32s({2, 6, 1, 4, 6}), entries})),
            "invalid internal-token buffer-mask offsets");
  EXPECT_EQ(masks_error(cat({Bytes(3, 0), magic("IBM2"), le32s({0, 0, 0})})), "ok");
  const Bytes ibm1 = cat({magic("IBM1"), le32s({1, 1, 0, 1}), Bytes{2, 0, 5, 0, 0, 0}});
  EXPECT_EQ(ibm1.size(), 26u);
  EXPECT_EQ(masks_error(cat({Bytes(1, 0), ibm1})), "invalid internal-token buffer-mask section");
  const auto widened = decode_internal_token_buf_masks(ibm1);
  ASSERT_TRUE(widened && *widened);
  EXPECT_EQ((*widened)->rows, (std::vector<std::vector<SparseMaskEntry>>{{{2, 5}}}));
  Bytes long_ibm = cat({magic("IBM2"), le32s({0, 0, 0}), Bytes(1, 0)});
  EXPECT_EQ(masks_error(long_ibm), "invalid internal-token buffer-mask section length");
}

TEST(SectionReaders, VocabularyRecordWithoutTrieRoot) {
  artifact::DynamicMaskTrie trie;  // a default trie holds its root; drop it
  trie.nodes = Table<artifact::DynamicMaskTrieNode>();
  const artifact::DynamicMaskAliasStore aliases;
  save::DynamicMaskVocabArtifactRef record;
  record.trie = &trie;
  record.token_aliases = &aliases;
  Bytes metadata;
  base::RecordWriter w(metadata);
  w.u8(0);   // proofs
  w.u64(0);  // live states
  w.u8(0);   // segmented runtime
  w.u8(1);
  record.write_record(w);
  lexer::write_virtual_runtime_metadata({}, w);
  w.u8(0);
  w.u64(0);
  w.u64(0);
  Bytes section = magic("R35");
  section.back() = 0;
  section.insert(section.end(), 16, 0);
  const std::uint64_t m = metadata.size();
  std::memcpy(section.data() + 4, &m, 8);
  section.insert(section.end(), metadata.begin(), metadata.end());
  const auto decoded = decode_runtime_section(section);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "dynamic-mask vocabulary artifact has no trie root");
}

TEST(SectionReaders, DomainLabels) {
  const std::uint32_t kNone = 2147483647;
  EXPECT_EQ(check_domain_labels(std::vector<std::uint32_t>(10, 10), 10), std::nullopt);
  EXPECT_EQ(check_domain_labels(std::vector<std::uint32_t>(10, kNone), 10), std::nullopt);
  for (const std::uint32_t bad : {9u, 0xFFFFFFFFu, 2147483646u}) {
    std::vector<std::uint32_t> labels(10, 10);
    labels[4] = bad;
    EXPECT_EQ(check_domain_labels(labels, 10),
              "invalid parser-state domain label " + std::to_string(static_cast<std::int32_t>(bad)) +
                  " for 10 parser states");
  }
  EXPECT_EQ(check_domain_labels(std::vector<std::uint32_t>(9, 10), 10),
            "parser-state domain map has 9 entries for 10 parser states");
}

}  // namespace
}  // namespace quenlor::runtime::load

namespace quenlor::runtime::load {
namespace static_reencode_test {

// The eleven sections of a bare body, without the alignment pads in front
// of the buffer masks and the token-mask cache (they follow the offsets).
std::vector<Bytes> body_sections(const Bytes& body) {
  std::vector<Bytes> out;
  std::size_t at = save::kBodyHeaderLen;
  for (std::size_t i = 0; i < save::kSectionCount; ++i) {
    std::uint64_t len = 0;
    std::memcpy(&len, body.data() + 22 + 8 * i, 8);
    Bytes section(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (i == save::kInternalTokenBufMasks || i == save::kTokenMaskCache) {
      std::size_t pad = 0;
      while (pad < 3 && pad < section.size() && section[pad] == 0) ++pad;
      section.erase(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(pad));
    }
    out.push_back(std::move(section));
    at += len;
  }
  return out;
}

// A template body's reader is the inverse of its writer: with the kept bytes
// dropped, a loaded constraint encodes its input again, except that its
// parser DWA is now the run-time form read from "DWP6" and writes its fast
// wire; that artifact then re-encodes to itself.
TEST(StaticReencode, LoadedStaticBodiesEncodeTheirInput) {
  const Vocab vocab = fixture_vocab();
  const char* grammars[] = {"root ::= \"ab\" \"c\"", "root ::= (\"a\" | \"b\" item)* \"x\"\nitem ::= \"c\"+ | \"abc\"",
                            "root ::= \"a\" root \"b\" | \"c\""};
  for (const Optimization road : {Optimization::Auto, Optimization::FastRuntime, Optimization::Balanced}) {
    for (const char* grammar : grammars) {
      SCOPED_TRACE(grammar);
      BuildOptions options;
      options.optimization = road;
      Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, grammar).compile_with(vocab, options);
      ASSERT_TRUE(compiled) << compiled.error().message();
      const Bytes saved = save::save(*compiled);
      auto loaded = load_with_vocab_policy(saved, nullptr);
      ASSERT_TRUE(loaded) << loaded.error().message();
      loaded->saved.serialized_artifact_cache.reset();
      const Bytes again = save::save(*loaded);
      const auto a = body_sections(saved);
      const auto b = body_sections(again);
      // The dynamic engine (BALANCED) keeps no parser DWA to re-encode.
      const bool dwa_reencodes = road != Optimization::Balanced;
      for (std::size_t i = 0; i < save::kSectionCount; ++i) {
        if (i == save::kDwa && dwa_reencodes) continue;
        EXPECT_EQ(a[i], b[i]) << save::section_name(i);
      }
      if (dwa_reencodes) {
        ASSERT_GE(a[save::kDwa].size(), 4u);
        EXPECT_EQ(std::string(a[save::kDwa].begin(), a[save::kDwa].begin() + 4), "DWP6");
      }
      auto reloaded = load_with_vocab_policy(again, nullptr);
      ASSERT_TRUE(reloaded) << reloaded.error().message();
      reloaded->saved.serialized_artifact_cache.reset();
      EXPECT_EQ(save::save(*reloaded), again);
    }
  }
}

// Masks along seeded walks of tokens sampled under the mask.
std::vector<std::vector<std::uint32_t>> walk_masks(std::shared_ptr<const Constraint> c, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint32_t>> out;
  for (int walk = 0; walk < 3; ++walk) {
    StateHandle state = quenlor::start(c);
    for (int step = 0; step < 12; ++step) {
      std::vector<std::uint32_t> mask(mask_len(*c));
      EXPECT_FALSE(fill_mask(*state, mask).has_value());
      out.push_back(mask);
      std::vector<std::uint32_t> allowed;
      for (std::uint32_t id = 0; id < 32 * mask.size(); ++id) {
        if ((mask[id / 32] >> (id % 32)) & 1u) allowed.push_back(id);
      }
      if (allowed.empty()) break;
      if (commit_token(*state, allowed[rng() % allowed.size()])) break;
    }
  }
  return out;
}

// Items that nest the root again: the static tables keep a parser DWA.
constexpr char kRecursiveItems[] = "root ::= (\"a\" | \"b\" item)* \"x\"\nitem ::= \"c\"+ | \"abc\" root";

// A packed run-time parser DWA (what large compiles carry) saves as a fast
// wire form and loads in place in the body, re-encodes to the same bytes and
// answers the compile's masks after the caller's bytes are gone.
TEST(StaticReencode, PackedParserDwaLoadsInPlace) {
  const Vocab vocab = fixture_vocab();
  Constraint compiled = compile(kRecursiveItems, vocab, {}, Optimization::Auto);
  auto tables = std::make_shared<static_mask::StaticMaskTables>(*compiled.static_tables.static_mask_tables);
  ASSERT_EQ(tables->packed_parser_dwa, nullptr);
  auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(*tables->parser_dwa);
  ASSERT_TRUE(packed) << packed.error();
  tables->packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*packed));
  compiled.static_tables.static_mask_tables = tables;
  compiled.rebuild_runtime_caches_impl();
  auto original = std::make_shared<const Constraint>(std::move(compiled));

  Bytes saved = save::save(*original);
  const Bytes dwa = body_sections(saved)[save::kDwa];
  ASSERT_GE(dwa.size(), 4u);
  EXPECT_EQ(std::string(dwa.begin(), dwa.begin() + 3), "DWF");
  // A form whose length is known only once written streams onto the body.
  const save::DwaPlan compiled_plan = save::plan_dwa_section(*original);
  EXPECT_FALSE(compiled_plan.viewed);
  EXPECT_EQ(compiled_plan.append, !compiled_plan.len);
  auto loaded = load_with_vocab_policy(saved, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Loaded, the DWA's section is the bytes it views, not a new encoding.
  const save::DwaPlan loaded_plan = save::plan_dwa_section(*loaded);
  ASSERT_TRUE(loaded_plan.viewed);
  EXPECT_FALSE(loaded_plan.append || loaded_plan.direct);
  EXPECT_EQ(Bytes(loaded_plan.viewed->begin(), loaded_plan.viewed->end()), dwa);
  EXPECT_EQ(loaded_plan.viewed->data(), loaded->static_tables.static_mask_tables->packed_parser_dwa->backed->section_bytes()->data());
  // Encoded again without its kept bytes, the DWA it views is copied as it
  // lies: the whole artifact comes back.
  auto kept = std::move(loaded->saved.serialized_artifact_cache);
  EXPECT_EQ(save::save(*loaded), saved);
  loaded->saved.serialized_artifact_cache = std::move(kept);
  saved.clear();
  saved.shrink_to_fit();
  auto shared = std::make_shared<const Constraint>(std::move(*loaded));
  EXPECT_EQ(walk_masks(shared, 5), walk_masks(original, 5));
}

// The terminal expressions' record is decoded on first demand only, never by
// masks and commits. A record that does not decode still loads, walks the
// intact body's masks and saves back unchanged; its expressions are absent.
TEST(StaticReencode, TerminalExpressionsDecodeOnDemand) {
  const Vocab vocab = fixture_vocab();
  const auto original = std::make_shared<const Constraint>(compile(kRecursiveItems, vocab, {}, Optimization::Auto));
  const Bytes saved = save::save(*original);
  // The record's count: after the core section's 24-byte header and base.
  std::size_t core = save::kBodyHeaderLen;
  for (std::size_t i = 0; i < save::kCore; ++i) core += artifact_bytes::load_le<std::uint64_t>(saved.data() + 22 + 8 * i);
  const std::size_t at = core + 24 + artifact_bytes::load_le<std::uint64_t>(saved.data() + core + 8);
  const std::uint64_t count = artifact_bytes::load_le<std::uint64_t>(saved.data() + at);
  ASSERT_EQ(count, original->tokenizer->num_terminals());
  const struct {
    const char* name;
    std::uint64_t count;
  } cases[] = {{"intact", count}, {"one too few", count - 1}, {"one too many", count + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = saved;
    std::memcpy(body.data() + at, &c.count, 8);
    save::seal_body_digest(body);
    auto loaded = load_with_vocab_policy(body, nullptr);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_NE(loaded->saved.saved_terminal_exprs, nullptr);
    EXPECT_EQ(loaded->tokenizer->deferred_exprs(), loaded->saved.saved_terminal_exprs);
    // Encoded again, the core carries the record as it was read.
    auto kept = std::move(loaded->saved.serialized_artifact_cache);
    EXPECT_EQ(body_sections(save::save(*loaded))[save::kCore], body_sections(body)[save::kCore]);
    loaded->saved.serialized_artifact_cache = std::move(kept);
    EXPECT_EQ(save::save(*loaded), body);
    const auto shared = std::make_shared<const Constraint>(std::move(*loaded));
    EXPECT_EQ(walk_masks(shared, 3), walk_masks(original, 3));
    EXPECT_EQ(shared->saved.saved_terminal_exprs->decoded(), nullptr);
    if (c.count == count) {
      ASSERT_NE(shared->retained_terminal_exprs(), nullptr);
      EXPECT_EQ(*shared->retained_terminal_exprs(), *original->tokenizer->exprs());
      EXPECT_EQ(shared->tokenizer->exprs(), shared->retained_terminal_exprs());
    } else {
      EXPECT_EQ(shared->retained_terminal_exprs(), nullptr);
      EXPECT_EQ(shared->tokenizer->exprs(), nullptr);
    }
  }
}

}  // namespace static_reencode_test
}  // namespace quenlor::runtime::load

namespace quenlor::runtime::load {
namespace quotient_index_test {

std::vector<std::uint32_t> copy_of(const Table<std::uint32_t>& t) { return {t.span().begin(), t.span().end()}; }

// A BALANCED compile groups tokens the grammar cannot tell apart, whatever
// their bytes; the stored index is accepted only as a grouping of exactly
// the body's tokens, each class spelled in the trie by one of its members.
TEST(QuotientIndex, ClassesMustGroupTheBodysTokens) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "aa"}, {3, "c"}, {4, "ba"}, {5, "x"}, {9, " "}});
  BuildOptions options;
  options.optimization = Optimization::Balanced;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, "root ::= [ab]+ \"c\"").compile_with(vocab, options);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const artifact::DynamicMaskVocab& mask_vocab = compiled->dynamic_tables.dynamic_mask_vocab;
  ASSERT_TRUE(mask_vocab.grammar_quotiented());
  const artifact::DynamicMaskTrie& trie = *mask_vocab.trie();
  const artifact::CanonicalOriginalTokens classes =
      artifact::flatten_canonical_original_tokens(mask_vocab.token_aliases());
  ASSERT_TRUE(index_matches_token_bytes(trie, classes, *compiled, true));
  // Its classes are not groups of equal bytes.
  EXPECT_FALSE(index_matches_token_bytes(trie, classes, *compiled, false));

  const std::vector<std::uint32_t> offsets = copy_of(classes.offsets);
  const std::vector<std::uint32_t> originals = copy_of(classes.originals);
  ASSERT_GE(offsets.size(), 3u);
  const auto with = [&](std::vector<std::uint32_t> o, std::vector<std::uint32_t> ids) {
    return artifact::CanonicalOriginalTokens{Table<std::uint32_t>(std::move(o)), Table<std::uint32_t>(std::move(ids))};
  };
  std::vector<std::uint32_t> twice = originals;
  twice[1] = twice[0];
  std::vector<std::uint32_t> foreign = originals;
  foreign[0] = 77;
  std::vector<std::uint32_t> empty_class = offsets;
  empty_class[1] = 0;
  // The first class's members moved to the second and back: no member of
  // either spells its path any more.
  std::vector<std::uint32_t> swapped = originals;
  std::rotate(swapped.begin(), swapped.begin() + offsets[1], swapped.begin() + offsets[2]);
  std::vector<std::uint32_t> moved = offsets;
  moved[1] = offsets[2] - offsets[1];
  const struct {
    const char* name;
    artifact::CanonicalOriginalTokens classes;
  } broken[] = {
      {"an id twice", with(offsets, twice)},
      {"an id the body lacks", with(offsets, foreign)},
      {"an empty class", with(empty_class, originals)},
      {"classes spelled by no member", with(moved, swapped)},
  };
  for (const auto& b : broken) EXPECT_FALSE(index_matches_token_bytes(trie, b.classes, *compiled, true)) << b.name;

  // The same tree with two nodes' numbers exchanged: each node is still
  // reached once, but not in the preorder the run-time summaries need.
  std::vector<artifact::DynamicMaskTrieNode> nodes(trie.nodes.begin(), trie.nodes.end());
  std::vector<artifact::DynamicMaskTrieEdge> edges(trie.edges.begin(), trie.edges.end());
  const auto last = static_cast<std::uint32_t>(nodes.size() - 1);
  ASSERT_GE(last, 2u);
  std::swap(nodes[1], nodes[last]);
  for (artifact::DynamicMaskTrieEdge& edge : edges) {
    if (edge.child == 1 || edge.child == last) edge.child = edge.child == 1 ? last : 1;
  }
  artifact::DynamicMaskTrie renumbered;
  renumbered.nodes = Table<artifact::DynamicMaskTrieNode>(std::move(nodes));
  renumbered.edges = Table<artifact::DynamicMaskTrieEdge>(std::move(edges));
  renumbered.edge_bytes = Table<std::uint8_t>(std::vector<std::uint8_t>(trie.edge_bytes.begin(), trie.edge_bytes.end()));
  EXPECT_FALSE(index_matches_token_bytes(renumbered, classes, *compiled, true));
}

TEST(QuotientIndex, QuotientMapStaysInsideTheMaskTokenizer) {
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "c"}});
  BuildOptions options;
  options.optimization = Optimization::Balanced;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, "root ::= \"a\" \"b\"").compile_with(vocab, options);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const artifact::DynamicMaskVocab& mask_vocab = compiled->dynamic_tables.dynamic_mask_vocab;
  const artifact::SharedDynamicMaskVocab full = artifact::prepared_llg_dynamic_vocab(vocab);
  const auto index = [&](std::vector<std::uint32_t> map) {
    StoredVocabIndex out{*mask_vocab.trie(), mask_vocab.token_aliases()};
    out.grammar_quotiented = mask_vocab.grammar_quotiented();
    out.mask_tokenizer = *compiled->tokenizer;
    out.full_to_mask_state = std::move(map);
    return out;
  };
  const std::uint32_t states = compiled->tokenizer->num_states();
  auto inside = mask_vocab_from_index(index({0, states - 1}), *compiled, full.get());
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_NE(inside->mask_tokenizer(), nullptr);
  EXPECT_EQ(mask_vocab_from_index(index({0, states}), *compiled, full.get()).error(),
            "dynamic-mask vocabulary artifact has an invalid mask-tokenizer quotient");
}

// Loaded without a vocabulary, a BALANCED body's slice tables come from
// its stored slices, not from preparing the full vocabulary again: the
// same tries, walk tables, markers, subtree lists and skips, admitted words
// and safe-character bound as the compile's. A slice that does not spell
// the body's tokens is refused.
TEST(QuotientIndex, StoredSlicesGiveTheCompilesSliceTables) {
  // Words, spaces, quotes, escapes, an invalid byte, an empty token and two
  // ids of one byte string.
  const Vocab vocab = Vocab::create({{0, "a"}, {1, "ab"}, {2, " ab"}, {3, "\""}, {4, "\\"}, {5, " "}, {6, "\n"},
                                     {7, "  "}, {8, "abc def"}, {9, "\xc3\xa9"}, {10, "\x80"}, {11, ""}, {12, "ab"},
                                     {13, "b\"a"}, {14, " \t"}, {40, "abababababababababab"}});
  BuildOptions options;
  options.optimization = Optimization::Balanced;
  Result<Constraint> compiled =
      Grammar(GrammarSourceKind::Ebnf, "root ::= \"\\\"\" [ab ]* \"\\\"\"").compile_with(vocab, options);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const artifact::DynamicMaskVocab& want = compiled->dynamic_tables.dynamic_mask_vocab;
  ASSERT_TRUE(want.grammar_quotiented());
  ASSERT_GE(want.llg_slice_leftovers().size(), 3u);

  const auto record = [](const artifact::DynamicMaskSliceTrie& slice) {
    Bytes bytes;
    base::RecordWriter out(bytes);
    save::write_slice_trie_record(slice, out);
    return bytes;
  };
  const auto same_tables = [&](const artifact::DynamicMaskVocab& got) {
    ASSERT_EQ(got.llg_slice_leftovers().size(), want.llg_slice_leftovers().size());
    for (std::size_t i = 0; i < want.llg_slice_leftovers().size(); ++i) {
      const artifact::DynamicMaskSliceTrie& w = *want.llg_slice_leftovers()[i];
      const artifact::DynamicMaskSliceTrie& g = *got.llg_slice_leftovers()[i];
      EXPECT_EQ(record(g), record(w)) << "slice " << w.cache_id;
      EXPECT_TRUE(std::ranges::equal(g.dead_subtree_skips.span(), w.dead_subtree_skips.span())) << w.cache_id;
    }
    EXPECT_EQ(got.llg_master_max_safe_chars(), want.llg_master_max_safe_chars());
    ASSERT_EQ(got.llg_master_admitted_words().size(), want.llg_master_admitted_words().size());
    for (std::size_t r = 0; r < want.llg_master_admitted_words().size(); ++r) {
      EXPECT_EQ(got.llg_master_admitted_words()[r], want.llg_master_admitted_words()[r]) << "row " << r;
    }
    EXPECT_TRUE(got.llg_master_residual_ops().empty());
  };

  const Bytes saved = save::save(*compiled);
  auto loaded = load_with_vocab_policy(saved, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  same_tables(loaded->dynamic_tables.dynamic_mask_vocab);

  const auto index = [&] {
    StoredVocabIndex out{*want.trie(), want.token_aliases()};
    out.grammar_quotiented = true;
    for (const auto& slice : want.llg_slice_leftovers()) {
      out.slices.push_back({slice->cache_id, *slice->dfa, *slice->trie,
                            std::vector<std::uint32_t>(slice->slice_original_token_words.span().begin(),
                                                       slice->slice_original_token_words.span().end()),
                            slice->slice_token_bytes, slice->slice_max_token_byte_len});
    }
    return out;
  };
  auto built = mask_vocab_from_index(index(), *compiled);
  ASSERT_TRUE(built) << built.error();
  same_tables(*built);

  // The word slice holds a trie over the tokens outside it (the others a
  // bare root).
  const auto with_trie = [](StoredVocabIndex& i) -> artifact::DynamicMaskTrie& {
    for (StoredSlice& slice : i.slices) {
      if (slice.cache_id == kWordSliceCacheId) return slice.trie;
    }
    throw std::runtime_error("no word slice");
  };
  // Tables are immutable: each case edits a copy of one of them.
  const auto edit_nodes = [&](StoredVocabIndex& i, const std::function<bool(artifact::DynamicMaskTrieNode&)>& f) {
    artifact::DynamicMaskTrie& trie = with_trie(i);
    std::vector<artifact::DynamicMaskTrieNode> nodes = std::move(trie.nodes).into_vector();
    for (auto& node : nodes) {
      if (f(node)) break;
    }
    trie.nodes = Table<artifact::DynamicMaskTrieNode>(std::move(nodes));
  };
  const std::function<void(StoredVocabIndex&)> broken[] = {
      [&](StoredVocabIndex& i) {  // a token node names another class
        edit_nodes(i, [](artifact::DynamicMaskTrieNode& node) { return node.token_id && (*node.token_id += 1, true); });
      },
      [&](StoredVocabIndex& i) {  // a class past the full vocabulary's
        edit_nodes(i, [](artifact::DynamicMaskTrieNode& node) { return node.token_id && (node.token_id = 1000, true); });
      },
      [&](StoredVocabIndex& i) {  // an empty label below the root's edges
        artifact::DynamicMaskTrie& trie = with_trie(i);
        std::vector<artifact::DynamicMaskTrieEdge> edges = std::move(trie.edges).into_vector();
        for (auto& edge : edges) {
          if (edge.byte_len > 0) {
            edge.byte_len = 0;
            break;
          }
        }
        trie.edges = Table<artifact::DynamicMaskTrieEdge>(std::move(edges));
      },
      [&](StoredVocabIndex& i) { i.slices[0].words.push_back(0); },  // a word mask of another width
  };
  for (std::size_t k = 0; k < std::size(broken); ++k) {
    StoredVocabIndex i = index();
    broken[k](i);
    auto refused = mask_vocab_from_index(std::move(i), *compiled);
    ASSERT_FALSE(refused) << "case " << k;
    EXPECT_EQ(refused.error(), "dynamic-mask vocabulary artifact has a slice that does not match serialized token bytes")
        << "case " << k;
  }

  // A slice stored without trie nodes keeps none of its record's other
  // tables (nothing checked them): it is the compile's bare root again.
  StoredVocabIndex junk = index();
  StoredSlice& bare = junk.slices.front();
  ASSERT_NE(bare.cache_id, kWordSliceCacheId);
  bare.trie.nodes = Table<artifact::DynamicMaskTrieNode>();
  bare.trie.subtree_tokens = Table<std::uint32_t>(std::vector<std::uint32_t>{999999});
  bare.trie.full_walk_token_nodes = Table<std::uint32_t>(std::vector<std::uint32_t>{999999});
  auto kept = mask_vocab_from_index(std::move(junk), *compiled);
  ASSERT_TRUE(kept) << kept.error();
  same_tables(*kept);

  // Slice DFA records lead with the length of their class list. A record in
  // the earlier form, without it, is refused by the reader, and an artifact
  // holding one fails to load as a serialization error.
  Bytes dfa_record;
  base::RecordWriter dfa_out(dfa_record);
  want.llg_slice_leftovers().front()->dfa->write_record(dfa_out);
  ASSERT_EQ(dfa_record.size(), want.llg_slice_leftovers().front()->dfa->record_size());
  const auto without_length = [&](Bytes bytes) {
    const auto at = std::search(bytes.begin(), bytes.end(), dfa_record.begin(), dfa_record.end());
    EXPECT_NE(at, bytes.end());
    if (at != bytes.end()) bytes.erase(at, at + 8);
    return bytes;
  };
  const std::optional<save::DynamicMaskVocabArtifactRef> stored = save::dynamic_vocab_artifact(want, false);
  ASSERT_TRUE(stored);
  Bytes index_record;
  base::RecordWriter index_out(index_record);
  stored->write_record(index_out);
  const Bytes old_index = without_length(index_record);
  base::RecordReader old_reader(old_index);
  const auto old_read = read_stored_vocab_index(old_reader);
  ASSERT_FALSE(old_read);
  EXPECT_EQ(old_read.error().rfind("expected 256 byte classes, got ", 0), 0u) << old_read.error();
  auto old_load = load_with_vocab_policy(without_length(saved), nullptr);
  ASSERT_FALSE(old_load);
  EXPECT_EQ(old_load.error().kind(), ErrorKind::Serialization) << old_load.error().display();
}

}  // namespace quotient_index_test
}  // namespace quenlor::runtime::load

namespace quenlor::runtime::load {
namespace headerless_core_test {

Bytes le64(std::uint64_t v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// An older save's core: the record with its tokenizer-state inverse, the
// terminal expressions inline, no header. Made from today's "C22" section
// of a constraint whose core keeps the inverse.
Bytes headerless_core(const Bytes& c22) {
  EXPECT_EQ(c22[4], 0) << "the fixture's core keeps its inverse";
  std::uint64_t b = 0, e = 0;
  std::memcpy(&b, c22.data() + 8, 8);
  std::memcpy(&e, c22.data() + 16, 8);
  // Base: record, ignore expression, then empty labels, no overlay, no
  // slots, and the body digest's tail, which older saves did not write.
  Bytes base(c22.begin() + 24, c22.begin() + 24 + static_cast<std::ptrdiff_t>(b) - save::kBodyDigestTailLen);
  EXPECT_TRUE(std::all_of(base.end() - 17, base.end(), [](std::uint8_t x) { return x == 0; }));
  base.resize(base.size() - 17);
  base.push_back(e > 0 ? 1 : 0);
  base.insert(base.end(), c22.begin() + 24 + static_cast<std::ptrdiff_t>(b), c22.end());
  const Bytes labels = le64(0);
  base.insert(base.end(), labels.begin(), labels.end());
  return base;
}

TEST(HeaderlessCore, ReadsAsTheOlderRecordAndLoadsTheSameConstraint) {
  const Fixture f;
  const Bytes c22 = split(f.body)[save::kCore];
  const Bytes v18 = headerless_core(c22);
  auto headed = decode_core_section(c22, 0);
  auto old = decode_core_section(v18, 0);
  ASSERT_TRUE(headed) << headed.error();
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->skeleton.static_tables.state_to_internal_tsid, headed->skeleton.static_tables.state_to_internal_tsid);
  ASSERT_TRUE(old->internal_tsid_to_states);
  EXPECT_EQ(old->internal_tsid_to_states, headed->internal_tsid_to_states);
  // The older record is read in passing; the headed one stays undecoded.
  ASSERT_TRUE(old->terminal_exprs_bytes && headed->terminal_exprs_bytes);
  ASSERT_NE(old->terminal_exprs, nullptr);
  EXPECT_EQ(headed->terminal_exprs, nullptr);
  EXPECT_TRUE(std::equal(old->terminal_exprs_bytes->begin(), old->terminal_exprs_bytes->end(),
                         headed->terminal_exprs_bytes->begin(), headed->terminal_exprs_bytes->end()));
  base::RecordReader record(*headed->terminal_exprs_bytes);
  EXPECT_EQ(*old->terminal_exprs, *lexer::read_exprs_record(record));
  // Bytes after the record are not read.
  Bytes trailing = v18;
  trailing.push_back(0x5A);
  EXPECT_TRUE(decode_core_section(trailing, 0));
  // Anything without a header is that record, and a short one fails as it.
  for (const Bytes& bad : {Bytes{}, Bytes{'C', '2', '2'}, Bytes(v18.begin(), v18.end() - 9)}) {
    auto r = decode_core_section(bad, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::RecordReader::UNEXPECTED_END);
  }

  // The whole body with the older core loads the same constraint: it saves
  // as today's body and walks the same masks.
  auto loaded = load_with_vocab_policy(with_section(f.body, save::kCore, v18), nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  loaded->saved.serialized_artifact_cache.reset();
  auto current = load_with_vocab_policy(f.body, nullptr);
  ASSERT_TRUE(current);
  current->saved.serialized_artifact_cache.reset();
  EXPECT_EQ(save::save(*loaded), save::save(*current));
  EXPECT_EQ(static_reencode_test::walk_masks(std::make_shared<const Constraint>(std::move(*loaded)), 3),
            static_reencode_test::walk_masks(std::make_shared<const Constraint>(std::move(*current)), 3));
}

}  // namespace headerless_core_test

namespace fuzz_seed_test {

// Writes the whole-load seeds of the constraint-load fuzz target
// (fuzz/corpus/constraint_load) into the directory QUENLOR_WRITE_FUZZ_SEEDS
// names: saves over the target's vocabulary of a bare body, a body whose
// grammar has helper rules (the views), a root-wrapped body with an ignore
// terminal, a terminal on a repeat runtime, and one on a residual runtime
// without and with its mask-time projection; then composed constraints:
// linked, installed, and installed through an observation of virtual
// leaves.
TEST(ConstraintLoadFuzzSeeds, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("QUENLOR_WRITE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUENLOR_WRITE_FUZZ_SEEDS not set";
  // The target loads these without a vocabulary (their own is stored) and
  // commits ids below 12: the residual grammar reads quoted e-mail-like
  // strings, so its seeds get tokens for those.
  const Vocab vocab =
      Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "{"}, {5, "}"}, {6, ""}, {9, " "}});
  // Few tokens keep the projection's seed within the target's 16 KiB.
  const Vocab strings = Vocab::create({{0, "\""}, {1, "a"}, {2, "b"}, {3, "@"}, {9, " "}});
  const char* kResidual = "start s; t X ::= /\"[a-z@.]{0,5000}\"/ & /\"[a-z]+@[a-z]+\"/; nt s ::= X;";
  // A seed must load whole and mask, or it would stop at the first reader
  // it fails; the fuzz target's first byte 0 picks the whole load without a
  // vocabulary.
  const auto loads_and_masks = [](const char* name, const Bytes& bytes) {
    auto loaded = quenlor::load_constraint(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), nullptr);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
    StateHandle state = quenlor::start(*loaded);
    std::vector<std::uint32_t> mask(mask_len(**loaded) + 1);
    ASSERT_FALSE(fill_mask(*state, mask)) << name;
    EXPECT_TRUE(std::any_of(mask.begin(), mask.end(), [](std::uint32_t w) { return w != 0; })) << name;
  };
  const auto write = [&](const char* name, const Bytes& bytes) {
    EXPECT_LT(bytes.size(), 16384u) << name;
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out.put(0);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  struct Seed {
    const char* name;
    GrammarSourceKind kind;
    const char* source;
    std::vector<std::uint32_t> end_tokens;
  };
  const std::vector<Seed> seeds = {
      {"load_bare", GrammarSourceKind::Lark, "start: A S?\nA: /a+/\nS: @token(10)\n", {}},
      {"load_views", GrammarSourceKind::Ebnf, "root ::= (\"a\" | \"b\")+ \"c\" \"}\"", {}},
      {"load_root", GrammarSourceKind::Lark, "start: item+\nitem: \"ab\" | \"{\" \"}\"\n%ignore \" \"\n", {11}},
      {"load_repeat_unit", GrammarSourceKind::Lark, "start: /[abc]{1,10000}/\n", {}},
      {"load_repeat_residual", GrammarSourceKind::Qlor, kResidual, {}},
      {"load_dynamic_residual_mask", GrammarSourceKind::Qlor, kResidual, {}},
  };
  for (const Seed& seed : seeds) {
    // The residual runtime without, then with its mask-time projection.
    test_support::ScopedEnv projection(
        "QUENLOR_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION",
        std::string_view(seed.name) == "load_repeat_residual" ? std::optional<std::string>("off") : std::nullopt);
    BuildOptions options;
    options.end_tokens = seed.end_tokens;
    options.optimization = Optimization::FastBuild;
    const bool residual = seed.source == kResidual;
    Result<Constraint> compiled = Grammar(seed.kind, seed.source).compile_with(residual ? strings : vocab, options);
    ASSERT_TRUE(compiled) << seed.name << ": " << compiled.error().message();
    const Bytes bytes = save::save(*compiled);
    loads_and_masks(seed.name, bytes);
    write(seed.name, bytes);
  }
  // Composed constraints, their components nested bodies: linked (every
  // boundary direct) and with the static template boundary installed.
  const test_support::ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
  BuildOptions child_options;
  Result<std::shared_ptr<const Constraint>> child =
      compile_shared(Grammar(GrammarSourceKind::Ebnf, "root ::= \"a\"+ \"b\""), vocab, child_options);
  ASSERT_TRUE(child) << child.error().message();
  for (const auto& [name, road] : {std::pair("load_composed_linked", Optimization::FastBuild),
                                   std::pair("load_composed_installed", Optimization::Auto)}) {
    BuildOptions options;
    options.optimization = road;
    Result<Constraint> parent = Grammar(GrammarSourceKind::Lark, "start: G \"c\"\nG: @token(90)\n").compile_with(vocab, options);
    ASSERT_TRUE(parent) << name << ": " << parent.error().message();
    Result<Constraint> composed = compose_compiled_subgrammars_shared(std::move(*parent), {{"G", *child}}, vocab);
    ASSERT_TRUE(composed) << name << ": " << composed.error().message();
    const Bytes bytes = save::save(*composed);
    auto loaded = quenlor::load_constraint(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), nullptr);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
    EXPECT_EQ(save::save(**loaded), bytes) << name;
    write(name, bytes);
    if (road != Optimization::Auto) continue;
    // The installed body with a tokenizer-state relation the load refuses:
    // an empty row, and a TSID near 2^32 that would size the static tables.
    using Relation = std::vector<std::vector<std::uint32_t>>;
    const Relation relation = **composed->composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get();
    for (const auto& [damaged, row] : {std::pair("load_composed_relation_empty_row", std::vector<std::uint32_t>{}),
                                       std::pair("load_composed_relation_huge_tsid", std::vector<std::uint32_t>{0xFFFFFFF0u})}) {
      Constraint edited = *composed;
      Relation rows = relation;
      rows.back() = row;
      edited.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids = {};
      edited.composition.static_dynamic_overlay->recursive_tokenizer_internal_tsids.get_or_init(
          [&] { return std::make_shared<const Relation>(rows); });
      edited.saved.serialized_artifact_cache.reset();
      const Bytes refused = save::save(edited);
      auto again = quenlor::load_constraint(std::vector<std::uint8_t>(refused.begin(), refused.end()), nullptr);
      ASSERT_FALSE(again) << damaged;
      EXPECT_TRUE(again.error().message().starts_with("recursive tokenizer state ")) << again.error().message();
      write(damaged, refused);
    }
  }
  // Children on virtual lexer runtimes install through a finite
  // observation of their lexers, saved beside the recursive record: a unit
  // repeat, and a residual with its bounded-code oracle (over the strings'
  // tokens, none of which crosses out of the child: no boundary shard).
  struct Observed {
    const char* name;
    const Vocab* vocab;
    GrammarSourceKind kind;
    const char* child;
    const char* parent;
  };
  for (const Observed& seed : {Observed{"load_composed_observed_unit", &vocab, GrammarSourceKind::Lark,
                                        "start: A\nA: /[ab]{0,5000}/\n", "start: G \"c\"\nG: @token(90)\n"},
                               Observed{"load_composed_observed_residual", &strings, GrammarSourceKind::Qlor, kResidual,
                                        "start: G \" \"\nG: @token(90)\n"}}) {
    BuildOptions options;
    Result<std::shared_ptr<const Constraint>> child =
        compile_shared(Grammar(seed.kind, seed.child), *seed.vocab, options);
    ASSERT_TRUE(child) << seed.name << ": " << child.error().message();
    Result<Constraint> parent = Grammar(GrammarSourceKind::Lark, seed.parent).compile_with(*seed.vocab, options);
    ASSERT_TRUE(parent) << seed.name << ": " << parent.error().message();
    Result<Constraint> composed = compose_compiled_subgrammars_shared(std::move(*parent), {{"G", *child}}, *seed.vocab);
    ASSERT_TRUE(composed) << seed.name << ": " << composed.error().message();
    ASSERT_TRUE(composed->composition.static_dynamic_overlay.has_value()) << seed.name;
    ASSERT_NE(composed->composition.static_dynamic_overlay->recursive_static_observation, nullptr) << seed.name;
    const Bytes bytes = save::save(*composed);
    loads_and_masks(seed.name, bytes);
    auto loaded = quenlor::load_constraint(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), nullptr);
    ASSERT_TRUE(loaded) << seed.name << ": " << loaded.error().message();
    EXPECT_EQ(save::save(**loaded), bytes) << seed.name;
    write(seed.name, bytes);
  }
}

}  // namespace fuzz_seed_test
}  // namespace quenlor::runtime::load

namespace quenlor::runtime::load {
namespace stored_controls_test {

// Every state starts by closing its parser's controls. In a damaged
// composed body whose stored controls never close, the load meets the
// closure's limit and refuses the body; no edit of the composition's table
// leaves a loaded constraint whose start fails.
TEST(ConstraintLoad, StoredControlsThatNeverCloseAreRefusedAtTheLoad) {
  const test_support::ScopedEnv native("QUENLOR_DYNAMIC_TEMPLATE_DFA", "1");
  const Vocab vocab =
      Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "{"}, {5, "}"}, {6, ""}, {9, " "}});
  BuildOptions options;
  Result<std::shared_ptr<const Constraint>> child =
      compile_shared(Grammar(GrammarSourceKind::Lark, "start: A\nA: /[ab]{0,5000}/\n"), vocab, options);
  ASSERT_TRUE(child) << child.error().message();
  Result<Constraint> parent = Grammar(GrammarSourceKind::Lark, "start: G \"c\"\nG: @token(90)\n").compile_with(vocab, options);
  ASSERT_TRUE(parent) << parent.error().message();
  Result<Constraint> composed = compose_compiled_subgrammars_shared(std::move(*parent), {{"G", *child}}, vocab);
  ASSERT_TRUE(composed) << composed.error().message();
  const Bytes body = save::save(*composed);
  std::array<std::uint64_t, 3> lengths{};
  std::memcpy(lengths.data(), body.data() + 22, sizeof(lengths));
  const std::size_t begin = save::kBodyHeaderLen + lengths[save::kWeights] + lengths[save::kDwa];
  int refused = 0;
  for (std::size_t at = begin; at < begin + lengths[save::kTable]; ++at) {
    Bytes edited = body;
    edited[at] ^= 1;
    auto loaded = quenlor::load_constraint(std::vector<std::uint8_t>(edited.begin(), edited.end()), nullptr);
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind(), ErrorKind::Serialization) << at << ": " << loaded.error().message();
      refused += loaded.error().message() ==
                 "resource limit exceeded: parser control closure exceeded its work budget; no partial closure was "
                 "returned";
      continue;
    }
    EXPECT_NO_THROW((void)quenlor::start(*loaded)) << at;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace stored_controls_test
}  // namespace quenlor::runtime::load

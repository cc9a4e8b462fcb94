// A component's certified completion index through save, load and the
// template-boundary installation: a constraint carrying one saves it in a
// "CMS6" envelope and loads it back certified, re-saving the same bytes; a
// forged or damaged index fails the load with the certification's text; a
// composition over a loaded child places the index as the child leaf's
// prepared span and gives the masks of the freshly compiled child and of
// the flat grammar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/prepared_completion/prepared_completion.h"
#include "compiler/composition/template_boundary_install.h"
#include "compiler/boundary/tests/prepared_completion_writer.h"
#include "lark_composition.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/constraint/constraint.h"
#include "runtime/load/constraint_load.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::boundary_completion_index_test {
namespace {

namespace writer = compiler::boundary_precomputed_completion::testing;
using compiler::boundary_precomputed_completion::PreparedCompletion;
using runtime::Constraint;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kTokens = {"a", "b", "ab", "c", "abc", "x", "xa", "bc", "aab"};
constexpr const char* kParent = "start: G \"c\" | \"x\" G \"c\"\nG: @token(90)";
constexpr const char* kChild = "start: A \"b\"\nA: /a+/";
constexpr const char* kFlat = "start: g \"c\" | \"x\" g \"c\"\ng: A \"b\"\nA: /a+/";

using test_support::vocab_of;

// The child as a composition takes it, with a boundary trigger, so that its
// composition metadata is not empty (an envelope needs a first part).
std::shared_ptr<const Constraint> compiled_child(const Vocab& vocab) {
  BuildOptions options;
  options.optimization = Optimization::Auto;
  options.boundary_trigger = 1;
  Result<std::shared_ptr<const Constraint>> out = compile_shared(Grammar(GrammarSourceKind::Lark, kChild), vocab, options);
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  return out ? *out : nullptr;
}

// A cut wire over `tokenizer` covering every token text, with a reset index.
Bytes wire_for(const std::shared_ptr<const lexer::Tokenizer>& tokenizer) {
  return writer::cut_wire(writer::completion_bytes(tokenizer, kTokens), writer::reset_bytes(*tokenizer));
}

// `c` carrying a certified index of its own tokenizer, saved.
Bytes saved_with_index(const Constraint& c) {
  Constraint copy = c;
  auto prepared = PreparedCompletion::load(copy.tokenizer, std::make_shared<const Bytes>(wire_for(copy.tokenizer)));
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error());
  copy.boundary_completion_index = *prepared;
  copy.saved.serialized_artifact_cache.reset();
  return runtime::save::save(copy);
}

std::size_t find(const Bytes& haystack, const Bytes& needle) {
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return at == haystack.end() ? std::string::npos : static_cast<std::size_t>(at - haystack.begin());
}
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Result<Constraint> load(Bytes bytes) { return runtime::load::load_with_vocab_policy(std::move(bytes), nullptr); }

TEST(BoundaryCompletionIndex, SavedIndexLoadsCertifiedAndSavesTheSameBytes) {
  const Vocab vocab = vocab_of(kTokens);
  const std::shared_ptr<const Constraint> child = compiled_child(vocab);
  ASSERT_TRUE(child);
  const Bytes plain = runtime::save::save(*child);
  const Bytes saved = saved_with_index(*child);
  EXPECT_EQ(find(plain, bytes_of("CMS6")), std::string::npos);
  const Bytes wire = wire_for(child->tokenizer);
  ASSERT_NE(find(saved, wire), std::string::npos);

  Result<Constraint> loaded = Unexpected(Error::serialization("not loaded"));
  std::string err;
  {
    test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
    ::testing::internal::CaptureStderr();
    loaded = load(saved);
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_NE(err.find("[quenlor/profile][component_completion_load] certified=true ms="), std::string::npos) << err;
  ASSERT_NE(loaded->boundary_completion_index, nullptr);
  EXPECT_EQ(loaded->boundary_completion_index->tokenizer(), loaded->tokenizer);
  EXPECT_TRUE(loaded->boundary_completion_index->cut());
  EXPECT_EQ(*loaded->boundary_completion_index->wire(), wire);

  // Returned from the load's cache; encoded again (as a loaded constraint
  // encodes, which need not be the compile's bytes) and after a link
  // materialization: the index goes back in, loads certified and re-saves
  // the same bytes.
  EXPECT_EQ(runtime::save::save(*loaded), saved);
  Constraint again = *loaded;
  again.saved.serialized_artifact_cache.reset();
  Constraint relinked = again;
  ASSERT_TRUE(runtime::save::materialize_composition_link_metadata_for_compilation(relinked));
  for (const Constraint* form : {&again, &relinked}) {
    const Bytes encoded = runtime::save::save(*form);
    ASSERT_NE(find(encoded, wire), std::string::npos);
    Result<Constraint> reloaded = load(encoded);
    ASSERT_TRUE(reloaded) << reloaded.error().display();
    ASSERT_NE(reloaded->boundary_completion_index, nullptr);
    EXPECT_EQ(runtime::save::save(*reloaded), encoded);
  }

  // An index that no longer names the constraint's tokenizer is not saved,
  // nor is a cleared one: the bare metadata is written, as without one.
  Constraint stale = *loaded;
  stale.saved.serialized_artifact_cache.reset();
  stale.tokenizer = std::make_shared<const lexer::Tokenizer>(*stale.tokenizer);
  const Bytes stale_saved = runtime::save::save(stale);
  EXPECT_EQ(find(stale_saved, bytes_of("CMS6")), std::string::npos);
  Constraint cleared = *loaded;
  cleared.saved.serialized_artifact_cache.reset();
  cleared.boundary_completion_index.reset();
  EXPECT_EQ(runtime::save::save(cleared), stale_saved);
  Result<Constraint> bare = load(stale_saved);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->boundary_completion_index, nullptr);
}

// Byte edits inside the saved wire, each refused by the load with the text
// of the step that checks it.
TEST(BoundaryCompletionIndex, ForgedOrDamagedIndexesFailTheLoad) {
  const Vocab vocab = vocab_of(kTokens);
  const std::shared_ptr<const Constraint> child = compiled_child(vocab);
  ASSERT_TRUE(child);
  const Bytes saved = saved_with_index(*child);
  const std::shared_ptr<const lexer::Tokenizer>& tokenizer = child->tokenizer;
  const Bytes completion = writer::completion_bytes(tokenizer, kTokens);
  const std::size_t wire_at = find(saved, wire_for(tokenizer));
  ASSERT_NE(wire_at, std::string::npos);
  const std::size_t envelope_at = find(saved, bytes_of("CMS6"));
  ASSERT_LT(envelope_at, wire_at);
  const std::size_t completion_at = wire_at + 16;
  const std::size_t reset_at = completion_at + completion.size();

  // The same table with one empty cell claimed non-empty: as long and
  // well formed, but not what the tokenizer derives.
  const compiler::boundary_precomputed_completion::PrefixObserver observer =
      writer::build_observer(*tokenizer, kTokens);
  compiler::boundary_precomputed_completion::CompletionData data = writer::derive_data(tokenizer, observer);
  const auto empty_cell = std::find(data.cells.begin(), data.cells.end(), 0u);
  ASSERT_NE(empty_cell, data.cells.end());
  ASSERT_GT(data.observations.size(), 1u);
  *empty_cell = 1;
  const Bytes forged = writer::completion_bytes(observer, data);
  ASSERT_EQ(forged.size(), completion.size());

  struct Case {
    const char* name;
    std::size_t at;
    Bytes bytes;  // empty: the u32 length at `at` one less
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"forged table", completion_at, forged, "completion index certificate: CertificateMismatch"},
      {"index magic", completion_at + 7, bytes_of("X"), "completion index certificate: Malformed"},
      {"reset magic", reset_at + 7, bytes_of("X"), "prepared reset certificate invalid"},
      {"cut wire one byte short", wire_at + 12, {}, "invalid cut wire lengths"},
      {"envelope one byte short", envelope_at + 8, {}, "invalid prepared composition envelope lengths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = saved;
    if (c.bytes.empty()) {
      std::uint32_t length = 0;
      std::memcpy(&length, bytes.data() + c.at, 4);
      --length;
      std::memcpy(bytes.data() + c.at, &length, 4);
    } else {
      std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.at));
    }
    Result<Constraint> loaded = load(std::move(bytes));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), "Serialization error: " + c.expected);
  }
}

// Every prefix of up to `depth` tokens: the same masks, acceptance and
// commit outcomes in every constraint.
void expect_same_walks(const std::vector<std::shared_ptr<const Constraint>>& constraints, std::uint32_t tokens,
                       int depth) {
  struct Node {
    std::vector<runtime::ConstraintState> states;
    int depth;
  };
  std::vector<Node> stack;
  Node root{{}, 0};
  for (const auto& c : constraints) root.states.push_back(runtime::start(c));
  stack.push_back(std::move(root));
  int visited = 0;
  while (!stack.empty()) {
    Node node = std::move(stack.back());
    stack.pop_back();
    ++visited;
    const std::vector<std::uint32_t> mask = node.states[0].mask();
    for (std::size_t k = 1; k < node.states.size(); ++k) {
      ASSERT_EQ(node.states[k].mask(), mask) << "constraint " << k << " at depth " << node.depth;
      ASSERT_EQ(node.states[k].is_accepting(), node.states[0].is_accepting());
    }
    if (node.depth == depth) continue;
    for (std::uint32_t t = 0; t < tokens; ++t) {
      Node next{{}, node.depth + 1};
      bool first_ok = false;
      for (std::size_t k = 0; k < node.states.size(); ++k) {
        runtime::ConstraintState s = node.states[k].clone();
        const bool ok = !s.commit_token(t).has_value();
        if (k == 0) first_ok = ok;
        ASSERT_EQ(ok, first_ok) << "constraint " << k << " token " << t;
        next.states.push_back(std::move(s));
      }
      if (first_ok) stack.push_back(std::move(next));
    }
  }
  EXPECT_GT(visited, 20);
}

TEST(BoundaryCompletionIndex, InstalledLoadedLeafReadsItsSpanAndKeepsTheMasks) {
  const Vocab vocab = vocab_of(kTokens);
  const std::shared_ptr<const Constraint> fresh = compiled_child(vocab);
  ASSERT_TRUE(fresh);
  Result<Constraint> loaded = load(saved_with_index(*fresh));
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto loaded_child = std::make_shared<const Constraint>(std::move(*loaded));
  ASSERT_NE(loaded_child->boundary_completion_index, nullptr);
  const std::shared_ptr<const Constraint> parent = test_support::compile_lark(kParent, vocab, Optimization::Auto);
  ASSERT_TRUE(parent);

  // The installation's prepared spans: the child's leaf gets the index at
  // its union state offset and layout terminal offset; the parent's leaf,
  // which carries none, gets no span.
  Expected<Constraint, std::string> linked = test_support::join_compiled(*parent, {{"G", loaded_child}}, vocab, false);
  ASSERT_TRUE(linked) << linked.error();
  linked->composition.late_bind_vocab.get_or_init([&] { return vocab; });
  Result<std::optional<compiler::template_boundary::InstallationContext>> context =
      compiler::template_boundary::prepare_installation(*linked, vocab);
  ASSERT_TRUE(context) << context.error().display();
  ASSERT_TRUE(*context);
  const compiler::template_boundary::InstallationContext& installed = **context;
  ASSERT_TRUE(installed.prepared_spans);
  ASSERT_EQ(installed.prepared_spans->size(), installed.leaves.size());
  std::size_t spans = 0;
  for (std::size_t i = 0; i < installed.leaves.size(); ++i) {
    const auto& span = (*installed.prepared_spans)[i];
    if (installed.leaves[i]->boundary_completion_index == nullptr) {
      EXPECT_FALSE(span) << i;
      continue;
    }
    ASSERT_TRUE(span) << i;
    ++spans;
    EXPECT_EQ(span->prepared, loaded_child->boundary_completion_index);
    EXPECT_EQ(span->state_offset, installed.union_offsets[i]);
    EXPECT_EQ(span->terminal_offset, installed.layout->leaf_terminal_offsets[i]);
  }
  EXPECT_EQ(spans, 1u);

  // The composition over the loaded child used its prepared completion,
  // and gives the masks of the one over the fresh child and of the flat
  // grammar.
  Expected<Constraint, std::string> over_loaded = Unexpected(std::string("not composed"));
  std::string err;
  {
    test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
    ::testing::internal::CaptureStderr();
    over_loaded = test_support::join_compiled(*parent, {{"G", loaded_child}}, vocab, true);
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(over_loaded) << over_loaded.error();
  EXPECT_NE(err.find("[quenlor/profile][boundary_precomputed_completion] component=1 selected=true"),
            std::string::npos)
      << err;
  Expected<Constraint, std::string> over_fresh = test_support::join_compiled(*parent, {{"G", fresh}}, vocab, true);
  ASSERT_TRUE(over_fresh) << over_fresh.error();
  const std::shared_ptr<const Constraint> flat = test_support::compile_lark(kFlat, vocab, Optimization::FastBuild);
  ASSERT_TRUE(flat);
  const auto composed = std::make_shared<const Constraint>(std::move(*over_loaded));
  expect_same_walks({flat, std::make_shared<const Constraint>(std::move(*over_fresh)), composed},
                    static_cast<std::uint32_t>(kTokens.size()), 4);

  // The composition saves its child with the index, which its load
  // certifies again.
  const Bytes saved = runtime::save::save(*composed);
  EXPECT_NE(find(saved, wire_for(loaded_child->tokenizer)), std::string::npos);
  Result<Constraint> reloaded = load(saved);
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  const auto& components = reloaded->composition.static_dynamic_overlay->segmented_parser_components;
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components[0].constraint->boundary_completion_index, nullptr);
  ASSERT_NE(components[1].constraint->boundary_completion_index, nullptr);
  EXPECT_EQ(components[1].constraint->boundary_completion_index->tokenizer(), components[1].constraint->tokenizer);
  EXPECT_EQ(runtime::save::save(*reloaded), saved);
}

}  // namespace
}  // namespace quenlor::boundary_completion_index_test

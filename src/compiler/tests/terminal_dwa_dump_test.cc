// The terminal-DWA experiment dump, read back by an independent reader of
// its layout: names by byte length, both maps equal to the reconciled
// common map, the DWA equal in meaning to the determinized union of the
// families, the report line matching the file, and the refusals.
#include "compiler/static_compile/terminal_dwa_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/static_compile/terminal_stage.h"
#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/compile_failure.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/base/record.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "quenlor/weighted_automata/equivalence.h"

namespace quenlor::compiler {
namespace {

using artifact::InternalIdMap;
using artifact::ManyToOneIdMap;
using terminal_dwa::MappedTerminalAutomaton;
using terminal_dwa::TerminalDwaFamilies;
using test_support::ScopedEnv;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

constexpr const char* kDumpVariable = "QUENLOR_EXPERIMENT_DUMP_TERMINAL_DWA";

// Tokenizer states 0 and 2 are TSIDs 0 and 1; model tokens `tokens[i]` are
// internal token i.
InternalIdMap dump_id_map(const std::vector<std::uint32_t>& dump_tokens, std::uint32_t vocab_size) {
  InternalIdMap map;
  map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, artifact::kUnmapped, 1}, 2);
  std::vector<std::uint32_t> forward(vocab_size, artifact::kUnmapped);
  for (std::uint32_t i = 0; i < dump_tokens.size(); ++i) forward[dump_tokens[i]] = i;
  map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::move(forward), static_cast<std::uint32_t>(dump_tokens.size()));
  return map;
}

Weight dump_tokens(std::uint32_t tsid, std::vector<std::uint32_t> internal) {
  return Weight::from_token_set_for_tsid(tsid, weight::TokenSet::from_values(std::move(internal)));
}

// Terminal 0 for internal tokens 0 and 1 from TSID 0; terminals 1 then 2 for
// token 2 from TSID 1.
DWA dump_two_words() {
  DWA dwa;
  const std::uint32_t a = dwa.add_state(), b = dwa.add_state(), c = dwa.add_state();
  dwa.add_transition(0, 0, a, dump_tokens(0, {0, 1}));
  dwa.add_transition(0, 1, b, dump_tokens(1, {2}));
  dwa.add_transition(b, 2, c, dump_tokens(1, {2}));
  dwa.set_final_weight(a, dump_tokens(0, {0, 1}));
  dwa.set_final_weight(c, Weight::all());
  return dwa;
}

TerminalDwaFamilies dump_families() {
  TerminalDwaFamilies f;
  f.l1 = MappedTerminalAutomaton{TerminalAutomaton::dwa(dump_two_words()), dump_id_map({3, 5, 6}, 10)};
  // The L2P family as an NWA, in an id space of its own.
  NWA nwa = dump_two_words().to_nwa();
  nwa.add_epsilon(0, 2, dump_tokens(1, {0, 1, 2}));
  f.l2p = MappedTerminalAutomaton{TerminalAutomaton::nwa(std::move(nwa)), dump_id_map({5, 6, 8}, 10)};
  return f;
}

// The reader of the dump's layout.
struct DumpFile {
  std::vector<std::string> names;
  ManyToOneIdMap tsids, tokens;
  std::vector<std::uint8_t> dwa;
  std::size_t names_end = 0;  // offset of the tokenizer-state map
};

class DumpReader {
 public:
  explicit DumpReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint64_t uint(int width) {
    EXPECT_LE(at_ + width, bytes_.size());
    std::uint64_t v = 0;
    for (int i = 0; i < width && at_ < bytes_.size(); ++i) v |= std::uint64_t{bytes_[at_++]} << (8 * i);
    return v;
  }
  std::vector<std::uint32_t> list() {
    std::vector<std::uint32_t> out(uint(4));
    for (std::uint32_t& v : out) v = static_cast<std::uint32_t>(uint(4));
    return out;
  }
  ManyToOneIdMap map() {
    ManyToOneIdMap m;
    m.original_to_internal = list();
    m.internal_to_originals.resize(uint(4));
    for (auto& members : m.internal_to_originals) members = list();
    m.representative_original_ids = list();
    return m;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    EXPECT_LE(at_ + n, bytes_.size());
    std::vector<std::uint8_t> out(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    return out;
  }
  std::size_t at() const { return at_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

DumpFile read_dump_file(const std::vector<std::uint8_t>& bytes) {
  DumpReader r(bytes);
  const std::vector<std::uint8_t> magic = r.bytes(8);
  EXPECT_EQ(std::string(magic.begin(), magic.end()), std::string("QLORTD1\0", 8));
  DumpFile d;
  d.names.resize(r.uint(4));
  for (std::string& name : d.names) {
    const std::vector<std::uint8_t> text = r.bytes(r.uint(4));
    name.assign(text.begin(), text.end());
  }
  d.names_end = r.at();
  d.tsids = r.map();
  d.tokens = r.map();
  d.dwa = r.bytes(r.uint(8));
  EXPECT_EQ(r.at(), bytes.size()) << "bytes after the DWA";
  return d;
}

std::vector<std::uint8_t> dump_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string dump_temp_path(const char* name) {
  return (std::ostringstream() << ::testing::TempDir() << "quenlor-dump-" << ::getpid() << "-" << name).str();
}

std::map<std::string, std::string> dump_line_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  for (std::string field; in >> field;) {
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) out[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return out;
}

// What the dump must hold: the families reconciled by the shared road and
// their union determinized.
struct DumpWant {
  InternalIdMap map;
  DWA dwa;
};

DumpWant dump_expected_of(const TerminalDwaFamilies& f) {
  TerminalDwaFamilies copy;
  copy.l1 = f.l1;
  copy.l2p = f.l2p;
  copy.split_l1 = f.split_l1;
  auto common = artifact::reconcile_vec(std::move(copy).into_vec());
  NWA nwa;
  std::vector<std::uint32_t> starts;
  for (const TerminalAutomaton& a : common.artifact) {
    const auto added = nwa.append_with_body(a.as_dwa() ? a.as_dwa()->to_nwa() : *a.as_nwa());
    starts.insert(starts.end(), added.begin(), added.end());
  }
  nwa.set_start_states(starts);
  common.id_map.materialize_deferred_vocab_singletons();
  return {common.id_map, *weighted_automata::determinize(nwa)};
}

TEST(TerminalDwaDump, FileReadsBackAsTheReconciledUnion) {
  const TerminalDwaFamilies f = dump_families();
  const DumpWant want = dump_expected_of(f);
  const std::string path = dump_temp_path("union");
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"é", "name", ""}, std::vector<std::string>{}}) {
    const ScopedEnv env(kDumpVariable, path.c_str());
    ::testing::internal::CaptureStderr();
    maybe_dump_terminal_dwa_experiment(f, names);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::vector<std::uint8_t> bytes = dump_file_bytes(path);
    const DumpFile d = read_dump_file(bytes);
    EXPECT_EQ(d.names, names);
    // "é" is two bytes; without names the map follows the count at once.
    EXPECT_EQ(d.names_end, names.empty() ? 12u : 12u + 4 + 2 + 4 + 4 + 4);
    EXPECT_EQ(d.tsids, want.map.tokenizer_states);
    EXPECT_EQ(d.tokens, want.map.vocab_tokens);
    base::RecordReader reader(d.dwa);
    auto dwa = weighted_automata::read_dwa_record(reader);
    ASSERT_TRUE(dwa.has_value()) << dwa.error();
    auto diff = weighted_automata::find_difference(*dwa, want.dwa);
    ASSERT_TRUE(diff.has_value());
    EXPECT_FALSE(diff->has_value());
    // The union really joins both families: words of each are accepted.
    EXPECT_FALSE(dwa->eval_word({0}).is_empty());
    EXPECT_FALSE(dwa->eval_word({1, 2}).is_empty());

    ASSERT_EQ(err.rfind("[quenlor/experiment][terminal_dwa_dump] path=", 0), 0u) << err;
    ASSERT_EQ(err.back(), '\n');
    const auto line = dump_line_fields(err);
    EXPECT_EQ(line.at("path"), path);
    EXPECT_EQ(line.at("states"), std::to_string(dwa->states.size()));
    EXPECT_EQ(line.at("transitions"), std::to_string(dwa->num_transitions()));
    EXPECT_EQ(line.at("tsids"), std::to_string(d.tsids.num_classes()));
    EXPECT_EQ(line.at("tokens"), std::to_string(want.map.num_internal_tokens()));
    EXPECT_EQ(line.at("bytes"), std::to_string(bytes.size()));
  }
  std::remove(path.c_str());
}

TEST(TerminalDwaDump, WritesNothingUnlessAskedAndGivenFamilies) {
  const std::string path = dump_temp_path("none");
  std::remove(path.c_str());
  {
    const ScopedEnv env(kDumpVariable, nullptr);
    ::testing::internal::CaptureStderr();
    maybe_dump_terminal_dwa_experiment(dump_families(), {"a"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    const ScopedEnv env(kDumpVariable, path.c_str());
    ::testing::internal::CaptureStderr();
    maybe_dump_terminal_dwa_experiment(TerminalDwaFamilies{}, {"a"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST(TerminalDwaDump, UnwritablePathStopsTheCompile) {
  // No directory is made for the file; the path is refused as it stands.
  const std::string missing_dir = dump_temp_path("no-such-dir") + "/dump.bin";
  for (const std::string& path : {missing_dir, std::string(""), std::string(::testing::TempDir())}) {
    const ScopedEnv env(kDumpVariable, path.c_str());
    try {
      maybe_dump_terminal_dwa_experiment(dump_families(), {"a"});
      ADD_FAILURE() << "no failure for '" << path << "'";
    } catch (const CompilationFailure& e) {
      EXPECT_EQ(std::string(e.what()).rfind("create terminal-DWA experiment dump: ", 0), 0u) << e.what();
    }
  }
  EXPECT_FALSE(std::ifstream(missing_dir).good());
}

}  // namespace
}  // namespace quenlor::compiler

// The unlinked-artifact fuzz target's body over seeds, where no fuzzing
// compiler is at hand: saves of a few unlinked values, whole and under
// seeded cuts and bit flips, each loaded with and without the target's
// fixture vocabulary. A finding aborts the run. With QUENLOR_WRITE_FUZZ_SEEDS
// naming a directory, the seeds are also written there (for
// fuzz/corpus/unlinked_artifact).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/unlinked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quenlor {
namespace {

Vocab target_vocab() { return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "("}, {4, ")"}, {5, "(a"}}); }

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds() {
  const Vocab vocab = target_vocab();
  const std::string parent = "qlor 1; start s; extern grammar x; extern token t; nt s = \"(\" x \")\" t;";
  const std::string nested = "qlor 1; start s; extern grammar c; nt s = c \"b\";";
  const std::string child = "qlor 1; start s; extern token w; nt s = \"a\" w;";
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  const auto add = [&](std::string name, const Result<UnlinkedConstraint>& value) {
    ASSERT_TRUE(value.has_value()) << name << ": " << value.error().display();
    Result<std::vector<std::uint8_t>> saved = value->save();
    ASSERT_TRUE(saved.has_value()) << name;
    out.emplace_back(std::move(name), std::move(*saved));
  };
  const Result<UnlinkedConstraint> open = Grammar(GrammarSourceKind::Qlor, parent).compile_unlinked_with(vocab, {});
  add("open_slots", open);
  add("token_bound", open->bind_value("t", *vocab.tokens({1, 2})));
  BuildOptions exact;
  exact.boundary_trigger = 2;
  add("exact_trigger", Grammar(GrammarSourceKind::Qlor, parent).compile_unlinked_with(vocab, exact));
  Result<Grammar> with_child =
      Grammar(GrammarSourceKind::Qlor, nested).bind("c", Grammar(GrammarSourceKind::Qlor, child));
  EXPECT_TRUE(with_child.has_value());
  add("nested_child", with_child->compile_unlinked_with(vocab, {}));
  return out;
}

void run_body(std::uint8_t mode, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> input{mode};
  input.insert(input.end(), bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

TEST(UnlinkedArtifactFuzzBody, RunsOverSeedsAndMutations) {
  std::mt19937 rng(125);
  for (const auto& [name, bytes] : seeds()) {
    for (const std::uint8_t mode : {0, 1}) run_body(mode, bytes);
    for (int i = 0; i < 60; ++i) {
      std::vector<std::uint8_t> mutated = bytes;
      if (i % 3 == 0) {
        mutated.resize(rng() % mutated.size());
      } else {
        // Mostly the header and manifest, where the format's own checks are.
        const std::size_t span = std::min<std::size_t>(mutated.size(), 160);
        mutated[rng() % (i % 3 == 1 ? span : mutated.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      run_body(static_cast<std::uint8_t>(i % 2), mutated);
    }
  }
}

TEST(UnlinkedArtifactFuzzBody, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("QUENLOR_WRITE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUENLOR_WRITE_FUZZ_SEEDS not set";
  for (const auto& [name, bytes] : seeds()) {
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out.put(0);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace
}  // namespace quenlor

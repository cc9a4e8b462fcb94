// Replays every seed of one fuzz target through its entry point, for the
// ordinary test build (no libFuzzer, no sanitizers): a reader that starts to
// crash, throw or report a finding on a stored seed fails the test.
//
//   quenlor_fuzz_seed_replay <target> <seed folder>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "seed_replay_targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***);

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <target> <seed folder>\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto* target = std::find_if(std::begin(quenlor::fuzz::kReplayTargets), std::end(quenlor::fuzz::kReplayTargets),
                                    [&](const quenlor::fuzz::ReplayTarget& t) { return t.name == name; });
  if (target == std::end(quenlor::fuzz::kReplayTargets)) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> seeds;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], error)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  if (error || seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[2]);
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  LLVMFuzzerInitialize(&argc, &argv);
  for (const std::filesystem::path& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "cannot read %s\n", seed.c_str());
      return 1;
    }
    // Named first: a finding aborts the process inside the target.
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", seed.c_str(), bytes.size());
    target->run(bytes.data(), bytes.size());
  }
  std::printf("%s: %zu seeds replayed\n", argv[1], seeds.size());
  return 0;
}

// The tokenizer wire reader on hostile bytes ("TKF1" to "TKF3", "TKP1",
// "TKS2", "TKS3"), read owned and backed (at an odd offset inside a larger
// buffer). Whatever it accepts must answer lexer queries on every state,
// read alike both ways, and write back in its own form to bytes that read
// and write again unchanged.
#include <cstdint>
#include <string>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/lexer/tokenizer/packed_artifact.h"
#include "quenlor/lexer/tokenizer/segment_wire.h"

namespace {

using quenlor::lexer::Tokenizer;

void exercise(const Tokenizer& t) {
  const std::uint32_t n = std::min<std::uint32_t>(t.num_states(), 512);
  for (std::uint32_t s = 0; s < n; ++s) {
    (void)t.transition_row(s);
    (void)t.singleton_epsilon_closure(s);
    (void)t.matched_terminals_slice(s);
    (void)t.state_futures(s);
  }
  static const std::uint8_t text[] = {'a', 'b', 0, 0xFF, 'a'};
  (void)t.execute_from_state(std::span<const std::uint8_t>(text), 0);
  (void)t.has_scalar_deterministic_dispatch();
}

// The tokenizer written again in the form of `magic` ("TKS3" falls back to
// "TKS2" when its shape does not hold, as the save does).
std::vector<std::uint8_t> rewrite(const Tokenizer& t, std::span<const std::uint8_t> magic) {
  namespace lexer = quenlor::lexer;
  const std::string m(reinterpret_cast<const char*>(magic.data()), 4);
  if (m == "TKS3") {
    if (auto huge = lexer::build_huge_bytes(t)) return std::move(*huge);
  }
  if (m == "TKS3" || m == "TKS2") {
    auto segmented = lexer::to_segment_bytes(t);
    return segmented ? std::move(*segmented) : std::vector<std::uint8_t>{};
  }
  if (m == "TKP1") {
    auto packed = lexer::to_packed_bytes(t);
    return packed ? std::move(*packed) : std::vector<std::uint8_t>{};
  }
  return lexer::to_fast_bytes(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lexer = quenlor::lexer;
  const std::span<const std::uint8_t> input(data, size);
  quenlor::fuzz::run_guarded([&] {
    auto owned = lexer::from_fast_bytes(input);
    std::vector<std::uint8_t> padded{0xA5};
    padded.insert(padded.end(), input.begin(), input.end());
    padded.push_back(0xA5);
    auto backing = quenlor::artifact_bytes::ArtifactBacking::from_vector(std::move(padded));
    auto backed = lexer::from_fast_bytes_backed(backing->bytes().subspan(1, size), backing, 1);
    backing.reset();
    if (owned.has_value() != backed.has_value()) quenlor::fuzz::finding("tokenizer wire", "owned and backed disagree");
    if (!owned) return;
    exercise(*owned);
    exercise(*backed);
    const std::vector<std::uint8_t> again = rewrite(*owned, input.first(4));
    if (rewrite(*backed, input.first(4)) != again) quenlor::fuzz::finding("tokenizer wire", "backed writes differ");
    auto reread = lexer::from_fast_bytes(again);
    if (!reread || rewrite(*reread, again) != again) {
      quenlor::fuzz::finding("tokenizer wire", "write after load is not stable");
    }
    (void)lexer::to_fast_bytes_with_packed_metadata(*owned);
  });
  return 0;
}

// The tokenizer wire reader on hostile bytes, read owned and backed (at an
// odd offset inside a larger buffer). Whatever it accepts must answer lexer
// queries on every state, read alike both ways, and write back to bytes that
// read and write again unchanged.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/lexer/fast_wire.h"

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
    const std::vector<std::uint8_t> again = lexer::to_fast_bytes(*owned);
    if (lexer::to_fast_bytes(*backed) != again) quenlor::fuzz::finding("tokenizer wire", "backed writes differ");
    auto reread = lexer::from_fast_bytes(again);
    if (!reread || lexer::to_fast_bytes(*reread) != again) {
      quenlor::fuzz::finding("tokenizer wire", "write after load is not stable");
    }
    (void)lexer::to_fast_bytes_with_packed_metadata(*owned);
  });
  return 0;
}

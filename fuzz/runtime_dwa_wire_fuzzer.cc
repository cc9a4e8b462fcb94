// The runtime DWA fast wire readers on hostile bytes, read owned and backed
// (at an odd offset inside a larger buffer). Both must agree; whatever loads
// must answer bounded queries without reading outside its bytes, an in-place
// form must write back its own section, and what is written must read and
// write again unchanged.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace {

using quenlor::weighted_automata::PackedRuntimeDwa;
using quenlor::weighted_automata::PackedRuntimeWeightRef;

void exercise_weight(const PackedRuntimeWeightRef& w) {
  (void)w.token_set_for_tsid(0);
  (void)w.token_set_for_tsid(7);
  auto it = w.entries();
  for (int k = 0; k < 64; ++k) {
    auto e = it.next();
    if (!e) break;
    (void)e->tokens.to_ranges();
  }
}

void exercise(const PackedRuntimeDwa& p) {
  static const std::int32_t labels[] = {-1, 0, 1, 2, 3, 7, 0xFFFE, 0xFFFF, 0x7FFFFFFE};
  const auto states = static_cast<std::uint32_t>(std::min<std::size_t>(p.state_count() + 1, 256));
  for (std::uint32_t s = 0; s < states; ++s) {
    (void)p.state_record(s);
    for (std::int32_t label : labels) {
      if (auto t = p.transition(s, label)) exercise_weight(t->weight);
    }
    if (auto f = p.final_weight(s)) exercise_weight(*f);
  }
  const auto sets = static_cast<std::uint32_t>(std::min<std::size_t>(p.token_set_count() + 1, 256));
  for (std::uint32_t id = 0; id < sets; ++id) {
    if (auto v = p.token_set(id)) (void)v->to_ranges();
  }
  (void)p.transition_token_set_ids();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  quenlor::fuzz::run_guarded([&] {
    auto owned = PackedRuntimeDwa::from_fast_wire_bytes(input);
    std::vector<std::uint8_t> padded{0xA5};
    padded.insert(padded.end(), input.begin(), input.end());
    padded.push_back(0xA5);
    auto backing = quenlor::artifact_bytes::ArtifactBacking::from_vector(std::move(padded));
    auto backed = PackedRuntimeDwa::from_fast_wire_bytes_backed(backing->bytes().subspan(1, size), backing, 1);
    backing.reset();
    if (owned.has_value() != backed.has_value() || (!owned && owned.error() != backed.error())) {
      quenlor::fuzz::finding("runtime DWA wire", "owned and backed readers disagree");
    }
    if (!owned) return;
    exercise(*owned);
    exercise(*backed);
    if (owned->backed && owned->fast_wire_bytes() != std::vector<std::uint8_t>(input.begin(), input.end())) {
      quenlor::fuzz::finding("runtime DWA wire", "an in-place form does not write back its section");
    }
    const std::vector<std::uint8_t> again = owned->fast_wire_bytes();
    if (backed->fast_wire_bytes() != again) quenlor::fuzz::finding("runtime DWA wire", "backed writes differ");
    auto reread = PackedRuntimeDwa::from_fast_wire_bytes(again);
    if (!reread || reread->fast_wire_bytes() != again) {
      quenlor::fuzz::finding("runtime DWA wire", "write after load is not stable");
    }
    exercise(*reread);
  });
  return 0;
}

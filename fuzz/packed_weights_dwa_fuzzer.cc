// The stored forms of weights and DWAs on hostile bytes: both weight-pool
// readers with walks over every pooled weight, both "DWP6" readers with
// bounded queries, and the record forms. Whatever a reader accepts must
// answer its queries, and what it writes back must read again unchanged.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weight/runtime_pool.h"
#include "quenlor/weight/weight_serde.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace packed_weights_dwa_fuzz {

namespace weight = quenlor::weight;
namespace wa = quenlor::weighted_automata;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kMaxQueried = 256;

void pools(std::span<const std::uint8_t> input) {
  auto weights = weight::unpack_pooled_weights(input);
  auto pool = weight::PackedRuntimeWeightPool::from_packed_bytes(input);
  (void)weight::PackedRuntimeWeightPool::peek_weight_count(input);
  if (pool) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(pool->weight_count(), kMaxQueried));
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      for (const weight::PackedRuntimePoolEntry& e : pool->weight(i).entries()) {
        e.tokens.for_each_range([&](std::uint32_t a, std::uint32_t b) { sum += b - a; });
        if (!pool->weight(i).token_set_for_tsid(e.start)) quenlor::fuzz::finding("weight pool", "entry start not found");
      }
    }
    (void)sum;
  }
  if (!weights) return;
  const Bytes again = weight::pack_pooled_weights(*weights);
  auto reread = weight::unpack_pooled_weights(again);
  if (!reread || *reread != *weights || weight::pack_pooled_weights(*reread) != again) {
    quenlor::fuzz::finding("weight pool", "write after read is not stable");
  }
  if (!weight::PackedRuntimeWeightPool::from_packed_bytes(again)) {
    quenlor::fuzz::finding("weight pool", "runtime pool refuses written bytes");
  }
}

void query(const wa::PackedRuntimeDwa& p) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(p.state_count(), kMaxQueried));
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::int32_t label : {-1, 0, 1, 5, wa::kReservedLabel}) {
      if (auto t = p.transition(s, label)) {
        auto it = t->weight.entries();
        while (auto e = it.next()) (void)e->tokens.to_ranges();
        (void)t->weight.token_set_for_tsid(0);
      }
    }
    if (auto f = p.final_weight(s)) (void)f->token_set_for_tsid(1);
  }
  if (p.token_set_count() <= 4096) (void)p.transition_token_set_ids();
}

void packed_dwas(std::span<const std::uint8_t> input) {
  if (auto runtime = wa::PackedRuntimeDwa::from_packed_bytes(input)) query(*runtime);
  auto dwa = wa::DWA::from_artifact_packed_bytes(input);
  if (!dwa) return;
  const auto n = std::min<std::size_t>(dwa->first.states.size(), kMaxQueried);
  for (std::size_t s = 0; s < n; ++s) (void)dwa->first.states[s].transitions.view();
  const Bytes again = dwa->first.to_packed_bytes();
  auto reread = wa::DWA::from_packed_bytes(again);
  if (!reread || reread->to_packed_bytes() != again) quenlor::fuzz::finding("DWP6", "write after read is not stable");
  auto runtime = wa::PackedRuntimeDwa::from_packed_bytes(again);
  if (!runtime) quenlor::fuzz::finding("DWP6", "runtime reader refuses written bytes");
  query(*runtime);
}

void records(std::span<const std::uint8_t> input) {
  {
    quenlor::base::RecordReader in(input);
    auto dwa = wa::read_dwa_record(in);
    if (dwa) {
      Bytes out;
      quenlor::base::RecordWriter w(out);
      wa::write_dwa_record(w, *dwa);
      if (out.size() != wa::dwa_record_size(*dwa)) quenlor::fuzz::finding("DWA record", "size pass differs");
      quenlor::base::RecordReader again(out);
      if (!wa::read_dwa_record(again)) quenlor::fuzz::finding("DWA record", "written record does not read");
    }
  }
  quenlor::base::RecordReader in(input);
  if (auto w = weight::read_weight(in)) {
    Bytes out;
    quenlor::base::RecordWriter writer(out);
    weight::write_inline_weight(writer, *w);
    quenlor::base::RecordReader again(out);
    auto back = weight::read_weight(again);
    if (!back || *back != *w) quenlor::fuzz::finding("inline weight", "written weight does not read back");
  }
}

}  // namespace packed_weights_dwa_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  quenlor::fuzz::run_guarded([&] {
    packed_weights_dwa_fuzz::pools(input);
    packed_weights_dwa_fuzz::packed_dwas(input);
    packed_weights_dwa_fuzz::records(input);
  });
  return 0;
}

// The record readers of composition metadata: the grammar summary, the
// overlay's per-part vectors, the boundary parser, the boundary terminal
// trie and its symbolic automaton. Whatever a reader accepts must write,
// read back and write again to the same bytes.
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "runtime/constraint/composition/boundary_records.h"
#include "runtime/constraint/composition/composition_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quenlor::base::RecordReader;
using quenlor::base::RecordWriter;

template <typename T>
bool write(const T& value, Bytes& out) {
  RecordWriter w(out);
  if constexpr (std::is_void_v<decltype(value.write_record(w))>) {
    value.write_record(w);
    return true;
  } else {
    return static_cast<bool>(value.write_record(w));
  }
}

template <typename T>
void byte_round_trip(std::span<const std::uint8_t> data) {
  RecordReader in(data);
  auto value = T::read_record(in);
  if (!value) return;
  Bytes out;
  if (!write(*value, out)) quenlor::fuzz::finding("composition record", "a read value does not write");
  RecordReader again(out);
  auto back = T::read_record(again);
  Bytes twice;
  if (!back || !write(*back, twice) || twice != out || again.remaining() != 0) {
    quenlor::fuzz::finding("composition record round trip", "bytes changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace runtime = quenlor::runtime;
  if (size == 0) return 0;
  // The first byte picks the reader.
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  quenlor::fuzz::run_guarded([&] {
    switch (data[0] % 6) {
      case 0:
        byte_round_trip<runtime::CompositionGrammarSummary>(body);
        break;
      case 1:
        byte_round_trip<runtime::StaticDynamicOverlayMetadata>(body);
        break;
      case 2:
        byte_round_trip<runtime::SegmentedBoundaryParser>(body);
        break;
      case 3:
        byte_round_trip<runtime::SegmentedBoundaryTerminalTrie>(body);
        break;
      case 4:
        byte_round_trip<runtime::BoundaryTerminalNwaNode>(body);
        break;
      default:
        byte_round_trip<runtime::BoundaryTerminalNwa>(body);
        break;
    }
  });
  return 0;
}

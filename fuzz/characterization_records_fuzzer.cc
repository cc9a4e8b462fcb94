// The record reader of terminal characterizations (the optional form stored
// per terminal in a saved constraint): whatever it accepts must write and
// read back to an equal value, and the bytes written must be those read.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/parser_dwa/templates/characterization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace templates = quenlor::parser_dwa::templates;
  quenlor::fuzz::run_guarded([&] {
    quenlor::base::RecordReader in(std::span<const std::uint8_t>(data, size));
    auto value = templates::read_optional_record(in);
    if (!value) return;
    const std::size_t used = size - in.remaining();
    std::vector<std::uint8_t> out;
    quenlor::base::RecordWriter w(out);
    templates::write_optional_record(w, *value);
    if (out != std::vector<std::uint8_t>(data, data + used)) {
      quenlor::fuzz::finding("characterization record", "bytes changed");
    }
    quenlor::base::RecordReader again(out);
    auto back = templates::read_optional_record(again);
    if (!back || !(*back == *value)) quenlor::fuzz::finding("characterization record", "value changed");
  });
  return 0;
}

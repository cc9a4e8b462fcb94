// The stored parse-table reader on hostile bytes: the container read owned
// and backed (at an odd offset inside a larger buffer), and the same bytes
// as a bare action section. Whatever it accepts must answer every lookup,
// read alike both ways, and write back to a container that reads again.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/glr/table/compact.h"

namespace {

namespace serde = quenlor::glr::artifact_serde;
using quenlor::glr::GLRTable;
using quenlor::glr::kEndOfInput;

void exercise(const GLRTable& t) {
  const std::uint32_t terminals = std::min<std::uint32_t>(t.num_terminals, 256);
  for (const auto& row : t.action) {
    for (std::uint32_t k = 0; k <= terminals; ++k) (void)row.get(k == terminals ? kEndOfInput : k);
    for (auto it = row.begin(); it != row.end(); ++it) (void)(*it).second->debug_string();
  }
  for (const auto& row : t.goto_) {
    for (const auto& entry : row) (void)entry;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  quenlor::fuzz::run_guarded([&] {
    (void)serde::decode_action_rows(input);
    auto owned = serde::from_compact_bytes_deferred(input);
    std::vector<std::uint8_t> padded{0xA5};
    padded.insert(padded.end(), input.begin(), input.end());
    padded.push_back(0xA5);
    auto backing = quenlor::artifact_bytes::ArtifactBacking::from_vector(std::move(padded));
    auto backed = serde::from_compact_bytes_deferred_backed(backing->bytes().subspan(1, size), backing, 1);
    backing.reset();
    if (owned.has_value() != backed.has_value()) quenlor::fuzz::finding("glr table", "owned and backed disagree");
    if (!owned) {
      if (owned.error() != backed.error()) quenlor::fuzz::finding("glr table", "owned and backed errors differ");
      return;
    }
    exercise(owned->table);
    exercise(backed->table);
    (void)serde::retained_table_rules(owned->table, owned->deferred_rules);
    (void)serde::retained_table_rules(backed->table, backed->deferred_rules);
    GLRTable table = owned->table;
    if (!owned->deferred_rules) {
      auto again = serde::from_compact_bytes_deferred(serde::to_compact_bytes(table));
      if (!again) quenlor::fuzz::finding("glr table", "a decoded table does not read back: " + again.error());
    }
  });
  return 0;
}

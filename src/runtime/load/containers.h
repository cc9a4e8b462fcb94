// Readers of the saved-constraint containers: the "QNLROOT2" root wrapper
// (and the older "QNLROOT1"), the "QNLCONS" body header and its "S30"
// section table. The exact inverses of save/body_container.h; every check
// here fails with a fixed Serialization message, in the order the format
// fixes (header, external vocabulary, version, payload length, sections).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "runtime/save/body_container.h"

namespace quenlor::runtime::load {

using save::ByteView;
using save::kSectionCount;

enum class RootForm : std::uint8_t { Bare, Previous, Current };

// What the root wrapper says around the body; a bare body has no lists.
struct RootPolicy {
  RootForm form = RootForm::Bare;
  std::vector<std::uint32_t> end_tokens;
  std::vector<std::uint32_t> root_exact_only_ids;
  std::size_t body_offset = 0;
};
Result<RootPolicy> read_root_policy(ByteView bytes);

// The body's version once its header passed: magic, the external-vocabulary
// requirement (versions 38 and 39 need `has_vocab`), the version, then the
// payload length.
Result<std::uint16_t> read_body_header(ByteView body, bool has_vocab);

// The eleven sections of a payload (the body from offset 18), borrowed.
using Sections = std::array<ByteView, kSectionCount>;
Expected<Sections, std::string> v30_sections(ByteView payload);

}  // namespace quenlor::runtime::load

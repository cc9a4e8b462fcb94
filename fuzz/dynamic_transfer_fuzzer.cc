// Dynamic-constraint artifacts against one fixed vocabulary. The first byte
// picks the reader: the public loader on the raw input (either container),
// the public loader behind a valid transfer prefix and digest (so the
// section checks and decoders are reached), the transfer metadata record, or
// the compressed terminal-expression codec. Refusals are Serialization
// errors; a loaded constraint must serve a mask, and a loaded "QNLDXF" must
// save back to its input (a loaded "QNLDYN" saves as "QNLDXF", or is refused
// with a Serialization error).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/vocabulary.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"
#include "runtime/dynamic_transfer/transfer_metadata.h"
#include "runtime/state/dynamic_constraint_state.h"
#include "runtime/wire_records/trigger_wire.h"

namespace {

using namespace quenlor;
using Bytes = std::vector<std::uint8_t>;

// The vocabulary of the seed artifacts.
const Vocab& fixed_vocab() {
  static const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, " "}, {5, "1"}, {6, ","}});
  return vocab;
}

void load(std::span<const std::uint8_t> bytes) {
  Result<runtime::DynamicConstraint> loaded = runtime::dynamic_transfer::load_with_vocab(bytes, fixed_vocab());
  if (!loaded) {
    if (loaded.error().kind() != ErrorKind::Serialization) fuzz::finding("load", loaded.error().display());
    return;
  }
  runtime::DynamicConstraintState state = loaded->start();
  std::vector<std::uint32_t> mask(state.mask_len());
  (void)state.fill_mask(mask);
  Result<Bytes> saved = runtime::dynamic_transfer::save_without_vocab(*loaded);
  const bool transfer =
      std::equal(bytes.begin(), bytes.begin() + 8, std::begin(runtime::dynamic_transfer::kTransferMagic));
  if (!transfer) {
    if (!saved && saved.error().kind() != ErrorKind::Serialization) fuzz::finding("save", saved.error().display());
    return;
  }
  if (!saved || !std::equal(saved->begin(), saved->end(), bytes.begin(), bytes.end())) {
    fuzz::finding("load", "a loaded artifact does not save back to its bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  fuzz::run_guarded([&] {
    switch (data[0] % 4) {
      case 0:
        load(body);
        break;
      case 1: {
        // Prefix, then the body's first 8 bytes (count, flags), the digest
        // and the rest of the body.
        Bytes framed(std::begin(runtime::dynamic_transfer::kTransferMagic),
                     std::end(runtime::dynamic_transfer::kTransferMagic));
        framed.resize(18, 0);
        framed[8] = 15;
        const std::size_t head = std::min<std::size_t>(body.size(), 8);
        framed.insert(framed.end(), body.begin(), body.begin() + head);
        framed.resize(26, 0);
        const vocab::VocabDigest digest = vocab::vocab_content_digest(fixed_vocab());
        framed.insert(framed.end(), digest.begin(), digest.end());
        framed.insert(framed.end(), body.begin() + head, body.end());
        const std::uint64_t length = framed.size() - 18;
        std::memcpy(framed.data() + 10, &length, 8);
        load(framed);
        break;
      }
      case 2:
        (void)runtime::dynamic_transfer::read_transfer_metadata(body);
        break;
      default:
        (void)runtime::dynamic_transfer::decode_terminal_exprs(body,
                                                              runtime::dynamic_transfer::max_decompressed_bytes());
        break;
    }
  });
  return 0;
}

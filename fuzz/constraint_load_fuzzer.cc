// Saved constraints on hostile bytes. The first input byte picks the reader:
// the whole load without and with the fixture vocabulary (a loaded
// constraint then runs a few masks and commits), the root wrapper, the core
// and runtime records, the buffer-mask section, and the sections of static
// bodies: the parser DWA, the weight pool, the template program and the
// token-mask cache. Every failure must be a
// Serialization error; nothing may raise, crash or allocate beyond the input.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/constraint.h"
#include "quenlor/state.h"
#include "runtime/constraint/constraint.h"
#include "runtime/load/containers.h"
#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/weight/runtime_pool.h"
#include "runtime/load/section_readers.h"
#include "runtime/load/token_mask_cache_section.h"
#include "runtime/parser_backend/wire/compact.h"
#include "runtime/save/weights_section.h"

namespace {

using namespace quenlor;

const Vocab& fixture_vocab() {
  static const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "{"}, {5, "}"}, {6, ""}, {9, " "}});
  return vocab;
}

// Load errors are Serialization errors, or the resource limits the
// run-time rebuild shares with compiles.
void check(const Error& error) {
  if (error.kind() == ErrorKind::Serialization) return;
  if (error.kind() == ErrorKind::Compilation && error.message().starts_with("resource limit exceeded: ")) return;
  fuzz::finding("load", "unexpected error: " + error.display());
}

void exercise(std::shared_ptr<const runtime::Constraint> constraint, std::span<const std::uint8_t> steps) {
  StateHandle state = start(constraint);
  std::vector<std::uint32_t> mask(mask_len(*constraint) + 1);
  for (const std::uint8_t step : steps.first(std::min<std::size_t>(steps.size(), 8))) {
    fuzz::state_query([&] {
      if (auto error = fill_mask(*state, mask)) fuzz::check_error(*error);
    });
    if (auto error = commit_token(*state, step % 12)) fuzz::check_error(*error);
  }
  // The terminal expressions are decoded on first demand, out of the load.
  (void)constraint->retained_terminal_exprs();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  fuzz::run_guarded([&] {
    switch (mode % 10) {
      case 0:
      case 1: {
        fuzz::at_api_entry([&] {
          auto loaded = load_constraint(std::vector<std::uint8_t>(input.begin(), input.end()),
                                        mode % 10 == 1 ? &fixture_vocab() : nullptr);
          if (!loaded) return check(loaded.error());
          exercise(*loaded, input.last(std::min<std::size_t>(input.size(), 8)));
        });
        break;
      }
      case 2:
        if (auto policy = runtime::load::read_root_policy(input); !policy) check(policy.error());
        break;
      case 3:
        (void)runtime::load::decode_core_section(input, 64);
        break;
      case 4:
        (void)runtime::load::decode_runtime_section(input);
        break;
      case 5:
        (void)runtime::load::decode_internal_token_buf_masks(input);
        break;
      case 6: {
        const auto backing = artifact_bytes::ArtifactBacking::from_vector({input.begin(), input.end()});
        (void)runtime::load::decode_dwa_section(backing->bytes(), backing);
        break;
      }
      case 7: {
        if (!weight::PackedRuntimeWeightPool::peek_weight_count(input)) break;
        const auto backing = artifact_bytes::ArtifactBacking::from_vector({input.begin(), input.end()});
        (void)runtime::save::non_dwa_weight_pool_from_section(
            artifact_bytes::Window<std::uint8_t>{backing, 0, backing->bytes().size()});
        break;
      }
      case 8:
        (void)runtime::parser_backend::wire::compact::decode(input);
        break;
      case 9: {
        const auto backing = artifact_bytes::ArtifactBacking::from_vector({input.begin(), input.end()});
        (void)runtime::load::decode_token_mask_cache_section(backing->bytes(), backing);
        break;
      }
    }
  });
  return 0;
}

// Unlinked-constraint artifacts on hostile bytes. The first input byte picks
// the load: without a vocabulary, or with the fixture vocabulary, which the
// artifact must then match exactly. What loads has its open slots bound (a
// fixture child for each grammar slot, one fixture token for each token
// slot), is linked, and runs a few masks and commits. Every failure must be a
// Serialization error or a resource limit; nothing may raise, crash or
// allocate beyond the input (counts are checked against the bytes left).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quenlor/constraint.h"
#include "quenlor/state.h"
#include "quenlor/unlinked.h"
#include "runtime/constraint/constraint.h"

namespace {

using namespace quenlor;

const Vocab& fixture_vocab() {
  static const Vocab vocab = Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "("}, {4, ")"}, {5, "(a"}});
  return vocab;
}

const std::shared_ptr<const runtime::Constraint>& fixture_child() {
  static const std::shared_ptr<const runtime::Constraint> child = [] {
    auto compiled = compile_shared(Grammar(GrammarSourceKind::Lark, "start: \"a\"+"), fixture_vocab(), {});
    if (!compiled) fuzz::finding("fixture", compiled.error().display());
    return *compiled;
  }();
  return child;
}

// A link of hostile machinery may refuse like a compile; only a broken
// invariant is a finding.
void check_load(const Error& error) {
  if (error.kind() == ErrorKind::Serialization) return;
  if (error.kind() == ErrorKind::Compilation && error.message().starts_with("resource limit exceeded: ")) return;
  fuzz::finding("unlinked load", "unexpected error: " + error.display());
}

void link_and_run(UnlinkedConstraint value, std::span<const std::uint8_t> steps) {
  for (int bound = 0; bound < 16; ++bound) {
    std::optional<OpenSlot> open = value.first_open_slot();
    if (!open) break;
    Result<UnlinkedConstraint> next =
        open->grammar ? value.bind_value(open->path, fixture_child())
                      : value.bind_value(open->path, ExactToken(value.vocab(), 1));
    if (!next) return fuzz::check_error(next.error());
    value = std::move(*next);
  }
  Result<std::shared_ptr<const runtime::Constraint>> linked = link_shared(value, {});
  if (!linked) return fuzz::check_error(linked.error());
  StateHandle state = quenlor::start(*linked);
  std::vector<std::uint32_t> mask(quenlor::mask_len(**linked) + 1);
  for (const std::uint8_t step : steps.first(std::min<std::size_t>(steps.size(), 8))) {
    fuzz::state_query([&] {
      if (auto error = quenlor::fill_mask(*state, mask)) fuzz::check_error(*error);
    });
    if (auto error = quenlor::commit_token(*state, step % 8)) fuzz::check_error(*error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  fuzz::run_guarded([&] {
    fuzz::at_api_entry([&] {
      std::vector<std::uint8_t> bytes(input.begin(), input.end());
      Result<UnlinkedConstraint> loaded = mode % 2 == 1
                                              ? UnlinkedConstraint::load_with_vocab(std::move(bytes), fixture_vocab())
                                              : UnlinkedConstraint::load(std::move(bytes));
      if (!loaded) return check_load(loaded.error());
      link_and_run(std::move(*loaded), input.last(std::min<std::size_t>(input.size(), 8)));
    });
  });
  return 0;
}

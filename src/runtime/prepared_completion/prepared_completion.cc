// The cut-wire framing and the certified load of a prepared completion: see
// prepared_completion.h. The framing checks its lengths against the input
// before taking a view, and does not nest.
#include "runtime/prepared_completion/prepared_completion.h"

#include <utility>

#include "runtime/prepared_completion/wire_reader.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace {

constexpr std::string_view kCutWireMagic = "GCCX0001";
constexpr std::uint64_t kMaxCutWireBytes = 134217728;

bool part_length_ok(std::uint64_t length) { return length >= 1 && length <= kMaxCutWireBytes; }

}  // namespace

Expected<CutWireParts, std::string> split_cut_wire(Bytes input) {
  if (!starts_with_magic(input, kCutWireMagic)) return CutWireParts{input, std::nullopt};
  if (input.size() < 16) return Unexpected(std::string("truncated prepared cut wire"));
  const std::uint64_t a = load_u32(input.data() + 8);
  const std::uint64_t b = load_u32(input.data() + 12);
  if (16 + a + b > kMaxCutWireBytes || !part_length_ok(a) || !part_length_ok(b) || 16 + a + b != input.size()) {
    return Unexpected(std::string("invalid cut wire lengths"));
  }
  const Bytes completion = input.subspan(16, a);
  if (starts_with_magic(completion, kCutWireMagic)) return Unexpected(std::string("nested cut wire forbidden"));
  return CutWireParts{completion, input.subspan(16 + a)};
}

Expected<std::shared_ptr<const PreparedCompletion>, std::string> PreparedCompletion::load(
    std::shared_ptr<const lexer::Tokenizer> tokenizer, SharedBytes wire) {
  QUENLOR_INVARIANT(tokenizer != nullptr && wire != nullptr, "prepared completion needs a tokenizer and a wire");
  Expected<CutWireParts, std::string> parts = split_cut_wire(*wire);
  if (!parts) return Unexpected(std::move(parts.error()));
  Expected<CompletionContext, CompletionError> context = CompletionContext::load(tokenizer, parts->completion);
  if (!context) {
    return Unexpected("completion index certificate: " + std::string(completion_error_name(context.error())));
  }
  auto out = std::make_shared<PreparedCompletion>();
  out->context_ = std::make_shared<const CompletionContext>(std::move(*context));
  out->wire_ = std::move(wire);
  if (!parts->reset) return std::shared_ptr<const PreparedCompletion>(std::move(out));
  std::optional<ResetIndex> reset = ResetIndex::from_bytes(tokenizer, *parts->reset);
  if (!reset) return Unexpected(std::string("prepared reset certificate invalid"));
  Expected<FirstUnionIndex, CompletionError> unions = FirstUnionIndex::prepare(out->context_);
  if (!unions) return Unexpected("prepared first unions: " + std::string(completion_error_name(unions.error())));
  out->cut_.emplace(PreparedCut{std::move(*reset), std::move(*unions)});
  return std::shared_ptr<const PreparedCompletion>(std::move(out));
}

}  // namespace quenlor::compiler::boundary_precomputed_completion

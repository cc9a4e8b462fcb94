// The projected front: its inputs (byte classes, distinct strings) and the
// choice between the finite and the residual kernel.
#include <absl/container/flat_hash_map.h>

#include <string>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "switches.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

bool listed(const std::optional<std::string>& list, std::string_view label) {
  return list && in_partition_list(*list, label);
}

}  // namespace

ByteClasses quotient_input_bytes(const BuildContext& context, std::span<const std::uint8_t> bytes) {
  ByteClasses out;
  if (bytes.empty()) return out;
  const std::uint32_t n = context.tokenizer->num_states();
  const bool flat = context.flat.size() == std::size_t{n} * 256;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint8_t> classes;
  std::vector<std::uint32_t> column(n);
  for (std::uint8_t b : bytes) {
    for (std::uint32_t s = 0; s < n; ++s) {
      column[s] = flat ? context.flat[std::size_t{s} * 256 + b] : context.tokenizer->get_transition(s, b);
    }
    auto [it, inserted] = classes.try_emplace(column, static_cast<std::uint8_t>(out.representatives.size()));
    if (inserted) out.representatives.push_back(b);
    out.rep_of[b] = out.representatives[it->second];
  }
  return out;
}

UniqueVocab unique_vocab(const vocab::Vocab& vocab, const L1IdentityVocabOrder* prepared, bool pairs) {
  UniqueVocab out;
  out.order = prepared != nullptr ? L1IdentityVocabOrder::derive(*prepared, vocab) : l1_identity_vocab_order(vocab);
  const std::span<const std::string_view> bytes = out.order->bytes();
  const std::vector<std::uint32_t>& ids = out.order->order();
  std::vector<std::uint32_t> string_at;  // per order position
  if (pairs) string_at.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!out.strings.empty() && out.strings.back() == bytes[i]) {
      QUENLOR_INVARIANT(!out.token_groups.empty(), "duplicate token has predecessor");
      out.token_groups.back().push_back(ids[i]);
    } else {
      out.strings.push_back(bytes[i]);
      out.token_groups.push_back({ids[i]});
    }
    if (pairs) string_at[i] = static_cast<std::uint32_t>(out.strings.size() - 1);
  }
  if (pairs) {
    // The vocabulary lists its ids ascending, so no sort is needed.
    const std::vector<std::uint32_t>& position_of = out.order->position_of();
    out.token_to_string.reserve(bytes.size());
    for (vocab::TokenId id : vocab.entries().ids()) {
      QUENLOR_INVARIANT(id < position_of.size() && position_of[id] < string_at.size(),
                        "vocabulary token missing from its identity order");
      QUENLOR_INVARIANT(out.token_to_string.empty() || out.token_to_string.back().first < id,
                        "vocabulary ids are not ascending");
      out.token_to_string.emplace_back(id, string_at[position_of[id]]);
    }
  }
  return out;
}

std::string_view projected_kernel_name(ProjectedKernel kernel) {
  return kernel == ProjectedKernel::Finite ? "Finite" : "Residual";
}

ProjectedKernel projected_kernel_auto(const BuildContext& context) {
  std::uint64_t terminals = 0;
  for (std::uint8_t flag : context.active) terminals += flag;
  const std::uint64_t tokens = context.vocab->size();
  if (context.label == "p1") return ProjectedKernel::Residual;
  if (context.label == "p9" && terminals <= 96) return ProjectedKernel::Residual;
  if (terminals <= 64 || tokens < 33 || tokens > 18000) return ProjectedKernel::Residual;
  const std::size_t relevant = context.vocab->relevant_bytes()->size();
  if (terminals >= 120 && tokens > 3000 && relevant > 128) return ProjectedKernel::Residual;
  return ProjectedKernel::Finite;
}

ProjectedKernel projected_kernel(const BuildContext& context) {
  if (listed(l1_projected_residual_partitions(), context.label)) return ProjectedKernel::Residual;
  if (listed(l1_projected_finite_partitions(), context.label)) return ProjectedKernel::Finite;
  if (context.label == "p2" && context.tokenizer->num_states() <= p2_finite_max_tokenizer_states() &&
      p2_finite_projected()) {
    return ProjectedKernel::Finite;
  }
  const std::optional<std::string> kernel = l1_projected_kernel();
  if (!kernel || *kernel == "" || *kernel == "auto") return projected_kernel_auto(context);
  if (*kernel == "finite" || *kernel == "trie" || *kernel == "vocab") return ProjectedKernel::Finite;
  if (*kernel == "residual" || *kernel == "dfa") return ProjectedKernel::Residual;
  fail_internal_invariant("unknown QUENLOR_L1_PROJECTED_KERNEL=" + debug_quote(*kernel) +
                          "; expected auto, finite, or residual");
}

std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, ProjectedKernel kernel) {
  if (kernel == ProjectedKernel::Finite) return build_finite_projected_impl(context, false);
  return build_binary_impl(context, true);
}

std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context) { return build(context, projected_kernel(context)); }

}  // namespace quenlor::terminal_dwa::l1::projected

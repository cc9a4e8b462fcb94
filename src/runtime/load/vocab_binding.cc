#include "runtime/load/vocab_binding.h"

#include <algorithm>

#include "quenlor/vocab/content_digest.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::load {

bool vocab_digest_matches(std::span<const std::uint8_t> stored, const vocab::Vocab& vocab) {
  const vocab::VocabDigest digest = vocab::vocab_content_digest(vocab);
  return stored.size() == digest.size() && std::equal(stored.begin(), stored.end(), digest.begin());
}

std::optional<std::string> bind_vocab_exact(Constraint& constraint, const vocab::Vocab& vocab) {
  if (const vocab::Vocab* held = constraint.composition.late_bind_vocab.get()) {
    if (!held->same_vocabulary(vocab)) return "constraint was not compiled for the supplied exact vocabulary";
  }
  if (vocab.shared_entries() != constraint.token_bytes || constraint.packed_token_bytes != nullptr) {
    if (!token_bytes_match_vocab(constraint, vocab)) return "constraint was not compiled for the supplied vocabulary";
    constraint.token_bytes = vocab.shared_entries();
    constraint.packed_token_bytes.reset();
  }
  constraint.composition.late_bind_vocab.get_or_init([&] { return vocab; });
  return std::nullopt;
}

}  // namespace quenlor::runtime::load

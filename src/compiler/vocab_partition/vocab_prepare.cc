// The vocabulary preparation steps and their profile lines.
#include "compiler/vocab_partition/vocab_prepare.h"

#include <chrono>

#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/vocab/content_digest.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::compiler {
namespace {

// Compiled constraints share the vocabulary's own entries (no packed copy);
// what they take from the cache is the list of empty-byte ids.
void prepare_token_bytes(const vocab::Vocab& vocab) { (void)runtime::vocab_empty_byte_token_ids(vocab); }

// The possible-matches roads read the mask trie, prepared next; a compile
// told to walk the prefix tree builds it then.
void prepare_trie_artifacts(const vocab::Vocab& vocab) {
  (void)runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
}

// The prepared mask vocabulary the dynamic compile starts from.
void prepare_dynamic_mask_vocab(const vocab::Vocab& vocab) {
  (void)runtime::artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(vocab);
}

template <typename F>
void step(bool profile, const char* name, F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  if (profile) diag::line("[quenlor/profile][vocab_prepare] name=%s ms=%.3f", name, ms_since(start));
}

}  // namespace

void prepare_vocab_for_compile(const vocab::Vocab& vocab) {
  const bool profile = profile_vocab_prepare();
  step(profile, "packed_token_bytes", [&] { prepare_token_bytes(vocab); });
  step(profile, "terminal_dwa", [&] { prepare_vocab_for_terminal_dwa(vocab); });
  step(profile, "possible_matches", [&] { prepare_trie_artifacts(vocab); });
  step(profile, "dynamic_mask", [&] { prepare_dynamic_mask_vocab(vocab); });
}

void prepare_vocab_for_dynamic_compile(const vocab::Vocab& vocab) {
  prepare_token_bytes(vocab);
  (void)vocab::vocab_content_digest(vocab);
  prepare_vocab_for_terminal_dwa(vocab);
  prepare_dynamic_mask_vocab(vocab);
}

}  // namespace quenlor::compiler

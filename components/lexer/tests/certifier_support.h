// The one vocabulary certifier the lexer tests install: the hook takes a
// single certifier per process, so every test that needs one shares this
// function. It answers, for each full state, the synthesized state 0 (or
// refuses while `refuse` is set) and records what it was asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/compile/pair/state_map_certifiers.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer::testing {

// Product preparations map their components in parallel, so the certifier
// may be called from several threads at once.
struct TestCertifierLog {
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  std::mutex mutex;
  std::vector<std::uint8_t> last_terminals;  // guarded by mutex

  std::vector<std::uint8_t> last() {
    const std::lock_guard lock(mutex);
    return last_terminals;
  }
};
inline TestCertifierLog test_certifier_log;

inline std::optional<CertifiedVocabularyExactStateCandidates> test_vocabulary_certifier(
    const Tokenizer& full, const Tokenizer&, const vocab::Vocab&, std::optional<std::span<const std::uint8_t>> terminals) {
  ++test_certifier_log.calls;
  {
    const std::lock_guard lock(test_certifier_log.mutex);
    test_certifier_log.last_terminals = terminals ? std::vector<std::uint8_t>(terminals->begin(), terminals->end())
                                                  : std::vector<std::uint8_t>{};
  }
  if (test_certifier_log.refuse) return std::nullopt;
  CertifiedVocabularyExactStateCandidates out;
  const auto only = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0});
  out.preferred.assign(full.num_states(), 0);
  out.candidates.assign(full.num_states(), only);
  return out;
}

// Installs it unless another certifier already is; false then.
inline bool install_test_vocabulary_certifier() {
  const VocabularyExactStateCertifier current = installed_vocabulary_exact_state_certifier();
  if (current != nullptr && current != &test_vocabulary_certifier) return false;
  install_vocabulary_exact_state_certifier(&test_vocabulary_certifier);
  return true;
}

}  // namespace quenlor::lexer::testing

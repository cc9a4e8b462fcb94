#include "quenlor/terminal_dwa/vocab_prepare.h"

#include <optional>
#include <string>

#include "quenlor/terminal_dwa/analysis_trie.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/terminal_dwa/l1_projected.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/partitions/switches.h"

namespace quenlor::terminal_dwa {
namespace {

void prepare_one(const vocab::Vocab& vocab) {
  prepare_vocab_for_terminal_classification(vocab);
  l1::prepare_l1_identity_vocab_order(vocab);
  (void)l1_token_bounded_analysis_trie(vocab);
}

}  // namespace

void prepare_vocab_for_terminal_dwa(const vocab::Vocab& vocab) {
  // The speculative p2 worker's pool is set up here rather than inside the
  // first compile that needs it.
  const PartitionSettings settings = PartitionSettings::read();
  if (settings.speculative_p2_l2p) (void)speculative_p2_pool();
  prepare_one(vocab);
  const std::optional<std::string>& scheme = settings.partition_scheme_text;
  if (scheme && *scheme != "char_type") return;
  // Whether the driver asks for the automatic p2 overflow depends on the
  // tokenizer, so those splits are left to it.
  for (const bool default_overflows : {false, true}) {
    const auto parts = build_char_type_sub_vocabs(vocab, default_overflows, false, std::nullopt, settings);
    for (const vocab::Vocab& part : *parts) {
      prepare_one(part);
      if (part.size() >= kPreparedFiniteProjectionMinTokens) (void)l1::projected::finite_vocab_projection(part);
    }
  }
}

}  // namespace quenlor::terminal_dwa

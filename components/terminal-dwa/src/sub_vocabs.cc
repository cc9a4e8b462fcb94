#include "quenlor/terminal_dwa/sub_vocabs.h"

#include "quenlor/terminal_dwa/char_type.h"

namespace quenlor::terminal_dwa {

std::uint32_t char_type_partition_count(const CharTypePartitionConfig& config) {
  const VocabPartitionSet& set = vocab_partition_set();
  if (set.custom) return static_cast<std::uint32_t>(set.rules.size());
  if (config.p0) return 13;
  if (config.p4) return 12;
  if (config.p1) return 11;
  if (config.p2) return 10;
  return 9;
}

std::uint32_t char_type_partition_id(std::string_view bytes, const CharTypePartitionConfig& config) {
  const VocabPartitionSet& set = vocab_partition_set();
  if (set.custom) return classify_with_set(set, bytes);
  const std::uint32_t cell = fast_eval_char_type_regular_partition(bytes);
  auto over = [&](const std::optional<std::uint64_t>& threshold) { return threshold && bytes.size() > *threshold; };
  switch (cell) {
    case 2: return over(config.p2) ? 9 : cell;
    case 1: return over(config.p1) ? 10 : cell;
    case 4: return over(config.p4) ? 11 : cell;
    case 0: return over(config.p0) ? 12 : cell;
    default: return cell;
  }
}

std::vector<std::vector<vocab::TokenId>> char_type_token_partitions(const vocab::Vocab& vocab,
                                                                    const CharTypePartitionConfig& config) {
  std::vector<std::vector<vocab::TokenId>> out(char_type_partition_count(config));
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out[char_type_partition_id(entries.bytes_at(i), config)].push_back(entries.id_at(i));
  }
  return out;
}

std::vector<vocab::Vocab> vocab_from_token_partitions(const vocab::Vocab& parent,
                                                      const std::vector<std::vector<vocab::TokenId>>& lists) {
  std::vector<vocab::Vocab> out;
  out.reserve(lists.size());
  for (const std::vector<vocab::TokenId>& ids : lists) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (vocab::TokenId id : ids) {
      if (std::optional<std::string_view> bytes = parent.get(id)) pairs.emplace_back(id, std::string(*bytes));
    }
    out.push_back(vocab::Vocab::create(std::move(pairs)));
  }
  return out;
}

}  // namespace quenlor::terminal_dwa

// A set of original (model) token ids, compact either way: a sorted list when
// few ids are members, a bit set over 0..max id when many are, or the whole
// class of tokens whose byte strings have two or more bytes, which is what a
// boundary analysis records when it stops computing an exact set. Payloads
// are shared by copies and never change.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "quenlor/base/bitset.h"

namespace quenlor::vocab {

class OriginalTokenSet {
 public:
  struct Empty {};
  struct Sparse {
    std::shared_ptr<const std::vector<std::uint32_t>> ids;  // ascending, distinct
  };
  struct Dense {
    std::shared_ptr<const base::BitSet> bits;  // bit i: original id i
  };
  struct AllByteTokensAtLeastTwo {};
  using Form = std::variant<Empty, Sparse, Dense, AllByteTokensAtLeastTwo>;

  OriginalTokenSet() = default;
  explicit OriginalTokenSet(Form form) : form_(std::move(form)) {}

  // `ids` ascending and distinct, none above `max_id`: a bit set when the
  // ids outnumber three words of it, else the list.
  static OriginalTokenSet from_sorted_unique(std::vector<std::uint32_t> ids, std::uint32_t max_id);
  static OriginalTokenSet all_byte_tokens_at_least_two() { return OriginalTokenSet(AllByteTokensAtLeastTwo{}); }

  const Form& form() const { return form_; }
  bool is_empty() const { return std::holds_alternative<Empty>(form_); }

  // The members in ascending id order; the class form lists the tokens of
  // `for_each_token` (called as for_each_token(f), f(id, bytes), ascending
  // ids) whose bytes are at least two long.
  template <typename ForEachToken>
  std::vector<std::uint32_t> canonical_ids(ForEachToken&& for_each_token) const {
    if (std::holds_alternative<AllByteTokensAtLeastTwo>(form_)) {
      std::vector<std::uint32_t> out;
      for_each_token([&](std::uint32_t id, std::string_view bytes) {
        if (bytes.size() >= 2) out.push_back(id);
      });
      return out;
    }
    return listed_ids();
  }

 private:
  // The members of the three listed forms.
  std::vector<std::uint32_t> listed_ids() const;

  Form form_ = Empty{};
};

}  // namespace quenlor::vocab

// A grammar's tokenizer with what a partition build borrows from it: the
// fixture of the partition build tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa::testing {

struct PartitionFixture {
  lexer::Tokenizer tokenizer;
  std::shared_ptr<const DisallowedFollows> disallowed;
  std::optional<std::uint32_t> ignore;
  std::uint32_t num_terminals;
  std::vector<std::uint32_t> flat;

  PartitionFixture(const std::vector<lexer::Expr>& exprs, bool epsilon, DisallowedFollows follows,
                   std::optional<std::uint32_t> ig = std::nullopt)
      : tokenizer(naive_test_tokenizer(exprs, epsilon)),
        disallowed(std::make_shared<const DisallowedFollows>(std::move(follows))),
        ignore(ig),
        num_terminals(static_cast<std::uint32_t>(exprs.size())),
        flat(naive_flat_table(tokenizer)) {}

  // The inputs of a build of `vocab` under partition `label`; they borrow
  // from the fixture and `vocab`.
  PartitionBuildInputs inputs(std::string label, const vocab::Vocab& vocab) const {
    PartitionBuildInputs in;
    in.label = std::move(label);
    in.tokenizer = &tokenizer;
    in.vocab = &vocab;
    in.num_terminals = num_terminals;
    in.disallowed = disallowed;
    in.l2p_disallowed = disallowed.get();
    in.ignore = ignore;
    in.flat = flat;
    return in;
  }
};

}  // namespace quenlor::terminal_dwa::testing

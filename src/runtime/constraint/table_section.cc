// A constraint's parser to and from its artifact section.
#include "runtime/constraint/table_section.h"

#include <utility>

#include "quenlor/invariant/invariant.h"
#include "runtime/parser_backend/wire/wire.h"

namespace quenlor::runtime::parser_backend::wire {

Result<std::vector<std::uint8_t>> encode_parser_section(const Constraint& constraint,
                                                        const std::optional<vocab::VocabDigest>& external_vocab_digest) {
  QUENLOR_INVARIANT(constraint.template_parser != nullptr, "a template parser section needs a template parser");
  auto body = encode(*constraint.template_parser, constraint.template_dfas_by_terminal,
                     constraint.template_link_grammar.get());
  if (!body || !external_vocab_digest) return body;
  return encode_external(*body, *external_vocab_digest);
}

Expected<void, std::string> install_parser_section(std::span<const std::uint8_t> section,
                                                   const vocab::Vocab* supplied_vocab, Constraint& constraint) {
  auto seed = supplied_vocab != nullptr ? decode_external(section, *supplied_vocab) : compact::decode(section);
  if (!seed) return Unexpected(std::move(seed.error()));
  return std::move(*seed).install(constraint);
}

}  // namespace quenlor::runtime::parser_backend::wire

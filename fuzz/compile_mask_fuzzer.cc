// Compile, then mask and commit, on small vocabularies: a grammar in one of
// the three front ends over a fixed or an input-given vocabulary, compiled
// on the grammar road (optionally with an end token) or as a union of
// alternatives; every mask along a short commit sequence must equal the
// trial-commit reference.
//
// Input, readable enough to write seeds by hand:
//   line 1: a flag byte, then vocabulary tokens separated by 0x1f
//   line 2: the steps: each byte picks a token, a `...` run commits bytes
//   rest:   the grammar text
// Flag bits (of the byte & 0x1f): 0-1 front end (EBNF, Lark, QLOR, QLOR),
// 2 the fixed vocabulary before the given tokens, 3 the union road, 4 an end
// token on the grammar road.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compile_check.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/invariant/env.h"

namespace {

using namespace quenlor;

constexpr std::size_t kMaxGivenTokens = 32;
constexpr std::size_t kMaxTokenLen = 16;
constexpr std::size_t kMaxSteps = 8;

std::vector<std::pair<TokenId, std::string>> fixed_tokens() {
  std::vector<std::pair<TokenId, std::string>> tokens;
  for (int c = 32; c < 127; ++c) tokens.emplace_back(static_cast<TokenId>(tokens.size()), std::string(1, char(c)));
  for (const char* text : {"\n", "\t", "ab", "abc", "true", "false", "null", "  ", "\"a", "1.5", "::=", "ba", "{\"",
                           "\":", "\xc3\xa9", "\xc3", "\xa9", "\xf0\x9f\x98\x80", "aaaa", "()", "\n\n"}) {
    tokens.emplace_back(static_cast<TokenId>(tokens.size()), text);
  }
  return tokens;
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = std::min(rest.find('\n'), rest.size());
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return line;
}

std::vector<fuzz::Step> read_steps(std::string_view line) {
  std::vector<fuzz::Step> steps;
  while (!line.empty() && steps.size() < kMaxSteps) {
    if (line[0] != '`') {
      steps.push_back({static_cast<std::uint8_t>(line[0]), false, {}});
      line.remove_prefix(1);
      continue;
    }
    line.remove_prefix(1);
    const std::size_t end = std::min(line.find('`'), line.size());
    steps.push_back({0, true, std::string(line.substr(0, end))});
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return steps;
}

std::vector<TokenId> first_ids(const Vocab& vocab, std::size_t count) {
  std::vector<TokenId> ids;
  vocab.for_each([&](TokenId id, std::string_view) {
    if (ids.size() < count) ids.push_back(id);
  });
  return ids;
}

// Every declared `extern token` bound to the first two vocabulary ids.
std::vector<std::string> extern_tokens(std::string_view source) {
  auto declared = grammar::external_declarations(source);
  return declared ? declared->terminal_names : std::vector<std::string>{};
}

void compile_grammar_road(GrammarSourceKind kind, const std::string& source, const Vocab& vocab, bool end_token,
                          const std::vector<fuzz::Step>& steps) {
  Grammar description(kind, source);
  if (kind == GrammarSourceKind::Qlor) {
    for (const std::string& name : extern_tokens(source)) {
      auto tokens = vocab.tokens(first_ids(vocab, 2));
      if (!tokens) return;
      auto bound = description.bind(name, *tokens);
      if (!bound) return;
      description = std::move(*bound);
    }
  }
  BuildOptions options;
  options.optimization = Optimization::FastBuild;
  if (end_token) options.end_tokens.push_back(vocab.max_token_id() + 1);
  Result<runtime::Constraint> compiled = description.compile_with(vocab, options);
  if (!compiled) return fuzz::check_error(compiled.error());
  fuzz::walk_constraint(vocab, std::make_shared<const runtime::Constraint>(std::move(*compiled)), steps);
}

void compile_union_road(GrammarSourceKind kind, const std::string& source, const Vocab& vocab,
                        const std::vector<fuzz::Step>& steps) {
  const Grammar description(kind, source);
  Result<runtime::DynamicConstraint> compiled = [&]() -> Result<runtime::DynamicConstraint> {
    if (kind != GrammarSourceKind::Qlor) return compile_dynamic_constraint(description, vocab);
    auto builder = ConstraintSpec::builder(description, vocab);
    if (!builder) return Unexpected(std::move(builder.error()));
    for (const std::string& name : extern_tokens(source)) {
      builder = std::move(*builder).bind_token(name, first_ids(vocab, 2));
      if (!builder) return Unexpected(std::move(builder.error()));
    }
    auto spec = std::move(*builder).build();
    if (!spec) return Unexpected(std::move(spec.error()));
    return spec->compile_dynamic();
  }();
  if (!compiled) return fuzz::check_error(compiled.error());
  fuzz::walk_dynamic(vocab, *compiled, steps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view header = next_line(rest);
  if (header.empty()) return 0;
  const unsigned flags = static_cast<unsigned char>(header[0]) & 0x1f;
  const std::vector<fuzz::Step> steps = read_steps(next_line(rest));
  const std::string source(rest);
  if (!env::is_valid_utf8(source)) return 0;

  std::vector<std::pair<TokenId, std::string>> tokens;
  if (flags & 4) tokens = fixed_tokens();
  std::string_view given = header.substr(1);
  for (std::size_t count = 0; !given.empty() && count < kMaxGivenTokens; ++count) {
    const std::size_t end = std::min(given.find('\x1f'), given.size());
    tokens.emplace_back(static_cast<TokenId>(tokens.size()), std::string(given.substr(0, std::min(end, kMaxTokenLen))));
    given.remove_prefix(std::min(end + 1, given.size()));
  }
  if (tokens.empty()) return 0;

  static constexpr GrammarSourceKind kKinds[] = {GrammarSourceKind::Ebnf, GrammarSourceKind::Lark,
                                                 GrammarSourceKind::Qlor, GrammarSourceKind::Qlor};
  const GrammarSourceKind kind = kKinds[flags & 3];
  fuzz::run_guarded([&] {
    const Vocab vocab = Vocab::create(std::move(tokens));
    fuzz::at_api_entry([&] {
      if (flags & 8) {
        compile_union_road(kind, source, vocab, steps);
      } else {
        compile_grammar_road(kind, source, vocab, (flags & 16) != 0, steps);
      }
    });
  });
  return 0;
}

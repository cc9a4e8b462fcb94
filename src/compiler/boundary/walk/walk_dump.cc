// The diagnostic files of one shard walk: a compact JSON object of its
// inputs, the joined tokenizer in its fast wire form, and the built DWA and
// terminal expressions in the fixed-width record encoding.
#include "compiler/boundary/walk/walk_dump.h"

#include <filesystem>
#include <fstream>
#include <span>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "quenlor/base/json_value.h"
#include "quenlor/base/record.h"
#include "quenlor/weighted_automata/dwa_serde.h"

namespace quenlor::compiler::boundary_walk_dump {
namespace {

using Follows = std::map<std::uint32_t, base::BitSet>;

std::string path_of(const std::string& directory, std::uint32_t component, const char* suffix) {
  return (std::filesystem::path(directory) / ("component-" + std::to_string(component) + suffix)).string();
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes, const char* failure) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (file) file.close();
  if (!file) fail_internal_invariant(failure);
}

class Json {
 public:
  Json& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  Json& key(std::string_view name) {
    out_ += out_.size() > 1 ? ",\"" : "\"";
    out_ += name;
    out_ += "\":";
    return *this;
  }
  Json& number(std::uint64_t n) { return raw(std::to_string(n)); }
  Json& boolean(bool b) { return raw(b ? "true" : "false"); }
  Json& string(std::string_view text) {
    base::json::append_string(out_, text);
    return *this;
  }
  template <typename Range, typename Item>
  Json& list(const Range& items, Item&& item) {
    out_ += '[';
    bool first = true;
    for (const auto& x : items) {
      if (!first) out_ += ',';
      first = false;
      item(x);
    }
    out_ += ']';
    return *this;
  }
  Json& ids(const auto& items) {
    return list(items, [&](auto id) { number(id); });
  }
  Json& bits(const base::BitSet& set) {
    std::vector<std::uint64_t> ones;
    for (std::uint64_t t : set.iter_ones()) ones.push_back(t);
    return ids(ones);
  }
  Json& rows(const Follows& rows) {
    return list(rows, [&](const auto& row) {
      raw("[").number(row.first).raw(",").bits(row.second).raw("]");
    });
  }
  Json& vocabulary(const vocab::Vocab& vocab) {
    out_ += '[';
    vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
      if (out_.back() != '[') out_ += ',';
      raw("[").number(id).raw(",").ids(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      raw("]");
    });
    out_ += ']';
    return *this;
  }
  Json& names(const std::map<std::uint32_t, std::string>& names) {
    out_ += '{';
    bool first = true;
    for (const auto& [id, name] : names) {
      if (!first) out_ += ',';
      first = false;
      raw("\"").number(id).raw("\":").string(name);
    }
    out_ += '}';
    return *this;
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
};

void write_id_map(base::RecordWriter& out, const artifact::ManyToOneIdMap& map) {
  out.u32s(map.original_to_internal);
  out.u64(map.internal_to_originals.size());
  for (const std::vector<std::uint32_t>& members : map.internal_to_originals) out.u32s(members);
  out.u32s(map.representative_original_ids);
}

}  // namespace

void write_inputs(const std::string& directory, const boundary_walk::BoundaryShardLinkInputs& link,
                  const boundary_walk::BoundaryShardWalkPlan& plan,
                  const terminal_dwa::scope::BoundaryAnalysisScope& scope, const vocab::Vocab& candidates,
                  const vocab::Vocab& walk_vocab, const std::map<std::uint32_t, base::BitSet>* extra_adjacency) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error || !std::filesystem::is_directory(directory)) fail_internal_invariant("create boundary input diagnostics");

  const lexer::Tokenizer& tokenizer = *link.tokenizer;
  const grammar::GrammarDef& grammar = *link.grammar;
  const auto terminals = static_cast<std::uint32_t>(grammar.terminals.size());
  std::vector<std::uint32_t> initial;
  const std::vector<bool>& mask = *scope.initial_domain.mask;
  for (std::uint32_t s = 0; s < mask.size(); ++s) {
    if (mask[s]) initial.push_back(s);
  }
  std::vector<std::optional<std::uint32_t>> owners(terminals);
  for (std::uint32_t t = 0; t < terminals; ++t) owners[t] = scope.ownership->owner(t);

  Json json;
  json.raw("{");
  json.key("start_component").number(plan.start_component);
  json.key("crossing_owner").number(plan.crossing_owner);
  json.key("require_crossing").boolean(plan.require_crossing);
  json.key("raw_states").number(tokenizer.num_states());
  json.key("num_terminals").number(terminals);
  json.key("owners").list(owners, [&](const std::optional<std::uint32_t>& owner) {
    if (owner) {
      json.number(*owner);
    } else {
      json.raw("null");
    }
  });
  json.key("initial_raw_states").ids(initial);
  json.key("reset_states").ids(*scope.reset_states);
  json.key("original_vocab").vocabulary(candidates);
  json.key("filtered_vocab").vocabulary(walk_vocab);
  json.key("ignore_terminal");
  link.ignore_terminal ? json.number(*link.ignore_terminal) : json.raw("null");
  json.key("follow_transparent");
  link.follow_transparent ? json.bits(*link.follow_transparent) : json.raw("null");
  json.key("extra_adjacency");
  extra_adjacency != nullptr ? json.rows(*extra_adjacency) : json.raw("null");
  json.key("disallowed").rows(*link.disallowed);
  json.key("rules").list(grammar.rules, [&](const grammar::Rule& rule) {
    json.raw("[").number(rule.lhs).raw(",").list(rule.rhs, [&](const grammar::Symbol& symbol) {
      json.raw("[").number(static_cast<std::uint8_t>(symbol.kind)).raw(",").number(symbol.id).raw("]");
    });
    json.raw("]");
  });
  json.key("terminal_names").names(grammar.terminal_names);
  json.key("nonterminal_names").names(grammar.nonterminal_names);
  json.raw("}");
  const std::string& text = json.text();
  write_file(path_of(directory, plan.start_component, ".json"),
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
             "write boundary input diagnostics");
  write_file(path_of(directory, plan.start_component, "-tokenizer.bin"), lexer::to_fast_bytes(tokenizer),
             "write boundary input tokenizer");
}

void write_outputs(const std::string& directory, const lexer::Tokenizer& tokenizer, std::uint32_t start_component,
                   const boundary_walk::BoundaryWalkOutput& out) {
  std::vector<std::uint8_t> terminal;
  base::RecordWriter writer(terminal);
  weighted_automata::write_dwa_record(writer, out.dwa);
  artifact::InternalIdMap map = out.id_map;
  map.materialize_deferred_vocab_singletons();
  write_id_map(writer, map.tokenizer_states);
  write_id_map(writer, map.vocab_tokens);
  write_file(path_of(directory, start_component, "-terminal.bin"), terminal, "write exact boundary terminal output");

  std::vector<std::uint8_t> expressions;
  base::RecordWriter expr_writer(expressions);
  const std::shared_ptr<const std::vector<lexer::Expr>>& exprs = tokenizer.exprs();
  expr_writer.u8(exprs ? 1 : 0);
  if (exprs && !lexer::write_exprs_record(*exprs, expr_writer)) {
    fail_internal_invariant("serialize boundary expression observations");
  }
  write_file(path_of(directory, start_component, "-expressions.bin"), expressions,
             "write boundary expression observations");
}

}  // namespace quenlor::compiler::boundary_walk_dump

// The binary record and the JSON text of commit templates. The DFA parts
// are the grammar model's own DFA record and JSON form; the reader of a DFA
// is kept here because a template's empty phase (no states, start 0) is a
// valid record, which the grammar model's reader refuses.
#include "quenlor/parser_dwa/templates/commit_template_record.h"

#include <optional>
#include <utility>

#include "quenlor/grammar/grammar_record.h"

namespace quenlor::parser_dwa::templates {

namespace {

using base::RecordReader;
using base::RecordWriter;
using Links = std::vector<std::optional<std::uint32_t>>;

std::size_t links_size(const Links& links) {
  std::size_t size = 8;
  for (const auto& link : links) size += link ? 5 : 1;
  return size;
}

void write_links(const Links& links, RecordWriter& out) {
  out.u64(links.size());
  for (const auto& link : links) {
    out.u8(link ? 1 : 0);
    if (link) out.u32(*link);
  }
}

// A counted list of optional items, each behind a tag byte (0 absent,
// 1 present); `read_item` reads a present item and returns it as the
// list's element.
template <typename List, typename ReadItem>
Expected<List, std::string> read_optional_list(RecordReader& in, const char* what, ReadItem read_item) {
  auto count = in.count(1);
  if (!count) return Unexpected(std::move(count.error()));
  List list;
  list.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto tag = in.u8();
    if (!tag) return Unexpected(std::move(tag.error()));
    if (*tag > 1) return Unexpected("invalid template " + std::string(what) + " tag " + std::to_string(*tag));
    if (*tag == 0) {
      list.emplace_back();
      continue;
    }
    auto item = read_item(in);
    if (!item) return Unexpected(std::move(item.error()));
    list.emplace_back(std::move(*item));
  }
  return list;
}

Expected<Links, std::string> read_links(RecordReader& in) {
  return read_optional_list<Links>(in, "link", [](RecordReader& r) { return r.u32(); });
}

Expected<DFA, std::string> read_dfa(RecordReader& in) {
  auto count = in.count(9);
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<DFAState> states;
  states.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    DFAState state;
    auto accepting = in.u8();
    if (!accepting) return Unexpected(std::move(accepting.error()));
    if (*accepting > 1) return Unexpected("invalid accepting flag " + std::to_string(*accepting));
    state.is_accepting = *accepting == 1;
    auto edges = in.count(8);
    if (!edges) return Unexpected(std::move(edges.error()));
    for (std::uint64_t e = 0; e < *edges; ++e) {
      auto label = in.u32();
      if (!label) return Unexpected(std::move(label.error()));
      auto target = in.u32();
      if (!target) return Unexpected(std::move(target.error()));
      state.transitions.insert_or_assign(static_cast<Label>(*label), *target);
    }
    states.push_back(std::move(state));
  }
  auto start = in.u32();
  if (!start) return Unexpected(std::move(start.error()));
  return DFA(std::move(states), *start);
}

std::string links_json(const Links& links) {
  std::string out = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) out += ',';
    out += links[i] ? std::to_string(*links[i]) : std::string("null");
  }
  return out + "]";
}

}  // namespace

std::size_t commit_template_record_size(const CommitTemplateDfas& program) {
  return grammar::dfa_record_size(program.pop) + grammar::dfa_record_size(program.read) +
         grammar::dfa_record_size(program.push) + links_size(program.pop_to_read) + links_size(program.pop_to_push) +
         links_size(program.read_to_push);
}

std::size_t commit_templates_record_size(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs) {
  std::size_t size = 8 + programs.size();
  for (const auto& program : programs) {
    if (program) size += commit_template_record_size(*program);
  }
  return size;
}

void write_commit_template_record(const CommitTemplateDfas& program, RecordWriter& out) {
  grammar::write_dfa_record(program.pop, out);
  grammar::write_dfa_record(program.read, out);
  grammar::write_dfa_record(program.push, out);
  write_links(program.pop_to_read, out);
  write_links(program.pop_to_push, out);
  write_links(program.read_to_push, out);
}

void write_commit_templates_record(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                   RecordWriter& out) {
  out.u64(programs.size());
  for (const auto& program : programs) {
    out.u8(program ? 1 : 0);
    if (program) write_commit_template_record(*program, out);
  }
}

std::vector<std::uint8_t> commit_templates_record_bytes(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> programs) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(commit_templates_record_size(programs));
  RecordWriter out(bytes);
  write_commit_templates_record(programs, out);
  return bytes;
}

Expected<CommitTemplateDfas, std::string> read_commit_template_record(RecordReader& in) {
  CommitTemplateDfas program;
  for (DFA* dfa : {&program.pop, &program.read, &program.push}) {
    auto read = read_dfa(in);
    if (!read) return Unexpected(std::move(read.error()));
    *dfa = std::move(*read);
  }
  for (Links* links : {&program.pop_to_read, &program.pop_to_push, &program.read_to_push}) {
    auto read = read_links(in);
    if (!read) return Unexpected(std::move(read.error()));
    *links = std::move(*read);
  }
  return program;
}

Expected<CommitTemplateList, std::string> read_commit_templates_record(RecordReader& in) {
  return read_optional_list<CommitTemplateList>(
      in, "slot", [](RecordReader& r) -> Expected<std::shared_ptr<const CommitTemplateDfas>, std::string> {
        auto program = read_commit_template_record(r);
        if (!program) return Unexpected(std::move(program.error()));
        return std::make_shared<const CommitTemplateDfas>(std::move(*program));
      });
}

std::string commit_template_to_json(const CommitTemplateDfas& program) {
  return "{\"pop\":" + grammar::dfa_to_json(program.pop) + ",\"read\":" + grammar::dfa_to_json(program.read) +
         ",\"push\":" + grammar::dfa_to_json(program.push) + ",\"pop_to_read\":" + links_json(program.pop_to_read) +
         ",\"pop_to_push\":" + links_json(program.pop_to_push) + ",\"read_to_push\":" +
         links_json(program.read_to_push) + "}";
}

}  // namespace quenlor::parser_dwa::templates

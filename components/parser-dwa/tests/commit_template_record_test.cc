// The stored forms of commit templates: exact bytes of the smallest records,
// a list read back equal with its empty slots, the reader's refusals, and
// the JSON member order.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenlor/base/record.h"
#include "quenlor/parser_dwa/templates/commit_template_record.h"

namespace quenlor::parser_dwa::templates {
namespace commit_template_record_test {

using Bytes = std::vector<std::uint8_t>;

// POP 0 -(5)-> 1 accepting; 1 -(any)-> 0 ; READ one state; PUSH one state
// with a push label; links with present and absent entries.
CommitTemplateDfas sample() {
  CommitTemplateDfas p;
  p.pop = DFA({DFAState{false, {{5, 1}}}, DFAState{true, {{0x7FFFFFFE, 0}}}}, 0);
  p.read = DFA({DFAState{true, {}}}, 0);
  p.push = DFA({DFAState{true, {{static_cast<Label>(0x80000003u), 0}}}}, 0);
  p.pop_to_read = {std::nullopt, 0u};
  p.pop_to_push = {0u, std::nullopt};
  p.read_to_push = {std::nullopt};
  return p;
}

Bytes list_bytes(const CommitTemplateList& list) { return commit_templates_record_bytes(list); }

TEST(CommitTemplateRecord, SmallestFormsHaveTheirExactBytes) {
  EXPECT_EQ(list_bytes({}), Bytes(8, 0));
  Bytes one_empty(8, 0);
  one_empty[0] = 1;
  one_empty.push_back(0);
  EXPECT_EQ(list_bytes({nullptr}), one_empty);

  Bytes empty_record;
  base::RecordWriter out(empty_record);
  const CommitTemplateDfas empty{DFA({}, 0), DFA({}, 0), DFA({}, 0), {}, {}, {}};
  write_commit_template_record(empty, out);
  Bytes want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), 12, 0);
  want.insert(want.end(), 24, 0);
  EXPECT_EQ(empty_record, want);
  EXPECT_EQ(empty_record.size(), 60u);
  EXPECT_EQ(commit_template_record_size(empty), 60u);

  // An absent link takes one byte, a present one five.
  CommitTemplateDfas linked = empty;
  linked.pop_to_read = {std::nullopt};
  EXPECT_EQ(commit_template_record_size(linked), 61u);
  linked.pop_to_read = {7u};
  EXPECT_EQ(commit_template_record_size(linked), 65u);
}

TEST(CommitTemplateRecord, ListsReadBackEqualAndLeaveTrailingBytes) {
  const auto a = std::make_shared<const CommitTemplateDfas>(sample());
  const CommitTemplateDfas empty{DFA({}, 0), DFA({}, 0), DFA({}, 0), {}, {}, {}};
  const CommitTemplateList list = {a, nullptr, std::make_shared<const CommitTemplateDfas>(empty), a};
  Bytes bytes = list_bytes(list);
  EXPECT_EQ(bytes.size(), commit_templates_record_size(list));
  bytes.push_back(0xAB);
  base::RecordReader in(bytes);
  auto read = read_commit_templates_record(in);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ((*read)[i] == nullptr, list[i] == nullptr) << i;
    if (list[i]) EXPECT_EQ(*(*read)[i], *list[i]) << i;
  }
  // Shared on the way in, separate on the way out.
  EXPECT_NE((*read)[0].get(), (*read)[3].get());
  EXPECT_EQ(in.remaining(), 1u);
}

TEST(CommitTemplateRecord, ReaderRefusals) {
  const Bytes good = list_bytes({std::make_shared<const CommitTemplateDfas>(sample())});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  Bytes tag2 = good;
  tag2[8] = 2;
  Bytes flag2 = good;
  flag2[9 + 8] = 2;  // the first POP state's accepting flag
  std::vector<Case> cases = {
      {"slot tag 2", tag2, "invalid template slot tag 2"},
      {"accepting flag 2", flag2, "invalid accepting flag 2"},
      {"cut inside a DFA", Bytes(good.begin(), good.begin() + 30), base::RecordReader::UNEXPECTED_END},
      {"count past the end", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, base::RecordReader::UNEXPECTED_END},
  };
  for (const Case& c : cases) {
    base::RecordReader in(c.bytes);
    auto read = read_commit_templates_record(in);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(CommitTemplateRecord, JsonListsItsMembersInOrder) {
  EXPECT_EQ(commit_template_to_json(sample()),
            R"({"pop":{"states":[{"is_accepting":false,"transitions":{"5":1}},)"
            R"({"is_accepting":true,"transitions":{"2147483646":0}}],"start_state":0},)"
            R"("read":{"states":[{"is_accepting":true,"transitions":{}}],"start_state":0},)"
            R"("push":{"states":[{"is_accepting":true,"transitions":{"-2147483645":0}}],"start_state":0},)"
            R"("pop_to_read":[null,0],"pop_to_push":[0,null],"read_to_push":[null]})");
}

}  // namespace commit_template_record_test
}  // namespace quenlor::parser_dwa::templates

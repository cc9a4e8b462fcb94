// Stored forms of commit templates: the fixed-width little-endian binary
// record of one `CommitTemplateDfas` and of a per-terminal list of optional
// ones, and the JSON text commit diagnostics print.
//
// Record of one template: the three phase DFAs (u64 state count; per state
// a u8 accepting flag, a u64 transition count and per transition in
// ascending label order an i32 label and a u32 target; then the u32 start
// state), then the three link vectors (u64 count; per entry a u8 tag, 0
// absent, 1 present followed by the u32 state). A list is a u64 slot count
// and per slot a u8 tag, 0 empty, 1 followed by one record.
//
// The reader checks only what it needs to stay inside its input: counts
// against the bytes left, flags and tags being 0 or 1. State numbers are not
// checked against state counts (the template wire validates programs
// itself), and bytes after a list are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/parser_dwa/templates/commit_template.h"

namespace quenlor::parser_dwa::templates {

using CommitTemplateList = std::vector<std::shared_ptr<const CommitTemplateDfas>>;

// Exact encoded sizes, so that a writer reserves once.
std::size_t commit_template_record_size(const CommitTemplateDfas& program);
std::size_t commit_templates_record_size(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs);

void write_commit_template_record(const CommitTemplateDfas& program, base::RecordWriter& out);
// A null entry is an empty slot.
void write_commit_templates_record(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                   base::RecordWriter& out);
// The list record as bytes of its own.
std::vector<std::uint8_t> commit_templates_record_bytes(
    std::span<const std::shared_ptr<const CommitTemplateDfas>> programs);

// Errors: the reader's end of input, "invalid accepting flag {}" and
// "invalid template slot tag {}" / "invalid template link tag {}". Every
// record read gets a shared reference of its own.
Expected<CommitTemplateDfas, std::string> read_commit_template_record(base::RecordReader& in);
Expected<CommitTemplateList, std::string> read_commit_templates_record(base::RecordReader& in);

// {"pop":DFA,"read":DFA,"push":DFA,"pop_to_read":[..],"pop_to_push":[..],
// "read_to_push":[..]} with null for an absent link; DFAs in their own JSON
// form ({"states":[...],"start_state":n}).
std::string commit_template_to_json(const CommitTemplateDfas& program);

}  // namespace quenlor::parser_dwa::templates

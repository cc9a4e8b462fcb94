// Linking: a parent constraint whose late grammar slots are bound by name to
// compiled children becomes one table-free constraint. Every component stays
// whole: its programs are relocated into one parser coordinate (component k
// owns the labels [state offset k, + its state count)), and control programs
// enter a child at a slot (the parent's own program for the slot terminal,
// then the child's start pushed) and return from it (the child's finish).
//
// The composed constraint runs on the exact path: its tokenizer is the
// disjoint union of the components' tokenizers at their terminal offsets,
// its backend Dynamic, its parser the composed template parser that the
// dynamic engine and commits drive through the composition provider. Its
// overlay keeps the components whole (parent first) with their offsets, one
// link per bound slot and one boundary shard per component, which the
// run-time reads as the compact segmented runtime (its scoped coordinate,
// `Constraint::uses_compact_segmented_parser_runtime`). Its link grammar is the components' composed
// (a manifest and a recipe, flattened on first use), and its layout is
// validated before it is returned.
//
// The parent is consumed; children are shared and only read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::runtime::link {

using NamedChildren = std::vector<std::pair<std::string, std::shared_ptr<const Constraint>>>;

struct Composed {
  Constraint constraint;
  // Per component (parent first): local terminal t of component k is
  // composed terminal terminal_offsets[k] + t. [0] when nothing was bound.
  std::vector<std::uint32_t> terminal_offsets;
};

// Children whose names match no slot of the parent are dropped silently;
// with none bound the result is the parent itself. All errors are
// Compilation errors.
Result<Composed> compose(Constraint parent, std::span<const std::pair<std::string, std::shared_ptr<const Constraint>>> children,
                         const vocab::Vocab& vocab);
Result<Composed> compose_owned(Constraint parent, NamedChildren children, const vocab::Vocab& vocab);

// The program that leaves every stack as it is: an accepting POP start, no
// READ and no PUSH.
parser_dwa::templates::CommitTemplateDfas identity();

// Terminal n of a flat template-parser constraint as a scoped program over
// the constraint's own parser states; n must have a commit program.
parser_backend::ScopedProgram terminal_view(const Constraint& constraint, std::uint32_t n);

}  // namespace quenlor::runtime::link

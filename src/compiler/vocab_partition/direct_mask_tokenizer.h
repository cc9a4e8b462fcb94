// The direct vocabulary-mask tokenizer of the vocabulary-partition compile.
//
// A bounded-code terminal (a pattern intersected with prefix, body{min,max},
// suffix) is never compiled into the partition tokenizer's automaton: the
// tokenizer is built with those terminals matching nothing, and each is then
// served by an appended finite component that is exact for every token up
// to the vocabulary's longest one. Terminals with equal expressions share
// one component (an alias group). Any step that does not work out abandons
// the attempt; the caller then builds the ordinary tokenizer.
#pragma once

#include <optional>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

// None when not selected (no expression terminal holds an intersection, no
// bounded-code terminal, or a giant that is not one) or abandoned. With
// QUENLOR_PROFILE_COMPILE_SUMMARY the attempt prints its
// "[quenlor/profile][vocab_partition_direct_mask_attempt]",
// "[quenlor/profile][bounded_code_expr_dedup]" and
// "[quenlor/profile][vocab_partition_tokenizer] path=direct_mask" lines.
std::optional<lexer::Tokenizer> build_vocab_partition_direct_mask_tokenizer(const grammar::GrammarDef& grammar,
                                                                            const vocab::Vocab& vocab,
                                                                            const TokenizerSettings& settings);

}  // namespace quenlor::compiler

// The dynamic compile's tokenizer lane: the grammar's factored terminal
// expressions become the one `Tokenizer` the dynamic engine walks at mask
// time.
//
// Roads, in order: the virtual tokenizer (for giant repeats; the
// classification answers "none" or refuses, see dynamic_virtual_tokenizer.h),
// the structural tokenizer pair (with QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT,
// presence, and no large bounded repeat: the full side runs, the
// synthesized side masks), then the ordinary partitioned build, either
// configured by the lexer switches or with the dynamic hybrid partitions. The runtime tokenizer's
// start state is isolated, and a bounded full determinization is considered
// (a no-op under the default limits). The lane reads the grammar, the
// expressions and the vocabulary only; the result owns its tokenizer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"
#include "quenlor/vocab/vocab.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

struct DynamicTokenizerLaneResult {
  lexer::Tokenizer tokenizer;
  // A synthesized tokenizer and, per runtime state, its synthesized state;
  // only a structural tokenizer pair gives one.
  std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> mask_quotient;
  // The mask-time tokenizer of a virtual tokenizer's residual runtimes and
  // one projection per runtime; only the virtual road gives one, and not
  // when runtime caches are finalized at compile time.
  std::optional<std::pair<lexer::Tokenizer, std::vector<lexer::VirtualResidualMaskProjection>>>
      virtual_mask_projection;
  double elapsed_ms = 0;
};

// `exprs` holds one factored expression per terminal; `profile` is the
// caller's compile-summary switch and `settings` the dynamic compile's.
// Errors are the virtual build's.
Result<DynamicTokenizerLaneResult> build_dynamic_tokenizer_lane(const grammar::GrammarDef& grammar,
                                                                std::span<const lexer::Expr> exprs,
                                                                bool has_large_bounded_repeat,
                                                                const vocab::Vocab& vocab, bool finalize_runtime,
                                                                bool profile,
                                                                const DynamicCompileSettings& settings);

// The bytes that can occur in a match: exclusions and repeats looked
// through, intersections intersected, sequences and choices united.
base::U8Set expression_byte_support(const lexer::Expr& expr);
// Every byte of every vocabulary token made only of characters other than
// the double quote, the backslash and the controls 0x00-0x1F and 0x7F (a
// nonempty, valid UTF-8 string), from the vocabulary's cached trie
// artifacts.
base::U8Set llg_safe_slice_token_bytes_for_vocab(const vocab::Vocab& vocab);

}  // namespace quenlor::compiler

// Vocabulary preparation ahead of compiles: everything a compile derives
// from the vocabulary alone, built now and kept in the vocabulary's
// derived-data cache, so that later compiles, loads and mask requests with
// the same vocabulary (or a copy sharing its cache) find it ready.
//
// Each structure is built at most once per vocabulary; preparing again only
// finds them. Masks never depend on whether a vocabulary was prepared.
#pragma once

#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

// For the static compile, in this order: the token-byte inventory the
// constraints share (with its empty-byte ids), the terminal-DWA vocabulary
// data, the ordered vocabulary trie artifacts and their prepared dynamic-mask
// vocabulary. With QUENLOR_PROFILE_VOCAB_PREPARE set (presence, read at each
// call) every step prints "[quenlor/profile][vocab_prepare] name={} ms={}".
void prepare_vocab_for_compile(const vocab::Vocab& vocab);

// For the dynamic compile: the same steps with the content digest after the
// first one, without timing or printing.
void prepare_vocab_for_dynamic_compile(const vocab::Vocab& vocab);

}  // namespace quenlor::compiler

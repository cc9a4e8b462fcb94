// The recursive provider's fills: the road of recursive compositions whose
// leaf lexers have epsilon moves or virtual runtimes, walked over provider
// coordinates (a leaf and a leaf-local configuration).
//
// The fills take the request's body words (`mask`, `scratch`) and answer like
// the routing road (recursive_fill.h): true = written, false = declined,
// an error text = a message for the caller, the caller's words then
// untouched. The additive form leaves `existing` (the caller's tokens so
// far) to the walk's already-set test and does not touch the result cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <absl/functional/function_ref.h>

#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/prepared_vocab.h"
#include "runtime/dynamic_mask/recursive/recursive_fill.h"
#include "runtime/dynamic_mask/recursive/recursive_transitions.h"

namespace quenlor::runtime::dynamic_mask::recursive_provider {

// The fill over the routing table the caller built for this request
// (none: "recursive composition has no valid scoped lexer/parser layout");
// additive when `existing` is given.
Expected<bool, std::string> fill_with_routing(const RecursiveMaskRequest& request, std::span<std::uint32_t> mask,
                                              const artifact::DynamicMaskVocab& vocab,
                                              std::optional<RecursiveFullWalkTransitions> routing,
                                              std::optional<std::span<const std::uint32_t>> existing);

// The same fill for a prepared candidate set (prepared_vocab.h) whose view
// `factory` builds on demand, after the dead-head preflight over `domain`:
// when no root can start a candidate the scratch words are zeroed and the
// answer is true, with no view built. The factory checks the view against
// the domain's byte horizon itself. The first form runs under the view's
// result cache; the additive one never touches it.
using ViewFactory = absl::FunctionRef<Expected<PreparedVocabView, std::string>()>;
Expected<bool, std::string> fill_with_vocab_factory(const RecursiveMaskRequest& request,
                                                    std::span<std::uint32_t> scratch,
                                                    const PureMaskByteDomain& domain, ViewFactory factory,
                                                    std::optional<RecursiveFullWalkTransitions> routing);
Expected<bool, std::string> fill_with_vocab_factory_additive(const RecursiveMaskRequest& request,
                                                             std::span<std::uint32_t> scratch,
                                                             const PureMaskByteDomain& domain, ViewFactory factory,
                                                             std::optional<RecursiveFullWalkTransitions> routing,
                                                             std::span<const std::uint32_t> existing);

}  // namespace quenlor::runtime::dynamic_mask::recursive_provider

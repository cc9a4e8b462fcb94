// The direct-build check; see identity.h.
#include "quenlor/terminal_dwa/native_boundary/identity.h"

#include <cstdio>
#include <sstream>

#include "quenlor/terminal_dwa/native_boundary/policy.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/equivalence.h"

namespace quenlor::terminal_dwa::native_boundary {
namespace {

std::string show(const std::vector<std::uint32_t>& v) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
  out << "]";
  return out.str();
}

std::string show(const std::vector<std::vector<std::uint32_t>>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "]";
}

template <typename T>
void same(const char* what, const T& direct, const T& ordinary) {
  if (direct == ordinary) return;
  fail_internal_invariant(std::string("direct identity changed the ") + what + ": direct " + show(direct) +
                          ", ordinary " + show(ordinary));
}

void same_map(const char* what, const artifact::ManyToOneIdMap& d, const artifact::ManyToOneIdMap& o) {
  const std::string name(what);
  same((name + " original_to_internal").c_str(), d.original_to_internal, o.original_to_internal);
  same((name + " internal_to_originals").c_str(), d.internal_to_originals, o.internal_to_originals);
  same((name + " representative_original_ids").c_str(), d.representative_original_ids, o.representative_original_ids);
}

}  // namespace

void validate(const dwa_merge::LocalIdMapTerminalDwa& direct, const dwa_merge::LocalIdMapTerminalDwa& ordinary) {
  same_map("tokenizer_states", direct.id_map.tokenizer_states, ordinary.id_map.tokenizer_states);
  same_map("vocab_tokens", direct.id_map.vocab_tokens, ordinary.id_map.vocab_tokens);
  const auto& dl = direct.id_map.deferred_vocab_singleton_original_ids;
  const auto& ol = ordinary.id_map.deferred_vocab_singleton_original_ids;
  if (static_cast<bool>(dl) != static_cast<bool>(ol) || (dl && *dl != *ol)) {
    fail_internal_invariant(std::string("direct identity changed the deferred vocabulary singletons: direct ") +
                            (dl ? show(*dl) : "none") + ", ordinary " + (ol ? show(*ol) : "none"));
  }
  const Isomorphism iso = graph_isomorphism(direct.dwa, ordinary.dwa);
  if (!iso.error) return;
  const auto difference = weighted_automata::find_difference(direct.dwa, ordinary.dwa);
  if (!difference.has_value() || difference.value().has_value()) {
    fail_internal_invariant("direct identity changed the ordinary terminal graph: " + *iso.error);
  }
  std::fprintf(stderr, "[quenlor/validate][native_identity] isomorphic=false language_equal=true message=%s\n",
               iso.error->c_str());
}

}  // namespace quenlor::terminal_dwa::native_boundary

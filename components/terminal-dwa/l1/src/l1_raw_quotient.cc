// The residual kernel's machine over merged raw states. Its states are
// (filter, raw states), one root per raw state and filter it lies in, so a
// tokenizer whose states lie in many filters makes a machine of raw states
// times filters, which minimises down to a few states. Raw states that carry
// one signature and whose steps on every byte class land in merged states
// again (the tokenizer minimised over the partition's byte classes with its
// signatures as outputs) read every string alike in every filter: the
// machine need only hold the first state of each class. Steps then land on
// first states (a step into a state lands on its class's first one) and
// every raw state carries its first state's roots, so the expansion makes
// one root per class and filter instead of one per raw state and filter.
//
// With epsilon moves a state is a set of raw states. A state of a wider
// closure, and every member of one, keeps a class of its own, so the
// closures stay as they are; a set's language depends only on its members'
// classes, so replacing each target by its first state keeps every root's
// language. The minimised machine, and so every class and row, are the
// general road's.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"

namespace quenlor::terminal_dwa::l1::projected {

namespace {

bool wide_closure(std::span<const std::uint32_t> closure, std::uint32_t s) {
  return !(closure.size() == 1 && closure[0] == s);
}

// Whether the general road's machine stays within `room` states past its
// singletons: its sets of several raw states come only from wider closures
// (a root of such a state, or a step into one) and the steps of such sets.
// Counted per terminal rather than per filter (a filter is the states of
// any of its terminals), which can only count more.
bool sets_fit(const BuildContext& context, const lexer::SingletonEpsilonClosures& closures,
              std::span<const std::vector<std::uint32_t>> signature, std::span<const std::uint8_t> byte_classes,
              std::uint64_t room) {
  const std::uint32_t n = context.tokenizer->num_states();
  const auto has = [&](std::uint32_t s, std::uint32_t t) {
    return std::binary_search(signature[s].begin(), signature[s].end(), t);
  };
  absl::flat_hash_set<std::vector<std::uint32_t>> seen;  // terminal, then members ascending
  std::vector<std::vector<std::uint32_t>> queue;
  const auto add = [&](std::uint32_t t, std::vector<std::uint32_t> members) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    members.erase(std::remove_if(members.begin(), members.end(), [&](std::uint32_t s) { return !has(s, t); }),
                  members.end());
    if (members.size() < 2) return true;
    members.insert(members.begin(), t);
    if (seen.insert(members).second) queue.push_back(std::move(members));
    return seen.size() <= room;
  };
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::span<const std::uint32_t> c = closures.index(x);
    if (!wide_closure(c, x)) continue;
    std::vector<std::uint32_t> terminals;
    for (std::uint32_t u : c) terminals.insert(terminals.end(), signature[u].begin(), signature[u].end());
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    for (std::uint32_t t : terminals) {
      if (!add(t, std::vector<std::uint32_t>(c.begin(), c.end()))) return false;
    }
  }
  while (!queue.empty()) {
    const std::vector<std::uint32_t> at = std::move(queue.back());
    queue.pop_back();
    for (std::uint8_t b : byte_classes) {
      std::vector<std::uint32_t> next;
      for (std::size_t i = 1; i < at.size(); ++i) {
        for (std::uint32_t x : closures.index(at[i])) {
          const std::uint32_t t = context.flat[std::size_t{x} * 256 + b];
          if (t == lexer::NO_TRANSITION) continue;
          const std::span<const std::uint32_t> c = closures.index(t);
          next.insert(next.end(), c.begin(), c.end());
        }
      }
      if (!add(at[0], std::move(next))) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<RawQuotient> raw_state_quotient(const BuildContext& context,
                                              std::span<const std::uint8_t> byte_classes,
                                              std::span<const std::vector<std::uint32_t>> signature,
                                              const L1Settings& settings) {
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const std::uint32_t n = tokenizer.num_states();
  const bool always = settings.residual_raw_quotient.value_or(false);
  if (!settings.residual_raw_quotient.value_or(true) || tokenizer.has_virtual_runtime() || n == 0 ||
      context.flat.size() != std::size_t{n} * 256 || byte_classes.empty()) {
    return std::nullopt;
  }
  QUENLOR_INVARIANT(signature.size() == n, "L1 raw quotient without every state's signature");
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t memberships = 0;
  for (const std::vector<std::uint32_t>& terminals : signature) memberships += terminals.size();
  if (memberships < settings.residual_raw_quotient_min_roots && !always) return std::nullopt;
  // The general road's singletons are at most the memberships; where its
  // machine could pass QUENLOR_L1_SINGLE_MAX_STATES it keeps the partition,
  // so that it stops or hands over as it did.
  const std::uint64_t limit = settings.single_max_states;
  if (memberships > limit) return std::nullopt;
  const bool epsilon = tokenizer.has_epsilon_transitions();
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures;
  if (epsilon) closures = tokenizer.all_singleton_epsilon_closures();

  // Seeds: one per signature, numbered by first state; states of wider
  // closures and their members are numbered past them, one each.
  std::vector<std::uint32_t> seeds(n, kNone);
  if (epsilon) {
    std::uint32_t own = n;
    for (std::uint32_t x = 0; x < n; ++x) {
      const std::span<const std::uint32_t> c = closures->index(x);
      if (!wide_closure(c, x)) continue;
      seeds[x] = own++;
      for (std::uint32_t u : c) {
        if (seeds[u] == kNone) seeds[u] = own++;
      }
    }
  }
  {
    // Each seed keeps at least one class, whose roots are as many as its
    // signature's terminals: where the seeds alone keep more than half the
    // roots, so will the classes.
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::uint64_t seed_roots = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (seeds[s] != kNone) {
        seed_roots += signature[s].size();
        continue;
      }
      const auto [it, added] = ids.try_emplace(signature[s], static_cast<std::uint32_t>(ids.size()));
      seeds[s] = it->second;
      if (added) seed_roots += signature[s].size();
    }
    if (2 * seed_roots > memberships && !always) return std::nullopt;
  }
  EdgeRows edges;
  edges.reserve_rows(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::size_t i = 0; i < byte_classes.size(); ++i) {
      const std::uint32_t t = context.flat[std::size_t{s} * 256 + byte_classes[i]];
      if (t != lexer::NO_TRANSITION) edges.push({static_cast<std::uint8_t>(i), t});
    }
    edges.end_row();
  }
  const Minimized moore = minimize_seeded(edges, byte_classes, &seeds, settings);
  edges = EdgeRows();

  RawQuotient out;
  auto first = std::make_shared<std::vector<std::uint32_t>>(n, kNone);
  std::vector<std::uint32_t> first_of_class(moore.class_count, kNone);
  std::uint64_t kept = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    std::uint32_t& at = first_of_class[moore.class_of[s]];
    if (at == kNone) {
      at = s;
      kept += signature[s].size();
    }
    (*first)[s] = at;
  }
  out.classes = moore.class_count;
  // Where merging saves less than half the roots, it does not pay for the
  // minimisation.
  if (2 * kept > memberships && !always) return std::nullopt;
  if (epsilon && !sets_fit(context, *closures, signature, byte_classes, limit - memberships)) return std::nullopt;
  out.first = std::move(first);
  if (settings.implementations_profile) {
    std::fprintf(stderr, "[quenlor/profile][l1_raw_quotient] partition=%s classes=%zu roots=%llu kept_roots=%llu ms=%.3f\n",
                 context.label.c_str(), out.classes, static_cast<unsigned long long>(memberships),
                 static_cast<unsigned long long>(kept),
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::l1::projected

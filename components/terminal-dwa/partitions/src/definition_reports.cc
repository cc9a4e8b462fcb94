// The definition reports of a partition: literal skeletons and the
// definition quotient of its terminals' definitions. Report only: every
// table lives for one report_partition call, except the singleton-DFA cache.
#include "quenlor/terminal_dwa/definition_reports.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/partition/dispatch_components.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "definition_filter.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "report_text.h"

namespace quenlor::terminal_dwa {
// Named, not anonymous: unity builds join this file with its neighbours.
namespace definition_report {

using Clock = std::chrono::steady_clock;
using lexer::Expr;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t count_active(std::span<const std::uint8_t> flags) {
  std::uint64_t n = 0;
  for (std::uint8_t f : flags) n += f != 0;
  return n;
}

double reduction_pct(std::uint64_t before, std::uint64_t after) {
  if (before == 0) return 0.0;
  return static_cast<double>(after >= before ? 0 : before - after) * 100.0 / static_cast<double>(before);
}

// Lines of concurrent partitions interleave; each goes out in one write.
void emit(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  const int n = std::snprintf(nullptr, 0, pattern, args...);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, args...);
  return out;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string count_map_text(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::string> items;
  for (const auto& [name, n] : counts) items.push_back(name + ":" + std::to_string(n));
  return join(items, ",");
}

// The eight largest classes of `classes` (a map from a class key to its
// members), largest first and in key order among equal sizes, with the ids
// of their first twelve members and the examples of their first three:
// `emit_class(rank, key, members, ids, examples)` prints one.
template <typename ClassMap, typename Example, typename EmitClass>
void report_largest_classes(const ClassMap& classes, Example example, EmitClass emit_class) {
  std::vector<const typename ClassMap::value_type*> order;
  for (const auto& entry : classes) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
  for (std::size_t rank = 0; rank < order.size() && rank < 8; ++rank) {
    const auto& [key, members] = *order[rank];
    std::vector<std::string> ids, examples;
    for (std::size_t i = 0; i < members.size() && i < 12; ++i) ids.push_back(std::to_string(members[i]->terminal));
    for (std::size_t i = 0; i < members.size() && i < 3; ++i) examples.push_back(example(*members[i]));
    emit_class(rank + 1, key, members.size(), join(ids, ",").c_str(), join(examples, "|").c_str());
  }
}

// The partition passes the filter: some piece equals its label.
bool partition_selected(const std::string& label, const std::optional<std::string>& filter) {
  if (!filter) return true;
  for (const std::string& piece : definition_filter_pieces(*filter)) {
    if (piece == label) return true;
  }
  return false;
}

std::string member_example(const Expr& expr) {
  std::vector<std::uint8_t> bytes;
  if (fixed_literal_bytes(expr, bytes)) return escaped_bytes(bytes);
  return std::string("<") + expr_kind_name(expr) + ">";
}

// ---- Singleton-DFA cache.

struct SingletonCell {
  fork_safe::OnceValue<std::shared_ptr<const lexer::DFA>> dfa;
};

struct SingletonCache {
  fork_safe::Mutex mutex;
  // Keyed by the expression's stable hash; equal hashes are told apart by
  // expression equality.
  std::map<std::uint64_t, std::vector<std::pair<Expr, std::shared_ptr<SingletonCell>>>> cells;
  std::size_t entries = 0;
};

SingletonCache& singleton_dfa_cache() {
  static SingletonCache* cache = new SingletonCache();  // lives for the process
  return *cache;
}

}  // namespace definition_report


// ---- Text rendering.

bool fixed_literal_bytes(const lexer::Expr& expr, std::vector<std::uint8_t>& out) {
  using namespace definition_report;
  // Sequences nest without bound: an explicit stack, children left to right.
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* seq = e->as<Expr::U8Seq>()) {
      out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
    } else if (const auto* cls = e->as<Expr::U8Class>()) {
      if (cls->set.count() != 1) return false;
      out.push_back(cls->set.to_vec()[0]);
    } else if (const auto* items = e->as<Expr::Seq>()) {
      for (auto it = items->items.rbegin(); it != items->items.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* shared = e->as<Expr::Shared>()) {
      stack.push_back(shared->expr.get());
    } else if (e->as<Expr::Epsilon>() == nullptr) {
      return false;
    }
  }
  return true;
}

std::string escaped_bytes(std::span<const std::uint8_t> bytes) {
  using namespace definition_report;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (const char* escape = short_escape(b)) {
      out += escape;
    } else if (b == '\'') {
      out += "\\'";
    } else if (b >= 0x20 && b <= 0x7e) {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

const char* expr_kind_name(const lexer::Expr& expr) {
  using namespace definition_report;
  static constexpr const char* kNames[] = {"u8_seq", "u8_class", "dfa",    "intersect", "seq",
                                           "choice", "exclude",  "repeat", "shared",    "epsilon"};
  static_assert(std::size(kNames) == std::variant_size_v<Expr::Node>);
  return kNames[expr.index()];
}

// ---- Singleton-DFA cache.

std::pair<std::shared_ptr<const lexer::DFA>, bool> cached_singleton_dfa(const lexer::Expr& expr) {
  using namespace definition_report;
  SingletonCache& cache = singleton_dfa_cache();
  const std::uint64_t hash = expr.stable_hash();
  std::shared_ptr<SingletonCell> cell;
  {
    const std::lock_guard<fork_safe::Mutex> lock(cache.mutex);
    if (const auto it = cache.cells.find(hash); it != cache.cells.end()) {
      for (const auto& [key, c] : it->second) {
        if (key == expr) {
          cell = c;
          break;
        }
      }
    }
    if (!cell) {
      cell = std::make_shared<SingletonCell>();
      // Past the bound a miss is compiled and not kept, and adds no bucket.
      if (cache.entries < kSingletonDfaCacheMaxEntries) {
        cache.cells[hash].emplace_back(expr, cell);
        ++cache.entries;
      }
    }
  }
  // Compiled outside the lock; concurrent callers of one expression wait for
  // the first. A compile that throws leaves the cell empty for the next try.
  bool compiled = false;
  const std::shared_ptr<const lexer::DFA>& dfa = cell->dfa.get_or_init([&] {
    auto made = std::make_shared<const lexer::DFA>(lexer::compile_terminal_expr_dfa(expr));
    compiled = true;
    return made;
  });
  return {dfa, compiled};
}

// ---- Definition quotient.

namespace definition_report {

// One active terminal's machine, placed in the global definition graph at
// `state_offset`.
struct SourceMachine {
  std::string example;
  std::shared_ptr<const lexer::DFA> machine;
  std::uint32_t terminal;
  std::uint32_t state_offset;
};

// The machines of the active terminals, in terminal order; a terminal
// without one gets its failure reason in `a`.
std::vector<SourceMachine> source_machines(const lexer::Tokenizer& tokenizer, std::span<const std::uint8_t> active,
                                           GenericPartitionAnalysis& a, GenericBuildCounters& c) {
  const std::uint32_t T = tokenizer.num_terminals();
  // A terminal that owns a dispatch component of its own takes that
  // component as its machine, kept with its tokenizer states; the others
  // compile their expression (once per process, through the cache).
  std::vector<std::optional<lexer::ExtractedDispatchComponent>> own_components(T);
  if (auto components = lexer::extract_augmented_singleton_dispatch_components(tokenizer)) {
    for (lexer::ExtractedDispatchComponent& component : *components) {
      if (component.terminals.size() != 1 || component.terminals[0] >= T) continue;
      own_components[component.terminals[0]] = std::move(component);
    }
  }
  std::vector<SourceMachine> sources;
  const auto& exprs = tokenizer.exprs();
  std::uint64_t offset = 0;
  for (std::uint32_t t = 0; t < T && t < active.size(); ++t) {
    if (active[t] == 0) continue;
    if (!exprs || t >= exprs->size()) {
      a.failure_reasons[t] = "missing_definition";
      continue;
    }
    std::shared_ptr<const lexer::DFA> machine;
    std::optional<std::vector<std::uint32_t>> source_states;
    if (own_components[t]) {
      machine = std::make_shared<const lexer::DFA>(std::move(own_components[t]->dfa));
      source_states = std::move(own_components[t]->source_states);
      ++c.singleton_cache_reuses;
    } else {
      const Clock::time_point start = Clock::now();
      try {
        auto [dfa, compiled] = cached_singleton_dfa((*exprs)[t]);
        machine = std::move(dfa);
        ++(compiled ? c.singleton_compiles : c.singleton_cache_reuses);
      } catch (const std::exception&) {
        a.failure_reasons[t] = "singleton_compile_panic";
        continue;
      }
      c.singleton_machine_ms += ms_since(start);
    }
    if (machine->has_epsilon_transitions()) {
      a.failure_reasons[t] = "epsilon_singleton_dfa";
      continue;
    }
    if (machine->num_states() == 0) {
      a.failure_reasons[t] = "empty_singleton_dfa";
      continue;
    }
    QUENLOR_INVARIANT(offset + machine->num_states() <= std::numeric_limits<std::uint32_t>::max(),
                      "definition quotient states must fit in 32 bits");
    sources.push_back({member_example((*exprs)[t]), machine, t, static_cast<std::uint32_t>(offset)});
    a.machines[t] = machine;
    a.source_states[t] = std::move(source_states);
    offset += machine->num_states();
  }
  return sources;
}

}  // namespace definition_report


GenericPartitionAnalysis GenericPartitionAnalysis::build(const lexer::Tokenizer& tokenizer,
                                                         const base::U8Set& alphabet,
                                                         std::span<const std::uint8_t> active,
                                                         GenericBuildCounters* counters) {
  using namespace definition_report;
  GenericBuildCounters local;
  GenericBuildCounters& c = counters != nullptr ? *counters : local;
  const std::uint32_t T = tokenizer.num_terminals();
  GenericPartitionAnalysis a;
  a.members.resize(T);
  a.machines.resize(T);
  a.source_states.resize(T);
  a.failure_reasons.resize(T);

  const std::vector<SourceMachine> sources = source_machines(tokenizer, active, a, c);

  // The global definition graph over the alphabet's bytes.
  std::vector<DefinitionObservation> observations;
  std::vector<std::uint32_t> offsets{0}, targets;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> machine_of;
  for (std::size_t m = 0; m < sources.size(); ++m) {
    const lexer::DFA& dfa = *sources[m].machine;
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      const lexer::DFAState& st = dfa.states()[s];
      observations.emplace_back(st.finalizers.contains(0), st.possible_future_group_ids.contains(0));
      machine_of.push_back(m);
      for (const lexer::CharTransition& tr : dfa.transitions(s)) {
        if (!alphabet.contains(tr.byte)) continue;
        bytes.push_back(tr.byte);
        targets.push_back(sources[m].state_offset + tr.target);
      }
      offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    }
  }
  const std::size_t n = observations.size();
  c.global_states = n;
  c.relevant_edges = targets.size();
  for (const std::uint64_t part : {std::uint64_t{bytes.size()}, saturating_mul(offsets.size(), 4),
                                   saturating_mul(targets.size(), 4), saturating_mul(n, 4),
                                   saturating_mul(machine_of.size(), 8)}) {
    c.refinement_memory_bytes_estimate = saturating_add(c.refinement_memory_bytes_estimate, part);
  }
  const auto fail_all = [&](const char* reason) {
    for (const SourceMachine& s : sources) a.failure_reasons[s.terminal] = reason;
  };

  const std::vector<std::uint32_t> initial = canonical_class_ids(std::span<const DefinitionObservation>(observations));
  const Clock::time_point quotient_start = Clock::now();
  const std::vector<std::uint32_t> edge_offsets = offsets;
  const std::vector<std::uint8_t> edge_bytes = bytes;
  const std::vector<std::uint32_t> edge_targets = targets;
  std::optional<std::vector<std::uint32_t>> refined =
      hopcroft_refine_sparse_edges(initial, std::move(offsets), std::move(bytes), std::move(targets));
  c.quotient_ms += ms_since(quotient_start);
  if (!refined || refined->size() != n) {
    fail_all("invalid_global_restricted_graph");
    return a;
  }
  const std::vector<std::uint32_t>& cls = *refined;

  // Certify: every state observes and moves as its class representative.
  const Clock::time_point cert_start = Clock::now();
  std::uint32_t class_count = 0;
  for (std::uint32_t k : cls) class_count = std::max(class_count, k + 1);
  std::vector<std::uint32_t> rep(class_count, std::numeric_limits<std::uint32_t>::max());
  for (std::uint32_t s = 0; s < n; ++s) rep[cls[s]] = std::min(rep[cls[s]], s);
  const auto moves = [&](std::uint32_t s) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (std::uint32_t e = edge_offsets[s]; e < edge_offsets[s + 1]; ++e) out.emplace_back(edge_bytes[e], cls[edge_targets[e]]);
    return out;
  };
  const char* failure = nullptr;
  for (std::uint32_t s = 0; s < n && failure == nullptr; ++s) {
    const std::uint32_t r = rep[cls[s]];
    if (r == s) continue;
    if (observations[s] != observations[r]) {
      failure = "global_observation_certificate_failed";
    } else if (moves(s) != moves(r)) {
      failure = "global_transition_certificate_failed";
    }
  }
  c.certification_ms += ms_since(cert_start);
  if (failure != nullptr) {
    fail_all(failure);
    return a;
  }

  a.class_observations.reserve(class_count);
  a.class_transitions.reserve(class_count);
  for (std::uint32_t k = 0; k < class_count; ++k) {
    a.class_observations.push_back(observations[rep[k]]);
    a.class_transitions.push_back(moves(rep[k]));
  }
  for (const SourceMachine& s : sources) {
    GenericMember m;
    m.example = s.example;
    m.terminal = s.terminal;
    m.machine_states = s.machine->num_states();
    m.state_classes.assign(cls.begin() + s.state_offset, cls.begin() + s.state_offset + s.machine->num_states());
    m.root_class = m.state_classes[0];
    m.quotient_states = m.state_classes;
    std::sort(m.quotient_states.begin(), m.quotient_states.end());
    m.quotient_states.erase(std::unique(m.quotient_states.begin(), m.quotient_states.end()), m.quotient_states.end());
    a.members[s.terminal] = std::move(m);
  }
  return a;
}

void report_generic_scope(const std::string& label, const std::string& scope, std::uint64_t source_states,
                          std::span<const std::uint8_t> active, const GenericPartitionAnalysis& analysis) {
  using namespace definition_report;
  using Key = std::pair<std::uint32_t, std::vector<std::uint32_t>>;  // (root class, quotient states)
  std::map<std::string, std::uint64_t> reasons;
  std::map<Key, std::vector<const GenericMember*>> classes;
  std::uint64_t singleton_states = 0, before_sharing = 0, map_entries = 0, handled = 0;
  const std::uint64_t active_terminals = count_active(active);
  for (std::size_t t = 0; t < active.size(); ++t) {
    if (active[t] == 0) continue;
    const GenericMember* m =
        t < analysis.members.size() && analysis.members[t] ? &*analysis.members[t] : nullptr;
    if (m == nullptr) {
      const bool stored = t < analysis.failure_reasons.size() && analysis.failure_reasons[t];
      ++reasons[stored ? *analysis.failure_reasons[t] : std::string("missing_generic_result")];
      continue;
    }
    ++handled;
    singleton_states += m->machine_states;
    before_sharing += m->quotient_states.size();
    map_entries += m->state_classes.size();
    classes[Key{m->root_class, m->quotient_states}].push_back(m);
  }
  std::uint64_t after_sharing = 0;
  for (const auto& [key, members] : classes) after_sharing += key.second.size();
  const std::uint64_t with_dispatch = saturating_add(after_sharing, 1);
  emit(format("[quenlor/profile][definition_quotient_scope] partition=%s scope=%s source_states=%llu "
              "active_terminals=%llu handled_terminals=%llu failures=%llu quotient_classes=%zu "
              "source_singleton_states=%llu quotient_states_before_sharing=%llu quotient_states_after_sharing=%llu "
              "coordinate_with_dispatch=%llu singleton_reduction_pct=%.2f source_coordinate_reduction_pct=%.2f "
              "map_entries=%llu map_bytes_estimate=%llu failure_reasons=%s\n",
              label.c_str(), scope.c_str(), static_cast<unsigned long long>(source_states),
              static_cast<unsigned long long>(active_terminals), static_cast<unsigned long long>(handled),
              static_cast<unsigned long long>(active_terminals > handled ? active_terminals - handled : 0),
              classes.size(), static_cast<unsigned long long>(singleton_states),
              static_cast<unsigned long long>(before_sharing), static_cast<unsigned long long>(after_sharing),
              static_cast<unsigned long long>(with_dispatch), reduction_pct(singleton_states, after_sharing),
              reduction_pct(source_states, with_dispatch), static_cast<unsigned long long>(map_entries),
              static_cast<unsigned long long>(saturating_mul(map_entries, 4)), count_map_text(reasons).c_str()));

  report_largest_classes(
      classes, [](const GenericMember& m) { return m.example; },
      [&](std::size_t rank, const Key& key, std::size_t members, const char* ids, const char* examples) {
        emit(format("[quenlor/profile][definition_quotient_class] partition=%s scope=%s rank=%zu members=%zu "
                    "quotient_states=%zu root_class=%u terminal_ids=%s examples=%s\n",
                    label.c_str(), scope.c_str(), rank, members, key.second.size(), key.first, ids, examples));
      });
}

// ---- Literal skeletons.

LiteralSkeleton literal_skeleton(std::span<const std::uint8_t> literal, const base::U8Set& alphabet) {
  using namespace definition_report;
  LiteralSkeleton sk;
  const std::size_t n = literal.size();
  sk.state_of_position.assign(n + 1, 0);
  std::uint64_t count = 0;
  std::size_t p = 0;
  while (p < n) {
    if (alphabet.contains(literal[p])) {
      sk.atoms.push_back({SkeletonAtom::Kind::Byte, literal[p]});
      sk.state_of_position[++p] = ++count;
      continue;
    }
    std::size_t q = p + 1;
    while (q < n && !alphabet.contains(literal[q])) ++q;
    sk.atoms.push_back({SkeletonAtom::Kind::Other, 0});
    // Inside the run the state stays the one before it.
    for (std::size_t i = p + 1; i < q; ++i) sk.state_of_position[i] = count;
    sk.state_of_position[q] = ++count;
    p = q;
  }
  return sk;
}

bool certify_literal_skeleton(std::span<const std::uint8_t> literal, const LiteralSkeleton& sk,
                              const base::U8Set& alphabet) {
  using namespace definition_report;
  const std::size_t n = literal.size();
  const std::uint64_t atoms = sk.atoms.size();
  if (sk.state_of_position.size() != n + 1 || sk.state_of_position[0] != 0) return false;
  for (std::uint64_t s : sk.state_of_position) {
    if (s > atoms) return false;
  }
  for (std::size_t p = 0; p <= n; ++p) {
    const std::uint64_t s = sk.state_of_position[p];
    if ((p == n) != (s == atoms)) return false;
    for (unsigned c = 0; c < 256; ++c) {
      const auto b = static_cast<std::uint8_t>(c);
      if (!alphabet.contains(b)) continue;
      const bool literal_moves = p < n && literal[p] == b;
      const bool skeleton_moves = s < atoms && sk.atoms[s].kind == SkeletonAtom::Kind::Byte && sk.atoms[s].byte == b;
      if (literal_moves != skeleton_moves) return false;
      if (literal_moves && sk.state_of_position[p + 1] != s + 1) return false;
    }
  }
  return true;
}

std::string signature_text(std::span<const SkeletonAtom> atoms) {
  using namespace definition_report;
  std::vector<std::string> parts;
  for (const SkeletonAtom& a : atoms) parts.push_back(a.kind == SkeletonAtom::Kind::Byte ? format("%02x", a.byte) : "O");
  return join(parts, "-");
}

void report_scope(const std::string& label, const std::string& scope, std::uint64_t source_states,
                  std::span<const std::uint8_t> active, const PartitionAnalysis& analysis) {
  using namespace definition_report;
  std::map<std::string, std::uint64_t> shapes;
  std::map<std::vector<SkeletonAtom>, std::vector<const LiteralMember*>> classes;
  std::uint64_t original = 0, before_sharing = 0, map_entries = 0, placed = 0;
  const std::uint64_t active_terminals = count_active(active);
  for (std::size_t t = 0; t < active.size(); ++t) {
    if (active[t] == 0) continue;
    if (t >= analysis.members.size() || !analysis.members[t]) {
      ++shapes[t < analysis.shapes.size() ? analysis.shapes[t] : std::string("missing_definition")];
      continue;
    }
    const LiteralMember& m = *analysis.members[t];
    classes[m.skeleton.atoms].push_back(&m);
    ++placed;
    original += m.skeleton.state_of_position.size();
    map_entries += m.skeleton.state_of_position.size();
    before_sharing += m.skeleton.atoms.size() + 1;
  }
  std::uint64_t after_sharing = 0;
  for (const auto& [atoms, members] : classes) after_sharing += atoms.size() + 1;
  emit(format("[quenlor/profile][definition_skeleton_scope] partition=%s scope=%s source_states=%llu "
              "active_terminals=%llu literal_fast_path=%llu unsupported=%llu skeleton_classes=%zu "
              "original_singleton_states=%llu skeleton_states_before_sharing=%llu skeleton_states_after_sharing=%llu "
              "literal_coordinate_with_dispatch=%llu reduction_pct=%.2f map_entries=%llu map_bytes_estimate=%llu "
              "unsupported_shapes=%s\n",
              label.c_str(), scope.c_str(), static_cast<unsigned long long>(source_states),
              static_cast<unsigned long long>(active_terminals), static_cast<unsigned long long>(placed),
              static_cast<unsigned long long>(active_terminals > placed ? active_terminals - placed : 0),
              classes.size(), static_cast<unsigned long long>(original),
              static_cast<unsigned long long>(before_sharing), static_cast<unsigned long long>(after_sharing),
              static_cast<unsigned long long>(saturating_add(after_sharing, 1)),
              reduction_pct(original, after_sharing), static_cast<unsigned long long>(map_entries),
              static_cast<unsigned long long>(saturating_mul(map_entries, 8)), count_map_text(shapes).c_str()));

  report_largest_classes(
      classes, [](const LiteralMember& m) { return escaped_bytes(m.bytes); },
      [&](std::size_t rank, const std::vector<SkeletonAtom>& atoms, std::size_t members, const char* ids,
          const char* examples) {
        emit(format("[quenlor/profile][definition_skeleton_class] partition=%s scope=%s rank=%zu members=%zu "
                    "skeleton_states=%zu signature=%s terminal_ids=%s examples=%s\n",
                    label.c_str(), scope.c_str(), rank, members, atoms.size() + 1, signature_text(atoms).c_str(),
                    ids, examples));
      });
}

void report_partition(const std::string& label, const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                      const artifact::ManyToOneIdMap* state_map, std::span<const std::uint8_t> l1_active,
                      std::span<const std::uint8_t> l2p_active, const PartitionSettings& settings) {
  using namespace definition_report;
  if (!settings.definition_skeleton_report) return;
  if (!partition_selected(label, settings.definition_skeleton_report_filter)) return;
  const Clock::time_point total_start = Clock::now();
  const std::uint64_t source_states = state_map != nullptr ? state_map->num_classes() : tokenizer.num_states();

  PartitionAnalysis analysis;
  for (std::uint8_t b : *vocab.relevant_bytes()) analysis.alphabet.insert(b);
  const std::uint32_t T = tokenizer.num_terminals();
  const auto& exprs = tokenizer.exprs();
  analysis.members.resize(T);
  analysis.shapes.resize(T);
  std::uint64_t map_entries = 0, fast_path = 0;
  for (std::uint32_t t = 0; t < T; ++t) {
    if (!exprs || t >= exprs->size()) {
      analysis.shapes[t] = "missing_definition";
      continue;
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::uint8_t> bytes;
    if (!fixed_literal_bytes((*exprs)[t], bytes)) {
      analysis.construction_ms += ms_since(start);
      analysis.shapes[t] = expr_kind_name((*exprs)[t]);
      continue;
    }
    LiteralSkeleton skeleton = literal_skeleton(bytes, analysis.alphabet);
    analysis.construction_ms += ms_since(start);
    const Clock::time_point cert_start = Clock::now();
    const bool certified = certify_literal_skeleton(bytes, skeleton, analysis.alphabet);
    analysis.certification_ms += ms_since(cert_start);
    if (!certified) {
      analysis.shapes[t] = "literal_certification_failed";
      ++analysis.certification_failures;
      continue;
    }
    analysis.shapes[t] = "literal";
    map_entries += skeleton.state_of_position.size();
    ++fast_path;
    analysis.members[t] = LiteralMember{std::move(bytes), std::move(skeleton), t};
  }
  emit(format("[quenlor/profile][definition_skeleton_partition] partition=%s terminal_count=%u alphabet_bytes=%d "
              "literal_fast_path=%llu unsupported=%llu certification_failures=%llu construction_ms=%.3f "
              "certification_ms=%.3f map_entries=%llu map_bytes_estimate=%llu\n",
              label.c_str(), T, analysis.alphabet.count(), static_cast<unsigned long long>(fast_path),
              static_cast<unsigned long long>(T - fast_path),
              static_cast<unsigned long long>(analysis.certification_failures), analysis.construction_ms,
              analysis.certification_ms, static_cast<unsigned long long>(map_entries),
              static_cast<unsigned long long>(saturating_mul(map_entries, 8))));

  std::vector<std::uint8_t> either(std::min(l1_active.size(), l2p_active.size()));
  for (std::size_t t = 0; t < either.size(); ++t) either[t] = (l1_active[t] | l2p_active[t]) != 0;
  report_scope(label, "partition", source_states, either, analysis);
  report_scope(label, "l1", source_states, l1_active, analysis);
  report_scope(label, "l2p", source_states, l2p_active, analysis);
  emit(format("[quenlor/profile][definition_skeleton_total] partition=%s total_ms=%.3f\n", label.c_str(),
              ms_since(total_start)));

  const Clock::time_point quotient_start = Clock::now();
  GenericBuildCounters c;
  const GenericPartitionAnalysis generic = GenericPartitionAnalysis::build(tokenizer, analysis.alphabet, either, &c);
  const std::uint64_t active_terminals = count_active(either);
  std::uint64_t handled = 0;
  for (std::size_t t = 0; t < either.size(); ++t) handled += either[t] != 0 && t < T && generic.members[t];
  emit(format("[quenlor/profile][definition_quotient_partition] partition=%s terminal_count=%u active_terminals=%llu "
              "handled_terminals=%llu failures=%llu singleton_compiles=%llu singleton_cache_reuses=%llu "
              "global_states=%llu relevant_edges=%llu refinement_memory_bytes_estimate=%llu "
              "singleton_machine_ms=%.3f quotient_ms=%.3f certification_ms=%.3f\n",
              label.c_str(), T, static_cast<unsigned long long>(active_terminals),
              static_cast<unsigned long long>(handled),
              static_cast<unsigned long long>(active_terminals > handled ? active_terminals - handled : 0),
              static_cast<unsigned long long>(c.singleton_compiles),
              static_cast<unsigned long long>(c.singleton_cache_reuses),
              static_cast<unsigned long long>(c.global_states), static_cast<unsigned long long>(c.relevant_edges),
              static_cast<unsigned long long>(c.refinement_memory_bytes_estimate), c.singleton_machine_ms,
              c.quotient_ms, c.certification_ms));
  report_generic_scope(label, "partition", source_states, either, generic);
  report_generic_scope(label, "l1", source_states, l1_active, generic);
  report_generic_scope(label, "l2p", source_states, l2p_active, generic);
  report_physical_definition_coordinate(label, "l1", tokenizer, analysis.alphabet, l1_active, state_map, generic,
                                        settings);
  report_physical_definition_coordinate(label, "l2p", tokenizer, analysis.alphabet, l2p_active, state_map, generic,
                                        settings);
  emit(format("[quenlor/profile][definition_quotient_total] partition=%s total_ms=%.3f\n", label.c_str(),
              ms_since(quotient_start)));
}

}  // namespace quenlor::terminal_dwa

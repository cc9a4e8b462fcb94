// The residual kernel's road for strings few and short enough to read from
// every raw tokenizer state. Without epsilon moves, a root (filter f, raw
// state x) of the projected machine survives a string exactly when every
// state of the string's run from x lies in f, so the filters a string
// survives from x are those of the terminals in every signature along the
// run. Reading each string from each raw state (with a signature) and
// intersecting signatures on the way gives every cell of the matrix the
// general road reads backwards through the minimised machine, without making
// a single projected state: the general road's work grows with the raw
// states times their filters times the byte classes, this one with the raw
// states times the strings' bytes.
//
// With epsilon moves the run is a closed set of states. Where no step (byte
// or epsilon move) gains a terminal, a filter's projected state is the run's
// set cut down to the filter, so it survives while the run holds a state of
// the filter: the cell is the union of the run's signatures (which can only
// shrink along it, so intersecting on the way changes nothing). A tokenizer
// whose steps gain terminals keeps the general road.
//
// Token classes (equal columns) are numbered by first string and state
// classes (equal rows) by first raw state, as on the general road, and the
// rows of the DWA list, per terminal, the token classes whose cell holds it:
// the general road's result, id for id.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"

namespace quenlor::terminal_dwa::l1::projected {

namespace {

using artifact::kUnmapped;

// The cells of one block of strings the walk fills before it sorts them
// into token classes (4 MiB).
constexpr std::size_t kBlockCells = std::size_t{1} << 20;

// Terminal sets, interned: set 0 is the empty one. `meet` intersects two
// sets; a small direct-mapped table answers most of the repeats before the
// hash map.
class TerminalSets {
 public:
  TerminalSets() {
    sets_.emplace_back();
    ids_.try_emplace(std::vector<std::uint32_t>{}, 0);
    cache_.fill({kNone, kNone, kNone});
  }
  std::uint32_t intern(std::vector<std::uint32_t> set) {
    auto [it, inserted] = ids_.try_emplace(set, static_cast<std::uint32_t>(sets_.size()));
    if (inserted) sets_.push_back(std::move(set));
    return it->second;
  }
  std::uint32_t meet(std::uint32_t a, std::uint32_t b) {
    if (a == b || a == 0) return a;
    if (b == 0) return 0;
    if (a > b) std::swap(a, b);
    const std::uint64_t key = (std::uint64_t{a} << 32) | b;
    Cached& slot = cache_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits)];
    if (slot.a == a && slot.b == b) return slot.result;
    auto [it, inserted] = meets_.try_emplace(key, 0);
    if (inserted) {
      std::vector<std::uint32_t> both;
      std::set_intersection(sets_[a].begin(), sets_[a].end(), sets_[b].begin(), sets_[b].end(),
                            std::back_inserter(both));
      it->second = intern(std::move(both));
    }
    slot = {a, b, it->second};
    return it->second;
  }
  std::size_t size_of(std::uint32_t id) const { return sets_[id].size(); }
  const std::vector<std::uint32_t>& at(std::uint32_t id) const { return sets_[id]; }
  std::vector<std::vector<std::uint32_t>> take() { return std::move(sets_); }

 private:
  static constexpr unsigned kCacheBits = 12;
  struct Cached {
    std::uint32_t a, b, result;
  };
  std::vector<std::vector<std::uint32_t>> sets_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> meets_;
  std::array<Cached, std::size_t{1} << kCacheBits> cache_;
};

std::uint64_t mix_one(std::uint64_t h, std::uint32_t v) { return (h ^ v) * 0x100000001B3ull + (h >> 29); }
template <typename It>
std::uint64_t mix(It begin, It end, std::uint64_t h) {
  for (; begin != end; ++begin) h = mix_one(h, *begin);
  return h;
}

// Classes numbered by first appearance of equal items: an item's hash finds
// the classes it may join, `same(c)` says whether it joins class c. Hashes
// only find classes, never order them.
class FirstNumbering {
 public:
  template <typename Same>
  std::pair<std::uint32_t, bool> find_or_add(std::uint64_t hash, Same&& same) {
    auto [it, inserted] = last_.try_emplace(hash, kNone);
    for (std::uint32_t c = it->second; c != kNone; c = earlier_[c]) {
      if (same(c)) return {c, false};
    }
    const auto c = static_cast<std::uint32_t>(earlier_.size());
    earlier_.push_back(it->second);
    it->second = c;
    return {c, true};
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(earlier_.size()); }

 private:
  absl::flat_hash_map<std::uint64_t, std::uint32_t> last_;  // per hash, its last class
  std::vector<std::uint32_t> earlier_;                      // per class, the one before it of its hash
};

// The raw state whose row raw state `s` carries, as the general road lays
// the roots: its exact-domain class's representative, itself outside the
// domain, or none when a binding domain leaves it out.
std::uint32_t row_source(const BuildContext& context, std::uint32_t s, std::uint32_t n) {
  const artifact::ManyToOneIdMap* domain = context.exact_domain;
  if (domain == nullptr) return s;
  const std::uint32_t c = s < domain->original_to_internal.size() ? domain->original_to_internal[s] : kUnmapped;
  if (c == kUnmapped) return context.exact_domain_binding && !context.vocab_only ? kNone : s;
  QUENLOR_INVARIANT(c < domain->representative_original_ids.size(), "L1 state quotient class out of range");
  const std::uint32_t rep = domain->representative_original_ids[c];
  if (rep == kUnmapped) fail_internal_invariant("L1 state quotient has an unmapped representative");
  QUENLOR_INVARIANT(rep < n, "L1 state quotient representative out of range");
  return rep;
}


// Walk configurations: a raw state whose epsilon closure is itself stands
// for itself (ids below the state count); any other closed set of states is
// the state count plus its number among the interned sets.
class Configs {
 public:
  Configs(const BuildContext& context, TerminalSets& sets, std::span<const std::uint32_t> signature)
      : context_(context),
        n_(context.tokenizer->num_states()),
        epsilon_(context.tokenizer->has_epsilon_transitions()),
        sets_(sets),
        signature_(signature) {
    if (epsilon_) closures_ = context.tokenizer->all_singleton_epsilon_closures();
  }
  std::span<const std::uint32_t> closure(std::uint32_t t) const { return closures_->index(t); }
  // The configuration of raw state t's closure.
  std::uint32_t of_state(std::uint32_t t) {
    if (!epsilon_) return t;
    const std::span<const std::uint32_t> c = closure(t);
    if (c.size() == 1 && c[0] == t) return t;
    std::vector<std::uint32_t> members(c.begin(), c.end());
    return of_set(std::move(members));
  }
  // The configuration after `byte`, or kNone when the run dies.
  std::uint32_t step(std::uint32_t config, std::uint8_t byte) {
    if (config < n_) {
      const std::uint32_t t = context_.flat[std::size_t{config} * 256 + byte];
      return t == lexer::NO_TRANSITION ? kNone : of_state(t);
    }
    const std::uint64_t key = (std::uint64_t{config - n_} << 8) | byte;
    if (const auto known = steps_.find(key); known != steps_.end()) return known->second;
    std::vector<std::uint32_t> next;
    for (std::uint32_t s : members_[config - n_]) {
      const std::uint32_t t = context_.flat[std::size_t{s} * 256 + byte];
      if (t == lexer::NO_TRANSITION) continue;
      const std::span<const std::uint32_t> c = closure(t);
      next.insert(next.end(), c.begin(), c.end());
    }
    const std::uint32_t out = next.empty() ? kNone : of_set(std::move(next));
    steps_.emplace(key, out);
    return out;
  }
  // The terminals of the configuration's signatures.
  std::uint32_t cell(std::uint32_t config) const { return config < n_ ? signature_[config] : cell_[config - n_]; }

 private:
  std::uint32_t of_set(std::vector<std::uint32_t> members) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.size() == 1 && closure(members[0]).size() == 1 && closure(members[0])[0] == members[0]) {
      return members[0];
    }
    auto [it, inserted] = ids_.try_emplace(members, static_cast<std::uint32_t>(members_.size()));
    if (inserted) {
      std::vector<std::uint32_t> terminals;
      for (std::uint32_t s : members) {
        const std::vector<std::uint32_t>& add = sets_.at(signature_[s]);
        terminals.insert(terminals.end(), add.begin(), add.end());
      }
      std::sort(terminals.begin(), terminals.end());
      terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
      cell_.push_back(sets_.intern(std::move(terminals)));
      members_.push_back(std::move(members));
    }
    QUENLOR_INVARIANT(it->second < kNone - n_, "L1 raw walk configuration count overflows");
    return n_ + it->second;
  }

  const BuildContext& context_;
  const std::uint32_t n_;
  const bool epsilon_;
  TerminalSets& sets_;
  std::span<const std::uint32_t> signature_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
  std::vector<std::vector<std::uint32_t>> members_;
  std::vector<std::uint32_t> cell_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> steps_;
};

// Whether no byte of `bytes` and no epsilon move leads from a state to one
// with a terminal outside its signature.
bool steps_keep_signatures(const BuildContext& context, const Configs& configs, TerminalSets& sets,
                           std::span<const std::uint32_t> signature, std::span<const std::uint8_t> bytes) {
  const std::uint32_t n = context.tokenizer->num_states();
  const bool epsilon = context.tokenizer->has_epsilon_transitions();
  const auto within = [&](std::uint32_t to, std::uint32_t from) {
    return signature[to] == signature[from] || sets.meet(signature[to], signature[from]) == signature[to];
  };
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint8_t b : bytes) {
      const std::uint32_t t = context.flat[std::size_t{s} * 256 + b];
      if (t != lexer::NO_TRANSITION && !within(t, s)) return false;
    }
    if (!epsilon) continue;
    for (std::uint32_t u : configs.closure(s)) {
      if (!within(u, s)) return false;
    }
  }
  return true;
}

// Raw states that every non-empty string leaves with equal cells, where no
// step gains a terminal (so a cell is the union of the run's last
// signatures): those whose first step on each byte class reaches states of
// one class of the tokenizer minimised over those classes, with its
// signatures as outputs (none counting as a class of its own), and of one
// signature too when a string is empty. A state of a wider closure, and in
// the minimisation every such state, keeps a class of its own: from
// equivalent states the runs reach it on the same byte at the same depth and
// merge there. Numbered per state; the numbers only group.
std::vector<std::uint32_t> walk_quotient(const BuildContext& context, const Configs& configs,
                                         std::span<const std::uint32_t> signature,
                                         std::span<const std::uint8_t> byte_classes, bool empty_string,
                                         const L1Settings& settings) {
  const std::uint32_t n = context.tokenizer->num_states();
  const bool epsilon = context.tokenizer->has_epsilon_transitions();
  const auto alone = [&](std::uint32_t s) {
    if (!epsilon) return false;
    const std::span<const std::uint32_t> c = configs.closure(s);
    return !(c.size() == 1 && c[0] == s);
  };
  std::vector<std::uint32_t> seeds(n);
  std::uint32_t own = 0;
  // Signature ids stay at or below the state count; the states kept alone
  // are numbered past every one of them.
  for (std::uint32_t s = 0; s < n; ++s) seeds[s] = alone(s) ? n + 1 + own++ : signature[s];
  EdgeRows edges;
  edges.reserve_rows(n);
  const auto target = [&](std::uint32_t s, std::size_t i) { return context.flat[std::size_t{s} * 256 + byte_classes[i]]; };
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::size_t i = 0; i < byte_classes.size(); ++i) {
      const std::uint32_t t = target(s, i);
      if (t != lexer::NO_TRANSITION) edges.push({static_cast<std::uint8_t>(i), t});
    }
    edges.end_row();
  }
  const std::vector<std::uint32_t> moore = minimize_seeded(edges, byte_classes, &seeds, settings).class_of;
  const auto first_step = [&](std::uint32_t s, std::size_t i) {
    const std::uint32_t t = target(s, i);
    return t == lexer::NO_TRANSITION ? kNone : moore[t];
  };
  std::vector<std::uint32_t> key(n);
  std::vector<std::uint32_t> rep;  // per class, its first state
  FirstNumbering numbering;
  for (std::uint32_t s = 0; s < n; ++s) {
    std::uint64_t h = mix_one(1, empty_string ? signature[s] : 0);
    for (std::size_t i = 0; i < byte_classes.size(); ++i) h = mix_one(h, first_step(s, i));
    const bool own_class = alone(s);
    const auto [c, added] = numbering.find_or_add(h, [&](std::uint32_t c) {
      const std::uint32_t other = rep[c];
      if (own_class || alone(other) || (empty_string && signature[s] != signature[other])) return false;
      for (std::size_t i = 0; i < byte_classes.size(); ++i) {
        if (first_step(s, i) != first_step(other, i)) return false;
      }
      return true;
    });
    if (added) rep.push_back(s);
    key[s] = c;
  }
  return key;
}

}  // namespace

std::optional<RawWalk> raw_walk(const BuildContext& context, std::span<const std::string_view> strings,
                                std::span<const std::uint8_t> byte_classes, const L1Settings& settings) {
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const std::uint32_t n = tokenizer.num_states();
  const bool always = settings.residual_raw_walk.value_or(false);
  if (!settings.residual_raw_walk.value_or(true) || tokenizer.has_virtual_runtime() ||
      context.flat.size() != std::size_t{n} * 256 || strings.empty()) {
    return std::nullopt;
  }
  std::uint64_t active = 0;
  for (std::uint8_t flag : context.active) active += flag;
  // The general road makes at most a root per raw state and active terminal
  // and steps each over every byte class: past that many steps per raw
  // state this road cannot pay.
  const std::uint64_t per_state_cap =
      std::max<std::uint64_t>(active, 1) * std::max<std::size_t>(byte_classes.size(), 1);
  const std::uint64_t steps = forward_walk_steps(strings, per_state_cap);
  if (steps > per_state_cap && !always) return std::nullopt;

  RawWalk out;
  TerminalSets sets;
  std::vector<std::uint32_t> signature(n);
  std::uint64_t all_memberships = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    std::vector<std::uint32_t> terminals = collect_active_terminal_signature(tokenizer, s, context.active);
    all_memberships += terminals.size();
    signature[s] = sets.intern(std::move(terminals));
  }
  // The raw states whose rows are laid; those with an empty signature have
  // no root and an empty row.
  std::vector<std::uint32_t> source(n);
  std::vector<std::uint32_t> walked_of(n, kNone);
  std::vector<std::uint32_t> walked;
  std::uint64_t memberships = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t x = row_source(context, s, n);
    source[s] = x;
    if (x == kNone || signature[x] == 0 || walked_of[x] != kNone) continue;
    walked_of[x] = static_cast<std::uint32_t>(walked.size());
    walked.push_back(x);
    memberships += sets.size_of(signature[x]);
  }
  // Where a raw state lies in many filters, the general road pays for each
  // of them: states that no string tells apart are then walked once.
  Configs configs(context, sets, signature);
  bool checked = false;
  if (!walked.empty() && memberships >= settings.residual_raw_walk_merge_min_filters * walked.size() &&
      steps_keep_signatures(context, configs, sets, signature, byte_classes)) {
    checked = true;
    const bool empty_string = std::any_of(strings.begin(), strings.end(), [](std::string_view w) { return w.empty(); });
    const std::vector<std::uint32_t> key = walk_quotient(context, configs, signature, byte_classes, empty_string,
                                                         settings);
    std::vector<std::uint32_t> walked_of_key(n, kNone);
    std::vector<std::uint32_t> reps;
    for (std::uint32_t x : walked) {
      std::uint32_t& at = walked_of_key[key[x]];
      if (at == kNone) {
        at = static_cast<std::uint32_t>(reps.size());
        reps.push_back(x);
      }
      walked_of[x] = at;
    }
    walked = std::move(reps);
  }
  // Where the general road would pass its state limit it hands over or
  // stops: that road keeps such partitions. Otherwise this one runs when
  // its steps stay within the general road's: the forward walk's from every
  // root where that walk fits, else the expansion's over every byte class
  // and the minimisation's over its edges, about as many again. (A run that
  // dies skips the rest of its strings' bytes, so the walk's count is an
  // upper bound.)
  const std::size_t count = walked.size();
  const std::uint64_t walk_budget = settings.residual_forward_walk_max_steps;
  const bool forward_walk = walk_budget != 0 && memberships != 0 &&
                            steps <= std::min(walk_budget / memberships,
                                              settings.residual_forward_walk_steps_per_byte_class * byte_classes.size());
  const std::uint64_t general_steps = memberships * (forward_walk ? steps : 2 * byte_classes.size());
  if (all_memberships > settings.single_max_states || (count * steps > general_steps && !always)) {
    return std::nullopt;
  }
  if (tokenizer.has_epsilon_transitions() && !checked &&
      !steps_keep_signatures(context, configs, sets, signature, byte_classes)) {
    return std::nullopt;
  }

  // Cells block by block of strings, string-major: cells[j * count + i]
  // is the set string j of the block keeps from walked state i. The run of
  // the previous string is kept per depth, so a string steps only past its
  // common prefix with that one. Token classes are equal columns, numbered
  // by first string; only the classes' columns are kept, and past
  // QUENLOR_L1_RESIDUAL_RAW_WALK_MAX_CELLS of them, or as many as the
  // general road's machine would have edges when that is more, the general
  // road takes over.
  const std::uint64_t cell_cap =
      std::max<std::uint64_t>(settings.residual_raw_walk_max_cells, memberships * byte_classes.size());
  const std::vector<std::uint32_t> shared = common_prefixes(strings);
  const std::size_t block = std::max<std::size_t>(1, kBlockCells / std::max<std::size_t>(count, 1));
  std::vector<std::uint32_t> cells;
  using Item = std::pair<std::uint32_t, std::uint32_t>;  // (configuration, kept set)
  std::vector<Item> path;
  out.token_signature.assign(strings.size(), 0);
  FirstNumbering token_numbering;
  for (std::size_t first = 0; first < strings.size(); first += block) {
    const std::size_t size = std::min(block, strings.size() - first);
    const std::span<const std::string_view> part = strings.subspan(first, size);
    cells.assign(size * count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t root = configs.of_state(walked[i]);
      walk_strings<Item>(
          part, std::span<const std::uint32_t>(shared).subspan(first, size), {root, configs.cell(root)}, path,
          [&](const Item& at, std::uint8_t byte) -> std::optional<Item> {
            ++out.steps;
            const std::uint32_t t = configs.step(at.first, byte);
            const std::uint32_t kept = t == kNone ? 0 : sets.meet(at.second, configs.cell(t));
            if (kept == 0) return std::nullopt;
            return Item{t, kept};
          },
          [&](std::size_t j, const Item& end) { cells[j * count + i] = end.second; });
    }
    for (std::size_t j = 0; j < size; ++j) {
      const std::span<const std::uint32_t> column(cells.data() + j * count, count);
      const auto [k, added] = token_numbering.find_or_add(mix(column.begin(), column.end(), 1), [&](std::uint32_t c) {
        return std::equal(column.begin(), column.end(), out.cells.begin() + static_cast<std::ptrdiff_t>(c * count));
      });
      if (added) out.cells.insert(out.cells.end(), column.begin(), column.end());
      out.token_signature[first + j] = k;
    }
    if (out.cells.size() > cell_cap) return std::nullopt;
  }
  out.token_classes = token_numbering.size();
  std::vector<std::uint32_t>().swap(cells);

  // State classes: equal rows over the token classes, numbered by first raw
  // state; a row left out of the walk is empty.
  out.state_map.assign(n, 0);
  {
    const auto cell = [&](std::uint32_t k, std::uint32_t i) {
      return i == kNone ? 0u : out.cells[std::size_t{k} * count + i];
    };
    FirstNumbering numbering;
    std::vector<std::uint32_t> class_of_walked(count, kNone);
    std::uint32_t empty_class = kNone;
    for (std::uint32_t s = 0; s < n; ++s) {
      const std::uint32_t x = source[s];
      const std::uint32_t i = x == kNone ? kNone : walked_of[x];
      std::uint32_t& known = i == kNone ? empty_class : class_of_walked[i];
      if (known == kNone) {
        std::uint64_t h = 1;
        for (std::uint32_t k = 0; k < out.token_classes; ++k) h = mix_one(h, cell(k, i));
        const auto [c, added] = numbering.find_or_add(h, [&](std::uint32_t c) {
          const std::uint32_t other = out.class_walked[c];
          for (std::uint32_t k = 0; k < out.token_classes; ++k) {
            if (cell(k, i) != cell(k, other)) return false;
          }
          return true;
        });
        if (added) out.class_walked.push_back(i);
        known = c;
      }
      out.state_map[s] = known;
    }
  }
  out.walked = count;
  out.sets = sets.take();
  return out;
}

common::PerTerminalRows raw_walk_rows(const RawWalk& walk, std::span<const std::uint32_t> row_class,
                                      std::uint32_t num_terminals) {
  common::PerTerminalRows per_terminal(num_terminals);
  std::vector<std::vector<std::uint32_t>> lists(num_terminals);
  std::vector<std::uint32_t> touched;
  for (std::uint32_t r = 0; r < row_class.size(); ++r) {
    QUENLOR_INVARIANT(row_class[r] < walk.class_walked.size(), "L1 raw walk row outside the state classes");
    const std::uint32_t i = walk.class_walked[row_class[r]];
    if (i == kNone) continue;
    for (std::uint32_t k = 0; k < walk.token_classes; ++k) {
      for (std::uint32_t t : walk.sets[walk.cells[std::size_t{k} * walk.walked + i]]) {
        QUENLOR_INVARIANT(t < num_terminals, "L1 sparse row terminal beyond the terminal count");
        if (lists[t].empty()) touched.push_back(t);
        lists[t].push_back(k);
      }
    }
    for (std::uint32_t t : touched) per_terminal[t].emplace_back(r, std::move(lists[t]));
    for (std::uint32_t t : touched) lists[t].clear();
    touched.clear();
  }
  return per_terminal;
}

}  // namespace quenlor::terminal_dwa::l1::projected

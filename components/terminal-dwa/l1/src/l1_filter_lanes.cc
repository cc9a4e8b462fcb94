// The general road's machine laid filter lane by filter lane from the flat
// table. Every state of a filter's lane steps inside that filter, so a lane
// needs only its own members' positions: one array of the raw states, set
// for the filter's members while its lane is laid and cleared after. The
// expansion instead reached each target through a table of raw states times
// filters (tens of MiB on a large tokenizer, a cache miss per step) and
// ranked every edge in a second pass. States, edges and roots are the
// expansion's up to the numbering inside each lane, which no later stage
// reads: the minimiser's classes and every id after it come out the same.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

using Row = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using artifact::kUnmapped;

// A lane item naming a set of several members (or a singleton of a wider
// closure) by its index in the lane's sets; other items are raw states.
constexpr std::uint32_t kSetItem = 0x80000000u;

}  // namespace

bool FilterLanes::wide(std::uint32_t s) const { return wide_[s] != 0; }

FilterLanes::FilterLanes(const BuildContext& context, const Projected& machine,
                         std::span<const std::uint8_t> representatives)
    : context_(context), machine_(machine), representatives_(representatives) {
  const std::uint32_t n = context.tokenizer->num_states();
  const std::size_t filters = machine.num_filters();
  wide_.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::span<const std::uint32_t> closure = machine.closures().index(s);
    wide_[s] = closure.size() != 1 || closure[0] != s;
  }
  filter_of_terminal_.assign(context.active.size(), kNone);
  for (std::size_t j = 0; j < machine.active_terminals().size(); ++j) {
    filter_of_terminal_[machine.active_terminals()[j]] = machine.filter_of_active()[j];
  }
  // Per raw state its filters ascending, as its root row lists them.
  state_offsets_.assign(n + 1, 0);
  std::vector<std::uint32_t> row;
  for (std::uint32_t s = 0; s < n; ++s) {
    row.clear();
    for (std::uint32_t u : machine.signature(s)) row.push_back(filter_of_terminal_[u]);
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    state_filters_.insert(state_filters_.end(), row.begin(), row.end());
    state_offsets_[s + 1] = static_cast<std::uint32_t>(state_filters_.size());
  }
  // Lane f's members ascending, and each (state, filter)'s member position.
  member_offsets_.assign(filters + 1, 0);
  for (std::uint32_t f : state_filters_) ++member_offsets_[f + 1];
  for (std::size_t f = 0; f < filters; ++f) member_offsets_[f + 1] += member_offsets_[f];
  members_.resize(state_filters_.size());
  state_member_.resize(state_filters_.size());
  std::vector<std::uint32_t> fill(member_offsets_.begin(), member_offsets_.end() - 1);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t i = state_offsets_[s]; i < state_offsets_[s + 1]; ++i) {
      const std::uint32_t f = state_filters_[i];
      state_member_[i] = fill[f];
      members_[fill[f]++] = s;
    }
  }
  local_.assign(members_.size(), kNone);
  lanes_.resize(filters);

  // The root rows as the expansion lays them: every raw state its own, or
  // with a state domain its class representative's (none outside a binding
  // domain).
  std::vector<Row> rows(n);
  if (const artifact::ManyToOneIdMap* domain = context.exact_domain) {
    std::vector<Row> class_rows;
    class_rows.reserve(domain->representative_original_ids.size());
    for (std::uint32_t rep : domain->representative_original_ids) {
      // The expansion fails on these; it is left to.
      if (rep == kUnmapped || rep >= n) return;
      class_rows.push_back(own_row(rep));
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      const std::uint32_t c = s < domain->original_to_internal.size() ? domain->original_to_internal[s] : kUnmapped;
      if (c == kUnmapped) {
        if (!(context.exact_domain_binding && !context.vocab_only)) rows[s] = own_row(s);
        continue;
      }
      if (c >= class_rows.size()) return;
      rows[s] = class_rows[c];
    }
    lay_met_rows(rows, *domain);
  } else {
    for (std::uint32_t s = 0; s < n; ++s) rows[s] = own_row(s);
    all_laid_ = true;
  }
  rows_ = std::move(rows);
  for (const Lane& lane : lanes_) root_states += lane.items.size();
  ready_ = true;
}

// The raw state of lane f's state `id` when it is a singleton, else kNone.
std::uint32_t FilterLanes::singleton_raw(std::uint32_t f, std::uint32_t id) const {
  const std::uint32_t item = lanes_[f].items[id];
  if ((item & kSetItem) == 0) return item;
  const MemberList& members = lanes_[f].sets[item & ~kSetItem];
  return members.size() == 1 ? members[0] : kNone;
}

// With a state domain the expansion lays a raw state's own row only once a
// singleton's step meets that state, and every state of that row joins the
// machine: the rows met from the roots' singletons and, in turn, from the
// singletons of the rows laid, are laid here. A singleton that only a set's
// step makes is not followed: `lay` gives up on it.
void FilterLanes::lay_met_rows(const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& rows,
                               const artifact::ManyToOneIdMap& domain) {
  const std::uint32_t n = context_.tokenizer->num_states();
  const std::uint32_t* flat = context_.flat.data();
  std::vector<std::uint8_t> laid(n, 0);
  for (std::uint32_t rep : domain.representative_original_ids) laid[rep] = 1;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t c = s < domain.original_to_internal.size() ? domain.original_to_internal[s] : kUnmapped;
    if (c == kUnmapped && !(context_.exact_domain_binding && !context_.vocab_only)) laid[s] = 1;
  }
  stepped_.assign(n, 0);
  std::vector<std::uint32_t> work;
  const auto follow = [&](const Row& row) {
    for (const auto& [f, id] : row) {
      const std::uint32_t u = singleton_raw(f, id);
      if (u == kNone || stepped_[u]) continue;
      stepped_[u] = 1;
      work.push_back(u);
    }
  };
  for (const Row& row : rows) follow(row);
  while (!work.empty()) {
    const std::uint32_t x = work.back();
    work.pop_back();
    for (std::uint8_t byte : representatives_) {
      const std::uint32_t t = flat[std::size_t{x} * 256 + byte];
      if (t == lexer::NO_TRANSITION || laid[t]) continue;
      laid[t] = 1;
      follow(own_row(t));
    }
  }
}

// Raw state r's root row, its states interned in their lanes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> FilterLanes::own_row(std::uint32_t r) {
  const std::span<const std::uint32_t> closure = machine_.closures().index(r);
  root_counts.closure_states += closure.size();
  Row row;
  if (!wide(r)) {
    for (std::uint32_t i = state_offsets_[r]; i < state_offsets_[r + 1]; ++i) {
      row.emplace_back(state_filters_[i], intern_member(state_filters_[i], state_member_[i]));
    }
    root_counts.memberships += row.size();
    return row;
  }
  const base::heap::Vector<MemberList> buckets = machine_.members_by_filter(closure, root_counts);
  for (std::uint32_t f = 0; f < buckets.size(); ++f) {
    if (!buckets[f].empty()) row.emplace_back(f, intern(f, buckets[f], {}));
  }
  return row;
}

// The lane state of member position `at` (a narrow member) of lane f.
std::uint32_t FilterLanes::intern_member(std::uint32_t f, std::uint32_t at) {
  std::uint32_t& id = local_[at];
  if (id == kNone) {
    Lane& lane = lanes_[f];
    id = static_cast<std::uint32_t>(lane.items.size());
    lane.items.push_back(members_[at]);
  }
  return id;
}

// The lane state of (f, members), members ascending and in f; `position`
// holds the member positions of f's members, or is empty (then searched).
std::uint32_t FilterLanes::intern(std::uint32_t f, const MemberList& members,
                                  std::span<const std::uint32_t> position) {
  if (members.empty()) return kNone;
  Lane& lane = lanes_[f];
  if (members.size() == 1 && !wide(members[0])) {
    const std::uint32_t x = members[0];
    std::uint32_t at = kNone;
    if (!position.empty()) {
      at = position[x];
    } else {
      const auto begin = members_.begin() + member_offsets_[f], end = members_.begin() + member_offsets_[f + 1];
      const auto it = std::lower_bound(begin, end, x);
      if (it != end && *it == x) at = static_cast<std::uint32_t>(it - members_.begin());
    }
    QUENLOR_INVARIANT(at != kNone, "filter lane state outside its filter");
    return intern_member(f, at);
  }
  auto [it, inserted] = lane.set_ids.try_emplace(members, static_cast<std::uint32_t>(lane.items.size()));
  if (inserted) {
    lane.items.push_back(kSetItem | static_cast<std::uint32_t>(lane.sets.size()));
    lane.sets.push_back(members);
  }
  return it->second;
}

bool FilterLanes::lay(std::uint64_t limit, const L1Settings& settings) {
  if (!ready_ || root_states > limit) return false;
  const lexer::SingletonEpsilonClosures& closures = machine_.closures();
  const std::uint32_t n = context_.tokenizer->num_states();
  const std::size_t filters = lanes_.size();
  const std::uint32_t* flat = context_.flat.data();
  // Each lane is minimised as soon as it is laid and its rows dropped: the
  // next lane's rows reuse their memory.
  const std::optional<bool> scc_set = settings.projected_scc_minimize;
  GroupedMinimizer minimizer(representatives_, settings,
                             scc_set ? *scc_set : root_states >= 5000 && representatives_.size() >= 10);
  std::vector<std::uint32_t> position(n, kNone);
  // Per raw state, what a singleton's step into it gives in the open lane:
  // kNone (a narrow state outside it), its lane state, or kMeet.
  constexpr std::uint32_t kMeet = 0xFFFFFFFEu;
  std::vector<std::uint32_t> target(n, kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (wide(s)) target[s] = kMeet;
  }
  MemberList kept, members;
  std::uint64_t total = root_states;
  // The targets of one byte from raw state t inside the lane: t's closure
  // cut to the filter.
  const auto add_closure = [&](std::uint32_t t) {
    for (std::uint32_t u : closures.index(t)) {
      if (position[u] != kNone) kept.push_back(u);
    }
  };
  // The lane state of the targets kept, and of raw state t's closure alone.
  const auto kept_target = [&](std::uint32_t f) {
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return intern(f, kept, position);
  };
  const auto closure_target = [&](std::uint32_t f, std::uint32_t t) {
    kept.clear();
    add_closure(t);
    return kept_target(f);
  };
  for (std::uint32_t f = 0; f < filters; ++f) {
    Lane& lane = lanes_[f];
    const std::uint32_t begin = member_offsets_[f], end = member_offsets_[f + 1];
    for (std::uint32_t i = begin; i < end; ++i) position[members_[i]] = i;
    EdgeRows rows;
    for (std::uint32_t i = begin; i < end; ++i) {
      if (!wide(members_[i])) target[members_[i]] = local_[i] == kNone ? kMeet : local_[i];
    }
    for (std::uint32_t p = 0; p < lane.items.size(); ++p) {
      const std::uint32_t item = lane.items[p];
      const bool narrow = (item & kSetItem) == 0;
      if (narrow) {
        // Most steps read one cell of `target`; the rest (a wider closure, a
        // member without its state yet) are worked out once.
        if (!all_laid_ && !stepped_[item]) return false;
        const std::uint32_t* from = flat + std::size_t{item} * 256;
        for (std::size_t c = 0; c < representatives_.size(); ++c) {
          const std::uint32_t t = from[representatives_[c]];
          if (t == lexer::NO_TRANSITION) continue;
          std::uint32_t q = target[t];
          if (q == kNone) continue;
          if (q == kMeet) {
            const std::size_t before = lane.items.size();
            if (!wide(t)) {
              q = target[t] = intern_member(f, position[t]);
            } else {
              q = closure_target(f, t);
            }
            total += lane.items.size() - before;
            if (total > limit) return false;
            if (q == kNone) continue;
          }
          rows.push({static_cast<std::uint8_t>(c), q});
        }
        rows.end_row();
        continue;
      }
      // Interning may move the lane's sets: the row's members are copied.
      if (!narrow) members = lane.sets[item & ~kSetItem];
      for (std::size_t c = 0; c < representatives_.size(); ++c) {
        const std::uint8_t byte = representatives_[c];
        const std::size_t before = lane.items.size();
        std::uint32_t q = kNone;
        // A singleton steps by its own row, its target's closure cut to the
        // filter; a set steps through its members' closures.
        if (narrow || members.size() == 1) {
          const std::uint32_t x = narrow ? item : members[0];
          if (!all_laid_ && !stepped_[x]) return false;
          const std::uint32_t t = flat[std::size_t{x} * 256 + byte];
          if (t == lexer::NO_TRANSITION) continue;
          if (!wide(t)) {
            if (position[t] == kNone) continue;
            q = intern_member(f, position[t]);
          } else {
            q = closure_target(f, t);
          }
        } else {
          kept.clear();
          for (std::uint32_t s : members) {
            for (std::uint32_t x : closures.index(s)) {
              const std::uint32_t t = flat[std::size_t{x} * 256 + byte];
              if (t != lexer::NO_TRANSITION) add_closure(t);
            }
          }
          q = kept_target(f);
        }
        total += lane.items.size() - before;
        if (total > limit) return false;
        if (q == kNone) continue;
        rows.push({static_cast<std::uint8_t>(c), q});
      }
      rows.end_row();
    }
    for (std::uint32_t i = begin; i < end; ++i) {
      position[members_[i]] = kNone;
      if (!wide(members_[i])) target[members_[i]] = kNone;
    }
    edges += rows.edge_count();
    max_row = std::max(max_row, rows.max_row());
    minimizer.add_group(rows);
  }
  states = total;
  // Global ids: lane by lane, each lane's states in its own order.
  std::vector<std::uint32_t> lane_start(filters + 1, 0);
  for (std::size_t f = 0; f < filters; ++f) {
    lane_start[f + 1] = lane_start[f] + static_cast<std::uint32_t>(lanes_[f].items.size());
  }
  minimized = minimizer.finish();
  std::vector<std::uint32_t> class_of(total);
  filter_of.resize(total);
  for (std::uint32_t f = 0; f < filters; ++f) {
    const Lane& lane = lanes_[f];
    for (std::uint32_t p = 0; p < lane.items.size(); ++p) {
      class_of[lane_start[f] + p] = minimizer.class_of(f, p);
      filter_of[lane_start[f] + p] = f;
      const std::uint32_t item = lane.items[p];
      configs.add((item & kSetItem) == 0 ? 1 : lane.sets[item & ~kSetItem].size());
    }
  }
  minimized.first.class_of = std::move(class_of);
  for (Row& row : rows_) {
    for (auto& [f, id] : row) id += lane_start[f];
  }
  roots = SparseRoots::from_rows(std::move(rows_));
  return true;
}

}  // namespace quenlor::terminal_dwa::l1::projected

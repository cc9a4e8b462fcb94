// Completion index reading, derivation and queries: see completion_index.h.
// Derivation walks each observer state's pairs once, joining the matched
// set of the reached state into its origin's accumulator; unions of two
// interned sets are memoised (bounded) so that a run of equal pairs costs
// one comparison each.
#include "runtime/prepared_completion/completion_index.h"

#include <algorithm>
#include <map>

#include <absl/container/flat_hash_map.h>

#include "runtime/prepared_completion/wire_reader.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace {

using Error = CompletionError;

constexpr std::size_t kHeaderBytes = 28;
constexpr std::uint64_t kMaxObserverBytes = 67108864;
constexpr std::size_t kUnionMemoEntries = 262144;
constexpr std::uint64_t kFirstUnionMaxWords = 4000000;
constexpr std::uint64_t kFirstUnionMaxPathEntries = 7999999;

// u32 words at the cursor; a short input is Malformed.
class Words {
 public:
  explicit Words(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Expected<std::vector<std::uint32_t>, Error> read(std::uint64_t count) {
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(count, std::uint64_t{4}, &end) || __builtin_add_overflow(end, at_, &end)) {
      return Unexpected(Error::ResourceLimit);
    }
    if (end > bytes_.size()) return Unexpected(Error::Malformed);
    std::vector<std::uint32_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = load_u32(bytes_.data() + at_ + 4 * i);
    at_ = end;
    return out;
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t at_ = 0;
};

class ObservationPool {
 public:
  ObservationPool() {
    sets_.emplace_back();
    index_.emplace(std::vector<std::uint32_t>{}, 0);
  }
  Expected<std::uint32_t, Error> intern(std::vector<std::uint32_t> set) {
    if (auto it = index_.find(set); it != index_.end()) return it->second;
    total_ += set.size();
    if (total_ > kCompletionMaxObservationTerminals) return Unexpected(Error::ResourceLimit);
    if (sets_.size() >= kCompletionMaxObservations) return Unexpected(Error::ResourceLimit);
    const auto id = static_cast<std::uint32_t>(sets_.size());
    index_.emplace(set, id);
    sets_.push_back(std::move(set));
    return id;
  }
  const std::vector<std::uint32_t>& set(std::uint32_t id) const { return sets_[id]; }
  std::vector<std::vector<std::uint32_t>> take() && { return std::move(sets_); }

 private:
  std::vector<std::vector<std::uint32_t>> sets_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> index_;
  std::uint64_t total_ = 0;
};

}  // namespace

std::string_view completion_error_name(CompletionError error) {
  switch (error) {
    case Error::ResourceLimit:
      return "ResourceLimit";
    case Error::Malformed:
      return "Malformed";
    case Error::CertificateMismatch:
      return "CertificateMismatch";
    case Error::QueryOutsideCoverage:
      return "QueryOutsideCoverage";
  }
  return "Malformed";
}

std::optional<CompletionError> CompletionData::validate() const {
  const std::size_t g = row_of_state.size();
  const std::size_t c = row_count();
  if (g == 0 || g > kObserverMaxUniverse) return Error::Malformed;
  if (width == 0 || width > kObserverMaxStates || c == 0 || c > g || cells.size() % width != 0) {
    return Error::Malformed;
  }
  if (cells.size() > kCompletionMaxCells) return Error::Malformed;
  if (observations.empty() || observations.size() > kCompletionMaxObservations) return Error::Malformed;
  if (!observations[0].empty()) return Error::Malformed;
  std::vector<bool> used(c, false);
  for (std::uint32_t r : row_of_state) {
    if (r >= c) return Error::Malformed;
    used[r] = true;
  }
  if (std::find(used.begin(), used.end(), false) != used.end()) return Error::Malformed;
  for (std::uint32_t id : cells) {
    if (id >= observations.size()) return Error::Malformed;
  }
  std::uint64_t total = 0;
  for (const std::vector<std::uint32_t>& set : observations) {
    total += set.size();
    if (total > kCompletionMaxObservationTerminals) return Error::Malformed;
    for (std::size_t i = 1; i < set.size(); ++i) {
      if (set[i - 1] >= set[i]) return Error::Malformed;
    }
  }
  return std::nullopt;
}

Expected<CompletionData, CompletionError> CompletionData::derive(const CertifiedPrefixObserver& certified) {
  const lexer::Tokenizer& tok = *certified.tokenizer;
  const PrefixObserver& observer = certified.observer;
  const std::uint32_t u = tok.num_states();
  const auto w = static_cast<std::uint32_t>(observer.states.size());
  if (u == 0 || u > kObserverMaxUniverse || w == 0 || w > kObserverMaxStates ||
      std::uint64_t{u} * w > kCompletionMaxCells) {
    return Unexpected(Error::ResourceLimit);
  }
  ObservationPool pool;
  std::vector<std::uint32_t> matched(u);
  for (std::uint32_t s = 0; s < u; ++s) {
    const std::span<const std::uint32_t> slice = tok.matched_terminals_slice(s);
    std::vector<std::uint32_t> set(slice.begin(), slice.end());
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    Expected<std::uint32_t, Error> id = pool.intern(std::move(set));
    if (!id) return Unexpected(id.error());
    matched[s] = *id;
  }
  absl::flat_hash_map<std::uint64_t, std::uint32_t> memo;
  auto join = [&](std::uint32_t a, std::uint32_t b) -> Expected<std::uint32_t, Error> {
    const std::uint64_t key = std::uint64_t{std::min(a, b)} << 32 | std::max(a, b);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    const std::vector<std::uint32_t>& left = pool.set(a);
    const std::vector<std::uint32_t>& right = pool.set(b);
    std::vector<std::uint32_t> merged;
    std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(merged));
    Expected<std::uint32_t, Error> id = pool.intern(std::move(merged));
    if (id && memo.size() < kUnionMemoEntries) memo.emplace(key, *id);
    return id;
  };
  std::vector<std::uint32_t> table(std::size_t{u} * w, 0);  // origin-major
  std::vector<std::uint32_t> accumulator(u, 0);
  std::vector<std::uint32_t> touched;
  std::uint64_t pair_total = 0;
  for (std::uint32_t column = 0; column < w; ++column) {
    for (const ObserverRun& run : observer.states[column].runs) {
      pair_total += run.count;
      if (pair_total > kCompletionMaxCells) return Unexpected(Error::ResourceLimit);
      for (std::uint32_t i = 0; i < run.count; ++i) {
        const std::uint32_t x = run.x + i * run.dx;
        const std::uint32_t y = run.y + i * run.dy;
        const std::uint32_t t = matched[x];
        if (t == 0 || accumulator[y] == t) continue;
        if (accumulator[y] == 0) {
          touched.push_back(y);
          accumulator[y] = t;
          continue;
        }
        Expected<std::uint32_t, Error> joined = join(accumulator[y], t);
        if (!joined) return Unexpected(joined.error());
        accumulator[y] = *joined;
      }
    }
    for (std::uint32_t y : touched) {
      table[std::size_t{y} * w + column] = accumulator[y];
      accumulator[y] = 0;
    }
    touched.clear();
  }
  CompletionData out;
  out.width = w;
  out.row_of_state.resize(u);
  std::map<std::span<const std::uint32_t>, std::uint32_t,
           decltype([](std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
             return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
           })>
      rows;
  for (std::uint32_t y = 0; y < u; ++y) {
    const std::span<const std::uint32_t> row(table.data() + std::size_t{y} * w, w);
    const auto [it, inserted] = rows.try_emplace(row, static_cast<std::uint32_t>(rows.size()));
    if (inserted) out.cells.insert(out.cells.end(), row.begin(), row.end());
    out.row_of_state[y] = it->second;
  }
  out.observations = std::move(pool).take();
  return out;
}

Expected<UntrustedCompletionIndex, CompletionError> UntrustedCompletionIndex::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kCompletionIndexMaxBytes) return Unexpected(Error::ResourceLimit);
  if (!starts_with_magic(bytes, "GCCI0001") || bytes.size() < kHeaderBytes) return Unexpected(Error::Malformed);
  const std::uint32_t h = load_u32(bytes.data() + 8);
  const std::uint32_t g = load_u32(bytes.data() + 12);
  const std::uint32_t w = load_u32(bytes.data() + 16);
  const std::uint32_t c = load_u32(bytes.data() + 20);
  const std::uint32_t n = load_u32(bytes.data() + 24);
  const std::uint64_t cells = std::uint64_t{w} * c;
  if (h > kMaxObserverBytes || cells > kCompletionMaxCells || g == 0 || g > kObserverMaxUniverse || w == 0 ||
      w > kObserverMaxStates || c == 0 || c > g || n == 0 || n > kCompletionMaxObservations) {
    return Unexpected(Error::ResourceLimit);
  }
  if (4 * (cells + g + n) + h > bytes.size() - kHeaderBytes) return Unexpected(Error::Malformed);
  std::optional<PrefixObserver> observer = PrefixObserver::from_bounded_bytes(bytes.subspan(kHeaderBytes, h));
  if (!observer || observer->universe != g || observer->states.size() != w) return Unexpected(Error::Malformed);
  Words in(bytes.subspan(kHeaderBytes + h));
  UntrustedCompletionIndex out{std::move(*observer), {}};
  out.data.width = w;
  Expected<std::vector<std::uint32_t>, Error> row_of_state = in.read(g);
  if (!row_of_state) return Unexpected(row_of_state.error());
  Expected<std::vector<std::uint32_t>, Error> table = in.read(cells);
  if (!table) return Unexpected(table.error());
  out.data.row_of_state = std::move(*row_of_state);
  out.data.cells = std::move(*table);
  out.data.observations.reserve(n);
  std::uint64_t budget = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    Expected<std::vector<std::uint32_t>, Error> count = in.read(1);
    if (!count) return Unexpected(count.error());
    budget += (*count)[0];
    if (budget > kCompletionMaxObservationTerminals) return Unexpected(Error::ResourceLimit);
    Expected<std::vector<std::uint32_t>, Error> set = in.read((*count)[0]);
    if (!set) return Unexpected(set.error());
    out.data.observations.push_back(std::move(*set));
  }
  if (!in.at_end()) return Unexpected(Error::Malformed);
  if (std::optional<Error> bad = out.data.validate()) return Unexpected(*bad);
  return out;
}

Expected<CompletionContext, CompletionError> CompletionContext::load(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                                                     std::span<const std::uint8_t> bytes) {
  Expected<UntrustedCompletionIndex, Error> untrusted = UntrustedCompletionIndex::from_bytes(bytes);
  if (!untrusted) return Unexpected(untrusted.error());
  std::optional<CertifiedPrefixObserver> certified = std::move(untrusted->observer).certify(std::move(tokenizer));
  if (!certified) return Unexpected(Error::CertificateMismatch);
  Expected<CompletionData, Error> derived = CompletionData::derive(*certified);
  if (!derived) return Unexpected(derived.error());
  if (!(*derived == untrusted->data)) return Unexpected(Error::CertificateMismatch);
  CompletionContext out;
  out.data_ = std::move(*derived);
  out.row_members_.resize(out.data_.row_count());
  for (std::uint32_t s = 0; s < out.data_.row_of_state.size(); ++s) out.row_members_[out.data_.row_of_state[s]].push_back(s);
  for (ObserverState& state : certified->observer.states) out.transitions_.push_back(std::move(state.transitions));
  out.strings_ = std::move(certified->observer.strings);
  out.tokenizer_ = std::move(certified->tokenizer);
  return out;
}

std::optional<std::size_t> CompletionContext::find_string(std::string_view text) const {
  const auto it = std::lower_bound(strings_.begin(), strings_.end(), text,
                                   [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == strings_.end() || *it != text) return std::nullopt;
  return static_cast<std::size_t>(it - strings_.begin());
}

std::optional<std::uint32_t> CompletionContext::next(std::uint32_t state, std::uint8_t byte) const {
  const auto& edges = transitions_[state];
  const auto it = std::lower_bound(edges.begin(), edges.end(), byte,
                                   [](const std::pair<std::uint8_t, std::uint32_t>& e, std::uint8_t b) { return e.first < b; });
  if (it == edges.end() || it->first != byte) return std::nullopt;
  return it->second;
}

Expected<std::vector<std::uint32_t>, CompletionError> CompletionContext::reached(
    const std::vector<bool>& mask, std::span<const std::string_view> prefixes, bool with_root) const {
  if (mask.size() != universe()) return Unexpected(Error::Malformed);
  if (prefixes.size() > kCompletionMaxQueryPrefixes) return Unexpected(Error::ResourceLimit);
  std::uint64_t bytes = 0;
  for (std::string_view p : prefixes) {
    bytes += p.size();
    if (bytes > kCompletionMaxQueryBytes) return Unexpected(Error::ResourceLimit);
  }
  std::vector<bool> seen(transitions_.size(), false);
  std::vector<std::uint32_t> out;
  auto mark = [&](std::uint32_t state) {
    if (!seen[state]) {
      seen[state] = true;
      out.push_back(state);
    }
  };
  if (with_root) mark(0);
  for (std::string_view p : prefixes) {
    if (!find_string(p)) return Unexpected(Error::QueryOutsideCoverage);
    std::uint32_t at = 0;
    for (char ch : p) {
      const std::optional<std::uint32_t> to = next(at, static_cast<std::uint8_t>(ch));
      if (!to) return Unexpected(Error::QueryOutsideCoverage);
      at = *to;
      mark(at);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Expected<std::vector<CompletionClass>, CompletionError> CompletionContext::query(
    const std::vector<bool>& mask, std::span<const std::string_view> prefixes) const {
  Expected<std::vector<std::uint32_t>, Error> states = reached(mask, prefixes, true);
  if (!states) return Unexpected(states.error());
  std::uint64_t budget = 0;
  std::vector<CompletionClass> classes;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::size_t> by_key;
  for (std::size_t r = 0; r < row_members_.size(); ++r) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t s : row_members_[r]) {
      if (mask[s]) members.push_back(s);
    }
    if (members.empty()) continue;
    budget += states->size();
    if (budget > kCompletionMaxCells) return Unexpected(Error::ResourceLimit);
    std::vector<std::uint32_t> key;
    key.reserve(states->size());
    for (std::uint32_t y : *states) key.push_back(data_.cell(r, y));
    const auto [it, inserted] = by_key.try_emplace(std::move(key), classes.size());
    if (inserted) {
      classes.emplace_back();
    } else {
      budget += states->size();
      if (budget > kCompletionMaxCells) return Unexpected(Error::ResourceLimit);
    }
    std::vector<std::uint32_t>& into = classes[it->second].members;
    into.insert(into.end(), members.begin(), members.end());
  }
  for (CompletionClass& c : classes) {
    std::sort(c.members.begin(), c.members.end());
    c.representative = c.members.front();
  }
  std::sort(classes.begin(), classes.end(),
            [](const CompletionClass& a, const CompletionClass& b) { return a.representative < b.representative; });
  return classes;
}

Expected<std::vector<bool>, CompletionError> CompletionContext::prefix_support(
    const std::vector<bool>& mask, std::span<const std::string_view> prefixes) const {
  Expected<std::vector<std::uint32_t>, Error> states = reached(mask, prefixes, false);
  if (!states) return Unexpected(states.error());
  std::vector<bool> out(universe(), false);
  std::uint64_t budget = 0;
  for (std::size_t r = 0; r < row_members_.size(); ++r) {
    const std::vector<std::uint32_t>& members = row_members_[r];
    if (std::none_of(members.begin(), members.end(), [&](std::uint32_t s) { return mask[s]; })) continue;
    budget += states->size();
    if (budget > kCompletionMaxCells) return Unexpected(Error::ResourceLimit);
    if (std::none_of(states->begin(), states->end(), [&](std::uint32_t y) { return data_.cell(r, y) != 0; })) {
      continue;
    }
    for (std::uint32_t s : members) out[s] = mask[s];
  }
  return out;
}

Expected<FirstUnionIndex, CompletionError> FirstUnionIndex::prepare(std::shared_ptr<const CompletionContext> context) {
  const CompletionContext& ctx = *context;
  const CompletionData& data = ctx.data();
  const std::size_t rows = data.row_count();
  const std::size_t words = (rows + 63) / 64;
  FirstUnionIndex out;
  out.entries_.resize(data.width);
  for (std::uint32_t y = 0; y < data.width; ++y) {
    std::vector<Entry>& entries = out.entries_[y];
    absl::flat_hash_map<std::uint32_t, std::size_t> slot;
    for (std::size_t t = 0; t < rows; ++t) {
      const std::uint32_t id = data.cell(t, y);
      if (id == 0) continue;
      auto [it, inserted] = slot.try_emplace(id, entries.size());
      if (inserted) {
        out.word_count_ += words;
        if (out.word_count_ > kFirstUnionMaxWords) return Unexpected(Error::ResourceLimit);
        entries.push_back({id, std::vector<std::uint64_t>(words, 0)});
      }
      entries[it->second].rows[t / 64] |= std::uint64_t{1} << (t % 64);
    }
    out.entry_count_ += entries.size();
  }
  out.path_offsets_.push_back(0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ctx.strings().size(); ++i) {
    const std::string& text = ctx.strings()[i];
    if (total + (i > 0 ? i : 0) > kFirstUnionMaxPathEntries) return Unexpected(Error::ResourceLimit);
    std::uint32_t at = 0;
    out.path_states_.push_back(at);
    for (char ch : text) {
      const std::optional<std::uint32_t> to = ctx.next(at, static_cast<std::uint8_t>(ch));
      if (!to) return Unexpected(Error::CertificateMismatch);
      at = *to;
      out.path_states_.push_back(at);
    }
    total += text.size();
    out.path_offsets_.push_back(out.path_states_.size());
  }
  out.context_ = std::move(context);
  return out;
}

Expected<PrefixUnionViews, CompletionError> FirstUnionIndex::query_borrowed(
    const std::vector<bool>& mask, std::span<const std::string_view> prefixes) const {
  const CompletionContext& ctx = *context_;
  if (mask.size() != ctx.universe()) return Unexpected(Error::Malformed);
  if (prefixes.size() > kCompletionMaxQueryPrefixes) return Unexpected(Error::ResourceLimit);
  std::uint64_t bytes = 0;
  for (std::string_view p : prefixes) {
    bytes += p.size();
    if (bytes > kCompletionMaxQueryBytes) return Unexpected(Error::ResourceLimit);
  }
  const std::uint32_t width = ctx.data().width;
  PrefixUnionViews out;
  std::vector<bool> seen(width, false);
  std::vector<std::uint32_t> reached{0};
  seen[0] = true;
  for (std::string_view p : prefixes) {
    const std::optional<std::size_t> index = ctx.find_string(p);
    if (!index) return Unexpected(Error::QueryOutsideCoverage);
    const std::span<const std::uint32_t> path(path_states_.data() + path_offsets_[*index],
                                              path_offsets_[*index + 1] - path_offsets_[*index]);
    for (std::uint32_t y : path) {
      if (!seen[y]) {
        seen[y] = true;
        reached.push_back(y);
      }
    }
    out.paths.push_back(path);
  }
  std::sort(reached.begin(), reached.end());
  const std::size_t words = (ctx.data().row_count() + 63) / 64;
  std::vector<std::uint64_t> mask_rows(words, 0);
  for (std::uint32_t s = 0; s < mask.size(); ++s) {
    if (!mask[s]) continue;
    const std::uint32_t r = ctx.data().row_of_state[s];
    mask_rows[r / 64] |= std::uint64_t{1} << (r % 64);
  }
  const std::uint32_t terminals = ctx.tokenizer()->num_terminals();
  out.unions.resize(width);
  std::vector<bool> in_union(terminals, false);
  for (std::uint32_t y : reached) {
    std::vector<std::uint32_t>& into = out.unions[y];
    for (const Entry& entry : entries_[y]) {
      bool shares = false;
      for (std::size_t k = 0; k < words && !shares; ++k) shares = (entry.rows[k] & mask_rows[k]) != 0;
      if (!shares) continue;
      for (std::uint32_t t : ctx.data().observations[entry.observation]) {
        if (t >= terminals) return Unexpected(Error::Malformed);
        if (!in_union[t]) {
          in_union[t] = true;
          into.push_back(t);
        }
      }
    }
    for (std::uint32_t t : into) in_union[t] = false;
    std::sort(into.begin(), into.end());
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion

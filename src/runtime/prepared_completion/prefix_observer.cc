// Prefix observer reading, validation and certification: see
// prefix_observer.h. Certification recomputes the root relation (every state
// with its epsilon closure) and, per transition, the successor relation
// (each reached x stepped by the byte), and requires both to equal the
// stored pairs in the same order.
#include "runtime/prepared_completion/prefix_observer.h"

#include <algorithm>

#include "runtime/prepared_completion/wire_reader.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace {

constexpr std::uint64_t kCertifyPairBudget = 250000000;
constexpr std::size_t kRunBytes = 14;
constexpr std::size_t kTransitionBytes = 5;

void sort_unique(std::vector<StatePair>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

}  // namespace

std::optional<PrefixObserver> PrefixObserver::from_bounded_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kObserverMinBytes || bytes.size() > kObserverMaxBytes) return std::nullopt;
  if (!starts_with_magic(bytes, "GPCI0001")) return std::nullopt;
  WireReader in(bytes.subspan(8));
  const std::uint32_t universe = *in.u32();
  const std::uint32_t state_count = *in.u32();
  const std::uint32_t string_count = *in.u32();
  if (universe == 0 || universe > kObserverMaxUniverse || state_count == 0 || state_count > kObserverMaxStates ||
      string_count > kObserverMaxStrings) {
    return std::nullopt;
  }
  if (in.left() < 4 * std::uint64_t{string_count} + 8 * std::uint64_t{state_count}) return std::nullopt;
  PrefixObserver out;
  out.universe = universe;
  out.strings.reserve(string_count);
  std::uint64_t string_bytes = 0;
  for (std::uint32_t i = 0; i < string_count; ++i) {
    const std::optional<std::uint32_t> len = in.u32();
    if (!len) return std::nullopt;
    string_bytes += *len;
    if (string_bytes > kObserverMaxStringBytes) return std::nullopt;
    const auto text = in.take(*len);
    if (!text) return std::nullopt;
    out.strings.emplace_back(reinterpret_cast<const char*>(text->data()), text->size());
  }
  out.states.resize(state_count);
  std::uint64_t runs = 0;
  std::uint64_t transitions = 0;
  for (ObserverState& state : out.states) {
    const std::optional<std::uint32_t> r = in.u32();
    if (!r) return std::nullopt;
    runs += *r;
    if (runs > kObserverMaxRuns || std::uint64_t{*r} * kRunBytes > in.left()) return std::nullopt;
    state.runs.resize(*r);
    for (ObserverRun& run : state.runs) {
      run.x = *in.u32();
      run.y = *in.u32();
      run.count = *in.u32();
      run.dx = *in.u8();
      run.dy = *in.u8();
    }
    const std::optional<std::uint32_t> t = in.u32();
    if (!t || *t > 256) return std::nullopt;
    transitions += *t;
    if (transitions > kObserverMaxTransitions || std::uint64_t{*t} * kTransitionBytes > in.left()) {
      return std::nullopt;
    }
    state.transitions.resize(*t);
    for (auto& [byte, target] : state.transitions) {
      byte = *in.u8();
      target = *in.u32();
    }
  }
  if (!in.at_end() || !out.validate()) return std::nullopt;
  return out;
}

bool PrefixObserver::validate() const {
  if (universe == 0 || universe > kObserverMaxUniverse || states.empty() || states.size() > kObserverMaxStates ||
      strings.size() > kObserverMaxStrings) {
    return false;
  }
  std::uint64_t string_bytes = 0;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    string_bytes += strings[i].size();
    if (string_bytes > kObserverMaxStringBytes || (i > 0 && !(strings[i - 1] < strings[i]))) return false;
  }
  std::uint64_t runs = 0;
  std::uint64_t transitions = 0;
  for (const ObserverState& state : states) {
    runs += state.runs.size();
    transitions += state.transitions.size();
    if (runs > kObserverMaxRuns || transitions > kObserverMaxTransitions) return false;
    for (std::size_t i = 0; i < state.transitions.size(); ++i) {
      if (state.transitions[i].second >= states.size()) return false;
      if (i > 0 && state.transitions[i - 1].first >= state.transitions[i].first) return false;
    }
    std::uint64_t pair_total = 0;
    std::optional<StatePair> last;
    for (const ObserverRun& run : state.runs) {
      if (run.count == 0 || run.dx > 1 || run.dy > 1 || (run.dx == 0 && run.dy == 0 && run.count != 1)) return false;
      pair_total += run.count;
      if (pair_total > kObserverMaxStatePairs) return false;
      const std::uint64_t end_x = std::uint64_t{run.x} + std::uint64_t{run.dx} * (run.count - 1);
      const std::uint64_t end_y = std::uint64_t{run.y} + std::uint64_t{run.dy} * (run.count - 1);
      if (end_x >= universe || end_y >= universe) return false;
      if (last && !(*last < StatePair{run.x, run.y})) return false;
      last = StatePair{static_cast<std::uint32_t>(end_x), static_cast<std::uint32_t>(end_y)};
    }
  }
  return true;
}

std::vector<StatePair> PrefixObserver::pairs(std::uint32_t state) const {
  std::vector<StatePair> out;
  for (const ObserverRun& run : states[state].runs) {
    for (std::uint32_t i = 0; i < run.count; ++i) out.emplace_back(run.x + i * run.dx, run.y + i * run.dy);
  }
  return out;
}

std::optional<CertifiedPrefixObserver> PrefixObserver::certify(std::shared_ptr<const lexer::Tokenizer> tokenizer) && {
  if (tokenizer == nullptr || !validate() || universe != tokenizer->num_states() ||
      !tokenizer->virtual_residuals().empty()) {
    return std::nullopt;
  }
  const lexer::Tokenizer& tok = *tokenizer;
  std::vector<StatePair> root;
  for (std::uint32_t i = 0; i < universe; ++i) {
    for (std::uint32_t m : tok.singleton_epsilon_closure(i)) {
      if (root.size() >= kObserverMaxStatePairs) return std::nullopt;
      root.emplace_back(m, i);
    }
  }
  sort_unique(root);
  if (root != pairs(0)) return std::nullopt;
  std::uint64_t budget = 0;
  std::vector<StatePair> next;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (states[s].transitions.empty()) continue;
    const std::vector<StatePair> here = pairs(s);
    for (const auto& [byte, target] : states[s].transitions) {
      budget += here.size();
      if (budget > kCertifyPairBudget) return std::nullopt;
      next.clear();
      for (std::size_t g = 0; g < here.size();) {
        std::size_t end = g;
        while (end < here.size() && here[end].first == here[g].first) ++end;
        const std::uint32_t x[1] = {here[g].first};
        for (std::uint32_t n : tok.step_all(x, byte)) {
          if (next.size() + (end - g) > kObserverMaxStatePairs) return std::nullopt;
          for (std::size_t k = g; k < end; ++k) next.emplace_back(n, here[k].second);
        }
        g = end;
      }
      sort_unique(next);
      if (next != pairs(target)) return std::nullopt;
    }
  }
  return CertifiedPrefixObserver{std::move(*this), std::move(tokenizer)};
}

}  // namespace quenlor::compiler::boundary_precomputed_completion

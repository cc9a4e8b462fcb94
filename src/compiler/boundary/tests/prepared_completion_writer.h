// A test-side writer of prepared completion bytes, since the library only
// reads them: the prefix observer of a live tokenizer over covered strings
// (relations computed by stepping the tokenizer, written as greedy runs), the
// completion index over it (its table derived from the certified observer),
// the reset index (every node stepped by all 256 bytes) and the cut wire.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/prepared_completion/completion_index.h"
#include "runtime/prepared_completion/prefix_observer.h"
#include "runtime/prepared_completion/reset_index.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::boundary_precomputed_completion::testing {

using ByteVec = std::vector<std::uint8_t>;

inline void put(ByteVec& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put(ByteVec& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void put_at(ByteVec& out, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Sorted pairs as runs: each run extends while the next pair in sorted order
// continues its row, column or diagonal, so the runs expand in sorted order.
inline std::vector<ObserverRun> runs_of(const std::vector<StatePair>& pairs) {
  std::vector<ObserverRun> out;
  for (std::size_t i = 0; i < pairs.size();) {
    ObserverRun run{pairs[i].first, pairs[i].second, 1, 0, 0};
    if (i + 1 < pairs.size()) {
      const std::uint32_t dx = pairs[i + 1].first - pairs[i].first;
      const std::uint32_t dy = pairs[i + 1].second - pairs[i].second;
      if (dx <= 1 && dy <= 1 && (dx | dy) != 0 && pairs[i + 1].first >= pairs[i].first &&
          (dx == 1 || pairs[i + 1].second > pairs[i].second)) {
        run.dx = static_cast<std::uint8_t>(dx);
        run.dy = static_cast<std::uint8_t>(dy);
        while (i + run.count < pairs.size() && pairs[i + run.count].first == run.x + run.count * run.dx &&
               pairs[i + run.count].second == run.y + run.count * run.dy) {
          ++run.count;
        }
      }
    }
    i += run.count;
    out.push_back(run);
  }
  return out;
}

// The observer of `tokenizer` over `strings` (sorted and made unique here).
inline PrefixObserver build_observer(const lexer::Tokenizer& tokenizer, std::vector<std::string> strings) {
  std::sort(strings.begin(), strings.end());
  strings.erase(std::unique(strings.begin(), strings.end()), strings.end());
  PrefixObserver out;
  out.universe = tokenizer.num_states();
  std::vector<std::vector<StatePair>> relations;
  std::vector<StatePair> root;
  for (std::uint32_t i = 0; i < out.universe; ++i) {
    for (std::uint32_t m : tokenizer.singleton_epsilon_closure(i)) root.emplace_back(m, i);
  }
  std::sort(root.begin(), root.end());
  root.erase(std::unique(root.begin(), root.end()), root.end());
  relations.push_back(root);
  std::vector<std::map<std::uint8_t, std::uint32_t>> children(1);
  for (const std::string& text : strings) {
    std::uint32_t at = 0;
    for (char ch : text) {
      const auto byte = static_cast<std::uint8_t>(ch);
      if (auto it = children[at].find(byte); it != children[at].end()) {
        at = it->second;
        continue;
      }
      std::vector<StatePair> next;
      for (const auto& [x, y] : relations[at]) {
        const std::uint32_t one[1] = {x};
        for (std::uint32_t n : tokenizer.step_all(one, byte)) next.emplace_back(n, y);
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      const auto id = static_cast<std::uint32_t>(relations.size());
      relations.push_back(std::move(next));
      children.emplace_back();
      children[at].emplace(byte, id);
      at = id;
    }
  }
  for (std::size_t s = 0; s < relations.size(); ++s) {
    ObserverState state;
    state.runs = runs_of(relations[s]);
    state.transitions.assign(children[s].begin(), children[s].end());
    out.states.push_back(std::move(state));
  }
  out.strings = std::move(strings);
  return out;
}

inline ByteVec observer_bytes(const PrefixObserver& observer) {
  ByteVec out;
  put(out, "GPCI0001");
  put(out, observer.universe);
  put(out, static_cast<std::uint32_t>(observer.states.size()));
  put(out, static_cast<std::uint32_t>(observer.strings.size()));
  for (const std::string& text : observer.strings) {
    put(out, static_cast<std::uint32_t>(text.size()));
    put(out, text);
  }
  for (const ObserverState& state : observer.states) {
    put(out, static_cast<std::uint32_t>(state.runs.size()));
    for (const ObserverRun& run : state.runs) {
      put(out, run.x);
      put(out, run.y);
      put(out, run.count);
      out.push_back(run.dx);
      out.push_back(run.dy);
    }
    put(out, static_cast<std::uint32_t>(state.transitions.size()));
    for (const auto& [byte, target] : state.transitions) {
      out.push_back(byte);
      put(out, target);
    }
  }
  return out;
}

inline CompletionData derive_data(std::shared_ptr<const lexer::Tokenizer> tokenizer, const PrefixObserver& observer) {
  std::optional<CertifiedPrefixObserver> certified = PrefixObserver(observer).certify(std::move(tokenizer));
  if (!certified) throw std::runtime_error("test observer does not certify");
  Expected<CompletionData, CompletionError> data = CompletionData::derive(*certified);
  if (!data) throw std::runtime_error("test table does not derive");
  return std::move(*data);
}

inline ByteVec completion_bytes(const PrefixObserver& observer, const CompletionData& data) {
  const ByteVec observed = observer_bytes(observer);
  ByteVec out;
  put(out, "GCCI0001");
  put(out, static_cast<std::uint32_t>(observed.size()));
  put(out, static_cast<std::uint32_t>(data.row_of_state.size()));
  put(out, data.width);
  put(out, static_cast<std::uint32_t>(data.row_count()));
  put(out, static_cast<std::uint32_t>(data.observations.size()));
  out.insert(out.end(), observed.begin(), observed.end());
  for (std::uint32_t r : data.row_of_state) put(out, r);
  for (std::uint32_t id : data.cells) put(out, id);
  for (const std::vector<std::uint32_t>& set : data.observations) {
    put(out, static_cast<std::uint32_t>(set.size()));
    for (std::uint32_t t : set) put(out, t);
  }
  return out;
}

inline ByteVec completion_bytes(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                const std::vector<std::string>& strings) {
  const PrefixObserver observer = build_observer(*tokenizer, strings);
  return completion_bytes(observer, derive_data(std::move(tokenizer), observer));
}

struct WrittenResetNode {
  std::vector<std::uint32_t> states;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // (byte, target)
};

// Every node stepped by every byte, in breadth-first order from the root.
inline std::vector<WrittenResetNode> reset_nodes(const lexer::Tokenizer& tokenizer) {
  std::vector<WrittenResetNode> nodes{{reset_index::reset_root(tokenizer), {}}};
  std::map<std::vector<std::uint32_t>, std::uint32_t> index{{nodes[0].states, 0}};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const lexer::StateList stepped = tokenizer.step_all(nodes[i].states, static_cast<std::uint8_t>(byte));
      std::vector<std::uint32_t> next(stepped.begin(), stepped.end());
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      std::uint32_t target = kResetNoNode;
      if (!next.empty()) {
        const auto [it, inserted] = index.try_emplace(next, static_cast<std::uint32_t>(nodes.size()));
        if (inserted) nodes.push_back({next, {}});
        target = it->second;
      }
      nodes[i].edges.emplace_back(byte, target);
    }
  }
  return nodes;
}

inline ByteVec reset_bytes(const lexer::Tokenizer& tokenizer, const std::vector<WrittenResetNode>& nodes) {
  ByteVec out;
  put(out, "QNLRFX01");
  put(out, tokenizer.num_states());
  put(out, tokenizer.num_terminals());
  put(out, static_cast<std::uint32_t>(nodes.size()));
  auto list = [&](const std::vector<std::uint32_t>& ids) {
    put(out, static_cast<std::uint32_t>(ids.size()));
    for (std::uint32_t id : ids) put(out, id);
  };
  for (const WrittenResetNode& node : nodes) {
    list(node.states);
    const auto [matched, future] = reset_index::outputs(tokenizer, node.states);
    list(matched);
    list(future);
    put(out, static_cast<std::uint32_t>(node.edges.size()));
    for (const auto& [byte, target] : node.edges) {
      put(out, byte);
      put(out, target);
    }
  }
  return out;
}

inline ByteVec reset_bytes(const lexer::Tokenizer& tokenizer) { return reset_bytes(tokenizer, reset_nodes(tokenizer)); }

inline ByteVec cut_wire(const ByteVec& completion, const ByteVec& reset) {
  ByteVec out;
  put(out, "GCCX0001");
  put(out, static_cast<std::uint32_t>(completion.size()));
  put(out, static_cast<std::uint32_t>(reset.size()));
  out.insert(out.end(), completion.begin(), completion.end());
  out.insert(out.end(), reset.begin(), reset.end());
  return out;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion::testing

// The shared classify byte sets: closure rows per state (matched, and matched
// or still possible), one scan over every transition dealing it to its byte,
// each byte's distinct targets' rows ORed into per-byte rows, then one
// transposition into per-terminal byte sets.
#include "quenlor/terminal_dwa/classify_bytesets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <string>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

namespace {

// ORs the set's words below `words` into row.
void or_bits(std::span<std::uint64_t> row, const base::BitSet& set) {
  set.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (k < row.size()) row[k] |= w;
  });
}

// Calls visit(t) for every bit t < limit of the row.
template <typename F>
void for_each_bit(std::span<const std::uint64_t> row, std::uint32_t limit, F&& visit) {
  for (std::size_t k = 0; k < row.size(); ++k) {
    for (std::uint64_t w = row[k]; w != 0; w &= w - 1) {
      const std::uint64_t t = k * 64 + static_cast<std::uint64_t>(std::countr_zero(w));
      if (t < limit) visit(static_cast<std::uint32_t>(t));
    }
  }
}

// Per state (rows of `words` words), the terminals matched, and matched or
// still possible, over its closure.
void fill_closure_rows(const lexer::Tokenizer& tokenizer, std::size_t words, std::vector<std::uint64_t>& matched,
                       std::vector<std::uint64_t>& output) {
  const std::uint32_t states = tokenizer.num_states();
  if (words == 0 || states == 0) return;
  const auto row_of = [&](std::vector<std::uint64_t>& rows, std::uint32_t s) {
    return std::span<std::uint64_t>(rows).subspan(static_cast<std::size_t>(s) * words, words);
  };
  const bool epsilon = tokenizer.has_epsilon_transitions();
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures;
  if (epsilon) closures = tokenizer.all_singleton_epsilon_closures();
  for (std::uint32_t s = 0; s < states; ++s) {
    auto visit = [&](std::uint32_t u) {
      or_bits(row_of(matched, s), tokenizer.state_finalizers(u));
      or_bits(row_of(output, s), tokenizer.state_finalizers(u));
      or_bits(row_of(output, s), tokenizer.state_futures(u));
    };
    if (epsilon) {
      for (std::uint32_t u : closures->index(s)) visit(u);
    } else {
      visit(s);
    }
  }
}

// The bytes each terminal below `terminals` can begin with: those whose step
// from the start state reaches a state matching it or still possible.
void add_first_bytes(const lexer::Tokenizer& tokenizer, std::uint32_t terminals, std::vector<base::U8Set>& first) {
  // step_all's set per byte, with the start's closure taken once for all
  // 256 bytes and the targets' list kept between them.
  const lexer::StateList initial = tokenizer.execute_from_state_end_only(std::string_view(), 0);
  const lexer::StateList closed = tokenizer.epsilon_closure_states(initial);
  lexer::StateList targets;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    targets.clear();
    for (std::uint32_t s : closed) {
      if (const std::optional<std::uint32_t> t = tokenizer.step(s, byte)) targets.push_back(*t);
    }
    if (targets.empty()) continue;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (std::uint32_t u : tokenizer.epsilon_closure_states(targets)) {
      auto add = [&](std::uint64_t t) {
        if (t < terminals) first[t].insert(byte);
      };
      for (std::uint64_t t : tokenizer.state_finalizers(u).iter()) add(t);
      for (std::uint64_t t : tokenizer.state_futures(u).iter()) add(t);
    }
  }
}

}  // namespace

std::shared_ptr<const ActiveL2pRouteSetup> RouteSetupCache::find(const Key& key) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<const ActiveL2pRouteSetup> RouteSetupCache::insert(Key key,
                                                                   std::shared_ptr<const ActiveL2pRouteSetup> setup) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return entries_.try_emplace(std::move(key), std::move(setup)).first->second;
}

std::size_t RouteSetupCache::size() const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return entries_.size();
}

std::vector<ReverseByteTransitions> build_reverse_transitions_by_byte(std::span<const ByteTransitions> by_byte,
                                                                      std::uint32_t num_states) {
  std::vector<ReverseByteTransitions> out(by_byte.size());
  // Local target index + 1 per state; reset per byte through the targets list.
  std::vector<std::uint32_t> local(num_states, 0);
  for (std::size_t b = 0; b < by_byte.size(); ++b) {
    const ByteTransitions& list = by_byte[b];
    if (list.empty()) continue;
    ReverseByteTransitions& rev = out[b];
    std::vector<std::uint32_t> counts;
    for (const auto& [source, target] : list) {
      if (local[target] == 0) {
        rev.targets.push_back(target);
        counts.push_back(0);
        local[target] = static_cast<std::uint32_t>(rev.targets.size());
      }
      ++counts[local[target] - 1];
    }
    rev.offsets.assign(rev.targets.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) rev.offsets[i + 1] = rev.offsets[i] + counts[i];
    std::vector<std::uint32_t> cursor(rev.offsets.begin(), rev.offsets.end() - 1);
    rev.sources.resize(list.size());
    for (const auto& [source, target] : list) rev.sources[cursor[local[target] - 1]++] = source;
    for (std::uint32_t target : rev.targets) local[target] = 0;
  }
  return out;
}

bool SharedClassifyBytesets::future_meets(std::uint32_t state, const base::BitSet& set) const {
  if (state >= num_states) return true;
  const std::span<const std::uint64_t> row = future_row(state);
  bool meets = false;
  set.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
    if (k < row.size() && (row[k] & w) != 0) meets = true;
  });
  return meets;
}

SharedClassifyBytesets SharedClassifyBytesets::build(const lexer::Tokenizer& tokenizer, std::uint32_t num_terminals) {
  return build(tokenizer, num_terminals, CoreSettings::read());
}

SharedClassifyBytesets SharedClassifyBytesets::build(const lexer::Tokenizer& tokenizer, std::uint32_t num_terminals,
                                                     const CoreSettings& settings) {
  const bool profile = settings.tokenizer_timing_profile;
  const auto start = std::chrono::steady_clock::now();
  SharedClassifyBytesets out;
  const std::uint32_t S = tokenizer.num_states();
  const std::uint32_t T = num_terminals;
  const std::size_t W = (static_cast<std::size_t>(T) + 63) / 64;
  out.num_terminals = T;
  out.num_states = S;
  out.words_per_terminal_set = W;
  out.terminal_bytes.assign(T, base::U8Set());
  out.terminal_first_bytes.assign(T, base::U8Set());
  out.terminal_last_bytes.assign(T, base::U8Set());
  out.dense_transitions.assign(static_cast<std::size_t>(S) * 256, lexer::NO_TRANSITION);
  out.state_accepts.assign(S, 0);
  out.state_future_words.assign(static_cast<std::size_t>(S) * W, 0);
  out.state_first_future_terminal.assign(S, lexer::NO_TRANSITION);
  const bool output_index = !settings.classify_ti_output_index_disabled;
  std::vector<std::vector<std::uint32_t>> terminal_matching(T);
  std::vector<std::vector<std::uint32_t>> terminal_future(T);
  std::vector<std::vector<std::uint32_t>> state_matched;
  std::vector<std::vector<std::uint32_t>> state_future;
  if (output_index) {
    state_matched.reserve(S);
    state_future.reserve(S);
  }

  // Closure rows: matched, and matched or possible, over each state's closure.
  std::vector<std::uint64_t> closure_matched(static_cast<std::size_t>(S) * W, 0);
  std::vector<std::uint64_t> closure_output(static_cast<std::size_t>(S) * W, 0);
  auto row_of = [&](std::vector<std::uint64_t>& rows, std::uint32_t s) {
    return std::span<std::uint64_t>(rows).subspan(static_cast<std::size_t>(s) * W, W);
  };
  const auto closure_start = std::chrono::steady_clock::now();
  fill_closure_rows(tokenizer, W, closure_matched, closure_output);
  const double closure_ms = classify_ms_since(closure_start);

  // Per byte, W words each, in one block per kind.
  std::vector<std::uint64_t> by_byte_output_words(256 * W, 0);
  std::vector<std::uint64_t> by_byte_matched_words(256 * W, 0);
  const auto by_byte_output = [&](std::size_t b) { return std::span<std::uint64_t>(by_byte_output_words).subspan(b * W, W); };
  const auto by_byte_matched = [&](std::size_t b) {
    return std::span<std::uint64_t>(by_byte_matched_words).subspan(b * W, W);
  };
  std::uint64_t transitions = 0;
  // The scan meets the transitions state by state and deals each to its
  // byte's list, sized by a counting pass first: reading the rows twice is
  // cheaper than keeping every transition in one more list.
  std::array<std::uint32_t, 256> per_byte{};
  for (std::uint32_t s = 0; s < S; ++s) {
    tokenizer.transitions_from(s).for_each_remaining([&](std::uint8_t b, std::uint32_t) { ++per_byte[b]; });
  }
  for (std::size_t b = 0; b < 256; ++b) out.transitions_by_byte[b].reserve(per_byte[b]);
  for (std::uint32_t s = 0; s < S; ++s) {
    const std::span<const std::uint64_t> matched = row_of(closure_matched, s);
    std::vector<std::uint32_t> matched_list;
    for_each_bit(matched, T, [&](std::uint32_t t) {
      terminal_matching[t].push_back(s);
      if (output_index) matched_list.push_back(t);
    });
    if (output_index) state_matched.push_back(std::move(matched_list));
    out.state_accepts[s] = std::any_of(matched.begin(), matched.end(), [](std::uint64_t w) { return w != 0; });
    const std::span<std::uint64_t> future = row_of(out.state_future_words, s);
    or_bits(future, tokenizer.state_futures(s));
    if (output_index) {
      std::vector<std::uint32_t> future_list;
      for_each_bit(future, T, [&](std::uint32_t t) {
        terminal_future[t].push_back(s);
        future_list.push_back(t);
      });
      state_future.push_back(std::move(future_list));
    }
    for (std::size_t k = 0; k < W; ++k) {
      if (future[k] != 0) {
        out.state_first_future_terminal[s] = static_cast<std::uint32_t>(k * 64 + std::countr_zero(future[k]));
        break;
      }
    }
    tokenizer.transitions_from(s).for_each_remaining([&](std::uint8_t b, std::uint32_t target) {
      ++transitions;
      out.transitions_by_byte[b].emplace_back(s, target);
      if (target >= S) {
        // A virtual runtime's state answers for itself.
        or_bits(by_byte_output(b), tokenizer.state_finalizers(target));
        or_bits(by_byte_output(b), tokenizer.state_futures(target));
        or_bits(by_byte_matched(b), tokenizer.state_finalizers(target));
      }
    });
  }
  // Byte by byte, sources ascending: the dense rows are written in order,
  // and a byte's rows take each physical target's rows once (most
  // transitions on a byte share a few targets; ORing a row again changes
  // nothing).
  std::vector<std::uint16_t> seen_on(S, 0);  // byte + 1 that last took the state's rows
  for (std::size_t b = 0; b < 256; ++b) {
    const auto stamp = static_cast<std::uint16_t>(b + 1);
    std::uint32_t* const dense_row = out.dense_transitions.data() + b * S;
    std::uint64_t* const output_row = by_byte_output(b).data();
    std::uint64_t* const matched_row = by_byte_matched(b).data();
    for (const auto& [source, target] : out.transitions_by_byte[b]) {
      dense_row[source] = target;
      if (target >= S || seen_on[target] == stamp) continue;
      seen_on[target] = stamp;
      const std::uint64_t* const output = closure_output.data() + static_cast<std::size_t>(target) * W;
      const std::uint64_t* const target_matched = closure_matched.data() + static_cast<std::size_t>(target) * W;
      for (std::size_t k = 0; k < W; ++k) {
        output_row[k] |= output[k];
        matched_row[k] |= target_matched[k];
      }
    }
  }
  using Lists = std::vector<std::vector<std::uint32_t>>;
  out.terminal_matching_states = std::make_shared<const Lists>(std::move(terminal_matching));
  out.terminal_future_states = std::make_shared<const Lists>(std::move(terminal_future));
  out.state_matched_terminal_lists = std::make_shared<const Lists>(std::move(state_matched));
  out.state_future_terminal_lists = std::make_shared<const Lists>(std::move(state_future));
  if (!tokenizer.has_epsilon_transitions()) {
    out.reverse_transitions_by_byte = build_reverse_transitions_by_byte(out.transitions_by_byte, S);
  }
  const double scan_ms = classify_ms_since(start);

  for (std::uint32_t b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    for_each_bit(by_byte_output(b), T, [&](std::uint32_t t) { out.terminal_bytes[t].insert(byte); });
    for_each_bit(by_byte_matched(b), T, [&](std::uint32_t t) { out.terminal_last_bytes[t].insert(byte); });
  }
  // The transitions inside a virtual runtime are never scanned: its
  // terminal's sets take the terminal's whole byte support, so that no byte
  // it can read, begin or end with is missed.
  for (const lexer::VirtualTokenizerRuntimeMetadata& runtime : tokenizer.virtual_runtime_metadata()) {
    if (runtime.terminal >= T) continue;
    const base::U8Set support = tokenizer.terminal_byte_support(runtime.terminal).value_or(base::U8Set::all());
    out.terminal_bytes[runtime.terminal].union_with(support);
    out.terminal_first_bytes[runtime.terminal].union_with(support);
    out.terminal_last_bytes[runtime.terminal].union_with(support);
  }
  if (S > 0) add_first_bytes(tokenizer, T, out.terminal_first_bytes);
  const double total_ms = classify_ms_since(start);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][classify_bytesets] terminals=%u states=%u transitions=%llu "
                 "words_per_terminal_set=%zu closure_output_ms=%.3f scan_ms=%.3f transpose_and_first_ms=%.3f "
                 "total_ms=%.3f\n",
                 T, S, static_cast<unsigned long long>(transitions), W, closure_ms, scan_ms, total_ms - scan_ms,
                 total_ms);
  }
  return out;
}

const SharedClassifyBytesets& shared_classify_bytesets(const SharedClassifyCell& cell, const lexer::Tokenizer& tokenizer,
                                                       std::uint32_t num_terminals) {
  const SharedClassifyBytesets& value =
      cell.get_or_init([&] { return SharedClassifyBytesets::build(tokenizer, num_terminals); });
  if (value.num_terminals != num_terminals || value.num_states != tokenizer.num_states()) {
    fail_internal_invariant("shared classify byte sets were built for " + std::to_string(value.num_terminals) +
                            " terminals and " + std::to_string(value.num_states) + " states, not " +
                            std::to_string(num_terminals) + " and " + std::to_string(tokenizer.num_states()));
  }
  return value;
}

void prewarm_shared_classify_cache(const lexer::Tokenizer& tokenizer, std::uint32_t num_terminals,
                                   const SharedClassifyCell& cell, const CoreSettings& settings) {
  cell.get_or_init([&] { return SharedClassifyBytesets::build(tokenizer, num_terminals, settings); });
  shared_classify_bytesets(cell, tokenizer, num_terminals);
}

}  // namespace quenlor::terminal_dwa

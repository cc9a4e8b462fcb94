// The compact tokenizer artifact; see compact_artifact.h.
//
// Record, in order: T, S, the T group byte sets, then four (offsets, list)
// pairs over the DFA's states: transitions (offsets, bytes, targets),
// epsilon targets, finalizers, futures; then the segment records.
#include "quenlor/lexer/tokenizer/compact_artifact.h"

#include <limits>
#include <tuple>

#include "quenlor/lexer/tokenizer/packed_artifact.h"
#include "quenlor/lexer/tokenizer/segment_record.h"

namespace quenlor::lexer::compact_artifact_serde {
namespace {

// The record's per-state lists, built once for the writer and the sizer.
struct Lists {
  std::vector<std::uint32_t> trans_offsets{0}, targets, eps_offsets{0}, eps, fin_offsets{0}, fin, fut_offsets{0}, fut;
  std::vector<std::uint8_t> bytes;
};

Expected<Lists, std::string> lists_of(const Tokenizer& tokenizer) {
  const DFA& dfa = tokenizer.dfa();
  if (dfa.num_states() > std::numeric_limits<std::uint32_t>::max()) {
    return Unexpected(std::string("compact tokenizer state count exceeds u32"));
  }
  Lists l;
  for (const DFAState& state : dfa.states()) {
    for (const CharTransition& t : state.transitions) {
      l.bytes.push_back(t.byte);
      l.targets.push_back(t.target);
    }
    auto a = offset_u32(l.bytes.size(), "tokenizer transition");
    if (!a) return Unexpected(std::move(a.error()));
    l.trans_offsets.push_back(*a);
    l.eps.insert(l.eps.end(), state.epsilon_targets.begin(), state.epsilon_targets.end());
    auto e = offset_u32(l.eps.size(), "tokenizer epsilon transition");
    if (!e) return Unexpected(std::move(e.error()));
    l.eps_offsets.push_back(*e);
    for (std::uint64_t t : state.finalizers.iter()) l.fin.push_back(static_cast<std::uint32_t>(t));
    auto f = offset_u32(l.fin.size(), "tokenizer finalizer");
    if (!f) return Unexpected(std::move(f.error()));
    l.fin_offsets.push_back(*f);
    for (std::uint64_t t : state.possible_future_group_ids.iter()) l.fut.push_back(static_cast<std::uint32_t>(t));
    auto u = offset_u32(l.fut.size(), "tokenizer future");
    if (!u) return Unexpected(std::move(u.error()));
    l.fut_offsets.push_back(*u);
  }
  return l;
}

}  // namespace

Expected<bool, std::string> serialize(const Tokenizer& tokenizer, std::vector<std::uint8_t>& out) {
  auto lists = lists_of(tokenizer);
  if (!lists) return Unexpected(std::move(lists.error()));
  const DFA& dfa = tokenizer.dfa();
  base::RecordWriter w(out);
  w.u32(tokenizer.num_terminals());
  w.u32(static_cast<std::uint32_t>(dfa.num_states()));
  base::U8Set::write_records(dfa.group_id_to_u8set(), w);
  w.u32s(lists->trans_offsets);
  w.u8s(lists->bytes);
  for (const auto* list : {&lists->targets, &lists->eps_offsets, &lists->eps, &lists->fin_offsets, &lists->fin,
                           &lists->fut_offsets, &lists->fut}) {
    w.u32s(*list);
  }
  write_compressed_segment_list(tokenizer.compressed_transition_segments(), w);
  return true;
}

Expected<std::size_t, std::string> serialized_size(const Tokenizer& tokenizer) {
  auto lists = lists_of(tokenizer);
  if (!lists) return Unexpected(std::move(lists.error()));
  std::size_t n = 8 + 8 + 32 * tokenizer.dfa().num_groups() + 8 + lists->bytes.size();
  for (const auto* list : {&lists->trans_offsets, &lists->targets, &lists->eps_offsets, &lists->eps,
                           &lists->fin_offsets, &lists->fin, &lists->fut_offsets, &lists->fut}) {
    n += 8 + 4 * list->size();
  }
  return n + compressed_segment_list_size(tokenizer.compressed_transition_segments());
}

Expected<Tokenizer, std::string> deserialize(base::RecordReader& in) {
  auto head = read_tokenizer_record_head(in);
  if (!head) return Unexpected(std::move(head.error()));
  const std::uint32_t t = head->terminals, s = head->states;
  auto trans_offsets = in.u32s();
  if (!trans_offsets) return Unexpected(std::move(trans_offsets.error()));
  auto read_bytes = in.u8s();
  if (!read_bytes) return Unexpected(std::move(read_bytes.error()));
  const std::vector<std::uint8_t> bytes = std::move(*read_bytes);
  std::vector<std::uint32_t> lists[7];  // targets, then three (offsets, items) pairs
  for (auto& list : lists) {
    auto read = in.u32s();
    if (!read) return Unexpected(std::move(read.error()));
    list = std::move(*read);
  }
  auto segments = read_compressed_segment_list(in);
  if (!segments) return Unexpected(std::move(segments.error()));
  const auto& [targets, eps_offsets, eps, fin_offsets, fin, fut_offsets, fut] =
      std::tie(lists[0], lists[1], lists[2], lists[3], lists[4], lists[5], lists[6]);

  if (auto ok = check_group_count(*head, "compact tokenizer"); !ok) return Unexpected(std::move(ok.error()));
  if (bytes.size() != targets.size()) return Unexpected(std::string("compact tokenizer transition byte/target lengths differ"));
  struct Cut {
    const std::vector<std::uint32_t>* offsets;
    std::uint64_t end;
    const char* label;
  };
  for (const Cut& c : {Cut{&*trans_offsets, bytes.size(), "transition"}, Cut{&eps_offsets, eps.size(), "epsilon"},
                       Cut{&fin_offsets, fin.size(), "finalizer"}, Cut{&fut_offsets, fut.size(), "future"}}) {
    if (auto ok = validate_offsets(*c.offsets, s, c.end, c.label); !ok) return Unexpected(std::move(ok.error()));
  }
  for (const auto* list : {&targets, &eps}) {
    for (std::uint32_t v : *list) {
      if (v >= s) {
        return Unexpected("compact tokenizer transition target " + std::to_string(v) + " is out of range for " +
                          std::to_string(s) + " states");
      }
    }
  }
  for (const auto* list : {&fin, &fut}) {
    for (std::uint32_t v : *list) {
      if (v >= t) {
        return Unexpected("compact tokenizer terminal " + std::to_string(v) + " is out of range for " +
                          std::to_string(t) + " terminals");
      }
    }
  }
  if (auto ranges = validate_segment_ranges(*segments, s); !ranges) return Unexpected(std::move(ranges.error()));
  // Stepping binary-searches each row: its bytes must ascend.
  for (std::uint32_t k = 0; k < s; ++k) {
    for (std::uint32_t i = (*trans_offsets)[k] + 1; i < (*trans_offsets)[k + 1]; ++i) {
      if (bytes[i - 1] >= bytes[i]) return Unexpected(std::string("compact tokenizer transition bytes are not ascending"));
    }
  }
  if (auto rows = validate_segment_rows(*segments); !rows) return Unexpected(std::move(rows.error()));
  DFA dfa = DFA::new_from_sparse_metadata(std::move(head->groups), eps_offsets, eps, fin_offsets, fin, fut_offsets, fut);
  for (std::uint32_t k = 0; k < s; ++k) {
    const std::uint32_t a = (*trans_offsets)[k], b = (*trans_offsets)[k + 1];
    if (a == b) continue;
    std::vector<CharTransition> row;
    row.reserve(b - a);
    for (std::uint32_t i = a; i < b; ++i) row.push_back({bytes[i], targets[i]});
    dfa.set_transitions_from_sorted_entries(k, std::move(row));
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), t, nullptr, std::move(*segments));
}

}  // namespace quenlor::lexer::compact_artifact_serde

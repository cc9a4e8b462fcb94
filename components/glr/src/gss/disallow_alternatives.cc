// Alternative records of the parser's accumulator: minimal sets of records
// in canonical order. Merges are small (one or two records in practice), so
// minimisation is a pairwise subset test.
#include "quenlor/glr/gss/disallow_alternatives.h"

#include <algorithm>
#include <string>

#include "gss/hash_mix.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

// Sorts, drops repeats and every record that holds another.
void minimise(std::vector<TerminalsDisallowed>& records) {
  std::sort(records.begin(), records.end(), record_less);
  records.erase(std::unique(records.begin(), records.end()), records.end());
  if (records.size() < 2) return;
  // A record can only hold records with fewer pairs; checking against the
  // smaller ones kept so far suffices.
  std::vector<std::size_t> by_size(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return records[a].pairs().size() < records[b].pairs().size();
  });
  std::vector<bool> keep(records.size(), false);
  std::vector<std::size_t> kept;
  for (const std::size_t i : by_size) {
    const bool covered = std::any_of(kept.begin(), kept.end(),
                                     [&](std::size_t k) { return records[k].is_subset_of(records[i]); });
    if (covered) continue;
    keep[i] = true;
    kept.push_back(i);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (keep[i]) records[out++] = std::move(records[i]);
  }
  records.resize(out);
}

}  // namespace

bool record_less(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  const auto pa = a.pairs();
  const auto pb = b.pairs();
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

DisallowAlternatives DisallowAlternatives::from_records(std::vector<TerminalsDisallowed> records) {
  QUENLOR_INVARIANT(!records.empty(), "a stack's accumulator needs at least one record");
  minimise(records);
  if (records.size() > max_accumulator_alternatives()) {
    fail_compilation_resource_limit("a parser stack carries " + std::to_string(records.size()) +
                                    " alternative disallowed-terminal records, over "
                                    "QUENLOR_GLR_MAX_ACCUMULATOR_ALTERNATIVES=" +
                                    std::to_string(max_accumulator_alternatives()),
                                    {"QUENLOR_GLR_MAX_ACCUMULATOR_ALTERNATIVES"});
  }
  DisallowAlternatives out;
  out.records_.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  return out;
}

bool DisallowAlternatives::subsumes(const DisallowAlternatives& other) const {
  return std::all_of(other.records_.begin(), other.records_.end(), [&](const TerminalsDisallowed& o) {
    return std::any_of(records_.begin(), records_.end(),
                       [&](const TerminalsDisallowed& mine) { return mine.is_subset_of(o); });
  });
}

DisallowAlternatives DisallowAlternatives::merge(const DisallowAlternatives& other) const {
  if (subsumes(other)) return *this;
  if (other.subsumes(*this)) return other;
  std::vector<TerminalsDisallowed> all(records_.begin(), records_.end());
  all.insert(all.end(), other.records_.begin(), other.records_.end());
  return from_records(std::move(all));
}

std::size_t DisallowAlternatives::hash() const {
  if (records_.size() == 1) return records_[0].hash();
  std::uint64_t h = records_.size();
  for (const TerminalsDisallowed& record : records_) h = hash_mix(h, record.hash());
  return h;
}

}  // namespace quenlor::glr

// The NWA state table: dense, or pages allocated on first write.
#include "quenlor/weighted_automata/nwa_states.h"

namespace quenlor::weighted_automata {

namespace {

bool is_empty_state(const NWAState& s) { return !s.final_weight && s.transitions.empty() && s.epsilons.empty(); }

}  // namespace

const NWAState& NwaStates::empty_state() {
  static const NWAState kEmpty;
  return kEmpty;
}

NwaStates::NwaStates(const NwaStates& other)
    : dense_(other.dense_), pages_(other.pages_.size(), nullptr), size_(other.size_), paged_(other.paged_) {
  for (std::size_t k = 0; k < pages_.size(); ++k) {
    if (other.pages_[k] == nullptr) continue;
    pages_[k] = new NWAState[kPageStates];
    for (std::size_t j = 0; j < kPageStates; ++j) pages_[k][j] = other.pages_[k][j];
  }
}

NwaStates& NwaStates::operator=(const NwaStates& other) {
  if (this != &other) {
    NwaStates copy(other);
    swap(copy);
  }
  return *this;
}

NwaStates& NwaStates::operator=(NwaStates&& other) noexcept {
  if (this != &other) {
    release();
    swap(other);
  }
  return *this;
}

std::size_t NwaStates::allocated_pages() const {
  if (!paged_) return (size_ + kPageStates - 1) >> kPageBits;
  std::size_t n = 0;
  for (const NWAState* p : pages_) n += p != nullptr;
  return n;
}

NWAState* NwaStates::page(std::size_t k) {
  std::atomic_ref<NWAState*> slot(pages_[k]);
  NWAState* p = slot.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  auto fresh = std::make_unique<NWAState[]>(kPageStates);
  if (slot.compare_exchange_strong(p, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh.release();
  }
  return p;  // another thread published it first
}

void NwaStates::resize(std::size_t n) {
  if (!paged_) {
    dense_.resize(n);
    size_ = n;
    return;
  }
  const std::size_t pages = (n + kPageStates - 1) >> kPageBits;
  for (std::size_t k = pages; k < pages_.size(); ++k) delete[] pages_[k];
  pages_.resize(pages, nullptr);
  // The dropped tail of a kept page goes back to empty states.
  if (n < size_ && (n & (kPageStates - 1)) != 0 && pages_.back() != nullptr) {
    for (std::size_t j = n & (kPageStates - 1); j < kPageStates; ++j) pages_.back()[j] = NWAState{};
  }
  size_ = n;
}

void NwaStates::resize_unwritten(std::size_t n) {
  if (n <= size_) {
    resize(n);
    return;
  }
  if (!paged_) {
    std::vector<NWAState> dense = std::move(dense_);
    dense_ = {};
    paged_ = true;
    size_ = 0;
    resize(dense.size());
    for (std::size_t i = 0; i < dense.size(); ++i) {
      if (!is_empty_state(dense[i])) (*this)[i] = std::move(dense[i]);
    }
  }
  resize(n);
}

void NwaStates::reserve(std::size_t n) {
  if (paged_) {
    pages_.reserve((n + kPageStates - 1) >> kPageBits);
  } else {
    dense_.reserve(n);
  }
}

void NwaStates::emplace_back() {
  if (paged_) {
    resize(size_ + 1);
  } else {
    dense_.emplace_back();
    ++size_;
  }
}

void NwaStates::push_back(NWAState state) {
  if (!paged_) {
    dense_.push_back(std::move(state));
    ++size_;
    return;
  }
  resize(size_ + 1);
  if (!is_empty_state(state)) back() = std::move(state);
}

std::vector<NWAState> NwaStates::into_vector() && {
  if (!paged_) {
    std::vector<NWAState> out = std::move(dense_);
    release();
    return out;
  }
  std::vector<NWAState> out(size_);
  for (std::size_t k = 0; k < pages_.size(); ++k) {
    if (pages_[k] == nullptr) continue;
    const std::size_t first = k << kPageBits;
    for (std::size_t j = 0; j < kPageStates && first + j < size_; ++j) out[first + j] = std::move(pages_[k][j]);
  }
  release();
  return out;
}

void NwaStates::release() {
  dense_ = {};
  for (NWAState* p : pages_) delete[] p;
  pages_ = {};
  size_ = 0;
  paged_ = false;
}

}  // namespace quenlor::weighted_automata

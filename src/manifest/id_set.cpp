/*
 * Stores row ids as bits in lazily allocated pages of 32,768 ids: the page is id >> 15, the word
 * is (id mod 32768) / 64 and the bit is id mod 64.
 */
#include "manifest/id_set.h"

namespace tarvel::manifest {

bool IdSet::Insert(int64_t id) {
  if (id < 1) return false;
  const uint64_t n = static_cast<uint64_t>(id);
  const size_t page = n >> kPageShift;
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (!pages_[page]) pages_[page] = std::make_unique<Page>();
  // For id 32,769: page 1, offset 1, word 0, bit 1.
  uint64_t& word = (*pages_[page])[(n & ((uint64_t{1} << kPageShift) - 1)) / 64];
  const uint64_t bit = uint64_t{1} << (n % 64);
  if (word & bit) return false;
  word |= bit;
  ++size_;
  return true;
}

bool IdSet::Contains(int64_t id) const {
  if (id < 1) return false;
  const uint64_t n = static_cast<uint64_t>(id);
  const size_t page = n >> kPageShift;
  if (page >= pages_.size() || !pages_[page]) return false;
  const uint64_t word = (*pages_[page])[(n & ((uint64_t{1} << kPageShift) - 1)) / 64];
  return (word >> (n % 64)) & 1;
}

}  // namespace tarvel::manifest

#ifndef TARVEL_MANIFEST_ID_SET_H_
#define TARVEL_MANIFEST_ID_SET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvel::manifest {

// A set of row ids as a bitmap, in pages made only where ids fall. Row ids
// are SQLite rowids, close to dense, so a million of them take about
// 128 KiB where a hash set would take tens of MiB; ids far apart cost a page
// each instead of a bitmap up to the largest. Ids below 1 are never held.
class IdSet {
 public:
  // Adds `id`; false when it was already there or is below 1.
  bool Insert(int64_t id);
  bool Contains(int64_t id) const;
  size_t size() const { return size_; }

 private:
  static constexpr int kPageShift = 15;  // ids per page: 32,768 (4 KiB)
  using Page = std::array<uint64_t, (size_t{1} << kPageShift) / 64>;
  std::vector<std::unique_ptr<Page>> pages_;
  size_t size_ = 0;
};

}  // namespace tarvel::manifest

#endif  // TARVEL_MANIFEST_ID_SET_H_

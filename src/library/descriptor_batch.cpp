/*
 * Collects owned descriptors and closes them in sorted runs of consecutive numbers.
 */
#include "library/descriptor_batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace orvel::library {

// A limit of 0 acts as 1.
DescriptorBatch::DescriptorBatch(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) { open_.reserve(limit_); }

DescriptorBatch::~DescriptorBatch() { close_all(); }

void DescriptorBatch::close_later(platform::FileDescriptor file) {
  if (!file) return;
  // Released, so the FileDescriptor does not close it a second time.
  open_.push_back(file.release());
  if (open_.size() >= limit_) close_all();
}

void DescriptorBatch::close_all() {
  // Sorting exposes the runs: {7, 5, 6, 9} becomes {5, 6, 7, 9}, closed as close_range(5, 7) and
  // then close(9).
  std::ranges::sort(open_);
  // Shared by every batch and every thread; after one ENOSYS, close_range is not tried again.
  static std::atomic<bool> close_range_missing = false;  // kernels before 5.9
  for (std::size_t first = 0; first < open_.size();) {
    std::size_t last = first;
    while (last + 1 < open_.size() && open_[last + 1] == open_[last] + 1) ++last;
    const auto low = static_cast<unsigned>(open_[first]);
    const auto high = static_cast<unsigned>(open_[last]);
    bool closed = false;
    if (first != last && !close_range_missing) {
      closed = ::close_range(low, high, 0) == 0;
      if (!closed && errno == ENOSYS) close_range_missing = true;
    }
    // Used for a lone descriptor, and when close_range fails.
    if (!closed)
      for (std::size_t i = first; i <= last; ++i) ::close(open_[i]);
    first = last + 1;
  }
  open_.clear();
}

}  // namespace orvel::library

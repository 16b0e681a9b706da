#pragma once

#include "platform/regular_file.h"

#include <cstddef>
#include <vector>

namespace orvel::library {

// Descriptors closed together rather than one system call each: runs of consecutive numbers go
// in one close_range call. Only descriptors handed in are ever closed, so another thread's
// descriptor between two of ours is left alone. At most `limit` stay open at a time.
class DescriptorBatch {
 public:
  explicit DescriptorBatch(std::size_t limit = 64);
  DescriptorBatch(const DescriptorBatch&) = delete;
  DescriptorBatch& operator=(const DescriptorBatch&) = delete;
  ~DescriptorBatch();

  void close_later(platform::FileDescriptor file);
  void close_all();

 private:
  std::size_t limit_;
  std::vector<int> open_;
};

}  // namespace orvel::library

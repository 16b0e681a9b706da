#include "core/allocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

namespace orvel::core {
namespace {

std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

void* touched(std::size_t bytes) {
  auto* block = static_cast<volatile char*>(std::malloc(bytes));
  block[0] = 1;
  block[bytes - 1] = 1;
  return const_cast<char*>(block);
}

// A device change frees one stream's byte queue and reserves its successor's. Once a larger block
// has been freed, the successor must still be a mapping of its own, which goes back to the system
// when freed, not a block carved from an arena that keeps it resident.
TEST(Allocator, a_large_block_is_its_own_mapping_after_a_larger_one_was_freed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator places blocks its own way";
#endif
  give_large_blocks_back_when_freed();
  std::free(touched(4 << 20));
  const std::size_t before = mapped_bytes();
  void* queue = touched(600 << 10);
  EXPECT_GE(mapped_bytes() - before, std::size_t{600} << 10);
  std::free(queue);
  EXPECT_EQ(mapped_bytes(), before);
}

}  // namespace
}  // namespace orvel::core

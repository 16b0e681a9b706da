#include "core/allocator.h"

#include <malloc.h>

namespace orvel::core {

void give_large_blocks_back_when_freed() {
  // Setting the threshold at all (here to glibc's default) stops its adjustment.
  constexpr int kOwnMappingBytes = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

}  // namespace orvel::core

// How the process's allocator gives memory back to the system.
#pragma once

namespace orvel::core {

// Blocks of 128 KiB and more (a capture stream's byte queue, a stream's backlog of samples) get a
// mapping of their own and go back to the system as soon as they are freed. glibc otherwise raises
// that threshold to the size of the largest block freed so far (and its trim threshold to twice
// that), after which every device change during a recording leaves its blocks resident in the
// arenas as free memory: megabytes over a long recording with devices coming and going.
// Called at start-up, before any other thread.
void give_large_blocks_back_when_freed();

}  // namespace orvel::core

// libpulse checks for a fork on every call by asking for the process id, and the C library no
// longer caches it: each libpulse call costs a system call, four per capture fragment of every
// stream. This module answers getpid() from a cache instead, refreshed in the child of a fork.
#pragma once

namespace orvel::audio::backend {

// Fills the cache; getpid() asks the kernel until then. Called before the first connection.
void cache_process_id();

}  // namespace orvel::audio::backend

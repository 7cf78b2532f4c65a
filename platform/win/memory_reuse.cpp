#include "platform/memory_reuse.h"

namespace platform::memory {

// The Windows heap (the low-fragmentation heap) keeps freed blocks for reuse
// on its own: nothing to set.
void KeepFreedBlocks(std::size_t, std::size_t) {}

}  // namespace platform::memory

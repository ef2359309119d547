// Linux form of the large-block policy: a fixed glibc mmap threshold.
#include "standin/large_blocks.hpp"

#include <malloc.h>

namespace standin {

bool return_large_blocks_when_freed() {
    // Setting the threshold also turns off glibc's raising of it (and of the trim threshold).
    return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
}

}  // namespace standin

// How the C library's allocator treats large blocks. What callers rely on, on every platform:
// once `return_large_blocks_when_freed()` has been called, a freed block of at least
// kLargeBlockBytes goes back to the system at once, so a burst of large buffers (answers
// waiting for slow peers) leaves no resident memory behind when it is over. Linux fixes
// glibc's mmap threshold with mallopt: glibc would otherwise raise it after the first large
// mapped block is freed (up to 32 MiB), serve later large blocks from its heap and keep their
// pages when they are freed. macOS's allocator already hands large blocks back to the system
// when they are freed, so its form has nothing to set.
#pragma once

#include <cstddef>

namespace standin {

// Blocks from this size up are mapped on their own: glibc's own starting threshold, small
// enough that every buffer of a large message is one.
inline constexpr std::size_t kLargeBlockBytes = 128 * 1024;

// Sets the policy for the whole process; called once at start-up, before the first large block.
// False when the allocator refused it.
bool return_large_blocks_when_freed();

}  // namespace standin

// The large-block policy: once it is set, a freed large block has no page left resident, also
// after a larger block was freed first (which is what makes glibc keep later ones otherwise).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "standin/large_blocks.hpp"

namespace {

// The sanitizers serve malloc from allocators of their own, which keep freed blocks on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Keeps the compiler from dropping a block it could prove unused.
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// A block of `bytes` with every page written, so that all of it is resident.
void* touched_block(std::size_t bytes) {
    void* p = std::malloc(bytes);
    if (p != nullptr) std::memset(p, 0x5a, bytes);
    keep(p);
    return p;
}

// The pages wholly inside a block, kept as addresses so that they can be looked at after the
// block is freed.
struct PageRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

PageRange pages_of(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return {(at + page - 1) / page * page, (at + bytes) / page * page};
}

// The pages of the range that are resident now. A range that is no longer mapped has none.
std::size_t resident_pages(PageRange range) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (range.end <= range.begin) return 0;
    std::vector<unsigned char> vec((range.end - range.begin) / page);
    if (::mincore(reinterpret_cast<void*>(range.begin), range.end - range.begin,
                  vec.data()) != 0) {
        EXPECT_EQ(errno, ENOMEM) << std::strerror(errno);
        return 0;
    }
    std::size_t n = 0;
    for (unsigned char v : vec) n += v & 1u;
    return n;
}

TEST(LargeBlocks, FreedLargeBlocksLeaveNoResidentPage) {
    // The sanitizer's allocator also refuses the policy.
    if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator, not the C library's, serves this build";
    ASSERT_TRUE(standin::return_large_blocks_when_freed());

    struct Case {
        const char* what;
        std::size_t warm_up;  // a block allocated and freed first, 0 for none
        std::size_t bytes;
    };
    const Case cases[] = {
        {"the smallest large block", 0, standin::kLargeBlockBytes},
        // glibc raises its threshold to the size of a freed mapped block of up to 32 MiB.
        {"16 MiB after a block of 24 MiB", 24u << 20, 16u << 20},
        {"4 MiB after a block of 8 MiB", 8u << 20, 4u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.warm_up != 0) std::free(touched_block(c.warm_up));
        void* block = touched_block(c.bytes);
        ASSERT_NE(block, nullptr);
        const PageRange pages = pages_of(block, c.bytes);
        ASSERT_GT(resident_pages(pages), 0u) << "the block was never resident";
        std::free(block);
        EXPECT_EQ(resident_pages(pages), 0u) << "the allocator kept the freed block's pages";
    }
}

}  // namespace

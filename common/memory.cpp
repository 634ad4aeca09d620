#include "common/memory.hpp"

#include <cstdint>
#include <cstdlib>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace pelmora {

namespace {

// Asks for huge pages over the first part of the heap, where the pictures will lie: a picture
// then faults in a few pages instead of a thousand. The block is taken from the heap's top
// (never mapped on its own) and given back at once; its pages are not touched, so it costs
// no memory, and freeing it leaves the heap as long (the trim threshold is larger).
void heap_in_huge_pages() {
#if defined(MADV_HUGEPAGE) && defined(M_MMAP_MAX)
    constexpr size_t size = size_t(768) << 20, huge = size_t(2) << 20;
    mallopt(M_MMAP_MAX, 0);
    void* block = std::malloc(size);
    mallopt(M_MMAP_MAX, 65536);
    if (!block) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(block);
#endif
}

}  // namespace

void keep_freed_blocks() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
#if defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 1);
#endif
    heap_in_huge_pages();
}

void hand_back_freed_blocks() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

}  // namespace pelmora

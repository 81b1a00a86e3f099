/*
 * Populates a buffer's whole pages in one Linux call; elsewhere it is a no-op.
 */
#include "platform/memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orvelle {

void prefault_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // Start rounds up and end rounds down, so partial pages are skipped: with 4096-byte pages,
    // data 100 and size 5000 give start = end = 4096, and no call is made.
    const auto start = (std::uintptr_t(data) + page - 1) & ~(page - 1);
    const auto end = (std::uintptr_t(data) + std::uintptr_t(size)) & ~(page - 1);
    if (end > start) {
        // An older kernel refuses.
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
#endif
}

}  // namespace orvelle

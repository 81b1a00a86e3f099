#pragma once

#include <cstddef>

namespace orvelle {

// Maps in the whole pages of `size` bytes at `data` in one call, where the
// system can, instead of one page fault per page on first write. Best effort:
// where the system cannot, or refuses, the pages fault in as before.
void prefault_pages(void* data, std::size_t size);

}  // namespace orvelle

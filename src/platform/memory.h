#pragma once

#include <cstddef>

namespace orvelle {

// One call instead of one page fault per page on first write. Best effort.
void prefault_pages(void* data, std::size_t size);

}  // namespace orvelle

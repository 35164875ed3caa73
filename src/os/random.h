#pragma once

#include <cstddef>

namespace os {

// Fills `size` bytes from the system's random source; false when it could not.
bool randomBytes(void *out, std::size_t size);

} // namespace os

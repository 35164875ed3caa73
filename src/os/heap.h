#pragma once

namespace os {

// Gives the allocator's unused free memory back to the system (after a burst of work).
void releaseFreeHeap();

} // namespace os

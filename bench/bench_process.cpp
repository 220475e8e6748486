// Linked into every benchmark program: the process's heap is set as the
// programs set theirs first thing in `main` (the packet paths' buffers stay
// in the heap), before any benchmark or thread starts, so that what is
// measured allocates as it does in the programs.
#include "platform/memory/heap_settings.hpp"

namespace {

const bool kHeapSet = korvane::platform::memory::keep_packet_buffers_in_the_heap();

}  // namespace

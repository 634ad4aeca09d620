#pragma once
// Memory policy for a process that allocates and frees picture-sized blocks every frame.
namespace pelmora {

// Keeps freed blocks of up to 32 MiB in the heap instead of handing them back to the system:
// without it, glibc's adaptive thresholds can make every frame's fresh maps and pictures
// fault in new pages, which costs more than drawing them. Every thread allocates from the one
// main heap: a worker thread's own heaps are unmapped whenever they empty, so each frame a
// worker rendered would fault its pages in again. The heap's first part is asked for in huge
// pages where the system grants them on request. Call once at start.
void keep_freed_blocks();

}  // namespace pelmora

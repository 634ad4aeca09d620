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

// For a process whose peak matters more than how fast it allocates (a character build works on
// a few dozen pictures, each once): blocks of four megabytes and more are mapped on their own and
// handed back to the system as soon as they are freed, so the process holds no more than the
// pictures it is working on. Call at the start of such a tool (after keep_freed_blocks).
void hand_back_freed_blocks();

}  // namespace pelmora

#pragma once

// Sessions use large buffers for a while (received frames of up to the frame limit, pictures,
// encoder state) and then end; the helper lives on for days. These keep what they freed from
// staying with the process.
namespace veltrik::FreedMemory {

// Makes every allocation of a megabyte or more its own mapping, returned to the system when it is
// freed. The C library's default raises that limit after each large free, up to 32 MB, so a peer's
// large frame would leave its size in the heap. Once per process; later calls do nothing.
void returnLargeBlocksAtOnce();

// Hands the free pages of every heap back to the system, once a session's buffers have gone.
void returnFreePages();

} // namespace veltrik::FreedMemory

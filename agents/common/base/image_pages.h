#pragma once
// The pages of the agent's own executable that start-up alone used.
//
// A static executable's code and constants stay mapped, page by page, once
// anything has touched them, and the kernel maps a whole window of pages
// around each fault: after start-up (configuration, TLS set-up, the first
// handshake and certificate check) nearly all of the code counts as resident,
// though a running agent goes on using a fraction of it.

namespace agent {

// Unmaps the read-only segments of the executable (code and constants) from
// this process; a page used again is mapped again from the page cache, at the
// cost of a minor fault, with the same bytes. Writable segments are left
// alone, and so is everything when the executable has text relocations (its
// code pages are then private copies). Safe while other threads run. Returns
// the bytes of address space it covered, 0 when it did nothing.
unsigned long releaseImagePages();

}  // namespace agent

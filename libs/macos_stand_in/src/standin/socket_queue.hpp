// What a connected stream socket still holds of what was written to it, so that a sender can
// tell a peer that reads slowly from one that reads nothing.
//
// What callers rely on, on every platform: on a connected Unix-domain stream socket the figure
// is 0 when everything written has been read by the peer, at least the bytes written and not yet
// read otherwise, never drops while the peer reads nothing, and drops once the peer has read a
// written piece whole (a piece being what one write handed over, at most one write's bytes).
// Linux answers with the SIOCOUTQ ioctl, which counts the memory of the written pieces the peer
// has not finished reading. macOS offers getsockopt with SO_NWRITE; before a macOS form relies
// on it, it must be shown to mean the same on a local stream socket (the contract test pins it).
#pragma once

#include <cstddef>

namespace standin {

// The bytes (or the memory they take) that `fd` holds of what was written to it and that its
// peer has not read yet. Returns 0 and fills `held`, or -1 with errno set.
int unsent_bytes(int fd, std::size_t* held);

}  // namespace standin

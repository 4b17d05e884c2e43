// Whether the client of a loopback connection still holds its socket. A
// client that half-closes (shutdown for writing, as `nc -N` does after its
// request) and one that closes outright look the same on the wire until the
// server writes; on loopback the client's socket is on this host, and the
// kernel's socket table tells the two apart.
#pragma once

namespace glowdeck::httpserver {

enum class PeerState {
  kOpen,     // the client's socket is still open (at most half-closed)
  kClosed,   // closed by its owner, reset, or gone
  kUnknown,  // not a loopback IPv4 peer, or the socket table would not say
};

// The state of the peer of connected TCP socket fd. Never blocks for long:
// one request to the kernel.
PeerState LoopbackPeerState(int fd);

}  // namespace glowdeck::httpserver

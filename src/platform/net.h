// The HTTP sockets: the listener and its connections, as the HTTP frame
// serves them. One implementation file per system; the build picks it.
#pragma once

#include <cstdint>
#include <string>

namespace vellora {

// A socket: a descriptor or a handle, whichever the system uses, in a
// number. Every call below retries when a signal interrupts it.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Sets the options of the listening socket `s` before it is bound: its
// address may be reused at once, and Nagle's algorithm is off. Connections
// accepted from it inherit the latter, so a reply's head and body are never
// held back waiting for the client's delayed acknowledgement.
void prepareListener(SocketHandle s);

// Raises the backlog of the listening socket `s` to the system's maximum.
void raiseBacklog(SocketHandle s);

// Whether Nagle's algorithm is off on the socket `s`.
bool noDelay(SocketHandle s);

// Waits up to `timeoutUs` microseconds until `s` has bytes to read (or its
// peer ended the stream): 1 when it has, 0 when the time ran out, -1 on error.
int waitReadable(SocketHandle s, int64_t timeoutUs);
// The same for room to write.
int waitWritable(SocketHandle s, int64_t timeoutUs);

// Receives up to `n` bytes: the count, 0 at the end of the stream, -1 on error.
int64_t receiveSome(SocketHandle s, char* buf, size_t n);
// Sends up to `n` bytes: the count, or -1 on error. A closed peer is an error,
// never a signal.
int64_t sendSome(SocketHandle s, const char* buf, size_t n);

// The address and port of the socket's own end, or of its peer's with
// `peer`. Empty and -1 when the system does not say.
void socketAddress(SocketHandle s, bool peer, std::string* ip, int* port);

// True when the peer of the connected socket `s` has closed its end.
bool peerClosed(SocketHandle s);

// Shuts a connected socket down in both directions and closes it.
void closeConnection(SocketHandle s);

// The reason the last socket call of this thread failed, in the system's
// words ("address already in use"). Each system keeps that reason its own
// way, so callers above this layer ask here rather than read errno.
std::string lastSocketError();

}  // namespace vellora

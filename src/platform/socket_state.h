#pragma once

namespace orvelle {

// The local port of the connected socket `socket` (IPv4 or IPv6); -1 when it
// has none or is no socket.
int socket_local_port(int socket);

// Whether the peer of the connected socket `socket` has closed its side (or
// the connection failed): bytes written now would be lost. Unread bytes
// still waiting (a TLS session ticket, say) do not hide the close. False for
// a negative descriptor.
bool socket_peer_closed(int socket);

}  // namespace orvelle

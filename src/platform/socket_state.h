#pragma once

namespace orvelle {

// -1 when it has none or is no socket.
int socket_local_port(int socket);

// Bytes written now would be lost. Unread bytes still waiting (a TLS session
// ticket, say) do not hide the close.
bool socket_peer_closed(int socket);

}  // namespace orvelle

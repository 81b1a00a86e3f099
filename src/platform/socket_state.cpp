/*
 * Inspects a socket without blocking: its local port, and whether the peer has closed its end.
 */
#include "platform/socket_state.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace orvelle {

int socket_local_port(int socket) {
    sockaddr_storage own{};
    socklen_t length = sizeof(own);
    if (socket < 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        return -1;
    }
    // Only IPv4 and IPv6 carry a port; any other family gives -1.
    if (own.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);
    if (own.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(own).sin6_port);
    }
    return -1;
}

bool socket_peer_closed(int socket) {
    if (socket < 0) return false;
#ifdef POLLRDHUP
    pollfd entry{socket, POLLRDHUP, 0};
    // A zero timeout makes poll only sample; POLLRDHUP shows the peer's shutdown despite unread
    // bytes.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
    // Without POLLRDHUP (macOS): a readable socket whose next byte is the end.
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    if ((entry.revents & (POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    // MSG_PEEK leaves the byte queued; 0 means end of stream, and a pending byte means open.
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

}  // namespace orvelle

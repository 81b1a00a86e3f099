/*
 * Tells whether text is a numeric loopback address, parsed with inet_pton.
 */
#include "platform/network_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>

namespace orvelle {

bool is_loopback_address(const QString& text) {
    const std::string address = text.toStdString();
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace orvelle

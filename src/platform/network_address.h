#pragma once

#include <QString>

namespace orvelle {

// Whether `text` is an IPv4 or IPv6 address, written out in full, of this
// machine's loopback interface. A name never is: "127.0.0.1.example.com" is
// not an address.
bool is_loopback_address(const QString& text);

}  // namespace orvelle

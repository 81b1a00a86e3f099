#pragma once

#include <QString>

namespace orvelle {

// A name never is: "127.0.0.1.example.com" is not an address.
bool is_loopback_address(const QString& text);

}  // namespace orvelle

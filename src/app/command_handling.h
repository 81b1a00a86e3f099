#pragma once

#include "app/command_protocol.h"

namespace orvelle {

// UI thread; each request acts as its tray item or F2 does.
Reply handle_command(const Command& command);

}  // namespace orvelle

#pragma once

#include "app/command_protocol.h"

namespace orvelle {

// Carries out a request from the command line in the running program (UI
// thread): "analyze" as F2 in mode "hotkey", "mode" as the tray's pick,
// "quit" as the tray's exit item.
Reply handle_command(const Command& command);

}  // namespace orvelle

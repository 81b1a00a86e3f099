#pragma once

namespace orvelle {

class KeyListener;

// Makes the client from the key (secret store, then key.json) and the
// service settings of "config.json". Returns false when the service needs a
// key and none is stored: there is then no client. Throws ResourceFileError
// for a damaged key file.
bool make_client_from_settings();

// The listener whose hotkey follows "config.json"; null once it is gone.
void set_hotkey_listener(KeyListener* listener);

// Everything saved in the settings window, or a key set from the command
// line, takes effect: a new client (requests in flight finish with the old
// one), the listener's hotkey, the tray's mode mark, the history's size
// limit. UI thread.
void apply_saved_settings();

}  // namespace orvelle

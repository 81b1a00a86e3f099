#pragma once

namespace orvelle {

class KeyListener;

// False, and no client, when the service needs a key and none is stored.
// Throws ResourceFileError for a damaged key file.
bool make_client_from_settings();

// Null once it is gone.
void set_hotkey_listener(KeyListener* listener);

// After the settings window saved or `--set-key` stored a key. UI thread.
void apply_saved_settings();

}  // namespace orvelle

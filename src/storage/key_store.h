#pragma once

#include <QString>
#include <optional>
#include <string>

namespace orvelle {

// Where the API key is kept: the system's secret store (the Secret Service
// of GNOME Keyring or KWallet, the macOS Keychain) when one answers, else
// "resources/key.json", readable by the user alone. Every call talks to the
// store synchronously, in a local event loop: UI thread only, with the
// application object made.

enum class KeyPlace { secret_store, key_file };

struct KeySaved {
    bool ok = false;
    KeyPlace place = KeyPlace::key_file;
    // For the user: where the key went, and why not to the secret store; or
    // why it was not saved. Never the key.
    QString message;
};

// The key: the secret store's entry for this resource folder first, then
// "resources/key.json" (load_api_key). Nothing when neither holds one.
// Throws ResourceFileError as load_api_key does for a damaged key file.
std::optional<std::string> load_key();

// Saves `key` (trimmed first; refused when empty, holding control characters
// or over 4096 bytes). In the secret store when it answers, and then a key
// left in "resources/key.json" is removed, so no old key stays in the clear;
// otherwise in "resources/key.json", written atomically with mode 0600.
KeySaved save_key(const QString& key);

// Removes the key from the secret store and from "resources/key.json".
// Returns false, with `message` saying why, when either could not be removed.
bool remove_key(QString* message);

}  // namespace orvelle

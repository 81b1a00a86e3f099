#pragma once

#include <QString>
#include <optional>
#include <string>

namespace orvelle {

// Every call waits for the secret store in a local event loop: UI thread
// only, with the application object made.

enum class KeyPlace { secret_store, key_file };

struct KeySaved {
    bool ok = false;
    KeyPlace place = KeyPlace::key_file;
    // Never the key.
    QString message;
};

// The secret store's entry for this resource folder first, then
// "resources/key.json". Throws as load_api_key does.
std::optional<std::string> load_key();

// Stored in the secret store, a key left in "resources/key.json" is removed,
// so no old key stays in the clear.
KeySaved save_key(const QString& key);

// From both places.
bool remove_key(QString* message);

}  // namespace orvelle

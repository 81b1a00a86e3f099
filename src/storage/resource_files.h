#pragma once

#include "storage/settings_json.h"

#include <QByteArray>
#include <QKeyCombination>
#include <QLatin1String>
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvelle {

// A data file exists but cannot be used; the message names the file and why.
class ResourceFileError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The working directory when run unpackaged, else a per-user data folder
// (seeded with the package's icon on first use). Worked out on every call.
QString resource_folder();

// The absolute path of `relative_path` ("/"-separated) in the resource folder.
QString resource_path(const QString& relative_path);

// The trimmed key from "resources/key.json", or none when missing, empty or
// refused (one line that never quotes the key). Throws ResourceFileError when
// the file is not a JSON object or "api_key" is not a string.
std::optional<std::string> load_api_key();

// Why a key, already trimmed, cannot be used (control characters, over 4096
// bytes), or null when it can. The reason never quotes the key.
const char* api_key_refusal(const QString& key);

inline constexpr QLatin1String kAutoMode{"auto"};
inline constexpr QLatin1String kHotkeyMode{"hotkey"};

// The one reader of "config.json". It writes no line: each caller decides what
// a missing, unreadable or damaged file means for it.
struct ConfigFile {
    enum class Status { ok, missing, unreadable, damaged };
    Status status = Status::missing;
    QString error;       // why, for unreadable and damaged
    OrderedJson object;  // the members, in file order, when ok
};

// A file over 1 MB counts as damaged unread: it holds a member or two and is
// read at every clipboard check.
ConfigFile read_config_file();

// Read afresh on every call; missing or damaged gives "auto". A non-string
// member comes back as its JSON text, which matches neither mode.
QString load_trigger_mode();

// Keeps every other member in place; a damaged file is kept aside as
// "config.json.damaged" first. False, with a line, leaves the old file as it was.
bool save_trigger_mode(const QString& mode);

// Keeps every other member in place and the file's format (new members go
// last), so a hand-written file survives a save. False, with a line naming
// `what`, when the file could not be written.
bool save_config_members(const OrderedJson& changes, const std::vector<std::string>& removed,
                         const char* what);

// One key in Qt's portable text form ("F2", "Ctrl+Shift+A"), read afresh.
// Missing or damaged gives F2; an unusable member gives F2 with one line.
QKeyCombination load_hotkey();

// One key with its modifiers from its portable text; nothing for text that
// is not exactly one key, or a modifier alone.
std::optional<QKeyCombination> parse_hotkey(const QString& text);

QString hotkey_text(QKeyCombination hotkey);

// How a damaged data file was kept aside.
enum class KeptAside { copied, already_kept, failed };

// Keeps the bytes of `name` as "<name>.damaged" before they are replaced or
// read lossily, so nothing written by hand is lost; the copy is always of the
// latest damage. Writes no line.
KeptAside keep_damaged_copy(const QString& name, QString* error);

// A reader sees the old file or the new one, never half of one; on failure
// the old file is intact.
bool write_file_atomically(const QString& path, const QByteArray& content,
                           QString* error = nullptr);

}  // namespace orvelle

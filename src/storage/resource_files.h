#pragma once

#include "storage/settings_json.h"

#include <QByteArray>
#include <QLatin1String>
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvelle {

// A data file exists but cannot be used; the message names the file and why.
class ResourceFileError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder every data file lives in: the current working directory when the
// program runs unpackaged; for an installed package a per-user data folder
// (seeded with the package's icon on first use). Worked out on every call.
QString resource_folder();

// The absolute path of `relative_path` ("/"-separated) in the resource folder.
QString resource_path(const QString& relative_path);

// The key from "resources/key.json", white space around it removed, or no
// key when the file or its "api_key" member is missing or the key is empty.
// A key holding control characters or longer than 4096 bytes is refused with
// one diagnostic line (never the key itself) and gives no key. Throws ResourceFileError when the
// file exists but is not a JSON object or "api_key" is not a string.
std::optional<std::string> load_api_key();

// The two trigger modes: every new image opens the prompt-choice window, or
// only F2 does.
inline constexpr QLatin1String kAutoMode{"auto"};
inline constexpr QLatin1String kHotkeyMode{"hotkey"};

// "config.json" as read: the one reader of the settings file, for the
// trigger mode and the service settings alike. Nothing is written to
// standard output here; each caller says what it does about a file that is
// missing, unreadable or damaged.
struct ConfigFile {
    enum class Status { ok, missing, unreadable, damaged };
    Status status = Status::missing;
    QString error;       // why, for unreadable and damaged
    OrderedJson object;  // the members, in file order, when ok
};

// Reads "config.json" afresh. A file over 1 MB is damaged without being read
// (it holds a member or two, and is read at every clipboard check); so is one
// that is not a JSON object.
ConfigFile read_config_file();

// The trigger mode from "config.json", read afresh on every call. A missing
// file or member gives "auto"; so does a damaged file, with a diagnostic line.
// A "trigger_mode" that is not a string is returned as its JSON text, a mode
// that is neither "auto" nor "hotkey".
QString load_trigger_mode();

// Stores `mode` in "config.json", keeping every other member in its place.
// The file is replaced atomically. A damaged file is kept beside it as
// "config.json.damaged" before a new one is written. Returns false, with a
// diagnostic line, when the file could not be written; the old file is then
// left as it was.
bool save_trigger_mode(const QString& mode);

// How a damaged data file was kept aside.
enum class KeptAside { copied, already_kept, failed };

// Keeps the bytes of the damaged data file `name` (in the resource folder) as
// "<name>.damaged", before they are replaced or read lossily, so nothing the
// user wrote by hand is lost. An earlier copy is replaced unless it holds the
// same bytes: the copy is always of the latest damage. `error` says why on
// failure. Writes no line.
KeptAside keep_damaged_copy(const QString& name, QString* error);

// Replaces the file at `path` with `content` atomically: a reader sees the old
// file or the new one, never half of one. On failure the old file is intact
// and `error` (when given) says why.
bool write_file_atomically(const QString& path, const QByteArray& content,
                           QString* error = nullptr);

}  // namespace orvelle

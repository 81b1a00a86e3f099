/*
 * Finds the resource folder and reads and writes its data files: the API key file, config.json
 * with the trigger mode and hotkey, and copies of damaged files. Every reader goes through
 * read_file and parse_object, which sort the outcome into missing, unreadable, too large or not a
 * JSON object; each caller maps those outcomes to its own defaults or errors. Every writer goes
 * through write_file_atomically. save_config_members reads the current object first and merges
 * into it, so members it was not asked to change survive. Nothing is cached: each load reads the
 * file afresh.
 */
#include "storage/resource_files.h"

#include "base/diagnostics.h"
#include "platform/installed_resources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvelle {
namespace {

constexpr const char* kConfigFile = "config.json";
constexpr const char* kKeyFile = "resources/key.json";

// Real keys are well under a hundred bytes.
constexpr std::size_t kMaxKeyBytes = 4096;

// Read at every clipboard check and F2 press, and it holds tens of bytes.
constexpr qint64 kMaxConfigBytes = 1024 * 1024;

enum class ReadStatus { ok, missing, failed, too_large };

// With the default max_bytes there is in practice no size limit; only read_config_file passes one.
// A file that vanishes between exists() and open() counts as failed, not missing.
ReadStatus read_file(const QString& path, QByteArray& content, QString& error,
                     qint64 max_bytes = std::numeric_limits<qint64>::max()) {
    QFile file(path);
    if (!file.exists()) {
        return ReadStatus::missing;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return ReadStatus::failed;
    }
    if (file.size() > max_bytes) {
        // The limit is shown in whole megabytes, so kMaxConfigBytes gives "larger than 1 MB".
        error = QStringLiteral("larger than %1 MB").arg(max_bytes / (1024 * 1024));
        return ReadStatus::too_large;
    }
    content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return ReadStatus::failed;
    }
    return ReadStatus::ok;
}

std::optional<OrderedJson> parse_object(const QByteArray& content, QString& error) {
    // With exceptions off, a parse error gives a discarded value instead of throwing, so bad input
    // never escapes as an exception.
    OrderedJson value =
        OrderedJson::parse(content.constData(), content.constData() + content.size(), nullptr,
                           /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        error = QStringLiteral("not valid JSON");
        return std::nullopt;
    }
    if (!value.is_object()) {
        error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return value;
}

}  // namespace

QString resource_folder() {
    const QString installed = installed_resources_dir();
    if (installed.isEmpty()) {
        return QDir::currentPath();
    }
    // The package's own folder is not writable for the user.
    const QString folder = per_user_data_dir();
    // The icon doubles as a marker. While it exists the folder counts as seeded, so the resources
    // subfolder and the copy are attempted only when the icon is missing.
    const QString icon = folder + QStringLiteral("/11.png");
    if (!QFileInfo::exists(icon)) {
        QDir().mkpath(folder + QStringLiteral("/resources"));
        QFile::copy(installed + QStringLiteral("/11.png"), icon);
    }
    return folder;
}

QString resource_path(const QString& relative_path) {
    return QDir(resource_folder()).absoluteFilePath(relative_path);
}

const char* api_key_refusal(const QString& key) {
    // The limit is on UTF-8 bytes, not characters: 1500 CJK characters take 4500 bytes and are
    // refused.
    if (static_cast<std::size_t>(key.toUtf8().size()) > kMaxKeyBytes) {
        return "it is longer than 4096 bytes";
    }
    // Other_Control covers tab, CR, LF and DEL among others.
    if (std::any_of(key.begin(), key.end(),
                    [](QChar c) { return c.category() == QChar::Other_Control; })) {
        return "it holds control characters";
    }
    return nullptr;
}

std::optional<std::string> load_api_key() {
    QByteArray content;
    QString error;
    switch (read_file(resource_path(kKeyFile), content, error)) {
        case ReadStatus::missing:
            return std::nullopt;
        case ReadStatus::failed:
        // No limit is passed here, so too_large cannot arise, but it is still handled as a read
        // failure.
        case ReadStatus::too_large:
            throw ResourceFileError(
                QStringLiteral("Cannot read %1: %2").arg(kKeyFile, error).toStdString());
        case ReadStatus::ok:
            break;
    }
    const auto object = parse_object(content, error);
    if (!object) {
        throw ResourceFileError(
            QStringLiteral("%1 is damaged: %2").arg(kKeyFile, error).toStdString());
    }
    const auto member = object->find("api_key");
    // A JSON null counts the same as an absent member: no key, rather than damage.
    if (member == object->end() || member->is_null()) {
        return std::nullopt;
    }
    if (!member->is_string()) {
        throw ResourceFileError(QStringLiteral("%1 is damaged: \"api_key\" is not a string")
                                    .arg(kKeyFile)
                                    .toStdString());
    }
    // A line break pasted around the key is the usual slip. What is left goes
    // into a request header as it is, so a key that could break the header or
    // that no service issues is refused here.
    const QString trimmed = QString::fromStdString(member->get<std::string>()).trimmed();
    std::string key = trimmed.toStdString();
    if (key.empty()) {
        return std::nullopt;
    }
    if (const char* refused = api_key_refusal(trimmed)) {
        log_line(QStringLiteral("API key in %1 refused: %2; running as without a key")
                     .arg(QLatin1String(kKeyFile), QLatin1String(refused)));
        return std::nullopt;
    }
    return key;
}

ConfigFile read_config_file() {
    ConfigFile config;
    QByteArray content;
    switch (read_file(resource_path(kConfigFile), content, config.error, kMaxConfigBytes)) {
        case ReadStatus::missing:
            config.status = ConfigFile::Status::missing;
            return config;
        case ReadStatus::failed:
            config.status = ConfigFile::Status::unreadable;
            return config;
        case ReadStatus::too_large:
            config.status = ConfigFile::Status::damaged;
            return config;
        case ReadStatus::ok:
            break;
    }
    if (auto object = parse_object(content, config.error)) {
        config.status = ConfigFile::Status::ok;
        config.object = std::move(*object);
    } else {
        config.status = ConfigFile::Status::damaged;
    }
    return config;
}

QString load_trigger_mode() {
    const ConfigFile config = read_config_file();
    switch (config.status) {
        case ConfigFile::Status::missing:
            log_line("Config file not found, using default mode: auto");
            return kAutoMode;
        case ConfigFile::Status::unreadable:
            log_line(QStringLiteral("Config file cannot be read (%1), using default mode: auto")
                         .arg(config.error));
            return kAutoMode;
        case ConfigFile::Status::damaged:
            log_line(QStringLiteral("Config file is damaged (%1), using default mode: auto")
                         .arg(config.error));
            return kAutoMode;
        case ConfigFile::Status::ok:
            break;
    }
    const auto member = config.object.find("trigger_mode");
    // A missing member is silent, unlike a missing or damaged file.
    if (member == config.object.end()) {
        return kAutoMode;
    }
    if (member->is_string()) {
        return QString::fromStdString(member->get<std::string>());
    }
    // Example: a member 1 comes back as "1", and null comes back as "null".
    return QString::fromStdString(member->dump());
}

bool save_trigger_mode(const QString& mode) {
    OrderedJson changes = OrderedJson::object();
    changes["trigger_mode"] = mode.toStdString();
    if (!save_config_members(changes, {}, "trigger mode")) {
        return false;
    }
    log_line(QStringLiteral("Trigger mode saved: %1").arg(mode));
    return true;
}

QKeyCombination load_hotkey() {
    const ConfigFile config = read_config_file();
    // An unreadable file also falls back to F2 silently, like a missing or damaged one.
    if (config.status != ConfigFile::Status::ok) {
        return QKeyCombination(Qt::Key_F2);
    }
    const auto member = config.object.find("hotkey");
    if (member == config.object.end()) {
        return QKeyCombination(Qt::Key_F2);
    }
    if (member->is_string()) {
        if (const auto hotkey = parse_hotkey(QString::fromStdString(member->get<std::string>()))) {
            return *hotkey;
        }
    }
    // Reached for a non-string member as well as for text that parse_hotkey refuses.
    log_line(
        QStringLiteral("Ignoring \"hotkey\" in config.json (not one key in Qt's portable "
                       "form, such as \"Ctrl+Shift+A\"), using F2"));
    return QKeyCombination(Qt::Key_F2);
}

std::optional<QKeyCombination> parse_hotkey(const QString& text) {
    const QKeySequence sequence = QKeySequence::fromString(text, QKeySequence::PortableText);
    // Example: "Ctrl+A, Ctrl+B" holds two keys and empty text holds none; both give nothing.
    if (sequence.count() != 1 || sequence[0].key() == Qt::Key_unknown) {
        return std::nullopt;
    }
    const int key = sequence[0].key();
    // A modifier alone is no hotkey: it would fire at the start of every
    // combination the user types.
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
        key == Qt::Key_Meta || key == Qt::Key_AltGr) {
        return std::nullopt;
    }
    return sequence[0];
}

QString hotkey_text(QKeyCombination hotkey) {
    // Uses the same portable form that parse_hotkey reads, so text saved from a hotkey parses back
    // to it.
    return QKeySequence(hotkey).toString(QKeySequence::PortableText);
}

bool save_config_members(const OrderedJson& changes, const std::vector<std::string>& removed,
                         const char* what) {
    ConfigFile config = read_config_file();
    OrderedJson settings = OrderedJson::object();
    switch (config.status) {
        // A missing file starts from an empty object, so the written file holds only the changes.
        case ConfigFile::Status::missing:
            break;
        case ConfigFile::Status::unreadable:
            // Writing now could destroy members we were unable to read.
            log_line(QStringLiteral("Could not save %1: config.json cannot be read (%2)")
                         .arg(QLatin1String(what), config.error));
            return false;
        case ConfigFile::Status::damaged: {
            QString error;
            // The damaged bytes are kept aside first, because the file is then rewritten from an
            // empty object and its members cannot be merged. If that copy fails, nothing is
            // written.
            if (keep_damaged_copy(kConfigFile, &error) == KeptAside::failed) {
                log_line(QStringLiteral("Could not save %1: config.json is damaged (%2) "
                                        "and could not be kept aside (%3)")
                             .arg(QLatin1String(what), config.error, error));
                return false;
            }
            log_line(QStringLiteral("Config file is damaged (%1), kept it as config.json.damaged")
                         .arg(config.error));
            break;
        }
        case ConfigFile::Status::ok:
            settings = std::move(config.object);
            break;
    }
    // Assigning to an existing name keeps its place in the ordered object; a new name is appended
    // last.
    for (const auto& [name, value] : changes.items()) {
        settings[name] = value;
    }
    // Removals run after the changes, so a name that appears in both ends up absent. Erasing a
    // name that is not there does nothing.
    for (const std::string& name : removed) {
        settings.erase(name);
    }
    QString error;
    if (!write_file_atomically(resource_path(kConfigFile),
                               QByteArray::fromStdString(dump_settings_json(settings)), &error)) {
        log_line(
            QStringLiteral("Could not save %1 to config.json: %2").arg(QLatin1String(what), error));
        return false;
    }
    return true;
}

KeptAside keep_damaged_copy(const QString& name, QString* error) {
    QByteArray content;
    QString why;
    // The original is read without a size limit. A missing file leaves why empty, hence the
    // fallback text.
    if (read_file(resource_path(name), content, why) != ReadStatus::ok) {
        if (error != nullptr) *error = why.isEmpty() ? QStringLiteral("the file is gone") : why;
        return KeptAside::failed;
    }
    const QString copy = resource_path(name + QStringLiteral(".damaged"));
    QByteArray kept;
    // Comparing the bytes avoids rewriting the copy when the same damage is met again, as happens
    // on each load of an undecodable prompts.txt.
    if (read_file(copy, kept, why) == ReadStatus::ok && kept == content) {
        return KeptAside::already_kept;
    }
    return write_file_atomically(copy, content, error) ? KeptAside::copied : KeptAside::failed;
}

bool write_file_atomically(const QString& path, const QByteArray& content, QString* error) {
    // Unbuffered, so a short write (a full disk, a file-size limit) shows
    // here: through the buffer the toolkit counts the bytes it did write as
    // success and the commit puts a truncated file in place of the old one.
    QSaveFile file(path);
    // If open fails, ok stays false, the write and the commit are skipped, and the error comes
    // from errorString below.
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (ok && file.write(content) != content.size()) {
        ok = false;
        if (error != nullptr) {
            *error = file.error() != QFileDevice::NoError
                         ? file.errorString()
                         : QStringLiteral("only part of the content could be written (%1)")
                               .arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        // cancelWriting makes sure the partial temporary file is dropped rather than committed.
        file.cancelWriting();
        return false;
    }
    // Only commit puts the new content in place; until then the target is untouched.
    ok = ok && file.commit();
    if (!ok && error != nullptr) {
        *error = file.errorString();
    }
    return ok;
}

}  // namespace orvelle

#include "storage/resource_files.h"

#include "base/diagnostics.h"
#include "platform/installed_resources.h"
#include "storage/settings_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace orvelle {
namespace {

constexpr const char* kConfigFile = "config.json";
constexpr const char* kDamagedConfigFile = "config.json.damaged";
constexpr const char* kKeyFile = "resources/key.json";

// The settings file is read at every clipboard check and every F2 press; it
// holds a member or two, tens of bytes. Anything past this is not read.
constexpr qint64 kMaxConfigBytes = 1024 * 1024;

enum class ReadStatus { ok, missing, failed, too_large };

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

// Parses `content` as a JSON object; on failure says why in `error`.
std::optional<OrderedJson> parse_object(const QByteArray& content, QString& error) {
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

// Copies a damaged settings file to config.json.damaged before it is
// replaced; says so, or why it could not be done.
bool keep_damaged_config_aside(const QString& path, const QString& reason) {
    std::error_code copy_error;
    std::filesystem::copy_file(QFile::encodeName(path).constData(),
                               QFile::encodeName(resource_path(kDamagedConfigFile)).constData(),
                               std::filesystem::copy_options::overwrite_existing, copy_error);
    if (copy_error) {
        log_line(QStringLiteral("Could not save trigger mode: config.json is damaged (%1) and "
                                "could not be kept aside (%2)")
                     .arg(reason, QString::fromStdString(copy_error.message())));
        return false;
    }
    log_line(QStringLiteral("Config file is damaged (%1), kept it as %2")
                 .arg(reason, kDamagedConfigFile));
    return true;
}

}  // namespace

QString resource_folder() {
    const QString installed = installed_resources_dir();
    if (installed.isEmpty()) {
        return QDir::currentPath();
    }
    // An installed program keeps its data in a per-user folder, seeded with
    // the package's icon on first use, since the package's own folder is not
    // writable for the user.
    const QString folder = per_user_data_dir();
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

std::optional<std::string> load_api_key() {
    QByteArray content;
    QString error;
    switch (read_file(resource_path(kKeyFile), content, error)) {
        case ReadStatus::missing:
            return std::nullopt;
        case ReadStatus::failed:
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
    if (member == object->end() || member->is_null()) {
        return std::nullopt;
    }
    if (!member->is_string()) {
        throw ResourceFileError(QStringLiteral("%1 is damaged: \"api_key\" is not a string")
                                    .arg(kKeyFile)
                                    .toStdString());
    }
    std::string key = member->get<std::string>();
    if (key.empty()) {
        return std::nullopt;
    }
    return key;
}

QString load_trigger_mode() {
    QByteArray content;
    QString error;
    switch (read_file(resource_path(kConfigFile), content, error, kMaxConfigBytes)) {
        case ReadStatus::missing:
            log_line("Config file not found, using default mode: auto");
            return QStringLiteral("auto");
        case ReadStatus::failed:
            log_line(QStringLiteral("Config file cannot be read (%1), using default mode: auto")
                         .arg(error));
            return QStringLiteral("auto");
        case ReadStatus::too_large:
            log_line(
                QStringLiteral("Config file is damaged (%1), using default mode: auto").arg(error));
            return QStringLiteral("auto");
        case ReadStatus::ok:
            break;
    }
    const auto object = parse_object(content, error);
    if (!object) {
        log_line(
            QStringLiteral("Config file is damaged (%1), using default mode: auto").arg(error));
        return QStringLiteral("auto");
    }
    const auto member = object->find("trigger_mode");
    if (member == object->end()) {
        return QStringLiteral("auto");
    }
    if (member->is_string()) {
        return QString::fromStdString(member->get<std::string>());
    }
    return QString::fromStdString(member->dump());
}

bool save_trigger_mode(const QString& mode) {
    const QString path = resource_path(kConfigFile);
    QByteArray content;
    QString error;
    OrderedJson settings = OrderedJson::object();
    switch (read_file(path, content, error, kMaxConfigBytes)) {
        case ReadStatus::missing:
            break;
        case ReadStatus::failed:
            // Writing now could destroy members we were unable to read.
            log_line(QStringLiteral("Could not save trigger mode: config.json cannot be read (%1)")
                         .arg(error));
            return false;
        case ReadStatus::ok:
            if (auto object = parse_object(content, error)) {
                settings = std::move(*object);
                break;
            }
            [[fallthrough]];
        case ReadStatus::too_large:
            // Keep what the user had before starting afresh, so nothing
            // hand-written is lost: copied on disk, as it is.
            if (!keep_damaged_config_aside(path, error)) {
                return false;
            }
            break;
    }
    settings["trigger_mode"] = mode.toStdString();
    if (!write_file_atomically(path, QByteArray::fromStdString(dump_settings_json(settings)),
                               &error)) {
        log_line(QStringLiteral("Could not save trigger mode to config.json: %1").arg(error));
        return false;
    }
    log_line(QStringLiteral("Trigger mode saved: %1").arg(mode));
    return true;
}

bool write_file_atomically(const QString& path, const QByteArray& content, QString* error) {
    // Unbuffered, so a short write (a full disk, a file-size limit) shows
    // here: through the buffer the toolkit counts the bytes it did write as
    // success and the commit puts a truncated file in place of the old one.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    if (ok && file.write(content) != content.size()) {
        ok = false;
        if (error != nullptr) {
            *error = file.error() != QFileDevice::NoError
                         ? file.errorString()
                         : QStringLiteral("only part of the content could be written (%1)")
                               .arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
        file.cancelWriting();
        return false;
    }
    ok = ok && file.commit();
    if (!ok && error != nullptr) {
        *error = file.errorString();
    }
    return ok;
}

}  // namespace orvelle

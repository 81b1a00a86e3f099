#include "storage/key_store.h"

#include "base/diagnostics.h"
#include "platform/desktop_session.h"
#include "platform/files.h"
#include "storage/resource_files.h"

#include <qt6keychain/keychain.h>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace orvelle {
namespace {

const QString kService = QStringLiteral("Orvelle");
constexpr const char* kKeyFile = "resources/key.json";

// One entry per resource folder, as key.json is one per folder: an Orvelle
// run from a build folder and an installed one keep their keys apart.
QString entry_name() { return QStringLiteral("api_key:") + resource_folder(); }

// The jobs report through signals only, so a local loop serves them; one that
// fails at once may finish inside start().
void run(QKeychain::Job& job) {
    job.setAutoDelete(false);
    // Never the toolkit's plain-text fallback: a key in a settings file in
    // the clear is what the store is for.
    job.setInsecureFallback(false);
    job.setKey(entry_name());
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

enum class StoreRead { found, none, unavailable };

StoreRead read_store(std::string& key, QString& why) {
    if (!session_bus_known()) {
        why = QStringLiteral("no session bus");
        return StoreRead::unavailable;
    }
    QKeychain::ReadPasswordJob job(kService);
    run(job);
    switch (job.error()) {
        case QKeychain::NoError:
            key = job.textData().trimmed().toStdString();
            return key.empty() ? StoreRead::none : StoreRead::found;
        case QKeychain::EntryNotFound:
            return StoreRead::none;
        default:
            why = job.errorString();
            return StoreRead::unavailable;
    }
}

bool write_store(const QString& key, QString& why) {
    if (!session_bus_known()) {
        why = QStringLiteral("no session bus");
        return false;
    }
    QKeychain::WritePasswordJob job(kService);
    job.setTextData(key);
    run(job);
    if (job.error() != QKeychain::NoError) {
        why = job.errorString();
        return false;
    }
    return true;
}

// Never readable by others, not even for a moment: the temporary file is made
// with mode 0600.
bool write_key_file(const QString& key, QString& why) {
    const QString path = resource_path(QLatin1String(kKeyFile));
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        why = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    OrderedJson content = OrderedJson::object();
    content["api_key"] = key.toStdString();
    const QByteArray bytes = QByteArray::fromStdString(dump_settings_json(content));
    QTemporaryFile file(folder + QStringLiteral("/.key.json.XXXXXX"));
    if (!file.open()) {
        why = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.flush() || !sync_to_disk(file)) {
        why = file.errorString();
        return false;
    }
    // QTemporaryFile::rename would refuse an existing target.
    if (!replace_file(file.fileName(), path)) {
        why = QStringLiteral("cannot replace %1").arg(path);
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

bool remove_key_file(QString& why) {
    const QString path = resource_path(QLatin1String(kKeyFile));
    QFile file(path);
    if (file.exists() && !file.remove()) {
        why = QStringLiteral("cannot remove %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> load_key() {
    std::string key;
    QString why;
    switch (read_store(key, why)) {
        case StoreRead::found:
            if (const char* refused = api_key_refusal(QString::fromStdString(key))) {
                log_line(QStringLiteral("API key in the secret store refused: %1; trying %2")
                             .arg(QLatin1String(refused), QLatin1String(kKeyFile)));
                break;
            }
            return key;
        case StoreRead::none:
            break;
        case StoreRead::unavailable:
            // Without a session bus there is no store to miss (a console, a
            // test); a store on the bus that fails is worth a line.
            if (session_bus_known()) {
                log_line(QStringLiteral("No secret store answers (%1); reading %2")
                             .arg(why, QLatin1String(kKeyFile)));
            }
            break;
    }
    return load_api_key();
}

KeySaved save_key(const QString& entered) {
    KeySaved result;
    const QString key = entered.trimmed();
    if (key.isEmpty()) {
        result.message = QStringLiteral("API Key 为空，没有保存。");
        return result;
    }
    if (const char* refused = api_key_refusal(key)) {
        log_line(QStringLiteral("API key not saved: %1").arg(QLatin1String(refused)));
        result.message = QStringLiteral("API Key 无效（含有控制字符或超过 4096 字节），没有保存。");
        return result;
    }
    QString why;
    if (write_store(key, why)) {
        result.ok = true;
        result.place = KeyPlace::secret_store;
        QString left;
        if (!remove_key_file(left)) {
            log_line(QStringLiteral("API key saved to the secret store; the old key file stays: %1")
                         .arg(left));
            result.message = QStringLiteral("API Key 已保存到系统密钥环。旧的 %1 无法删除：%2")
                                 .arg(resource_path(QLatin1String(kKeyFile)), left);
        } else {
            log_line("API key saved to the secret store");
            result.message = QStringLiteral("API Key 已保存到系统密钥环。");
        }
        return result;
    }
    const QString path = resource_path(QLatin1String(kKeyFile));
    QString file_error;
    if (!write_key_file(key, file_error)) {
        log_line(QStringLiteral("API key not saved: no secret store (%1) and %2 cannot be written "
                                "(%3)")
                     .arg(why, path, file_error));
        result.message =
            QStringLiteral("API Key 没有保存：系统密钥环不可用（%1），%2 也无法写入（%3）。")
                .arg(why, path, file_error);
        return result;
    }
    log_line(QStringLiteral("API key saved to %1 (readable by this user only): no secret store "
                            "answers (%2)")
                 .arg(path, why));
    result.ok = true;
    result.place = KeyPlace::key_file;
    result.message =
        QStringLiteral("系统密钥环不可用（%1），API Key 已保存到 %2（仅当前用户可读）。")
            .arg(why, path);
    return result;
}

bool remove_key(QString* message) {
    QString why;
    bool ok = true;
    if (session_bus_known()) {
        QKeychain::DeletePasswordJob job(kService);
        run(job);
        // Only a store that answered and refused keeps a key; one that does
        // not answer (no Secret Service on the bus) holds none of ours.
        if (job.error() == QKeychain::AccessDenied ||
            job.error() == QKeychain::AccessDeniedByUser) {
            why = QStringLiteral("the secret store refused: %1").arg(job.errorString());
            ok = false;
        }
    }
    QString file_error;
    if (!remove_key_file(file_error)) {
        why = why.isEmpty() ? file_error : why + QStringLiteral("; ") + file_error;
        ok = false;
    }
    log_line(ok ? QStringLiteral("API key removed")
                : QStringLiteral("API key not removed: ") + why);
    if (message != nullptr) {
        *message = ok ? QStringLiteral("API Key 已删除。")
                      : QStringLiteral("API Key 没有完全删除：") + why;
    }
    return ok;
}

}  // namespace orvelle

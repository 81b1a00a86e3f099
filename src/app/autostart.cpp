#include "app/autostart.h"

#include "platform/installed_resources.h"
#include "storage/resource_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace orvelle {
namespace {

// A value of type string: backslash and control characters escaped.
QString desktop_entry_string(const QString& value) {
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
            case u'\\':
                escaped += QStringLiteral("\\\\");
                break;
            case u'\n':
                escaped += QStringLiteral("\\n");
                break;
            case u'\t':
                escaped += QStringLiteral("\\t");
                break;
            case u'\r':
                escaped += QStringLiteral("\\r");
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

QString autostart_entry_path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/orvelle.desktop");
}

QString desktop_entry_exec_argument(const QString& argument) {
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; '%'
    // starts a field code and is doubled. The string escapes of the file
    // format apply on top (desktop_entry_string), so a backslash in the path
    // is written as four.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        } else if (c == u'%') {
            quoted += u'%';
        }
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QByteArray autostart_entry(const QString& program, const QString& working_folder) {
    QString entry = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Orvelle\n"
        "Comment=Analyse copied screenshots with a vision-language model\n");
    entry +=
        QStringLiteral("Exec=%1\n").arg(desktop_entry_string(desktop_entry_exec_argument(program)));
    if (!working_folder.isEmpty()) {
        entry += QStringLiteral("Path=%1\n").arg(desktop_entry_string(working_folder));
    }
    entry += QStringLiteral(
        "Icon=orvelle\n"
        "Terminal=false\n"
        "StartupNotify=false\n"
        "X-GNOME-Autostart-enabled=true\n");
    return entry.toUtf8();
}

bool enable_autostart(QString* message) {
#if defined(Q_OS_MACOS)
    // macOS keeps its own list of programs started at login.
    *message = QStringLiteral("On macOS, add Orvelle under System Settings, General, Login Items");
    return false;
#endif
    const QString path = autostart_entry_path();
    // Unpackaged, the program's data files are in the folder it starts in:
    // the entry starts it in today's resource folder.
    const QString working_folder =
        installed_resources_dir().isEmpty() ? resource_folder() : QString();
    QString error;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) ||
        !write_file_atomically(
            path, autostart_entry(QCoreApplication::applicationFilePath(), working_folder),
            &error)) {
        *message =
            QStringLiteral("Cannot write %1: %2")
                .arg(path, error.isEmpty() ? QStringLiteral("cannot create its folder") : error);
        return false;
    }
    *message = QStringLiteral("Orvelle will start at login: %1").arg(path);
    return true;
}

bool disable_autostart(QString* message) {
    const QString path = autostart_entry_path();
    QFile entry(path);
    if (!entry.exists()) {
        *message = QStringLiteral("Orvelle was not set to start at login");
        return true;
    }
    if (!entry.remove()) {
        *message = QStringLiteral("Cannot remove %1: %2").arg(path, entry.errorString());
        return false;
    }
    *message = QStringLiteral("Orvelle will no longer start at login");
    return true;
}

}  // namespace orvelle

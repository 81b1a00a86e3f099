/*
 * Builds a login-start desktop entry for the program and returns its text as UTF-8 with its path
 * under the user's config autostart folder; nothing is written to disk here. The program path is
 * first quoted for the Exec key, then string-escaped like every other value, so both escapes
 * stack.
 */
#include "platform/autostart.h"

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

// Quoted so any path comes back unchanged. The file format's string escapes
// apply on top, so a backslash in the path is written as four.
QString desktop_entry_exec_argument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        // These four get a backslash inside the double quotes; after the string escape, /opt/a$b
        // becomes "/opt/a\\$b" in the file.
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

}  // namespace

QString autostart_entry_path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/orvelle.desktop");
}

AutostartFile xdg_autostart_file(const QString& program, const QString& working_folder) {
    QString entry = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Orvelle\n"
        "Comment=Analyse copied screenshots with a vision-language model\n");
    // Quoting must come before string escaping, so the quoting layer's backslashes are doubled
    // too.
    entry +=
        QStringLiteral("Exec=%1\n").arg(desktop_entry_string(desktop_entry_exec_argument(program)));
    // An empty working folder leaves the Path key out.
    if (!working_folder.isEmpty()) {
        entry += QStringLiteral("Path=%1\n").arg(desktop_entry_string(working_folder));
    }
    entry += QStringLiteral(
        "Icon=orvelle\n"
        "Terminal=false\n"
        "StartupNotify=false\n"
        "X-GNOME-Autostart-enabled=true\n");
    // UTF-8, the encoding desktop entry files are read in.
    return AutostartFile{autostart_entry_path(), entry.toUtf8()};
}

}  // namespace orvelle

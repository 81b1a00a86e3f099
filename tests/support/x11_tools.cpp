/*
 * Drives X11 command-line tools from tests through QProcess. run_tool runs one tool to its end,
 * with optional standard input, and throws on failure; the clipboard, key, screenshot and tray
 * helpers build argument lists for it. Window searches use their own process and accept xdotool's
 * failing exit when nothing matches. StallingOwner and TrayPanel each keep a long-running child
 * process for their lifetime and stop it when destroyed.
 */
#include "support/x11_tools.h"

#include "support/orvelle_process.h"

#include <QBuffer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <stdexcept>

namespace orvelle::test {

QByteArray run_tool(const QString& program, const QStringList& arguments, const QByteArray& input,
                    int timeout_ms) {
    QProcess process;
    // xclip stays in the background as the clipboard owner; it must not keep
    // our pipes open or waitForFinished would wait for it.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(timeout_ms)) {
        throw std::runtime_error("cannot start " + program.toStdString());
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    // Standard input is closed even when nothing was written, so a tool reading it sees the end of
    // input and can finish.
    process.closeWriteChannel();
    // A timeout, a crash and a non-zero exit all throw, with the command line in the message.
    if (!process.waitForFinished(timeout_ms) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error((program + QLatin1Char(' ') + arguments.join(u' ')).toStdString() +
                                 " failed");
    }
    return process.readAllStandardOutput();
}

void put_png_on_clipboard(const QString& png_path) {
    run_tool(QStringLiteral("xclip"),
             {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
              QStringLiteral("image/png"), QStringLiteral("-i"), png_path});
}

void put_png_bytes_on_clipboard(const QByteArray& png) {
    // The template is relative, so the file is created in the current working directory; it is
    // deleted when this function returns, after run_tool has waited for xclip.
    QTemporaryFile file(QStringLiteral("clipboard-XXXXXX.png"));
    if (!file.open() || file.write(png) != png.size()) {
        throw std::runtime_error("cannot write a temporary PNG");
    }
    // Closing flushes the bytes to disk before xclip reads the file by name.
    file.close();
    put_png_on_clipboard(file.fileName());
}

void put_image_on_clipboard(const QImage& image) { put_png_bytes_on_clipboard(png_bytes(image)); }

QByteArray png_bytes(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    // Encodes into memory through a QBuffer over png; a failure to open or encode throws.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        throw std::runtime_error("cannot encode a PNG");
    }
    return png;
}

void put_text_on_clipboard(const QString& text) {
    run_tool(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")},
             text.toUtf8());
}

QString read_clipboard_text() {
    // Asking for the UTF8_STRING target matches the fromUtf8 decoding of the output.
    return QString::fromUtf8(
        run_tool(QStringLiteral("xclip"),
                 {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                  QStringLiteral("-t"), QStringLiteral("UTF8_STRING")}));
}

void xdotool(const QStringList& arguments) { run_tool(QStringLiteral("xdotool"), arguments); }

namespace {

// Gives one window id per output line; the list is empty when nothing matched.
QStringList search_visible(const QString& by, const QString& pattern) {
    QProcess process;
    process.start(QStringLiteral("xdotool"),
                  {QStringLiteral("search"), QStringLiteral("--onlyvisible"), by, pattern});
    process.waitForFinished(10000);
    // xdotool exits 1 when nothing matches.
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

}  // namespace

QStringList find_windows(const QString& title) {
    // The title is regex-escaped and anchored at both ends, so "About" matches only a window
    // titled exactly that, not "About this".
    return search_visible(QStringLiteral("--name"),
                          QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$'));
}

QStringList find_windows_of_class(const QString& window_class) {
    return search_visible(QStringLiteral("--class"), window_class);
}

QString wait_for_window_titled(const QString& title, std::chrono::milliseconds timeout) {
    QStringList found;
    // The lambda keeps the last search in found, so value(0) gives the first id on success and an
    // empty string on timeout.
    wait_until([&] { return !(found = find_windows(title)).isEmpty(); }, timeout);
    return found.value(0);
}

StallingOwner::StallingOwner(const QString& mode, const QString& display) {
    process_.setStandardErrorFile(QProcess::nullDevice());
    // An empty display leaves the inherited environment alone, so the owner runs on this process's
    // display.
    if (!display.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        process_.setProcessEnvironment(environment);
    }
    process_.start(QStringLiteral(STALLING_CLIPBOARD_OWNER), {mode});
    // owning_ is true only if the first line printed is "owning"; if the child ends first,
    // wait_until still stops, but readLine finds no such line.
    owning_ = process_.waitForStarted() &&
              wait_until([this] { return process_.canReadLine() || ended(); }) &&
              process_.readLine().trimmed() == "owning";
}

// Each poll reads and drops complete lines until one equals "request <type>"; lines before the
// match are lost.
bool StallingOwner::wait_for_request(const QString& type) {
    const QByteArray wanted = "request " + type.toUtf8();
    return wait_until([&] {
        while (process_.canReadLine()) {
            if (process_.readLine().trimmed() == wanted) {
                return true;
            }
        }
        return false;
    });
}

StallingOwner::~StallingOwner() {
    // The child is killed and then waited for, so it has ended before the QProcess is destroyed.
    process_.kill();
    process_.waitForFinished();
}

void save_screenshot(const QString& path) {
    run_tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
}

TrayPanel::~TrayPanel() {
    // trayer is stopped only while it runs; terminate asks it to end, and it gets up to five
    // seconds.
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        process_.waitForFinished(5000);
    }
}

bool TrayPanel::start() {
    process_.setProgram(QStringLiteral("trayer"));
    process_.setArguments({QStringLiteral("--edge"), QStringLiteral("top"),
                           QStringLiteral("--align"), QStringLiteral("right"),
                           QStringLiteral("--widthtype"), QStringLiteral("request"),
                           QStringLiteral("--height"), QStringLiteral("24")});
    // trayer's errors reach this process's standard error, while its standard output is discarded.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start();
    // Success needs a visible window of class trayer, within wait_until's default timeout.
    return process_.waitForStarted(10000) &&
           wait_until([] { return !find_windows_of_class(QStringLiteral("trayer")).isEmpty(); });
}

}  // namespace orvelle::test

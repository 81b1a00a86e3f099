#pragma once

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

namespace orvelle::test {

// Runs a tool to its end; returns its standard output. Throws when it cannot
// run or exits non-zero.
QByteArray run_tool(const QString& program, const QStringList& arguments,
                    const QByteArray& input = {}, int timeout_ms = 20000);

// The real X clipboard, through xclip: it stays the owner in the background
// until something else takes the clipboard.
void put_png_on_clipboard(const QString& png_path);
void put_png_bytes_on_clipboard(const QByteArray& png);
void put_image_on_clipboard(const QImage& image);
void put_text_on_clipboard(const QString& text);
QString read_clipboard_text();

// The image as Qt's PNG writer encodes it, keeping its pixel format.
QByteArray png_bytes(const QImage& image);

// Real key presses and clicks, through xdotool (plain events, not --window:
// Qt ignores synthetic events sent to a window).
void xdotool(const QStringList& arguments);

// Visible top-level windows whose title is exactly `title`.
QStringList find_windows(const QString& title);
// Visible windows of the class `window_class` (WM_CLASS): a program's
// windows, menus and tray icon included.
QStringList find_windows_of_class(const QString& window_class);
// The first of them once one is shown; empty when none is within `timeout`.
QString wait_for_window_titled(const QString& title,
                               std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A clipboard owner that lists image types and never delivers them, held for
// as long as this object lives (see stalling_clipboard_owner.cpp): "never"
// answers nothing, "incr" starts an INCR transfer and stalls it. The
// constructor returns once it owns the clipboard; owns() says whether it does.
// On this process's display, or on `display` (":N") when given.
class StallingOwner final {
public:
    explicit StallingOwner(const QString& mode, const QString& display = {});
    ~StallingOwner();
    StallingOwner(const StallingOwner&) = delete;
    StallingOwner& operator=(const StallingOwner&) = delete;

    bool owns() const { return owning_; }
    // Waits until a reader has asked it for `type` ("image/png").
    bool wait_for_request(const QString& type);
    // Whether it has ended (another program took the clipboard).
    bool ended() const { return process_.state() == QProcess::NotRunning; }

private:
    QProcess process_;
    bool owning_ = false;
};

// Saves a screenshot of the whole display (for looking at by hand).
void save_screenshot(const QString& path);

// A real system tray: trayer's panel at the top right of the display, for a
// tray icon to dock in. Stopped when destroyed.
class TrayPanel final {
public:
    TrayPanel() = default;
    ~TrayPanel();
    TrayPanel(const TrayPanel&) = delete;
    TrayPanel& operator=(const TrayPanel&) = delete;

    // Starts it and waits until its panel shows; false when it did not.
    bool start();

private:
    QProcess process_;
};

}  // namespace orvelle::test

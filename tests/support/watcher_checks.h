#pragma once

#include <QByteArray>
#include <QString>

class QWidget;

namespace orvelle::test {

// Runs check_clipboard from inside a running event loop, as the program's
// chain of checks does, and returns once the image it read, if any, has been
// decoded on its worker and recorded (or dropped). Fails the current test
// when that takes over 60 seconds.
void run_check_in_event_loop(QWidget* root);

// Runs the event loop until every clipboard decode in flight has ended and
// what each of them handed back to the UI thread has run.
void settle_clipboard_decodes();

// Puts `png` on the clipboard as "image/png", owned by this process.
void put_png_in_process(const QByteArray& png);

// The bytes of one of the committed screenshots (tests/data/screens), by file
// name; fails the current test when it cannot be read.
QByteArray screenshot_png(const QString& name);

}  // namespace orvelle::test

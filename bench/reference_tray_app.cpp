// The yardstick for bench/measure_program: a bare Qt Widgets program with a
// tray icon and nothing else, for the floor of start-up time and memory.
// With --poll-clipboard it also reads the clipboard's image every 2000 ms
// through QClipboard::image(), the straightforward clipboard check, for the
// idle cost of checking that way.
//   reference_tray_app ICON.png [--poll-clipboard]
#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fputs("usage: reference_tray_app ICON.png [--poll-clipboard]\n", stderr);
        return 2;
    }
    QSystemTrayIcon icon(QIcon(QString::fromLocal8Bit(argv[1])));
    icon.show();

    QImage last;  // kept, as a watcher keeps its last image
    QTimer poll;
    if (argc > 2 && std::strcmp(argv[2], "--poll-clipboard") == 0) {
        QObject::connect(&poll, &QTimer::timeout,
                         [&last] { last = QGuiApplication::clipboard()->image(); });
        poll.start(2000);
    }
    std::puts("Reference ready");
    std::fflush(stdout);
    return app.exec();
}

#include "app/orvelle_application.h"

#include "app/diagnostics.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <exception>
#include <string>

namespace orvelle {

OrvelleApplication::OrvelleApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The program speaks Chinese whatever the desktop's language, so the
    // toolkit's own texts (a message box's button, a text field's menu) do
    // too, where the system has Qt's translations; otherwise they stay English.
    auto* translator = new QTranslator(this);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installTranslator(translator);
    } else {
        delete translator;
    }
}

bool OrvelleApplication::notify(QObject* receiver, QEvent* event) {
    // Every handler of a window, a timer or a UiDispatcher action runs inside
    // an event delivered here; an exception crossing the toolkit's own frames
    // would otherwise end the process.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        log_error(std::string("Error in event handler: ") + error.what());
    } catch (...) {
        log_error("Error in event handler: unknown error");
    }
    return false;
}

}  // namespace orvelle

#include "app/orvelle_application.h"

#include "app/diagnostics.h"

#include <exception>
#include <string>

namespace orvelle {

OrvelleApplication::OrvelleApplication(int& argc, char** argv) : QApplication(argc, argv) {}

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

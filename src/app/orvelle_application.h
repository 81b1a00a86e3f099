#pragma once

#include <QApplication>

namespace orvelle {

// The toolkit application with one addition: an error escaping any window,
// timer or posted handler is reported on standard error and the loop goes on.
class OrvelleApplication final : public QApplication {
public:
    OrvelleApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace orvelle

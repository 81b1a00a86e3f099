#pragma once

#include <QApplication>

namespace orvelle {

// An error escaping any handler is reported and the loop goes on.
class OrvelleApplication final : public QApplication {
public:
    OrvelleApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace orvelle

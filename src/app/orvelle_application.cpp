#include "app/orvelle_application.h"

#include "base/diagnostics.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

namespace orvelle {
namespace {

// Error messages stay English: they end up in diagnostic lines.
class WidgetTextTranslator final : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* source_text, const char* disambiguation,
                      int n) const override {
        static constexpr std::string_view kWidgetContexts[] = {"QPlatformTheme",     "QMessageBox",
                                                               "QDialogButtonBox",   "QLineEdit",
                                                               "QWidgetTextControl", "QScrollBar"};
        if (context == nullptr || std::find(std::begin(kWidgetContexts), std::end(kWidgetContexts),
                                            context) == std::end(kWidgetContexts)) {
            return {};
        }
        return QTranslator::translate(context, source_text, disambiguation, n);
    }
};

}  // namespace

OrvelleApplication::OrvelleApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The program speaks Chinese whatever the desktop's language, so Qt's own
    // widget texts do too where its translations are installed.
    auto* translator = new WidgetTextTranslator(this);
    if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installTranslator(translator);
    } else {
        delete translator;
    }
}

bool OrvelleApplication::notify(QObject* receiver, QEvent* event) {
    // Every handler runs inside an event delivered here; an exception crossing
    // Qt's own frames would otherwise end the process.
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

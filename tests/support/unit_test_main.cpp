// The main of a test of one layer: the toolkit's application object that
// layer needs, and no more, so the test links neither the program's own
// application object nor the layers above. ORVELLE_TEST_GUI asks for a
// QGuiApplication (images, fonts), ORVELLE_TEST_WIDGETS for a QApplication.
#include <gtest/gtest.h>

#if defined(ORVELLE_TEST_WIDGETS)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(ORVELLE_TEST_GUI)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    TestApplication app(argc, argv);
#if defined(ORVELLE_TEST_WIDGETS) || defined(ORVELLE_TEST_GUI)
    TestApplication::setQuitOnLastWindowClosed(false);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

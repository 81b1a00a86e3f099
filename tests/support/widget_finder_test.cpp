/*
 * Checks find_widget and button against a small tree with one button and two labels that share a
 * name, and the window helpers against hidden, shown and child widgets that all share one name.
 */
#include "support/widget_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>

namespace orvelle::test {
namespace {

TEST(FindWidget, GivesTheOneMatchAndFailsOnNoneOrSeveral) {
    QWidget window;
    window.setObjectName(QStringLiteral("some_window"));
    auto* send = new QPushButton(&window);
    send->setObjectName(QStringLiteral("send_button"));
    auto* nested = new QWidget(&window);
    auto* first = new QLabel(nested);
    auto* second = new QLabel(&window);
    first->setObjectName(QStringLiteral("twice"));
    second->setObjectName(QStringLiteral("twice"));

    EXPECT_EQ(button(&window, "send_button"), send);
    EXPECT_EQ(find_widget<QPushButton>(&window), send) << "any name when none is given";

    // missing starts non-null, so the later null check proves that the failing call really
    // returned and assigned null.
    QPushButton* missing = send;
    EXPECT_NONFATAL_FAILURE(missing = button(&window, "copy_button"),
                            "0 widgets named \"copy_button\" of type QPushButton in "
                            "\"some_window\"");
    EXPECT_EQ(missing, nullptr);
    // Widgets inside other widgets count too.
    EXPECT_NONFATAL_FAILURE(find_widget<QLabel>(&window, QStringLiteral("twice")),
                            "2 widgets named \"twice\"");
}

TEST(OpenWindows, AreTheVisibleTopLevelOnesByName) {
    QWidget hidden;
    hidden.setObjectName(QStringLiteral("result_window"));
    QWidget older;
    older.setObjectName(QStringLiteral("result_window"));
    older.show();
    QWidget newer;
    newer.setObjectName(QStringLiteral("result_window"));
    newer.show();
    // The child is shown and has the same name but is not top level, so open_windows must leave it
    // out, just as it leaves out the hidden window.
    QWidget child(&newer);
    child.setObjectName(QStringLiteral("result_window"));
    child.show();

    EXPECT_THAT(open_windows(QStringLiteral("result_window")),
                testing::UnorderedElementsAre(&older, &newer));
    EXPECT_EQ(open_window(QStringLiteral("waiting_window")), nullptr);
    // older and newer are both visible here, so open_window reports several.
    EXPECT_NONFATAL_FAILURE(open_window(QStringLiteral("result_window")),
                            "several windows named result_window");
    // After newer closes, older is the only visible match, so wait_for_window returns it once it
    // is exposed.
    newer.close();
    EXPECT_EQ(wait_for_window(QStringLiteral("result_window")), &older);
}

}  // namespace
}  // namespace orvelle::test

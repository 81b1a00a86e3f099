// The prompt-choice window and the analysis hand-off, on real widgets of a
// private Xvfb display, with requests going to a loopback fake service.
#include "base/workers.h"
#include "image/image_hash.h"
#include "process/process_state.h"
#include "storage/prompt_file.h"
#include "support/captured_output.h"
#include "support/wait_until.h"
#include "vision/vision_client.h"
#include "windows/analysis_window.h"
#include "windows/prompt_frame.h"
#include "windows/vision_request.h"
#include "windows/window_fixture.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <nlohmann/json.hpp>

namespace orvelle {
namespace {

using namespace test;

// The three prompts most tests load; the window opens with index 0 chosen, AnalyseWith picks index
// 1 before sending, and the two-window test deletes index 1 in one window only.
const QStringList kThreePrompts{QStringLiteral("描述这张图"), QStringLiteral("检查代码"),
                                QStringLiteral("总结要点")};

// Clicks the option at the given position in the window's prompt frame; the index must lie within
// the options list, since at() does no bounds recovery.
void click_option(QWidget* window, int index) {
    QTest::mouseClick(frame_of(window)->options().at(index), Qt::LeftButton);
}

// The text part and the image part of the one message of an image request.
struct SentAnalysis {
    std::string prompt;
    QImage image;
};

// Walks messages[0].content, expecting the text part at position 0 and the image_url part at
// position 1; nlohmann's at() throws on any missing key or index, so a wrongly shaped request
// fails the test instead of yielding an empty prompt. The whole url string is decoded as base64
// PNG.
SentAnalysis parse_analysis(const RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body);
    const auto& content = body.at("messages").at(0).at("content");
    const std::string base64 = content.at(1).at("image_url").at("url").get<std::string>();
    return {content.at(0).at("text").get<std::string>(),
            QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG")};
}

// The PNG bytes an image request carries.
QByteArray sent_png(const RecordedRequest& request) {
    // Same path as parse_analysis, but the raw bytes are kept so a test can compare them byte for
    // byte with a PNG it supplied, not only by decoded pixels.
    const auto body = nlohmann::json::parse(request.body);
    const std::string base64 =
        body.at("messages").at(0).at("content").at(1).at("image_url").at("url").get<std::string>();
    return QByteArray::fromBase64(QByteArray::fromStdString(base64));
}

// Encodes the image to PNG in memory through a QBuffer; these bytes act as the kept PNG handed to
// set_last_image, so a test can tell whether exactly those bytes went out. A failed save leaves
// the array empty.
QByteArray png_file(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A real 4K screenshot as the clipboard watcher records it: its pixels, and
// the PNG bytes they were decoded from.
struct Screenshot {
    QImage image;
    QByteArray png;
};

// Loaded once per test process by the static initializer and shared by every test that uses it. A
// failed open only records a failure and carries on with empty bytes, which decode to a null
// image. The pixels are converted to RGB32 so they compare directly with a request's decoded PNG
// converted the same way.
const Screenshot& screenshot_4k() {
    static const Screenshot shot = [] {
        QFile file(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        Screenshot made{{}, file.readAll()};
        made.image = QImage::fromData(made.png, "PNG").convertToFormat(QImage::Format_RGB32);
        return made;
    }();
    return shot;
}

// Adds nothing of its own; every helper used below comes from WindowTest.
class PromptWindow : public WindowTest {};

// captured_stdout makes the check exact: the call must print the one entry line and nothing else.
TEST_F(PromptWindow, OpensOnTopWithTheFocusAndTheFirstPromptChosen) {
    write_prompts(kThreePrompts);
    QWidget* window = nullptr;
    EXPECT_EQ(captured_stdout(
                  [&] { window = show_analysis_confirmation(nullptr, quarters_image(64, 48)); }),
              "Entering show_analysis_confirmation function\n");

    // Finding the window by object name and matching the returned pointer shows the function
    // returns the very window it shows.
    ASSERT_EQ(wait_for_window(QStringLiteral("prompt_choice_window")), window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("请选择分析类型"));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Activation passes through the window manager and arrives later, so it is polled rather than
    // read once.
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == window; }))
        << "the window must take the focus";
    EXPECT_EQ(option_captions(window), kThreePrompts);
    EXPECT_EQ(option_checks(window), (QList<bool>{true, false, false}));
    EXPECT_EQ(frame_of(window)->selected_prompt(), kThreePrompts[0]);

    // Buttons are looked up by object name, so the captions below are checked against those names,
    // not against layout order.
    QStringList captions;
    for (const char* name :
         {"analyze_button", "cancel_button", "add_prompt_button", "delete_prompt_button"}) {
        captions.append(button(window, name)->text());
    }
    EXPECT_EQ(captions, (QStringList{QStringLiteral("开始分析(Enter)"), QStringLiteral("取消(Esc)"),
                                     QStringLiteral("新增提示词"), QStringLiteral("删除提示词")}));
    // Left to right in that order.
    EXPECT_LT(button(window, "analyze_button")->x(), button(window, "cancel_button")->x());
    EXPECT_LT(button(window, "cancel_button")->x(), button(window, "add_prompt_button")->x());
    EXPECT_LT(button(window, "add_prompt_button")->x(),
              button(window, "delete_prompt_button")->x());
}

// Width 800 by height 200 is 4:1; stretched to 200 by 200, each quarter becomes a 100 by 100
// square, so a point 20 pixels in from each corner lands in a different colour.
TEST_F(PromptWindow, PreviewIsTheWholeImageStretchedTo200By200) {
    write_prompts(kThreePrompts);
    // Four times wider than high: a kept aspect ratio or a crop would show.
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(800, 200));
    const QPixmap preview = window->findChild<QLabel*>(QStringLiteral("preview"))->pixmap();
    EXPECT_EQ(preview.deviceIndependentSize(), QSizeF(200, 200));
    const QImage shown = preview.toImage();
    // On a high-DPI screen the pixmap holds more device pixels than its 200 by 200 logical size;
    // with ratio 2, the point (180, 20) is read from pixel (360, 40).
    const qreal ratio = preview.devicePixelRatio();
    const auto at = [&](int x, int y) {
        return QColor(shown.pixel(int(x * ratio), int(y * ratio)));
    };
    EXPECT_EQ(at(20, 20), QColor(Qt::red));
    EXPECT_EQ(at(180, 20), QColor(Qt::green));
    EXPECT_EQ(at(20, 180), QColor(Qt::blue));
    EXPECT_EQ(at(180, 180), QColor(Qt::yellow));
}

// Two entries share the text 甲, so the check must follow the entry clicked, not the first entry
// with that text.
TEST_F(PromptWindow, ChoosingAnOptionMarksThatEntryAloneEvenAmongEqualTexts) {
    write_prompts({QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("甲")});
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(option_checks(window), (QList<bool>{true, false, false}));
    click_option(window, 1);
    EXPECT_EQ(option_checks(window), (QList<bool>{false, true, false}));
    click_option(window, 2);
    EXPECT_EQ(option_checks(window), (QList<bool>{false, false, true}));
    // A click on the chosen option keeps it chosen.
    click_option(window, 2);
    EXPECT_EQ(option_checks(window), (QList<bool>{false, false, true}));
    // selected_prompt gives only the text, which cannot tell entry 0 from entry 2; the
    // option_checks line above is what proves the third entry is chosen.
    EXPECT_EQ(frame_of(window)->selected_prompt(), QStringLiteral("甲"));
    click_option(window, 0);
    EXPECT_EQ(option_checks(window), (QList<bool>{true, false, false}));
}

// The keyboard starts on the chosen option, its ring drawn as after a Tab,
// and Tab leaves the group for the buttons in one step.
TEST_F(PromptWindow, OpensWithTheKeyboardOnTheChosenOptionAndItsRing) {
    write_prompts(kThreePrompts);
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const QList<PromptOption*> options = frame_of(window)->options();
    // Focus is set once the window is shown, so it is polled.
    EXPECT_TRUE(wait_until([&] { return options[0]->hasFocus(); }));
    // Qt sets WA_KeyboardFocusChange on a window after keyboard focus moves, and styles then draw
    // the focus ring; the window must be in that state without any key having been pressed.
    EXPECT_TRUE(window->testAttribute(Qt::WA_KeyboardFocusChange)) << "no focus ring drawn";
    // One Tab reaching analyze_button shows the whole option group is a single tab stop; Backtab
    // then returns to the chosen option, not to the last one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), button(window, "analyze_button"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), options[0]);
}

TEST_F(PromptWindow, ALongPromptListScrollsAndTheButtonsStayOnTheScreen) {
    QStringList prompts;
    for (int i = 0; i < 300; ++i) prompts.append(QStringLiteral("提示 %1").arg(i));
    write_prompts(prompts);
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // availableGeometry leaves out panels and docks, so the checks below require the window to fit
    // the usable area.
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(window->frameGeometry().height(), screen.height());
    auto* analyze = button(window, "analyze_button");
    ASSERT_NE(analyze, nullptr);
    EXPECT_TRUE(screen.contains(QRect(analyze->mapToGlobal(QPoint(0, 0)), analyze->size())))
        << "the analyse button is off the screen";
    // Every one of the 300 options is built, even though most sit below the scrolled view.
    EXPECT_EQ(option_checks(window).size(), 300);
}

// The list is as tall as its options need, up to the height that keeps the
// buttons on the screen; only past that does it scroll.
struct ListCase {
    // Shown by PrintTo and used as the generated test's suffix.
    const char* name;
    QStringList prompts;
    // Whether this many options are expected to overflow the list's height.
    bool scrolls;
};

// googletest calls PrintTo to print a parameter in failure messages, so a failing case is named
// instead of dumped as bytes.
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

QStringList numbered_prompts(int count) {
    QStringList prompts;
    for (int i = 0; i < count; ++i) prompts.append(QStringLiteral("提示 %1").arg(i));
    return prompts;
}

class PromptList : public PromptWindow, public testing::WithParamInterface<ListCase> {};

TEST_P(PromptList, ShowsEveryOptionItHasRoomForAndKeepsTheButtonsOnTheScreen) {
    write_prompts(GetParam().prompts);
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("prompt_scroll"));
    ASSERT_NE(scroll, nullptr);
    // The viewport in global coordinates; an option counts as visible only if it lies wholly
    // inside it.
    const QRect viewport(scroll->viewport()->mapToGlobal(QPoint(0, 0)), scroll->viewport()->size());
    int visible = 0;
    for (PromptOption* option : frame_of(window)->options()) {
        // The bool from contains() adds as 0 or 1.
        visible += viewport.contains(QRect(option->mapToGlobal(QPoint(0, 0)), option->size()));
    }
    const int count = static_cast<int>(GetParam().prompts.size());
    if (GetParam().scrolls) {
        EXPECT_LT(visible, count);
        EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    } else {
        EXPECT_EQ(visible, count) << "options hidden behind the scroll bar";
        // A maximum of 0 means the scroll bar has no range, so nothing is hidden below.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    }
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window->frameGeometry())) << "the window leaves the screen";
    for (const char* name : {"analyze_button", "delete_prompt_button"}) {
        QPushButton* found = button(window, name);
        EXPECT_TRUE(screen.contains(QRect(found->mapToGlobal(QPoint(0, 0)), found->size())))
            << name << " is off the screen";
    }
}

// The last lambda names each case, giving tests such as Cases/PromptList.ShowsEveryOption…/twelve.
INSTANTIATE_TEST_SUITE_P(Cases, PromptList,
                         testing::Values(ListCase{"defaults", default_prompts(), false},
                                         ListCase{"twelve", numbered_prompts(12), false},
                                         ListCase{"three_hundred", numbered_prompts(300), true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way to analyse: both Enter keys anywhere in the window, and the button.
struct AnalyseWay {
    const char* name;
    // Performs the action on the prompt window passed in.
    std::function<void(QWidget*)> act;
};

void PrintTo(const AnalyseWay& way, std::ostream* out) { *out << way.name; }

class AnalyseWith : public PromptWindow, public testing::WithParamInterface<AnalyseWay> {};

// The reply is held for 300 ms, so the waiting window can be inspected before the result replaces
// it.
TEST_P(AnalyseWith, SendsTheImageAndTheChosenPromptAndShowsTheAnswer) {
    FakeService& service = use_fake_service();
    service.push(Reply::answer("这是一张测试图片。").after_ms(300));
    write_prompts(kThreePrompts);
    const QImage image = quarters_image(120, 90);
    QWidget* window = show_analysis_confirmation(nullptr, image);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The click leaves the keyboard on the option: Enter there analyses.
    click_option(window, 1);

    // QPointer turns null once the window is deleted, which lets the test tell a hidden window
    // from a destroyed one.
    QPointer<QWidget> prompt_window(window);
    GetParam().act(window);

    QWidget* waiting = wait_for_window(QStringLiteral("waiting_window"));
    ASSERT_NE(waiting, nullptr);
    // By the time the waiting window exists, the prompt window is already deleted or at least
    // hidden.
    EXPECT_TRUE(prompt_window.isNull() || !prompt_window->isVisible());
    EXPECT_EQ(waiting->windowTitle(), QStringLiteral("分析中"));
    EXPECT_FALSE(waiting->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(waiting->findChild<QLabel*>(QStringLiteral("waiting_label"))->text(),
              QStringLiteral("正在分析中，请稍候"));
    auto* bar = waiting->findChild<QProgressBar*>(QStringLiteral("waiting_progress"));
    EXPECT_EQ(bar->minimum(), 0);
    // A QProgressBar with minimum and maximum both 0 is Qt's busy indicator with no percentage.
    EXPECT_EQ(bar->maximum(), 0) << "the bar must be indeterminate";
    EXPECT_TRUE(wait_until([&] { return prompt_window.isNull(); })) << "the window must go";

    ASSERT_TRUE(service.wait_for_requests(1));
    const SentAnalysis sent = parse_analysis(service.requests().at(0));
    EXPECT_EQ(QString::fromStdString(sent.prompt), kThreePrompts[1]);
    // The whole 120 by 90 image is sent, not the 200 by 200 preview; converting to RGB32 first
    // keeps the format of the decoded PNG out of the comparison.
    EXPECT_EQ(sent.image.convertToFormat(QImage::Format_RGB32), image) << "the full image is sent";

    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(transcript_of(result), QStringLiteral("这是一张测试图片。"));
    // The waiting window has gone by the time the result shows.
    EXPECT_TRUE(open_windows(QStringLiteral("waiting_window")).isEmpty());
}

// Qt reports the numeric keypad's Enter as Key_Enter with KeypadModifier, separate from
// Key_Return.
INSTANTIATE_TEST_SUITE_P(
    Ways, AnalyseWith,
    testing::Values(AnalyseWay{"Return", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Return); }},
                    AnalyseWay{
                        "KeypadEnter",
                        [](QWidget* w) { QTest::keyClick(w, Qt::Key_Enter, Qt::KeypadModifier); }},
                    AnalyseWay{"Button",
                               [](QWidget* w) {
                                   QTest::mouseClick(button(w, "analyze_button"), Qt::LeftButton);
                               }}),
    [](const auto& info) { return info.param.name; });

// Reuses AnalyseWay for the cancel actions, since both are a name and an action on the window.
class CancelWith : public PromptWindow, public testing::WithParamInterface<AnalyseWay> {};

TEST_P(CancelWith, ClosesTheWindowAndSendsNothing) {
    FakeService& service = use_fake_service();
    write_prompts(kThreePrompts);
    QPointer<QWidget> window = show_analysis_confirmation(nullptr, quarters_image(30, 30));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    GetParam().act(window);
    EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
    // The image's preparation, started when the window opened, ends too.
    EXPECT_TRUE(wait_until([] { return workers_in_flight() == 0; }));
    EXPECT_TRUE(open_windows(QStringLiteral("waiting_window")).isEmpty());
    EXPECT_TRUE(open_windows(QStringLiteral("result_window")).isEmpty());
    // Cancelling must never reach the service, even with a fake one installed.
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CancelWith,
    testing::Values(AnalyseWay{"Escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }},
                    AnalyseWay{"Button",
                               [](QWidget* w) {
                                   QTest::mouseClick(button(w, "cancel_button"), Qt::LeftButton);
                               }}),
    [](const auto& info) { return info.param.name; });

// The image is prepared from the moment the window opens; the request is the
// same whether Enter comes while that is under way or after it is done, and
// whether the clipboard's own PNG goes or the pixels are encoded.
struct EnterCase {
    const char* name;
    bool own_png;            // the clipboard offered the screenshot as PNG
    bool after_preparation;  // Enter once the preparation has ended
};

void PrintTo(const EnterCase& c, std::ostream* out) { *out << c.name; }

class EnterWhenever : public PromptWindow, public testing::WithParamInterface<EnterCase> {};

// With own_png false the recorded PNG is an empty QByteArray, so the window must encode the pixels
// itself; with true it has the file's bytes to send.
TEST_P(EnterWhenever, SendsTheWindowsImage) {
    FakeService& service = use_fake_service();
    write_prompts(kThreePrompts);
    const Screenshot& shot = screenshot_4k();
    set_last_image(hash_image_pixels(shot.image), shot.image,
                   GetParam().own_png ? shot.png : QByteArray());
    // Passing last_image itself means the window's pixels match the recorded hash, which is what
    // makes the kept PNG eligible.
    QWidget* window = show_analysis_confirmation(nullptr, last_image);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    if (GetParam().after_preparation) {
        // A 4K encode takes far longer in a sanitizer build on a busy machine.
        ASSERT_TRUE(wait_until([] { return workers_in_flight() == 0; }, std::chrono::seconds(60)));
    }
    // No option was clicked, so the first prompt is the chosen one.
    QTest::keyClick(window, Qt::Key_Return);

    ASSERT_TRUE(service.wait_for_requests(1));
    const QByteArray png = sent_png(service.requests().at(0));
    // Byte equality is only expected for the screenshot's own PNG; an encoding of the pixels may
    // differ in bytes, so in every case the check falls back on decoded pixels.
    if (GetParam().own_png) {
        EXPECT_EQ(png, shot.png) << "the screenshot's own bytes";
    }
    EXPECT_EQ(QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32), shot.image);
    EXPECT_EQ(parse_analysis(service.requests().at(0)).prompt, kThreePrompts[0].toStdString());
}

INSTANTIATE_TEST_SUITE_P(Cases, EnterWhenever,
                         testing::Values(EnterCase{"EncodedEnterAtOnce", false, false},
                                         EnterCase{"EncodedEnterLate", false, true},
                                         EnterCase{"OwnPngEnterAtOnce", true, false},
                                         EnterCase{"OwnPngEnterLate", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each window sends its own image, whatever has been copied since it opened:
// a window for an older image never gets the newer image's bytes, nor the
// other way round, and the kept PNG goes only with the pixels it shows.
TEST_F(PromptWindow, EachWindowSendsItsOwnImageWhateverCameSince) {
    // Four windows are opened before any is sent, so what each sends cannot come from whichever
    // image was recorded last.
    FakeService& service = use_fake_service();
    write_prompts(kThreePrompts);
    const QImage older = quarters_image(120, 90);
    const QImage newer = quarters_image(90, 120);
    const QByteArray older_png = png_file(older);
    const QByteArray newer_png = png_file(newer);

    // last_image is replaced between the two openings; the older window must keep its own pixels
    // and PNG.
    set_last_image(hash_image_pixels(older), older, older_png);
    QWidget* older_window = show_analysis_confirmation(nullptr, last_image);
    set_last_image(hash_image_pixels(newer), newer, newer_png);
    QWidget* newer_window = show_analysis_confirmation(nullptr, last_image);
    // The newer image's pixels again, in a copy of their own: checked by
    // their hash, and sent as the kept PNG.
    QWidget* copy_window = show_analysis_confirmation(nullptr, newer.copy());
    // Other pixels than the last image's: encoded, never the kept PNG.
    const QImage other = quarters_image(50, 50);
    // Its hash differs from the last recorded image, so the kept newer PNG must not be used.
    QWidget* other_window = show_analysis_confirmation(nullptr, other);

    struct Expected {
        QWidget* window;
        QImage image;
        QByteArray png;  // the bytes sent as they are, or empty
    };
    // Each row pairs a window with the pixels it must send and the exact bytes expected, or empty
    // where the bytes must be a fresh encoding.
    const Expected expected[] = {{older_window, older, older_png},
                                 {newer_window, newer, newer_png},
                                 {copy_window, newer, newer_png},
                                 {other_window, other, {}}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        // Windows are clicked one at a time in table order, and wait_for_requests counts all
        // requests so far, so request i belongs to row i.
        QTest::mouseClick(button(expected[i].window, "analyze_button"), Qt::LeftButton);
        ASSERT_TRUE(service.wait_for_requests(i + 1));
        const QByteArray png = sent_png(service.requests().at(i));
        if (!expected[i].png.isEmpty()) {
            EXPECT_EQ(png, expected[i].png);
        } else {
            // A fresh encoding must match neither kept PNG; decoded pixels are checked below
            // either way.
            EXPECT_NE(png, older_png);
            EXPECT_NE(png, newer_png);
        }
        EXPECT_EQ(QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32),
                  expected[i].image);
    }
}

// Cancelling ends the preparation and leaves nothing running; nothing is sent.
TEST_F(PromptWindow, CancellingWhilePreparingStopsEverything) {
    // The 4K screenshot makes the preparation long enough to still be running when Escape comes.
    FakeService& service = use_fake_service();
    write_prompts(kThreePrompts);
    const Screenshot& shot = screenshot_4k();
    // A copy of its own, so that last_image is the pixels' only other holder.
    set_last_image(hash_image_pixels(shot.image), shot.image.copy());
    QPointer<QWidget> window = show_analysis_confirmation(nullptr, last_image);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
    // Up to 60 s, as for the 4K encode in EnterWhenever.
    EXPECT_TRUE(wait_until([] { return workers_in_flight() == 0; }, std::chrono::seconds(60)));
    // isDetached holds only when no other QImage shares last_image's pixel data; any worker or
    // window still holding the image would make it false.
    EXPECT_TRUE(last_image.isDetached()) << "nothing else holds the image's pixels";
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PromptWindow, WithoutAClientTheResultWindowSaysWhatIsMissing) {
    // With no client installed, the result window must show kNoKeyText instead of an answer.
    use_no_client();
    write_prompts(kThreePrompts);
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(30, 30));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Return);
    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(transcript_of(result), kNoKeyText);
    // The waiting window closes on this path as well, polled because the closing may lag the
    // result.
    EXPECT_TRUE(wait_until([] { return open_windows(QStringLiteral("waiting_window")).isEmpty(); }))
        << "the waiting window must not stay";
}

TEST_F(PromptWindow, ClosingTheWaitingWindowByHandStillShowsTheResult) {
    FakeService& service = use_fake_service();
    // The 500 ms delay leaves time to close the waiting window by hand before the answer arrives.
    service.push(Reply::answer("迟到的答案").after_ms(500));
    write_prompts(kThreePrompts);
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(30, 30));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Return);
    QWidget* waiting = wait_for_window(QStringLiteral("waiting_window"));
    ASSERT_NE(waiting, nullptr);
    waiting->close();
    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(transcript_of(result), QStringLiteral("迟到的答案"));
}

// Each window holds its own copy of the list: the first gains two entries, the second loses index
// 1, and neither change shows in the other.
TEST_F(PromptWindow, TwoWindowsKeepTheirOwnListsAndTheLastSaveDecidesTheFile) {
    write_prompts(kThreePrompts);
    QWidget* first = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    QWidget* second = show_analysis_confirmation(nullptr, quarters_image(20, 20));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));

    // A direct add to the first window only, besides the one made through its dialog below.
    frame_of(first)->add_prompt(QStringLiteral("只在第一个窗口"));
    QTest::mouseClick(button(first, "add_prompt_button"), Qt::LeftButton);
    QWidget* add = wait_for_window(QStringLiteral("add_prompt_dialog"));
    ASSERT_NE(add, nullptr);
    add->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("第一个窗口新增"));
    QTest::mouseClick(button(add, "confirm_add_button"), Qt::LeftButton);

    click_option(second, 1);
    QTest::mouseClick(button(second, "delete_prompt_button"), Qt::LeftButton);
    QWidget* confirm = wait_for_window(QStringLiteral("delete_prompt_dialog"));
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(button(confirm, "confirm_delete_button"), Qt::LeftButton);

    EXPECT_EQ(option_captions(first),
              (QStringList{kThreePrompts[0], kThreePrompts[1], kThreePrompts[2],
                           QStringLiteral("只在第一个窗口"), QStringLiteral("第一个窗口新增")}));
    EXPECT_EQ(option_captions(second), (QStringList{kThreePrompts[0], kThreePrompts[2]}));
    // The file stores one prompt per line, each followed by a newline, and ends up holding the
    // second window's list after its delete.
    EXPECT_EQ(prompt_file(), (kThreePrompts[0] + "\n" + kThreePrompts[2] + "\n").toUtf8());
}

TEST_F(PromptWindow, EnterWithTheAddDialogOpenAnalysesAndDropsTheDialogUnsaved) {
    use_no_client();
    write_prompts(kThreePrompts);
    // Kept to show that the unsaved dialog text never reaches the file.
    const QByteArray before = prompt_file();
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::mouseClick(button(window, "add_prompt_button"), Qt::LeftButton);
    QPointer<QWidget> add = wait_for_window(QStringLiteral("add_prompt_dialog"));
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(add));
    add->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("没保存的"));

    // The add dialog holds the focus, so the prompt window is made active again before Enter is
    // sent to it.
    ASSERT_TRUE(activate(window));
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_NE(wait_for_window(QStringLiteral("result_window")), nullptr);
    // The dialog belongs to the analysed window and closes with it, unsaved.
    EXPECT_TRUE(wait_until([&] { return add.isNull(); }));
    EXPECT_EQ(prompt_file(), before);
}

TEST_F(PromptWindow, EnterInTheAddDialogStartsANewLineNotTheAnalysis) {
    write_prompts(kThreePrompts);
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    QTest::mouseClick(button(window, "add_prompt_button"), Qt::LeftButton);
    QWidget* add = wait_for_window(QStringLiteral("add_prompt_dialog"));
    ASSERT_TRUE(QTest::qWaitForWindowActive(add));
    auto* field = add->findChild<QPlainTextEdit*>();
    // Typed into the QPlainTextEdit, where Return inserts a newline instead of reaching the
    // window's Enter handling.
    QTest::keyClicks(field, QStringLiteral("ab"));
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClicks(field, QStringLiteral("cd"));
    EXPECT_EQ(field->toPlainText(), QStringLiteral("ab\ncd"));
    EXPECT_EQ(workers_in_flight(), 0);
    // The prompt window stays open, so no analysis began.
    EXPECT_TRUE(window->isVisible());
}

TEST_F(PromptWindow, AnEmptyListShowsAHintAndAnalysesOnlyOnceAPromptIsAdded) {
    use_no_client();
    // An empty prompts file gives a list with no options.
    folder_.write(QStringLiteral("prompts.txt"), "");
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(10, 10));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    auto* hint = window->findChild<QLabel*>(QStringLiteral("empty_prompts_hint"));
    EXPECT_TRUE(hint->isVisible());
    EXPECT_FALSE(button(window, "analyze_button")->isEnabled());
    EXPECT_FALSE(button(window, "delete_prompt_button")->isEnabled());
    // Without an option the keyboard starts on 新增提示词: Enter opens the
    // add dialog and analyses nothing.
    EXPECT_TRUE(button(window, "add_prompt_button")->hasFocus());
    // With focus on the add button, Enter presses it and opens the add dialog; the analyse button
    // is disabled.
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(window->isVisible()) << "Enter must not analyse without a prompt";
    EXPECT_EQ(workers_in_flight(), 0);

    QWidget* add = wait_for_window(QStringLiteral("add_prompt_dialog"));
    ASSERT_NE(add, nullptr);
    add->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("第一个提示词"));
    QTest::mouseClick(button(add, "confirm_add_button"), Qt::LeftButton);

    // Adding the first prompt hides the hint and enables analysing without reopening the window.
    EXPECT_FALSE(hint->isVisible());
    EXPECT_TRUE(button(window, "analyze_button")->isEnabled());
    EXPECT_EQ(option_checks(window), QList<bool>{true}) << "the only prompt is the chosen one";
    EXPECT_EQ(frame_of(window)->selected_prompt(), QStringLiteral("第一个提示词"));
    // The new prompt is saved as a single line ending in a newline.
    EXPECT_EQ(prompt_file(), QByteArray("第一个提示词\n"));
}

}  // namespace
}  // namespace orvelle

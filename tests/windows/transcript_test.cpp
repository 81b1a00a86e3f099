// The result window's transcript: Markdown as the document shows it, answers
// filled in while they arrive (the same document however the pieces came,
// rendered in bounded steps, scrolled only while at the bottom), the copy
// always exactly the plain transcript, and a window closed mid-answer
// stopping its transfer.
#include "base/ui_dispatcher.h"
#include "support/captured_output.h"
#include "windows/analysis_window.h"
#include "windows/answer_stream.h"
#include "windows/result_window.h"
#include "windows/transcript_view.h"
#include "windows/vision_request.h"
#include "windows/window_fixture.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <thread>

namespace orvelle {
namespace {

using namespace test;

// Checks how TranscriptView turns Markdown into a QTextDocument and how an arriving answer reaches
// it: add_to_arriving_result appends pieces, finish_arriving_result hands over the whole answer,
// and the view renders on a timer whose runs render_count counts, spaced by kRenderIntervalMs.
// Free helpers walk blocks, fragments and frames so tests compare structure, with a QTextDocument
// given the same Markdown through setMarkdown and markdown_features as the yardstick. A CancelFlag
// is shared by the window and UiAnswerSink, which worker threads call; closing the window sets it,
// and pieces arriving after that must reach no window.
QTextBlock block_with(const QTextDocument& document, const QString& text) {
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().contains(text)) return block;
    }
    return {};
}

// Returns the first fragment, a run of one character format, that contains text; text crossing a
// format change is never found, and an invalid fragment comes back when nothing matches.
QTextFragment fragment_with(const QTextDocument& document, const QString& text) {
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().text().contains(text)) return it.fragment();
        }
    }
    return {};
}

// Counts fragments with an image character format; any image the view placed in its document would
// show up here.
int image_count(const QTextDocument& document) {
    int images = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat()) ++images;
        }
    }
    return images;
}

// Recurses through child frames depth first, so tables nested inside other frames are found too.
QList<QTextTable*> tables_in(QTextFrame* frame) {
    QList<QTextTable*> found;
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) found.append(table);
        found += tables_in(child);
    }
    return found;
}

// The document's structure, block by block: what kind of block and its text
// (a line break inside a paragraph counts as a blank, as Markdown reads it).
QStringList structure(const QTextDocument& document) {
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QString kind;
        const QTextBlockFormat format = block.blockFormat();
        // Each kind adds a prefix; a second-level heading adds "h2 ".
        if (format.headingLevel() > 0) kind += QStringLiteral("h%1 ").arg(format.headingLevel());
        // Any block carrying the code-language property counts as code, whatever that property
        // holds.
        if (format.hasProperty(QTextFormat::BlockCodeLanguage)) kind += QStringLiteral("code ");
        if (const int level = format.intProperty(QTextFormat::BlockQuoteLevel); level > 0) {
            kind += QStringLiteral("quote%1 ").arg(level);
        }
        if (QTextList* list = block.textList()) {
            // For the third item of a three-item list this adds "list(3 items) #3 ", so a list
            // split in two would show different counts.
            kind += QStringLiteral("list(%1 items) #%2 ")
                        .arg(list->count())
                        .arg(list->itemNumber(block));
        }
        // The cell comes from the block's position, giving "cell 2,0 " for the first cell of the
        // third row.
        if (auto* table = qobject_cast<QTextTable*>(QTextCursor(block).currentTable())) {
            const QTextTableCell cell = table->cellAt(block.position());
            kind += QStringLiteral("cell %1,%2 ").arg(cell.row()).arg(cell.column());
        }
        QString text = block.text();
        // A soft line break inside a paragraph becomes a space, so a paragraph compares the same
        // however it was broken.
        text.replace(QChar::LineSeparator, QLatin1Char(' '));
        // Empty blocks outside code are spacing only (Qt's reader leaves one
        // in a table's first cell when the table follows a code block).
        if (text.isEmpty() && !kind.contains(QStringLiteral("code"))) continue;
        // Prefixes first, then the text; the heading of kLongAnswer gives "h2 " followed by its
        // title.
        lines.append(kind + text);
    }
    return lines;
}

// One long answer with every kind of block, and blank lines inside lists and
// code, where cutting it up would go wrong.
const QString kLongAnswer = QStringLiteral(
    "## 图片分析\n\n"
    "这是一张**桌面截图**，_重点_ 如下。\n\n"
    "- 终端正在运行 `make`\n- 有两条警告：\n  - 未使用的变量\n  - 符号比较\n\n"
    "1. 先删除变量\n\n2. 再改类型\n\n   补充说明属于第二项。\n\n3. 重新构建\n\n"
    "```c\nint main(void) {\n\n    return 0;\n}\n```\n\n"
    "| 区域 | 状态 |\n|---|---|\n| 终端 | 成功 |\n| 编辑器 | 已保存 |\n\n"
    "> 提示：警告不影响运行，但建议修复。\n>\n> 第二段引用。\n\n"
    "    缩进的代码\n\n    仍是代码\n\n"
    "~~~\n```\n不是结束\n~~~\n\n"
    "更多见 [GCC 文档](https://gcc.gnu.org/)。\n\n---\n\n**总结**：构建成功。\n");

// Adds helpers for windows whose answer arrives in pieces.
class Transcript : public WindowTest {
protected:
    // A result window for an answer that is still to come.
    QWidget* open_arriving(CancelFlag cancel = make_cancel_flag()) {
        // The window holds the cancel flag and sets it when closed, as the closing tests check;
        // the default flag is one no test reads.
        QWidget* window = open_arriving_result_popup(std::move(cancel));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    // Feeds `text` in pieces of `size` on the UI thread, waiting for the view
    // to render after every `render_every` pieces, so the pieces arrive
    // between renders at many different points.
    static void feed(QWidget* window, const QString& text, int size, int render_every) {
        TranscriptView* view = view_of(window);
        int pieces = 0;
        // Steps through the text size characters at a time; mid clips the last piece, so 200
        // characters in steps of 16 end with a piece of 8.
        for (qsizetype at = 0; at < text.size(); at += size) {
            add_to_arriving_result(window, text.mid(at, size));
            // After every render_every-th piece it waits for the render count to rise, so the
            // following pieces land after a render rather than all before one.
            if (++pieces % render_every == 0) {
                const int before = view->render_count();
                // An ASSERT here only leaves feed; the calling test goes on after the recorded
                // failure.
                ASSERT_TRUE(wait_until([&] { return view->render_count() > before; }));
            }
        }
    }

    static bool wait_for_rendered(TranscriptView* view) {
        // Waits for the view to go quiet: a full render interval plus 10 ms with no new render,
        // retried until that happens or wait_until gives up.
        return wait_until([&] {
            const int before = view->render_count();
            QTest::qWait(TranscriptView::kRenderIntervalMs + 10);
            return view->render_count() == before;
        });
    }
};

struct Rendering {
    const char* name;
    QString markdown;
    // Runs on the view's document after the whole Markdown was rendered at once.
    std::function<void(const QTextDocument&)> check;
};

void PrintTo(const Rendering& rendering, std::ostream* out) { *out << rendering.name; }

class Renders : public Transcript, public testing::WithParamInterface<Rendering> {};

TEST_P(Renders, WhatTheDocumentHolds) {
    QWidget* window = display_result_popup(GetParam().markdown);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The transcript keeps the Markdown source; only the view renders it.
    EXPECT_EQ(transcript_of(window), GetParam().markdown) << "the copy keeps the Markdown";
    GetParam().check(*view_of(window)->document());
}

INSTANTIATE_TEST_SUITE_P(
    Markdown, Renders,
    testing::Values(
        Rendering{
            "Heading", QStringLiteral("# 图片分析\n\n正文"),
            [](const QTextDocument& document) {
                EXPECT_EQ(
                    block_with(document, QStringLiteral("图片分析")).blockFormat().headingLevel(),
                    1);
                EXPECT_EQ(block_with(document, QStringLiteral("正文")).blockFormat().headingLevel(),
                          0);
                // The heading is the very first block, with no empty block above it.
                EXPECT_EQ(document.firstBlock().text(), QStringLiteral("图片分析"))
                    << "no empty line above the answer";
            }},
        Rendering{"EmphasisIsItalicNeverUnderlined",
                  QStringLiteral("_下划线强调_、*星号强调* 和 **粗体**"),
                  [](const QTextDocument& document) {
                      for (const QString& text :
                           {QStringLiteral("下划线强调"), QStringLiteral("星号强调")}) {
                          // Underscore and asterisk emphasis must both come out italic, and
                          // neither underlined.
                          const QTextCharFormat format = fragment_with(document, text).charFormat();
                          EXPECT_TRUE(format.fontItalic()) << text.toStdString();
                          EXPECT_FALSE(format.fontUnderline()) << text.toStdString();
                      }
                      // At least Bold, since the weight may be heavier still.
                      EXPECT_GE(
                          fragment_with(document, QStringLiteral("粗体")).charFormat().fontWeight(),
                          QFont::Bold);
                  }},
        Rendering{
            "CodeBlockInAFixedFontOnATint",
            QStringLiteral("代码：\n\n```c\nint main(void) {\n\n    return 0;\n}\n```\n\n之后"),
            [](const QTextDocument& document) {
                const QTextBlock code = block_with(document, QStringLiteral("return 0;"));
                ASSERT_TRUE(code.isValid());
                // The blank line inside the fence does not end the code block, and leading spaces
                // are kept.
                EXPECT_EQ(code.text(), QStringLiteral("    return 0;")) << "indentation kept";
                const QFont font = code.begin().fragment().charFormat().font();
                EXPECT_TRUE(QFontInfo(font).fixedPitch()) << QFontInfo(font).family().toStdString();
                // Code sits in its own frame whose solid background is the tint; the text after it
                // is back in a proportional font.
                const QTextFrame* frame = QTextCursor(code).currentFrame();
                EXPECT_NE(frame, document.rootFrame());
                EXPECT_EQ(frame->frameFormat().background().style(), Qt::SolidPattern);
                EXPECT_TRUE(block_with(document, QStringLiteral("int main")).isValid());
                EXPECT_FALSE(
                    QFontInfo(fragment_with(document, QStringLiteral("之后")).charFormat().font())
                        .fixedPitch());
            }},
        Rendering{
            "Table",
            QStringLiteral("| 区域 | 状态 |\n|---|---|\n| 终端 | 成功 |\n| 编辑器 | 已保存 |"),
            [](const QTextDocument& document) {
                const QList<QTextTable*> tables = tables_in(document.rootFrame());
                ASSERT_EQ(tables.size(), 1);
                QTextTable* table = tables.first();
                // Three rows: the header and two body rows; the delimiter line makes no row.
                EXPECT_EQ(table->rows(), 3);
                EXPECT_EQ(table->columns(), 2);
                // Selects from the cell's first to its last position to read the whole cell.
                const auto cell_text = [&](int row, int column) {
                    const QTextTableCell cell = table->cellAt(row, column);
                    QTextCursor cursor = cell.firstCursorPosition();
                    cursor.setPosition(cell.lastPosition(), QTextCursor::KeepAnchor);
                    return cursor.selectedText();
                };
                EXPECT_EQ(cell_text(0, 1), QStringLiteral("状态"));
                EXPECT_EQ(cell_text(2, 0), QStringLiteral("编辑器"));
                EXPECT_GT(table->format().border(), 0) << "ruled";
            }},
        Rendering{"NoRawHtml",
                  QStringLiteral(
                      "<b>粗</b> <img src=\"x.png\"> <script>alert(1)</script>\n\n<div>块</div>"),
                  [](const QTextDocument& document) {
                      // Raw HTML is shown as text: the tags appear in the plain text and the bold
                      // tag does not embolden.
                      const QString shown = document.toPlainText();
                      EXPECT_TRUE(shown.contains(QStringLiteral("<b>粗</b>")))
                          << shown.toStdString();
                      EXPECT_TRUE(shown.contains(QStringLiteral("<script>alert(1)</script>")));
                      EXPECT_TRUE(shown.contains(QStringLiteral("<div>块</div>")));
                      EXPECT_LT(
                          fragment_with(document, QStringLiteral("粗")).charFormat().fontWeight(),
                          QFont::Bold);
                      EXPECT_EQ(image_count(document), 0);
                  }},
        Rendering{"ImagesAreTheirDescriptions",
                  QStringLiteral("![一只猫](/usr/share/pixmaps/debian-logo.png) 和 "
                                 "![远程图](https://example.com/a.png)"),
                  [](const QTextDocument& document) {
                      // No image fragment exists; each image becomes bracketed text built from its
                      // description, and only the web image's text is checked for a link to its
                      // address.
                      EXPECT_EQ(image_count(document), 0);
                      EXPECT_TRUE(
                          document.toPlainText().contains(QStringLiteral("[图片：一只猫]")));
                      const QTextFragment remote =
                          fragment_with(document, QStringLiteral("[图片：远程图]"));
                      EXPECT_EQ(remote.charFormat().anchorHref(),
                                QStringLiteral("https://example.com/a.png"))
                          << "a web image stays reachable as a link: "
                          << document.toPlainText().toStdString();
                  }},
        Rendering{"Link", QStringLiteral("详见 [GCC 文档](https://gcc.gnu.org/onlinedocs/)。"),
                  [](const QTextDocument& document) {
                      const QTextCharFormat format =
                          fragment_with(document, QStringLiteral("GCC 文档")).charFormat();
                      // A link is an anchor whose href is the link's target.
                      EXPECT_TRUE(format.isAnchor());
                      EXPECT_EQ(format.anchorHref(),
                                QStringLiteral("https://gcc.gnu.org/onlinedocs/"));
                  }},
        Rendering{"Quote", QStringLiteral("> 引用的话\n\n正文"),
                  [](const QTextDocument& document) {
                      // Quote level 1 inside the quote, 0 for the paragraph after it.
                      EXPECT_EQ(block_with(document, QStringLiteral("引用的话"))
                                    .blockFormat()
                                    .intProperty(QTextFormat::BlockQuoteLevel),
                                1);
                      EXPECT_EQ(block_with(document, QStringLiteral("正文"))
                                    .blockFormat()
                                    .intProperty(QTextFormat::BlockQuoteLevel),
                                0);
                  }},
        Rendering{"LooseNumberedListIsOneList", QStringLiteral("1. 一\n\n2. 二\n\n3. 三"),
                  [](const QTextDocument& document) {
                      // Items separated by blank lines still form one decimal list of three, not
                      // three one-item lists.
                      QTextList* list = block_with(document, QStringLiteral("一")).textList();
                      ASSERT_NE(list, nullptr);
                      EXPECT_EQ(list->count(), 3);
                      EXPECT_EQ(block_with(document, QStringLiteral("三")).textList(), list);
                      EXPECT_EQ(list->format().style(), QTextListFormat::ListDecimal);
                  }},
        Rendering{"LinesStayLines",
                  QStringLiteral(
                      "姓名：张三\n年龄：20\n\n> 引用一行\n> 引用两行\n\n```\n代码  \n```\n\n完"),
                  [](const QTextDocument& document) {
                      // Lines without a blank between them stay separate lines, quote markers and
                      // fences disappear, and trailing spaces inside code are kept.
                      EXPECT_EQ(
                          document.toPlainText(),
                          QStringLiteral("姓名：张三\n年龄：20\n引用一行\n引用两行\n代码  \n完"));
                  }}),
    [](const auto& info) { return info.param.name; });

// A receiver for the links the view hands to the desktop.
class LinkCatcher final : public QObject {
    Q_OBJECT

public:
    // URLs in the order the view handed them over.
    QList<QUrl> opened;

public slots:
    // Found by name through setUrlHandler, so it must remain a slot; Q_OBJECT in a .cpp file needs
    // the moc include at the end of this file.
    void open(const QUrl& url) { opened.append(url); }
};

TEST_F(Transcript, AClickedLinkOpensInTheBrowserAndOnlyWebLinksDo) {
    LinkCatcher browser;
    // Both schemes go to the catcher, so a file link handed over would be recorded and the test
    // would see it.
    for (const char* scheme : {"https", "file"}) {
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &browser, "open");
    }
    QWidget* window = display_result_popup(
        QStringLiteral("[网页链接](https://example.com/doc)\n\n[本地文件](file:///etc/passwd)"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    TranscriptView* view = view_of(window);
    const auto click = [&](const QString& text) {
        QTextCursor cursor(view->document());
        // One past the fragment's start puts the cursor inside the link rather than on its border.
        cursor.setPosition(fragment_with(*view->document(), text).position() + 1);
        const QPoint at = view->cursorRect(cursor).center();
        // Clicks the middle of the cursor rectangle, which is in viewport coordinates.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    };
    click(QStringLiteral("网页链接"));
    EXPECT_TRUE(wait_until([&] { return !browser.opened.isEmpty(); }));
    click(QStringLiteral("本地文件"));
    // Gives a handed-over file link time to reach the catcher before the check.
    QCoreApplication::processEvents();
    for (const char* scheme : {"https", "file"}) {
        // Unregistered before the checks, so a failure cannot leave Qt calling an object on this
        // stack.
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/doc"))});
    // Clicks change nothing in the view's content and load no target into it.
    EXPECT_EQ(view->toPlainText(), QStringLiteral("网页链接\n本地文件")) << "the view itself stays";
}

TEST_F(Transcript, ImagesAreNeitherFetchedNorRead) {
    FakeService& service = use_fake_service();
    // A real image on disk, so reading it would succeed if the view tried.
    const QString local = folder_.path() + QStringLiteral("/cat.png");
    quarters_image(40, 40).save(local);
    // The remote image lives on the fake service, so fetching it would show up as a request.
    const QString remote = QString::fromStdString(service.base_url()) + QStringLiteral("/cat.png");
    QWidget* window = display_result_popup(
        QStringLiteral("![本地](%1)\n\n![file](file://%1)\n\n![远程](%2)\n").arg(local, remote));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->grab();  // lays out and paints everything
    // Time for any load started while painting to finish.
    QTest::qWait(200);
    EXPECT_EQ(image_count(*view_of(window)->document()), 0);
    EXPECT_TRUE(service.requests().empty()) << "an image was fetched";
}

// However the pieces came and whenever the view rendered in between, the
// answer ends as the same document, and that document has the structure of
// the whole answer read at once: cutting it into parts for rendering never
// splits a list, a code block or a table.
TEST_F(Transcript, AnAnswerInPiecesEndsAsTheWholeAnswerRenderedAtOnce) {
    QWidget* whole_window = display_result_popup(kLongAnswer);
    // The reference HTML comes from the whole answer rendered at once.
    const QString whole_html = view_of(whole_window)->document()->toHtml();

    QTextDocument reference;
    // A plain QTextDocument given the same Markdown features; equal structure shows the view
    // neither adds nor loses blocks.
    reference.setMarkdown(kLongAnswer, markdown_features());
    EXPECT_EQ(structure(*view_of(whole_window)->document()), structure(reference));

    for (const int size : {1, 3, 16, 200}) {
        SCOPED_TRACE(size);
        QWidget* window = open_arriving();
        // Waits for a render about every 40 characters: after 41 pieces for size 1, 14 for size 3,
        // 3 for size 16 and after every piece for size 200.
        feed(window, kLongAnswer, size, 40 / size + 1);
        // The whole answer equals the pieces joined, yet the HTML must match the one-shot
        // rendering exactly.
        finish_arriving_result(window, kLongAnswer);
        EXPECT_EQ(view_of(window)->document()->toHtml(), whole_html);
        EXPECT_EQ(transcript_of(window), kLongAnswer);
        // Closed so each size starts with a fresh window.
        window->close();
    }
}

// Pieces arriving faster than the view renders are shown together: never
// more than one render per interval.
TEST_F(Transcript, PiecesAreRenderedTogetherAtMostTwentyTimesASecond) {
    QWidget* window = open_arriving();
    TranscriptView* view = view_of(window);
    const CancelFlag cancel = make_cancel_flag();
    // The sink is called from another thread, as a request worker would call it.
    UiAnswerSink sink(window, cancel);
    QString expected;
    for (int i = 0; i < 3000; ++i) expected += QStringLiteral("字%1，").arg(i);

    QElapsedTimer clock;
    clock.start();
    std::thread writer([&] {
        // Five characters per call as fast as the thread runs, far quicker than one render
        // interval.
        for (qsizetype at = 0; at < expected.size(); at += 5) sink.on_text(expected.mid(at, 5));
    });
    EXPECT_TRUE(wait_until([&] { return view->document()->toPlainText() == expected; }));
    const qint64 elapsed = clock.elapsed();
    // Joined after the check; all text was shown, so the writer is done by then.
    writer.join();
    // At most one render per interval plus one: with a 50 ms interval and 1000 ms elapsed, 21
    // renders at most.
    EXPECT_LE(view->render_count(), elapsed / TranscriptView::kRenderIntervalMs + 1)
        << view->render_count() << " renders in " << elapsed << " ms";
    EXPECT_EQ(transcript_of(window), expected);
}

// Each settled part of an answer is parsed once; only the part still being
// written is parsed again. Parsing the whole answer for each render would
// grow with the square of its length.
TEST_F(Transcript, EachRenderParsesOnlyTheUnsettledTail) {
    constexpr int kParagraph = 100;
    constexpr int kPiece = 35;
    QString answer;
    for (int paragraph = 0; paragraph < 30; ++paragraph) {
        // 30 paragraphs of 100 characters, each followed by a blank line: 3060 characters.
        answer += QString(kParagraph, QChar(u'文')) + QStringLiteral("\n\n");
    }
    QWidget* window = open_arriving();
    // Pieces of 35 with a render after each: 88 pieces, since 87 cover only 3045 characters.
    feed(window, answer, kPiece, 1);
    finish_arriving_result(window, answer);
    TranscriptView* view = view_of(window);
    // Close to one render per piece.
    EXPECT_GE(view->render_count(), 80);
    // Each render parses at most the paragraph being written and the one
    // before it (settled once the next one begins).
    const qsizetype tail_bound = view->render_count() * (2 * (kParagraph + 2) + kPiece);
    // Reparsing everything on each render would average about 1530 characters a render, far above
    // this bound.
    EXPECT_LE(view->parsed_characters(), answer.size() + tail_bound)
        << view->parsed_characters() << " characters parsed for an answer of " << answer.size()
        << " in " << view->render_count() << " renders";
}

void wheel(QWidget* viewport, int steps) {
    const QPoint at = viewport->rect().center();
    // One notch is 120 units of angle delta; positive steps scroll up, negative down.
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Sent straight to the viewport, which receives wheel events for the view.
    QApplication::sendEvent(viewport, &event);
}

TEST_F(Transcript, NewTextIsFollowedOnlyWhileTheViewIsAtTheBottom) {
    QWidget* window = open_arriving();
    TranscriptView* view = view_of(window);
    QScrollBar* bar = view->verticalScrollBar();
    const auto paragraphs = [](int from, int count) {
        QString text;
        for (int i = from; i < from + count; ++i) text += QStringLiteral("第%1段。\n\n").arg(i);
        return text;
    };
    // A maximum of zero means nothing to scroll, which must not count as being at the bottom.
    const auto at_bottom = [&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); };

    // 60 paragraphs make the view scrollable, and following keeps it at the end.
    feed(window, paragraphs(0, 60), 40, 1);
    EXPECT_TRUE(wait_until(at_bottom)) << bar->value() << " of " << bar->maximum();

    // Scrolling away from the bottom ends following.
    wheel(view->viewport(), 3);  // up
    const int kept = bar->value();
    ASSERT_LT(kept, bar->maximum());
    ASSERT_FALSE(view->following());
    const int old_maximum = bar->maximum();
    feed(window, paragraphs(60, 30), 40, 1);
    // The document grew, yet the scroll position must stay.
    ASSERT_TRUE(wait_until([&] { return bar->maximum() > old_maximum; }));
    // Waits for renders to stop, so a late render cannot still move the bar after the check.
    ASSERT_TRUE(wait_for_rendered(view));
    EXPECT_EQ(bar->value(), kept) << "it stays where the user put it";

    // All the way down again (a wheel turn moves a page at most).
    for (int turn = 0; turn < 100 && bar->value() < bar->maximum(); ++turn) {
        wheel(view->viewport(), -3);
    }
    ASSERT_EQ(bar->value(), bar->maximum());
    // Reaching the bottom by hand turns following back on.
    EXPECT_TRUE(view->following());
    const int bottom = bar->maximum();
    feed(window, paragraphs(90, 30), 40, 1);
    EXPECT_TRUE(wait_until([&] { return bar->maximum() > bottom && at_bottom(); }))
        << "following again from the bottom";
}

TEST_F(Transcript, TheCopyIsThePlainTranscriptWhileAndAfterTheAnswerArrives) {
    QWidget* window = open_arriving();
    auto* copy = button(window, "copy_button");
    // An unfinished bold marker is copied as received, with the usual trailing line feed.
    add_to_arriving_result(window, QStringLiteral("## 标题\n\n第一段 **粗"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_TRUE(wait_until([] {
        return read_clipboard_while_serving() == QStringLiteral("## 标题\n\n第一段 **粗\n");
    }));

    const QString whole = QStringLiteral("## 标题\n\n第一段 **粗体**。\n");
    add_to_arriving_result(window, QStringLiteral("体**。\n"));
    // Finishing prints the Displaying Result line with the whole answer.
    EXPECT_EQ(captured_stdout([&] { finish_arriving_result(window, whole); }),
              "Displaying Result: " + whole.toStdString() + "\n");
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return read_clipboard_while_serving() == whole + "\n"; }));
    // After finishing, the heading is rendered at level 2.
    EXPECT_EQ(block_with(*view_of(window)->document(), QStringLiteral("标题"))
                  .blockFormat()
                  .headingLevel(),
              2);
}

// A refusal withdraws what was shown; an answer completed with a note shows
// the note. Either way the window ends as the whole answer says.
TEST_F(Transcript, TheWholeAnswerReplacesPiecesItDiffersFrom) {
    // The streamed part has a heading, a table and an unfinished list item; the wholes are an
    // unrelated refusal and the stream plus a note.
    const QString streamed =
        QStringLiteral("# 分析\n\n| 列 | 值 |\n|---|---|\n| 甲 | 1 |\n\n- 第一");
    for (const QString& whole : {QStringLiteral("对不起，分析没有成功。"),
                                 streamed + QStringLiteral("\n\n（回答不完整）")}) {
        QWidget* window = open_arriving();
        feed(window, streamed, 7, 2);
        finish_arriving_result(window, whole);
        TranscriptView* view = view_of(window);
        QTextDocument reference;
        reference.setMarkdown(whole, markdown_features());
        // Structure equal to the whole answer read alone: nothing of the streamed pieces remains.
        EXPECT_EQ(structure(*view->document()), structure(reference));
        EXPECT_EQ(transcript_of(window), whole);
        window->close();
    }
}

TEST_F(Transcript, ClosingTheWindowWhileTheAnswerArrivesStopsIt) {
    const CancelFlag cancel = make_cancel_flag();
    QPointer<QWidget> window = open_arriving(cancel);
    add_to_arriving_result(window, QStringLiteral("正在写"));
    // The flag stays clear while the window is open.
    EXPECT_FALSE(cancel->load());
    ASSERT_TRUE(activate(window));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    // Closing the window is what set the flag.
    EXPECT_TRUE(cancel->load());
    std::string errors;
    // Finishing a closed window must write nothing to either stream.
    const std::string output = captured_stdout([&] {
        errors = captured_stderr([&] {
            finish_arriving_result(window, QStringLiteral("正在写完"));  // too late: nobody there
        });
    });
    EXPECT_EQ(output, "");
    EXPECT_EQ(errors, "");
}

// Pieces still on their way when the result window closes, and the whole
// answer after them, go nowhere: no window opens again for them, and nothing
// is written. The same for an analysis, whose first piece opened the window,
// and for an answer to a window that was already there.
TEST_F(Transcript, PiecesAfterTheWindowClosedReachNoWindow) {
    // Runs a step on a new thread and waits for it, so sink calls come from off the UI thread like
    // a worker's.
    const auto from_worker = [](const std::function<void()>& step) { std::thread(step).join(); };
    for (const bool analysis : {true, false}) {
        SCOPED_TRACE(analysis ? "analysis" : "answer to an open window");
        std::unique_ptr<UiAnswerSink> sink;
        QPointer<QWidget> window;
        if (analysis) {
            // The analysis sink starts from a shown widget that deletes on close; its first piece
            // opens the result window, found by object name below.
            auto* waiting = new QWidget;
            waiting->setAttribute(Qt::WA_DeleteOnClose);
            waiting->show();
            sink = std::make_unique<UiAnswerSink>(
                waiting, AnalysisRecord{QDateTime::currentDateTime(), QStringLiteral("描述"),
                                        quarters_image(8, 8), QByteArray()});
        } else {
            const CancelFlag cancel = make_cancel_flag();
            window = open_arriving(cancel);
            // The answer sink writes into an existing window and shares its cancel flag.
            sink = std::make_unique<UiAnswerSink>(window.data(), cancel);
        }
        from_worker([&] { sink->on_text(QStringLiteral("第一段")); });
        if (analysis) window = wait_for_window(QStringLiteral("result_window"));
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(wait_until([&] { return transcript_of(window) == QStringLiteral("第一段"); }));
        // Not cancelled while the window is open; after Escape closes it the sink reports
        // cancelled.
        EXPECT_FALSE(sink->cancelled());
        ASSERT_TRUE(activate(window));
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
        EXPECT_TRUE(sink->cancelled());

        bool handed_over = false;
        const std::string output = captured_stdout([&] {
            from_worker([&] {
                sink->on_thinking();
                sink->on_text(QStringLiteral("第二段"));
                // The checks wait until this marker, posted after the pieces, has run on the UI
                // thread.
                UiDispatcher::post(0, [&] { handed_over = true; });
            });
            EXPECT_TRUE(wait_until([&] { return handed_over; }));
            // Only the analysis sink is finished here; its whole result must not print or reopen a
            // window either.
            if (analysis) sink->on_finished(QStringLiteral("第一段第二段"), QByteArray("png"));
        });
        EXPECT_EQ(output, "");
        // No result window came back for the late pieces.
        EXPECT_TRUE(open_windows(QStringLiteral("result_window")).isEmpty());
    }
}

// While only the model's thinking arrives the waiting window says so; the
// first piece of the answer replaces it with the result window.
TEST_F(Transcript, TheWaitingWindowSaysWhenTheModelThinks) {
    FakeService& service = use_fake_service();
    // Held from the start: the waiting window's first text shows only until
    // the thinking arrives.
    service.push(Reply::stream_of(EventStream()
                                      .hold()
                                      .thinking("想一想")
                                      .hold()
                                      .thinking("再想想")
                                      .text("答案")
                                      .hold()
                                      .text("写完")
                                      .finish()
                                      .done()));
    // Writes one prompt, opens the confirmation for an image and starts the analysis with Return.
    write_prompts({QStringLiteral("描述图片")});
    QWidget* prompt = show_analysis_confirmation(nullptr, quarters_image(30, 30));
    ASSERT_TRUE(QTest::qWaitForWindowActive(prompt));
    QTest::keyClick(prompt, Qt::Key_Return);
    QWidget* waiting = wait_for_window(QStringLiteral("waiting_window"));
    ASSERT_NE(waiting, nullptr);
    auto* label = waiting->findChild<QLabel*>(QStringLiteral("waiting_label"));
    EXPECT_EQ(label->text(), QStringLiteral("正在分析中，请稍候"));
    service.release();
    // Thinking replaces the label with kThinkingText but opens no result window.
    EXPECT_TRUE(wait_until([&] { return label->text() == kThinkingText; }));
    EXPECT_TRUE(open_windows(QStringLiteral("result_window")).isEmpty());

    service.release();
    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    // The first text opens the result window and closes the waiting one.
    EXPECT_TRUE(
        wait_until([] { return open_windows(QStringLiteral("waiting_window")).isEmpty(); }));
    EXPECT_TRUE(
        wait_until([&] { return view_of(result)->toPlainText() == QStringLiteral("答案"); }));
    // The stream is still held: the window appears before the answer is complete.
    EXPECT_FALSE(service.streams().at(0).over);
    service.release();
    EXPECT_TRUE(wait_until([&] { return transcript_of(result) == QStringLiteral("答案写完"); }));
}

// A follow-up answer fills in after "AI: " while it arrives.
TEST_F(Transcript, AFollowUpAnswerFillsInAfterItsLabel) {
    FakeService& service = use_fake_service();
    // The first two pieces arrive at once; the rest waits for release.
    service.push(Reply::stream_of(
        EventStream().text("## 颜色\n\n").text("橘色").hold().text("，带白斑。").finish().done()));
    QWidget* window = display_result_popup(QStringLiteral("一只猫"));
    ASSERT_TRUE(activate(window));
    auto* entry = window->findChild<QLineEdit*>(QStringLiteral("input_entry"));
    entry->setFocus();
    type_text(entry, QStringLiteral("什么颜色？"));
    QTest::keyClick(entry, Qt::Key_Return);
    const QString asked = QStringLiteral("一只猫\nUser: 什么颜色？\n");
    EXPECT_TRUE(wait_until([&] {
        // While arriving the transcript ends with the text so far, without a trailing line feed;
        // that comes once the answer is whole.
        return transcript_of(window) == asked + QStringLiteral("\nAI: ## 颜色\n\n橘色");
    })) << transcript_of(window).toStdString();
    const QTextDocument& document = *view_of(window)->document();
    EXPECT_TRUE(wait_until([&] {
        // The block before the answer text is the rendered heading.
        return block_with(document, QStringLiteral("橘色"))
                   .previous()
                   .blockFormat()
                   .headingLevel() == 2;
    })) << "the answer's heading, rendered";
    // The AI: label stays in the document with the rendered answer.
    EXPECT_TRUE(block_with(document, QStringLiteral("AI:")).isValid());
    const QTextBlock question = block_with(document, QStringLiteral("User: 什么颜色？"));
    ASSERT_TRUE(question.isValid());
    // The question sits in a frame of its own, not the root frame.
    EXPECT_NE(QTextCursor(question).currentFrame(), document.rootFrame()) << "set apart";
    service.release();
    EXPECT_TRUE(wait_until([&] {
        return transcript_of(window) == asked + QStringLiteral("\nAI: ## 颜色\n\n橘色，带白斑。\n");
    })) << transcript_of(window).toStdString();
}

TEST_F(Transcript, NoFollowUpGoesOutWhileTheFirstAnswerArrives) {
    use_no_client();
    // The first answer is still arriving when the window opens.
    QWidget* window = open_arriving();
    auto* send = button(window, "send_button");
    auto* entry = window->findChild<QLineEdit*>(QStringLiteral("input_entry"));
    add_to_arriving_result(window, QStringLiteral("还在写"));
    ASSERT_TRUE(activate(window));
    EXPECT_FALSE(send->isEnabled());
    entry->setText(QStringLiteral("追问"));
    QTest::keyClick(entry, Qt::Key_Return);
    // Enter while the first answer arrives adds nothing and keeps the question.
    EXPECT_EQ(transcript_of(window), QStringLiteral("还在写"));
    EXPECT_EQ(entry->text(), QStringLiteral("追问"));

    finish_arriving_result(window, QStringLiteral("还在写完了"));
    // Finishing enables Send, and the kept question then goes out with Return.
    EXPECT_TRUE(send->isEnabled());
    QTest::keyClick(entry, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] {
        return transcript_of(window) ==
               QStringLiteral("还在写完了\nUser: 追问\n\nAI: ") + kNoKeyText + "\n";
    })) << transcript_of(window).toStdString();
}

}  // namespace
}  // namespace orvelle

#include "transcript_test.moc"

/*
 * Renders a chat transcript that grows while an answer streams in, and keeps a plain-text copy of
 * it in step. A question goes in as plain text inside a shaded frame. An answer's Markdown is
 * parsed piece by piece in a scratch document, restyled there (images become text, code is scaled
 * and framed, tables get borders, quotes are indented) and copied to the end of the view.
 * MarkdownSettler splits the growing answer at points where parts render the same alone, so
 * render_pending parses each settled part once and only deletes and re-parses the unsettled tail.
 * Callers must use begin_answer, then any number of append_answer_text calls, then finish_answer;
 * the label is written lazily on the first piece. A factory exposes the document to screen readers
 * as text whose offsets match document positions.
 */
#include "windows/transcript_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QImage>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>

#include <algorithm>
#include <utility>

namespace orvelle {
namespace {

// md4c's MD_FLAG_UNDERLINE, part of Qt's GitHub dialect: it turns `_x_`
// into underlined text, which no other Markdown reader does.
constexpr int kMd4cUnderline = 0x4000;

constexpr int kDocumentMargin = 10;

// How close to the bottom still counts as "at the bottom" (pixels).
constexpr int kBottomSlack = 4;

// Parsed before each piece: an inserted fragment's first block would
// otherwise merge into the document's last one and take its format.
const QString kLeadParagraph = QStringLiteral("x\n\n");

// Code's size beside the text: a fixed font looks larger at the same size.
constexpr qreal kCodeScale = 0.85;

// Used both behind inline code spans and as the fill of framed code blocks.
const QColor kCodeBackground(0xf2, 0xf3, 0xf5);
const QColor kQuestionBackground(0xe8, 0xf0, 0xfe);
const QColor kQuoteText(0x55, 0x5b, 0x66);
const QColor kTableBorder(0xc4, 0xc8, 0xce);

bool is_blank(QStringView line) { return line.trimmed().isEmpty(); }

// Accepts a bullet (-, *, +) or one to nine digits followed by '.' or ')', and then requires the
// end of the line, a space, a tab or a CR. For example, "12) x" gives marker 3 and a space there,
// so it is true, while "-x" is false.
bool starts_list_item(QStringView line) {
    qsizetype marker = 0;
    if (!line.isEmpty() && (line[0] == u'-' || line[0] == u'*' || line[0] == u'+')) {
        marker = 1;
    } else {
        while (marker < line.size() && marker < 9 && line[marker].isDigit()) ++marker;
        // No digits at all, or a line of nothing but digits, is not an ordered marker.
        if (marker == 0 || marker >= line.size() ||
            (line[marker] != u'.' && line[marker] != u')')) {
            return false;
        }
        ++marker;
    }
    return marker == line.size() || line[marker] == u' ' || line[marker] == u'\t' ||
           line[marker] == u'\r';
}

// Returns the length of a run of at least three backticks or tildes after at most three leading
// spaces, or 0 otherwise. It sets *fence_char only when the result is nonzero. For example, "
// ````js" gives indent 2 and run 4.
qsizetype fence_run(QStringView line, QChar* fence_char) {
    qsizetype indent = 0;
    while (indent < line.size() && indent < 4 && line[indent] == u' ') ++indent;
    // Four spaces of indent make indented code rather than a fence, and an all-space line has no
    // fence character.
    if (indent > 3 || indent >= line.size()) return 0;
    const QChar c = line[indent];
    if (c != u'`' && c != u'~') return 0;
    qsizetype run = 0;
    while (indent + run < line.size() && line[indent + run] == c) ++run;
    if (run < 3) return 0;
    // A backtick fence's info string holds no backtick (else it is code
    // inside a paragraph).
    if (c == u'`' && line.mid(indent + run).contains(u'`')) return 0;
    *fence_char = c;
    return run;
}

// A line break inside a paragraph stays one, as in every chat client: the
// model writes "姓名：…" and "年龄：…" on lines of their own, which Markdown
// would join.
QString with_hard_breaks(const QString& markdown) {
    QString out;
    out.reserve(markdown.size() + markdown.size() / 16);
    QChar fence_char;
    qsizetype fence_length = 0;
    qsizetype start = 0;
    // Copies each line without its CR and adds two trailing spaces, a Markdown hard break, so that
    // "a\nb" becomes "a  \nb". The last line, which has no '\n', gets neither spaces nor a
    // newline.
    while (start < markdown.size()) {
        qsizetype end = markdown.indexOf(u'\n', start);
        const bool last = end < 0;
        if (last) end = markdown.size();
        QStringView line = QStringView(markdown).mid(start, end - start);
        if (line.endsWith(u'\r')) line.chop(1);
        out += line;
        QChar found;
        const qsizetype run = fence_run(line, &found);
        // Table rows are lines already.
        const bool as_is = !fence_char.isNull() || run > 0 || line.startsWith(u'\t') ||
                           line.startsWith(QLatin1String("    ")) || line.contains(u'|');
        if (!fence_char.isNull()) {
            // A fence closes only on a run of the same character at least as long as the one that
            // opened it.
            if (run >= fence_length && found == fence_char) fence_char = QChar();
        } else if (run > 0) {
            fence_char = found;
            fence_length = run;
        }
        if (last) break;
        // Blank lines stay bare, so they still separate paragraphs.
        if (!as_is && !is_blank(line)) out += QLatin1String("  ");
        out += u'\n';
        start = end + 1;
    }
    return out;
}

// Only these schemes, compared case-insensitively, become clickable or are opened outside the
// view.
bool is_web_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("mailto");
}

// Images are never loaded: each becomes its description, as a link when it
// points into the web, so the user can still open it in the browser. (Qt's
// reader drops an image without a description altogether.)
void replace_images(QTextDocument& part) {
    struct Found {
        int position;
        int length;
        QTextCharFormat format;
    };
    QList<Found> images;
    for (QTextBlock block = part.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat()) {
                images.append({fragment.position(), fragment.length(), fragment.charFormat()});
            }
        }
    }
    // Replacing from the last image back keeps the positions recorded for earlier images valid,
    // since each replacement text has a different length.
    std::reverse(images.begin(), images.end());
    for (const Found& image : images) {
        const QString alt = image.format.stringProperty(QTextFormat::ImageAltText);
        const QUrl source(image.format.toImageFormat().name());
        QTextCharFormat text_format;
        QString href = image.format.anchorHref();
        // An explicit link around the image wins; failing that, a web source is made the link.
        if (href.isEmpty() && is_web_link(source)) href = source.toString();
        if (!href.isEmpty()) {
            text_format.setAnchor(true);
            text_format.setAnchorHref(href);
            text_format.setForeground(QColor(Qt::blue));
        }
        QTextCursor cursor(&part);
        cursor.setPosition(image.position);
        cursor.setPosition(image.position + image.length, QTextCursor::KeepAnchor);
        cursor.insertText(
            alt.isEmpty() ? QStringLiteral("[图片]") : QStringLiteral("[图片：%1]").arg(alt),
            text_format);
    }
}

// Recurses through every child frame, so tables nested in cells or in quote frames get the same
// collapsed one-pixel border.
void style_tables(QTextFrame* frame) {
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) {
            QTextTableFormat format = table->format();
            format.setBorder(1);
            format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
            format.setBorderBrush(kTableBorder);
            format.setBorderCollapse(true);
            format.setCellSpacing(0);
            format.setCellPadding(4);
            format.setTopMargin(6);
            format.setBottomMargin(6);
            table->setFormat(format);
        }
        style_tables(child);
    }
}

// A block counts as code when its format carries the code-language property at all, even an empty
// one.
bool is_code(const QTextBlock& block) {
    return block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage);
}

// Collects each run of consecutive code blocks as (first block's position, last block's position +
// length - 1); the -1 leaves out the final block separator. For example, blocks at 10 with length
// 5 and at 15 with length 4 give the run (10, 18). The runs are then framed from the last to the
// first, so earlier offsets stay valid.
void frame_code_blocks(QTextDocument& part) {
    QList<QPair<int, int>> runs;
    for (QTextBlock block = part.begin(); block.isValid(); block = block.next()) {
        if (!is_code(block)) continue;
        const int start = block.position();
        while (block.next().isValid() && is_code(block.next())) block = block.next();
        runs.append({start, block.position() + block.length() - 1});
    }
    std::reverse(runs.begin(), runs.end());
    QTextFrameFormat frame;
    frame.setBackground(kCodeBackground);
    frame.setPadding(6);
    frame.setTopMargin(4);
    frame.setBottomMargin(4);
    frame.setBorder(0);
    for (const auto& [start, end] : runs) {
        QTextCursor cursor(&part);
        cursor.setPosition(start);
        // Read before insertFrame, which would otherwise leave this block's format outside the
        // frame.
        const QTextBlockFormat first_format = cursor.blockFormat();
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        const QTextFrame* inserted = cursor.insertFrame(frame);
        // Qt's frame leaves empty blocks before and after it and the first
        // block's format behind.
        QTextCursor first(&part);
        first.setPosition(inserted->firstPosition());
        first.setBlockFormat(first_format);
        QTextCursor after(&part);
        after.setPosition(inserted->lastPosition() + 1);
        // Only deletes the empty block after the frame when another block follows, so the document
        // keeps its last block.
        if (after.block().text().isEmpty() && after.block().next().isValid()) after.deleteChar();
        QTextCursor before(&part);
        // Steps from just inside the frame back to the block before the empty one Qt inserted,
        // then deletes at its end to join that empty block away.
        before.setPosition(inserted->firstPosition() - 1);
        before.movePosition(QTextCursor::PreviousBlock);
        before.movePosition(QTextCursor::EndOfBlock);
        before.deleteChar();
    }
}

// Styling must run after the image text is in place. Framing comes last because inserting frames
// and deleting blocks would shift the positions this block walk uses.
void style_blocks(QTextDocument& part, qreal code_point_size) {
    for (QTextBlock block = part.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        QTextCursor cursor(block);
        if (const int level = format.intProperty(QTextFormat::BlockQuoteLevel); level > 0) {
            QTextBlockFormat quote;
            // Each quote level indents 14 pixels, so level 2 gives 28.
            quote.setLeftMargin(14 * level);
            quote.setRightMargin(0);
            cursor.mergeBlockFormat(quote);
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QTextCharFormat grey;
            grey.setForeground(kQuoteText);
            cursor.mergeCharFormat(grey);
        }
        // Qt sets code in the fixed font's own size, far smaller than the text.
        const bool code_block = is_code(block);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // In a code block every fragment is resized; elsewhere only fixed-pitch spans, the
            // inline code, are resized.
            if (!code_block && !fragment.charFormat().fontFixedPitch()) continue;
            QTextCursor span(&part);
            span.setPosition(fragment.position());
            span.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat code = fragment.charFormat();
            code.setFontPointSize(code_point_size);
            if (!code_block) code.setBackground(kCodeBackground);
            // The copied format keeps the fragment's other properties, such as a link or bold, and
            // only changes the size and background.
            span.setCharFormat(code);
        }
    }
    style_tables(part.rootFrame());
    frame_code_blocks(part);
}

// Qt's own interface for a read-only text edit calls it a label and leaves the
// frame marks (U+FDD0, U+FDD1) in its text. This one reads the same document,
// position for position, with the marks as line breaks, as a text whose caret
// a screen reader follows.
class TranscriptAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    // Takes the EditableText role so that screen readers track its caret.
    explicit TranscriptAccessible(TranscriptView* view)
        : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Read-only on the state flags, even though the role is the editable one.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text type) const override {
        // The value is the whole document through the same mark-to-newline mapping.
        if (type == QAccessible::Value) return text(0, characterCount());
        return QAccessibleWidget::text(type);
    }

    // At most one selection exists, at index 0; any other index reports the range 0 to 0.
    void selection(int index, int* start, int* end) const override {
        const QTextCursor cursor = view()->textCursor();
        *start = *end = 0;
        if (index == 0 && cursor.hasSelection()) {
            *start = cursor.selectionStart();
            *end = cursor.selectionEnd();
        }
    }
    int selectionCount() const override { return view()->textCursor().hasSelection() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index != 0) return;
        QTextCursor cursor = view()->textCursor();
        cursor.clearSelection();
        view()->setTextCursor(cursor);
    }
    void setSelection(int index, int start, int end) override {
        if (index != 0) return;
        QTextCursor cursor = cursor_at(start);
        cursor.setPosition(clamped(end), QTextCursor::KeepAnchor);
        view()->setTextCursor(cursor);
    }

    int cursorPosition() const override { return view()->textCursor().position(); }
    void setCursorPosition(int position) override { view()->setTextCursor(cursor_at(position)); }

    // Each mark or separator is replaced one for one, so the string's offsets still equal document
    // positions.
    QString text(int start, int end) const override {
        QTextCursor cursor = cursor_at(start);
        cursor.setPosition(clamped(end), QTextCursor::KeepAnchor);
        QString text = cursor.selectedText();
        for (QChar& c : text) {
            if (c == QChar(0xfdd0) || c == QChar(0xfdd1) || c == QChar::ParagraphSeparator ||
                c == QChar::LineSeparator) {
                c = u'\n';
            }
        }
        return text;
    }

    // A line is a line as laid out on the screen, not a whole paragraph.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        // Other boundaries fall back to the default word and sentence logic over text(). For
        // example, an offset in the wrapped second line of a block at 100, whose line starts at 40
        // with length 35, gives the range 140 to 175.
        if (boundary == QAccessible::LineBoundary) {
            const QTextBlock block = view()->document()->findBlock(clamped(offset));
            const QTextLayout* layout = block.layout();
            if (layout != nullptr && layout->lineCount() > 0) {
                const QTextLine line =
                    layout->lineForTextPosition(clamped(offset) - block.position());
                if (line.isValid()) {
                    *start = block.position() + line.textStart();
                    *end = *start + line.textLength();
                    return text(*start, *end);
                }
            }
        }
        return QAccessibleTextInterface::textAtOffset(offset, boundary, start, end);
    }

    // The position at End leaves out the document's closing paragraph separator, so it is
    // document()->characterCount() - 1.
    int characterCount() const override {
        QTextCursor cursor(view()->document());
        cursor.movePosition(QTextCursor::End);
        return cursor.position();
    }

    // The width runs to the next caret only when that caret is on the same visual line; otherwise
    // the rectangle stays as wide as the caret.
    QRect characterRect(int offset) const override {
        const QTextCursor cursor = cursor_at(offset);
        QRect rect = view()->cursorRect(cursor);
        QTextCursor next = cursor;
        if (next.movePosition(QTextCursor::NextCharacter)) {
            const QRect after = view()->cursorRect(next);
            if (after.top() == rect.top() && after.left() > rect.left())
                rect.setRight(after.left());
        }
        return QRect(view()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }

    int offsetAtPoint(const QPoint& point) const override {
        return view()->cursorForPosition(view()->viewport()->mapFromGlobal(point)).position();
    }

    // cursorRect is relative to the viewport, so adding its top to the current value brings start
    // to the top of the view. end is ignored.
    void scrollToSubstring(int start, int /*end*/) override {
        QScrollBar* bar = view()->verticalScrollBar();
        bar->setValue(bar->value() + view()->cursorRect(cursor_at(start)).top());
    }

    // Reports the whole fragment around offset as the attribute run. When no fragment contains it,
    // the result is an empty string over offset to offset + 1.
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset + 1;
        const QTextBlock block = view()->document()->findBlock(clamped(offset));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.contains(offset)) continue;
            *start = fragment.position();
            *end = fragment.position() + fragment.length();
            const QTextCharFormat format = fragment.charFormat();
            const QFont font = format.font().resolve(view()->font());
            QString attributes = QStringLiteral("font-size:%1pt;").arg(font.pointSizeF());
            attributes += font.bold() ? QStringLiteral("font-weight:bold;")
                                      : QStringLiteral("font-weight:normal;");
            if (format.fontFixedPitch()) attributes += QStringLiteral("font-family:monospace;");
            return attributes;
        }
        return {};
    }

private:
    TranscriptView* view() const { return static_cast<TranscriptView*>(widget()); }
    // Every offset coming from an assistive client passes through this before it reaches the
    // document.
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }
    QTextCursor cursor_at(int offset) const {
        QTextCursor cursor(view()->document());
        cursor.setPosition(clamped(offset));
        return cursor;
    }
};

// Answers only for this exact class name; nullptr lets other factories and Qt's defaults handle
// every other object.
QAccessibleInterface* transcript_interface(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String(TranscriptView::staticMetaObject.className())) return nullptr;
    auto* view = qobject_cast<TranscriptView*>(object);
    return view != nullptr ? new TranscriptAccessible(view) : nullptr;
}

}  // namespace

// Clears the underline bit from the GitHub dialect's flags and adds the flag that turns off raw
// HTML.
QTextDocument::MarkdownFeatures markdown_features() {
    return QTextDocument::MarkdownFeatures::fromInt(
        (int(QTextDocument::MarkdownDialectGitHub) & ~kMd4cUnderline) |
        int(QTextDocument::MarkdownNoHTML));
}

// Works incrementally: scanned_ only moves past complete lines, so a partial last line waits for
// its '\n'. No cut is made inside a fence. A cut falls at the start of a non-blank line that
// follows a blank one and is neither indented nor a list item, so "a\n\nb\n" gives a cut at 3.
// cuts_ only grows.
const QList<qsizetype>& MarkdownSettler::scan(const QString& text) {
    for (qsizetype end; (end = text.indexOf(u'\n', scanned_)) >= 0;) {
        const qsizetype start = scanned_;
        const QStringView line = QStringView(text).mid(start, end - start);
        scanned_ = end + 1;
        if (!fence_char_.isNull()) {
            QChar closing;
            const qsizetype run = fence_run(line, &closing);
            if (run >= fence_length_ && closing == fence_char_ &&
                is_blank(line.mid(line.indexOf(closing) + run))) {
                fence_char_ = QChar();
            }
            continue;
        }
        if (is_blank(line)) {
            after_blank_ = true;
            continue;
        }
        // line[0] exists because blank lines were skipped above. A cut before an opening fence is
        // allowed, since the fence begins in the next part.
        if (after_blank_ && line[0] != u' ' && line[0] != u'\t' && !starts_list_item(line)) {
            cuts_.append(start);
        }
        after_blank_ = false;
        QChar opening;
        if (const qsizetype run = fence_run(line, &opening); run > 0) {
            fence_char_ = opening;
            fence_length_ = run;
        }
    }
    return cuts_;
}

// The function-local static installs the accessibility factory once per process, however many
// views are made.
TranscriptView::TranscriptView(QWidget* parent) : QTextBrowser(parent) {
    static const bool accessible = [] {
        QAccessible::installFactory(transcript_interface);
        return true;
    }();
    (void)accessible;
    // The browser follows no link itself; anchorClicked below opens web links in the system
    // handler and drops all others.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    document()->setUndoRedoEnabled(false);
    document()->setDocumentMargin(kDocumentMargin);
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (is_web_link(url)) QDesktopServices::openUrl(url);
    });

    render_timer_.setSingleShot(true);
    connect(&render_timer_, &QTimer::timeout, this, [this] { render_pending(); });

    // Only the user's own scrolling decides whether the view follows; the
    // document growing (laid out in steps, later) moves it along when it does.
    QScrollBar* bar = verticalScrollBar();
    // actionTriggered fires on the user's own slider, arrow and page actions, not on setValue.
    // Ending within kBottomSlack of the maximum turns following back on.
    connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar](int) {
        following_ = bar->sliderPosition() >= bar->maximum() - kBottomSlack;
    });
    // While following, every growth of the range pins the view to the new bottom.
    connect(bar, &QAbstractSlider::rangeChanged, this, [this, bar](int, int maximum) {
        if (following_) bar->setValue(maximum);
    });
}

QVariant TranscriptView::loadResource(int type, const QUrl& /*name*/) {
    // Never from the disk or the network. A null answer would make the
    // document try the file itself.
    if (type == QTextDocument::ImageResource) {
        QImage nothing(1, 1, QImage::Format_ARGB32);
        nothing.fill(Qt::transparent);
        return nothing;
    }
    return QByteArray("");
}

// The question is inserted as literal text inside its own shaded frame. The default char format
// keeps the bold of the label from carrying over.
void TranscriptView::append_question(const QString& question) {
    plain_ += QStringLiteral("\nUser: ") + question + QLatin1Char('\n');

    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    QTextFrameFormat frame;
    frame.setBackground(kQuestionBackground);
    frame.setPadding(6);
    frame.setTopMargin(10);
    frame.setBottomMargin(4);
    frame.setBorder(0);
    cursor.insertFrame(frame);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(QStringLiteral("User: "), bold);
    cursor.insertText(question, QTextCharFormat());
    cursor.endEditBlock();
}

// Resets the per-answer state but writes nothing; the label and positions wait for start_section.
// The settler is replaced so that cuts from an earlier answer cannot apply.
void TranscriptView::begin_answer(bool labelled) {
    answer_open_ = true;
    answer_labelled_ = labelled;
    answer_started_ = false;
    answer_.clear();
    settler_ = MarkdownSettler();
    rendered_settled_ = 0;
    rendered_length_ = 0;
}

// Starts a new block for the label unless the document ends in an empty block in the root frame.
void TranscriptView::start_section() {
    answer_started_ = true;
    if (answer_labelled_) {
        plain_ += QStringLiteral("\nAI: ");
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        if (!cursor.block().text().isEmpty() || cursor.currentFrame() != document()->rootFrame()) {
            cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        }
        QTextBlockFormat label;
        label.setTopMargin(8);
        cursor.setBlockFormat(label);
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        cursor.insertText(QStringLiteral("AI:"), bold);
        cursor.endEditBlock();
    }
    plain_answer_start_ = plain_.size();
    // characterCount includes the closing separator, so minus one is the end position, where the
    // answer's blocks will begin.
    answer_position_ = document()->characterCount() - 1;
    tail_position_ = answer_position_;
}

// Pieces that arrive with no answer open, and empty pieces, are dropped.
void TranscriptView::append_answer_text(const QString& piece) {
    if (!answer_open_ || piece.isEmpty()) return;
    if (!answer_started_) start_section();
    answer_ += piece;
    plain_ += piece;
    schedule_render();
}

// When whole differs, everything rendered for this answer is removed and rebuilt from the start.
// rendered_length_ = -1 makes render_pending run even for an empty whole, whose size 0 would
// otherwise match. The final render then happens at once, without waiting for the timer.
void TranscriptView::finish_answer(const QString& whole) {
    if (!answer_open_) return;
    if (!answer_started_) start_section();
    if (whole != answer_) {
        // The pieces shown are withdrawn (a refusal) or completed (a note).
        plain_.truncate(plain_answer_start_);
        plain_ += whole;
        answer_ = whole;
        remove_from(answer_position_);
        settler_ = MarkdownSettler();
        rendered_settled_ = 0;
        tail_position_ = answer_position_;
        rendered_length_ = -1;
    }
    render_timer_.stop();
    render_pending();
    if (answer_labelled_) plain_ += QLatin1Char('\n');
    answer_open_ = false;
}

void TranscriptView::scroll_to_end() {
    following_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TranscriptView::scroll_to_top() {
    following_ = false;
    verticalScrollBar()->setValue(0);
}

// A pending timer will pick up this piece too. The delay is whatever remains of the interval since
// the last render: rendered 20 ms ago gives 30 ms, and a first render gives 0.
void TranscriptView::schedule_render() {
    if (render_timer_.isActive()) return;
    const qint64 since = since_render_.isValid() ? since_render_.elapsed() : kRenderIntervalMs;
    render_timer_.start(int(std::max<qint64>(0, kRenderIntervalMs - since)));
}

// Skips the work when nothing has arrived since the last render. It deletes the old tail, appends
// each newly settled part once, records where the new tail begins, and renders the tail. For
// "a\n\nb", "a\n\n" is settled for good and only "b" is redone on later calls.
void TranscriptView::render_pending() {
    if (rendered_length_ == answer_.size()) return;
    QTextCursor edit(document());
    // One change for the layout and the scroll bar, however many parts.
    edit.beginEditBlock();
    remove_from(tail_position_);
    for (const qsizetype cut : settler_.scan(answer_)) {
        // Cuts up to what is already rendered were handled by earlier calls.
        if (cut <= rendered_settled_) continue;
        append_markdown(answer_.mid(rendered_settled_, cut - rendered_settled_));
        rendered_settled_ = cut;
    }
    tail_position_ = document()->characterCount() - 1;
    if (rendered_settled_ < answer_.size()) append_markdown(answer_.mid(rendered_settled_));
    edit.endEditBlock();
    rendered_length_ = answer_.size();
    ++render_count_;
    since_render_.restart();
}

// The scratch document starts with a throwaway paragraph. Copying from the end of its first block
// takes the block separator along, so the real content starts a fresh block in the view.
void TranscriptView::append_markdown(const QString& markdown) {
    parsed_characters_ += markdown.size();
    QTextDocument part;
    part.setMarkdown(kLeadParagraph + with_hard_breaks(markdown), markdown_features());
    replace_images(part);
    style_blocks(part, font().pointSizeF() * kCodeScale);
    QTextCursor range(&part);
    range.movePosition(QTextCursor::EndOfBlock);
    range.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);

    const bool empty = document()->isEmpty();
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertFragment(QTextDocumentFragment(range));
    // In an empty document the part went in after its empty first block:
    // join them, unless the part opens with a table (a table needs a block
    // before it).
    if (empty) {
        QTextCursor second(document());
        if (second.movePosition(QTextCursor::NextBlock) &&
            second.currentFrame() == document()->rootFrame()) {
            second.deletePreviousChar();
        }
    }
}

// Deletes everything from position to the end of the document. When position starts a block, the
// block's own format is saved first and put back afterwards.
void TranscriptView::remove_from(int position) {
    QTextCursor cursor(document());
    cursor.setPosition(position);
    // Removing from the start of a block (an empty one: after a table, or
    // the first) hands it the format of the last block removed.
    const bool at_block_start = cursor.atBlockStart();
    const QTextBlockFormat block_format = cursor.blockFormat();
    const QTextCharFormat char_format = cursor.blockCharFormat();
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (at_block_start) {
        cursor.setBlockFormat(block_format);
        cursor.setBlockCharFormat(char_format);
    }
}

}  // namespace orvelle

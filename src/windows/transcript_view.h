#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

namespace orvelle {

// GitHub's Markdown (tables, strikethrough, task lists, autolinks) without
// raw HTML, and without md4c's underline extension, so `_x_` is emphasis as
// everywhere else.
QTextDocument::MarkdownFeatures markdown_features();

// Finds where Markdown that is still being written can be cut into pieces
// that render the same alone as together: before a line that starts a new
// block at the left edge after a blank line, outside code fences, and not a
// list item (an item after a blank line still belongs to the list above and
// changes how all of it is spaced).
class MarkdownSettler final {
public:
    // Scans the complete lines of `text` not scanned before; `text` only
    // grows between calls. Returns every cut found so far, in order.
    const QList<qsizetype>& scan(const QString& text);

private:
    QList<qsizetype> cuts_;
    qsizetype scanned_ = 0;
    bool after_blank_ = false;
    QChar fence_char_;  // null outside a fence
    qsizetype fence_length_ = 0;
};

// The transcript of one result window: the answers rendered as Markdown, the
// user's questions set apart, and beside the document the plain transcript
// exactly as it is copied ("\nUser: …\n", "\nAI: …\n", each answer as the
// model wrote it).
//
// An answer may arrive in pieces. They are rendered at most every
// kRenderIntervalMs; each settled part of the answer (see MarkdownSettler) is
// rendered once and kept, only the unsettled tail is rendered again. The view
// follows new text while it is scrolled to the bottom, and stays where the
// user puts it otherwise. Links open in the user's browser; nothing is ever
// fetched, images included.
class TranscriptView final : public QTextBrowser {
    Q_OBJECT

public:
    static constexpr int kRenderIntervalMs = 50;

    explicit TranscriptView(QWidget* parent = nullptr);

    // The transcript as text, as far as it has arrived.
    const QString& plain_text() const { return plain_; }

    // "\nUser: " and the question: plain text, not Markdown.
    void append_question(const QString& question);

    // Starts an answer at the end; a follow-up answer (`labelled`) stands
    // after "AI: ". Then its pieces, then the whole answer, which replaces
    // the pieces when it differs from them (a refusal, an added note).
    void begin_answer(bool labelled);
    void append_answer_text(const QString& piece);
    void finish_answer(const QString& whole);
    bool answer_open() const { return answer_open_; }

    // Scrolls to the end and follows new text from there; or to the top,
    // staying there.
    void scroll_to_end();
    void scroll_to_top();
    bool following() const { return following_; }

    // How often the document was changed for arriving text, and how many
    // characters of Markdown were parsed for it in all.
    int render_count() const { return render_count_; }
    qsizetype parsed_characters() const { return parsed_characters_; }

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void start_section();
    void schedule_render();
    void render_pending();
    void append_markdown(const QString& markdown);
    void remove_from(int position);

    QString plain_;

    bool answer_open_ = false;
    bool answer_labelled_ = false;
    bool answer_started_ = false;  // its label (and so its section) is in
    QString answer_;               // the Markdown as it arrived
    qsizetype plain_answer_start_ = 0;
    int answer_position_ = 0;  // where the answer's blocks begin in the document
    MarkdownSettler settler_;
    qsizetype rendered_settled_ = 0;  // of answer_, rendered for good
    int tail_position_ = 0;           // where the unsettled tail begins
    qsizetype rendered_length_ = 0;   // of answer_, shown in the document

    QTimer render_timer_;
    QElapsedTimer since_render_;
    bool following_ = true;
    int render_count_ = 0;
    qsizetype parsed_characters_ = 0;
};

}  // namespace orvelle

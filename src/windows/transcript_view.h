#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

namespace orvelle {

// GitHub's Markdown without raw HTML, and without md4c's underline extension
// so that `_x_` is emphasis as everywhere else.
QTextDocument::MarkdownFeatures markdown_features();

// Finds cuts in growing Markdown where the pieces render the same alone as
// together. Not before a list item: one after a blank line still belongs to
// the list above and changes how all of it is spaced.
class MarkdownSettler final {
public:
    // `text` only grows between calls. Returns every cut found so far.
    const QList<qsizetype>& scan(const QString& text);

private:
    QList<qsizetype> cuts_;
    qsizetype scanned_ = 0;
    bool after_blank_ = false;
    QChar fence_char_;  // null outside a fence
    qsizetype fence_length_ = 0;
};

// Beside the rendered document it keeps the plain transcript exactly as it is
// copied. A settled part of an arriving answer is rendered once and kept, so
// a long answer costs no more per piece than a short one. Nothing is ever
// fetched, images included.
class TranscriptView final : public QTextBrowser {
    Q_OBJECT

public:
    static constexpr int kRenderIntervalMs = 50;

    explicit TranscriptView(QWidget* parent = nullptr);

    const QString& plain_text() const { return plain_; }

    // Plain text, not Markdown.
    void append_question(const QString& question);

    // The whole answer replaces the pieces when it differs from them (a
    // refusal, an added note).
    void begin_answer(bool labelled);
    void append_answer_text(const QString& piece);
    void finish_answer(const QString& whole);
    bool answer_open() const { return answer_open_; }

    void scroll_to_end();
    void scroll_to_top();
    bool following() const { return following_; }

    // For tests and benchmarks of the rendering cost.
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

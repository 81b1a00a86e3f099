#pragma once

#include <QList>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace orvelle {

class PromptFrame;

// One option button: its caption and its value are the prompt text. Long
// prompts wrap instead of stretching the window past the screen edge.
class PromptOption final : public QRadioButton {
public:
    PromptOption(const QString& prompt, PromptFrame* frame);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void nextCheckState() override;

private:
    int text_offset() const;
    QSize size_for_text_width(int text_width) const;

    PromptFrame* frame_;
};

// The option buttons of one prompt-choice window, in list order, together with
// what they stand for: the window's own copy of the prompt list and the
// selection holder. The selection is a text, not a button: every option whose
// text equals it shows as chosen, and it keeps its text when those options go.
class PromptFrame final : public QWidget {
    Q_OBJECT
public:
    PromptFrame(QStringList prompts, QWidget* parent);

    // The window's own copy of the list, edited in place by the dialogs.
    QStringList& prompts() { return prompts_; }

    const QString& selected_prompt() const { return selected_prompt_; }
    void select(const QString& prompt);

    // Adds an option at the end. The selection stays where it is, unless the
    // frame showed no option at all: then the new one is chosen, as the first
    // option is when a window opens.
    void add_option(const QString& prompt);

    // Destroys every option whose caption equals `prompt`.
    void remove_options(const QString& prompt);

    QList<PromptOption*> options() const;
    bool has_options() const { return !options().isEmpty(); }

signals:
    // An option was added or removed.
    void options_changed();

private:
    void show_empty_hint();

    QStringList prompts_;
    QString selected_prompt_;
    QVBoxLayout* layout_;
    QLabel* empty_hint_;
};

}  // namespace orvelle

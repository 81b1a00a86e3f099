#pragma once

#include <QList>
#include <QPointer>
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
// what they stand for: the window's own copy of the prompt list, one entry per
// option, and the chosen entry. The choice is an entry, not a text: of two
// equal prompts only the one the user chose shows as chosen, and deleting it
// leaves the other, and nothing chosen.
class PromptFrame final : public QWidget {
    Q_OBJECT
public:
    PromptFrame(QStringList prompts, QWidget* parent);

    // The window's own copy of the list: prompts()[i] is options()[i]'s text.
    const QStringList& prompts() const { return prompts_; }

    // The chosen entry's option; null when none is chosen (it was deleted).
    PromptOption* selected_option() const { return selected_; }
    // The chosen entry's text; empty when none is chosen.
    QString selected_prompt() const;
    void select(PromptOption* option);

    // Appends an entry and its option. The choice stays where it is, unless
    // the frame showed no option at all: then the new one is chosen, as the
    // first option is when a window opens.
    void add_prompt(const QString& prompt);

    // Removes exactly this entry: its option and its place in the list. False
    // when it is gone already. Removing the chosen entry leaves none chosen.
    bool remove_prompt(PromptOption* option);

    const QList<PromptOption*>& options() const { return options_; }
    bool has_options() const { return !options_.isEmpty(); }

signals:
    // An option was added or removed.
    void options_changed();
    // Another entry was chosen, or the chosen one removed.
    void selection_changed();

private:
    void add_option(const QString& prompt);
    void fix_tab_stop();
    void show_empty_hint();

    QStringList prompts_;
    QList<PromptOption*> options_;
    QPointer<PromptOption> selected_;
    QVBoxLayout* layout_;
    QLabel* empty_hint_;
};

}  // namespace orvelle

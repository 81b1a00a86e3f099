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

// Long prompts wrap instead of stretching the window past the screen edge.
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

// The choice is an entry, not a text: of two equal prompts only the one the
// user chose shows as chosen, and deleting it leaves the other unchosen.
class PromptFrame final : public QWidget {
    Q_OBJECT
public:
    PromptFrame(QStringList prompts, QWidget* parent);

    // prompts()[i] is options()[i]'s text.
    const QStringList& prompts() const { return prompts_; }

    // Null when none is chosen (it was deleted).
    PromptOption* selected_option() const { return selected_; }
    QString selected_prompt() const;
    void select(PromptOption* option);

    // The choice stays, unless there was no option at all: then the new one is
    // chosen, as the first is when a window opens.
    void add_prompt(const QString& prompt);

    // False when it is gone already.
    bool remove_prompt(PromptOption* option);

    const QList<PromptOption*>& options() const { return options_; }
    bool has_options() const { return !options_.isEmpty(); }

signals:
    void options_changed();
    // Also when the chosen one is removed.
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

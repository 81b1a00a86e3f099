#include "windows/prompt_frame.h"

#include <QLabel>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>

namespace orvelle {
namespace {

constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
constexpr int kUnbounded = 1 << 20;

// Options wrap beyond about fifty CJK characters, which keeps the default
// prompts on one line each and the window well inside a 1366-pixel screen.
int widest_text(const QFontMetrics& metrics) {
    return 50 * metrics.horizontalAdvance(QChar(0x6587));
}

int narrowest_text(const QFontMetrics& metrics) {
    return 8 * metrics.horizontalAdvance(QChar(0x6587));
}

}  // namespace

PromptOption::PromptOption(const QString& prompt, PromptFrame* frame)
    : QRadioButton(prompt, frame), frame_(frame) {
    setObjectName(QStringLiteral("prompt_option"));
    // One group, as a screen reader and the arrow keys expect of radio
    // buttons: Up and Down choose the next option. Every choice still goes
    // through the frame (nextCheckState), which knows the chosen entry.
    setAutoExclusive(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int PromptOption::text_offset() const {
    return style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, this) +
           style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, this);
}

QSize PromptOption::size_for_text_width(int text_width) const {
    const QFontMetrics metrics = fontMetrics();
    const int text_height =
        text().isEmpty()
            ? metrics.height()
            : metrics.boundingRect(QRect(0, 0, text_width, kUnbounded), kTextFlags, text())
                  .height();
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->sizeFromContents(QStyle::CT_RadioButton, &option,
                                     QSize(text_width, text_height), this);
}

QSize PromptOption::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int natural = metrics.size(0, text()).width();
    return size_for_text_width(std::min(natural, widest_text(metrics)));
}

QSize PromptOption::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int natural = metrics.size(0, text()).width();
    return QSize(size_for_text_width(std::min(natural, narrowest_text(metrics))).width(),
                 size_for_text_width(kUnbounded).height());
}

int PromptOption::heightForWidth(int width) const {
    const int chrome = size_for_text_width(0).width();
    return size_for_text_width(std::max(1, width - chrome)).height();
}

void PromptOption::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QFontMetrics metrics = fontMetrics();

    // The indicator sits beside the first line, not in the middle of a
    // wrapped caption.
    const int indicator_width =
        style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, &option, this);
    const int indicator_height =
        style()->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, &option, this);
    const int first_row = std::max(metrics.height(), indicator_height);
    const int top =
        std::max(0, (height() - size_for_text_width(width() - text_offset()).height()) / 2);
    QStyleOptionButton indicator = option;
    indicator.rect =
        QRect(0, top + (first_row - indicator_height) / 2, indicator_width, indicator_height);
    painter.drawPrimitive(QStyle::PE_IndicatorRadioButton, indicator);

    const QRect text_area(text_offset(), top + (first_row - metrics.height()) / 2,
                          width() - text_offset(), height());
    painter.drawItemText(text_area, kTextFlags, palette(), isEnabled(), text(),
                         QPalette::WindowText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = metrics.boundingRect(text_area, kTextFlags, text()).adjusted(-1, 0, 1, 0);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

bool PromptOption::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void PromptOption::nextCheckState() { frame_->select(this); }

PromptFrame::PromptFrame(QStringList prompts, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("prompt_frame"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    empty_hint_ = new QLabel(QStringLiteral("提示词列表为空，请点击“新增提示词”添加。"), this);
    empty_hint_->setObjectName(QStringLiteral("empty_prompts_hint"));
    layout_->addWidget(empty_hint_);
    for (const QString& prompt : prompts) {
        add_prompt(prompt);
    }
    show_empty_hint();
}

QString PromptFrame::selected_prompt() const {
    return selected_ != nullptr ? selected_->text() : QString();
}

void PromptFrame::select(PromptOption* option) {
    selected_ = option;
    // The chosen one first: an exclusive button refuses to be unchecked
    // until another one is checked.
    if (option != nullptr) option->setChecked(true);
    for (PromptOption* each : options_) {
        if (each != option) each->setChecked(false);
    }
    fix_tab_stop();
    emit selection_changed();
}

// One stop for Tab, as for any radio group; the arrows lead to the others.
void PromptFrame::fix_tab_stop() {
    PromptOption* stop = selected_ != nullptr ? selected_.data() : options_.value(0);
    for (PromptOption* each : options_) {
        each->setFocusPolicy(each == stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

void PromptFrame::add_prompt(const QString& prompt) {
    prompts_.append(prompt);
    add_option(prompt);
}

void PromptFrame::add_option(const QString& prompt) {
    const bool first = !has_options();
    auto* option = new PromptOption(prompt, this);
    // In the focus chain after the option above it, not after the window's
    // buttons, where a new child would land.
    if (!first) setTabOrder(options_.last(), option);
    options_.append(option);
    layout_->addWidget(option);
    // A child added to a shown widget would show only later (a queued call),
    // so the window, fitting itself to the options now, would leave it out
    // and it would stay out of sight below the others.
    option->show();
    if (first) {
        select(option);
    }
    fix_tab_stop();
    show_empty_hint();
    emit options_changed();
}

bool PromptFrame::remove_prompt(PromptOption* option) {
    const qsizetype index = options_.indexOf(option);
    if (index < 0) {
        return false;
    }
    const bool was_chosen = option == selected_;
    options_.removeAt(index);
    prompts_.removeAt(index);
    delete option;  // clears selected_ when it was the chosen one
    fix_tab_stop();
    show_empty_hint();
    emit options_changed();
    if (was_chosen) emit selection_changed();
    return true;
}

void PromptFrame::show_empty_hint() { empty_hint_->setVisible(!has_options()); }

}  // namespace orvelle

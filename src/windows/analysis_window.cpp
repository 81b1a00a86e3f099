#include "windows/analysis_window.h"

#include "image/image_limits.h"
#include "image/preview.h"

#include "windows/answer_stream.h"
#include "windows/image_preparation.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "process/process_state.h"
#include "storage/prompt_file.h"
#include "vision/vision_client.h"
#include "windows/prompt_dialogs.h"
#include "windows/prompt_frame.h"
#include "windows/result_window.h"
#include "windows/vision_request.h"
#include "windows/window_parts.h"
#include "windows/window_placement.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace orvelle {
namespace {

constexpr int kPreviewSize = 200;
// Several prompt windows at once are normal (a few screenshots in a row); a
// clipboard that some program changes many times a second would otherwise
// open hundreds, each holding its image.
constexpr int kMaxPromptWindows = 16;
// The prompt list's height limit when no screen is known.
constexpr int kFallbackListHeight = 500;

// Scaled for the pixel ratio, so a HiDPI screen gets a sharp preview.
QPixmap make_preview(const QImage& image, qreal pixel_ratio) {
    QPixmap preview =
        QPixmap::fromImage(preview_image(image, QSize(kPreviewSize, kPreviewSize) * pixel_ratio));
    preview.setDevicePixelRatio(pixel_ratio);
    return preview;
}

// It neither stays on top nor takes the focus: the user may go on working.
QWidget* show_waiting_window() {
    QWidget* waiting =
        make_window(root, QStringLiteral("分析中"), "waiting_window", Stacking::normal);

    auto* layout = new QVBoxLayout(waiting);
    layout->setContentsMargins(20, 10, 20, 10);
    layout->setSpacing(20);
    auto* label = new QLabel(QStringLiteral("正在分析中，请稍候"), waiting);
    label->setObjectName(QStringLiteral("waiting_label"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    auto* bar = new QProgressBar(waiting);
    bar->setObjectName(QStringLiteral("waiting_progress"));
    bar->setRange(0, 0);  // indeterminate: it moves on its own
    bar->setTextVisible(false);
    bar->setMinimumWidth(260);
    bar->setAccessibleName(QStringLiteral("分析进度"));
    layout->addWidget(bar);

    waiting->adjustSize();
    show_on_screen(waiting, pointer_screen(), /*activate=*/false);
    return waiting;
}

// The line about a scaled image is written only now, when it is really sent.
QString ask_about_prepared(const std::function<PreparedImage()>& prepared, const QString& prompt,
                           AnswerSink* sink, QByteArray& png) {
    return ask_vision(
        client.load().get(),
        [&](const VisionClient& vision) {
            const PreparedImage image = prepared();
            if (!image.base64.isEmpty()) log_scaling(image.original, image.sent);
            png = QByteArray::fromBase64(image.base64);
            return vision.process_image_base64(image.base64, prompt, sink);
        },
        "Analysis request");
}

}  // namespace

void analyze_in_thread(const QImage& image, const QString& prompt,
                       std::function<void(const QString&, const QByteArray&)> callback,
                       AnswerSink* sink) {
    QByteArray png;
    const QString result = ask_about_prepared(
        [&] { return ImagePreparation::prepare(image, {}, std::nullopt); }, prompt, sink, png);
    UiDispatcher::post(0, [callback = std::move(callback), result, png = std::move(png)] {
        callback(result, png);
    });
}

void analyze_in_thread(const std::shared_ptr<const ImagePreparation>& preparation,
                       const QString& prompt,
                       std::function<void(const QString&, const QByteArray&)> callback,
                       AnswerSink* sink) {
    QByteArray png;
    const QString result =
        ask_about_prepared([&] { return preparation->get(); }, prompt, sink, png);
    UiDispatcher::post(0, [callback = std::move(callback), result, png = std::move(png)] {
        callback(result, png);
    });
}

namespace {

void add_preview(QVBoxLayout* layout, const QImage& image, QScreen* screen) {
    auto* preview = new QLabel;
    preview->setObjectName(QStringLiteral("preview"));
    preview->setAccessibleName(QStringLiteral("图片预览"));
    preview->setAccessibleDescription(
        QStringLiteral("复制的图片，%1 × %2 像素").arg(image.width()).arg(image.height()));
    preview->setFixedSize(kPreviewSize, kPreviewSize);
    preview->setPixmap(make_preview(image, screen != nullptr ? screen->devicePixelRatio() : 1.0));
    layout->addWidget(preview, 0, Qt::AlignHCenter);
}

// A long list scrolls inside the window rather than pushing the buttons off
// the screen.
PromptFrame* add_prompt_list(QWidget* window, QVBoxLayout* layout, QScreen* screen) {
    auto* prompt_frame = new PromptFrame(load_prompts(), nullptr);
    auto* prompt_scroll = new QScrollArea;
    prompt_scroll->setObjectName(QStringLiteral("prompt_scroll"));
    prompt_scroll->setFrameShape(QFrame::NoFrame);
    prompt_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    prompt_scroll->setWidgetResizable(true);
    prompt_scroll->setWidget(prompt_frame);
    prompt_scroll->setAccessibleName(QStringLiteral("提示词"));
    // The options are the stops for the keyboard, not the area around them.
    prompt_scroll->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(prompt_scroll);
    layout->addStretch(1);
    const int max_list_height =
        screen != nullptr ? screen->availableGeometry().height() / 2 : kFallbackListHeight;
    const auto fit_list = [prompt_scroll, prompt_frame, max_list_height] {
        const QSize wanted = prompt_frame->sizeHint();
        const bool scrolls = wanted.height() > max_list_height;
        // The bar only when the list scrolls: a bar that appears of its own
        // accord narrows the list, a long option wraps onto a second line,
        // and the list, now too tall, keeps the bar and hides its last option.
        prompt_scroll->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn
                                                          : Qt::ScrollBarAlwaysOff);
        prompt_scroll->setFixedHeight(std::min(wanted.height(), max_list_height));
        prompt_scroll->setMinimumWidth(
            wanted.width() +
            (scrolls ? prompt_scroll->verticalScrollBar()->sizeHint().width() : 0));
    };
    fit_list();
    QObject::connect(prompt_frame, &PromptFrame::options_changed, window, [window, fit_list] {
        fit_list();
        window->adjustSize();
    });
    // An option chosen with the arrow keys scrolls into view.
    QObject::connect(prompt_frame, &PromptFrame::selection_changed, window,
                     [prompt_scroll, prompt_frame] {
                         if (PromptOption* chosen = prompt_frame->selected_option()) {
                             prompt_scroll->ensureWidgetVisible(chosen);
                         }
                     });
    return prompt_frame;
}

struct PromptButtons {
    QPushButton* analyze;
    QPushButton* cancel;
    QPushButton* add;
    QPushButton* remove;
};

PromptButtons add_prompt_buttons(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    const PromptButtons buttons{
        make_button(QStringLiteral("开始分析(Enter)"), "analyze_button"),
        make_button(QStringLiteral("取消(Esc)"), "cancel_button"),
        make_button(QStringLiteral("新增提示词"), "add_prompt_button"),
        make_button(QStringLiteral("删除提示词"), "delete_prompt_button"),
    };
    for (QPushButton* button : {buttons.analyze, buttons.cancel, buttons.add, buttons.remove}) {
        // Reached by Tab; a click leaves the keyboard on the options, so
        // Enter after a click on 新增提示词 still analyses.
        button->setFocusPolicy(Qt::TabFocus);
        row->addWidget(button);
    }
    layout->addLayout(row);
    return buttons;
}

struct WindowImage {
    QImage image;
    std::shared_ptr<ImagePreparation> preparation;  // null once handed to a request
    // Null without a client.
    std::shared_ptr<void> connection;
};

void on_analyze(QWidget* window, PromptFrame* prompt_frame, WindowImage& window_image) {
    // Nothing the user cannot see as chosen may be sent.
    if (prompt_frame->selected_option() == nullptr) {
        return;
    }
    const QString prompt = prompt_frame->selected_prompt();
    // The request takes the window's connection: closing the window below
    // must not close it.
    std::shared_ptr<void> connection = std::exchange(window_image.connection, nullptr);
    auto sink = std::make_shared<UiAnswerSink>(
        show_waiting_window(),
        AnalysisRecord{QDateTime::currentDateTime(), prompt, window_image.image, QByteArray()});
    window->close();
    auto update_ui = [sink](const QString& result, const QByteArray& png) {
        sink->on_finished(result, png);
    };
    if (std::shared_ptr<const ImagePreparation> preparation =
            std::exchange(window_image.preparation, nullptr)) {
        start_worker([preparation, prompt, update_ui = std::move(update_ui), sink,
                      connection = std::move(connection)]() mutable {
            analyze_in_thread(preparation, prompt, std::move(update_ui), sink.get());
        });
        return;
    }
    start_worker([image = window_image.image, prompt, update_ui = std::move(update_ui), sink,
                  connection = std::move(connection)]() mutable {
        analyze_in_thread(image, prompt, std::move(update_ui), sink.get());
    });
}

void bind_prompt_actions(QWidget* window, PromptFrame* prompt_frame, const PromptButtons& buttons,
                         std::shared_ptr<WindowImage> window_image) {
    const auto enable_actions = [prompt_frame, buttons] {
        const bool chosen = prompt_frame->selected_option() != nullptr;
        buttons.analyze->setEnabled(chosen);
        buttons.remove->setEnabled(chosen);
    };
    enable_actions();
    QObject::connect(prompt_frame, &PromptFrame::selection_changed, window, enable_actions);

    const auto analyze = [window, prompt_frame, window_image] {
        on_analyze(window, prompt_frame, *window_image);
    };
    QObject::connect(window, &QObject::destroyed, [window_image] {
        if (window_image->preparation) window_image->preparation->drop();
        window_image->preparation.reset();
        window_image->connection.reset();
    });
    const auto cancel = [window] { window->close(); };
    QObject::connect(buttons.analyze, &QPushButton::clicked, window, analyze);
    QObject::connect(buttons.cancel, &QPushButton::clicked, window, cancel);
    QObject::connect(buttons.add, &QPushButton::clicked, window,
                     [prompt_frame] { add_prompt(prompt_frame); });
    QObject::connect(buttons.remove, &QPushButton::clicked, window,
                     [prompt_frame] { delete_prompt(prompt_frame); });
    bind_window_keys(window, analyze, cancel);
}

// The keyboard starts on the chosen option, ring drawn, so the arrows change
// the choice at once and a screen reader reads it as the window opens.
void focus_chosen_option(QWidget* window, PromptFrame* prompt_frame, const PromptButtons& buttons) {
    QWidget* start = prompt_frame->selected_option();
    if (start == nullptr) start = buttons.add;
    focus_on_open(window, start);
}

// The clipboard's own bytes are reused for the last image: shared pixels (same
// data pointer) need no check, another image is checked against its hash.
std::shared_ptr<ImagePreparation> start_preparation(const QImage& image) {
    if (last_image_encoded.isEmpty()) return ImagePreparation::start(image);
    if (!last_image.isNull() && last_image.constBits() == image.constBits()) {
        return ImagePreparation::start(image, last_image_encoded);
    }
    if (last_image_hash) {
        return ImagePreparation::start(image, last_image_encoded, *last_image_hash);
    }
    return ImagePreparation::start(image);
}

QList<QWidget*> open_prompt_windows() {
    QList<QWidget*> open;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String("prompt_choice_window") && window->isVisible()) {
            open.append(window);
        }
    }
    return open;
}

}  // namespace

QWidget* show_analysis_confirmation(QWidget* root_window, const QImage& image) {
    const QList<QWidget*> open = open_prompt_windows();
    if (open.size() >= kMaxPromptWindows) {
        log_line(QStringLiteral("%1 prompt windows are open already: the new image is recorded, "
                                "but opens no window")
                     .arg(kMaxPromptWindows));
        return nullptr;
    }
    log_line("Entering show_analysis_confirmation function");

    QWidget* window = make_window(root_window, QStringLiteral("请选择分析类型"),
                                  "prompt_choice_window", Stacking::on_top);
    QScreen* screen = pointer_screen();
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    add_preview(layout, image, screen);
    PromptFrame* prompt_frame = add_prompt_list(window, layout, screen);
    const PromptButtons buttons = add_prompt_buttons(layout);
    auto window_image = std::make_shared<WindowImage>(WindowImage{image, nullptr, nullptr});
    // Made ready while the user chooses.
    if (const std::shared_ptr<const VisionClient> current = client.load()) {
        window_image->preparation = start_preparation(image);
        window_image->connection = current->warm_up();
    }
    bind_prompt_actions(window, prompt_frame, buttons, std::move(window_image));

    window->adjustSize();
    focus_chosen_option(window, prompt_frame, buttons);
    show_on_screen(window, screen, /*activate=*/true);
    return window;
}

}  // namespace orvelle

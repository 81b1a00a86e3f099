/*
 * Shows one settings dialog at a time and saves what it holds: API key, service address, model,
 * trigger mode, hotkey, start at login and history options. The constructor builds the widgets,
 * then load() fills them from the key store, config.json and the installed actions, and records
 * what it showed. Saving checks the address and model, writes the key only if it changed, writes
 * config members, then sets start at login and calls the installed apply action, stopping at the
 * first write that fails. A test sends a small request on a worker thread and posts the outcome
 * back to the UI thread.
 */
#include "windows/settings_window.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "history/history_keeper.h"
#include "image/image_limits.h"
#include "process/process_state.h"
#include "storage/key_store.h"
#include "storage/resource_files.h"
#include "vision/answer_sink.h"
#include "vision/service_settings.h"
#include "vision/vision_client.h"
#include "windows/window_placement.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <exception>

namespace orvelle {
namespace {

// Set by install_settings_actions(); every member is checked before it is called, so with nothing
// installed the start-at-login box starts unchecked and saving skips both autostart and apply.
SettingsActions installed_actions;

// In MB, as "config.json" keeps it.
constexpr int kHistoryLimitMinMb = 1;
// 100 * 1024 MB, the spin box's top; load() clamps larger stored caps down to it.
constexpr int kHistoryLimitMaxMb = 100 * 1024;
// qint64, so the byte-to-MB rounding in load() is done in 64 bits.
constexpr qint64 kBytesPerMb = 1024 * 1024;

// Tab, Enter and Esc alone keep their usual meaning, so the window stays
// usable by keyboard; with a modifier they are recorded like any other key.
class HotkeyEdit final : public QLineEdit {
public:
    // Read-only, so typing never edits the text: only set_hotkey() changes it, which keeps the
    // shown text and hotkey_ in step.
    explicit HotkeyEdit(QKeyCombination hotkey, QWidget* parent = nullptr)
        : QLineEdit(parent), hotkey_(hotkey) {
        setReadOnly(true);
        setText(hotkey_text(hotkey_));
        setPlaceholderText(QStringLiteral("按下新的快捷键"));
    }

    QKeyCombination hotkey() const { return hotkey_; }
    void set_hotkey(QKeyCombination hotkey) {
        hotkey_ = hotkey;
        setText(hotkey_text(hotkey_));
    }

protected:
    // Only Shift, Ctrl, Alt and Meta count as modifiers here; any other modifier bits the event
    // carries are dropped before the combination is built.
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        const Qt::KeyboardModifiers modifiers =
            event->modifiers() &
            (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        // Ignored events go on to the dialog, so Enter reaches the default Save button and Esc
        // closes the window.
        if (modifiers == Qt::NoModifier &&
            (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Return ||
             key == Qt::Key_Enter || key == Qt::Key_Escape)) {
            event->ignore();
            return;
        }
        // Round-trips through the text form, so only a combination parse_hotkey() accepts is
        // stored, and it is the same text save_settings() writes. Ctrl+Shift+A becomes its text
        // and back; Ctrl alone fails to parse.
        const auto hotkey = parse_hotkey(hotkey_text(QKeyCombination(modifiers, Qt::Key(key))));
        if (!hotkey) {
            // A modifier alone, or a key Qt cannot name: wait for the rest.
            event->accept();
            return;
        }
        set_hotkey(*hotkey);
        event->accept();
    }

private:
    QKeyCombination hotkey_;
};

// Notes whether the model sent any non-empty piece; test_service() counts that as a working
// service, whatever the final answer text says.
class ModelSink final : public AnswerSink {
public:
    void on_text(const QString& piece) override {
        if (!piece.isEmpty()) answered = true;
    }
    bool answered = false;
};

// Deleted when closed, which clears open_window, so the next show_settings_window() builds a fresh
// window and reloads the stored values.
class SettingsWindow final : public QDialog {
public:
    explicit SettingsWindow(QWidget* owner) : QDialog(owner, Qt::Window) {
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName(QStringLiteral("settings_window"));
        setWindowTitle(QStringLiteral("Orvelle 设置"));
        build();
        load();
    }

private:
    // Gives a widget its object name and accessible name and hands back the same pointer with its
    // own type, so it can be created, named and assigned in one expression.
    template <typename Widget>
    Widget* named(Widget* widget, const char* name, const QString& accessible) {
        widget->setObjectName(QLatin1String(name));
        widget->setAccessibleName(accessible);
        return widget;
    }

    void build() {
        auto* layout = new QVBoxLayout(this);
        auto* form = new QFormLayout;
        form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
        form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

        key_edit_ = named(new QLineEdit, "key_edit", QStringLiteral("API Key"));
        key_edit_->setEchoMode(QLineEdit::Password);
        key_edit_->setPlaceholderText(QStringLiteral("智谱 AI 开放平台的 API Key"));
        key_edit_->setMinimumWidth(fontMetrics().averageCharWidth() * 40);
        show_key_ = named(new QCheckBox(QStringLiteral("显示(&S)")), "show_key",
                          QStringLiteral("显示 API Key"));
        // Only the echo mode changes; the key text itself stays the same either way.
        connect(show_key_, &QCheckBox::toggled, this, [this](bool on) {
            key_edit_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        });
        auto* paste = named(new QPushButton(QStringLiteral("粘贴(&P)")), "paste_key",
                            QStringLiteral("粘贴 API Key"));
        // Trimmed like the text save_settings() compares with the stored key, so stray spaces from
        // the clipboard do not count as a different key.
        connect(paste, &QPushButton::clicked, this,
                [this] { key_edit_->setText(QApplication::clipboard()->text().trimmed()); });
        auto* key_row = new QHBoxLayout;
        key_row->addWidget(key_edit_, 1);
        key_row->addWidget(show_key_);
        key_row->addWidget(paste);
        // The buddy is the key field itself, so the &K mnemonic focuses the edit rather than the
        // row's buttons.
        add_row(form, QStringLiteral("API &Key："), key_row, key_edit_);

        address_edit_ = named(new QLineEdit, "address_edit", QStringLiteral("服务地址"));
        address_edit_->setPlaceholderText(QString::fromLatin1(kDefaultBaseUrl));
        add_row(form, QStringLiteral("服务地址(&U)："), address_edit_, address_edit_);

        model_box_ = named(new QComboBox, "model_box", QStringLiteral("模型"));
        // Editable with NoInsert: a typed model name is used through currentText() but never added
        // to the list of vendor models.
        model_box_->setEditable(true);
        model_box_->setInsertPolicy(QComboBox::NoInsert);
        for (const char* model : kVendorVisionModels)
            model_box_->addItem(QString::fromLatin1(model));
        // One column of fields of one width, as the address and key have.
        model_box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        model_box_->lineEdit()->setAccessibleName(QStringLiteral("模型名称"));
        add_row(form, QStringLiteral("模型(&M)："), model_box_, model_box_);

        mode_box_ = named(new QComboBox, "mode_box", QStringLiteral("触发模式"));
        // The item data is the mode string that load() looks up and save_settings() writes; the
        // visible text is only a label.
        mode_box_->addItem(QStringLiteral("实时自动触发"), QString(kAutoMode));
        mode_box_->addItem(QStringLiteral("快捷键触发"), QString(kHotkeyMode));
        mode_box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        add_row(form, QStringLiteral("触发模式(&T)："), mode_box_, mode_box_);

        hotkey_edit_ = named(new HotkeyEdit(load_hotkey()), "hotkey_edit",
                             QStringLiteral("快捷键，按下新的组合键来设置"));
        hotkey_edit_->setToolTip(QStringLiteral("点击此处，然后按下新的快捷键"));
        auto* default_hotkey = named(new QPushButton(QStringLiteral("恢复 F2(&F)")),
                                     "default_hotkey", QStringLiteral("快捷键恢复为 F2"));
        connect(default_hotkey, &QPushButton::clicked, this,
                [this] { hotkey_edit_->set_hotkey(QKeyCombination(Qt::Key_F2)); });
        auto* hotkey_row = new QHBoxLayout;
        hotkey_row->addWidget(hotkey_edit_, 1);
        hotkey_row->addWidget(default_hotkey);
        add_row(form, QStringLiteral("快捷键(&H)："), hotkey_row, hotkey_edit_);

        autostart_ = named(new QCheckBox(QStringLiteral("登录时自动启动 Orvelle(&L)")),
                           "autostart_box", QStringLiteral("登录时自动启动"));
        // An empty label keeps the checkbox in the field column, under the fields above it.
        form->addRow(QString(), autostart_);

        history_box_ = named(new QCheckBox(QStringLiteral("保存历史记录(&R)")), "history_box",
                             QStringLiteral("保存历史记录"));
        history_box_->setToolTip(QStringLiteral("每次分析的图片、提示词和回答保存在历史记录中"));
        form->addRow(QString(), history_box_);
        images_box_ = named(new QCheckBox(QStringLiteral("历史记录包含图片(&I)")),
                            "history_images_box", QStringLiteral("历史记录包含图片"));
        images_box_->setToolTip(QStringLiteral("不勾选时只保存文字"));
        form->addRow(QString(), images_box_);
        limit_box_ =
            named(new QSpinBox, "history_limit_box", QStringLiteral("历史记录大小上限，单位 MB"));
        // setValue() clamps to this range, which is why load() clamps the stored cap itself first.
        limit_box_->setRange(kHistoryLimitMinMb, kHistoryLimitMaxMb);
        limit_box_->setSingleStep(256);
        limit_box_->setSuffix(QStringLiteral(" MB"));
        limit_box_->setToolTip(QStringLiteral("超过上限时，最早的记录先被删除"));
        limit_box_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The spin box's inner text field is reached through findChild so screen readers also get
        // a name with the unit for it.
        if (auto* text = limit_box_->findChild<QLineEdit*>()) {
            text->setAccessibleName(QStringLiteral("历史记录大小上限的数值，单位 MB"));
        }
        add_row(form, QStringLiteral("历史记录上限(&C)："), limit_box_, limit_box_);
        // What is kept, and how much, means nothing while nothing is kept.
        connect(history_box_, &QCheckBox::toggled, this, [this](bool on) {
            images_box_->setEnabled(on);
            limit_box_->setEnabled(on);
        });
        layout->addLayout(form);

        status_ = new QLabel;
        status_->setObjectName(QStringLiteral("settings_status"));
        status_->setWordWrap(true);
        status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Three lines high so the joined multi-line messages from saving fit without the window
        // resizing.
        status_->setMinimumHeight(fontMetrics().height() * 3);
        status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(status_);

        test_ = named(new QPushButton(QStringLiteral("测试(&E)")), "test_button",
                      QStringLiteral("用这些设置发送一个测试请求"));
        connect(test_, &QPushButton::clicked, this, [this] { run_test(); });
        auto* save = named(new QPushButton(QStringLiteral("保存")), "save_button",
                           QStringLiteral("保存设置"));
        // Enter in a field saves; on a focused button it presses that
        // button, as the dialog's other buttons stay auto-default.
        save->setDefault(true);
        connect(save, &QPushButton::clicked, this, [this] { save_settings(); });
        auto* close_button = named(new QPushButton(QStringLiteral("关闭")), "close_button",
                                   QStringLiteral("关闭设置窗口"));
        connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(test_);
        buttons->addStretch(1);
        buttons->addWidget(save);
        buttons->addWidget(close_button);
        layout->addLayout(buttons);
    }

    // Two overloads because QFormLayout::addRow takes a widget or a layout as the field, while the
    // label's buddy is always a widget.
    static void add_row(QFormLayout* form, const QString& text, QWidget* field, QWidget* buddy) {
        auto* label = new QLabel(text);
        label->setBuddy(buddy);
        form->addRow(label, field);
    }
    static void add_row(QFormLayout* form, const QString& text, QLayout* field, QWidget* buddy) {
        auto* label = new QLabel(text);
        label->setBuddy(buddy);
        form->addRow(label, field);
    }

    // A key store that throws leaves stored_key_ empty and puts its message in the status line,
    // which then keeps load()'s hint from replacing it.
    void load() {
        try {
            stored_key_ = QString::fromStdString(load_key().value_or(std::string()));
        } catch (const std::exception& error) {
            log_line(std::string("Settings window: ") + error.what());
            say(QStringLiteral("resources/key.json 无法读取，可以在此重新设置 API Key。"));
        }
        key_edit_->setText(stored_key_);

        const ConfigFile config = read_config_file();
        // Empty unless the file read succeeded and the member is a string; an empty result falls
        // back to the default below, so a wrong type shows the default instead of failing.
        const auto text_member = [&](const char* name) {
            if (config.status != ConfigFile::Status::ok) return QString();
            const auto member = config.object.find(name);
            return member != config.object.end() && member->is_string()
                       ? QString::fromStdString(member->get<std::string>())
                       : QString();
        };
        const QString base_url = text_member("base_url");
        address_edit_->setText(base_url.isEmpty() ? QString::fromLatin1(kDefaultBaseUrl)
                                                  : base_url);
        const QString model = text_member("model");
        model_box_->setCurrentText(model.isEmpty() ? QString::fromLatin1(kDefaultModel) : model);
        // findData() gives -1 for a stored mode not in the list, which selects the first item.
        const int mode = mode_box_->findData(load_trigger_mode());
        mode_box_->setCurrentIndex(mode >= 0 ? mode : 0);
        autostart_before_ =
            installed_actions.autostart_enabled && installed_actions.autostart_enabled();
        autostart_->setChecked(autostart_before_);

        const HistorySettings history = load_history_settings();
        history_box_->setChecked(history.enabled);
        images_box_->setChecked(history.keep_images);
        // Set directly because setChecked() emits toggled only on a change, so an unchecked box
        // that stays unchecked would leave these enabled.
        images_box_->setEnabled(history.enabled);
        limit_box_->setEnabled(history.enabled);
        // Rounds to the nearest MB before clamping: a 1.5 MB cap (1572864 bytes) gives (1572864 +
        // 524288) / 1048576 = 2; a cap of 0 gives 0, shown as 1.
        limit_box_->setValue(
            static_cast<int>(std::clamp<qint64>((history.cap_bytes + kBytesPerMb / 2) / kBytesPerMb,
                                                kHistoryLimitMinMb, kHistoryLimitMaxMb)));
        // What the fields showed when loaded; save_settings() writes a history member only when
        // its field differs from this, and updates it after each successful write.
        history_shown_ = history.enabled;
        images_shown_ = history.keep_images;
        limit_shown_ = limit_box_->value();
        // The line under the fields says what to do first, until a save or
        // a test has something to say.
        if (status_->text().isEmpty()) {
            say(stored_key_.isEmpty()
                    ? QStringLiteral(
                          "尚未设置 API Key：填写或粘贴后按“保存”。本机的模型服务不需要 Key。")
                    : QStringLiteral("更改快捷键：点击快捷键一栏，然后按下新的组合键。"));
        }
    }

    void say(const QString& text) { status_->setText(text); }

    std::string entered_base_url() const {
        std::string url = address_edit_->text().trimmed().toStdString();
        while (url.ends_with('/')) url.pop_back();
        return url.empty() ? std::string(kDefaultBaseUrl) : url;
    }
    std::string entered_model() const { return model_box_->currentText().trimmed().toStdString(); }

    // Checks both the address and the model before any save or test; on failure the message names
    // the field and focus moves to it.
    bool entered_service_usable() {
        std::string why;
        if (!is_usable_base_url(entered_base_url(), why)) {
            say(QStringLiteral("服务地址无效：须为 https:// 地址（本机服务可用 http://）。"));
            address_edit_->setFocus();
            return false;
        }
        const std::string model = entered_model();
        // Control characters and DEL inside the name are rejected; leading and trailing ones are
        // already trimmed away.
        if (model.empty() || std::any_of(model.begin(), model.end(),
                                         [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
            say(QStringLiteral("请填写模型名称。"));
            model_box_->setFocus();
            return false;
        }
        return true;
    }

    // Steps run in order and stop early: a failed key save leaves config.json untouched, and a
    // failed config write skips autostart and apply, so the status line shows only what took
    // effect.
    void save_settings() {
        if (!entered_service_usable()) return;
        QStringList said;

        const QString key = key_edit_->text().trimmed();
        // The key store is touched only when the text differs from what was loaded or last saved;
        // a cleared field removes the key, and its message is shown without a success check.
        if (key != stored_key_) {
            if (key.isEmpty()) {
                QString message;
                remove_key(&message);
                said << message;
            } else {
                const KeySaved saved = save_key(key);
                said << saved.message;
                if (!saved.ok) {
                    say(said.join(u'\n'));
                    return;
                }
            }
            // Updated so saving again with the same text does not rewrite the key.
            stored_key_ = key;
        }

        const ConfigFile config = read_config_file();
        const auto has = [&](const char* name) {
            return config.status == ConfigFile::Status::ok && config.object.contains(name);
        };
        OrderedJson changes = OrderedJson::object();
        // The trigger mode is written on every save, unlike the members below.
        changes["trigger_mode"] = mode_box_->currentData().toString().toStdString();
        // Members at their defaults are written only when the file has them
        // already, so a file the user never customised stays small.
        const std::string base_url = entered_base_url();
        if (base_url != kDefaultBaseUrl || has("base_url")) changes["base_url"] = base_url;
        const std::string model = entered_model();
        if (model != kDefaultModel || has("model")) changes["model"] = model;
        const QKeyCombination hotkey = hotkey_edit_->hotkey();
        if (hotkey != QKeyCombination(Qt::Key_F2) || has("hotkey")) {
            changes["hotkey"] = hotkey_text(hotkey).toStdString();
        }
        // Only members the user changed are written: a value the fields cannot
        // show as it is (a fraction, say) stays in the file as written.
        const bool keep_history = history_box_->isChecked();
        if (keep_history != history_shown_) changes["history"] = keep_history;
        const bool keep_images = images_box_->isChecked();
        if (keep_images != images_shown_) changes["history_images"] = keep_images;
        const int limit_mb = limit_box_->value();
        if (limit_mb != limit_shown_) changes["history_limit_mb"] = limit_mb;
        // One call writes all changed members; save_config_members() receives "settings" as its
        // source tag.
        if (!save_config_members(changes, {}, "settings")) {
            said << QStringLiteral("设置没有保存：config.json 无法写入（原因见程序输出）。");
            say(said.join(u'\n'));
            return;
        }

        // Only tried when the box changed; a failure leaves autostart_before_ as it was, so the
        // next save tries again.
        if (autostart_->isChecked() != autostart_before_ && installed_actions.set_autostart) {
            QString message;
            if (installed_actions.set_autostart(autostart_->isChecked(), &message)) {
                autostart_before_ = autostart_->isChecked();
            } else {
                said << QStringLiteral("登录时启动没有设置成功：") + message;
            }
        }
        history_shown_ = keep_history;
        images_shown_ = keep_images;
        limit_shown_ = limit_mb;
        log_line(QStringLiteral("Settings saved: model %1, hotkey %2, trigger mode %3, history %4")
                     .arg(QString::fromStdString(model), hotkey_text(hotkey),
                          mode_box_->currentData().toString(),
                          !keep_history ? QStringLiteral("off")
                                        : QStringLiteral("%1, up to %2 MB")
                                              .arg(keep_images ? QStringLiteral("with images")
                                                               : QStringLiteral("text only"))
                                              .arg(limit_mb)));
        // Called only after config.json was written, so it applies what is now stored.
        if (installed_actions.apply) installed_actions.apply();
        // The settings still save without a key; this only warns that analysis will need one.
        if (key.isEmpty() && needs_api_key(base_url)) {
            said << QStringLiteral("此服务需要 API Key，填写后才能分析图片。");
        }
        // Prepended so the success line comes first and any warnings follow it.
        said.prepend(QStringLiteral("设置已保存，立即生效。"));
        say(said.join(u'\n'));
    }

    // The values are copied out of the widgets on the UI thread, because the worker must not touch
    // widgets. The button stays disabled until the result arrives, so only one test runs per
    // window.
    void run_test() {
        if (!entered_service_usable()) return;
        test_->setEnabled(false);
        say(QStringLiteral("正在测试 %1 …").arg(QString::fromStdString(entered_model())));
        QPointer<SettingsWindow> window(this);
        start_worker([window, key = key_edit_->text().trimmed().toStdString(),
                      base_url = entered_base_url(), model = entered_model()] {
            QString said;
            test_service(key, base_url, model, &said);
            // The QPointer is checked on the UI thread: a window closed and deleted during the
            // test gets no update.
            UiDispatcher::post(0, [window, said] {
                if (!window) return;
                window->test_->setEnabled(true);
                window->say(said);
            });
        });
    }

    QLineEdit* key_edit_ = nullptr;
    QCheckBox* show_key_ = nullptr;
    QLineEdit* address_edit_ = nullptr;
    QComboBox* model_box_ = nullptr;
    QComboBox* mode_box_ = nullptr;
    HotkeyEdit* hotkey_edit_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* history_box_ = nullptr;
    QCheckBox* images_box_ = nullptr;
    QSpinBox* limit_box_ = nullptr;
    bool history_shown_ = true;
    bool images_shown_ = true;
    int limit_shown_ = 0;
    QLabel* status_ = nullptr;
    QPushButton* test_ = nullptr;
    QString stored_key_;
    bool autostart_before_ = false;
};

QPointer<SettingsWindow> open_window;

}  // namespace

void install_settings_actions(SettingsActions actions) { installed_actions = std::move(actions); }

// A second request raises and activates the open window instead of building another.
QWidget* show_settings_window() {
    if (open_window) {
        open_window->raise();
        open_window->activateWindow();
        return open_window;
    }
    open_window = new SettingsWindow(root);
    open_window->adjustSize();
    show_on_screen(open_window, pointer_screen(), /*activate=*/true);
    return open_window;
}

// Sends a 32 by 32 red image with a one-word question and sorts the reply into a ServiceTest
// outcome; said is optional and, when given, gets the text shown to the user.
ServiceTest test_service(const std::string& api_key, const std::string& base_url,
                         const std::string& model, QString* said) {
    ServiceSettings settings;
    settings.base_url = base_url;
    settings.model = model;
    // A test that has heard nothing for half a minute has its answer.
    settings.total_timeout = std::chrono::seconds(30);
    const QString name = QString::fromStdString(model);
    const auto result = [said](ServiceTest outcome, const QString& text) {
        if (said != nullptr) *said = text;
        return outcome;
    };
    // Fails before any request when the service needs a key and none was given.
    if (api_key.empty() && needs_api_key(base_url)) {
        return result(ServiceTest::no_key, QStringLiteral("请先填写 API Key：此服务需要它。"));
    }
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(Qt::red);
    const VisionClient client(api_key, settings);
    ModelSink sink;
    const QString answer = client.process_image_with_glm4v(
        png_within_service_limits(image), QStringLiteral("这张图片是什么颜色？请用一个词回答。"),
        &sink);
    // A refusal text still means the model was reached and answered, so it counts as working like
    // any streamed text.
    if (sink.answered || answer == kRefusalText) {
        return result(ServiceTest::works,
                      QStringLiteral("测试成功：模型 %1 回答了测试请求。").arg(name));
    }
    if (answer == kKeyRejectedText) {
        return result(ServiceTest::key_refused,
                      QStringLiteral("测试失败：服务拒绝了这个 API Key（无效或已过期）。"));
    }
    if (answer == kNoConnectionText || answer == kTimedOutText) {
        return result(ServiceTest::unreachable,
                      QStringLiteral("测试失败：无法连接到服务地址，请检查地址和网络。"));
    }
    if (answer == kUnknownModelText) {
        return result(ServiceTest::unknown_model,
                      QStringLiteral("测试失败：服务没有名为 %1 的模型。").arg(name));
    }
    if (answer == kBaseUrlRefusedText) {
        return result(ServiceTest::bad_address, QStringLiteral("测试失败：服务地址无效。"));
    }
    // The failure texts open with the analysis apology, which says nothing here.
    QString reason = answer;
    // Only the prefix is removed, leaving the specific reason after "测试失败：".
    reason.remove(QStringLiteral("对不起，分析没有成功："));
    return result(ServiceTest::refused_other, QStringLiteral("测试失败：%1").arg(reason));
}

}  // namespace orvelle

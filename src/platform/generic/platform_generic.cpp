// Qt alone, for any system it runs on: no global key listener, files where
// Qt's standard locations say.
#include "platform/platform.h"

#include "platform/autostart.h"
#include "platform/clipboard_mime.h"
#include "platform/desktop_session.h"
#include "platform/key_listener_shared.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvelle {
namespace {

class NoKeyListener final : public KeyListener {
public:
    bool start(Callback) override {
        report_key_listener_unavailable(
            "this build has no global key listener; run \"orvelle --analyze\" to open the "
            "prompt window for the last image");
        return false;
    }
    void set_hotkey(QKeyCombination) override {}
    void stop() override {}
};

// Read at every check, as no change report can be relied on everywhere: the
// watcher tells equal bytes apart cheaply before any decoding.
class GenericClipboardSource final : public ClipboardSource {
public:
    QString description() const override { return QStringLiteral("the toolkit's clipboard"); }

    std::uint64_t change_count() override { return ++count_; }

    void notify_changes(std::function<void()> on_change) override {
        // Where the toolkit reports changes, they are checked at once; where
        // it does not, the periodic checks still see every change.
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                         std::move(on_change));
    }

    void read_image(std::function<void(ClipboardImage)> done) override {
        deliver_clipboard_image(std::move(done), read_now());
    }

private:
    static ClipboardImage read_now() {
        ClipboardImage result;
        const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
        if (mime == nullptr) {
            return result;
        }
        result.encoded = read_encoded_clipboard_image(mime);
        if (!result.encoded.isEmpty()) {
            return result;
        }
        if (mime->hasImage()) {
            result.decoded = qvariant_cast<QImage>(mime->imageData());
        }
        return result;
    }

    std::uint64_t count_ = 0;
};

}  // namespace

std::unique_ptr<ClipboardSource> make_clipboard_source() {
    return std::make_unique<GenericClipboardSource>();
}

std::unique_ptr<KeyListener> make_key_listener() { return std::make_unique<NoKeyListener>(); }

// Laid out as on Linux: <prefix>/bin/orvelle with <prefix>/share/orvelle.
const char* const kPackagedResources = "../share/orvelle";
const char* const kUserDataFolder = "orvelle";

// This build runs on any system: on macOS, which keeps its own list of
// programs started at login, it says so as the macOS platform does.

std::optional<AutostartFile> autostart_file([[maybe_unused]] const QString& program,
                                            [[maybe_unused]] const QString& working_folder,
                                            [[maybe_unused]] QString* why) {
#if defined(Q_OS_MACOS)
    *why = QStringLiteral("On macOS, add Orvelle under System Settings, General, Login Items");
    return std::nullopt;
#else
    return xdg_autostart_file(program, working_folder);
#endif
}

// The toolkit picks its own platform, and no desktop service is asked for
// keys: the key listener above already told the user about --analyze.
void choose_qt_platform(int, char**) {}
void start_desktop_session_integration(QObject*, const ClipboardSource&, std::function<void()>,
                                       QKeyCombination) {}

void prepare_process() {
#if defined(__GLIBC__)
    // See the X11 platform: freed image buffers go back to the system.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace orvelle

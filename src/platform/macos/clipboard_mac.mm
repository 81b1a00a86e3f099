// Not through Qt: its clipboard reports another program's copy only when this
// program is activated, which a menu-bar program rarely is, and offers a
// screenshot only as an image decoded from TIFF, never as PNG.
#include "platform/platform.h"

#include "base/diagnostics.h"
#include "platform/clipboard_mime.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#import <AppKit/AppKit.h>

namespace orvelle {
namespace {

// One message to the pasteboard server per look, so cheap enough to poll.
constexpr int kChangeCountPollMs = 200;

// From macOS 15.4 a refused program reads an empty pasteboard: said once, as
// the reason no image is ever found. @available guards the call at run time,
// the SDK version the declaration at compile time.
void report_if_access_denied([[maybe_unused]] NSPasteboard* pasteboard,
                             [[maybe_unused]] bool& reported) {
#if defined(__MAC_OS_X_VERSION_MAX_ALLOWED) && __MAC_OS_X_VERSION_MAX_ALLOWED >= 150400
    if (@available(macOS 15.4, *)) {
        if (!reported && pasteboard.accessBehavior == NSPasteboardAccessBehaviorAlwaysDeny) {
            reported = true;
            log_line("Clipboard access denied: allow Orvelle to read the pasteboard in System "
                     "Settings > Privacy & Security");
        }
    }
#endif
}

QByteArray bytes_of(NSData* data) {
    return QByteArray(static_cast<const char*>(data.bytes), static_cast<qsizetype>(data.length));
}

// A copy offered only as TIFF (Preview's Edit > Copy) becomes PNG here, so
// the bundle needs no TIFF plugin.
QByteArray png_from_tiff(NSData* tiff) {
    NSBitmapImageRep* bitmap = [NSBitmapImageRep imageRepWithData:tiff];
    NSData* png = bitmap == nil
                      ? nil
                      : [bitmap representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
    return png != nil ? bytes_of(png) : bytes_of(tiff);
}

ClipboardImage read_pasteboard_image(bool& access_denial_reported) {
    ClipboardImage result;
    @autoreleasepool {
        NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
        report_if_access_denied(pasteboard, access_denial_reported);
        // PNG first (lossless, smaller); screenshots also come as TIFF.
        NSString* type =
            [pasteboard availableTypeFromArray:@[ NSPasteboardTypePNG, NSPasteboardTypeTIFF ]];
        if (type != nil) {
            NSData* data = [pasteboard dataForType:type];
            if (data != nil) {
                result.encoded = [type isEqualToString:NSPasteboardTypeTIFF] ? png_from_tiff(data)
                                                                             : bytes_of(data);
            }
        }
    }
    return result;
}

std::uint64_t pasteboard_change_count() {
    return static_cast<std::uint64_t>([[NSPasteboard generalPasteboard] changeCount]);
}

// The pasteboard server hands over the data of every program's copy, so a
// read on the UI thread does not wait on the program that copied.
class PasteboardSource final : public ClipboardSource {
public:
    PasteboardSource() = default;
    PasteboardSource(const PasteboardSource&) = delete;
    PasteboardSource& operator=(const PasteboardSource&) = delete;
    ~PasteboardSource() override {
        if (activity_ != nil) {
            [[NSProcessInfo processInfo] endActivity:activity_];
            [activity_ release];
        }
    }

    QString description() const override { return QStringLiteral("the pasteboard"); }

    std::uint64_t change_count() override { return pasteboard_change_count(); }

    void notify_changes(std::function<void()> on_change) override {
        // App Nap would stretch an idle menu-bar program's poll to seconds; a
        // user-initiated activity still lets the Mac sleep. No ARC: retained
        // by hand.
        activity_ = [[[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"Watching the pasteboard for copied images"] retain];
        poll_.setInterval(kChangeCountPollMs);
        QObject::connect(
            &poll_, &QTimer::timeout,
            [on_change = std::move(on_change), last = pasteboard_change_count()]() mutable {
                const std::uint64_t now = pasteboard_change_count();
                if (now != last) {
                    last = now;
                    on_change();
                }
            });
        poll_.start();
    }

    void read_image(std::function<void(ClipboardImage)> done) override {
        deliver_clipboard_image(std::move(done), read_pasteboard_image(access_denial_reported_));
    }

private:
    id<NSObject> activity_ = nil;
    QTimer poll_;
    bool access_denial_reported_ = false;
};

}  // namespace

std::unique_ptr<ClipboardSource> make_clipboard_source() {
    return std::make_unique<PasteboardSource>();
}

void prepare_process() {}

}  // namespace orvelle

// Changes come from the toolkit's XFixes report, which asks nothing of the
// owner. The bytes are read on a connection and thread of our own: a stalling
// owner must not hold the UI thread, as Qt's clipboard would (up to 5 s per
// type asked for).
#include "platform/platform.h"

#include "base/diagnostics.h"
#include "platform/clipboard_mime.h"
#include "platform/display_loss.h"
#include "platform/x11/clipboard_sources.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>
#include <QThread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// X11 headers last: they define Bool, Status and friends as macros and
// typedefs that break Qt headers included after them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace orvelle {
namespace {

using Clock = std::chrono::steady_clock;

// Only for the offscreen platform, whose clipboard no X connection of our own
// could see.
class ToolkitClipboardSource final : public ClipboardSource {
public:
    ToolkitClipboardSource() {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_,
                         [this] { ++changes_; });
    }

    QString description() const override { return QStringLiteral("the X11 clipboard"); }

    std::uint64_t change_count() override { return changes_; }

    void notify_changes(std::function<void()> on_change) override {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_,
                         std::move(on_change));
    }

    // Only the encoded types are read, never the decoded image (see
    // read_encoded_clipboard_image).
    void read_image(std::function<void(ClipboardImage)> done) override {
        deliver_clipboard_image(
            std::move(done),
            ClipboardImage{read_encoded_clipboard_image(QGuiApplication::clipboard()->mimeData()),
                           QImage()});
    }

private:
    QObject context_;
    std::uint64_t changes_ = 1;
};

struct ReadOutcome {
    QByteArray bytes;
    QString stalled_on;  // the type its owner did not deliver within the budget
    QString problem;     // a line saying why an offer was not taken
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
    void operator()(unsigned char* data) const { XFree(data); }
};

// A lost connection ends the process once, whichever thread notices it.
int on_connection_lost(Display*) { end_on_display_loss(); }

// Xlib's default reaction to a protocol error is exit(). Errors on our own
// connections (a property the server cannot hold, say) fail that read only;
// any other connection's go to the handler that was there before.
std::mutex reader_displays_mutex;
std::vector<Display*> reader_displays;
XErrorHandler previous_error_handler = nullptr;

int on_protocol_error(Display* display, XErrorEvent* error) {
    {
        const std::lock_guard lock(reader_displays_mutex);
        if (std::find(reader_displays.begin(), reader_displays.end(), display) !=
            reader_displays.end()) {
            return 0;
        }
    }
    return previous_error_handler != nullptr ? previous_error_handler(display, error) : 0;
}

// Made on the UI thread, then used by the reader thread alone.
class ReaderConnection {
public:
    static std::unique_ptr<ReaderConnection> open(const char* display_name) {
        DisplayPtr display(XOpenDisplay(display_name));
        if (!display) {
            return nullptr;
        }
        return std::unique_ptr<ReaderConnection>(new ReaderConnection(std::move(display)));
    }

    ~ReaderConnection() {
        XDestroyWindow(display_.get(), window_);
        XSync(display_.get(), False);
        const std::lock_guard lock(reader_displays_mutex);
        reader_displays.erase(
            std::remove(reader_displays.begin(), reader_displays.end(), display_.get()),
            reader_displays.end());
    }

    ReaderConnection(const ReaderConnection&) = delete;
    ReaderConnection& operator=(const ReaderConnection&) = delete;

    Display* display() const { return display_.get(); }
    Window window() const { return window_; }

    Atom clipboard = None;
    Atom targets = None;
    Atom incr = None;
    Atom property = None;  // on our window, where owners put what we ask for
    Atom image_types[std::size(kClipboardImageTypes)] = {};

private:
    explicit ReaderConnection(DisplayPtr display) : display_(std::move(display)) {
        Display* d = display_.get();
        {
            const std::lock_guard lock(reader_displays_mutex);
            if (reader_displays.empty()) {
                previous_error_handler = XSetErrorHandler(on_protocol_error);
            }
            reader_displays.push_back(d);
        }
        XSetIOErrorHandler(on_connection_lost);
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;  // INCR transfers come as property changes
        window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                                InputOnly, CopyFromParent, CWEventMask, &attributes);
        const char* names[] = {"CLIPBOARD", "TARGETS", "INCR", "ORVELLE_CLIPBOARD"};
        Atom atoms[std::size(names)] = {};
        XInternAtoms(d, const_cast<char**>(names), int(std::size(names)), False, atoms);
        clipboard = atoms[0];
        targets = atoms[1];
        incr = atoms[2];
        property = atoms[3];
        XInternAtoms(d, const_cast<char**>(kClipboardImageTypes),
                     int(std::size(kClipboardImageTypes)), False, image_types);
        XSync(d, False);
    }

    DisplayPtr display_;
    Window window_ = None;
};

struct Transfer {
    enum class Outcome { complete, refused, stalled, too_large, cancelled };
    Outcome status = Outcome::complete;
    Atom type = None;
    int format = 8;
    // Items as Xlib hands them over: bytes for format 8, `long`s for format 32.
    QByteArray bytes;
};

// One read at a time: reads asked for meanwhile are served together by the
// next one, so a stalled owner never piles up threads or reads.
class ClipboardReader {
public:
    using Finished = std::function<void(const ReadOutcome&)>;

    explicit ClipboardReader(std::unique_ptr<ReaderConnection> connection)
        : connection_(std::move(connection)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] { run(); });
    }

    // A read under way is abandoned at once; nothing queued is finished.
    ~ClipboardReader() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wanted_.notify_all();
        const std::uint64_t one = 1;
        if (wake_ >= 0) {
            (void)::write(wake_, &one, sizeof one);
        }
        thread_.join();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    ClipboardReader(const ClipboardReader&) = delete;
    ClipboardReader& operator=(const ClipboardReader&) = delete;

    // `finished` runs on the reader thread once the read is over.
    void request(Finished finished) {
        {
            const std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(finished));
        }
        wanted_.notify_one();
    }

private:
    enum class Wait { matched, timed_out, cancelled };

    void run() {
        while (true) {
            std::vector<Finished> batch;
            {
                std::unique_lock lock(mutex_);
                wanted_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_) {
                    return;
                }
                batch.swap(waiting_);
            }
            const ReadOutcome outcome =
                read_clipboard(Clock::now() + std::chrono::milliseconds(kClipboardReadBudgetMs));
            if (stopping()) {
                return;
            }
            for (const Finished& finished : batch) {
                finished(outcome);
            }
        }
    }

    bool stopping() {
        const std::lock_guard lock(mutex_);
        return stopping_;
    }

    ReadOutcome read_clipboard(Clock::time_point deadline) {
        ReadOutcome outcome;
        forget_earlier_transfers();
        const Transfer offered = transfer(connection_->targets, deadline);
        if (offered.status == Transfer::Outcome::stalled) {
            outcome.stalled_on = QStringLiteral("TARGETS");
            return outcome;
        }
        if (offered.status != Transfer::Outcome::complete || offered.format != 32) {
            return outcome;
        }
        const auto* atoms = reinterpret_cast<const unsigned long*>(offered.bytes.constData());
        const std::size_t count = std::size_t(offered.bytes.size()) / sizeof(unsigned long);
        for (std::size_t i = 0; i < std::size(kClipboardImageTypes); ++i) {
            const Atom type = connection_->image_types[i];
            if (std::find(atoms, atoms + count, type) == atoms + count) {
                continue;
            }
            Transfer image = transfer(type, deadline);
            switch (image.status) {
                case Transfer::Outcome::stalled:
                    outcome.stalled_on = QLatin1String(kClipboardImageTypes[i]);
                    return outcome;
                case Transfer::Outcome::too_large:
                    outcome.problem =
                        QStringLiteral("Clipboard offers more than %1 MB as %2; ignoring it")
                            .arg(kMaxClipboardImageBytes >> 20)
                            .arg(QLatin1String(kClipboardImageTypes[i]));
                    return outcome;
                case Transfer::Outcome::cancelled:
                    return outcome;
                case Transfer::Outcome::complete:
                    if (image.format == 8 && !image.bytes.isEmpty()) {
                        outcome.bytes = std::move(image.bytes);
                        return outcome;
                    }
                    break;
                case Transfer::Outcome::refused:
                    break;
            }
        }
        return outcome;
    }

    // What an owner skipped earlier may still send must not pass for the
    // answer to this read.
    void forget_earlier_transfers() {
        Display* display = connection_->display();
        XDeleteProperty(display, connection_->window(), connection_->property);
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }

    Transfer transfer(Atom target, Clock::time_point deadline) {
        Display* display = connection_->display();
        const Window window = connection_->window();
        XConvertSelection(display, connection_->clipboard, target, connection_->property, window,
                          CurrentTime);
        XEvent event;
        const Wait answered = wait_for(deadline, event, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == connection_->clipboard &&
                   e.xselection.target == target;
        });
        Transfer result;
        if (answered != Wait::matched) {
            result.status = answered == Wait::timed_out ? Transfer::Outcome::stalled
                                                        : Transfer::Outcome::cancelled;
            return result;
        }
        if (event.xselection.property == None) {
            result.status = Transfer::Outcome::refused;
            return result;
        }
        if (!take_property(result)) {
            return result;
        }
        if (result.type != connection_->incr) {
            return result;
        }

        // INCR: the owner sends the bytes in chunks, each once we have
        // deleted the one before (take_property did so for the announcement).
        const long announced = result.bytes.size() >= qsizetype(sizeof(long))
                                   ? *reinterpret_cast<const long*>(result.bytes.constData())
                                   : 0;
        result = Transfer{};
        if (announced > kMaxClipboardImageBytes) {
            result.status = Transfer::Outcome::too_large;
            return result;
        }
        while (true) {
            const Wait chunk = wait_for(deadline, event, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window &&
                       e.xproperty.atom == connection_->property &&
                       e.xproperty.state == PropertyNewValue;
            });
            if (chunk != Wait::matched) {
                result.status = chunk == Wait::timed_out ? Transfer::Outcome::stalled
                                                         : Transfer::Outcome::cancelled;
                return result;
            }
            const qsizetype before = result.bytes.size();
            if (!take_property(result)) {
                return result;
            }
            if (result.bytes.size() == before) {
                return result;  // the empty chunk that ends the transfer
            }
        }
    }

    // False, with the transfer's status set, when it cannot be taken.
    bool take_property(Transfer& transfer) {
        Display* display = connection_->display();
        // In 32-bit units, as XGetWindowProperty counts: 4 MB per request.
        constexpr long kChunkUnits = 1 << 20;
        long offset = 0;
        bool taken = true;
        while (true) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long left = 0;
            unsigned char* raw = nullptr;
            const int status = XGetWindowProperty(
                display, connection_->window(), connection_->property, offset, kChunkUnits, False,
                AnyPropertyType, &type, &format, &items, &left, &raw);
            const std::unique_ptr<unsigned char, XFreer> data(raw);
            if (status != Success || type == None) {
                break;
            }
            const qsizetype item_size = format == 32   ? qsizetype(sizeof(long))
                                        : format == 16 ? qsizetype(sizeof(short))
                                                       : 1;
            const qsizetype size = qsizetype(items) * item_size;
            if (transfer.bytes.size() + size > kMaxClipboardImageBytes) {
                transfer.status = Transfer::Outcome::too_large;
                taken = false;
                break;
            }
            transfer.type = type;
            transfer.format = format;
            transfer.bytes.append(reinterpret_cast<const char*>(data.get()), size);
            if (left == 0) {
                break;
            }
            offset += long(items) * format / 32;
        }
        XDeleteProperty(display, connection_->window(), connection_->property);
        XFlush(display);
        return taken;
    }

    template <typename Matches>
    Wait wait_for(Clock::time_point deadline, XEvent& event, const Matches& matches) {
        Display* display = connection_->display();
        XFlush(display);
        while (true) {
            while (XPending(display) > 0) {
                XNextEvent(display, &event);
                if (matches(event)) {
                    return Wait::matched;
                }
            }
            if (stopping()) {
                return Wait::cancelled;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return Wait::timed_out;
            }
            pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
            const int ready = ::poll(descriptors, wake_ >= 0 ? 2 : 1, int(left.count()));
            if (ready < 0 && errno != EINTR) {
                return Wait::timed_out;
            }
        }
    }

    std::unique_ptr<ReaderConnection> connection_;
    int wake_;  // written once, to end a wait when the reader is destroyed
    std::mutex mutex_;
    std::condition_variable wanted_;
    bool stopping_ = false;
    std::vector<Finished> waiting_;
    std::thread thread_;
};

class X11ClipboardSource final : public ClipboardSource {
public:
    explicit X11ClipboardSource(std::unique_ptr<ReaderConnection> connection)
        : reader_(std::make_unique<ClipboardReader>(std::move(connection))) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_, [this] {
            ++changes_;
            ++owners_;
        });
    }

    // The reader goes first: its thread is joined, so nothing is handed to
    // the context any more; the context then drops what was queued for it.
    ~X11ClipboardSource() override { reader_.reset(); }

    QString description() const override { return QStringLiteral("the X11 clipboard"); }

    std::uint64_t change_count() override { return changes_; }

    void notify_changes(std::function<void()> on_change) override {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &context_,
                         std::move(on_change));
    }

    void read_image(std::function<void(ClipboardImage)> done) override {
        if (QThread::currentThread()->loopLevel() == 0) {
            // No loop to deliver to: wait here, for at most the read under
            // way and this one.
            std::promise<ReadOutcome> promise;
            std::future<ReadOutcome> outcome = promise.get_future();
            reader_->request([&promise](const ReadOutcome& read) { promise.set_value(read); });
            done(take(outcome.get(), owners_));
            return;
        }
        reader_->request([this, owner = owners_, done = std::move(done)](const ReadOutcome& read) {
            QMetaObject::invokeMethod(
                &context_, [this, owner, done, read] { done(take(read, owner)); },
                Qt::QueuedConnection);
        });
    }

private:
    // UI thread. `owner` tells which clipboard owner the read was asked of.
    ClipboardImage take(const ReadOutcome& read, std::uint64_t owner) {
        if (!read.stalled_on.isEmpty()) {
            // What the clipboard holds is unknown: the next check asks
            // again, and the line is written once per owner.
            ++changes_;
            if (!stall_reported_for_ || *stall_reported_for_ < owner) {
                stall_reported_for_ = owner;
                log_line(QStringLiteral("Clipboard owner did not deliver %1 within %2 ms; "
                                        "skipping it")
                             .arg(read.stalled_on)
                             .arg(kClipboardReadBudgetMs));
            }
        }
        if (!read.problem.isEmpty()) {
            log_line(read.problem);
        }
        return ClipboardImage{read.bytes, QImage()};
    }

    QObject context_;  // UI thread; the reader's results are queued to it
    std::uint64_t changes_ = 1;
    std::uint64_t owners_ = 0;  // clipboard changes reported
    std::optional<std::uint64_t> stall_reported_for_;
    std::unique_ptr<ClipboardReader> reader_;
};

}  // namespace

std::unique_ptr<ClipboardSource> make_x11_clipboard_source() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    if (x11 != nullptr) {
        // The toolkit's own display, so both see the same clipboard.
        const char* name = x11->display() != nullptr ? DisplayString(x11->display()) : nullptr;
        if (std::unique_ptr<ReaderConnection> connection = ReaderConnection::open(name)) {
            return std::make_unique<X11ClipboardSource>(std::move(connection));
        }
    }
    return std::make_unique<ToolkitClipboardSource>();
}

void prepare_process() {
#if defined(__GLIBC__)
    // glibc raises its mmap threshold once the first large buffer is freed and
    // then keeps screenshot-sized buffers in the heap for good (measured: see
    // bench/README.md, Memory). A fixed threshold returns them when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace orvelle

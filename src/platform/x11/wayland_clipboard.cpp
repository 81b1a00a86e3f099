// Data-control reports every copy whichever program has the focus. The
// connection is our own, as the windows may run on XWayland where the toolkit
// has none; it and the pipes are read on the UI thread without blocking.
#include "platform/x11/clipboard_sources.h"

#include "base/diagnostics.h"
#include "platform/clipboard_mime.h"
#include "platform/display_loss.h"
#include "platform/x11/data_control_choice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <wayland-client.h>
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace orvelle {
namespace {

// The two protocols are the same messages under two names.
struct ExtProtocol {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static const wl_interface* manager_interface() {
        return &ext_data_control_manager_v1_interface;
    }
    static Device* get_data_device(Manager* manager, wl_seat* seat) {
        return ext_data_control_manager_v1_get_data_device(manager, seat);
    }
    static void listen(Device* device, const DeviceListener* listener, void* data) {
        ext_data_control_device_v1_add_listener(device, listener, data);
    }
    static void listen(Offer* offer, const OfferListener* listener, void* data) {
        ext_data_control_offer_v1_add_listener(offer, listener, data);
    }
    static void receive(Offer* offer, const char* type, int fd) {
        ext_data_control_offer_v1_receive(offer, type, fd);
    }
    static void destroy(Manager* manager) { ext_data_control_manager_v1_destroy(manager); }
    static void destroy(Device* device) { ext_data_control_device_v1_destroy(device); }
    static void destroy(Offer* offer) { ext_data_control_offer_v1_destroy(offer); }
};

// Offers the same static functions as ExtProtocol under the wlr names, so DataControlDevices<P>
// compiles unchanged for either protocol.
struct WlrProtocol {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static const wl_interface* manager_interface() {
        return &zwlr_data_control_manager_v1_interface;
    }
    static Device* get_data_device(Manager* manager, wl_seat* seat) {
        return zwlr_data_control_manager_v1_get_data_device(manager, seat);
    }
    static void listen(Device* device, const DeviceListener* listener, void* data) {
        zwlr_data_control_device_v1_add_listener(device, listener, data);
    }
    static void listen(Offer* offer, const OfferListener* listener, void* data) {
        zwlr_data_control_offer_v1_add_listener(offer, listener, data);
    }
    static void receive(Offer* offer, const char* type, int fd) {
        zwlr_data_control_offer_v1_receive(offer, type, fd);
    }
    static void destroy(Manager* manager) { zwlr_data_control_manager_v1_destroy(manager); }
    static void destroy(Device* device) { zwlr_data_control_device_v1_destroy(device); }
    static void destroy(Offer* offer) { zwlr_data_control_offer_v1_destroy(offer); }
};

// Hides which protocol start() picked, so WaylandClipboardSource holds one control_ and calls it
// the same way for ext and wlr.
class DataControl {
public:
    // Called with the types of each new selection, none for an empty one.
    using SelectionHandler = std::function<void(const std::vector<std::string>* types)>;

    virtual ~DataControl() = default;
    virtual void add_seat(std::uint32_t name, wl_seat* seat) = 0;
    virtual void remove_seat(std::uint32_t name) = 0;
    // Asks the owner of the newest selection to write it as `type` into `fd`.
    virtual bool receive(const char* type, int fd) = 0;
};

// Keeps one data-control device for each seat. Each new offer gets an entry in offer_types_ that
// fills as its types arrive. Reporting a selection makes its seat newest_, and receive() always
// reads from newest_.
template <class P>
class DataControlDevices final : public DataControl {
public:
    DataControlDevices(typename P::Manager* manager, SelectionHandler on_selection)
        : manager_(manager), on_selection_(std::move(on_selection)) {}

    // Each seat's offers and device go before its wl_seat, and the manager goes last after every
    // device made from it.
    ~DataControlDevices() override {
        for (auto& [name, seat] : seats_) {
            drop_device(*seat);
            wl_seat_destroy(seat->seat);
        }
        P::destroy(manager_);
    }

    // The Seat itself is the listener's user data, and it carries owner, so the static callbacks
    // reach both the seat and this object.
    void add_seat(std::uint32_t name, wl_seat* wayland_seat) override {
        auto seat = std::make_unique<Seat>();
        seat->owner = this;
        seat->seat = wayland_seat;
        seat->device = P::get_data_device(manager_, wayland_seat);
        P::listen(seat->device, &kDeviceListener, seat.get());
        seats_[name] = std::move(seat);
    }

    // on_global_remove calls this for any removed global, so a name that is not a seat just
    // returns. If the removed seat held the newest selection, the handler gets nullptr and the
    // clipboard counts as empty.
    void remove_seat(std::uint32_t name) override {
        const auto found = seats_.find(name);
        if (found == seats_.end()) {
            return;
        }
        const bool was_newest = newest_ == found->second.get();
        drop_device(*found->second);
        wl_seat_destroy(found->second->seat);
        seats_.erase(found);
        if (was_newest) {
            newest_ = nullptr;
            on_selection_(nullptr);
        }
    }

    // False when no selection has been reported or the newest one is empty. The owner writes into
    // fd later, so the caller must still flush the request to the compositor.
    bool receive(const char* type, int fd) override {
        if (newest_ == nullptr || newest_->selection == nullptr) {
            return false;
        }
        P::receive(newest_->selection, type, fd);
        return true;
    }

private:
    // selection and primary are the offers this seat currently holds; each is destroyed when a
    // different one replaces it.
    struct Seat {
        DataControlDevices* owner = nullptr;
        wl_seat* seat = nullptr;
        typename P::Device* device = nullptr;
        typename P::Offer* selection = nullptr;
        typename P::Offer* primary = nullptr;
    };

    // Takes the field by reference so the seat's pointer is nulled too, and drops the offer's type
    // list so offer_types_ holds only live offers.
    void destroy_offer(typename P::Offer*& offer) {
        if (offer != nullptr) {
            offer_types_.erase(offer);
            P::destroy(offer);
            offer = nullptr;
        }
    }

    void drop_device(Seat& seat) {
        destroy_offer(seat.selection);
        destroy_offer(seat.primary);
        if (seat.device != nullptr) {
            P::destroy(seat.device);
            seat.device = nullptr;
        }
    }

    // The offer listener is registered with the owner as data (see on_data_offer), so this appends
    // each announced type to that offer's list.
    static void on_offer_type(void* data, typename P::Offer* offer, const char* type) {
        auto* self = static_cast<DataControlDevices*>(data);
        self->offer_types_[offer].emplace_back(type);
    }

    // operator[] creates an empty entry, so an offer that announces no types is still found in
    // on_selection and reported as an empty list rather than nullptr.
    static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* seat = static_cast<Seat*>(data);
        seat->owner->offer_types_[offer];
        P::listen(offer, &kOfferListener, seat->owner);
    }

    // A repeated event for the same offer keeps it; a different one destroys the old offer first.
    // A null offer means the clipboard was cleared, and the handler then gets nullptr. The
    // selection of any seat makes that seat the newest.
    static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
        auto* seat = static_cast<Seat*>(data);
        DataControlDevices* self = seat->owner;
        if (seat->selection != offer) {
            self->destroy_offer(seat->selection);
        }
        seat->selection = offer;
        self->newest_ = seat;
        const auto types = self->offer_types_.find(offer);
        self->on_selection_(offer != nullptr && types != self->offer_types_.end() ? &types->second
                                                                                  : nullptr);
    }

    // Destroying each replaced primary offer keeps offer_types_ from growing with every primary
    // selection change.
    static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
        // Not the clipboard; taken only to be let go of.
        auto* seat = static_cast<Seat*>(data);
        if (seat->primary != offer) {
            seat->owner->destroy_offer(seat->primary);
        }
        seat->primary = offer;
    }

    // The device is dead after this event, so it is destroyed here. The wl_seat stays in seats_
    // until its global is removed.
    static void on_finished(void* data, typename P::Device*) {
        auto* seat = static_cast<Seat*>(data);
        DataControlDevices* self = seat->owner;
        self->drop_device(*seat);
        log_line("The compositor ended the clipboard watch of a seat; its copies are not seen");
        if (self->newest_ == seat) {
            self->newest_ = nullptr;
            self->on_selection_(nullptr);
        }
    }

    // The initializer order must match the members of the generated listener structs: data_offer,
    // selection, finished, primary_selection for the device.
    static constexpr typename P::OfferListener kOfferListener = {&on_offer_type};
    static constexpr typename P::DeviceListener kDeviceListener = {
        &on_data_offer, &on_selection, &on_finished, &on_primary_selection};

    typename P::Manager* manager_;
    SelectionHandler on_selection_;
    std::map<std::uint32_t, std::unique_ptr<Seat>> seats_;
    std::map<typename P::Offer*, std::vector<std::string>> offer_types_;
    Seat* newest_ = nullptr;  // the seat whose selection was reported last
};

// The order of kClipboardImageTypes sets the preference: its first entry that the offer lists
// wins, whatever the offer's own order. Empty when nothing matches or types is null.
std::string best_image_type(const std::vector<std::string>* types) {
    if (types == nullptr) {
        return {};
    }
    for (const char* type : kClipboardImageTypes) {
        if (std::find(types->begin(), types->end(), type) != types->end()) {
            return type;
        }
    }
    return {};
}

// Any process may raise its pipes to 1 MiB: a 4K screenshot then takes a few
// wake-ups, not a hundred.
constexpr int kPipeBytes = 1 << 20;

// One transfer of clipboard bytes. notifier and deadline are set only on the asynchronous path,
// with context_ as their parent.
struct PipeRead {
    int fd = -1;
    std::string type;
    QByteArray bytes;
    int error = 0;  // of a failed read
    std::function<void(ClipboardImage)> done;
    QSocketNotifier* notifier = nullptr;
    QTimer* deadline = nullptr;
};

enum class ReadStep { more, finished, failed, too_large };

// Drains the pipe until it would block. Before each read the buffer grows by 256 KiB, then shrinks
// to what arrived: with 0 bytes held and 100000 read, the size ends at 100000. The size limit is
// checked after each chunk, and EOF (got 0) means the writer closed its end.
ReadStep read_available(PipeRead& read) {
    constexpr qsizetype kChunk = 256 * 1024;
    while (true) {
        const qsizetype had = read.bytes.size();
        read.bytes.resize(had + kChunk);
        const ssize_t got = ::read(read.fd, read.bytes.data() + had, size_t(kChunk));
        read.bytes.resize(had + std::max<qsizetype>(got, 0));
        if (got > 0) {
            if (read.bytes.size() > kMaxClipboardImageBytes) {
                return ReadStep::too_large;
            }
            continue;
        }
        if (got == 0) {
            return ReadStep::finished;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return ReadStep::more;
        }
        read.error = errno;
        return ReadStep::failed;
    }
}

// start() binds the registry, picks a data-control protocol and hands it the seats. Selection
// events then update image_type_ and changes_. read_image() opens a pipe, asks the selection's
// owner to write into it, and reads either blocking or through a notifier with a deadline.
class WaylandClipboardSource final : public ClipboardSource {
public:
    explicit WaylandClipboardSource(wl_display* display) : display_(display) {}

    // Pending pipes close first, then context_ with its notifiers and timers, then the devices and
    // offers. Seats not yet bound and the registry follow, and the display is disconnected last,
    // after every proxy made on it.
    ~WaylandClipboardSource() override {
        for (auto& read : reads_) {
            ::close(read->fd);
        }
        delete context_.data();
        control_.reset();
        for (auto& [name, seat] : unbound_seats_) {
            wl_seat_destroy(seat);
        }
        if (registry_ != nullptr) {
            wl_registry_destroy(registry_);
        }
        wl_display_disconnect(display_);
    }

    // False when the compositor has no data-control, or does not answer within
    // the read budget.
    bool start() {
        // The first roundtrip runs on_global for each advertised global: seats are bound at once
        // and parked in unbound_seats_, and all other globals are recorded for
        // choose_data_control.
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        QElapsedTimer clock;
        clock.start();
        if (!roundtrip(clock)) {
            return false;
        }
        choice_ = choose_data_control(globals_);
        switch (choice_.protocol) {
            case DataControlProtocol::none:
                return false;
            case DataControlProtocol::ext:
                control_ = bind_manager<ExtProtocol>();
                break;
            case DataControlProtocol::wlr:
                control_ = bind_manager<WlrProtocol>();
                break;
        }
        // Seats announced before the manager existed are handed over now; later ones go straight
        // to control_ in on_global.
        for (auto& [name, seat] : unbound_seats_) {
            control_->add_seat(name, seat);
        }
        unbound_seats_.clear();
        // The first selection event of each device is what the clipboard holds.
        if (!roundtrip(clock)) {
            return false;
        }
        // The display fd is watched only from here on, after the blocking roundtrips, so from now
        // on the UI loop drives Wayland events through on_events.
        context_ = new QObject(QCoreApplication::instance());
        auto* notifier =
            new QSocketNotifier(wl_display_get_fd(display_), QSocketNotifier::Read, context_);
        QObject::connect(notifier, &QSocketNotifier::activated, context_, [this] { on_events(); });
        return true;
    }

    // A source exists only after start() succeeded, so the protocol here is ext or wlr.
    QString description() const override {
        return choice_.protocol == DataControlProtocol::ext
                   ? QStringLiteral("the compositor's data-control protocol (ext-data-control-v1)")
                   : QStringLiteral(
                         "the compositor's data-control protocol (wlr-data-control-unstable-v1)");
    }

    // Counts every selection event, including empty and non-image ones.
    std::uint64_t change_count() override { return changes_; }

    void notify_changes(std::function<void()> on_change) override {
        on_change_ = std::move(on_change);
    }

    // Uses the type of the newest selection at call time. With no type or a failed transfer, done
    // gets an empty image. With no event loop running it reads blocking; otherwise the PipeRead
    // stays in reads_ until finish() removes it, which keeps the raw pointer in the lambdas valid.
    void read_image(std::function<void(ClipboardImage)> done) override {
        auto read = std::make_unique<PipeRead>();
        read->type = image_type_;
        read->done = std::move(done);
        if (read->type.empty() || !start_transfer(*read)) {
            deliver_clipboard_image(std::move(read->done), ClipboardImage());
            return;
        }
        if (QThread::currentThread()->loopLevel() == 0) {
            read_to_end(*read);
            return;
        }
        PipeRead* reading = read.get();
        reads_.push_back(std::move(read));
        reading->notifier = new QSocketNotifier(reading->fd, QSocketNotifier::Read, context_);
        QObject::connect(reading->notifier, &QSocketNotifier::activated, context_,
                         [this, reading] { on_pipe_ready(reading); });
        reading->deadline = new QTimer(context_);
        reading->deadline->setSingleShot(true);
        // A timeout reports `more`, which report() logs as the owner being too slow.
        QObject::connect(reading->deadline, &QTimer::timeout, context_,
                         [this, reading] { finish(reading, ReadStep::more); });
        reading->deadline->start(kClipboardReadBudgetMs);
    }

private:
    // Binds at the global name and version that choose_data_control picked.
    template <class P>
    std::unique_ptr<DataControl> bind_manager() {
        auto* manager = static_cast<typename P::Manager*>(
            wl_registry_bind(registry_, choice_.name, P::manager_interface(), choice_.version));
        return std::make_unique<DataControlDevices<P>>(
            manager, [this](const std::vector<std::string>* types) { on_selection(types); });
    }

    // Every selection advances changes_, but on_change_ runs only when the new selection offers an
    // image type.
    void on_selection(const std::vector<std::string>* types) {
        image_type_ = best_image_type(types);
        ++changes_;
        if (!image_type_.empty() && on_change_) {
            on_change_();
        }
    }

    // Seats are bound at version 1. Every other global is recorded in globals_, including ones
    // announced after start().
    static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                          const char* interface, std::uint32_t version) {
        auto* self = static_cast<WaylandClipboardSource*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0) {
            auto* seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            if (self->control_) {
                self->control_->add_seat(name, seat);
            } else {
                self->unbound_seats_[name] = seat;
            }
            return;
        }
        self->globals_.push_back({name, interface, version});
    }

    // The name may belong to any global; both lookups ignore names they do not hold.
    static void on_global_remove(void* data, wl_registry*, std::uint32_t name) {
        auto* self = static_cast<WaylandClipboardSource*>(data);
        if (self->control_) {
            self->control_->remove_seat(name);
        }
        const auto unbound = self->unbound_seats_.find(name);
        if (unbound != self->unbound_seats_.end()) {
            wl_seat_destroy(unbound->second);
            self->unbound_seats_.erase(unbound);
        }
    }

    static constexpr wl_registry_listener kRegistryListener = {&on_global, &on_global_remove};

    // Only before the UI loop runs.
    bool roundtrip(const QElapsedTimer& clock) {
        bool answered = false;
        wl_callback* callback = wl_display_sync(display_);
        static constexpr wl_callback_listener kListener = {
            [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
        wl_callback_add_listener(callback, &kListener, &answered);
        const bool ok = dispatch_until([&] { return answered; }, clock);
        wl_callback_destroy(callback);
        return ok;
    }

    // A nonzero prepare_read means events are already queued, so the loop dispatches again instead
    // of reading. Any failure or timeout cancels the prepared read, and a poll interrupted by a
    // signal is retried while budget remains.
    bool dispatch_until(const std::function<bool()>& condition, const QElapsedTimer& clock) {
        while (true) {
            if (wl_display_dispatch_pending(display_) < 0) {
                return false;
            }
            if (condition()) {
                return true;
            }
            if (wl_display_prepare_read(display_) != 0) {
                continue;
            }
            const qint64 left = kClipboardReadBudgetMs - clock.elapsed();
            pollfd wanted{wl_display_get_fd(display_), POLLIN, 0};
            if ((wl_display_flush(display_) < 0 && errno != EAGAIN) || left <= 0 ||
                ::poll(&wanted, 1, int(left)) <= 0) {
                wl_display_cancel_read(display_);
                if (errno == EINTR && clock.elapsed() < kClipboardReadBudgetMs) {
                    continue;
                }
                return false;
            }
            if (wl_display_read_events(display_) < 0) {
                return false;
            }
        }
    }

    // prepare_read fails when events are already queued, and then only dispatch runs. The flush
    // sends requests that the handlers just made.
    void on_events() {
        if (wl_display_prepare_read(display_) == 0 && wl_display_read_events(display_) < 0) {
            end_on_display_loss();
        }
        if (wl_display_dispatch_pending(display_) < 0 ||
            (wl_display_flush(display_) < 0 && errno != EAGAIN)) {
            end_on_display_loss();
        }
    }

    // The read end is nonblocking so reads never stall the UI thread.
    bool start_transfer(PipeRead& read) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            log_line(QStringLiteral("Cannot read the clipboard: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        (void)::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);  // best effort
        // The request carries a copy of the write end.
        const bool asked = control_->receive(read.type.c_str(), ends[1]);
        ::close(ends[1]);
        // The write end was closed above, so EOF arrives once the owner closes its copy; if this
        // process kept one open, the read would never finish.
        if (!asked) {
            ::close(ends[0]);
            return false;
        }
        // The flush sends the receive request now instead of waiting for the next event.
        read.fd = ends[0];
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
            end_on_display_loss();
        }
        return true;
    }

    // Only before the UI loop runs.
    void read_to_end(PipeRead& read) {
        QElapsedTimer clock;
        clock.start();
        ReadStep step = read_available(read);
        while (step == ReadStep::more) {
            const qint64 left = kClipboardReadBudgetMs - clock.elapsed();
            pollfd wanted{read.fd, POLLIN, 0};
            if (left <= 0 || (::poll(&wanted, 1, int(left)) < 0 && errno != EINTR)) {
                break;
            }
            step = read_available(read);
        }
        ::close(read.fd);
        report(read, step);
    }

    // Each readiness signal drains what is there; only a final step ends the read.
    void on_pipe_ready(PipeRead* read) {
        const ReadStep step = read_available(*read);
        if (step != ReadStep::more) {
            finish(read, step);
        }
    }

    // `more` means its time ran out.
    void finish(PipeRead* read, ReadStep step) {
        read->notifier->setEnabled(false);
        read->notifier->deleteLater();
        read->deadline->stop();
        read->deadline->deleteLater();
        ::close(read->fd);
        report(*read, step);
        reads_.remove_if(
            [read](const std::unique_ptr<PipeRead>& held) { return held.get() == read; });
    }

    // Only `finished` delivers bytes; every other step delivers an empty image after logging why.
    static void report(PipeRead& read, ReadStep step) {
        ClipboardImage image;
        switch (step) {
            case ReadStep::finished:
                image.encoded = std::move(read.bytes);
                break;
            case ReadStep::more:
                log_line(QStringLiteral("The clipboard's owner did not send %1 within %2 ms; "
                                        "skipping it")
                             .arg(QString::fromStdString(read.type))
                             .arg(kClipboardReadBudgetMs));
                break;
            case ReadStep::too_large:
                log_line(QStringLiteral("Clipboard image is larger than %1 MB; ignoring it")
                             .arg(kMaxClipboardImageBytes >> 20));
                break;
            case ReadStep::failed:
                log_line(QStringLiteral("Reading the clipboard failed: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(read.error))));
                break;
        }
        deliver_clipboard_image(std::move(read.done), std::move(image));
    }

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    std::vector<AdvertisedGlobal> globals_;
    std::map<std::uint32_t, wl_seat*> unbound_seats_;  // until the manager is bound
    DataControlChoice choice_;
    std::unique_ptr<DataControl> control_;
    std::string image_type_;  // of the newest selection; empty: no image
    std::uint64_t changes_ = 1;
    std::function<void()> on_change_;
    // Holds the notifiers and timers; the application deletes it if it ends first.
    QPointer<QObject> context_;
    // Asynchronous reads in flight. The notifier and timer lambdas point at these entries, so each
    // must stay until finish() removes it.
    std::list<std::unique_ptr<PipeRead>> reads_;
};

}  // namespace

// wl_display_connect(nullptr) uses the display named by the environment. Returns nullptr when
// there is no compositor or start() fails; the source's destructor then disconnects the display.
std::unique_ptr<ClipboardSource> make_wayland_clipboard_source() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    auto source = std::make_unique<WaylandClipboardSource>(display);
    if (!source->start()) {
        return nullptr;
    }
    return source;
}

// True only for sources made by make_wayland_clipboard_source.
bool reads_data_control(const ClipboardSource& source) {
    return dynamic_cast<const WaylandClipboardSource*>(&source) != nullptr;
}

}  // namespace orvelle

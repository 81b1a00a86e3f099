/*
 * Keeps at most one warm connection. warm() starts a worker whose empty post_json waits at the
 * Parked gate once connected. post() either hands its body and stream to that transfer and waits
 * for the result, or sends a fresh request over the shared connections. Holds count the callers
 * still interested; the last one dropped marks the connection unwanted, so its worker gives up.
 */
#include "vision/connection_warmer.h"

#include "base/workers.h"
#include "platform/socket_state.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <utility>

namespace orvelle {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting connection looks at the exit flag and its socket; the
// same step as a transfer's own loop, so exit ends both alike.
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

// The gate a connected transfer reaches: it returns the body to send, or null to abandon the
// transfer.
struct ConnectionWarmer::Parked final : RequestGate {
    enum class State { opening, ready, taken, closed };

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::opening;
    bool dropped = false;  // no hold wants it any more
    const std::string* body = nullptr;
    AnswerStream stream;
    std::optional<HttpResult> result;  // the taken request's

    const std::string* wait_for_request(int socket, AnswerStream& taker) override {
        // Gives up after 30 s, the idle age past which the share would not reuse the connection
        // anyway.
        const auto deadline = Clock::now() + ConnectionShare::kMaxIdle;
        std::unique_lock lock(mutex);
        // A post that arrived while the handshake was still running has already set taken, and is
        // served at once.
        if (state == State::opening) state = State::ready;
        for (;;) {
            if (state == State::taken) {
                taker = stream;
                return body;
            }
            // Closing is decided under the lock, so post() never takes a connection this loop has
            // already abandoned.
            if (dropped || workers_stopping() || Clock::now() >= deadline ||
                socket_peer_closed(socket)) {
                state = State::closed;
                return nullptr;
            }
            // Waking every 50 ms catches exit, the deadline and a peer close without needing a
            // notify.
            changed.wait_for(lock, kPoll);
        }
    }
};

ConnectionWarmer::ConnectionWarmer(std::string url, std::string api_key, ServiceSettings settings)
    : url_(std::move(url)), api_key_(std::move(api_key)), settings_(std::move(settings)) {}

ConnectionWarmer::~ConnectionWarmer() = default;

std::shared_ptr<void> ConnectionWarmer::warm() {
    struct Hold {
        explicit Hold(std::shared_ptr<ConnectionWarmer> owner) : warmer(std::move(owner)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { warmer->release(); }
        const std::shared_ptr<ConnectionWarmer> warmer;
    };
    std::shared_ptr<Parked> start;
    {
        std::lock_guard lock(mutex_);
        ++holds_;
        bool open = false;
        if (parked_) {
            std::lock_guard parked_lock(parked_->mutex);
            // Only a missing or closed connection is replaced, so repeated warm() calls open one
            // connection, not several.
            open = parked_->state != Parked::State::closed;
        }
        if (!open) {
            parked_ = std::make_shared<Parked>();
            start = parked_;
        }
    }
    if (start) open(start);
    // Each hold keeps the warmer alive and undoes its own increment of holds_ when destroyed.
    return std::make_shared<Hold>(shared_from_this());
}

void ConnectionWarmer::open(const std::shared_ptr<Parked>& parked) {
    start_worker([self = shared_from_this(), parked] {
        HttpResult result = post_json(self->url_, self->api_key_, {}, self->settings_, {},
                                      TransferSetup{&self->share_, parked.get()});
        {
            std::lock_guard lock(parked->mutex);
            // Only a taken request waits for the result; otherwise the transfer was abandoned or
            // failed, and closed lets the next warm() open a new one.
            if (parked->state == Parked::State::taken) {
                parked->result = std::move(result);
            } else {
                parked->state = Parked::State::closed;
            }
        }
        parked->changed.notify_all();
    });
}

void ConnectionWarmer::release() {
    std::shared_ptr<Parked> unwanted;
    {
        std::lock_guard lock(mutex_);
        if (--holds_ > 0) return;
        unwanted = std::exchange(parked_, nullptr);
    }
    if (!unwanted) return;
    {
        std::lock_guard lock(unwanted->mutex);
        unwanted->dropped = true;
    }
    unwanted->changed.notify_all();
}

HttpResult ConnectionWarmer::post(const std::string& body, AnswerStream stream) {
    std::shared_ptr<Parked> parked;
    {
        std::lock_guard lock(mutex_);
        // Taken out first, so each parked connection serves at most one request.
        parked = std::exchange(parked_, nullptr);
    }
    if (parked) {
        std::unique_lock lock(parked->mutex);
        if (parked->state == Parked::State::opening || parked->state == Parked::State::ready) {
            // Kept by address; valid because this call waits for the result before returning.
            parked->body = &body;
            parked->stream = stream;
            parked->state = Parked::State::taken;
            parked->changed.notify_all();
            // The transfer keeps every limit of its own and ends at exit.
            parked->changed.wait(lock, [&] { return parked->result.has_value(); });
            return std::move(*parked->result);
        }
    }
    // A closed connection, or none at all, falls through to a fresh transfer that still uses
    // share_.
    return post_json(url_, api_key_, body, settings_, stream, TransferSetup{&share_, nullptr});
}

}  // namespace orvelle

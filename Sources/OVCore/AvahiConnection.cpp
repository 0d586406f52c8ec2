#include "OVCore/AvahiConnection.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <avahi-common/timeval.h>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;

namespace {

// What a watch or timeout needs while it waits on the queue. The waits hold it shared, so that a
// wait still queued when Avahi frees its watch finds it marked gone instead of freed memory.
struct WatchState {
    AvahiWatch* watch; // null once Avahi has freed the watch
    int fd;            // Avahi's descriptor, reported back to its callback
    asio::posix::stream_descriptor descriptor; // waits on a duplicate of fd (see watchNew)
    AvahiWatchEvent wanted;
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback;
    void* userdata;
    unsigned generation = 0; // bumped by every re-arm, so that stale waits do nothing
};

struct TimeoutState {
    AvahiTimeout* timeout;
    asio::steady_timer timer;
    AvahiTimeoutCallback callback;
    void* userdata;
    unsigned generation = 0;
};

} // namespace

struct AvahiWatch {
    std::shared_ptr<WatchState> state;
};
struct AvahiTimeout {
    std::shared_ptr<TimeoutState> state;
};

namespace ov {

// Avahi's event-loop interface on a serial queue's io_context. Avahi expects level-triggered
// watches; the reactor reports edges, so each re-arm first asks poll() whether the descriptor is
// ready already and, if so, runs the callback straight away.
struct AvahiConnection::Poll {
    explicit Poll(SerialQueue& queue) : queue(queue) {
        api.userdata = this;
        api.watch_new = watchNew;
        api.watch_update = [](AvahiWatch* w, AvahiWatchEvent events) {
            w->state->wanted = events;
            arm(w->state);
        };
        api.watch_get_events = [](AvahiWatch* w) { return w->state->happened; };
        api.watch_free = [](AvahiWatch* w) {
            w->state->watch = nullptr;
            boost::system::error_code ec;
            w->state->descriptor.close(ec); // the duplicate; Avahi's own descriptor stays open
            delete w;
        };
        api.timeout_new = timeoutNew;
        api.timeout_update = [](AvahiTimeout* t, const timeval* tv) { schedule(t->state, tv); };
        api.timeout_free = [](AvahiTimeout* t) {
            t->state->timeout = nullptr;
            t->state->timer.cancel();
            delete t;
        };
    }

    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                void* userdata) {
        auto& self = *static_cast<Poll*>(api->userdata);
        // D-Bus watches one socket with two watches (reading, writing), and the reactor takes a
        // descriptor only once: each watch waits on a duplicate of its own.
        int copy = ::dup(fd);
        if (copy < 0) return nullptr;
        auto* watch = new AvahiWatch;
        watch->state = std::make_shared<WatchState>(
            WatchState{watch, fd, asio::posix::stream_descriptor(self.queue.context(), copy), events,
                        static_cast<AvahiWatchEvent>(0), callback, userdata, 0});
        arm(watch->state);
        return watch;
    }

    static AvahiWatchEvent readyNow(WatchState& s) {
        pollfd p{s.descriptor.native_handle(), 0, 0};
        if (s.wanted & AVAHI_WATCH_IN) p.events |= POLLIN;
        if (s.wanted & AVAHI_WATCH_OUT) p.events |= POLLOUT;
        if (::poll(&p, 1, 0) <= 0) return static_cast<AvahiWatchEvent>(0);
        int events = 0;
        if (p.revents & POLLIN) events |= AVAHI_WATCH_IN;
        if (p.revents & POLLOUT) events |= AVAHI_WATCH_OUT;
        if (p.revents & POLLERR) events |= AVAHI_WATCH_ERR;
        if (p.revents & POLLHUP) events |= AVAHI_WATCH_HUP;
        return static_cast<AvahiWatchEvent>(events);
    }

    static void arm(const std::shared_ptr<WatchState>& s) {
        unsigned generation = ++s->generation;
        boost::system::error_code ec;
        s->descriptor.cancel(ec);
        if (!s->watch || !s->wanted) return;
        auto fire = [s, generation](boost::system::error_code error) {
            if (error || !s->watch || generation != s->generation) return;
            auto events = readyNow(*s);
            if (!events) return arm(s); // woken for something Avahi did not ask about
            s->happened = events;
            s->callback(s->watch, s->fd, events, s->userdata);
            // The callback may have changed or freed the watch, which re-armed or ended it.
            if (s->watch && generation == s->generation) arm(s);
        };
        if (readyNow(*s)) {
            asio::post(s->descriptor.get_executor(), [fire] { fire({}); });
            return;
        }
        if (s->wanted & AVAHI_WATCH_IN) s->descriptor.async_wait(asio::posix::descriptor_base::wait_read, fire);
        if (s->wanted & AVAHI_WATCH_OUT) s->descriptor.async_wait(asio::posix::descriptor_base::wait_write, fire);
    }

    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* tv, AvahiTimeoutCallback callback,
                                    void* userdata) {
        auto& self = *static_cast<Poll*>(api->userdata);
        auto* timeout = new AvahiTimeout;
        timeout->state = std::make_shared<TimeoutState>(
            TimeoutState{timeout, asio::steady_timer(self.queue.context()), callback, userdata, 0});
        schedule(timeout->state, tv);
        return timeout;
    }

    // tv is a time of day (Avahi's clock); none disables the timeout. A timeout fires once per
    // schedule.
    static void schedule(const std::shared_ptr<TimeoutState>& s, const timeval* tv) {
        unsigned generation = ++s->generation;
        s->timer.cancel();
        if (!tv || !s->timeout) return;
        auto waitUs = std::max<AvahiUsec>(0, -avahi_age(tv));
        s->timer.expires_after(std::chrono::microseconds(waitUs));
        s->timer.async_wait([s, generation](boost::system::error_code error) {
            if (error || !s->timeout || generation != s->generation) return;
            s->callback(s->timeout, s->userdata);
        });
    }

    SerialQueue& queue;
    AvahiPoll api{};
};

AvahiConnection::AvahiConnection(SerialQueue& queue)
    : queue_(queue), poll_(std::make_unique<Poll>(queue)), self_(std::make_shared<AvahiConnection*>(this)) {}

AvahiConnection::~AvahiConnection() {
    self_.reset();
    retry_.cancel();
    client_.reset(); // frees every watch and timeout before the poll goes
}

void AvahiConnection::open() {
    if (!client_ && !retry_.active()) connect();
}

void AvahiConnection::connect() {
    int error = 0;
    // NO_FAIL: a daemon that is not running yet is waited for instead of failing.
    AvahiClient* client = avahi_client_new(&poll_->api, AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    if (!client) {
        // No bus to talk to; look again in a while.
        std::weak_ptr<AvahiConnection*> weak = self_;
        retry_ = queue_.once(retryNs, [weak] {
            if (auto self = weak.lock()) (*self)->connect();
        });
        return;
    }
    client_.reset(client);
}

AvahiClient* AvahiConnection::client() const { return running() || state_ == AVAHI_CLIENT_S_REGISTERING || state_ == AVAHI_CLIENT_S_COLLISION ? current_ : nullptr; }

bool AvahiConnection::running() const { return state_ == AVAHI_CLIENT_S_RUNNING; }

void AvahiConnection::clientCallback(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiConnection*>(self)->clientChanged(client, state);
}

void AvahiConnection::clientChanged(AvahiClient* client, AvahiClientState state) {
    bool wasUsable = this->client() != nullptr;
    current_ = client; // also while avahi_client_new has not returned it yet
    state_ = state;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        if (onState) onState(State::running);
        break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
        if (onState) onState(State::registering);
        break;
    case AVAHI_CLIENT_CONNECTING:
        if (wasUsable && onState) onState(State::lost);
        break;
    case AVAHI_CLIENT_FAILURE: {
        if (wasUsable && onState) onState(State::lost);
        // The client cannot be freed from inside its own callback: start again from the queue.
        std::weak_ptr<AvahiConnection*> weak = self_;
        queue_.async([weak, client] {
            auto self = weak.lock();
            // A client that failed inside avahi_client_new was never ours; its caller retries.
            if (!self || (*self)->client_.get() != client) return;
            (*self)->client_.reset();
            (*self)->current_ = nullptr;
            (*self)->connect();
        });
        break;
    }
    }
}

} // namespace ov

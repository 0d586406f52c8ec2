#pragma once

// A PulseAudio client: the threaded main loop, the context connected through it and the one
// stream the client plays or records, set up and torn down in the order PulseAudio needs.
// OVPlatform links libpulse for the kits that play or record sound; they include this header
// from their source files, never from a header.

#include <memory>
#include <string>

#include <pulse/pulseaudio.h>

namespace ov {

class PulseAudioConnection {
public:
    // Where open() stopped.
    enum class Outcome { ready, noLoop, noContext, unreachable, loopDoesNotStart };

    PulseAudioConnection() = default;
    // Stops the stream's callbacks, disconnects the stream and the context and ends the loop's
    // thread: no callback runs once it returns.
    ~PulseAudioConnection() {
        if (running_) {
            pa_threaded_mainloop_lock(loop_.get());
            if (stream_) {
                pa_stream_set_write_callback(stream_.get(), nullptr, nullptr);
                pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
                pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
                pa_stream_disconnect(stream_.get());
            }
            if (context_) {
                pa_context_set_state_callback(context_.get(), nullptr, nullptr);
                pa_context_disconnect(context_.get());
            }
            pa_threaded_mainloop_unlock(loop_.get());
            pa_threaded_mainloop_stop(loop_.get());
        }
        stream_.reset();
        context_.reset();
        loop_.reset();
    }
    PulseAudioConnection(const PulseAudioConnection&) = delete;
    PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

    // Starts the loop's thread (named threadName unless it is null) and connects to `server` as
    // PulseAudio writes it ("unix:/run/user/1000/pulse/native"; empty means $PULSE_SERVER or the
    // user's default server), never spawning one, and waits until the context is ready or has
    // failed. Call once; what it set up stays for the destructor whatever the outcome, so that
    // context() can still say why.
    Outcome open(const std::string& server, const char* threadName = nullptr) {
        loop_.reset(pa_threaded_mainloop_new());
        if (!loop_) return Outcome::noLoop;
        if (threadName) pa_threaded_mainloop_set_name(loop_.get(), threadName);
        context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "Orvane Remote"));
        if (!context_) return Outcome::noContext;
        pa_context_set_state_callback(context_.get(), wake, loop_.get());
        if (pa_context_connect(context_.get(), server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Outcome::unreachable;
        if (pa_threaded_mainloop_start(loop_.get()) < 0) return Outcome::loopDoesNotStart;
        running_ = true;

        Lock lock(*this);
        pa_context_state_t state;
        while ((state = pa_context_get_state(context_.get())) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
            pa_threaded_mainloop_wait(loop_.get());
        return state == PA_CONTEXT_READY ? Outcome::ready : Outcome::unreachable;
    }

    pa_threaded_mainloop* loop() const { return loop_.get(); }
    // Null when open() found no memory for it.
    pa_context* context() const { return context_.get(); }

    // Takes the stream the caller made (false for none), whose state changes then wake the loop.
    // Call with the loop locked.
    bool adopt(pa_stream* stream) {
        stream_.reset(stream);
        if (!stream_) return false;
        pa_stream_set_state_callback(stream_.get(), wake, loop_.get());
        return true;
    }
    pa_stream* stream() const { return stream_.get(); }
    // Waits on the locked loop until the connected stream is ready (true) or has failed.
    bool awaitStream() {
        pa_stream_state_t state;
        while ((state = pa_stream_get_state(stream_.get())) != PA_STREAM_READY && PA_STREAM_IS_GOOD(state))
            pa_threaded_mainloop_wait(loop_.get());
        return state == PA_STREAM_READY;
    }

    // Holds the loop's lock, under which the context and the stream are used off the loop's thread.
    class Lock {
    public:
        explicit Lock(const PulseAudioConnection& connection) : loop_(connection.loop()) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    static void wake(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
    static void wake(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    struct Free {
        void operator()(pa_threaded_mainloop* p) const { pa_threaded_mainloop_free(p); }
        void operator()(pa_context* p) const { pa_context_unref(p); }
        void operator()(pa_stream* p) const { pa_stream_unref(p); }
    };

    std::unique_ptr<pa_threaded_mainloop, Free> loop_;
    std::unique_ptr<pa_context, Free> context_;
    std::unique_ptr<pa_stream, Free> stream_;
    bool running_ = false; // the loop's thread runs
};

} // namespace ov

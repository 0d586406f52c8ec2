#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "OVCore/SerialQueue.hpp"

namespace ov {

// The carrier of the web-socket signaling dialogue: one connection to a "ws" or "wss" URL that
// exchanges JSON objects, one per text frame, pings the server every 20 s and reports its end once.
// A message larger than 64 KiB ends the connection ("message too big"), and so does a server that
// leaves two pings in a row without a pong ("no answer to pings"): a dead connection does not stay
// open. A callback that throws is reported on standard error (the first time) and the carrier goes on.
//
//   create -> connect -> open (receiving, pinging) -> ended by the server or the network
//                                                     (onClose, exactly once, on the queue)
//                                                  -> or by close() (onClose never fires)
//
// A carrier is not reused once it has ended; owners make a new one for the next attempt. Every
// operation is meant for the owner's queue (others hop onto it), every callback runs there, and
// the connection holds the carrier only weakly: dropping the last reference ends all activity.
class JSONWebSocket : public std::enable_shared_from_this<JSONWebSocket> {
public:
    static constexpr std::uint64_t pingIntervalNs = 20'000'000'000;
    // Time allowed from connect() until the web-socket handshake is done.
    static constexpr std::uint64_t openTimeoutNs = 60'000'000'000;
    // The largest message taken in; a larger one closes the connection (code 1009).
    static constexpr std::size_t maxMessageBytes = 64 * 1024;
    // Pings in a row the server may leave without a pong; at the next one the connection ends.
    static constexpr int maxUnansweredPings = 2;

    // The only way to make a carrier: it always has a URL and a queue.
    static std::shared_ptr<JSONWebSocket> create(boost::urls::url url, SerialQueue& queue);
    ~JSONWebSocket();
    JSONWebSocket(const JSONWebSocket&) = delete;
    JSONWebSocket& operator=(const JSONWebSocket&) = delete;

    const boost::urls::url& url() const { return url_; }

    // Opens the connection, starts receiving and starts the keep-alive ping. Once only.
    void connect();
    // Sends one text frame with the object's JSON text. Frames sent before the connection is open
    // wait for it. A value that cannot be serialised (a text that is not UTF-8), a carrier that
    // never connected or has ended, and a failed write are all ignored.
    void send(const nlohmann::json& object);
    // Ends the connection from this side with close code 1001 (going away); onClose is not called.
    void close();

    // Set by the owner before connect().
    std::function<void(const nlohmann::json& object)> onMessage;
    std::function<void(const std::string& reason)> onClose;

    // The keep-alive interval; tests shorten it before connect().
    std::uint64_t pingEveryNs = pingIntervalNs;

    class Link; // the connection proper, plain or TLS

private:
    JSONWebSocket(boost::urls::url url, SerialQueue& queue);
    void finish(const std::string& reason);
    void deliver(const std::string& text);
    void reportThrow(const char* callback, const char* what);

    boost::urls::url url_;
    SerialQueue& queue_;
    std::shared_ptr<Link> link_; // absent until connect() starts one
    bool connected_ = false;     // connect() was called: a carrier connects once
    Timer pingTimer_;
    bool closed_ = false;         // read and written on the queue only
    bool reportedThrow_ = false;  // a callback threw and it was said (on the queue only)
};

} // namespace ov

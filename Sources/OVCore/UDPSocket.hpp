#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

#include "OVCore/Bytes.hpp"

namespace ov {

class SerialQueue;

// Why a socket could not be made or an address not be found. The text form is the case with its
// value: create(24), bind(98), resolve("example.invalid").
class SocketError : public std::exception {
public:
    enum class Kind { create, bind, resolve };

    static SocketError create(int error) { return {Kind::create, error, {}}; }
    static SocketError bind(int error) { return {Kind::bind, error, {}}; }
    static SocketError resolve(std::string host) { return {Kind::resolve, 0, std::move(host)}; }

    Kind kind() const { return kind_; }
    // The errno of create and bind; 0 for resolve.
    int code() const { return code_; }
    // The host text of resolve, as given; empty for the other cases.
    const std::string& host() const { return host_; }

    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SocketError& a, const SocketError& b) {
        return a.kind_ == b.kind_ && a.code_ == b.code_ && a.host_ == b.host_;
    }

private:
    SocketError(Kind kind, int code, std::string host);

    Kind kind_;
    int code_;
    std::string host_;
    std::string description_;
};

// The one IPv4 UDP socket of an engine: bound on construction, non-blocking, with the largest
// kernel buffers the system grants, so that the burst of a keyframe fits. Everything an engine
// sends after start-up goes through it, so the address the outside world learns for it (reflexive
// address, router mapping, TURN permission) is the one the peer finally talks to.
//
// No SO_REUSEADDR: on Linux it would let a second socket bind a port that is in use and take part
// of its traffic; without it a taken port fails with bind(EADDRINUSE) and the owner falls back to
// a port the system chooses.
class UDPSocket {
public:
    using Receive = std::function<void(Bytes datagram, const sockaddr_in& sender)>;

    // Buffer sizes asked for, largest first, for SO_RCVBUF and SO_SNDBUF alike.
    static constexpr int bufferSizes[] = {8 * 1024 * 1024, 4 * 1024 * 1024, 2 * 1024 * 1024};
    static constexpr int maxSendAttempts = 50;
    static constexpr int sendRetryPauseUs = 50;
    // Large enough for any UDP datagram over IPv4 (65,507 bytes of payload at most).
    static constexpr std::size_t receiveBufferBytes = 65536;
    // Datagrams read in one go before the queue gets its turn again.
    static constexpr std::size_t receiveBatch = 64;
    // What one UDP_SEGMENT message may carry: the kernel's segment limit, and one IPv4 datagram.
    static constexpr std::size_t maxSegments = 64;
    static constexpr std::size_t maxSegmentedBytes = 65507;

    // Binds 0.0.0.0:bindPort (0: the system chooses). Throws SocketError.
    explicit UDPSocket(std::uint16_t bindPort);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    int fd() const { return fd_; }
    // The bound port, or 0 when it cannot be read.
    std::uint16_t boundPort() const;
    // What the kernel granted, as getsockopt reports it (Linux counts its bookkeeping too and
    // reports twice the size it was asked for).
    int receiveBufferSize() const;
    int sendBufferSize() const;

    // Sends the whole datagram (an empty one too), retrying briefly while the kernel is out of
    // buffer space. True when it went out.
    bool send(ByteView datagram, const sockaddr_in& destination) const;
    // Sends every datagram to the one destination in as few system calls as the kernel allows:
    // one sendmmsg for the lot, each run of equal-sized datagrams (a shorter one may end it) as
    // one UDP_SEGMENT message while the kernel takes those. Entry i of the result tells whether
    // datagram i went out; like send, it retries briefly while the kernel is out of buffer space.
    std::vector<bool> sendBatch(std::span<const ByteView> datagrams, const sockaddr_in& destination) const;

    // Delivers every datagram received from now on to onReceive, on the queue, in arrival order,
    // receiveBatch at a time with the queue's other work in between. Called once. The reader holds its own descriptor and buffer, not this object; destroying the
    // socket stops it (at once on the queue, after the running delivery from elsewhere).
    void startReceiving(SerialQueue& queue, Receive onReceive);

    // getaddrinfo, IPv4, the first result. A numeric address needs no lookup; a name blocks the
    // calling thread while the system resolver works. Throws SocketError::resolve(host).
    static sockaddr_in resolve(const std::string& host, std::uint16_t port);

    // The pieces of the socket's policy, apart from the system calls so that they can be
    // exercised alone.
    // Offers each of bufferSizes in turn to tryBytes until one is accepted; returns it, or 0 when
    // every size was refused (the system default stays).
    static int chooseBufferSize(const std::function<bool(int bytes)>& tryBytes);
    // Calls attempt (one sendto, returning its result with errno set) until it returns length,
    // retrying after a short pause while errno says the kernel is out of buffer space (EAGAIN,
    // EWOULDBLOCK, ENOBUFS), at most maxSendAttempts times; any other failure ends it at once.
    static bool sendWithRetry(const std::function<ssize_t()>& attempt, std::size_t length);

private:
    struct Reader;

    int fd_ = -1;
    // Cleared for good when the kernel refuses a segmented message.
    mutable std::atomic<bool> segmenting_ = true;
    SerialQueue* queue_ = nullptr;
    std::weak_ptr<Reader> reader_;
};

} // namespace ov

#include "OVCore/UDPSocket.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "OVCore/SerialQueue.hpp"

namespace ov {

SocketError::SocketError(Kind kind, int code, std::string host) : kind_(kind), code_(code), host_(std::move(host)) {
    switch (kind_) {
    case Kind::create: description_ = "create(" + std::to_string(code_) + ")"; break;
    case Kind::bind: description_ = "bind(" + std::to_string(code_) + ")"; break;
    case Kind::resolve: description_ = "resolve(\"" + host_ + "\")"; break;
    }
}

namespace {

int readOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return 0;
    return value;
}

// Linux never refuses SO_RCVBUF/SO_SNDBUF: it quietly clamps the size to net.core.rmem_max or
// wmem_max. The FORCE variants pass that limit when we may (CAP_NET_ADMIN); otherwise a size counts
// as refused when what the kernel granted (reported doubled) falls short of it.
bool setBuffer(int fd, int forceOption, int option, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) == 0) return true;
    if (setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) return false;
    return readOption(fd, option) / 2 >= bytes;
}

bool outOfBufferSpace(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

} // namespace

// Watches a duplicate of the socket's descriptor on the receiving queue and drains it into one
// reused buffer whenever it becomes readable. Owned by its pending wait, so it lives exactly as
// long as something can still call it.
struct UDPSocket::Reader : std::enable_shared_from_this<Reader> {
    boost::asio::ip::udp::socket watch;
    Bytes buffer = Bytes(receiveBufferBytes);
    Receive onReceive;
    bool reportedThrow = false;

    Reader(SerialQueue& queue, Receive onReceive) : watch(queue.executor()), onReceive(std::move(onReceive)) {}

    // The owner's failure on one datagram is its own: the next one is still delivered.
    void deliver(Bytes datagram, const sockaddr_in& sender) {
        try {
            onReceive(std::move(datagram), sender);
        } catch (const std::exception& e) {
            if (!std::exchange(reportedThrow, true)) std::fprintf(stderr, "UDP receive callback threw: %s\n", e.what());
        } catch (...) {
            if (!std::exchange(reportedThrow, true)) std::fprintf(stderr, "UDP receive callback threw\n");
        }
    }

    void wait() {
        watch.async_wait(boost::asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            self->drain();
        });
    }

    // Reads until the kernel has nothing left, a batch at a time: after receiveBatch datagrams
    // the rest waits behind whatever else the queue has to do (timers above all), so that a flood
    // cannot starve it. The watch is edge-triggered (epoll), so stopping early would leave
    // datagrams queued until the next one arrives: a full batch posts its own continuation, and
    // only "nothing left" or a lasting error goes back to waiting. An empty datagram is skipped
    // (there is nothing to deliver).
    void drain() {
        for (std::size_t count = 0; watch.is_open();) {
            if (count == receiveBatch) {
                boost::asio::post(watch.get_executor(), [self = shared_from_this()] { self->drain(); });
                return;
            }
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            auto n = recvfrom(watch.native_handle(), buffer.data(), buffer.size(), 0,
                              reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (n < 0) {
                if (errno == EINTR || errno == ECONNREFUSED) continue;
                break;
            }
            ++count;
            if (n == 0) continue;
            deliver(Bytes(buffer.begin(), buffer.begin() + n), sender);
        }
        if (watch.is_open()) wait();
    }
};

UDPSocket::UDPSocket(std::uint16_t bindPort) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) throw SocketError::create(errno);

    chooseBufferSize([this](int bytes) { return setBuffer(fd_, SO_RCVBUFFORCE, SO_RCVBUF, bytes); });
    chooseBufferSize([this](int bytes) { return setBuffer(fd_, SO_SNDBUFFORCE, SO_SNDBUF, bytes); });

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bindPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd_);
        throw SocketError::bind(error);
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

UDPSocket::~UDPSocket() {
    auto stopReader = [weak = reader_] {
        if (auto reader = weak.lock()) {
            boost::system::error_code ignored;
            reader->watch.close(ignored);
        }
    };
    bool onReceivingThread = false;
    if (auto reader = reader_.lock()) {
        const auto* executor = reader->watch.get_executor().target<boost::asio::io_context::executor_type>();
        onReceivingThread = executor && executor->running_in_this_thread();
    }
    if (onReceivingThread) {
        // Let go inside the queue's own work (an owner dropped its last reference in a callback):
        // the queue object may be gone with that owner, but this is its thread, so the watch is
        // closed here, without asking the queue.
        stopReader();
    } else if (queue_ && !reader_.expired()) {
        try {
            queue_->sync(stopReader);
        } catch (const QueueStopped&) {
            // Nothing runs on the queue any more; the reader goes with the queue's pending work.
        }
    }
    close(fd_);
}

std::uint16_t UDPSocket::boundPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

int UDPSocket::receiveBufferSize() const { return readOption(fd_, SO_RCVBUF); }
int UDPSocket::sendBufferSize() const { return readOption(fd_, SO_SNDBUF); }

bool UDPSocket::send(ByteView datagram, const sockaddr_in& destination) const {
    return sendWithRetry(
        [&] {
            return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                          sizeof destination);
        },
        datagram.size());
}

std::vector<bool> UDPSocket::sendBatch(std::span<const ByteView> datagrams, const sockaddr_in& destination) const {
    // One message per run of datagrams: a run is one datagram, or with segmenting several of one
    // size where only the last may be shorter, which the kernel cuts apart again (UDP_SEGMENT).
    struct Run {
        std::size_t first = 0;
        std::size_t count = 1;
        std::uint16_t segment = 0; // 0: a plain datagram
    };
    union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    };
    std::vector<bool> sent(datagrams.size(), false);
    std::vector<Run> runs;
    const bool segmenting = segmenting_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < datagrams.size();) {
        Run run{i};
        const std::size_t size = datagrams[i].size();
        std::size_t total = size;
        while (segmenting && size > 0 && i + run.count < datagrams.size() && run.count < maxSegments) {
            const std::size_t next = datagrams[i + run.count].size();
            if (next == 0 || next > size || total + next > maxSegmentedBytes) break;
            total += next;
            ++run.count;
            if (next < size) break;
        }
        if (run.count > 1) run.segment = static_cast<std::uint16_t>(size);
        runs.push_back(run);
        i += run.count;
    }

    std::vector<iovec> pieces(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        pieces[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    std::vector<Control> controls(runs.size());
    std::vector<mmsghdr> messages(runs.size());
    sockaddr_in to = destination;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        msghdr& m = messages[r].msg_hdr;
        m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = &pieces[runs[r].first];
        m.msg_iovlen = runs[r].count;
        if (runs[r].segment == 0) continue;
        m.msg_control = controls[r].bytes;
        m.msg_controllen = sizeof controls[r].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(c), &runs[r].segment, sizeof(std::uint16_t));
    }

    auto markSent = [&](const Run& run) {
        for (std::size_t i = run.first; i < run.first + run.count; ++i) sent[i] = true;
    };
    int attempts = 0;
    for (std::size_t next = 0; next < runs.size();) {
        int n = sendmmsg(fd_, &messages[next], static_cast<unsigned>(runs.size() - next), 0);
        if (n > 0) {
            for (int k = 0; k < n; ++k) markSent(runs[next + k]);
            next += static_cast<std::size_t>(n);
            attempts = 0;
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (outOfBufferSpace(error) && ++attempts < maxSendAttempts) {
            usleep(sendRetryPauseUs);
            continue;
        }
        const Run& run = runs[next];
        if (run.segment != 0 && (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
            // The kernel or the device does not segment: this run one by one, and no more runs.
            segmenting_.store(false, std::memory_order_relaxed);
            for (std::size_t i = run.first; i < run.first + run.count; ++i) sent[i] = send(datagrams[i], destination);
        }
        // Anything else fails this message alone; the rest still go.
        ++next;
        attempts = 0;
    }
    return sent;
}

void UDPSocket::startReceiving(SerialQueue& queue, Receive onReceive) {
    if (queue_) return;
    int watched = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return;
    auto reader = std::make_shared<Reader>(queue, std::move(onReceive));
    boost::system::error_code ec;
    reader->watch.assign(boost::asio::ip::udp::v4(), watched, ec);
    if (ec) {
        close(watched);
        return;
    }
    queue_ = &queue;
    reader_ = reader;
    // The wait belongs to the queue's thread, like everything else the reader does. Datagrams
    // that arrived before it was armed raised no edge it could see: drain them first.
    queue.async([reader] { reader->drain(); });
}

sockaddr_in UDPSocket::resolve(const std::string& host, std::uint16_t port) {
    // A host text with a NUL in it would silently name a shorter host.
    if (host.find('\0') != std::string::npos) throw SocketError::resolve(host);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) {
        throw SocketError::resolve(host);
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
    sockaddr_in address{};
    if (list->ai_family != AF_INET || list->ai_addrlen < sizeof address) throw SocketError::resolve(host);
    std::memcpy(&address, list->ai_addr, sizeof address);
    return address;
}

int UDPSocket::chooseBufferSize(const std::function<bool(int bytes)>& tryBytes) {
    for (int bytes : bufferSizes) {
        if (tryBytes(bytes)) return bytes;
    }
    return 0;
}

bool UDPSocket::sendWithRetry(const std::function<ssize_t()>& attempt, std::size_t length) {
    for (int i = 0; i < maxSendAttempts; ++i) {
        auto sent = attempt();
        if (sent >= 0 && static_cast<std::size_t>(sent) == length) return true;
        if (sent >= 0 || !outOfBufferSpace(errno)) return false;
        usleep(sendRetryPauseUs);
    }
    return false;
}

} // namespace ov

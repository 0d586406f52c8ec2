#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace ov {

// One client connection, plain TCP or TLS over TCP, behind one type that Beast's web-socket and
// HTTP code runs over. Those templates are heavy: instantiated for one stream type instead of
// one per kind of connection, they compile once, and the two real streams are instantiated once,
// in NetStream.cpp. Reads and writes take up to bufferLimit buffers of a sequence (a stream may
// always transfer less than asked), and every completion is type-erased into a Completion that
// runs on the stream's executor (one queue serves a connection: there is no other executor to
// keep).
class NetStream {
public:
    // A move-only completion handler called at most once.
    template <class... Args>
    class Completion {
    public:
        template <class Handler>
            requires(!std::is_same_v<std::decay_t<Handler>, Completion>)
        Completion(Handler&& handler)
            : held_(std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
        void operator()(Args... args) {
            auto held = std::move(held_);
            held->call(std::move(args)...);
        }

    private:
        struct Base {
            virtual ~Base() = default;
            virtual void call(Args... args) = 0;
        };
        template <class Handler>
        struct Held final : Base {
            template <class H>
            explicit Held(H&& h) : handler(std::forward<H>(h)) {}
            void call(Args... args) override { std::move(handler)(std::move(args)...); }
            Handler handler;
        };
        std::unique_ptr<Base> held_;
    };

    using executor_type = boost::asio::any_io_executor;
    using IoHandler = Completion<boost::system::error_code, std::size_t>;
    using DoneHandler = Completion<boost::system::error_code>;
    static constexpr std::size_t bufferLimit = 16;

    // Plain TCP.
    explicit NetStream(executor_type executor);
    // TLS over TCP with this client context (TlsContext::client), which the stream keeps.
    NetStream(executor_type executor, std::shared_ptr<boost::asio::ssl::context> tls);
    NetStream(NetStream&&) noexcept;
    NetStream& operator=(NetStream&&) noexcept;
    ~NetStream();

    executor_type get_executor() noexcept;
    bool secure() const;
    // The OpenSSL connection, for TlsContext::prepare before the handshake; null when plain.
    ssl_st* tlsHandle();

    // A deadline for what the TCP stream does next (connect, handshake); none from expiresNever.
    void expiresAfter(std::uint64_t timeoutNs);
    void expiresNever();
    void asyncConnect(const boost::asio::ip::tcp::resolver::results_type& endpoints, DoneHandler done);
    // The TLS client handshake; a plain stream completes at once.
    void asyncHandshake(DoneHandler done);
    // Closes the socket: whatever is pending ends with operation_aborted.
    void close();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, NetStream* self, const MutableBuffers& sequence) {
                self->readSome(BufferList<boost::asio::mutable_buffer>(sequence), IoHandler(std::move(handler)));
            },
            token, this, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [](auto handler, NetStream* self, const ConstBuffers& sequence) {
                self->writeSome(BufferList<boost::asio::const_buffer>(sequence), IoHandler(std::move(handler)));
            },
            token, this, buffers);
    }

    // What the web socket does at its end (the TLS close_notify, then the TCP shutdown), and on a
    // timeout; found by Beast through argument-dependent lookup.
    friend void teardown(boost::beast::role_type role, NetStream& stream, boost::system::error_code& ec) {
        stream.teardownNow(role, ec);
    }
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, NetStream& stream, Handler&& handler) {
        stream.teardownAsync(role, DoneHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(NetStream& stream) { stream.close(); }

    // The first bufferLimit buffers of a sequence, held by value so that a pending operation can
    // keep them.
    template <class Buffer>
    struct BufferList {
        std::array<Buffer, bufferLimit> items{};
        std::size_t count = 0;

        template <class Sequence>
        explicit BufferList(const Sequence& sequence) {
            auto end = boost::asio::buffer_sequence_end(sequence);
            for (auto i = boost::asio::buffer_sequence_begin(sequence); i != end && count < bufferLimit; ++i) {
                Buffer buffer(*i);
                if (buffer.size() > 0) items[count++] = buffer;
            }
        }
        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };

private:
    void readSome(const BufferList<boost::asio::mutable_buffer>& buffers, IoHandler handler);
    void writeSome(const BufferList<boost::asio::const_buffer>& buffers, IoHandler handler);
    void teardownNow(boost::beast::role_type role, boost::system::error_code& ec);
    void teardownAsync(boost::beast::role_type role, DoneHandler done);

    struct Streams;
    std::unique_ptr<Streams> streams_;
};

} // namespace ov

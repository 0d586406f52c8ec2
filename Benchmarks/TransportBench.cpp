// Per-datagram costs of the transport path: classifying what arrives, wrapping for TURN and the
// rendezvous relay, the STUN codec, and one loopback send through the socket.
#include <benchmark/benchmark.h>

#include "OVCore/ChannelData.hpp"
#include "OVCore/PeerPath.hpp"
#include "OVCore/StunMessage.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVCore/Wire.hpp"

#include <sys/socket.h>

#include <vector>

using namespace ov;

namespace {
const Endpoint server(0x7F000001, 21116);
const Endpoint peer(0x0A000001, 9000);
const Bytes fragment(1200, 0x5A); // about one video fragment
} // namespace

static void ClassifyDirect(benchmark::State& state) {
    auto from = peer.sockaddr();
    for (auto _ : state) {
        auto r = classify(fragment, from, server);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fragment.size()));
}
BENCHMARK(ClassifyDirect);

static void ClassifyRelay(benchmark::State& state) {
    auto wrapped = Wire(Wire::Relay{42, fragment}).encode();
    auto from = server.sockaddr();
    for (auto _ : state) {
        auto r = classify(wrapped, from, server);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fragment.size()));
}
BENCHMARK(ClassifyRelay);

static void ChannelDataWrap(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ChannelData::encode(0x4000, fragment));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fragment.size()));
}
BENCHMARK(ChannelDataWrap);

static void SendIndicationWrap(benchmark::State& state) {
    for (auto _ : state) {
        StunMessage m(StunMessage::Method::send, StunMessage::Class::indication, StunMessage::newTransactionID());
        m.add(StunMessage::Attr::xorPeerAddress, StunMessage::xorAddress(peer));
        m.add(StunMessage::Attr::data, fragment);
        benchmark::DoNotOptimize(m.encode());
    }
}
BENCHMARK(SendIndicationWrap);

static void StunAuthenticatedEncode(benchmark::State& state) {
    auto key = StunMessage::longTermKey("user", "realm", "password");
    StunMessage m(StunMessage::Method::channelBind, StunMessage::Class::request, StunMessage::newTransactionID());
    m.add(StunMessage::Attr::channelNumber, Bytes{0x40, 0, 0, 0});
    m.add(StunMessage::Attr::xorPeerAddress, StunMessage::xorAddress(peer));
    m.add(StunMessage::Attr::username, std::string_view("user"));
    m.add(StunMessage::Attr::realm, std::string_view("realm"));
    m.add(StunMessage::Attr::nonce, std::string_view("0123456789abcdef"));
    for (auto _ : state) benchmark::DoNotOptimize(m.encode(ByteView(key), true));
}
BENCHMARK(StunAuthenticatedEncode);

static void LoopbackSend(benchmark::State& state) {
    UDPSocket sender(0), receiver(0);
    auto to = Endpoint(0x7F000001, receiver.boundPort()).sockaddr();
    Bytes sink(65536);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sender.send(fragment, to));
        state.PauseTiming();
        while (recv(receiver.fd(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fragment.size()));
}
BENCHMARK(LoopbackSend);

// One frame of 20 fragments to one viewer: a send per datagram against the one batch the
// fan-out uses (sendmmsg, segmented where the kernel offers it). Bytes are the frame's.
static void LoopbackFrame(benchmark::State& state, bool batched) {
    UDPSocket sender(0), receiver(0);
    auto to = Endpoint(0x7F000001, receiver.boundPort()).sockaddr();
    std::vector<ByteView> frame(20, ByteView(fragment));
    Bytes sink(65536);
    for (auto _ : state) {
        if (batched) {
            benchmark::DoNotOptimize(sender.sendBatch(frame, to));
        } else {
            for (ByteView d : frame) benchmark::DoNotOptimize(sender.send(d, to));
        }
        state.PauseTiming();
        while (recv(receiver.fd(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size() * fragment.size()));
}
BENCHMARK_CAPTURE(LoopbackFrame, OneSendPerDatagram, false);
BENCHMARK_CAPTURE(LoopbackFrame, OneBatch, true);
BENCHMARK_MAIN();

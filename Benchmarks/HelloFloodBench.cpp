// A viewer signs in while one address floods the host with handshakes: 64 sockets on 127.0.0.2
// send clientHellos, each with a key of its own, 10,000 a second in all, for the whole run. The
// host is the real HostService on a loopback socket; the viewer comes from 127.0.0.1. Figures:
//   hellos_per_s     what the flooder sent
//   host_cpu_ms/s    CPU time of the service's queue thread ("host.net": every datagram read and
//                    every handshake it answers) per second of flood
//   answered_per_s   handshake replies the flooder received
//   sign_in_ms       from the viewer's first hello to its granted authResult, during the flood
//   signed_in        1 when the viewer was admitted
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Fixtures/TestViewer.hpp"
#include "OVCore/Crypto.hpp"
#include "OVCore/Handshake.hpp"
#include "OVCore/UDPSocket.hpp"
#include "OVHostKit/HostService.hpp"

using namespace ov;
using namespace ov::test;
using namespace std::chrono_literals;

namespace {

constexpr int floodSockets = 64;
constexpr int hellosPerSecond = 10'000;
constexpr auto floodTime = 5s;
constexpr std::uint32_t floodAddress = 0x7F000002; // 127.0.0.2

std::uint64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(t.tv_nsec);
}

void helloFlood(benchmark::State& state) {
    for (auto _ : state) {
        auto socket = std::make_shared<UDPSocket>(0);
        auto service = HostService::make(socket, HostIdentity(crypto::Ed25519Key::generate()), std::nullopt, "482913");
        service->log = [](const std::string&) {};
        service->start();
        const Endpoint host(0x7F000001, socket->boundPort());

        std::vector<int> fds;
        for (int i = 0; i < floodSockets; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in own = Endpoint(floodAddress, 0).sockaddr();
            ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
            fds.push_back(fd);
        }
        std::vector<Bytes> hellos;
        for (int i = 0; i < 1024; ++i) hellos.push_back(Handshake::Initiator().hello().encode());

        std::atomic<bool> flooding{true};
        std::atomic<std::int64_t> sent{0}, answered{0};
        std::thread flooder([&] {
            const sockaddr_in to = host.sockaddr();
            auto next = std::chrono::steady_clock::now();
            std::size_t n = 0;
            std::vector<std::uint8_t> buffer(2048);
            while (flooding) {
                // 100 hellos every 10 ms.
                for (int i = 0; i < hellosPerSecond / 100; ++i, ++n) {
                    const Bytes& hello = hellos[n % hellos.size()];
                    if (::sendto(fds[n % fds.size()], hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to) > 0)
                        ++sent;
                }
                for (int fd : fds)
                    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) ++answered;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });

        std::this_thread::sleep_for(500ms); // the flood is under way
        const std::uint64_t cpuBefore = service->queue().sync([] { return threadCpuNs(); });
        const auto started = std::chrono::steady_clock::now();
        const std::int64_t sentBefore = sent, answeredBefore = answered;

        TestViewer viewer(host);
        const auto signInStart = std::chrono::steady_clock::now();
        bool signedIn = false;
        if (viewer.handshake(10s)) {
            auto result = viewer.signIn("482913", 15, 10s);
            signedIn = result && result->ok;
        }
        const double signInMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signInStart).count();

        std::this_thread::sleep_until(started + floodTime);
        const std::uint64_t cpuAfter = service->queue().sync([] { return threadCpuNs(); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::int64_t sentDuring = sent - sentBefore, answeredDuring = answered - answeredBefore;
        flooding = false;
        flooder.join();
        for (int fd : fds) ::close(fd);
        service->stop();

        state.counters["hellos_per_s"] = static_cast<double>(sentDuring) / seconds;
        state.counters["host_cpu_ms/s"] = static_cast<double>(cpuAfter - cpuBefore) / 1e6 / seconds;
        state.counters["answered_per_s"] = static_cast<double>(answeredDuring) / seconds;
        state.counters["sign_in_ms"] = signInMs;
        state.counters["signed_in"] = signedIn ? 1 : 0;
    }
}

} // namespace

BENCHMARK(helloFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

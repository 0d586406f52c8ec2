#pragma once

// A real TURN server for tests: Debian's coturn (`turnserver`) on 127.0.0.1 with a free port,
// long-term credentials, loopback peers allowed and nothing but plain UDP/TCP-less STUN. Started
// by the fixture, which waits until it answers a Binding request, and stopped (with everything it
// wrote) when the fixture goes, also when the test fails or the test process dies.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OVCore/Endpoint.hpp"
#include "Support/Net.hpp"

namespace ov::test {

class Coturn {
public:
    static constexpr const char* user = "orvane";
    static constexpr const char* password = "relay-secret";
    static constexpr const char* realm = "orvane.test";

    // Starts the server; endpoint() is unset when it could not be started (the reason is in error()).
    Coturn() {
        char pattern[] = "/tmp/ov-coturn-XXXXXX";
        if (!mkdtemp(pattern)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        for (int attempt = 0; attempt < 5 && !endpoint_; ++attempt) launch();
    }
    ~Coturn() {
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    const std::optional<Endpoint>& endpoint() const { return endpoint_; }
    const std::string& error() const { return error_; }
    std::string log() const {
        std::string text;
        for (auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with("turn")) {
                FILE* f = std::fopen(entry.path().c_str(), "r");
                if (!f) continue;
                char buffer[4096];
                std::size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
                std::fclose(f);
            }
        }
        return text;
    }

private:
    static std::uint16_t freePort() {
        LoopbackPeer probe;
        return probe.endpoint().port;
    }

    void launch() {
        auto port = freePort();
        std::vector<std::string> args = {
            "turnserver", "-n",
            "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
            "--listening-port", std::to_string(port),
            "--lt-cred-mech", "--user", std::string(user) + ":" + password, "--realm", realm,
            "--allow-loopback-peers", "--no-multicast-peers",
            "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
            "--log-file", (dir_ / "turn.log").string(), "--simple-log", "--no-stdout-log",
            "--pidfile", (dir_ / "turnserver.pid").string(),
            "--userdb", (dir_ / "turndb").string(),
        };
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0) {
            error_ = "fork failed";
            return;
        }
        Endpoint candidate(loopback, port);
        if (answersBinding(candidate)) {
            endpoint_ = candidate;
        } else {
            error_ = "turnserver did not answer on port " + std::to_string(port);
            stop();
        }
    }

    // A Binding request every 50 ms for up to 10 s; true once any STUN answer comes back.
    bool answersBinding(Endpoint server) {
        LoopbackPeer probe;
        const Bytes request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            probe.sendTo(request, server);
            if (auto answer = probe.receive(std::chrono::milliseconds(50))) {
                if (answer->second == server && answer->first.size() >= 20 && answer->first[0] == 0x01) return true;
            }
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<Endpoint> endpoint_;
    std::string error_;
};

} // namespace ov::test

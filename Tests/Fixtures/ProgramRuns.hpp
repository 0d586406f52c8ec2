#pragma once

// The two programs run as a user would, each in a home of the test's own: ovclient, and an ovhost
// that never registers anywhere or asks a router (--no-server, --no-portmap) and streams its
// synthetic picture. Header-only: the test program that includes it names the programs' paths
// (OV_OVCLIENT_PATH, OV_OVHOST_PATH).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "Fixtures/Wait.hpp"
#include "OVCore/UDPSocket.hpp"

namespace ov::test {

// The environment of a program of the test: a home of its own, no X display, no signaling server
// that could be real.
inline std::vector<std::string> homeEnvironment(const std::filesystem::path& home, std::vector<std::string> more = {}) {
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "DISPLAY",
                                 "ORVANE_PIN",
                                 "ORVANE_SERVER=ws://127.0.0.1:9",
                                 "ORVANE_TURN_HOST=127.0.0.1"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of ovclient; its output is the whole log (standard output and error).
class Ovclient {
public:
    Ovclient(const ScratchDir& home, const std::vector<std::string>& arguments, std::vector<std::string> env = {},
             std::vector<std::string> prefix = {})
        : log_(home / ("ovclient-" + std::to_string(++runs_) + ".log")) {
        std::vector<std::string> argv = prefix;
        argv.push_back(OV_OVCLIENT_PATH);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_.emplace(argv, log_, homeEnvironment(home.path() / "client", std::move(env)), true);
    }
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return process_->wait(limit); }
    std::string output() const { return fileText(log_); }
    ChildProcess& process() { return *process_; }

private:
    static inline int runs_ = 0;
    std::filesystem::path log_;
    std::optional<ChildProcess> process_;
};

// An ovhost on a free loopback port, running until the object goes.
class Ovhost {
public:
    // prefix: the words that run it, such as "ip netns exec NAME".
    explicit Ovhost(const ScratchDir& home, std::vector<std::string> arguments = {}, std::vector<std::string> env = {},
                    std::vector<std::string> prefix = {})
        : home_(home.path() / "host"), log_(home / ("ovhost-" + std::to_string(++runs_) + ".log")) {
        // The test's options first: a value option takes its first occurrence.
        std::vector<std::string> argv = prefix;
        argv.push_back(OV_OVHOST_PATH);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        for (const char* option : {"--no-server", "--no-portmap", "--source", "synthetic", "--size", "320x240",
                                   "--pin", pin, "--port"})
            argv.push_back(option);
        argv.push_back(std::to_string(UDPSocket(0).boundPort()));
        process_.emplace(argv, log_, homeEnvironment(home_, std::move(env)), true);
        // The banner ends with its server line whatever the source (a screen adds a line after it).
        process_->waitUntilAnswering(
            [&] {
                const std::string text = output();
                const auto server = text.find("\nserver: ");
                return server != std::string::npos && text.find('\n', server + 1) != std::string::npos;
            },
                                     "ovhost's banner", std::chrono::seconds(30));
        std::smatch match;
        const std::string banner = output();
        if (std::regex_search(banner, match, std::regex("\nUDP :(\\d+) "))) address = "127.0.0.1:" + match[1].str();
        if (std::regex_search(banner, match, std::regex("│  ID   ([0-9A-Z]{5}-[0-9A-Z]{5})"))) id = match[1];
    }

    static constexpr const char* pin = "246810";
    std::string address;
    std::string id;
    const std::filesystem::path& home() const { return home_; }
    std::string output() const { return fileText(log_); }
    // Waits until the host's output holds text.
    bool logs(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, limit);
    }
    // The host goes away without a goodbye, as a crash or a lost machine does (SIGTERM, like
    // Ctrl+C, ends the session with one).
    void vanish() { process_->stop(SIGKILL); }

private:
    static inline int runs_ = 0;
    std::filesystem::path home_;
    std::filesystem::path log_;
    std::optional<ChildProcess> process_;
};

} // namespace ov::test

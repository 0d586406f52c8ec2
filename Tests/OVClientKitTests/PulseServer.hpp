#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OVCoreTests/ScratchDir.hpp"

extern char** environ;

namespace ov::test {

// A child process with the environment given, stdout to a file (or inherited); stopped with
// SIGTERM (SIGKILL after 3 s) when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& stdoutPath = {}) {
        std::vector<char*> args, env;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!stdoutPath.empty()) posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int status = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess() { stop(SIGTERM); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A PulseAudio daemon of the test's own, with one null sink ("ovnull", 48 kHz stereo float) and
// a native socket in a scratch folder; its runtime folder and HOME are in the same folder. The
// sink's monitor ("ovnull.monitor") is what the sink plays.
class PulseServer {
public:
    PulseServer() {
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "run");
        socket_ = (dir_ / "native").string();
        env_ = baseEnvironment();
        env_.push_back("HOME=" + (dir_ / "home").string());
        env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
        env_.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "run").string());
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                                     "--log-target=file:" + (dir_ / "pulse.log").string(),
                                     "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                                     "--load=module-null-sink sink_name=ovnull rate=48000 channels=2 format=float32le"},
            env_);
        for (int i = 0; i < 1000 && !answers(); ++i) {
            if (!daemon_->running()) throw std::runtime_error("pulseaudio exited");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!answers()) throw std::runtime_error("pulseaudio does not answer");
    }

    std::string server() const { return "unix:" + socket_; }
    const std::vector<std::string>& environment() const { return env_; }
    const ScratchDir& dir() const { return dir_; }

    // The output of a PulseAudio tool run against this server.
    std::string tool(const std::string& arguments) const {
        std::string command = "env HOME='" + (dir_ / "home").string() + "' XDG_RUNTIME_DIR='" + (dir_ / "run").string() + "' " +
                              "PULSE_RUNTIME_PATH='" + (dir_ / "run").string() + "' " + arguments + " 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }

private:
    static std::vector<std::string> baseEnvironment() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("PULSE_")) continue;
            env.push_back(entry);
        }
        return env;
    }
    bool answers() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    ScratchDir dir_;
    std::string socket_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace ov::test

#include "Fixtures/PulseServer.hpp"

#include <cstdio>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace ov::test {

PulseServer::PulseServer() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    socket_ = (dir_ / "native").string();
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.starts_with("PULSE_")) env_.push_back(entry.substr(0, entry.find('='))); // removed
    }
    env_.push_back("HOME=" + (dir_ / "home").string());
    env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env_.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "run").string());
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
                                 "--log-target=stderr",
                                 "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=ovnull rate=48000 channels=2 format=float32le"},
        dir_ / "pulse.log", env_);
    daemon_->waitUntilAnswering([&] { return answers(); }, "pulseaudio");
}

std::string PulseServer::tool(const std::string& arguments) const {
    std::string command = "env HOME='" + (dir_ / "home").string() + "' XDG_RUNTIME_DIR='" + (dir_ / "run").string() +
                          "' " + "PULSE_RUNTIME_PATH='" + (dir_ / "run").string() + "' " + arguments + " 2>/dev/null";
    return commandOutput(command);
}

bool PulseServer::answers() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace ov::test

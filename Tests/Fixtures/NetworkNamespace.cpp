#include "Fixtures/NetworkNamespace.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "Fixtures/ChildProcess.hpp"

namespace ov::test {

NetworkNamespace::NetworkNamespace(const std::string& tag) {
    static std::atomic<int> counter{0};
    name_ = "ovt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    runCommand("ip netns add " + name_);
    ip("link set lo up");
}

NetworkNamespace::~NetworkNamespace() { std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }

void NetworkNamespace::ip(const std::string& args) const { runCommand("ip -n " + name_ + " " + args); }

void NetworkNamespace::exec(const std::string& command) const { runCommand("ip netns exec " + name_ + " " + command); }

void NetworkNamespace::enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) throw std::runtime_error("setns " + name_);
}

bool runWithoutNetwork(const std::function<void()>& work) {
    bool isolated = false;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        isolated = true;
        work();
    });
    thread.join();
    return isolated;
}

} // namespace ov::test

#include "Fixtures/Xvfb.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "Fixtures/ChildProcess.hpp"
#include "Fixtures/ScratchDir.hpp"
#include "OVPlatform/X11Connection.hpp"

namespace ov::test {

struct Xvfb::Process {
    ScratchDir dir;
    std::unique_ptr<ChildProcess> server;
};

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& serverArguments) : process_(std::make_unique<Process>()) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    auto fail = [&](const std::string& why) { throw std::runtime_error("Xvfb: " + why + "\n" + logTail()); };

    // The server writes its display number to the pipe once it accepts connections.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("no pipe");
    ::fcntl(fds[1], F_SETFD, 0); // the write end goes to the server
    try {
        std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                      "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24"};
        argv.insert(argv.end(), serverArguments.begin(), serverArguments.end());
        process_->server = std::make_unique<ChildProcess>(argv, process_->dir / "xvfb.log");
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::string number;
    while (number.empty() || number.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[16];
        auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') fail(process_->server->running() ? "no display number in time" : "exited");
    display_ = ":" + number.substr(0, number.size() - 1);

    while (!X11Connection(display_)) {
        if (Clock::now() > deadline) fail("does not answer on " + display_);
        if (!process_->server->running()) fail("exited");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::shrinkScreen(int width, int height) {
    X11Connection x(display_);
    Display* d = x.get();
    Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    std::string name = std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo* info = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
    info->width = width;
    info->height = height;
    RRMode mode = XRRCreateMode(d, root, info);
    XRRFreeModeInfo(info);
    RROutput output = resources->outputs[0];
    XRRAddOutputMode(d, output, mode);
    XRRSetCrtcConfig(d, resources, resources->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(d, root, width, height, width * 254 / 960, height * 254 / 960);
    XSync(d, False);

    Window r;
    int px, py;
    unsigned shownWidth = 0, shownHeight = 0, border, depth;
    XGetGeometry(d, root, &r, &px, &py, &shownWidth, &shownHeight, &border, &depth);
    if (x.errorCount() != 0 || int(shownWidth) != width || int(shownHeight) != height)
        throw std::runtime_error("Xvfb: the screen could not be shrunk to " + name + " (it is " +
                                 std::to_string(shownWidth) + "x" + std::to_string(shownHeight) + ", " +
                                 std::to_string(x.errorCount()) + " X errors)\n" + logTail());
}

void Xvfb::stop() {
    if (process_->server) process_->server->stop();
}

std::string Xvfb::logTail() const {
    std::ifstream log(process_->dir / "xvfb.log");
    std::stringstream all;
    all << log.rdbuf();
    std::string text = all.str();
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

} // namespace ov::test

#include "ovclient/PinPrompt.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ov::PinPrompt {

namespace {

// The terminal's settings before echo went off, for a signal handler to put back.
int terminalFd = -1;
termios savedSettings{};
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreAndRaise(int signal) {
    if (terminalFd >= 0) ::tcsetattr(terminalFd, TCSAFLUSH, &savedSettings);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void write(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::optional<std::string> read(const std::string& prompt) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A background process that reads its terminal is stopped until it is brought forward.
    if (::tcgetpgrp(fd) != ::getpgrp() || ::tcgetattr(fd, &savedSettings) != 0) {
        ::close(fd);
        return std::nullopt;
    }

    struct sigaction handler {}, previous[std::size(endingSignals)]{};
    handler.sa_handler = restoreAndRaise;
    sigemptyset(&handler.sa_mask);
    terminalFd = fd;
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) ::sigaction(endingSignals[i], &handler, &previous[i]);

    termios quiet = savedSettings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    write(fd, prompt);

    std::string line;
    bool ended = false;
    bool failed = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (c == '\n') break;
        line += c;
    }

    ::tcsetattr(fd, TCSAFLUSH, &savedSettings);
    write(fd, "\n");
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) ::sigaction(endingSignals[i], &previous[i], nullptr);
    terminalFd = -1;
    ::close(fd);
    if (failed || (ended && line.empty())) return std::nullopt;
    return line;
}

} // namespace ov::PinPrompt

#include "Fixtures/ChildProcess.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ov::test {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("was killed by ") + ::strsignal(WTERMSIG(status));
    return "ended";
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                           const std::vector<std::string>& environment, bool ownSession)
    : program_(argv.at(0)), log_(log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& change : environment) replaced = replaced || nameOf(change) == nameOf(entry);
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const auto& change : environment) {
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + log.string());
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        if (ownSession) ::setsid();
        else ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvpe(args[0], args.data(), envp.data());
        static const char failed[] = "exec failed\n";
        (void)!::write(2, failed, sizeof failed - 1);
        _exit(127);
    }
    ::close(out);
    if (pid_ < 0) throw std::runtime_error("cannot start " + program_ + ": fork failed");
    // Also here, so that stop() finds the group even before the child ran (a session leader makes
    // its own, and stop() reaches the program itself until it has).
    if (!ownSession) ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &exitStatus_, WNOHANG) == pid_) {
        pid_ = -1;
        ended_ = true;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended_) return std::nullopt;
    if (WIFEXITED(exitStatus_)) return WEXITSTATUS(exitStatus_);
    if (WIFSIGNALED(exitStatus_)) return 128 + WTERMSIG(exitStatus_);
    return std::nullopt;
}

void ChildProcess::stop(int signal) {
    if (pid_ <= 0) return;
    if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid_, &exitStatus_, WNOHANG) == pid_) {
            pid_ = -1;
            ended_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &exitStatus_, 0);
    pid_ = -1;
    ended_ = true;
}

std::string ChildProcess::logTail(std::size_t lines) const {
    std::ifstream in(log_);
    std::vector<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(std::move(line));
        if (last.size() > lines) last.erase(last.begin());
    }
    std::string text;
    for (const auto& line : last) text += "  " + line + "\n";
    return text.empty() ? "  (the log is empty)\n" : text;
}

void ChildProcess::waitUntilAnswering(const std::function<bool()>& answers, const std::string& what,
                                      std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (answers()) return;
        if (!running()) {
            throw std::runtime_error(what + " (" + program_ + ") " + describeStatus(exitStatus_) +
                                     " before it answered; the end of " + log_.string() + ":\n" + logTail());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(what + " (" + program_ + ") did not answer within " +
                                     std::to_string(limit.count()) + " ms; the end of " + log_.string() + ":\n" +
                                     logTail());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

void runCommand(const std::string& command) {
    std::string out = commandOutput("{ " + command + "; } 2>&1; echo \"exit $?\"");
    auto last = out.rfind("exit ");
    if (last != std::string::npos && out.compare(last, std::string::npos, "exit 0\n") == 0) return;
    throw std::runtime_error("failed: " + command + "\n" + out);
}

} // namespace ov::test

#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ov::test {

// A program the test starts and stops. Its standard output and error go to a log file; it runs in a
// process group of its own and is ended (SIGTERM to the group, SIGKILL after 3 s) when the object
// goes, so that nothing is left running after a failure. Should the test's thread die first, the
// kernel kills the program (PR_SET_PDEATHSIG).
class ChildProcess {
public:
    // environment: "NAME=value" sets NAME for the program, a bare "NAME" removes it; the rest of
    // the test's environment is inherited. With ownSession the program runs in a session of its
    // own, without a controlling terminal (so it can never read the tester's). Throws when the
    // program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log,
                 const std::vector<std::string>& environment = {}, bool ownSession = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends signal to the program's group and waits for the program (SIGKILL after 3 s).
    void stop(int signal = SIGTERM);
    // Waits up to limit for the program to end by itself: its exit status (128 + the signal's
    // number when a signal ended it), or none when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

    const std::filesystem::path& log() const { return log_; }
    // The last lines of the log, for a failure's message.
    std::string logTail(std::size_t lines = 30) const;

    // Polls answers every 20 ms until it holds. Throws, naming what and quoting the log's tail, when
    // the program ends first or limit passes.
    void waitUntilAnswering(const std::function<bool()>& answers, const std::string& what,
                            std::chrono::milliseconds limit = std::chrono::seconds(15));

private:
    std::string program_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int exitStatus_ = 0;
    bool ended_ = false; // reaped: exitStatus_ holds its status
};

// Runs a shell command and returns what it printed on standard output.
std::string commandOutput(const std::string& command);
// Runs a shell command; throws, quoting what it printed, when it fails.
void runCommand(const std::string& command);

} // namespace ov::test

#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "OVClientKit/ClientSession.hpp"
#include "ovclient/ClientOptions.hpp"

namespace ov {

// One run of ovclient, as main hands it to the front end that drives the session: headless
// (main.cpp) or in a window (WindowMode). The session has every callback that both modes share set
// (statuses, clipboard, files, windows, displays, lock state, the one-shot actions, and a fatal
// report that prints "✗ " + message and exits 2); it is not started yet. A front end replaces
// onFrame, onStats and onFatal as it needs, then starts the session.
//
// The program ends once: the first of Ctrl+C, --duration, a closed window (summary, exit 0) and a
// fatal report (exit 2) wins and the others do nothing. A --duration that ran out before the
// session ever signed in is a failure: the summary, then exit 2.
class ClientRun {
public:
    ClientRun(ClientOptions options, std::shared_ptr<ClientSession> session)
        : options_(std::move(options)), session_(std::move(session)) {}

    const ClientOptions& options() const { return options_; }
    const std::shared_ptr<ClientSession>& session() const { return session_; }

    // Prints the session's summary report and exits 0. On the main thread only, never from a
    // session callback (the report waits for the session's queue). After a fatal report it exits
    // 2 at once.
    [[noreturn]] void endWithSummary();
    // The end of --duration: as endWithSummary, but exits 2 when the session never signed in.
    [[noreturn]] void endAfterDuration();
    // The session signed in (its first onConnected); any thread.
    void signedIn() { signedIn_ = true; }
    // Prints "✗ " + message for a fatal report, once: false (and nothing printed) when the program
    // is already ending. The caller then exits 2 (exitNow), in window mode after its alert.
    bool reportFatal(const std::string& message);
    // Flushes standard output and ends the process with status.
    [[noreturn]] static void exitNow(int status);
    // Writes text and a newline to standard output in one piece; any thread. Once the program's
    // last words are out (the summary, or a fatal report's line) nothing more is written: the
    // session's queue may still report a status or a statistics line while the program ends.
    static void print(const std::string& text);

private:
    enum class Ending { no, summary, fatal };

    [[noreturn]] void end(int status);
    // Writes text as the program's last words, unless they are already out: false then.
    static bool printLast(const std::string& text);

    const ClientOptions options_;
    const std::shared_ptr<ClientSession> session_;
    std::atomic<Ending> ending_{Ending::no};
    std::atomic<bool> signedIn_{false};
};

} // namespace ov

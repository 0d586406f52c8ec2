#include "ovclient/ClientRun.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "OVCore/Text.hpp"

namespace ov {

namespace {

// Standard output's writers: whoever holds it writes a whole line; after the last words, nobody.
std::mutex outputLock;
bool lastWordsOut = false; // guarded by outputLock

} // namespace

void ClientRun::endWithSummary() { end(0); }

void ClientRun::endAfterDuration() { end(signedIn_ ? 0 : 2); }

void ClientRun::end(int status) {
    Ending expected = Ending::no;
    if (!ending_.compare_exchange_strong(expected, Ending::summary)) {
        // A fatal report got there first and its exit is on the way; Ctrl+C need not wait for it.
        // (A summary under way is on this same thread, so it cannot be the other ending.)
        exitNow(expected == Ending::fatal ? 2 : 0);
    }
    printLast(session_->summaryReport());
    exitNow(status);
}

bool ClientRun::reportFatal(const std::string& message) {
    Ending expected = Ending::no;
    if (!ending_.compare_exchange_strong(expected, Ending::fatal)) return false;
    // The reason may carry a server's error code or close reason.
    return printLast("✗ " + Text::loggable(message));
}

void ClientRun::print(const std::string& text) {
    const std::string line = text + "\n";
    const std::lock_guard lock(outputLock);
    if (!lastWordsOut) std::fwrite(line.data(), 1, line.size(), stdout);
}

bool ClientRun::printLast(const std::string& text) {
    const std::string line = text + "\n";
    const std::lock_guard lock(outputLock);
    if (lastWordsOut) return false;
    lastWordsOut = true;
    std::fwrite(line.data(), 1, line.size(), stdout);
    return true;
}

void ClientRun::exitNow(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

} // namespace ov

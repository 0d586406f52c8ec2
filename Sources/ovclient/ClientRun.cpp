#include "ovclient/ClientRun.hpp"

#include <cstdio>
#include <cstdlib>

#include "OVCore/Text.hpp"

namespace ov {

void ClientRun::endWithSummary() { end(0); }

void ClientRun::endAfterDuration() { end(signedIn_ ? 0 : 2); }

void ClientRun::end(int status) {
    Ending expected = Ending::no;
    if (!ending_.compare_exchange_strong(expected, Ending::summary)) {
        // A fatal report got there first and its exit is on the way; Ctrl+C need not wait for it.
        // (A summary under way is on this same thread, so it cannot be the other ending.)
        exitNow(expected == Ending::fatal ? 2 : 0);
    }
    const std::string report = session_->summaryReport() + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    exitNow(status);
}

bool ClientRun::reportFatal(const std::string& message) {
    Ending expected = Ending::no;
    if (!ending_.compare_exchange_strong(expected, Ending::fatal)) return false;
    // The reason may carry a server's error code or close reason.
    const std::string line = "✗ " + Text::loggable(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return true;
}

void ClientRun::exitNow(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

} // namespace ov

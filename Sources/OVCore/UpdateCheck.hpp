#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace ov {

// Asks the signaling service whether a newer release exists: one GET of "v1/update" under the
// server's URL (a "wss" or "ws" server is asked over "https" or "http"), with the header
// "User-Agent: OrvaneRemote/<current version>". The answer is a JSON object:
//   {"version": "0.6.0", "url": "https://…/release", "notes": "…"}
// "version" and "url" are required, "notes" optional, other keys ignored. Only an https link to
// the release page is offered; nothing is downloaded or run.
namespace UpdateCheck {

struct Release {
    std::string version; // dotted numbers
    std::string url;     // an https URL, as the service wrote it
    std::string notes;   // empty when the answer has none
    friend bool operator==(const Release&, const Release&) = default;
};

constexpr std::uint64_t requestTimeoutNs = 10'000'000'000;
// Longest answer read; a longer one counts as no answer.
constexpr std::size_t maxAnswerBytes = 64 * 1024;

// Calls completion once with the release when the service offers one newer than currentVersion,
// and with nothing in every other case (network or certificate failure, other status, bad JSON,
// missing field, not newer): the caller cannot tell "no update" from "check failed". It runs on
// the update check's own background queue (callers move to their own thread), except that a
// server text that is not a URL calls it at once, before check returns.
void check(std::string_view server, std::string_view currentVersion,
           std::function<void(std::optional<Release>)> completion, std::uint64_t timeoutNs = requestTimeoutNs);

// True when version a is newer than b: dotted pieces compared as numbers left to right, a piece
// that is not a number counting as 0 and missing pieces as 0 (so 0.5 equals 0.5.0).
bool isNewer(std::string_view a, std::string_view b);

// The URL asked: the server's with scheme ws/wss made http/https and "v1/update" appended to
// its path; nothing when the text is not a URL.
std::optional<boost::urls::url> requestURL(std::string_view server);

// The release an answer body offers, whatever its version; nothing when the body is not such an
// answer or its link is not an https URL.
std::optional<Release> readAnswer(std::string_view body);

} // namespace UpdateCheck
} // namespace ov

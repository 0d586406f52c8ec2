// The update answer comes from the network; so, in the end, does the server text.
//   - An answer that reads gives the JSON's own "version", "url" and "notes", its link is an https
//     URL with a host, and the release written out as an answer (with a key of no meaning added)
//     reads back the same.
//   - Version order is a strict order: never newer than itself or than itself with ".0" added,
//     never both ways, and transitive.
//   - The request URL keeps the server's host and port, is never ws/wss and asks "v1/update".
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "OVCore/UpdateCheck.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkAnswer(std::string_view text) {
    auto release = UpdateCheck::readAnswer(text);
    if (!release) return;
    auto json = nlohmann::json::parse(text, nullptr, false);
    check(json.is_object() && json["version"] == release->version && json["url"] == release->url);
    check(json.contains("notes") && json["notes"].is_string() ? json["notes"] == release->notes : release->notes.empty());
    auto link = boost::urls::parse_absolute_uri(release->url);
    check(link && link->scheme_id() == boost::urls::scheme::https && !link->host().empty());

    nlohmann::json written = {{"version", release->version}, {"url", release->url}, {"notes", release->notes}, {"x-ignored", 1}};
    check(UpdateCheck::readAnswer(written.dump()) == release);
}

void checkOrder(std::string_view a, std::string_view b, std::string_view c) {
    using UpdateCheck::isNewer;
    check(!isNewer(a, a));
    std::string longer = std::string(a) + ".0";
    check(!isNewer(a, longer) && !isNewer(longer, a));
    check(!(isNewer(a, b) && isNewer(b, a)));
    if (isNewer(a, b) && isNewer(b, c)) check(isNewer(a, c));
}

void checkURL(std::string_view text) {
    auto url = UpdateCheck::requestURL(text);
    if (!url) return;
    auto given = boost::urls::parse_uri(text);
    check(given.has_value());
    check(url->scheme_id() != boost::urls::scheme::ws && url->scheme_id() != boost::urls::scheme::wss);
    check(url->encoded_host() == given->encoded_host() && url->port() == given->port());
    check(url->encoded_query() == given->encoded_query());
    auto segments = url->segments();
    check(segments.size() >= 2);
    auto last = segments.end();
    check(*--last == "update" && *--last == "v1");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkAnswer(text);
    checkOrder(text.substr(0, size / 3), text.substr(size / 3, size / 3), text.substr(2 * (size / 3)));
    checkURL(text);
    return 0;
}

// What the LAN browser makes of the daemon's events, whose names, TXT records and addresses come
// from any neighbour. The harness plays found, removed and resolved events with names, records
// (well-formed and not) and address lists (IPv4 and IPv6) from the input, and keeps its own plain
// model of what must be listed. After every event:
//   - the list is the model's: one entry per name, sorted bytewise by name, each with the TXT "id"
//     read leniently (valid UTF-8) and the first IPv4 address of its latest resolution that had
//     one; a resolution without a readable "id", without addresses, or naming the app's own ID
//     leaves the list alone, and a removal takes the name off;
//   - onChange was given exactly the list the browser holds;
//   - a name is pending from its finding until it is resolved (into the list or not) or removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OVCore/ByteCodec.hpp"
#include "OVCore/LANBrowser.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/Text.hpp"
#include "OVCore/TxtRecord.hpp"

using namespace ov;
using boost::asio::ip::udp;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::string ownID = "ABCDEFGHJK";

std::string text(ByteReader& reader) {
    auto view = reader.view(reader.u8() % 24);
    return std::string(view.begin(), view.end());
}

// A record with an "id" (ours, one from the input, or raw bytes) and perhaps more entries, or any bytes.
std::optional<Bytes> record(ByteReader& reader) {
    const std::uint8_t how = reader.u8();
    switch (how % 4) {
    case 0: return std::nullopt;
    case 1: {
        auto raw = reader.view(reader.u8());
        return Bytes(raw.begin(), raw.end());
    }
    default: {
        std::vector<std::pair<std::string, std::string>> entries;
        if (how & 0x20) entries.emplace_back("name", text(reader));
        entries.emplace_back(how & 0x40 ? "ID" : "id", how & 0x80 ? ownID : text(reader));
        if (how & 0x10) entries.emplace_back("id", "ZZZZZZZZZZ"); // a second "id": the first counts
        return TxtRecord::encode(entries);
    }
    }
}

std::optional<std::vector<udp::endpoint>> addresses(ByteReader& reader) {
    const std::uint8_t how = reader.u8();
    if (how % 5 == 0) return std::nullopt;
    std::vector<udp::endpoint> list;
    for (std::size_t n = how % 5 - 1; n > 0; --n) {
        const std::uint8_t kind = reader.u8();
        const std::uint16_t port = reader.u16();
        if (kind & 1) {
            boost::asio::ip::address_v6::bytes_type bytes{};
            bytes[15] = kind;
            bytes[0] = 0xFE;
            bytes[1] = 0x80;
            list.emplace_back(boost::asio::ip::address_v6(bytes), port);
        } else {
            list.emplace_back(boost::asio::ip::address_v4(0xC0A80000u | reader.u16()), port);
        }
    }
    return list;
}

} // namespace

// Input: records of an event byte (found, removed, resolved) and the event's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static SerialQueue queue("fuzz.lan");
    LANBrowser browser(queue);
    browser.ownID = ownID;
    std::vector<LANBrowser::Host> given;
    int changes = 0;
    browser.onChange = [&](const std::vector<LANBrowser::Host>& hosts) {
        given = hosts;
        ++changes;
    };

    std::map<std::string, LANBrowser::Host> model;
    std::set<std::string> pending;
    ByteReader reader(ByteView(data, size));
    try {
        while (reader.remaining() >= 1) {
            const std::uint8_t event = reader.u8();
            const std::string name = text(reader);
            const int changesBefore = changes;
            bool publishes = false;
            switch (event % 3) {
            case 0:
                browser.serviceFound(name);
                pending.insert(name);
                break;
            case 1:
                browser.serviceRemoved(name);
                pending.erase(name);
                model.erase(name);
                publishes = true;
                break;
            default: {
                const auto txt = record(reader);
                const auto found = addresses(reader);
                browser.addressResolved(name, txt, found);
                std::optional<std::string> id;
                if (txt) {
                    try {
                        const auto entries = TxtRecord::decode(*txt);
                        if (auto it = entries.find("id"); it != entries.end()) id = Text::decodeLenient(it->second);
                    } catch (const OVError&) {
                    }
                }
                pending.erase(name);
                if (!id || !found || *id == ownID) break;
                publishes = true;
                for (const auto& address : *found) {
                    if (!address.address().is_v4()) continue;
                    model[name] = LANBrowser::Host{name, *id, Endpoint(address.address().to_v4().to_uint(), address.port())};
                    break;
                }
                break;
            }
            }

            std::vector<LANBrowser::Host> expected;
            for (const auto& [key, host] : model) expected.push_back(host);
            check(browser.hosts() == expected);
            for (std::size_t i = 1; i < expected.size(); ++i) check(expected[i - 1].name < expected[i].name);
            for (const auto& host : browser.hosts())
                check(Text::isValidUtf8(Text::bytes(host.hostID)) && host.hostID != ownID);
            check(changes == changesBefore + (publishes ? 1 : 0));
            if (changes > 0) check(given == browser.hosts());
            check(browser.isPending(name) == pending.contains(name));
        }
    } catch (const OVError&) {
        // the input ran out inside an event
    }
    return 0;
}

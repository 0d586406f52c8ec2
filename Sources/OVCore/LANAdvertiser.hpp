#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "OVCore/SerialQueue.hpp"

namespace ov {

// Publishes the local host on the local network by DNS-SD: service type "_orvane._udp." in
// "local.", the given instance name and UDP port, and a TXT record of two keys, "id" (the host ID
// as given) and "v" (the program version), both UTF-8.
//
// When another service on the network already has the name, the advertisement takes the next
// free one ("Name #2", "Name #3", ...); onPublished tells which name is in use once the network
// has accepted it. The advertisement outlives restarts of the daemon and comes back by itself.
//
// Like LANBrowser, it lives on one queue (the main queue unless a test gives another).
class LANAdvertiser {
public:
    static constexpr std::string_view type = "_orvane._udp.";
    static constexpr std::string_view domain = "local.";
    // The same, as the daemon spells them.
    static constexpr const char* avahiType = "_orvane._udp";
    static constexpr const char* avahiDomain = "local";

    explicit LANAdvertiser(SerialQueue& queue = SerialQueue::main());
    ~LANAdvertiser();
    LANAdvertiser(const LANAdvertiser&) = delete;
    LANAdvertiser& operator=(const LANAdvertiser&) = delete;

    // Replaces any running advertisement.
    void start(const std::string& name, std::uint16_t port, const std::string& hostID);
    void stop();

    // Called with the name in use whenever the advertisement is established.
    std::function<void(const std::string&)> onPublished;

    struct Avahi;

private:
    std::unique_ptr<Avahi> avahi_;
};

} // namespace ov

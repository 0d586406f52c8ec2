#include "OVCore/LANAdvertiser.hpp"

#include <optional>

#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include "OVCore/AppVersion.hpp"
#include "OVCore/AvahiConnection.hpp"
#include "OVCore/TxtRecord.hpp"

namespace ov {

namespace {

struct GroupFree {
    void operator()(AvahiEntryGroup* g) const { avahi_entry_group_free(g); }
};
struct StringListFree {
    void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};

std::string alternativeName(const std::string& name) {
    char* next = avahi_alternative_service_name(name.c_str());
    if (!next) return name + " #2";
    std::string result(next);
    avahi_free(next);
    return result;
}

} // namespace

// One entry group on the daemon holding the one service. Name collisions are settled as the
// daemon's documentation recommends: take avahi_alternative_service_name and register again.
struct LANAdvertiser::Avahi {
    struct Service {
        std::string name; // the name being registered, after any renames
        std::uint16_t port;
        std::string hostID;
    };

    Avahi(LANAdvertiser& owner, SerialQueue& queue) : owner(owner), connection(queue) {
        connection.onState = [this](AvahiConnection::State state) {
            switch (state) {
            case AvahiConnection::State::running:
                if (service) publish();
                break;
            case AvahiConnection::State::registering:
                // The daemon is choosing a new host name; the group is registered again once it runs.
                if (group) avahi_entry_group_reset(group.get());
                break;
            case AvahiConnection::State::lost:
                group.reset();
                break;
            }
        };
    }

    void start(Service s) {
        stop();
        service = std::move(s);
        connection.open();
        if (connection.running()) publish();
    }

    void stop() {
        group.reset(); // freeing the group withdraws its service
        service.reset();
    }

    // Registers the service on the group, renaming it for as long as the daemon already holds one
    // of the same name.
    void publish() {
        AvahiClient* client = connection.client();
        if (!client || !service) return;
        if (!group) group.reset(avahi_entry_group_new(client, groupCallback, this));
        if (!group) return;
        if (!avahi_entry_group_is_empty(group.get())) return;

        Bytes record = TxtRecord::encode({{"id", service->hostID}, {"v", std::string(ovAppVersion)}});
        AvahiStringList* list = nullptr;
        if (avahi_string_list_parse(record.data(), record.size(), &list) < 0) return;
        std::unique_ptr<AvahiStringList, StringListFree> txt(list);

        for (int attempt = 0; attempt < maxRenames; ++attempt) {
            int error = avahi_entry_group_add_service_strlst(
                group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                service->name.c_str(), avahiType, avahiDomain, nullptr, service->port, txt.get());
            if (error == AVAHI_ERR_COLLISION) {
                service->name = alternativeName(service->name);
                continue;
            }
            if (error >= 0) avahi_entry_group_commit(group.get());
            return;
        }
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
        auto& avahi = *static_cast<Avahi*>(self);
        if (!avahi.service) return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            if (avahi.owner.onPublished) avahi.owner.onPublished(avahi.service->name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host on the network holds the name.
            avahi.service->name = alternativeName(avahi.service->name);
            avahi_entry_group_reset(g);
            avahi.publish();
            break;
        default:
            break;
        }
    }

    static constexpr int maxRenames = 100;

    LANAdvertiser& owner;
    AvahiConnection connection;
    std::optional<Service> service;
    std::unique_ptr<AvahiEntryGroup, GroupFree> group;
};

LANAdvertiser::LANAdvertiser(SerialQueue& queue) : avahi_(std::make_unique<Avahi>(*this, queue)) {}

LANAdvertiser::~LANAdvertiser() = default;

void LANAdvertiser::start(const std::string& name, std::uint16_t port, const std::string& hostID) {
    avahi_->start({name, port, hostID});
}

void LANAdvertiser::stop() { avahi_->stop(); }

} // namespace ov

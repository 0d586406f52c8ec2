// The TURN client against a hostile server: the input is a script of calls and of answers built
// from the transaction IDs the client really sent (success or error, with good, wrong, forged or
// no integrity), ChannelData and Data indications, time steps and raw datagrams. Checked:
//   - every completion runs at most once, also when completions close the client, start requests
//     or tick from inside, and after close every one has run exactly once;
//   - a success without valid integrity to a request sent with integrity completes nothing
//     (and binds no channel); a genuine answer to a pending request completes it at once;
//   - an error other than a challenge, a stale nonce or a mismatch ends the request rejected;
//   - what the client sends decodes, and its integrity verifies under the key of the realm it names;
//   - ChannelData and Data indications give the payload for the right peer, and only for a peer
//     that has that channel; what send wraps carries the payload to the peer.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "OVCore/ChannelData.hpp"
#include "OVCore/OVError.hpp"
#include "OVCore/TurnClient.hpp"

using namespace ov;
using Method = StunMessage::Method;
using Class = StunMessage::Class;
using Attr = StunMessage::Attr;

namespace {

const Endpoint server{0x7F000001, 3478};
const std::string user = "user", password = "secret";

void check(bool ok) {
    if (!ok) std::abort();
}

struct Request {
    Method method;
    int op = -1;            // the caller's request it serves; -1 for the client's own
    bool integrity = false; // its latest transmission carried MESSAGE-INTEGRITY
    bool pending = true;    // as far as a caller can tell
};

struct Harness {
    std::uint64_t nowNs = 1'000'000'000;
    std::vector<Bytes> sent;
    std::map<StunMessage::TransactionID, Request> requests;
    std::vector<StunMessage::TransactionID> order; // every transaction ID, as first seen
    std::optional<Bytes> key;                      // the key of the latest authenticated request
    int currentOp = -1; // the caller's request that new transactions serve
    // What a caller's completion does to the client before it returns.
    enum class Reaction { none, close, binding, tick };
    struct Op {
        Method method;
        Reaction reaction = Reaction::none;
        int runs = 0;
        int requests = 0; // transactions sent for it
        std::optional<TurnClient::Result<Endpoint>> result;
    };
    std::vector<Op> ops;
    std::map<std::uint16_t, Endpoint> channels; // the channel the client gave each peer

    TurnClient client{server, TurnClient::Credentials{user, password},
                      [this](ByteView datagram, Endpoint to) { return record(datagram, to); },
                      [this] { return nowNs; }};

    bool record(ByteView datagram, Endpoint to) {
        check(to == server);
        sent.emplace_back(datagram.begin(), datagram.end());
        if (ChannelData::isChannelData(datagram)) return true;
        StunMessage message;
        try {
            message = StunMessage::decode(datagram);
        } catch (const OVError&) {
            std::abort(); // the client sent something that is not STUN
        }
        if (message.cls != Class::request) return true;
        bool integrity = message.attribute(Attr::messageIntegrity).has_value();
        if (integrity) {
            auto realm = message.string(Attr::realm);
            check(realm.has_value() && message.string(Attr::username) == user);
            key = StunMessage::longTermKey(user, *realm, password);
            check(StunMessage::verifyIntegrity(datagram, *key));
        }
        auto [found, fresh] = requests.try_emplace(message.transactionID, Request{message.method, currentOp});
        if (fresh) order.push_back(message.transactionID);
        if (fresh && currentOp >= 0) ++ops[currentOp].requests;
        check(found->second.method == message.method);
        found->second.integrity = integrity;
        return true;
    }

    int start(Method method, Reaction reaction = Reaction::none) {
        ops.push_back(Op{method, reaction, 0, 0, std::nullopt});
        return static_cast<int>(ops.size()) - 1;
    }

    void call(int op) {
        int outer = currentOp;
        currentOp = op;
        if (ops[op].method == Method::binding) client.binding(completion(op));
        else client.allocate(completion(op));
        currentOp = outer;
    }

    TurnClient::EndpointCompletion completion(int op) {
        return [this, op](TurnClient::Result<Endpoint> r) {
            check(ops[op].runs++ == 0);
            ops[op].result = std::move(r);
            // Completions may close the client, start requests or tick inside the client's call.
            int outer = currentOp;
            currentOp = -1;
            switch (ops[op].reaction) {
            case Reaction::none: break;
            case Reaction::close: client.close(); break;
            case Reaction::binding: call(start(Method::binding)); break;
            case Reaction::tick: client.tick(); break;
            }
            currentOp = outer;
        };
    }

    int totalRuns() const {
        int n = 0;
        for (const auto& op : ops) n += op.runs;
        return n;
    }

    // The answer a server would give, and what the client must then do with it.
    void feed(ByteView datagram) {
        std::optional<StunMessage> message;
        try {
            message = StunMessage::decode(datagram);
        } catch (const OVError&) {
        }
        Request* request = nullptr;
        StunMessage::TransactionID id{};
        if (message && (message->cls == Class::success || message->cls == Class::error)) {
            id = message->transactionID;
            if (auto found = requests.find(id); found != requests.end()) request = &found->second;
        }
        const bool needsIntegrity = request && request->integrity;
        const bool genuine = key && StunMessage::verifyIntegrity(datagram, *key);
        const int runsBefore = totalRuns();
        const int opRunsBefore = request && request->op >= 0 ? ops[request->op].runs : -1;
        const bool wasPending = request && request->pending && opRunsBefore == 0;
        const int requestsBefore = request && request->op >= 0 ? ops[request->op].requests : 0;
        std::map<std::uint16_t, bool> boundBefore;
        for (const auto& [channel, peer] : channels) boundBefore[channel] = client.isBound(channel);

        currentOp = request ? request->op : -1;
        auto payload = client.handle(datagram);
        currentOp = -1;
        if (message && (message->cls == Class::success || message->cls == Class::error)) check(!payload);

        if (message && message->cls == Class::success && needsIntegrity && !genuine) {
            check(totalRuns() == runsBefore);
            for (const auto& [channel, bound] : boundBefore) check(client.isBound(channel) == bound);
            return;
        }
        if (!wasPending || request->op < 0) return;
        Op& op = ops[request->op];
        if (message->cls == Class::success && (genuine || !key)) {
            // A genuine answer, or any answer while nothing was ever authenticated, ends it now.
            check(op.runs == 1);
            request->pending = false;
            if (op.method == Method::binding) {
                auto mapped = message->xorAddress(Attr::xorMappedAddress);
                auto* got = std::get_if<Endpoint>(&*op.result);
                check(mapped ? got && *got == *mapped : got == nullptr);
            }
        } else if (message->cls == Class::error) {
            int code = message->errorCode().value_or(0);
            bool retried = op.requests > requestsBefore;
            if (code != 401 && code != 438 && code != 437) check(op.runs == 1 && !retried);
            if (op.runs == 1) {
                auto* error = std::get_if<TurnClient::TurnError>(&*op.result);
                check(!retried && error && error->kind() == TurnClient::TurnError::Kind::rejected &&
                      error->code() == code);
            }
            if (op.runs == 1 || retried) request->pending = false;
        }
    }
};

Endpoint endpoint(FuzzedDataProvider& in) {
    return {0x0A000000u | in.ConsumeIntegralInRange<std::uint32_t>(0, 3), in.ConsumeIntegralInRange<std::uint16_t>(1, 4)};
}

StunMessage::TransactionID pickID(Harness& h, FuzzedDataProvider& in) {
    if (h.order.empty()) return StunMessage::newTransactionID();
    return h.order[in.ConsumeIntegralInRange<std::size_t>(0, h.order.size() - 1)];
}

Bytes answer(Harness& h, FuzzedDataProvider& in) {
    auto id = pickID(h, in);
    auto found = h.requests.find(id);
    Method method = found != h.requests.end() ? found->second.method : Method::binding;
    if (in.ConsumeIntegralInRange(0, 7) == 0) method = static_cast<Method>(in.PickValueInArray({1, 3, 4, 8, 9}));
    bool success = in.ConsumeBool();
    StunMessage m(method, success ? Class::success : Class::error, id);
    if (success) {
        if (in.ConsumeBool()) m.add(Attr::xorMappedAddress, StunMessage::xorAddress(endpoint(in)));
        if (in.ConsumeBool()) m.add(Attr::xorRelayedAddress, StunMessage::xorAddress(endpoint(in)));
        if (in.ConsumeBool()) m.add(Attr::lifetime, Bytes{0, 0, 2, 0x58});
    } else {
        int code = in.PickValueInArray({401, 438, 437, 400, 403, 486, 508, 0});
        if (code) m.add(Attr::errorCode, Bytes{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)});
        if (in.ConsumeBool()) m.add(Attr::realm, "realm" + std::to_string(in.ConsumeIntegralInRange(0, 2)));
        if (in.ConsumeBool()) m.add(Attr::nonce, in.ConsumeRandomLengthString(8));
    }
    bool fingerprint = in.ConsumeBool();
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return m.encode(std::nullopt, fingerprint);
    case 1: return h.key ? m.encode(ByteView(*h.key), fingerprint) : m.encode(std::nullopt, fingerprint);
    case 2: {
        auto wrong = StunMessage::longTermKey(user, "another realm", password);
        return m.encode(ByteView(wrong), fingerprint);
    }
    default: {
        Bytes d = h.key ? m.encode(ByteView(*h.key), fingerprint) : m.encode(ByteView(Bytes(16, 7)), fingerprint);
        d[in.ConsumeIntegralInRange<std::size_t>(StunMessage::headerSize, d.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        return d;
    }
    }
}

void checkWrap(Harness& h, FuzzedDataProvider& in) {
    Endpoint peer = endpoint(in);
    Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
    std::size_t before = h.sent.size();
    check(h.client.send(payload, peer));
    check(h.sent.size() == before + 1);
    const Bytes& d = h.sent.back();
    if (ChannelData::isChannelData(d)) {
        auto frame = ChannelData::decode(d);
        check(frame && h.client.channel(peer) == frame->first && h.client.isBound(frame->first) &&
              frame->second == payload);
    } else {
        auto m = StunMessage::decode(d);
        check(m.cls == Class::indication && m.method == Method::send && m.xorAddress(Attr::xorPeerAddress) == peer &&
              m.attribute(Attr::data) == payload);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Harness h;
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1: {
            auto reaction = in.ConsumeIntegralInRange(0, 7);
            h.call(h.start(in.ConsumeBool() ? Method::binding : Method::allocate,
                           reaction < 4 ? static_cast<Harness::Reaction>(reaction) : Harness::Reaction::none));
            break;
        }
        case 2: {
            Endpoint peer = endpoint(in);
            h.client.permit(peer);
            if (auto channel = h.client.channel(peer)) {
                check(*channel >= TurnClient::firstChannel && *channel <= TurnClient::lastChannel);
                auto [found, fresh] = h.channels.try_emplace(*channel, peer);
                check(found->second == peer);
            }
            break;
        }
        case 3:
        case 4:
        case 5: h.feed(answer(h, in)); break;
        case 6: {
            h.nowNs += in.PickValueInArray<std::uint64_t>({50'000'000, 250'000'000, 1'000'000'000, 8'000'000'000,
                                                           241'000'000'000, 301'000'000'000});
            h.client.tick();
            break;
        }
        case 7: {
            std::uint16_t channel = in.ConsumeBool() ? static_cast<std::uint16_t>(0x4000 + in.ConsumeIntegralInRange(0, 3))
                                                     : in.ConsumeIntegral<std::uint16_t>();
            Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
            auto got = h.client.handle(ChannelData::encode(channel, payload));
            auto known = h.channels.find(channel);
            if (known == h.channels.end()) check(!got);
            else check(got && got->first == payload && got->second == known->second);
            break;
        }
        case 8: {
            Endpoint peer = endpoint(in);
            Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
            StunMessage m(Method::data, Class::indication, StunMessage::newTransactionID());
            m.add(Attr::xorPeerAddress, StunMessage::xorAddress(peer));
            m.add(Attr::data, payload);
            auto got = h.client.handle(m.encode(std::nullopt, in.ConsumeBool()));
            check(got && got->first == payload && got->second == peer);
            break;
        }
        case 9: {
            // Raw bytes, sometimes carrying a real transaction ID.
            Bytes d = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 120));
            if (d.size() >= StunMessage::headerSize && in.ConsumeBool()) {
                auto id = pickID(h, in);
                std::copy(id.begin(), id.end(), d.begin() + 8);
            }
            h.feed(d);
            break;
        }
        case 10: checkWrap(h, in); break;
        default:
            if (in.ConsumeBool()) {
                h.client.followRelease();
            } else {
                h.client.close();
                for (const auto& op : h.ops) check(op.runs == 1);
            }
            break;
        }
    }
    h.client.close();
    for (const auto& op : h.ops) check(op.runs == 1);
    // A closed client ends new requests at once and nothing ends twice.
    int op = h.start(Method::binding);
    h.call(op);
    check(h.ops[op].runs == 1);
    h.nowNs += 600'000'000'000;
    h.client.tick();
    for (const auto& o : h.ops) check(o.runs == 1);
    return 0;
}

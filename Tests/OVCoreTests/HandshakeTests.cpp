#include "OVCore/Handshake.hpp"

#include <gtest/gtest.h>

namespace ov {
void PrintTo(const HandshakeError& e, std::ostream* os) { *os << e.what(); }
} // namespace ov

using namespace ov;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Completed {
    HostIdentity host{crypto::Ed25519Key::generate()};
    Handshake::Initiator client;
    Handshake::Response response;
    Wire::HostHello hello;

    Completed()
        : response(Handshake::respond(host, std::get<Wire::ClientHello>(client.hello().message).ephemeral)),
          hello(std::get<Wire::HostHello>(response.reply.message)) {}

    Handshake::Initiator::Finished finish(const std::optional<std::string>& expected) {
        return client.finish(hello.ephemeral, hello.staticKey, hello.signature, expected);
    }
};

} // namespace

TEST(Handshake, BothSidesDeriveOneChannel) {
    Completed h;
    auto done = h.finish(h.host.id());
    EXPECT_EQ(done.hostID, h.host.id());
    EXPECT_EQ(h.hello.staticKey, h.host.publicKey());
    EXPECT_EQ(h.hello.ephemeral.size(), 32u);
    EXPECT_EQ(h.hello.signature.size(), 64u);
    ASSERT_EQ(done.channel->transcript().size(), 32u);
    EXPECT_EQ(done.channel->transcript(), h.response.channel->transcript());

    EXPECT_EQ(h.response.channel->open(done.channel->seal(text("auth"))), text("auth"));
    EXPECT_EQ(done.channel->open(h.response.channel->seal(text("result"))), text("result"));
    // The reply goes on the wire as it is.
    EXPECT_EQ(Wire::decode(h.response.reply.encode()), h.response.reply);
}

TEST(Handshake, HelloIsTheSameOnEveryCallAndFinishRepeats) {
    Completed h;
    EXPECT_EQ(h.client.hello(), h.client.hello());
    EXPECT_EQ(std::get<Wire::ClientHello>(h.client.hello().message).ephemeral.size(), 32u);
    auto first = h.finish(std::nullopt);
    auto second = h.finish(std::nullopt);
    EXPECT_EQ(second.channel->open(h.response.channel->seal(text("x"))), text("x"))
        << "a second finish on the same reply derives the same keys";
    EXPECT_NE(Handshake::Initiator().hello(), h.client.hello());
}

TEST(Handshake, EveryResponseUsesAFreshKey) {
    HostIdentity host(crypto::Ed25519Key::generate());
    Handshake::Initiator client;
    Bytes eph = std::get<Wire::ClientHello>(client.hello().message).ephemeral;
    auto a = std::get<Wire::HostHello>(Handshake::respond(host, eph).reply.message);
    auto b = std::get<Wire::HostHello>(Handshake::respond(host, eph).reply.message);
    EXPECT_NE(a.ephemeral, b.ephemeral);
    EXPECT_EQ(a.staticKey, b.staticKey);
}

TEST(Handshake, WithoutAnExpectedIdAnyHostIsAccepted) {
    Completed h;
    EXPECT_EQ(h.finish(std::nullopt).hostID, h.host.id());
}

struct FinishErrorCase {
    const char* what;
    void (*spoil)(Wire::HostHello&, std::optional<std::string>& expected);
    HandshakeError error;
};

TEST(Handshake, FinishRefusesInOrder) {
    static const auto signedByOther = [](Wire::HostHello& h, std::optional<std::string>&) {
        auto s = crypto::Ed25519Key::generate().sign(Bytes(32, 1));
        h.signature.assign(s.begin(), s.end());
    };
    const FinishErrorCase cases[] = {
        {"31-byte host static key", [](Wire::HostHello& h, auto&) { h.staticKey.pop_back(); },
         HandshakeError::badKey()},
        {"signature over another transcript", [](Wire::HostHello& h, auto& e) { signedByOther(h, e); },
         HandshakeError::badSignature()},
        {"63-byte signature", [](Wire::HostHello& h, auto&) { h.signature.pop_back(); },
         HandshakeError::badSignature()},
        {"host ephemeral swapped after signing", [](Wire::HostHello& h, auto&) { h.ephemeral[0] ^= 1; },
         HandshakeError::badSignature()},
        {"signature checked before the ID", [](Wire::HostHello& h, auto& e) { signedByOther(h, e); e = "0000000000"; },
         HandshakeError::badSignature()},
        {"other host", [](Wire::HostHello&, auto& e) { e = "0000000000"; },
         HandshakeError::idMismatch("0000000000", "")},
        {"formatted expected ID is not the ID", [](Wire::HostHello&, auto&) {}, HandshakeError::idMismatch("", "")},
    };
    for (const auto& c : cases) {
        Completed h;
        std::optional<std::string> expected = h.host.id();
        if (c.error.kind() == HandshakeError::Kind::idMismatch && c.error.expected().empty())
            expected = HostIdentity::format(h.host.id());
        c.spoil(h.hello, expected);
        HandshakeError want = c.error.kind() == HandshakeError::Kind::idMismatch
                                  ? HandshakeError::idMismatch(*expected, h.host.id())
                                  : c.error;
        try {
            h.finish(expected);
            ADD_FAILURE() << c.what << ": finished";
        } catch (const HandshakeError& e) {
            EXPECT_EQ(e, want) << c.what << ": " << e.what();
        }
    }
}

TEST(Handshake, AHostKeyOfSmallOrderIsABadKeyWhateverItSigned) {
    // Host ephemerals that make transcripts of every kind: under the all-zero key libcrypto alone
    // accepts the all-zero signature for about one transcript in four.
    for (int i = 0; i < 32; ++i) {
        Handshake::Initiator client;
        const auto ephemeral = crypto::X25519Key::generate().publicKey();
        const Bytes hostEphemeral(ephemeral.begin(), ephemeral.end());
        try {
            client.finish(hostEphemeral, Bytes(32, 0), Bytes(64, 0), std::nullopt);
            ADD_FAILURE() << "finished with the all-zero host key, attempt " << i;
        } catch (const HandshakeError& e) {
            EXPECT_EQ(e, HandshakeError::badKey()) << e.what();
        }
    }
}

TEST(Handshake, AHostEphemeralKeyOfTheWrongLengthIsBadKeyAfterTheIdCheck) {
    // The signature cannot cover a swapped key, so the host signs one of the wrong length itself.
    HostIdentity host(crypto::Ed25519Key::generate());
    Handshake::Initiator client;
    Bytes clientEph = std::get<Wire::ClientHello>(client.hello().message).ephemeral;
    Bytes shortEph(31, 7);
    Bytes t = Handshake::transcript(clientEph, shortEph, host.publicKey());
    auto s = host.signingKey().sign(t);
    Bytes signature(s.begin(), s.end());
    try {
        client.finish(shortEph, host.publicKey(), signature, host.id());
        ADD_FAILURE() << "finished";
    } catch (const HandshakeError& e) {
        EXPECT_EQ(e, HandshakeError::badKey());
    }
    try {
        client.finish(shortEph, host.publicKey(), signature, "0000000000");
        ADD_FAILURE() << "finished";
    } catch (const HandshakeError& e) {
        EXPECT_EQ(e, HandshakeError::idMismatch("0000000000", host.id()));
    }
}

TEST(Handshake, RespondRefusesAMalformedClientKey) {
    HostIdentity host(crypto::Ed25519Key::generate());
    for (std::size_t n : {0u, 16u, 31u, 33u}) {
        try {
            Handshake::respond(host, Bytes(n, 1));
            ADD_FAILURE() << n;
        } catch (const HandshakeError& e) {
            EXPECT_EQ(e, HandshakeError::badKey()) << n;
        }
    }
    EXPECT_THROW(Handshake::respond(host, Bytes(32, 0)), CryptoError) << "a low-order key";
}

TEST(Handshake, TranscriptCoversEveryKeyInOrder) {
    Bytes a(32, 1), b(32, 2), c(32, 3);
    Bytes t = Handshake::transcript(a, b, c);
    EXPECT_EQ(t.size(), 32u);
    EXPECT_NE(t, Handshake::transcript(b, a, c));
    EXPECT_NE(t, Handshake::transcript(a, c, b));
    auto own = crypto::X25519Key::generate(), peer = crypto::X25519Key::generate();
    auto k = Handshake::keys(own, peer.publicKey(), t);
    EXPECT_NE(k.c2h, k.h2c);
    auto back = Handshake::keys(peer, own.publicKey(), t);
    EXPECT_EQ(k.c2h, back.c2h);
    EXPECT_NE(Handshake::keys(own, peer.publicKey(), Handshake::transcript(b, a, c)).c2h, k.c2h);
}

TEST(Handshake, ErrorTexts) {
    EXPECT_STREQ(HandshakeError::idMismatch("ABCDEFGHJK", "CSM7NBFRCA").what(),
                 "idMismatch(\"ABCDEFGHJK\", \"CSM7NBFRCA\")");
    EXPECT_STREQ(HandshakeError::badKey().what(), "badKey");
    EXPECT_STREQ(HandshakeError::badSignature().what(), "badSignature");
}

#include "OVClientKit/ClientSession.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <unistd.h>

#include "OVCore/Crypto.hpp"
#include "OVCore/EncodedFrame.hpp"
#include "OVCore/OVClock.hpp"
#include "OVCore/Overloaded.hpp"
#include "OVCore/Wire.hpp"

namespace ov {

namespace {

constexpr std::uint64_t nsPerSecond = 1'000'000'000;

std::uint64_t randomWord() {
    std::uint64_t word = 0;
    crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}

std::string computerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "Mac";
}

bool isGuestCode(const std::string& pin) {
    return pin.size() == ClientSession::guestCodeDigits &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A difference of two clock readings as a signed number, also when the later one is smaller
// (the host's clock against ours): modular in 64 bits, then read as two's complement.
std::int64_t signedDifference(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); }

const std::string wrongIDReason = "Host is offline or the ID is wrong.";
const std::string linkLostReason = "Connection lost (no data from the host for 3 s).";

} // namespace

std::uint8_t codecMask(bool withhold444, bool sound) {
    std::uint8_t mask = maskBit(VideoCodec::h264) | maskBit(VideoCodec::hevc) | hevc444Bit | opusAudioBit;
    if (withhold444) mask &= static_cast<std::uint8_t>(~hevc444Bit);
    if (!sound) mask &= static_cast<std::uint8_t>(~opusAudioBit);
    return mask;
}

std::uint8_t clientCodecMask() {
    static const std::uint8_t mask = codecMask(std::getenv("ORVANE_NO_444") != nullptr, true);
    return mask;
}

std::shared_ptr<ClientSession> ClientSession::make(Target target, std::string pin, bool forceRelay,
                                                   double lossPercent, Clock clock) {
    return std::shared_ptr<ClientSession>(
        new ClientSession(std::move(target), std::move(pin), forceRelay, lossPercent, std::move(clock)));
}

ClientSession::ClientSession(Target target, std::string pin, bool forceRelay, double lossPercent, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(OVClock::nowNs)),
      queue_(std::make_unique<SerialQueue>("client.net")),
      target_(std::move(target)),
      pin_(std::move(pin)),
      forceRelay_(forceRelay),
      lossRate_(lossPercent / 100.0) {
    stateSinceNs_ = now();
    initiator_ = std::make_unique<Handshake::Initiator>();
    randomState_ = randomWord() | 1;
    try {
        device = HostIdentity::loadOrCreate(HostIdentity::defaultDeviceURL());
    } catch (const std::exception&) {
        // Without a device key the session signs in with the PIN only.
    }
    deviceName = computerName();
    socket_ = std::make_shared<UDPSocket>(0);
    transport_ = Transport::make(socket_, *queue_);
    decodeStage_ = DecodeStage::make(clock_);
    if (const auto* byID = std::get_if<ByID>(&target_.cases()))
        if (const auto* udp = std::get_if<UdpBackend>(&byID->backend.cases())) transport_->rendezvous = udp->server;
}

ClientSession::~ClientSession() {
    *ended_ = true;
    decodeStage_->stop();
    queue_->stop();
}

// Lifecycle ---------------------------------------------------------------------------------------

void ClientSession::start() {
    if (playAudio && !audio_) {
        try {
            audio_ = std::make_unique<AudioPlayer>();
        } catch (const std::exception&) {
            // No sound: the sign-in then offers none.
        }
    }
    // The decoder's pictures and requests come back to the queue; the stage holds the session weakly.
    std::weak_ptr<ClientSession> weakSelf = weak_from_this();
    decodeStage_->beforeDecode = beforeDecode;
    decodeStage_->onDecoded = [weakSelf, ended = ended_](DecodeStage::Decoded decoded) {
        if (ended->load()) return;
        if (auto self = weakSelf.lock())
            self->queue_->async([weakSelf, ended, decoded = std::move(decoded)]() mutable {
                if (ended->load()) return;
                if (auto session = weakSelf.lock()) session->decoded(std::move(decoded));
            });
    };
    decodeStage_->onNeedKeyframe = [weakSelf, ended = ended_] {
        if (ended->load()) return;
        if (auto self = weakSelf.lock())
            self->queue_->async([weakSelf, ended] {
                if (ended->load()) return;
                if (auto session = weakSelf.lock()) session->requestKeyframe();
            });
    };
    queue_->async([self = shared_from_this()] {
        if (!self->live()) return;
        // What an earlier run that was killed while receiving left.
        if (self->downloadsDirectory) TransferEngine::removePartialFiles(*self->downloadsDirectory);
        std::weak_ptr<ClientSession> weak = self;
        self->transport_->start([weak, ended = self->ended_](Bytes payload, PeerPath path) {
            if (ended->load()) return;
            if (auto session = weak.lock()) session->receive(std::move(payload), path);
        });
        self->connect();
        self->every(tickIntervalNs, &ClientSession::tick);
        self->every(pollIntervalNs, &ClientSession::pollAssembler);
        self->every(transferTickNs, &ClientSession::transferTick);
        self->every(reportIntervalNs, &ClientSession::reportWindow);
    });
}

void ClientSession::every(std::uint64_t intervalNs, void (ClientSession::*action)()) {
    if (!live()) return;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    timers_.push_back(queue_->every(
        intervalNs,
        [weak, action, ended = ended_] {
            if (ended->load()) return;
            if (auto self = weak.lock()) ((*self).*action)();
        },
        0));
}

void ClientSession::stop() {
    // From this moment on nothing is raised; the queue then lets go of the rest.
    *ended_ = true;
    // Weakly: an owner that lets go of the session at once ends it in the destructor, on its own
    // thread, rather than leave the last reference to the queue's own work.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish();
    });
}

void ClientSession::finish() {
    closeSignal();
    decodeStage_->stop();
    // The relay server would otherwise hold our allocation until its lifetime ends.
    transport_->closeTurn();
    for (auto& timer : timers_) timer.cancel();
    timers_.clear();
    retryPending_ = false;
    if (audio_) audio_->stop();
    enter(State::signaling);
}

ClientSession::State ClientSession::state() const {
    std::lock_guard guard(readLock_);
    return stateCopy_;
}

std::optional<PeerPath> ClientSession::path() const {
    std::lock_guard guard(readLock_);
    return pathCopy_;
}

bool ClientSession::hostLocked() const {
    std::lock_guard guard(readLock_);
    return hostLockedCopy_;
}

void ClientSession::setPath(std::optional<PeerPath> path) {
    path_ = std::move(path);
    std::lock_guard guard(readLock_);
    pathCopy_ = path_;
}

void ClientSession::enter(State next) {
    if (!allowedMove(state_, next)) {
        std::fprintf(stderr, "client.net: the session moved from %s to %s, which its table does not allow\n",
                     stateName(state_), stateName(next));
        assert(!"a session state move that is not in the table");
    }
    state_ = next;
    stateSinceNs_ = now();
    lastSendNs_ = 0;
    std::lock_guard guard(readLock_);
    stateCopy_ = next;
}

void ClientSession::connect() {
    std::visit(Overloaded{
                   [&](const Direct& direct) { choose(PeerPath::direct(direct.endpoint)); },
                   [&](const ByID& byID) {
                       enter(State::signaling);
                       // A mistyped ID never reaches a server (nor the encoder, which refuses it).
                       auto id = ClientSignaling::dialledID(byID.id);
                       if (!id) {
                           fatal(wrongIDReason);
                           return;
                       }
                       signaling(byID, std::move(*id)).begin();
                   },
               },
               target_.cases());
}

void ClientSession::choose(const PeerPath& path) {
    closeSignal();
    // A session that goes another way needs its TURN allocation no more.
    if (!std::holds_alternative<TurnPath>(path.cases())) transport_->closeTurn();
    setPath(path);
    status("Path: " + path.description());
    enter(State::handshaking);
}

// Finding the host by its ID ----------------------------------------------------------------------

ClientSignaling& ClientSession::signaling(const ByID& byID, std::string id) {
    if (signaling_) return *signaling_;
    signaling_ = std::make_unique<ClientSignaling>(byID.backend, std::move(id), forceRelay_, *transport_, *queue_, clock_,
                                                   weak_from_this(), ended_);
    signaling_->turnHost = turnHost;
    signaling_->measuredRoundTrip = measuredRoundTrip;
    // The signaling lives inside the session and holds it while its own work runs, so these
    // never outlive the session.
    signaling_->sessionState = [this] { return state_; };
    signaling_->onStatus = [this](const std::string& text) { status(text); };
    signaling_->onProbing = [this] { enter(State::checking); };
    signaling_->onPath = [this](const PeerPath& path) { choose(path); };
    signaling_->onFailure = [this](const std::string& message) { fail(message); };
    signaling_->onFatal = [this](const std::string& message) { fatal(message); };
    return *signaling_;
}

void ClientSession::signalingStep(std::uint64_t nowNs) {
    // Through a rendezvous server: the request again every 0.5 s until it answers.
    if (!signaling_ || !signaling_->rendezvousServer()) return;
    if (lastSendNs_ != 0 && nowNs - lastSendNs_ < ClientSignaling::connectRepeatNs) return;
    lastSendNs_ = nowNs;
    signaling_->askRendezvous();
}

void ClientSession::closeSignal() {
    if (signaling_) signaling_->close();
}

void ClientSession::tick() {
    const std::uint64_t nowNs = now();
    if (retryPending_ && nowNs >= retryAtNs_) {
        restart();
        return;
    }
    const std::uint64_t inStateNs = nowNs > stateSinceNs_ ? nowNs - stateSinceNs_ : 0;
    switch (state_) {
    case State::signaling:
        if (inStateNs > signalingTimeoutNs) fail("No answer from the signaling server / host.");
        else signalingStep(nowNs);
        break;
    case State::checking:
        if (signaling_) signaling_->checkingStep(nowNs, inStateNs);
        break;
    case State::handshaking: handshakingStep(nowNs, inStateNs); break;
    case State::authenticating: authenticatingStep(nowNs, inStateNs); break;
    case State::streaming: streamingStep(nowNs); break;
    }
}

void ClientSession::transferTick() {
    if (state_ == State::streaming && transfers_) transfers_->tick();
}

// Handshake and sign-in ---------------------------------------------------------------------------

void ClientSession::handshakingStep(std::uint64_t nowNs, std::uint64_t inStateNs) {
    if (!path_) return;
    if (inStateNs > handshakeTimeoutNs) {
        fail("Host did not answer the handshake on " + path_->description() + ".");
        return;
    }
    if (lastSendNs_ != 0 && nowNs - lastSendNs_ < helloRepeatNs) return;
    lastSendNs_ = nowNs;
    transport_->send(initiator_->hello().encode(), *path_);
}

void ClientSession::hostHello(const Wire::HostHello& hello) {
    std::optional<std::string> expected;
    std::visit(Overloaded{
                   [&](const Direct& direct) { expected = direct.expectedID; },
                   [&](const ByID& byID) { expected = ClientSignaling::dialledID(byID.id); },
               },
               target_.cases());
    Handshake::Initiator::Finished finished;
    try {
        finished = initiator_->finish(hello.ephemeral, hello.staticKey, hello.signature, expected);
    } catch (const std::exception& error) {
        fatal(std::string("Host identity check failed: ") + error.what() + ". Possible impersonation — not connecting.");
        return;
    }
    channel_ = finished.channel;
    hostID_ = finished.hostID;
    if (!expected) status("Host ID " + HostIdentity::format(*hostID_) + " (not verified: pass --id to pin it)");
    // A new handshake may be a host that started again, numbering its frames from 0.
    assembler_.reset();
    enter(State::authenticating);
    sendPacket(Packet::Auth{signsInByDevice() ? std::string() : pin_, signInMask()});
}

std::uint8_t ClientSession::signInMask() const {
    const bool sound = audio_ && audio_->outputFailure().empty();
    return sound ? clientCodecMask() : static_cast<std::uint8_t>(clientCodecMask() & ~opusAudioBit);
}

bool ClientSession::signsInByDevice() const {
    // A guest code is good once: after it let us in, only the device key may sign in again. A
    // device the host was asked to trust in this session signs in again with its key, so that a
    // host that restarted with another PIN still lets it in and no stale PIN counts against the
    // host's lock-out; should the host not know the key, the PIN is tried once more.
    return pin_.empty() || (everConnected_ && isGuestCode(pin_)) || (trustAsked_ && !trustRefused_);
}

void ClientSession::sendSignIn() {
    const bool byDevice = signsInByDevice();
    sendPacket(Packet::Auth{byDevice ? std::string() : pin_, signInMask()});
    if (byDevice) sendDeviceAuth(false);
}

void ClientSession::authenticatingStep(std::uint64_t nowNs, std::uint64_t inStateNs) {
    if (inStateNs > authTimeoutNs) {
        fail("Host did not answer the PIN check.");
        return;
    }
    if (lastSendNs_ != 0 && nowNs - lastSendNs_ < authRepeatNs) return;
    lastSendNs_ = nowNs;
    sendSignIn();
}

void ClientSession::sendDeviceAuth(bool remember) {
    if (!device || !channel_) return;
    Bytes signature;
    try {
        signature = device->signDevice(channel_->transcript());
    } catch (const std::exception&) {
        return;
    }
    sendPacket(Packet::DeviceAuth{device->publicKey(), signature, remember, deviceName});
}

void ClientSession::authResult(const Packet::AuthResult& result) {
    if (state_ != State::authenticating) return;
    if (!result.ok) {
        if (result.retryAfterSeconds == 0 && trustAsked_ && !trustRefused_ && !pin_.empty()) {
            trustRefused_ = true;
            sendSignIn();
            lastSendNs_ = now();
            return;
        }
        if (result.retryAfterSeconds != 0)
            fatal("Too many wrong PINs: host locked for " + std::to_string(result.retryAfterSeconds) + " s.");
        else if (!signsInByDevice()) fatal("Wrong PIN.");
        // The code we came in with is spent and the device is not trusted: the link stays lost.
        else if (!pin_.empty()) fatal(linkLostReason);
        else fatal("This device is not trusted by the host yet: connect once with the PIN and \"Remember\".");
        return;
    }
    const std::uint64_t nowNs = now();
    lastRecvNs_ = nowNs;
    const std::string described = path_ ? path_->description() : std::string();
    if (!reconnectUntilNs_) {
        status("✓ Connected (" + described + ", end-to-end encrypted)");
    } else {
        reconnectUntilNs_.reset();
        status("✓ Reconnected (" + described + ", end-to-end encrypted)");
        raise(onReconnecting, false);
    }
    if (!live()) return;
    if (!everConnected_) {
        everConnected_ = true;
        raise(onConnected, *path_);
        if (!live()) return;
    }
    rememberLeft_ = 0;
    if (rememberDevice && !signsInByDevice() && !pin_.empty() && device) {
        sendDeviceAuth(true);
        rememberLeft_ = rememberSends - 1;
        trustAsked_ = true;
        trustRefused_ = false;
    }
    enter(State::streaming);
    streamStartNs_ = nowNs;
    pictures_.restart(nowNs);
    sendPacket(Packet::Hello{});
    sendPacket(Packet::KeyframeRequest{});
}

// Failures and reconnection -----------------------------------------------------------------------

void ClientSession::fail(const std::string& message) {
    if (!live()) return;
    const std::uint64_t nowNs = now();
    if (!reconnectUntilNs_ || nowNs >= *reconnectUntilNs_) {
        fatal(message);
        return;
    }
    if (retryPending_) return;
    retryPending_ = true;
    enter(State::signaling);
    status("Reconnecting… (" + message + ")");
    ++retries_;
    const std::uint64_t delaySeconds = std::min<std::uint64_t>(std::uint64_t{1} << std::min(retries_ - 1, 8),
                                                               maxRetryDelaySeconds);
    // The tick restarts once the delay has passed on the session's clock.
    retryAtNs_ = nowNs + delaySeconds * nsPerSecond;
}

void ClientSession::fatal(const std::string& message) {
    if (ended_->exchange(true)) return;
    closeSignal();
    decodeStage_->stop();
    transport_->closeTurn();
    for (auto& timer : timers_) timer.cancel();
    timers_.clear();
    retryPending_ = false;
    if (onFatal) onFatal(message);
}

void ClientSession::linkLost() {
    if (reconnectWindowSeconds <= 0) {
        fatal(linkLostReason);
        return;
    }
    // A spent guest code cannot sign in again, and without a device key nothing else can.
    if (everConnected_ && isGuestCode(pin_) && !device) {
        fatal(linkLostReason);
        return;
    }
    reconnectUntilNs_ = now() + static_cast<std::uint64_t>(reconnectWindowSeconds * static_cast<double>(nsPerSecond));
    retries_ = 0;
    status("Connection lost; reconnecting…");
    cutTransfers();
    if (!live()) return;
    raise(onReconnecting, true);
    if (!live()) return;
    restart();
}

void ClientSession::restart() {
    retryPending_ = false;
    initiator_ = std::make_unique<Handshake::Initiator>();
    channel_.reset();
    setPath(std::nullopt);
    decodeStage_->reset();
    bestRttNs_ = UINT64_MAX;
    rememberLeft_ = 0;
    // A new nonce, and nothing of the last attempt's probes, gathering or service.
    if (signaling_) signaling_->reset();
    connect();
}

// Stream ------------------------------------------------------------------------------------------

bool ClientSession::accepted(const PeerPath& arrival) const {
    if (!path_) return false;
    return arrival == *path_ || (arrival.isRelay() && path_->isRelay());
}

void ClientSession::receive(Bytes payload, const PeerPath& arrival) {
    if (!live()) return;
    const auto type = Wire::peekType(payload);
    if (!type) return;
    if (*type == static_cast<std::uint8_t>(WireType::hostHello)) {
        if (state_ != State::handshaking || !accepted(arrival)) return;
        try {
            auto wire = Wire::decode(payload);
            if (const auto* hello = std::get_if<Wire::HostHello>(&wire.message)) hostHello(*hello);
        } catch (const std::exception&) {
        }
        return;
    }
    if (*type != static_cast<std::uint8_t>(WireType::sealed)) {
        if (!signaling_) return;
        try {
            signaling_->rendezvousDatagram(Wire::decode(payload), arrival);
        } catch (const std::exception&) {
        }
        return;
    }
    if (!accepted(arrival)) return;
    if (!channel_) return;
    auto packet = opener_.open(*channel_, payload);
    if (!packet) return;
    if (packet->as<Packet::Video>() && simulatedLoss(lossRate_)) return;
    if (packet->as<Packet::Audio>() && simulatedLoss(soundLossPercent / 100.0)) return;
    const std::uint64_t nowNs = now();
    lastRecvNs_ = nowNs;
    bytes_ += static_cast<std::int64_t>(payload.size());
    handle(*packet, nowNs);
}

bool ClientSession::simulatedLoss(double rate) {
    if (rate <= 0) return false;
    // xorshift64*: a uniform double in [0, 1) from the top 53 bits.
    randomState_ ^= randomState_ >> 12;
    randomState_ ^= randomState_ << 25;
    randomState_ ^= randomState_ >> 27;
    const double draw = static_cast<double>((randomState_ * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
    if (draw >= rate) return false;
    ++simulatedDrops_;
    return true;
}

void ClientSession::handle(const Packet& packet, std::uint64_t nowNs) {
    const bool streaming = state_ == State::streaming;
    std::visit(Overloaded{
                   [&](const Packet::AuthResult& p) { authResult(p); },
                   [&](const Packet::Pong& p) { pong(p, nowNs); },
                   [&](const Packet::Video& p) {
                       if (!streaming) return;
                       pictures_.fragment(p.header, nowNs);
                       for (auto& frame : assembler_.add(p.header, p.data, nowNs)) {
                           if (!live() || state_ != State::streaming) return;
                           decodeStage_->put(std::move(frame));
                       }
                   },
                   [&](const Packet::Audio& p) {
                       if (!streaming) return;
                       ++audioPackets_;
                       if (!audio_) return;
                       audio_->play(p.seq, p.opus);
                       if (!audio_->outputFailure().empty() && !soundFailureSaid_) {
                           // Said once; the next sign-in asks for no sound.
                           soundFailureSaid_ = true;
                           status("no sound output: " + audio_->outputFailure());
                       }
                   },
                   [&](const Packet::Bye& p) {
                       // Also while signing in: the host that ends the session answers no more.
                       if (streaming || state_ == State::authenticating) bye(p.reason);
                   },
                   [&](const Packet::HostState& p) {
                       hostLocked_ = p.locked;
                       {
                           std::lock_guard guard(readLock_);
                           hostLockedCopy_ = p.locked;
                       }
                       raise(onHostLocked, p.locked);
                   },
                   [&](const Packet::Displays& p) { raise(onDisplays, p.list, p.current); },
                   [&](const Packet::Windows& p) { raise(onWindows, p.list); },
                   [&](const Packet::HostInfo& p) { hostInfo(p); },
                   [&](const Packet::TransferStart&) {
                       if (streaming) transfers().handle(packet);
                   },
                   [&](const Packet::TransferData&) {
                       if (streaming) transfers().handle(packet);
                   },
                   [&](const Packet::TransferAck&) {
                       if (streaming) transfers().handle(packet);
                   },
                   [](const auto&) {},
               },
               packet.payload);
}

void ClientSession::streamingStep(std::uint64_t nowNs) {
    if (nowNs > lastRecvNs_ && nowNs - lastRecvNs_ > linkLossNs) {
        linkLost();
        return;
    }
    if (auto text = pictures_.check(nowNs)) {
        status(*text);
        if (!live() || state_ != State::streaming) return;
    }
    if (lastSendNs_ != 0 && nowNs - lastSendNs_ < pingIntervalNs) return;
    lastSendNs_ = nowNs;
    sendPacket(Packet::Ping{nowNs});
    if (nowNs - lastHelloNs_ > keepAliveHelloNs) {
        sendPacket(Packet::Hello{});
        lastHelloNs_ = nowNs;
        if (rememberLeft_ > 0) {
            --rememberLeft_;
            sendDeviceAuth(true);
        }
    }
}

void ClientSession::addSample(Series Stats::*series, double ms) {
    (window_.get()->*series).add(ms);
    const std::uint64_t nowNs = now();
    if (nowNs >= streamStartNs_ && nowNs - streamStartNs_ > totalWarmUpNs) (total_.get()->*series).add(ms);
}

void ClientSession::pong(const Packet::Pong& p, std::uint64_t nowNs) {
    if (p.clientNs > nowNs) return;
    const std::uint64_t rtt = nowNs - p.clientNs;
    window_->rtt.add(ms(static_cast<std::int64_t>(rtt)));
    if (nowNs < streamStartNs_) return;
    if (nowNs - streamStartNs_ > totalWarmUpNs) total_->rtt.add(ms(static_cast<std::int64_t>(rtt)));
    srttNs_ = (7 * srttNs_ + rtt) / 8;
    if (bestRttNs_ != UINT64_MAX && bestRttNs_ + bestRttNs_ / 5 < rtt) {
        bestRttNs_ += 20'000;
        return;
    }
    bestRttNs_ = std::min(bestRttNs_, rtt);
    // Host clock minus ours; either may be the larger.
    offsetNs_ = signedDifference(p.hostNs, p.clientNs + rtt / 2);
}

void ClientSession::bye(std::uint8_t reason) {
    reconnectUntilNs_.reset();
    fatal(reason == ByeReason::powerOff ? "The host is going to sleep, restart or shut down."
                                        : "The host ended the session.");
}

void ClientSession::pollAssembler() {
    if (state_ != State::streaming) return;
    auto result = assembler_.poll(now(), srttNs_);
    for (auto& frame : result.deliver) {
        if (!live() || state_ != State::streaming) return;
        decodeStage_->put(std::move(frame));
    }
    for (const auto& nack : result.nacks) sendPacket(Packet::Nack{nack.frameId, nack.indices});
    if (result.needKeyframe) requestKeyframe();
}

void ClientSession::requestKeyframe() {
    const std::uint64_t nowNs = now();
    const std::uint64_t interval = std::max(2 * srttNs_, minKeyframeIntervalNs);
    if (nowNs - lastKeyRequestNs_ <= interval) return;
    lastKeyRequestNs_ = nowNs;
    ++keyRequests_;
    sendPacket(Packet::KeyframeRequest{});
}

void ClientSession::decoded(DecodeStage::Decoded decoded) {
    if (!live()) return;
    if (auto text = pictures_.picture(now())) {
        status(*text);
        if (!live()) return;
    }
    const auto& header = decoded.header;
    ++frames_;
    const auto offset = static_cast<std::uint64_t>(offsetNs_);
    // A still picture sharpened again comes with the capture time of the frame that first showed
    // it: its encode and end-to-end times were measured with that frame.
    const bool repeat = lastCaptureNs_ == header.captureNs;
    lastCaptureNs_ = header.captureNs;
    if (!repeat) addSample(&Stats::encode, ms(signedDifference(header.encodedNs, header.captureNs)));
    addSample(&Stats::network, ms(signedDifference(decoded.completedNs, header.sentNs - offset)));
    // From the frame's completion: the time it waited for the decoder counts as decoding.
    addSample(&Stats::decode, ms(signedDifference(decoded.decodedNs, decoded.completedNs)));
    const std::uint64_t localCaptureNs = header.captureNs - offset;
    if (!onFrame) {
        if (!repeat) addSample(&Stats::e2e, ms(signedDifference(decoded.decodedNs, localCaptureNs)));
        return;
    }
    std::weak_ptr<ClientSession> weak = weak_from_this();
    onFrame(std::move(decoded.image), [weak, localCaptureNs, repeat](std::uint64_t displayNs) {
        if (repeat) return;
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, ended = self->ended_, localCaptureNs, displayNs] {
            if (ended->load()) return;
            if (auto session = weak.lock())
                session->addSample(&Stats::e2e, ms(signedDifference(displayNs, localCaptureNs)));
        });
    });
}

void ClientSession::reportWindow() {
    if (state_ != State::streaming) return;
    const Summary e2e = window_->e2e.summary(true);
    const Summary network = window_->network.summary(true);
    const Summary encode = window_->encode.summary(true);
    const Summary decode = window_->decode.summary(true);
    const Summary rtt = window_->rtt.summary(true);
    char line[256];
    std::snprintf(line, sizeof line,
                  "%3d fps %5.1f Mbps  e2e %5.1f ms (p95 %5.1f)  enc %4.1f net %4.1f dec %4.1f rtt %5.1f  fec %d nack %d skip %d",
                  static_cast<int>(frames_), static_cast<double>(bytes_) * 8 / 1'000'000, e2e.avg, e2e.p95, encode.avg,
                  network.avg, decode.avg, rtt.avg, static_cast<int>(assembler_.recoveredByFEC()),
                  static_cast<int>(assembler_.nacksSent()), static_cast<int>(assembler_.framesSkipped()));
    frames_ = 0;
    bytes_ = 0;
    std::string text = line;
    if (path_ && path_->isRelay()) text += "  [relay]";
    raise(onStats, text);
}

std::string ClientSession::summaryReport() {
    return queue_->sync([this] {
        auto summary = [](Series& series) { return series.summary(false).format("ms"); };
        // A run that never got in says so, even when it had a path to try (a direct target).
        const bool connected = everConnected_ && path_;
        std::string text = "── summary (" + (connected ? path_->description() : std::string("not connected")) + ") ──\n";
        text += "end-to-end  " + summary(total_->e2e) + "\n";
        text += "encode      " + summary(total_->encode) + "\n";
        text += "network     " + summary(total_->network) + "\n";
        text += "decode      " + summary(total_->decode) + "\n";
        text += "rtt         " + summary(total_->rtt) + "\n";
        text += "frames measured " + std::to_string(total_->e2e.summary(false).count) + " · FEC repairs " +
                std::to_string(assembler_.recoveredByFEC()) + " · NACKs " + std::to_string(assembler_.nacksSent()) +
                " · skipped " + std::to_string(assembler_.framesSkipped()) + " · gave up " +
                std::to_string(assembler_.gaveUp()) + " · keyframe requests " + std::to_string(keyRequests_);
        if (simulatedDrops_ >= 1) text += " · simulated drops " + std::to_string(simulatedDrops_);
        if (audioPackets_ >= 1) {
            const AudioPlayer::Counts c = audio_ ? audio_->counts() : AudioPlayer::Counts{};
            text += " · audio packets " + std::to_string(audioPackets_) + " (decoded " + std::to_string(c.decoded) +
                    ", concealed " + std::to_string(c.concealed) + ", late " + std::to_string(c.late) + ", overflow " +
                    std::to_string(c.overflow) + ", undecodable " + std::to_string(c.undecodable) + ", trimmed " +
                    std::to_string(c.trimmedFrames / AudioPlayer::framesPerMs) + " ms)";
        }
        return text;
    });
}

void ClientSession::sendPacket(const Packet& packet) {
    if (!channel_ || !path_) return;
    Bytes datagram;
    try {
        datagram = channel_->seal(packet.encode());
    } catch (const std::exception&) {
        return;
    }
    transport_->send(datagram, *path_);
}

} // namespace ov

// What a front end asks of the host during a session, and the clipboard and file transfers in
// both directions.

#include <algorithm>

#include "OVClientKit/ClientSession.hpp"
#include "OVCore/HostIdentity.hpp"
#include "OVCore/KnownHosts.hpp"

namespace ov {

namespace {

std::uint16_t clampSide(int value) { return static_cast<std::uint16_t>(std::clamp(value, 0, 65535)); }

std::string transferName(const TransferEngine::Progress& progress) {
    return progress.name.empty() ? std::string("Clipboard") : progress.name;
}

} // namespace

// Each operation hops to the queue, holding the session weakly: a session let go of meanwhile
// sends nothing.
void ClientSession::request(Packet packet) {
    queue_->async([weak = weak_from_this(), ended = ended_, packet = std::move(packet)] {
        if (ended->load()) return;
        auto self = weak.lock();
        if (!self || self->state_ != State::streaming) return;
        self->sendPacket(packet);
    });
}

void ClientSession::sendInput(InputEvent event) { request(Packet::Input{std::move(event)}); }
void ClientSession::sendPower(PowerCommand command) { request(Packet::Power{command}); }
void ClientSession::unlock(std::string password) { request(Packet::Unlock{std::move(password)}); }
void ClientSession::requestScreen(int width, int height) {
    request(Packet::VirtualDisplay{clampSide(width), clampSide(height)});
}
void ClientSession::requestWindows() { request(Packet::ListWindows{}); }
void ClientSession::selectWindow(std::uint32_t id) { request(Packet::SelectWindow{id}); }
void ClientSession::selectDisplay(std::uint32_t id) { request(Packet::SelectDisplay{id}); }

void ClientSession::sendClipboardText(std::string text) {
    queue_->async([weak = weak_from_this(), ended = ended_, text = std::move(text)] {
        if (ended->load()) return;
        auto self = weak.lock();
        if (!self || self->state_ != State::streaming) return;
        self->transfers().sendClipboard(text);
    });
}

void ClientSession::sendFile(std::filesystem::path file) {
    queue_->async([weak = weak_from_this(), ended = ended_, file = std::move(file)] {
        if (ended->load()) return;
        if (auto self = weak.lock()) self->transfers().sendFile(file);
    });
}

TransferEngine& ClientSession::transfers() {
    if (transfers_) return *transfers_;
    transfers_ = std::make_unique<TransferEngine>([this](const Packet& packet) { sendPacket(packet); });
    transfers_->clock = clock_;
    // The engine lives inside the session and calls back only while one of its operations runs on
    // the queue, so its callbacks never outlive the session.
    transfers_->onClipboardText = [this](const std::string& text) { raise(onClipboardText, text); };
    transfers_->onIncomingFile = [this](const std::string& name, std::uint64_t size) {
        return incomingFile(name, size);
    };
    transfers_->onFileReceived = [this](const std::filesystem::path& file) { raise(onFileReceived, file); };
    transfers_->onFileSent = [this](const std::string& name) { status("✓ sent " + name); };
    transfers_->onFailed = [this](const std::string& message) { status("✗ " + message); };
    transfers_->onProgress = [this](const TransferEngine::Progress& progress) {
        raise(onTransferProgress, progress);
    };
    return *transfers_;
}

std::optional<std::filesystem::path> ClientSession::incomingFile(const std::string& name, std::uint64_t size) {
    if (!live() || !downloadsDirectory) return std::nullopt;
    if (size > maxIncomingFileBytes) {
        status("✗ " + name + " was refused: " + std::to_string(size) + " bytes is more than the " +
               std::to_string(maxIncomingFileBytes) + " allowed");
        return std::nullopt;
    }
    if (acceptedFiles_ >= maxSessionFiles) {
        status("✗ " + name + " was refused: " + std::to_string(maxSessionFiles) +
               " files were already received in this session");
        return std::nullopt;
    }
    if (size > maxSessionBytes - std::min(acceptedBytes_, maxSessionBytes)) {
        status("✗ " + name + " was refused: " + std::to_string(size) + " bytes would pass the " +
               std::to_string(maxSessionBytes) + " allowed in this session");
        return std::nullopt;
    }
    auto file = TransferEngine::uniqueURL(*downloadsDirectory, name);
    if (!file) {
        status("✗ " + name + " was refused: it cannot be stored in " + downloadsDirectory->string());
        return file;
    }
    ++acceptedFiles_;
    acceptedBytes_ += size;
    return file;
}

void ClientSession::hostInfo(const Packet::HostInfo& info) {
    if (!hostID_) return;
    // Under the ID the host proved, formatted as the front ends show it.
    const std::string id = HostIdentity::format(*hostID_);
    if (knownHostsDefaults)
        KnownHosts::save(id, info.mac, info.broadcasts, *knownHostsDefaults);
    else
        KnownHosts::save(id, info.mac, info.broadcasts);
}

void ClientSession::cutTransfers() {
    if (!transfers_) return;
    // A lost link ends every transfer; each one says so rather than vanish.
    for (const auto& progress : transfers_->inProgress())
        status("✗ " + transferName(progress) + ": the connection was lost after " + std::to_string(progress.sent) +
               " of " + std::to_string(progress.size) + " bytes");
    transfers_->reset();
}

} // namespace ov

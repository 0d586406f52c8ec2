#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OVCore/Bytes.hpp"
#include "OVCore/Packet.hpp"

namespace ov {

// Clipboard text and files in both directions over an established session. The engine knows
// nothing of sockets or sealing: it sends session packets through `send`, is fed every packet
// that arrives (`handle`) and is ticked every 20 ms by its owner. Each side is at once the sender
// of its own transfers and the receiver of the peer's; ids are the sender's and count per
// direction.
//
//   sender                                  receiver
//   transferStart(id, kind, size, name) ->  (repeated every 200 ms until acknowledged)
//                                       <-  transferAck(id, 0, 0)       accepted, or status 2
//   transferData(id, offset, bytes)     ->  (1100-byte chunks, at most `window` beyond the
//                                            acknowledged point; go-back-N after 300 ms silence)
//                                       <-  transferAck(id, contiguous, 0)  every 16th chunk or
//                                            100 ms; transferAck(id, size, 1) once complete
//
// A receiver remembers the final status of recent ids (the last finishedMemory completions and
// maxRememberedRefusals refusals), so that a repeated start or late data is answered with it and
// a sender whose last acknowledgement was lost still finishes.
//
// What a peer can make a receiver hold is bounded: at most maxIncomingTransfers at once and
// maxBufferedBytes of clipboard text being received (a start beyond either is left unanswered, so
// its sender repeats it until there is room), data only within the window beyond the contiguous
// point, at most maxRanges received stretches per transfer, the last maxRememberedRefusals
// refusals, and a transfer of which nothing new arrives for receiveSilenceNs fails and its
// partial file is removed.
//
// A received file is written under a hidden name beside the one the owner chose (".NAME.part";
// NAME itself, made empty by uniqueURL, holds the name meanwhile) and is renamed to NAME only once
// every byte is stored and synced; a transfer that fails or is dropped removes both. A file
// offered that does not fit in the free space is refused, and a write that fails says why.
//
// No lock: every operation runs on the owner's serial queue, and every callback (send included)
// runs synchronously on it before the operation returns. Files are read and written there too.
class TransferEngine {
public:
    static constexpr std::size_t chunk = 1100;
    static constexpr std::size_t maxClipboardBytes = 1'048'576;
    // Covers a fast link's round trip plus 10 ms of reordering (200 Mbit/s x 12 ms is 300 KB).
    static constexpr std::int64_t defaultWindow = 524'288;
    static constexpr std::uint64_t startResendNs = 200'000'000;   // start repeated after more than
    static constexpr std::uint64_t rewindSilenceNs = 300'000'000; // go back after more than
    static constexpr std::uint64_t giveUpSilenceNs = 30'000'000'000;
    static constexpr std::uint64_t ackIntervalNs = 100'000'000;
    static constexpr int ackEveryPackets = 16;
    // Completions remembered, the oldest forgotten first: enough for every transfer a sender can
    // still be finishing (a burst of small files completes hundreds within one rewind).
    static constexpr std::size_t finishedMemory = 4096;
    static constexpr std::size_t maxRememberedRefusals = 256; // the oldest refusal is forgotten first
    static constexpr std::size_t maxIncomingTransfers = 64;
    static constexpr std::uint64_t maxBufferedBytes = 4 * maxClipboardBytes;
    static constexpr std::size_t maxRanges = 1024; // a window of 1100-byte chunks needs 477
    // Longer than a sender's own give-up, so only a transfer whose sender stopped is dropped.
    static constexpr std::uint64_t receiveSilenceNs = giveUpSilenceNs + 5'000'000'000;
    static constexpr std::size_t maxNameCharacters = 200;
    static constexpr std::size_t maxNameBytes = 255; // a Linux file name

    static constexpr std::uint8_t statusProgress = Packet::TransferAck::progress;
    static constexpr std::uint8_t statusDone = Packet::TransferAck::done;
    static constexpr std::uint8_t statusRefused = Packet::TransferAck::refused;

    struct Progress {
        std::string name;
        std::uint64_t sent = 0; // acknowledged by the receiver, or received contiguously
        std::uint64_t size = 0;
        bool incoming = false;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    explicit TransferEngine(std::function<void(const Packet&)> send);
    ~TransferEngine(); // as reset(): files closed, partial downloads removed
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Bytes a sender may have in flight beyond the acknowledged point, per transfer.
    std::int64_t window = defaultWindow;

    std::function<void(const std::string& text)> onClipboardText;
    // Where to store a file the peer offers (its cleaned name and size); none refuses it.
    std::function<std::optional<std::filesystem::path>(const std::string& name, std::uint64_t size)> onIncomingFile;
    std::function<void(const std::filesystem::path& file)> onFileReceived;
    std::function<void(const std::string& name)> onFileSent;
    std::function<void(const std::string& message)> onFailed;
    std::function<void(const Progress& progress)> onProgress;

    // The clock of every timer; tests drive it by hand.
    std::function<std::uint64_t()> clock;

    // Nothing for empty text or the text last sent or received; text over 1 MiB is not sent
    // either, and onFailed says so once per text ("clipboard text of 3.2 MB not sent: over 1 MiB").
    void sendClipboard(const std::string& text);
    // Forgets the text last sent or received, so that the next one is sent whatever it is: what a
    // new session starts with.
    void forgetClipboard();
    // "Cannot read NAME" through onFailed when the file cannot be opened or is not a regular file.
    void sendFile(const std::filesystem::path& file);
    // True for transferStart, transferData and transferAck (the engine's packets), else false.
    bool handle(const Packet& packet);
    void tick();
    // Drops every transfer in progress; a partly received file is removed. The finished ids and
    // the last clipboard text are kept.
    void reset();
    bool isBusy() const;
    // Every transfer still in progress in either direction (clipboard text with an empty name),
    // as its progress now: what reset() would drop.
    std::vector<Progress> inProgress() const;

    // Incoming transfers being received (files among them hold an open file each).
    std::size_t incomingTransfers() const { return incoming_.size(); }

    // A name offered by the peer made safe to store: its last path component, without separators,
    // ":", control characters or a leading dot ("file" is put in front of those, and of an empty
    // name), trimmed of white space, at most 200 characters and 255 bytes.
    static std::string cleanName(std::string_view offered);
    // Creates (exclusively, so nothing else can have it, and readable by this user only) an empty
    // file for name in folder, making the missing folders first (0700): folder/name, else
    // "base (2).ext", "base (3).ext", ..., the numbered search going on from where the last one for
    // the same folder and name ended. Returns its path, or nothing when no file can be created
    // there (the search gives up on other errors than a taken name, and after a bounded number of
    // tries).
    static std::optional<std::filesystem::path> uniqueURL(const std::filesystem::path& folder, std::string_view name);

    // Removes what received files that never completed left in folder (a program that was killed
    // while receiving): each hidden ".NAME.part" that nobody is writing, and the empty NAME held
    // for it. Owners call it when they start. The number of files removed.
    static std::size_t removePartialFiles(const std::filesystem::path& folder);

    // Where received files go: the user's download folder (XDG_DOWNLOAD_DIR from
    // $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads) + "Orvane".
    static std::filesystem::path downloadsFolder();

    struct Outgoing;
    struct Incoming;

private:
    std::uint64_t now() const;
    void pump();
    void pump(const std::shared_ptr<Outgoing>& transfer);
    void acknowledged(const Packet::TransferAck& ack);
    void finishOutgoing(const std::shared_ptr<Outgoing>& transfer, std::optional<std::string> error);
    void failOutgoing(const std::shared_ptr<Outgoing>& transfer, const std::string& message);
    void started(const Packet::TransferStart& start);
    void received(const Packet::TransferData& data);
    void complete(std::uint32_t id, const std::shared_ptr<Incoming>& transfer);
    void failIncoming(std::uint32_t id, const std::shared_ptr<Incoming>& transfer, const std::string& message);
    void refuse(std::uint32_t id);
    void discard(Incoming& transfer); // closes it and removes its part file and placeholder
    void ack(std::uint32_t id, std::uint64_t received, std::uint8_t status);
    void rememberCompletion(std::uint32_t id);

    std::function<void(const Packet&)> send_;
    std::uint32_t nextId_;
    std::map<std::uint32_t, std::shared_ptr<Outgoing>> outgoing_;
    std::map<std::uint32_t, std::shared_ptr<Incoming>> incoming_;
    std::map<std::uint32_t, std::uint8_t> finished_;
    std::deque<std::uint32_t> refusals_;   // refused ids in finished_, oldest first
    std::deque<std::uint32_t> completions_; // completed ids in finished_, oldest first
    std::string lastClipboardSent_;
    std::optional<std::pair<std::size_t, std::size_t>> oversized_; // size and hash of the last text over the limit
};

} // namespace ov

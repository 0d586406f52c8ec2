#include "OVCore/TransferEngine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "OVCore/OVClock.hpp"
#include "OVCore/PrivateFolder.hpp"
#include "OVCore/Text.hpp"

namespace ov {

namespace {

// An open file descriptor, closed once.
class OwnedFile {
public:
    OwnedFile() = default;
    explicit OwnedFile(int fd) : fd_(fd) {}
    OwnedFile(OwnedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFile& operator=(OwnedFile&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~OwnedFile() { close(); }

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // False when the system reports an error (for a written file: data may be lost).
    bool close() {
        if (fd_ < 0) return true;
        int result = ::close(std::exchange(fd_, -1));
        return result == 0 || errno == EINTR;
    }

private:
    int fd_ = -1;
};

// Received files are this user's only, whatever the umask (the folders made for them too).
constexpr mode_t receivedFileMode = 0600;

// Up to count bytes at offset; nothing on a read error.
std::optional<Bytes> readAt(int fd, std::uint64_t offset, std::size_t count) {
    Bytes bytes(count);
    for (;;) {
        ssize_t n = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
    }
}

// All of bytes at offset, or false with errno set.
bool writeAt(int fd, std::uint64_t offset, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What the system said went wrong, as a reader writes it: "no space left on device".
std::string causeOf(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// A file being received is written under a hidden name beside the one it will have,
// ".NAME.part", and takes its name only once all of it is stored and synced.
constexpr std::string_view partPrefix = ".";
constexpr std::string_view partSuffix = ".part";

std::filesystem::path partPathFor(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::size_t room = 255 - partPrefix.size() - partSuffix.size();
    return file.parent_path() / (std::string(partPrefix) + std::string(Text::cut(name, room)) + std::string(partSuffix));
}

// The empty file the owner made to hold a name, removed with the transfer it was made for.
void removePlaceholder(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) ::unlink(file.c_str());
}

// Bytes the file system holding folder can still give this user; none when it cannot be asked.
std::optional<std::uint64_t> freeBytes(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

void syncFolder(const std::filesystem::path& folder) {
    OwnedFile dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.fd());
}

// Tenths of size that count is, without overflow; 10 for an empty size.
int tenthOf(std::uint64_t count, std::uint64_t size) {
    if (size == 0 || count >= size) return 10;
    return static_cast<int>(static_cast<unsigned __int128>(count) * 10 / size);
}

std::string lastComponent(const std::filesystem::path& file) {
    auto name = file.filename();
    if (name.empty()) name = file.parent_path().filename();
    return name.string();
}

// One code point of valid UTF-8 at the start of text (received texts are decoded leniently, so
// they are valid): its value and length.
std::pair<char32_t, std::size_t> codePoint(std::string_view text) {
    auto b = static_cast<unsigned char>(text[0]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, text.size());
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {c, n};
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

struct TransferEngine::Outgoing {
    std::uint32_t id = 0;
    TransferKind kind = TransferKind::file;
    std::string name; // empty for clipboard text
    std::uint64_t size = 0;
    std::function<std::optional<Bytes>(std::uint64_t offset, std::size_t count)> read;
    std::function<void()> close;
    std::uint64_t acked = 0; // the highest acknowledged byte count
    std::uint64_t next = 0;  // offset of the next chunk to send
    bool started = false;    // the receiver has acknowledged the start
    int reportedTenth = 0;
    std::uint64_t lastAdvanceNs = 0;
    std::uint64_t lastRetryNs = 0;
    std::optional<std::uint64_t> lastStartNs; // none until the first start goes out
    bool live = true; // still in the map (callbacks may end a transfer under a loop's feet)
};

struct TransferEngine::Incoming {
    TransferKind kind = TransferKind::file;
    std::string name; // cleaned
    std::uint64_t size = 0;
    Bytes buffer; // clipboard text only
    OwnedFile file; // the part file, locked while it is written
    std::optional<std::filesystem::path> url;
    std::filesystem::path part;
    std::uint64_t contiguous = 0; // every byte below it has arrived
    // Received stretches above contiguous, half-open, lower -> upper; neither touching nor
    // overlapping each other, so the first one always starts above contiguous.
    std::map<std::uint64_t, std::uint64_t> ranges;
    int sinceAck = 0;
    int reportedTenth = 0;
    bool done = false;
    std::uint64_t lastAckNs = 0;
    std::uint64_t lastProgressNs = 0; // accepted, or new bytes stored
};

TransferEngine::TransferEngine(std::function<void(const Packet&)> send) : send_(std::move(send)) {
    std::random_device device;
    nextId_ = std::uniform_int_distribution<std::uint32_t>(1, 2'147'483'647)(device);
}

TransferEngine::~TransferEngine() { reset(); }

std::uint64_t TransferEngine::now() const { return clock ? clock() : OVClock::nowNs(); }

void TransferEngine::sendClipboard(const std::string& text) {
    if (text.size() > maxClipboardBytes) {
        // Said once per text, however often the clipboard offers it again.
        const std::size_t hash = std::hash<std::string>{}(text);
        if (oversized_ == std::pair(text.size(), hash)) return;
        oversized_ = {text.size(), hash};
        if (onFailed) onFailed("clipboard text of " + Text::fileSize(text.size()) + " not sent: over 1 MiB");
        return;
    }
    if (text == lastClipboardSent_ || text.empty()) return;
    lastClipboardSent_ = text;

    auto t = std::make_shared<Outgoing>();
    t->id = nextId_++;
    t->kind = TransferKind::clipboardText;
    t->size = text.size();
    t->read = [bytes = Bytes(text.begin(), text.end())](std::uint64_t offset, std::size_t count) -> std::optional<Bytes> {
        if (offset >= bytes.size()) return Bytes();
        auto end = offset + std::min<std::uint64_t>(count, bytes.size() - offset);
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    };
    t->close = [] {};
    t->lastAdvanceNs = now();
    outgoing_[t->id] = t;
    pump(t);
}

void TransferEngine::sendFile(const std::filesystem::path& path) {
    std::string name = lastComponent(path);
    OwnedFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
        if (onFailed) onFailed("Cannot read " + name);
        return;
    }

    auto t = std::make_shared<Outgoing>();
    t->id = nextId_++;
    t->kind = TransferKind::file;
    t->name = name;
    t->size = static_cast<std::uint64_t>(info.st_size);
    auto shared = std::make_shared<OwnedFile>(std::move(file));
    t->read = [shared](std::uint64_t offset, std::size_t count) { return readAt(shared->fd(), offset, count); };
    t->close = [shared] { shared->close(); };
    t->lastAdvanceNs = now();
    outgoing_[t->id] = t;
    pump(t);
}

bool TransferEngine::handle(const Packet& packet) {
    if (auto start = packet.as<Packet::TransferStart>()) {
        started(*start);
    } else if (auto data = packet.as<Packet::TransferData>()) {
        received(*data);
    } else if (auto ack = packet.as<Packet::TransferAck>()) {
        acknowledged(*ack);
    } else {
        return false;
    }
    return true;
}

// ---- sending

void TransferEngine::pump() {
    std::vector<std::shared_ptr<Outgoing>> transfers;
    for (auto& [id, t] : outgoing_) transfers.push_back(t);
    for (auto& t : transfers) {
        if (t->live) pump(t);
    }
}

void TransferEngine::pump(const std::shared_ptr<Outgoing>& t) {
    if (!t->started) {
        std::uint64_t nowNs = now();
        if (!t->lastStartNs || nowNs - *t->lastStartNs > startResendNs) {
            t->lastStartNs = nowNs;
            send_(Packet::TransferStart{t->id, t->kind, t->size, t->name});
        }
        return;
    }
    while (t->live && t->next < t->size) {
        if (window <= 0 || t->next - t->acked >= static_cast<std::uint64_t>(window)) return;
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, t->size - t->next));
        auto bytes = t->read(t->next, count);
        if (!bytes || bytes->empty()) {
            failOutgoing(t, "Cannot read " + t->name);
            return;
        }
        std::uint64_t offset = t->next;
        t->next += bytes->size();
        send_(Packet::TransferData{t->id, offset, std::move(*bytes)});
    }
}

void TransferEngine::acknowledged(const Packet::TransferAck& ack) {
    auto it = outgoing_.find(ack.id);
    if (it == outgoing_.end()) return;
    auto t = it->second;
    t->started = true;
    if (ack.received > t->acked) {
        t->acked = ack.received;
        t->lastAdvanceNs = now();
        int tenth = tenthOf(ack.received, t->size);
        if (t->kind == TransferKind::file && tenth <= 9 && tenth > t->reportedTenth) {
            t->reportedTenth = tenth;
            if (onProgress) onProgress({t->name, ack.received, t->size, false});
            if (!t->live) return;
        }
    }
    if (t->next < t->acked) t->next = t->acked;

    if (ack.status == statusDone) {
        finishOutgoing(t, std::nullopt);
    } else if (ack.status == statusRefused) {
        // Refused once data flowed: the other side could not store what it had accepted.
        const bool accepted = t->next > 0 || t->acked > 0;
        finishOutgoing(t, t->kind != TransferKind::file ? std::nullopt
                          : accepted                     ? std::optional(t->name + " could not be stored by the other side")
                                                         : std::optional(t->name + " was refused by the other side"));
    } else if (t->acked < t->size) {
        pump(t);
    } else {
        finishOutgoing(t, std::nullopt);
    }
}

void TransferEngine::finishOutgoing(const std::shared_ptr<Outgoing>& t, std::optional<std::string> error) {
    t->close();
    t->live = false;
    outgoing_.erase(t->id);
    if (error) {
        if (onFailed) onFailed(*error);
    } else if (t->kind == TransferKind::file) {
        if (onFileSent) onFileSent(t->name);
    }
}

void TransferEngine::failOutgoing(const std::shared_ptr<Outgoing>& t, const std::string& message) {
    finishOutgoing(t, message);
}

void TransferEngine::tick() {
    pump();

    std::uint64_t nowNs = now();
    std::vector<std::shared_ptr<Outgoing>> transfers;
    for (auto& [id, t] : outgoing_) transfers.push_back(t);
    for (auto& t : transfers) {
        if (!t->live) continue;
        if (nowNs - t->lastAdvanceNs > giveUpSilenceNs) {
            failOutgoing(t, (t->name.empty() ? std::string("Clipboard") : t->name) + ": the other side stopped answering");
        } else if (t->started && t->acked < t->next && nowNs - std::max(t->lastRetryNs, t->lastAdvanceNs) > rewindSilenceNs) {
            // Go-back-N: everything after the acknowledged point goes again.
            t->next = t->acked;
            t->lastRetryNs = nowNs;
            pump(t);
        }
    }

    std::vector<std::pair<std::uint32_t, std::shared_ptr<Incoming>>> receiving(incoming_.begin(), incoming_.end());
    for (auto& [id, r] : receiving) {
        if (r->done || incoming_.find(id) == incoming_.end()) continue;
        if (nowNs - r->lastProgressNs > receiveSilenceNs) {
            failIncoming(id, r, (r->kind == TransferKind::clipboardText ? std::string("Clipboard") : r->name) +
                                    ": the other side stopped answering");
        } else if (nowNs - r->lastAckNs > ackIntervalNs) {
            r->sinceAck = 0;
            r->lastAckNs = nowNs;
            ack(id, r->contiguous, statusProgress);
        }
    }
}

// ---- receiving

void TransferEngine::ack(std::uint32_t id, std::uint64_t received, std::uint8_t status) {
    send_(Packet::TransferAck{id, received, status});
}

void TransferEngine::refuse(std::uint32_t id) {
    // A refusal never empties the memory; the oldest refusal is forgotten instead.
    if (finished_.insert_or_assign(id, statusRefused).second) refusals_.push_back(id);
    if (refusals_.size() > maxRememberedRefusals) {
        if (auto old = finished_.find(refusals_.front()); old != finished_.end() && old->second == statusRefused)
            finished_.erase(old);
        refusals_.pop_front();
    }
    ack(id, 0, statusRefused);
}

void TransferEngine::rememberCompletion(std::uint32_t id) {
    if (finished_.insert_or_assign(id, statusDone).second) completions_.push_back(id);
    if (completions_.size() > finishedMemory) {
        if (auto old = finished_.find(completions_.front()); old != finished_.end() && old->second == statusDone)
            finished_.erase(old);
        completions_.pop_front();
    }
}

void TransferEngine::started(const Packet::TransferStart& start) {
    if (auto f = finished_.find(start.id); f != finished_.end()) {
        ack(start.id, start.size, f->second);
        return;
    }
    if (auto it = incoming_.find(start.id); it != incoming_.end()) {
        it->second->sinceAck = 0;
        it->second->lastAckNs = now();
        ack(start.id, it->second->contiguous, statusProgress);
        return;
    }

    // No room now: no answer, so the sender repeats its start until a transfer ends.
    if (incoming_.size() >= maxIncomingTransfers) return;
    if (start.kind == TransferKind::clipboardText && start.size <= maxClipboardBytes) {
        std::uint64_t buffered = 0;
        for (const auto& [id, other] : incoming_)
            if (other->kind == TransferKind::clipboardText) buffered += other->size;
        if (buffered + start.size > maxBufferedBytes) return;
    }

    auto r = std::make_shared<Incoming>();
    r->kind = start.kind;
    r->name = cleanName(start.name);
    r->size = start.size;
    if (start.kind == TransferKind::file) {
        auto url = onIncomingFile ? onIncomingFile(r->name, r->size) : std::nullopt;
        if (!url) return refuse(start.id);
        if (auto free = freeBytes(url->parent_path()); free && *free < r->size) {
            removePlaceholder(*url);
            refuse(start.id);
            if (onFailed)
                onFailed(r->name + " was refused: " + Text::fileSize(r->size) + " does not fit in the " +
                         Text::fileSize(*free) + " free");
            return;
        }
        r->part = partPathFor(*url);
        r->file = OwnedFile(::open(r->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, receivedFileMode));
        if (!r->file || ::fchmod(r->file.fd(), receivedFileMode) != 0 || ::flock(r->file.fd(), LOCK_EX | LOCK_NB) != 0) {
            if (r->file) ::unlink(r->part.c_str());
            removePlaceholder(*url);
            return refuse(start.id);
        }
        r->url = std::move(url);
    } else if (start.size > maxClipboardBytes) {
        return refuse(start.id);
    }

    incoming_[start.id] = r;
    if (r->size == 0) {
        complete(start.id, r);
        return;
    }
    r->sinceAck = 0;
    r->lastAckNs = now();
    r->lastProgressNs = r->lastAckNs;
    ack(start.id, 0, statusProgress); // lets the sender begin
}

void TransferEngine::received(const Packet::TransferData& data) {
    auto it = incoming_.find(data.id);
    if (it == incoming_.end()) {
        if (auto f = finished_.find(data.id); f != finished_.end()) {
            std::uint64_t end = data.offset + std::min<std::uint64_t>(data.bytes.size(), ~data.offset); // saturating
            ack(data.id, end, f->second);
        }
        return;
    }
    auto r = it->second;
    if (r->done) {
        r->sinceAck = 0;
        r->lastAckNs = now();
        ack(data.id, r->contiguous, statusProgress);
        return;
    }

    // Beyond the announced size (checked without overflow), nothing in it, or all of it stored.
    std::uint64_t count = data.bytes.size();
    if (count == 0 || data.offset > r->size || count > r->size - data.offset) return;
    std::uint64_t offset = data.offset, end = offset + count;
    if (end <= r->contiguous) return;
    auto after = r->ranges.upper_bound(offset); // the first stretch starting above offset
    if (after != r->ranges.begin() && std::prev(after)->second >= end) return;
    // Beyond the window: a sender sends at most a window past what it was told arrived (the
    // contiguous point or less), its last chunk reaching at most one chunk further.
    const auto windowBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(window, 0));
    if (end - r->contiguous > windowBytes + chunk) return;
    if (r->ranges.size() >= maxRanges && offset > r->contiguous) return;

    if (r->kind == TransferKind::file) {
        if (!writeAt(r->file.fd(), offset, data.bytes))
            return failIncoming(data.id, r, "Cannot write " + r->name + ": " + causeOf(errno));
    } else {
        if (r->buffer.size() < r->size) r->buffer.assign(static_cast<std::size_t>(r->size), 0);
        std::copy(data.bytes.begin(), data.bytes.end(), r->buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    r->lastProgressNs = now();

    // Merge [offset, end) with the stretches it touches; one reaching contiguous raises it.
    std::uint64_t lower = offset, upper = end;
    if (after != r->ranges.begin()) {
        if (auto before = std::prev(after); before->second >= lower) {
            lower = before->first;
            upper = std::max(upper, before->second);
            r->ranges.erase(before);
        }
    }
    while (after != r->ranges.end() && after->first <= upper) {
        upper = std::max(upper, after->second);
        after = r->ranges.erase(after);
    }
    if (lower <= r->contiguous) r->contiguous = std::max(r->contiguous, upper);
    else r->ranges.emplace_hint(after, lower, upper);

    if (r->contiguous < r->size) {
        if (++r->sinceAck >= ackEveryPackets) {
            r->sinceAck = 0;
            r->lastAckNs = now();
            ack(data.id, r->contiguous, statusProgress);
        }
        if (r->kind == TransferKind::file) {
            int tenth = tenthOf(r->contiguous, r->size);
            if (tenth > r->reportedTenth) {
                r->reportedTenth = tenth;
                if (onProgress) onProgress({r->name, r->contiguous, r->size, true});
            }
        }
    } else {
        complete(data.id, r);
    }
}

void TransferEngine::complete(std::uint32_t id, const std::shared_ptr<Incoming>& r) {
    // A file is only received once the system has taken all of it: synced, then given its name
    // (while still locked, so that no cleaning of leftovers takes it first).
    if (r->kind == TransferKind::file) {
        if (::fsync(r->file.fd()) != 0 || ::rename(r->part.c_str(), r->url->c_str()) != 0)
            return failIncoming(id, r, "Cannot write " + r->name + ": " + causeOf(errno));
        syncFolder(r->url->parent_path());
        r->file.close();
    }
    r->done = true;
    incoming_.erase(id);
    rememberCompletion(id);
    ack(id, r->size, statusDone);
    if (r->kind == TransferKind::file) {
        if (onFileReceived) onFileReceived(*r->url);
    } else {
        std::string text = Text::decodeLenient(r->buffer);
        lastClipboardSent_ = text;
        if (onClipboardText) onClipboardText(text);
    }
}

void TransferEngine::failIncoming(std::uint32_t id, const std::shared_ptr<Incoming>& r, const std::string& message) {
    discard(*r);
    r->done = true;
    incoming_.erase(id);
    refuse(id);
    if (onFailed) onFailed(message);
}

void TransferEngine::reset() {
    auto outgoing = std::move(outgoing_);
    outgoing_.clear();
    for (auto& [id, t] : outgoing) {
        t->live = false;
        t->close();
    }
    auto incoming = std::move(incoming_);
    incoming_.clear();
    for (auto& [id, r] : incoming) discard(*r);
}

void TransferEngine::discard(Incoming& r) {
    if (r.url) {
        ::unlink(r.part.c_str());
        removePlaceholder(*r.url);
    }
    r.file.close();
}

std::size_t TransferEngine::removePartialFiles(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= partPrefix.size() + partSuffix.size() || !name.starts_with(partPrefix) ||
            !name.ends_with(partSuffix))
            continue;
        OwnedFile file(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat info {};
        if (!file || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A part file still being written (by another program on this folder) is locked.
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::unlink(it->path().c_str()) != 0) continue;
        ++removed;
        const auto placeholder =
            folder / name.substr(partPrefix.size(), name.size() - partPrefix.size() - partSuffix.size());
        if (partPathFor(placeholder) == it->path()) removePlaceholder(placeholder);
    }
    return removed;
}

void TransferEngine::forgetClipboard() {
    lastClipboardSent_.clear();
    oversized_.reset();
}

std::vector<TransferEngine::Progress> TransferEngine::inProgress() const {
    std::vector<Progress> list;
    for (const auto& [id, t] : outgoing_) list.push_back(Progress{t->name, t->acked, t->size, false});
    for (const auto& [id, r] : incoming_)
        if (!r->done) list.push_back(Progress{r->kind == TransferKind::clipboardText ? std::string() : r->name, r->contiguous, r->size, true});
    return list;
}

bool TransferEngine::isBusy() const {
    if (!outgoing_.empty()) return true;
    return std::any_of(incoming_.begin(), incoming_.end(), [](const auto& entry) { return !entry.second->done; });
}

// ---- names

std::string TransferEngine::cleanName(std::string_view offered) {
    // The last path component ("a/b/" names b; a name of slashes only stays one slash).
    std::string_view name = offered;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) name.remove_prefix(slash + 1);

    // Invisible format characters go first (the bidirectional controls that would show
    // "invoice\u202Efdp.exe" as "invoiceexe.pdf", zero-width spaces, ...), so that none can hide
    // a leading dot or blank; then white space and line breaks are trimmed at both ends.
    std::vector<std::pair<char32_t, std::string_view>> points;
    for (std::size_t i = 0; i < name.size();) {
        auto [c, n] = codePoint(name.substr(i));
        if (!Text::isInvisibleFormat(c)) points.push_back({c, name.substr(i, n)});
        i += n;
    }
    std::size_t first = 0, last = points.size();
    while (first < last && isWhiteSpace(points[first].first)) ++first;
    while (last > first && isWhiteSpace(points[last - 1].first)) --last;

    // Separators, ":" and every control character (NUL included) become "_".
    std::string cleaned;
    std::size_t characters = 0;
    for (std::size_t i = first; i < last; ++i) {
        char32_t c = points[i].first;
        if (c == '/' || c == ':' || isControl(c)) cleaned += '_';
        else cleaned += points[i].second;
        ++characters;
    }

    // "", ".", ".." and hidden names get "file" in front and can no longer climb or hide.
    if (cleaned.empty() || cleaned.front() == '.') return std::string(Text::cut("file" + cleaned, maxNameBytes));
    if (characters > maxNameCharacters) cleaned = Text::firstCharacters(cleaned, maxNameCharacters);
    return std::string(Text::cut(cleaned, maxNameBytes));
}

std::optional<std::filesystem::path> TransferEngine::uniqueURL(const std::filesystem::path& folder, std::string_view name) {
    constexpr int maxTries = 10'000;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // A folder that cannot be made is left to the next step: creating the file there fails.
    std::error_code ec;
    createPrivateFolders(folder, ec);

    // Where the last numbered search for a name in a folder ended, so that offers of one name
    // do not each scan from 2 again. Engines of several sessions call this on their own queues.
    constexpr std::size_t rememberedNames = 256;
    static std::mutex searchesLock;
    static std::map<std::pair<std::string, std::string>, int> searches; // (folder, name) -> next n
    const std::pair<std::string, std::string> key{folder.string(), std::string(name)};

    auto create = [](const std::filesystem::path& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, receivedFileMode);
        if (fd < 0) return errno == EEXIST ? 0 : -1;
        ::fchmod(fd, receivedFileMode);
        ::close(fd);
        return 1;
    };
    auto plainPath = folder / std::string(Text::cut(name, maxNameBytes));
    if (int created = create(plainPath); created != 0) return created > 0 ? std::optional(plainPath) : std::nullopt;

    int first = 2;
    {
        std::lock_guard lock(searchesLock);
        if (auto it = searches.find(key); it != searches.end()) first = it->second;
    }
    std::filesystem::path plain{std::string(name)};
    std::string base = plain.stem().string();
    std::string extension = plain.extension().string(); // with its dot, or empty
    for (int n = first; n < first + maxTries && n > 0; ++n) {
        std::string suffix = " (" + std::to_string(n) + ")";
        std::size_t room = maxNameBytes - std::min(maxNameBytes, suffix.size() + extension.size());
        auto path = folder / (std::string(Text::cut(base, room)) + suffix + extension);
        int created = create(path);
        if (created < 0) return std::nullopt;
        if (created > 0) {
            std::lock_guard lock(searchesLock);
            if (searches.size() >= rememberedNames && !searches.contains(key)) searches.clear();
            searches[key] = n + 1;
            return path;
        }
    }
    return std::nullopt;
}

std::filesystem::path TransferEngine::downloadsFolder() {
    const char* homeVariable = std::getenv("HOME");
    std::string home = homeVariable ? homeVariable : "";
    const char* configVariable = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path config = configVariable && *configVariable ? std::filesystem::path(configVariable)
                                                                     : std::filesystem::path(home) / ".config";

    // Lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads" or with an absolute path.
    std::filesystem::path folder = std::filesystem::path(home) / "Downloads";
    std::ifstream dirs(config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(dirs, line)) {
        std::string_view text = line;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (text.substr(0, key.size()) != key) continue;
        text.remove_prefix(key.size());
        if (text.size() < 2 || text.front() != '"') continue;
        auto close = text.find('"', 1);
        if (close == std::string_view::npos) continue;
        std::string value(text.substr(1, close - 1));
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value.front() == '/') folder = value;
    }
    return folder / "Orvane";
}

} // namespace ov

#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "OVCore/Bytes.hpp"

namespace ov {

// Compares the UTF-8 bytes of two texts in time that depends only on the longer length: a byte
// past the end of the shorter text counts as 0, and different lengths never compare equal.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Who may connect without the session PIN: trusted devices, remembered across restarts, and
// one-time eight-digit guest codes, kept in memory only.
//
// "trusted-devices.json", beside the default host key: one compact JSON array, one object per
// device in the order first trusted:
//   {"publicKey": standard Base64 of the raw Ed25519 key, "name": text,
//    "added": seconds (with fraction) since 2001-01-01 00:00:00 UTC}
// Written whole on every change: a private (0600) temporary file renamed into place.
//
// Every operation may be called from any thread; one lock guards both lists. onChange runs after
// the lock is released, on the thread of the caller that changed the list.
class AccessList {
public:
    // Seconds between 1970-01-01 and 2001-01-01, the file's reference date.
    static constexpr double referenceDateOffsetSeconds = 978'307'200;
    // More are refused (with a log line): each is a way in without the PIN.
    static constexpr std::size_t maxDevices = 64;
    static constexpr std::size_t codeDigits = 8;
    static constexpr const char* fileName = "trusted-devices.json";

    struct Device {
        Bytes publicKey;        // raw Ed25519 key of the viewer's device identity, as it sent it
        std::string name;       // as the viewer sent it
        double addedSeconds = 0; // when first trusted, seconds since 2001-01-01 00:00:00 UTC
        // Standard Base64 of the key: a device's identity in lists.
        std::string id() const;
        friend bool operator==(const Device&, const Device&) = default;
    };
    struct Invite {
        std::string code;          // eight decimal digits, leading zeros kept
        double expiresSeconds = 0; // refused from this moment on, seconds since 2001-01-01 UTC
        friend bool operator==(const Invite&, const Invite&) = default;
    };

    using Log = std::function<void(const std::string&)>;
    // Wall-clock seconds since 2001-01-01 00:00:00 UTC.
    using Clock = std::function<double()>;

    // Loads the devices stored at `file`. A missing file is an empty list. A file that cannot be
    // read or does not hold a list of devices is moved aside to `file` + ".invalid" (".invalid.1",
    // ... when taken) and logged, so that the next save does not destroy it; when it cannot be
    // moved, changes are kept in memory only and never written over it. Never throws for the file.
    explicit AccessList(std::filesystem::path file, Log log = {}, Clock clock = {});
    AccessList(const AccessList&) = delete;
    AccessList& operator=(const AccessList&) = delete;

    // $XDG_DATA_HOME/Orvane/trusted-devices.json, beside the default host key.
    static std::filesystem::path defaultURL();
    // The system's wall clock on the file's scale.
    static double nowSeconds();

    const std::filesystem::path& url() const { return url_; }
    std::vector<Device> trusted() const;
    bool isTrusted(ByteView publicKey) const;
    // Renames a known key (an empty name too) or appends a new one (named "Device" when the name
    // is empty), saves and calls onChange. False, with a log line, when a new key would make more
    // than maxDevices.
    bool trust(ByteView publicKey, const std::string& name);
    // Removes every device with this key (name and date are not compared), saves and calls
    // onChange, also when nothing matched.
    void remove(const Device& device);

    // A new code, valid for `hours`.
    Invite newInvite(double hours);
    // Forgets expired codes, then consumes the oldest live invitation with exactly this code.
    bool redeem(std::string_view code);
    std::vector<Invite> liveInvites() const;

    void setOnChange(std::function<void()> onChange);

    // The file's text for these devices, and the devices of such a text (throws for anything
    // else). Public for the tests and for tools that read the file.
    static std::string encode(const std::vector<Device>& devices);
    static std::vector<Device> decode(std::string_view text);

private:
    void load();
    void save(); // with lock_ held
    void notify();
    void logLine(const std::string& line) const;
    double now() const { return clock_ ? clock_() : nowSeconds(); }

    const std::filesystem::path url_;
    const Log log_;
    const Clock clock_;

    mutable std::mutex lock_; // guards everything below
    std::vector<Device> devices_;
    std::vector<Invite> invites_;
    std::function<void()> onChange_;
    bool saveRefused_ = false; // a damaged file that could not be moved aside is never overwritten
};

} // namespace ov

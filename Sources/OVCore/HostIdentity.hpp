#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "OVCore/Bytes.hpp"
#include "OVCore/Crypto.hpp"

namespace ov {

// A long-term Ed25519 key and the names derived from it. The host's key names the host: its
// ten-character host ID ("CSM7N-BFRCA" when shown) is the first 50 bits of the SHA-256 of the raw
// public key in Crockford's Base32. A viewer's device key has the same form.
//
// Key file: exactly the 32 raw bytes of the RFC 8032 private key, nothing else, mode 0600.
class HostIdentity {
public:
    static constexpr std::size_t idLength = 10;
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

    explicit HostIdentity(crypto::Ed25519Key signingKey);

    const crypto::Ed25519Key& signingKey() const { return signingKey_; }
    Bytes publicKey() const;           // raw 32 bytes
    const std::string& id() const { return id_; }

    // The host ID of any bytes (normally a raw public key).
    static std::string id(ByteView bytes);
    // What a user typed, brought back to the bare ID: upper-cased with the full Unicode mapping
    // ("ß" gives "SS"), then character by character "-" and " " dropped, O read as 0, I and L as
    // 1. Nothing else is checked.
    static std::string normalize(std::string_view text);
    // "ABCDE-FGHJK" for a text of ten characters (as a reader counts them: a letter with its
    // combining marks is one); any other text unchanged.
    static std::string format(std::string_view text);

    // The identity stored at `path`, or a new one written there when the file is missing or not
    // a 32-byte key. A file of the wrong size, or a FIFO, a socket or a device (never opened for
    // more than a look, so that it cannot stall the start), is not destroyed: it is moved aside
    // to `path` + ".invalid" (".invalid.1", ... when that exists; onLog is told, standard output
    // when it is not set) before the new key takes its place.
    // Missing folders are made 0700 and the new file is 0600 from the moment it exists (a
    // private temporary file renamed into place), whatever the umask. Throws
    // std::filesystem::filesystem_error when the folder or file cannot be made, and when an
    // existing file cannot be read or is a folder (its key is kept rather than replaced).
    static HostIdentity loadOrCreate(const std::filesystem::path& path,
                                     const std::function<void(const std::string&)>& onLog = {});
    // $XDG_DATA_HOME/Orvane/host-identity.key (XDG_DATA_HOME defaults to ~/.local/share).
    static std::filesystem::path defaultURL();
    // "device-identity.key" beside the host key.
    static std::filesystem::path defaultDeviceURL();

    // The bytes a host signs to register with a rendezvous server: label (5), the ID's first 10
    // UTF-8 bytes, timestampMs (u64 big-endian).
    static Bytes registerMessage(std::string_view id, std::uint64_t timestampMs);
    Bytes signRegistration(std::uint64_t timestampMs) const;

    // The text a host signs to sign in to the web-socket signaling service: label (4 ASCII
    // bytes), the host ID, the service's nonce, as UTF-8.
    static std::string signInMessage(std::string_view id, std::string_view nonce);
    Bytes signSignIn(std::string_view nonce) const;

    // The bytes a device signs to prove it holds its key in a session: label (16), the
    // session's 32-byte handshake transcript.
    static Bytes deviceMessage(ByteView transcript);
    Bytes signDevice(ByteView transcript) const;
    static bool verifyDevice(ByteView publicKey, ByteView signature, ByteView transcript);

private:
    crypto::Ed25519Key signingKey_;
    std::string id_;
};

} // namespace ov

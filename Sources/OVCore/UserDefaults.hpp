#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ov {

// A program's own small settings store: one JSON object in "<domain>.json" under
// $XDG_CONFIG_HOME/Orvane/ (~/.config/Orvane/ by default). Each program has its own domain (its
// executable's name), so what the desktop app stores is not seen by ovclient and the other way
// round.
//
// Every read goes to the file, so a value written by another process of the same program is seen
// at once. A write reads the file, changes one key and puts the whole object back through a
// temporary file and a rename: a crash or a full disk leaves the previous file whole. Values keep
// their JSON types, and keys this program does not know are written back unchanged. Writers of
// one folder, in this process and in others, take turns (a lock on the folder), so that two
// programs saving at the same moment do not lose each other's keys. The folder, when this store
// makes it, is 0700 and the file 0600, whatever the umask.
class UserDefaults {
public:
    UserDefaults(std::string domain, std::filesystem::path folder = defaultFolder());
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The store of the running program, named after its executable.
    static UserDefaults& standard();
    // $XDG_CONFIG_HOME/Orvane, or $HOME/.config/Orvane when that is unset, empty or relative.
    static std::filesystem::path defaultFolder();

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& file() const { return file_; }

    // The value stored under key; null when there is none (or the file is missing or unreadable).
    nlohmann::json value(std::string_view key) const;
    // Stores value under key (null removes the key). False when the file could not be written;
    // the previous file is then unchanged.
    bool set(std::string_view key, nlohmann::json value);
    bool remove(std::string_view key) { return set(key, nullptr); }
    // Replaces the value under key with change(the value now stored, null when none) in one step:
    // no writer of the folder, in this process or another, comes between the read and the write.
    // A null result removes the key. change runs with the folder locked: it must not use a store
    // of the same folder. False when the file could not be written.
    bool update(std::string_view key, const std::function<nlohmann::json(nlohmann::json current)>& change);
    // Everything stored: always an object (empty when the file is missing or not an object).
    nlohmann::json dictionary() const;

private:
    bool write(const nlohmann::json& object) const;

    std::string domain_;
    std::filesystem::path folder_;
    std::filesystem::path file_;
    // Serialises this object's read-modify-write with itself; other stores and other processes
    // are kept out by the folder lock.
    mutable std::mutex mutex_;
};

} // namespace ov

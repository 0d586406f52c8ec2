// The known-hosts store read from whatever its file holds (it may have been edited, cut short or
// written by another version): reading never fails, and every entry that reads saves back to an
// entry that reads the same, without touching the other hosts or the store's other keys.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "OVCore/KnownHosts.hpp"

using namespace ov;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A folder of its own for each input (on tmpfs where there is one), removed when the input ends.
struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/ov-known-hosts-fuzz.XXXXXX");
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Folder folder;
    UserDefaults defaults("ovclient", folder.path);
    {
        std::ofstream out(defaults.file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const nlohmann::json before = defaults.dictionary();
    check(before.is_object());

    std::vector<std::string> ids{"ABCDE-FGHJK"};
    if (auto hosts = defaults.value(KnownHosts::defaultsKey); hosts.is_object()) {
        for (const auto& [id, entry] : hosts.items()) {
            if (ids.size() == 4) break;
            ids.push_back(id);
        }
    }
    for (const auto& id : ids) {
        auto info = KnownHosts::wakeInfo(id, defaults);
        if (!info) continue;
        check(info->mac.size() == 6);
        check(KnownHosts::save(id, info->mac, info->broadcasts, defaults));
        check(KnownHosts::wakeInfo(id, defaults) == info);
        // Nothing else changed.
        nlohmann::json now = defaults.dictionary(), then = before;
        now[KnownHosts::defaultsKey].erase(id);
        then[KnownHosts::defaultsKey].erase(id);
        check(now == then);
        std::ofstream restore(defaults.file(), std::ios::binary | std::ios::trunc);
        restore.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    return 0;
}

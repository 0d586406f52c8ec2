#pragma once

#include <filesystem>

namespace ov {

// Opening the app at login: an XDG autostart entry, "orvane.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart), that starts this program. Enabled while the entry exists and is not hidden.
class LoginItem {
public:
    static constexpr const char* fileName = "orvane.desktop";

    static std::filesystem::path entry();
    bool enabled() const;
    // Writes or removes the entry; throws std::runtime_error with the reason when it cannot.
    void setEnabled(bool on);
};

} // namespace ov

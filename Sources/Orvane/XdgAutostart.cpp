#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Orvane/LoginItem.hpp"

namespace ov {

namespace fs = std::filesystem;

fs::path LoginItem::entry() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config && *config && fs::path(config).is_absolute()) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home ? home : "") / ".config";
    }
    return base / "autostart" / fileName;
}

bool LoginItem::enabled() const {
    std::ifstream file(entry());
    if (!file) return false;
    std::string line;
    while (std::getline(file, line))
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
}

void LoginItem::setEnabled(bool on) {
    const fs::path path = entry();
    std::error_code error;
    if (!on) {
        fs::remove(path, error);
        if (error) throw std::runtime_error(error.message());
        return;
    }
    fs::create_directories(path.parent_path(), error);
    if (error) throw std::runtime_error(error.message());
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error(error.message());

    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Orvane Remote\n"
         << "Exec=\"" << program.string() << "\"\n"
         << "X-GNOME-Autostart-enabled=true\n";
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << text.str();
        file.flush();
        if (!file) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path, error);
    if (error) throw std::runtime_error(error.message());
}

} // namespace ov

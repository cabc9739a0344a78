#include "helper/app/AutostartLoginItem.hpp"

#include "helper/base/HelperBundle.hpp"
#include "helper/base/UserDefaults.hpp"
#include "platform/files/PrivateFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veltrik {

std::filesystem::path AutostartLoginItem::defaultFile() {
    return UserDefaults::configHome() / "autostart" / (std::string(bundleIdentifier) + ".desktop");
}

AutostartLoginItem::AutostartLoginItem(std::string executable, std::filesystem::path file)
    : executable_(std::move(executable)), file_(std::move(file)) {}

std::string AutostartLoginItem::entryText(const std::string& executable) {
    // The Exec key takes the program as one quoted argument: inside the quotes ", `, $ and \ are
    // escaped, then the value's own escaping doubles every backslash, and % is doubled as the
    // field-code escape.
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '\n' || c == '\r') {
            quoted += ' ';
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return "[Desktop Entry]\nType=Application\nName=Quorvantel Helper\nExec=" + quoted +
           "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
}

bool AutostartLoginItem::enabled() {
    struct stat info {};
    return ::stat(file_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> AutostartLoginItem::setEnabled(bool on) {
    if (!on) {
        if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
        return std::nullopt;
    }
    if (executable_.empty() || executable_.front() != '/') return std::string("the helper's own path is unknown");
    const auto folder = file_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error.message();
    return writePrivateFileAtomically(file_, entryText(executable_));
}

} // namespace veltrik

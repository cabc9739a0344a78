#pragma once

#include <stdexcept>
#include <string>

namespace veltrik {

// A failure talking to the X server. The text is meant for logs and the user.
class X11Error : public std::runtime_error {
public:
    enum class Kind {
        noDisplay,        // no display is named ($DISPLAY unset or empty)
        connectionFailed, // the named display could not be opened
        missingExtension, // the server lacks an extension this needs
        unsupported,      // the screen's pixel format cannot be read
        connectionLost,   // the server closed the connection or went away
        requestFailed,    // the server answered a request with an error
    };

    X11Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace veltrik

#pragma once

#include "platform/windows/WindowSystem.hpp"

#include <map>
#include <mutex>

namespace veltrik {

// An in-memory desktop for tests: its fields are the windows, screens and owners it reports, and it
// records every write.
class MemoryWindowSystem final : public WindowSystem {
public:
    struct Window {
        WindowListEntry entry;      // what the window list says (bounds may differ from frame)
        std::optional<Rect> frame;  // what position and size reads give
        std::optional<Rect> closeButton;
        bool onScreen = true;
        bool ignoresWrites = false;
        Size minimumSize;           // sizes below this are raised, as an application would
    };

    std::vector<Window> stack; // front to back
    std::int32_t frontmost = 0;
    std::map<std::int32_t, std::string> names;
    std::map<std::int32_t, std::uint32_t> focused; // the active window of a process, when it has one
    std::map<std::uint32_t, std::vector<std::string>> classes; // WM_CLASS names by window
    std::vector<ScreenFrames> screenList;
    bool trusted = true;

    struct Write {
        std::uint32_t window = 0;
        std::optional<Point> position;
        std::optional<Size> size;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    int listReads = 0; // how often the window list was read: once per refresh of a tracker

    Window* find(std::uint32_t id);
    // Removes a window, as closing it would.
    void destroy(std::uint32_t id);
    // Tells the activation watches that the active window changed.
    void activationChanged();

    std::vector<WindowListEntry> windows() override;
    std::int32_t frontmostPid() override { return frontmost; }
    std::string applicationName(std::int32_t pid) override;
    std::optional<std::uint32_t> focusedWindow(std::int32_t pid) override;
    std::optional<std::uint32_t> mainWindow(std::int32_t pid) override;
    std::optional<std::int32_t> windowPid(std::uint32_t window) override;
    // The frontmost process's focused window.
    std::optional<std::uint32_t> activeWindow() override { return focusedWindow(frontmost); }
    std::vector<std::string> windowClass(std::uint32_t window) override {
        auto it = classes.find(window);
        return it == classes.end() ? std::vector<std::string>{} : it->second;
    }
    std::optional<Rect> frame(std::uint32_t window) override;
    std::optional<Rect> closeButton(std::uint32_t window) override;
    bool setPosition(std::uint32_t window, Point origin) override;
    bool setSize(std::uint32_t window, Size size) override;
    // Activation makes the window's owner frontmost unless the window ignores writes.
    bool activate(std::uint32_t window) override;
    std::vector<std::uint32_t> activations;
    std::vector<ScreenFrames> screens() override { return screenList; }
    bool inputTrusted() override { return trusted; }
    std::shared_ptr<void> watchActivation(std::function<void()> onChange) override;

private:
    std::mutex watchLock_;
    std::vector<std::weak_ptr<std::function<void()>>> watches_;
};

} // namespace veltrik

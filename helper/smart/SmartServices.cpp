#include "helper/smart/SmartServices.hpp"

#include "core/dispatch/WorkerPool.hpp"
#include "platform/x11/X11Pointer.hpp"

#include <thread>
#include <unistd.h>

namespace veltrik {

SmartServices SmartServices::platform() {
    SmartServices s;
    s.accessibility = Accessibility::shared();
    std::shared_ptr<WindowSystem> windows = makeEwmhWindowSystem();
    s.windows = windows;
    s.ownPid = std::int32_t(::getpid());
    // Input injection through XTEST is what the accessibility permission stands for here.
    s.trusted = [windows, lock = s.windowsLock] {
        std::lock_guard hold(*lock);
        return windows->inputTrusted();
    };
    s.pointer = []() -> std::optional<Point> {
        try {
            return openXcbPointer()->position();
        } catch (...) {
            return std::nullopt;
        }
    };
    s.recognizer = TextRecognizer::tesseract();
    s.clipboard = Clipboard::x11();
    s.worker = WorkerPool::userInitiated();
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return s;
}

const std::shared_ptr<const SmartServices>& SmartServices::shared() {
    static const std::shared_ptr<const SmartServices> instance = std::make_shared<const SmartServices>(platform());
    return instance;
}

std::vector<SmartSelector::App> SmartServices::candidateApps(std::string_view hint) const {
    std::lock_guard hold(*windowsLock);
    return SmartSelector::candidateApps(*windows, hint, ownPid);
}

std::int32_t SmartServices::frontmostPid() const {
    std::lock_guard hold(*windowsLock);
    const auto pid = windows->frontmostPid();
    return pid == ownPid ? 0 : pid;
}

std::optional<std::string> SmartServices::appName(std::int32_t pid) const {
    if (pid <= 0) return std::nullopt;
    std::lock_guard hold(*windowsLock);
    auto name = windows->applicationName(pid);
    if (name.empty()) return std::nullopt;
    return name;
}

void SmartServices::activate(std::int32_t pid) const {
    std::lock_guard hold(*windowsLock);
    auto window = windows->mainWindow(pid);
    if (window) windows->activate(*window);
}

std::optional<Element> SmartServices::focusedElement() const {
    const auto pid = frontmostPid();
    if (pid <= 0) return std::nullopt;
    return accessibility->focusedElement(pid);
}

Element SmartServices::windowOf(const Element& element) const {
    auto root = element ? accessibility->application(element->pid()) : std::nullopt;
    if (!root) return nullptr;
    Element e = element;
    // Trees are shallow; the bound only guards against a cycle in a broken tree.
    for (int up = 0; up < 256; ++up) {
        auto parent = accessibility->parent(e);
        if (!parent) return nullptr;
        if (sameElement(*parent, *root)) return e;
        e = *parent;
    }
    return nullptr;
}

Element SmartServices::focusedWindow(std::int32_t pid) const {
    if (auto focused = accessibility->focusedElement(pid))
        if (auto window = windowOf(*focused)) return window;
    auto root = accessibility->application(pid);
    if (!root) return nullptr;
    auto windows = accessibility->children(*root);
    return windows.empty() ? nullptr : windows.front();
}

void SmartServices::pause(std::chrono::milliseconds duration) const {
    if (sleep) sleep(duration);
}

} // namespace veltrik

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrik {

// What the clipboard held: every target (format) its owner offered, with that target's data.
struct ClipboardContents {
    std::vector<std::pair<std::string, std::string>> targets; // (target name, data)
    bool empty() const { return targets.empty(); }
    bool operator==(const ClipboardContents&) const = default;
};

// The desktop's clipboard (and the primary selection, which is read, cleared and put back). Callable
// from any thread; every call is bounded in time, and every failure gives none or false.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The X11 CLIPBOARD selection on a connection and thread of its own, to $DISPLAY or `display`.
    static std::shared_ptr<Clipboard> x11(std::optional<std::string> display = std::nullopt);

    // Rises whenever the clipboard gets a new owner (a copy anywhere, or restore here).
    virtual std::uint64_t changeCount() = 0;
    // Every target of the current contents; empty contents when nobody owns the clipboard.
    virtual std::optional<ClipboardContents> save() = 0;
    // The contents as UTF-8 text.
    virtual std::optional<std::string> text() = 0;
    // The primary selection (the text last selected anywhere) as UTF-8 text.
    virtual std::optional<std::string> primaryText() = 0;
    // Offers the contents as the clipboard's until someone else copies; empty contents clear it.
    virtual bool restore(const ClipboardContents& contents) = 0;
    // Leaves the primary selection without an owner: the program that held it is told so and drops
    // its selection (a terminal unhighlights it), and primaryText() gives none until something is
    // selected again. True when nobody owns it afterwards.
    virtual bool clearPrimary() = 0;
    // Puts back a primary selection read before (none: leaves it without an owner): offers the
    // text as the primary selection until something else is selected. True when done.
    virtual bool restorePrimary(const std::optional<std::string>& text) = 0;
};

} // namespace veltrik

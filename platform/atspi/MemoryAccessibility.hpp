#pragma once

#include "platform/atspi/Accessibility.hpp"
#include "platform/atspi/AccessibilityWatchers.hpp"

#include <map>
#include <mutex>

namespace veltrik {

// An in-memory accessibility tree for tests. Nodes are plain records; handles are their ids.
// Text offsets are UTF-16 units throughout, as the records count them.
class MemoryAccessibility final : public Accessibility {
public:
    struct Node {
        std::int32_t pid = 0;
        std::optional<std::string> role;
        std::optional<std::string> subrole;
        std::optional<std::string> title;
        std::optional<bool> editable;
        std::optional<Rect> frame;
        std::optional<AccessibleValue> value;
        std::optional<TextRange> selection;
        // Character bounds by UTF-16 index; an index without an entry has none.
        std::map<std::int64_t, Rect> characterBounds;
        // rangeForPosition answers this for any point, when set.
        std::function<std::optional<TextRange>(Point)> rangeAt;
        bool ignoresWrites = false;  // accepts writes without applying them
        bool refusesWrites = false;  // answers every write with a failure
        // Whether the selection can be written; unset: when the node has a selection.
        std::optional<bool> selectionSettable;
        bool terminal = false;
        std::int64_t parent = 0; // 0: none
        std::vector<std::int64_t> children;
    };

    bool reachable = true;
    // The process whose window is active; none when no application says so.
    std::optional<std::int32_t> active;

    // Adds a node; a node with a parent is appended to the parent's children.
    std::int64_t add(Node node);
    Node& node(std::int64_t id);
    Element element(std::int64_t id) const;
    std::int64_t idOf(const Element& element) const;
    // The application root and focused element of a process.
    void setApplication(std::int32_t pid, std::int64_t id);
    void setFocus(std::int32_t pid, std::optional<std::int64_t> id);
    // Delivers an event to the watches of a process, as a backend does after a focus change.
    void emit(std::int32_t pid) { watchers_.notify(pid); }

    // What was asked of the tree.
    int selectionWrites = 0;
    int frameWrites = 0;
    int valueReads = 0;
    int roleReads = 0; // one per element a walk examines
    int focusWrites = 0;

    bool available() override;
    std::optional<Element> application(std::int32_t pid) override;
    std::optional<Element> focusedElement(std::int32_t pid) override;
    std::optional<std::int32_t> activePid() override { return reachable ? active : std::nullopt; }
    std::optional<std::string> role(const Element& element) override;
    std::optional<std::string> subrole(const Element& element) override;
    std::optional<std::string> title(const Element& element) override;
    std::optional<bool> editable(const Element& element) override;
    std::optional<Rect> frame(const Element& element) override;
    std::optional<AccessibleValue> value(const Element& element, std::size_t maxUtf16Units) override;
    std::optional<TextRange> selectedRange(const Element& element) override;
    std::optional<Rect> characterBounds(const Element& element, std::int64_t index) override;
    std::optional<TextRange> rangeForPosition(const Element& element, Point point) override;
    std::optional<Element> parent(const Element& element) override;
    std::vector<Element> children(const Element& element) override;
    bool setFrame(const Element& element, const Rect& frame) override;
    bool setSelectedRange(const Element& element, TextRange range) override;
    bool selectionSettable(const Element& element) override;
    std::optional<Element> elementAtPoint(std::int32_t pid, Point point) override;
    bool isTerminal(const Element& element) override;
    bool focus(const Element& element) override;
    std::shared_ptr<void> watch(std::int32_t pid, std::function<void()> onChange) override;

private:
    Node* find(const Element& element);

    mutable std::recursive_mutex lock_;
    std::map<std::int64_t, Node> nodes_;
    std::map<std::int32_t, std::int64_t> applications_;
    std::map<std::int32_t, std::int64_t> focus_;
    std::int64_t next_ = 1;
    AccessibilityWatchers watchers_;
};

} // namespace veltrik

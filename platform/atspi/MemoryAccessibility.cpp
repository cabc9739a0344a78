/*
 * Keeps an accessibility tree in memory and answers the Accessibility calls from it, with switches
 * to imitate an unreachable service or elements that refuse or ignore writes. Nodes live in a map
 * keyed by id, and callers hold small handles that find() resolves back to a node on each call.
 * Separate maps tie a process id to its root node and to its focused node. Public methods that
 * touch these maps take lock_, and some call element() while holding it, so the lock has to be
 * recursive.
 */
#include "platform/atspi/MemoryAccessibility.hpp"

#include "platform/atspi/Utf16Offsets.hpp"

namespace veltrik {

namespace {

// A handle, not a copy of the node: it carries the id, the owning process and the address of the
// tree that issued it. Reads through it therefore see the node's current state.
struct MemoryElement final : AccessibleElement {
    MemoryElement(std::int64_t id, std::int32_t pid, const void* tree) : id(id), owner(pid), tree(tree) {}
    // element() makes a new object each time, so two handles to one node differ as pointers and
    // must be compared by id. The tree is compared too, because two trees can both hand out the
    // same id.
    bool sameAs(const AccessibleElement& other) const override {
        const auto* o = dynamic_cast<const MemoryElement*>(&other);
        return o && o->id == id && o->tree == tree;
    }
    std::int32_t pid() const override { return owner; }
    std::int64_t id;
    std::int32_t owner;
    const void* tree;
};

} // namespace

// Stores the node under the next id and appends it to its parent's children, so siblings keep the
// order they were added in. A parent of 0 means none; any other parent must have been added
// before, as at() throws for an unknown id.
std::int64_t MemoryAccessibility::add(Node node) {
    std::lock_guard hold(lock_);
    const auto id = next_++;
    const auto parentId = node.parent;
    nodes_[id] = std::move(node);
    if (parentId != 0) nodes_.at(parentId).children.push_back(id);
    return id;
}

MemoryAccessibility::Node& MemoryAccessibility::node(std::int64_t id) {
    std::lock_guard hold(lock_);
    return nodes_.at(id);
}

Element MemoryAccessibility::element(std::int64_t id) const {
    std::lock_guard hold(lock_);
    return std::make_shared<MemoryElement>(id, nodes_.at(id).pid, this);
}

// Returns 0 for a null handle, another backend's element or a handle from another tree. Since 0
// also means no parent, no real node may use it as its id.
std::int64_t MemoryAccessibility::idOf(const Element& element) const {
    const auto* e = dynamic_cast<const MemoryElement*>(element.get());
    return e && e->tree == this ? e->id : 0;
}

void MemoryAccessibility::setApplication(std::int32_t pid, std::int64_t id) {
    std::lock_guard hold(lock_);
    applications_[pid] = id;
}

// Passing nullopt removes the entry, after which focusedElement() reports no focus for that
// process.
void MemoryAccessibility::setFocus(std::int32_t pid, std::optional<std::int64_t> id) {
    std::lock_guard hold(lock_);
    if (id) focus_[pid] = *id;
    else focus_.erase(pid);
}

// The common gate for the per-element calls: an unreachable tree, a null handle or an unknown id
// all end in nullptr, which callers turn into an empty or false result. It takes no lock itself,
// so the caller must hold lock_ for as long as it uses the pointer.
MemoryAccessibility::Node* MemoryAccessibility::find(const Element& element) {
    if (!reachable || !element) return nullptr;
    auto it = nodes_.find(idOf(element));
    return it == nodes_.end() ? nullptr : &it->second;
}

bool MemoryAccessibility::available() { return reachable; }

std::optional<Element> MemoryAccessibility::application(std::int32_t pid) {
    std::lock_guard hold(lock_);
    auto it = applications_.find(pid);
    if (!reachable || it == applications_.end()) return std::nullopt;
    return element(it->second);
}

std::optional<Element> MemoryAccessibility::focusedElement(std::int32_t pid) {
    std::lock_guard hold(lock_);
    auto it = focus_.find(pid);
    if (!reachable || it == focus_.end()) return std::nullopt;
    return element(it->second);
}

std::optional<std::string> MemoryAccessibility::role(const Element& e) {
    std::lock_guard hold(lock_);
    // Counted before the lookup, so failed reads are included; the other counters work the same
    // way.
    ++roleReads;
    auto* n = find(e);
    return n ? n->role : std::nullopt;
}

std::optional<std::string> MemoryAccessibility::subrole(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    return n ? n->subrole : std::nullopt;
}

std::optional<std::string> MemoryAccessibility::title(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    return n ? n->title : std::nullopt;
}

std::optional<bool> MemoryAccessibility::editable(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    return n ? n->editable : std::nullopt;
}

std::optional<Rect> MemoryAccessibility::frame(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    return n ? n->frame : std::nullopt;
}

std::optional<AccessibleValue> MemoryAccessibility::value(const Element& e, std::size_t maxUtf16Units) {
    std::lock_guard hold(lock_);
    ++valueReads;
    auto* n = find(e);
    if (!n || !n->value) return std::nullopt;
    // Text over the limit is withheld whole, not cut short. The limit counts UTF-16 units, not
    // bytes: "a" followed by one emoji outside the basic plane is 3 units, so a limit of 3 returns
    // it and a limit of 2 returns nullopt. Values that are not text skip this check.
    if (const auto* text = std::get_if<std::string>(&*n->value);
        text && std::size_t(utf16Length(*text)) > maxUtf16Units)
        return std::nullopt;
    return n->value;
}

std::optional<TextRange> MemoryAccessibility::selectedRange(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    return n ? n->selection : std::nullopt;
}

std::optional<Rect> MemoryAccessibility::characterBounds(const Element& e, std::int64_t index) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    if (!n) return std::nullopt;
    auto it = n->characterBounds.find(index);
    if (it == n->characterBounds.end()) return std::nullopt;
    return it->second;
}

std::optional<TextRange> MemoryAccessibility::rangeForPosition(const Element& e, Point point) {
    // The callback is copied under the lock and run after its release, so a slow one does not
    // block other threads and it cannot be destroyed in mid-call if the node changes.
    std::function<std::optional<TextRange>(Point)> rangeAt;
    {
        std::lock_guard hold(lock_);
        auto* n = find(e);
        if (!n || !n->rangeAt) return std::nullopt;
        rangeAt = n->rangeAt;
    }
    return rangeAt(point);
}

std::optional<Element> MemoryAccessibility::parent(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    if (!n || n->parent == 0) return std::nullopt;
    return element(n->parent);
}

std::vector<Element> MemoryAccessibility::children(const Element& e) {
    std::lock_guard hold(lock_);
    std::vector<Element> out;
    if (auto* n = find(e))
        for (auto id : n->children) out.push_back(element(id));
    return out;
}

bool MemoryAccessibility::setFrame(const Element& e, const Rect& frame) {
    std::lock_guard hold(lock_);
    ++frameWrites;
    auto* n = find(e);
    // A refused write reports failure, while an ignored one reports success and leaves the frame
    // as it was, so a caller can detect the latter only by reading back. The selection and focus
    // writes follow the same rule.
    if (!n || n->refusesWrites) return false;
    if (!n->ignoresWrites) n->frame = frame;
    return true;
}

bool MemoryAccessibility::setSelectedRange(const Element& e, TextRange range) {
    std::lock_guard hold(lock_);
    ++selectionWrites;
    auto* n = find(e);
    if (!n || n->refusesWrites) return false;
    if (!n->ignoresWrites) n->selection = range;
    return true;
}

bool MemoryAccessibility::focus(const Element& e) {
    std::lock_guard hold(lock_);
    ++focusWrites;
    auto* n = find(e);
    if (!n || n->refusesWrites) return false;
    // Focus is kept per process, so this replaces the earlier focus of the node's own process and
    // leaves the others alone.
    if (!n->ignoresWrites) focus_[n->pid] = idOf(e);
    return true;
}

bool MemoryAccessibility::selectionSettable(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    if (!n) return false;
    // An explicit setting on the node wins; without one, the selection counts as settable exactly
    // when the node has one.
    return n->selectionSettable.value_or(n->selection.has_value());
}

// Walks down from the application's root, at each level entering the first child whose frame
// contains the point, and returns the deepest node reached. If siblings A and B both contain it, A
// wins when added first, and B is not tried even if nothing inside A matches.
std::optional<Element> MemoryAccessibility::elementAtPoint(std::int32_t pid, Point point) {
    std::lock_guard hold(lock_);
    auto it = applications_.find(pid);
    if (!reachable || it == applications_.end()) return std::nullopt;
    std::optional<std::int64_t> hit;
    std::vector<std::int64_t> level{it->second};
    while (!level.empty()) {
        std::vector<std::int64_t> next;
        for (auto id : level) {
            const auto& n = nodes_.at(id);
            // The root is entered without a frame test and is never itself the hit. Any other node
            // lacking a frame is passed over along with its whole subtree.
            if (id != it->second && !(n.frame && n.frame->contains(point))) continue;
            if (id != it->second) hit = id;
            next = n.children;
            break;
        }
        // When no node at this level matched, next is still empty and the loop ends with the last
        // hit kept.
        level = std::move(next);
    }
    if (!hit) return std::nullopt;
    return element(*hit);
}

bool MemoryAccessibility::isTerminal(const Element& e) {
    std::lock_guard hold(lock_);
    auto* n = find(e);
    return n && n->terminal;
}

// Registration is left to watchers_, and its handle goes straight to the caller; lock_ is not
// taken here.
std::shared_ptr<void> MemoryAccessibility::watch(std::int32_t pid, std::function<void()> onChange) {
    return watchers_.add(pid, std::move(onChange));
}

} // namespace veltrik

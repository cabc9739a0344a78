#pragma once

#include <cstdint>
#include <memory>

namespace veltrik {

// One element of an application's accessibility tree, as a backend hands it out. Two handles of
// the same element compare equal even when they are different objects.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual bool sameAs(const AccessibleElement& other) const = 0;
    // The process that owns the element.
    virtual std::int32_t pid() const = 0;
};

using Element = std::shared_ptr<const AccessibleElement>;

inline bool sameElement(const Element& a, const Element& b) {
    if (!a || !b) return !a && !b;
    return a == b || a->sameAs(*b);
}

} // namespace veltrik

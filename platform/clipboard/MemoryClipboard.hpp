/*
 * Keeps a clipboard and a primary selection in plain members, so code written against Clipboard
 * can run without a display. copy() and select() play the part of other programs, while the
 * overrides are what the code under test calls. They share one mutex and can be used from several
 * threads. Counters for restores and primary clears let a test check what was done, apart from
 * what the contents ended up as.
 */
#pragma once

#include "platform/clipboard/Clipboard.hpp"

#include <functional>
#include <mutex>

namespace veltrik {

// A clipboard in memory. `copy` stands for another program copying; onCopyChord lets a test make
// the copy chord of the code under test land here.
class MemoryClipboard final : public Clipboard {
public:
    void copy(ClipboardContents contents) {
        std::lock_guard hold(lock_);
        contents_ = std::move(contents);
        // Counts like a new owner on a real clipboard, even when the same contents are copied
        // twice. Selecting a primary does not count.
        ++count_;
    }
    void select(std::optional<std::string> primary) {
        std::lock_guard hold(lock_);
        primary_ = std::move(primary);
    }
    ClipboardContents contents() {
        std::lock_guard hold(lock_);
        return contents_;
    }
    // Runs after every read of the text, as another program copying at that moment would.
    std::function<void()> afterRead;
    int restores() {
        std::lock_guard hold(lock_);
        return restores_;
    }

    std::uint64_t changeCount() override {
        std::lock_guard hold(lock_);
        return count_;
    }
    std::optional<ClipboardContents> save() override {
        std::lock_guard hold(lock_);
        return contents_;
    }
    std::optional<std::string> text() override {
        std::optional<std::string> found;
        {
            std::lock_guard hold(lock_);
            // The first entry with either name wins, so the order of the targets decides when both
            // are there. With neither, the result is none even if the contents are not empty.
            for (const auto& [target, data] : contents_.targets)
                if (!found && (target == "UTF8_STRING" || target == "text/plain;charset=utf-8")) found = data;
        }
        // Runs after the lock is released, because a hook that calls copy() would otherwise
        // deadlock on the mutex. The caller still gets the text found before the hook ran.
        if (afterRead) afterRead();
        return found;
    }
    std::optional<std::string> primaryText() override {
        std::lock_guard hold(lock_);
        return primary_;
    }
    bool restore(const ClipboardContents& contents) override {
        std::lock_guard hold(lock_);
        contents_ = contents;
        // A restore is a change as well: one copy() and one restore() leave changeCount() at 2 and
        // restores() at 1.
        ++count_;
        ++restores_;
        return true;
    }

    bool clearPrimary() override {
        std::lock_guard hold(lock_);
        primary_.reset();
        ++primaryClears_;
        return true;
    }
    bool restorePrimary(const std::optional<std::string>& text) override {
        std::lock_guard hold(lock_);
        primary_ = text;
        ++primaryRestores_;
        return true;
    }
    int primaryRestores() {
        std::lock_guard hold(lock_);
        return primaryRestores_;
    }
    int primaryClears() {
        std::lock_guard hold(lock_);
        return primaryClears_;
    }

private:
    std::mutex lock_;
    ClipboardContents contents_;
    std::optional<std::string> primary_;
    std::uint64_t count_ = 0;
    int restores_ = 0;
    int primaryRestores_ = 0;
    int primaryClears_ = 0;
};

} // namespace veltrik

// The CLIPBOARD and PRIMARY selections over an XCB connection of its own, served and read on one thread.
#include "platform/clipboard/Clipboard.hpp"

#include "platform/x11/XcbConnection.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace veltrik {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long one conversion by another program may take before it counts as failed.
constexpr auto conversionTimeout = 500ms;
// How long a caller waits for the clipboard thread in all.
constexpr auto callTimeout = 5s;
// Targets kept when saving, and the largest data of one (larger needs the incremental protocol).
constexpr std::size_t maxTargets = 32;
// The X server counts property lengths in 4-byte units when reading, so 1,048,576 words let
// convert() read up to 4 MiB in one go.
constexpr std::uint32_t maxPropertyWords = 1u << 20;

// Owns a reply that XCB allocated with malloc, hence free rather than delete. The pointer is null
// when the request failed, so test the Reply before using the arrow. Copying is disabled because
// two owners would free the same block.
template <class T> struct Reply {
    T* p;
    explicit Reply(T* r) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Callers on any thread queue work through call(), and one thread owned by the object runs it in
// loop(), between handling X events. The connection, the window and the served contents are
// touched on that thread alone and therefore have no lock. A new public method that needs the
// connection must go through call() too.
class X11Clipboard final : public Clipboard {
public:
    // The thread starts in the body, when the members declared after thread_ are already
    // initialised. Without a pipe both ends stay -1: knock() then does nothing, and queued work
    // waits until the poll in loop() times out, up to a second.
    explicit X11Clipboard(std::optional<std::string> display) : display_(std::move(display)) {
        if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { loop(); });
    }

    // The flag is set before the knock, so the woken thread sees it and leaves its loop. The pipe
    // is closed after the join because the thread polls and reads it until then.
    ~X11Clipboard() override {
        stopping_ = true;
        knock();
        if (thread_.joinable()) thread_.join();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    // Reads the atomic without going through the clipboard thread, so it neither waits nor
    // connects. Counting begins once another call has opened the connection.
    std::uint64_t changeCount() override { return count_; }

    // None means failure (no connection, or an owner that did not answer TARGETS), while empty
    // contents mean that nobody owns the clipboard.
    std::optional<ClipboardContents> save() override {
        return call<std::optional<ClipboardContents>>([this]() -> std::optional<ClipboardContents> {
            if (!open()) return std::nullopt;
            // Contents put there by restore() come straight from memory, with no conversion
            // through the server.
            if (owner(clipboard_) == window_) return served_;
            ClipboardContents contents;
            if (owner(clipboard_) == XCB_NONE) return contents;
            auto targets = convert(clipboard_, atom("TARGETS"));
            if (!targets) return std::nullopt;
            const auto* atoms = reinterpret_cast<const xcb_atom_t*>(targets->data());
            // The answer to TARGETS is an array of 4-byte atoms: 12 bytes give 3 targets, and a
            // leftover of fewer than 4 bytes is dropped by the division.
            const std::size_t n = targets->size() / sizeof(xcb_atom_t);
            // The limit counts targets kept, not targets offered: skipped names and failed
            // conversions do not use it up. One target that fails leaves the others in place.
            for (std::size_t i = 0; i < n && contents.targets.size() < maxTargets; ++i) {
                const auto name = atomName(atoms[i]);
                if (name.empty() || isMeta(name)) continue;
                if (auto data = convert(clipboard_, atoms[i])) contents.targets.emplace_back(name, std::move(*data));
            }
            return contents;
        });
    }

    std::optional<std::string> text() override { return readText(false); }
    std::optional<std::string> primaryText() override { return readText(true); }

    bool restore(const ClipboardContents& contents) override {
        // The contents are captured by value because the task can still run after the caller has
        // timed out and its reference is gone.
        return call<bool>([this, contents] {
            if (!open()) return false;
            // Set before ownership is claimed, since other programs may ask for the data as soon
            // as this window is the owner.
            served_ = contents;
            xcb_set_selection_owner(c_, contents.empty() ? XCB_NONE : window_, clipboard_, XCB_CURRENT_TIME);
            xcb_flush(c_);
            // Setting an owner has no reply, so asking for the owner afterwards is what shows
            // whether the claim took effect. Clearing is reported as done without that question.
            return contents.empty() || owner(clipboard_) == window_;
        });
    }

    bool clearPrimary() override {
        return call<bool>([this] {
            if (!open()) return false;
            xcb_set_selection_owner(c_, XCB_NONE, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
            xcb_flush(c_);
            return owner(XCB_ATOM_PRIMARY) == XCB_NONE;
        });
    }

    bool restorePrimary(const std::optional<std::string>& text) override {
        return call<bool>([this, text] {
            if (!open()) return false;
            // Emptied first, so that putting back none does not leave the earlier text in memory.
            // A given text is offered under two names, and readText() looks for the first of them.
            servedPrimary_ = {};
            if (text) servedPrimary_.targets = {{"UTF8_STRING", *text}, {"text/plain;charset=utf-8", *text}};
            xcb_set_selection_owner(c_, text ? window_ : XCB_NONE, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
            xcb_flush(c_);
            return owner(XCB_ATOM_PRIMARY) == (text ? window_ : xcb_window_t(XCB_NONE));
        });
    }

private:
    // Converting one of these gives no contents of its own.
    static bool isMeta(const std::string& name) {
        // Some of these are requests to act rather than formats: converting DELETE asks the owner
        // to delete what is selected, so save() must not try it.
        return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
               name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
    }

    std::optional<std::string> readText(bool primary) {
        return call<std::optional<std::string>>([this, primary]() -> std::optional<std::string> {
            if (!open()) return std::nullopt;
            const xcb_atom_t selection = primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : clipboard_;
            // The own window answers from memory, and just the UTF8_STRING entry counts as text:
            // restored contents holding text/html alone give none.
            if (owner(selection) == window_) {
                for (const auto& [target, data] : (primary ? servedPrimary_ : served_).targets)
                    if (target == "UTF8_STRING") return data;
                return std::nullopt;
            }
            if (owner(selection) == XCB_NONE) return std::nullopt;
            // STRING is the fallback for owners that refuse or do not answer UTF8_STRING. A silent
            // owner costs both timeouts, about 1 s, which fits within callTimeout.
            if (auto data = convert(selection, atom("UTF8_STRING"))) return data;
            return convert(selection, XCB_ATOM_STRING);
        });
    }

    // Runs the work on the clipboard thread and waits for its result. The lock, the condition and
    // the result are shared with the task, so a task that finishes after the caller gave up still
    // writes to live memory. Calling this from the clipboard thread would wait for itself until
    // the timeout.
    template <class R> R call(std::function<R()> work) {
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto result = std::make_shared<std::optional<R>>();
        {
            std::lock_guard hold(tasksLock_);
            tasks_.push_back([work = std::move(work), done, result] {
                R r = work();
                std::lock_guard hold(done->first);
                *result = std::move(r);
                done->second.notify_all();
            });
        }
        knock();
        std::unique_lock wait(done->first);
        // The predicate also covers a task that finished before the wait began. On a timeout R{}
        // is none or false, and the task itself is not cancelled.
        if (!done->second.wait_for(wait, callTimeout, [&] { return result->has_value(); })) return R{};
        return std::move(**result);
    }

    void knock() {
        if (wake_[1] >= 0) {
            const char b = 1;
            [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
        }
    }

    // Clipboard thread from here on.

    // Connects on first use, not when the thread starts, so that merely making a clipboard opens
    // nothing.
    bool open() {
        // A connection in error is replaced here by the next task that needs it. The window and
        // the atoms are then made anew, since they belong to the connection and its server. c_ is
        // borrowed from x_, so both are dropped together.
        if (c_ && !xcb_connection_has_error(c_)) return true;
        x_.reset();
        c_ = nullptr;
        try {
            x_ = XcbConnection::open(display_);
        } catch (const X11Error&) {
            return false;
        }
        c_ = x_->get();
        window_ = xcb_generate_id(c_);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // The window is never mapped. It exists to own selections, to receive converted data in
        // its property and to be the address for events.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, x_->root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        clipboard_ = atom("CLIPBOARD");
        property_ = atom("VELTRIK_SELECTION");
        // XFixes expects a client to state its version before its other requests, so this comes
        // before the selection events are asked for. Just the clipboard is watched: changes of the
        // primary selection do not move changeCount(), but an owner's window or connection going
        // away does.
        Reply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
        if (version && fixes && fixes->present) {
            fixesEvent_ = fixes->first_event;
            xcb_xfixes_select_selection_input(c_, window_, clipboard_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
        xcb_flush(c_);
        return true;
    }

    // Creates the atom when the server does not know it yet, and gives the none atom when there is
    // no reply. Each call is a round trip to the server.
    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::string atomName(xcb_atom_t a) {
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, a), nullptr));
        if (!r) return {};
        // The name in the reply has no terminating zero, so its length has to be passed along.
        return std::string(xcb_get_atom_name_name(r.p), std::size_t(xcb_get_atom_name_name_length(r.p)));
    }

    xcb_window_t owner(xcb_atom_t selection) {
        Reply<xcb_get_selection_owner_reply_t> r(
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr));
        return r ? r->owner : xcb_window_t(XCB_NONE);
    }

    // Asks the selection's owner for one target and waits for its answer; serves requests to this
    // window meanwhile.
    std::optional<std::string> convert(xcb_atom_t selection, xcb_atom_t target) {
        // Removes what an earlier conversion may have left, so old data cannot be taken for this
        // answer.
        xcb_delete_property(c_, window_, property_);
        xcb_convert_selection(c_, window_, selection, target, property_, XCB_CURRENT_TIME);
        xcb_flush(c_);
        std::optional<bool> answered;
        const auto deadline = Clock::now() + conversionTimeout;
        while (!answered && Clock::now() < deadline && !xcb_connection_has_error(c_)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                // The top bit marks events sent by another client, as a selection's answer is: 31
                // arrives as 159, and the mask brings it back to 31.
                if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
                    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                    // The target is compared too, because the answer to an earlier conversion that
                    // timed out can still arrive now.
                    if (n->requestor == window_ && n->selection == selection && n->target == target)
                        answered = n->property != XCB_NONE;
                }
                // Events unrelated to this answer are handled as well. They have left the queue,
                // so skipping them would lose requests, clears and counted changes.
                handle(event);
                std::free(event);
            }
            if (!answered) waitForInput(10);
        }
        if (!answered || !*answered) return std::nullopt;
        // Reads and deletes the property in one request. Data that does not fit is refused rather
        // than cut short, so a string returned here is complete. It may be empty, which differs
        // from none.
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                        maxPropertyWords),
                                   nullptr));
        // The incremental protocol (for large data) is not followed: such a target is left out.
        if (!r || r->type == atom("INCR") || r->bytes_after > 0) return std::nullopt;
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.p));
        return std::string(data, std::size_t(xcb_get_property_value_length(r.p)));
    }

    void handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        // The server assigns the extension's first event number, so it is known at run time only.
        // Zero means that no selection events were asked for.
        if (fixesEvent_ && type == fixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
            ++count_;
        } else if (type == XCB_SELECTION_CLEAR) {
            // Another owner took over or the selection was cleared, so the data held for it is
            // dropped. Primary and clipboard are told apart because either can be lost alone.
            auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
            (clear->selection == XCB_ATOM_PRIMARY ? servedPrimary_ : served_) = {};
        } else if (type == XCB_SELECTION_REQUEST) {
            serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        }
    }

    // Each request gets exactly one notification, also when it is refused, so the other program
    // need not wait for its own timeout.
    void serve(const xcb_selection_request_event_t& request) {
        const ClipboardContents& served = request.selection == XCB_ATOM_PRIMARY ? servedPrimary_ : served_;
        // Old clients may name no property; the convention is to use the target's atom as the
        // property then.
        xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        const std::string target = atomName(request.target);
        bool ok = false;
        if (target == "TARGETS") {
            // After restorePrimary() with a text, this list has four atoms: the two fixed ones and
            // the two text names.
            std::vector<xcb_atom_t> atoms{atom("TARGETS"), atom("TIMESTAMP")};
            for (const auto& [name, data] : served.targets) atoms.push_back(atom(name.c_str()));
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                std::uint32_t(atoms.size()), atoms.data());
            ok = true;
        } else if (target == "TIMESTAMP") {
            const std::uint32_t now = XCB_CURRENT_TIME;
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &now);
            ok = true;
        } else {
            // Data of 1,048,576 bytes or more is not sent, and neither is an unknown target. Both
            // leave ok false and are answered as refused.
            for (const auto& [name, data] : served.targets)
                if (name == target && data.size() < maxPropertyWords) {
                    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                                        std::uint32_t(data.size()), data.data());
                    ok = true;
                    break;
                }
        }
        // The request's fields are echoed so that the requestor can match the answer, as convert()
        // does. A property of none tells it that the conversion failed.
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = ok ? property : xcb_atom_t(XCB_NONE);
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    void waitForInput(int milliseconds) {
        // poll skips negative descriptors, which covers a connection not yet opened and a pipe
        // that could not be made.
        pollfd fds[2] = {{c_ ? xcb_get_file_descriptor(c_) : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, milliseconds);
        if (fds[1].revents & POLLIN) {
            // Up to 64 knocks are swallowed at once. That loses no work, because loop() takes the
            // whole queue on each pass.
            char buffer[64];
            [[maybe_unused]] auto n = ::read(wake_[0], buffer, sizeof buffer);
        }
    }

    void loop() {
        while (!stopping_) {
            if (c_ && !xcb_connection_has_error(c_))
                while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                    handle(event);
                    std::free(event);
                }
            // Swapped out under the lock and run without it, so callers can queue more while a
            // slow conversion is under way.
            std::deque<std::function<void()>> work;
            {
                std::lock_guard hold(tasksLock_);
                work.swap(tasks_);
            }
            for (auto& task : work) task();
            // After running tasks the loop goes round again without waiting. A conversion may have
            // read the wake byte of a task queued meanwhile, and XCB may have queued events while
            // waiting for replies; a poll would notice neither of them.
            if (work.empty()) waitForInput(1000);
        }
        // The connection is closed on the thread that used it, before the destructor's join
        // returns.
        x_.reset();
    }

    const std::optional<std::string> display_;
    std::thread thread_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> count_{0};
    std::mutex tasksLock_;
    std::deque<std::function<void()>> tasks_;
    // Clipboard thread only.
    std::unique_ptr<XcbConnection> x_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, property_ = 0;
    std::uint8_t fixesEvent_ = 0;
    // What serve() hands out while window_ owns the clipboard; handle() empties it when ownership
    // is lost.
    ClipboardContents served_;
    ClipboardContents servedPrimary_; // a primary selection put back
};

} // namespace

// Never gives null: a display that cannot be reached shows up as none or false from the calls.
std::shared_ptr<Clipboard> Clipboard::x11(std::optional<std::string> display) {
    return std::make_shared<X11Clipboard>(std::move(display));
}

} // namespace veltrik

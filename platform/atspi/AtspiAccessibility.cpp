/*
 * Reads and drives other programs' accessibility trees through libatspi, keeping its library calls
 * on one thread that runs its own GLib loop. An operation on the tree is packed into a closure,
 * posted to that loop and waited for up to 1.5 s; a library that did not start, or a late answer,
 * gives none, false or an empty list. Events arrive on the same thread, where they update the
 * remembered focus and then notify the watches of that process. Elements share ownership of the
 * loop, so their library objects can be released on it even after the backend is gone.
 * makeAtspiAccessibility has to call listen() for events to come in.
 */
#include "platform/atspi/AtspiAccessibility.hpp"

#include "core/base/HandOver.hpp"
#include "platform/atspi/AccessibilityWatchers.hpp"
#include "platform/atspi/AtspiRoles.hpp"
#include "platform/atspi/Utf16Offsets.hpp"
#include "platform/x11/XAuthorityLock.hpp"

#include <atspi/atspi.h>

#include <cmath>
#include <future>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace veltrik {

namespace {

// Every D-Bus call of libatspi is bounded by this.
constexpr gint messagingTimeoutMs = 300;
// How long a caller waits for one operation, which may make a few D-Bus calls.
constexpr auto callDeadline = std::chrono::milliseconds(1500);
// The focus search walks at most this many elements, and its answer holds this long.
constexpr int focusSearchLimit = 1500;
constexpr auto focusSearchHold = std::chrono::milliseconds(500);
// Applications, and top-level windows of each, looked at for the active window.
constexpr int activeAppLimit = 64;
// Together the two limits bound one lookup to 64 × 16 = 1024 windows.
constexpr int activeWindowLimit = 16;

// The one thread that talks to libatspi, with the GLib loop its D-Bus connections run on.
class AtspiLoop {
public:
    // Blocks until the thread has tried to start the library, so ready() has its final answer as
    // soon as the object exists. The context is a private one: the work here does not depend on
    // any other GLib loop of the process.
    AtspiLoop() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            pthread_setname_np(pthread_self(), "veltrik.atspi");
            // Makes this context the default for the thread before the library starts, so that
            // GLib sources created on the way attach to it and not to the global one.
            g_main_context_push_thread_default(context_);
            int status;
            {
                // It finds the accessibility bus through a property of the X display.
                std::lock_guard hold(xAuthorityLock());
                status = atspi_init();
            }
            // atspi_init returns 0 when it has started and 1 when it had been started before;
            // other values are errors.
            const bool ok = status == 0 || status == 1;
            if (ok) {
                atspi_set_main_context(context_);
                atspi_set_timeout(messagingTimeoutMs, messagingTimeoutMs);
            }
            // Stored before the promise is fulfilled, so anyone who has the finished object reads
            // a settled id in isCurrent().
            threadId_ = std::this_thread::get_id();
            started.set_value(ok);
            // Entered even when the library did not start: the destructor ends the thread by
            // posting to this loop and then joins it.
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        ready_ = ready.get();
    }

    ~AtspiLoop() {
        if (std::this_thread::get_id() == thread_.get_id()) {
            // Let go from a callback on the loop: the thread still uses the loop and its context
            // on its way out, so they are left to the end of the process.
            g_main_loop_quit(loop_);
            thread_.detach();
            return;
        }
        // Through the loop itself: a quit before the thread has entered the loop would be lost.
        post([loop = loop_] { g_main_loop_quit(loop); });
        if (thread_.joinable()) thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool ready() const { return ready_; }
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

    // Queues work for the loop thread without waiting. Called on the loop thread itself, GLib runs
    // the work at once, before post returns.
    void post(std::function<void()> work) {
        // GLib passes along a single pointer, so the closure moves to the heap. The first callback
        // runs it once, and the second, called when GLib is done with the source, deletes it.
        auto* item = new std::function<void()>(std::move(work));
        handOverGive(item);
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                handOverTake(data);
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            item,
            [](gpointer data) {
                handOverTake(data);
                delete static_cast<std::function<void()>*>(data);
            });
    }

    // Runs work on the thread and waits for its answer until the deadline; none after it.
    template <class R> R call(std::function<R()> work, R fallback) {
        // On the loop thread the work runs directly. Posting and then waiting would block the one
        // thread that could do it.
        if (isCurrent()) return work();
        struct Shared {
            std::mutex lock;
            std::condition_variable done;
            std::optional<R> result;
        };
        // Both sides own this state. After a timeout the caller leaves, and the work that finishes
        // later still has a place to put its answer.
        auto shared = std::make_shared<Shared>();
        post([shared, work = std::move(work)] {
            // The work runs before the lock is taken; a caller whose deadline passes needs that
            // lock to wake up and would otherwise be held until the work ended.
            R r = work();
            std::lock_guard hold(shared->lock);
            shared->result = std::move(r);
            shared->done.notify_all();
        });
        std::unique_lock hold(shared->lock);
        // Giving up does not cancel the work. A write such as setFrame can therefore report false
        // here and still be carried out afterwards.
        if (!shared->done.wait_for(hold, callDeadline, [&] { return shared->result.has_value(); })) return fallback;
        return std::move(*shared->result);
    }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::thread::id threadId_;
    // Whether the library started; set once by the constructor and only read after that.
    bool ready_ = false;
};

// Frees a GLib object when it goes out of scope.
template <class T> struct GRef {
    T* p = nullptr;
    explicit GRef(T* v) : p(v) {}
    ~GRef() {
        if (p) g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    explicit operator bool() const { return p != nullptr; }
};

// Holds the error of the latest call. Taking its address clears the previous one, because GLib
// expects an empty error on entry, so one sink can serve several calls in a row and failed()
// speaks for the last of them.
struct GErrorSink {
    GError* error = nullptr;
    ~GErrorSink() { g_clear_error(&error); }
    GError** operator&() {
        g_clear_error(&error);
        return &error;
    }
    bool failed() const { return error != nullptr; }
};

// Frees the rectangle a call handed over; none when the call failed.
std::optional<Rect> takeRect(AtspiRect* r, const GErrorSink& err) {
    // err is a reference and is read only here, after the call that produced r has filled it. That
    // is why callers can pass the call and its sink in one argument list.
    std::optional<Rect> out;
    if (r && !err.failed()) out = Rect{{double(r->x), double(r->y)}, {double(r->width), double(r->height)}};
    g_free(r);
    return out;
}

// Takes over the string and frees it; null becomes an empty string.
std::string takeString(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// A handle that takes over one reference to a library object. Bus name and object path identify
// the element and are copied at construction, so sameAs compares two handles on any thread without
// a D-Bus call, even if the library made separate objects for them.
class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(AtspiAccessible* object, std::int32_t pid, std::shared_ptr<AtspiLoop> loop)
        : object_(object), pid_(pid), loop_(std::move(loop)) {
        const auto* o = ATSPI_OBJECT(object);
        if (o->app && o->app->bus_name) bus_ = o->app->bus_name;
        if (o->path) path_ = o->path;
    }
    ~AtspiElement() override {
        auto* object = object_;
        // The last handle may be dropped on any thread, while the object is to be released on the
        // loop. The release is queued before loop_ is let go, so if this was the last owner of the
        // loop, its quit comes after it in the queue.
        if (loop_->isCurrent()) g_object_unref(object);
        else loop_->post([object] { g_object_unref(object); });
    }
    bool sameAs(const AccessibleElement& other) const override {
        const auto* o = dynamic_cast<const AtspiElement*>(&other);
        return o && o->bus_ == bus_ && o->path_ == path_;
    }
    std::int32_t pid() const override { return pid_; }
    AtspiAccessible* object() const { return object_; }

private:
    AtspiAccessible* object_;
    std::int32_t pid_;
    std::shared_ptr<AtspiLoop> loop_;
    std::string bus_, path_;
};

AtspiAccessible* objectOf(const Element& element) {
    // Gives null for an empty handle and for an element of another backend, which callers treat as
    // a failed read.
    const auto* e = dynamic_cast<const AtspiElement*>(element.get());
    return e ? e->object() : nullptr;
}

// Whether the text's first selection is the one from s to e, in characters.
bool selectionIs(AtspiText* text, gint s, gint e) {
    GErrorSink err;
    if (atspi_text_get_n_selections(text, &err) < 1 || err.failed()) return false;
    AtspiRange* r = atspi_text_get_selection(text, 0, &err);
    // A selection made backwards may report its ends swapped: 9 to 4 is compared as 4 to 9.
    const bool same = r && !err.failed() && std::min(r->start_offset, r->end_offset) == s &&
                      std::max(r->start_offset, r->end_offset) == e;
    g_free(r);
    return same;
}

// A state set that can't be read counts as not having the state.
bool hasState(AtspiAccessible* object, AtspiStateType state) {
    GRef<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.p, state);
}

// The first `codePoints` characters of the text, as UTF-8.
std::optional<std::string> textPrefix(AtspiText* text, std::int64_t codePoints) {
    // Answered without a call, since a negative end offset would ask the library for the whole
    // text.
    if (codePoints <= 0) return std::string();
    GErrorSink err;
    // Capped before the cast, as a larger count would wrap to a wrong or negative offset.
    gchar* s = atspi_text_get_text(text, 0, gint(std::min<std::int64_t>(codePoints, G_MAXINT)), &err);
    if (err.failed()) {
        g_free(s);
        return std::nullopt;
    }
    return takeString(s);
}

// The text that offsets are converted over. A password field's text is never read: its offsets
// are taken as they stand (its mask characters are single units), over a stand-in of that length.
std::optional<std::string> offsetText(AtspiAccessible* object, AtspiText* text, std::int64_t codePoints) {
    GErrorSink err;
    if (atspi_accessible_get_role(object, &err) == ATSPI_ROLE_PASSWORD_TEXT)
        return std::string(std::size_t(std::clamp<std::int64_t>(codePoints, 0, 1 << 20)), '*');
    return textPrefix(text, codePoints);
}

class AtspiAccessibility final : public Accessibility, public std::enable_shared_from_this<AtspiAccessibility> {
public:
    AtspiAccessibility() : loop_(std::make_shared<AtspiLoop>()) {}

    // Posted and not waited for, so the first events may come in some time after this returns. If
    // the library did not start, there is nothing to register.
    void listen() {
        if (!loop_->ready()) return;
        std::weak_ptr<AtspiAccessibility> weak = weak_from_this();
        loop_->post([this, weak] {
            listener_ = atspi_event_listener_new(
                [](AtspiEvent* event, void* data) {
                    static_cast<AtspiAccessibility*>(data)->onEvent(event);
                    // The callback owns the event it is handed, so it is freed once onEvent has
                    // taken its own reference to what it keeps.
                    g_boxed_free(ATSPI_TYPE_EVENT, event);
                },
                this, nullptr);
            // The destructor goes through the same six names, so a kind added here has to be added
            // there too. Each has its own error sink: one that can't be registered does not keep
            // the rest out.
            for (const char* kind : {"object:state-changed:focused", "window:activate", "window:create",
                                     "window:minimize", "window:destroy", "object:bounds-changed"}) {
                GErrorSink err;
                atspi_event_listener_register(listener_, kind, &err);
            }
        });
    }

    ~AtspiAccessibility() override {
        // The listener refers to this object: deregister it on the loop before going away.
        if (!loop_->ready()) return;
        // Waited for, unlike the registration, because the closure uses this object. It runs
        // behind whatever was posted earlier.
        loop_->call<bool>(
            [this] {
                if (listener_) {
                    for (const char* kind : {"object:state-changed:focused", "window:activate", "window:create",
                                             "window:minimize", "window:destroy", "object:bounds-changed"}) {
                        GErrorSink err;
                        atspi_event_listener_deregister(listener_, kind, &err);
                    }
                    g_object_unref(listener_);
                    listener_ = nullptr;
                }
                // Dropped on the loop thread, where the elements can release their objects
                // directly.
                focus_.reset();
                searched_.clear();
                return true;
            },
            false);
    }

    bool available() override { return loop_->ready(); }

    std::optional<Element> application(std::int32_t pid) override {
        return run<std::optional<Element>>([this, pid]() -> std::optional<Element> {
            AtspiAccessible* app = findApplication(pid);
            if (!app) return std::nullopt;
            return wrap(app, pid);
        });
    }

    std::optional<Element> focusedElement(std::int32_t pid) override {
        return run<std::optional<Element>>([this, pid]() -> std::optional<Element> {
            // The remembered element is asked again whether it has the focus, because it may have
            // lost it without an event reaching this process. If not, or if it belongs to another
            // application, the search below decides.
            if (focus_ && focus_->pid() == pid && hasState(objectOf(focus_), ATSPI_STATE_FOCUSED)) return focus_;
            const auto now = std::chrono::steady_clock::now();
            // A search that found nothing is held as well, so repeated questions about an
            // application without a focus don't walk its tree each time. A focus event of that
            // process drops the entry early.
            if (auto it = searched_.find(pid); it != searched_.end() && now - it->second.first < focusSearchHold)
                return it->second.second;
            std::optional<Element> found = searchFocus(pid);
            // The time is the one taken before the search: a walk of 400 ms leaves its answer
            // valid for 100 ms more.
            searched_[pid] = {now, found};
            return found;
        });
    }

    std::optional<std::int32_t> activePid() override {
        return run<std::optional<std::int32_t>>([this]() -> std::optional<std::int32_t> {
            GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
            if (!desktop) return std::nullopt;
            GErrorSink err;
            const gint n = std::min(atspi_accessible_get_child_count(desktop.p, &err), gint(activeAppLimit));
            // An error while fetching an application ends the whole scan. Errors inside one
            // application go to windowErr and end only the look at its own windows.
            for (gint i = 0; !err.failed() && i < n; ++i) {
                GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.p, i, &err));
                if (!app) continue;
                GErrorSink windowErr;
                const gint windows = std::min(atspi_accessible_get_child_count(app.p, &windowErr), gint(activeWindowLimit));
                for (gint k = 0; !windowErr.failed() && k < windows; ++k) {
                    GRef<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.p, k, &windowErr));
                    // An active window whose process can't be told is passed over and the scan
                    // goes on.
                    if (window && hasState(window.p, ATSPI_STATE_ACTIVE))
                        if (const auto pid = pidOf(app.p); pid > 0) return pid;
                }
            }
            return std::nullopt;
        });
    }

    std::optional<std::string> role(const Element& element) override {
        return read<std::string>(element, [](AtspiAccessible* o) -> std::optional<std::string> {
            GErrorSink err;
            const AtspiRole role = atspi_accessible_get_role(o, &err);
            if (err.failed()) return std::nullopt;
            return axRoleName(role, hasState(o, ATSPI_STATE_SINGLE_LINE));
        });
    }

    std::optional<std::string> subrole(const Element& element) override {
        return read<std::string>(element, [](AtspiAccessible* o) -> std::optional<std::string> {
            GErrorSink err;
            const AtspiRole role = atspi_accessible_get_role(o, &err);
            if (err.failed()) return std::nullopt;
            return axSubroleName(role);
        });
    }

    std::optional<std::string> title(const Element& element) override {
        return read<std::string>(element, [](AtspiAccessible* o) -> std::optional<std::string> {
            GErrorSink err;
            gchar* name = atspi_accessible_get_name(o, &err);
            if (err.failed()) {
                g_free(name);
                return std::nullopt;
            }
            return takeString(name);
        });
    }

    std::optional<bool> editable(const Element& element) override {
        return read<bool>(element, [](AtspiAccessible* o) -> std::optional<bool> {
            // Read here and not through hasState, which would turn a failed read into a plain "not
            // editable".
            GRef<AtspiStateSet> states(atspi_accessible_get_state_set(o));
            if (!states) return std::nullopt;
            return bool(atspi_state_set_contains(states.p, ATSPI_STATE_EDITABLE));
        });
    }

    std::optional<Rect> frame(const Element& element) override {
        return read<Rect>(element, [](AtspiAccessible* o) -> std::optional<Rect> {
            GRef<AtspiComponent> component(atspi_accessible_get_component_iface(o));
            if (!component) return std::nullopt;
            GErrorSink err;
            return takeRect(atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, &err), err);
        });
    }

    std::optional<AccessibleValue> value(const Element& element, std::size_t maxUtf16Units) override {
        return read<AccessibleValue>(element, [maxUtf16Units](AtspiAccessible* o) -> std::optional<AccessibleValue> {
            GErrorSink err;
            // A role that can't be read also gives none: the element might be a password field,
            // and its text must not be fetched on a guess.
            if (atspi_accessible_get_role(o, &err) == ATSPI_ROLE_PASSWORD_TEXT || err.failed()) return std::nullopt;
            if (GRef<AtspiText> text(atspi_accessible_get_text_iface(o)); text) {
                const gint count = atspi_text_get_character_count(text.p, &err);
                // Code points never outnumber UTF-16 units: a longer count is too long unread.
                if (err.failed() || count < 0 || std::size_t(count) > maxUtf16Units) return std::nullopt;
                auto s = textPrefix(text.p, count);
                // The count above is in characters, the limit in UTF-16 units. With a limit of 15,
                // ten emoji pass the first check as 10 characters and are turned away here as 20
                // units.
                if (!s || std::size_t(utf16Length(*s)) > maxUtf16Units) return std::nullopt;
                return AccessibleValue{std::move(*s)};
            }
            // Reached only without a text interface, so a spin button that offers both gives its
            // text and not its number.
            if (GRef<AtspiValue> value(atspi_accessible_get_value_iface(o)); value) {
                const double v = atspi_value_get_current_value(value.p, &err);
                if (err.failed()) return std::nullopt;
                return AccessibleValue{v};
            }
            return std::nullopt;
        });
    }

    std::optional<TextRange> selectedRange(const Element& element) override {
        return read<TextRange>(element, [](AtspiAccessible* o) -> std::optional<TextRange> {
            GRef<AtspiText> text(atspi_accessible_get_text_iface(o));
            if (!text) return std::nullopt;
            GErrorSink err;
            std::int64_t start = 0, end = 0;
            const gint n = atspi_text_get_n_selections(text.p, &err);
            if (!err.failed() && n > 0) {
                AtspiRange* r = atspi_text_get_selection(text.p, 0, &err);
                if (err.failed() || !r) {
                    g_free(r);
                    return std::nullopt;
                }
                start = std::min(r->start_offset, r->end_offset);
                end = std::max(r->start_offset, r->end_offset);
                g_free(r);
            } else {
                // Without a selection, or when their number can't be read, the caret stands in as
                // a range of length 0.
                const gint caret = atspi_text_get_caret_offset(text.p, &err);
                if (err.failed() || caret < 0) return std::nullopt;
                start = end = caret;
            }
            // Only the text up to the end of the range is needed to convert both offsets, which
            // spares reading the rest of a long document.
            auto prefix = offsetText(o, text.p, end);
            if (!prefix) return std::nullopt;
            // In "a", an emoji, "b", a selection of the emoji runs from character 1 to 2. In
            // UTF-16 units that is 1 to 3, so the range is {1, 2}.
            const auto s = utf16Offset(*prefix, start), e = utf16Offset(*prefix, end);
            return TextRange{s, e - s};
        });
    }

    std::optional<Rect> characterBounds(const Element& element, std::int64_t index) override {
        return read<Rect>(element, [index](AtspiAccessible* o) -> std::optional<Rect> {
            GRef<AtspiText> text(atspi_accessible_get_text_iface(o));
            if (!text || index < 0) return std::nullopt;
            // The index counts UTF-16 units, of which a text has at least as many as characters,
            // so index + 1 characters are enough to cover it.
            auto prefix = offsetText(o, text.p, index + 1);
            if (!prefix) return std::nullopt;
            const auto cp = codePointOffset(*prefix, index);
            GErrorSink err;
            return takeRect(atspi_text_get_character_extents(text.p, gint(cp), ATSPI_COORD_TYPE_SCREEN, &err), err);
        });
    }

    std::optional<TextRange> rangeForPosition(const Element& element, Point point) override {
        return read<TextRange>(element, [point](AtspiAccessible* o) -> std::optional<TextRange> {
            GRef<AtspiText> text(atspi_accessible_get_text_iface(o));
            if (!text) return std::nullopt;
            GErrorSink err;
            const gint cp = atspi_text_get_offset_at_point(text.p, gint(std::lround(point.x)),
                                                           gint(std::lround(point.y)), ATSPI_COORD_TYPE_SCREEN, &err);
            if (err.failed() || cp < 0) return std::nullopt;
            // The characters before the hit are all that is needed: their length in UTF-16 units
            // is where the range starts.
            auto prefix = offsetText(o, text.p, cp);
            if (!prefix) return std::nullopt;
            return TextRange{utf16Offset(*prefix, cp), 1};
        });
    }

    std::optional<Element> parent(const Element& element) override {
        return run<std::optional<Element>>([this, element]() -> std::optional<Element> {
            AtspiAccessible* o = objectOf(element);
            if (!o) return std::nullopt;
            GErrorSink err;
            AtspiAccessible* p = atspi_accessible_get_parent(o, &err);
            // The returned parent is a new reference, which wrap takes over on success and which
            // is released here on failure.
            if (err.failed() || !p) {
                if (p) g_object_unref(p);
                return std::nullopt;
            }
            return wrap(p, element->pid());
        });
    }

    std::vector<Element> children(const Element& element) override {
        return run<std::vector<Element>>([this, element] {
            std::vector<Element> out;
            AtspiAccessible* o = objectOf(element);
            if (!o) return out;
            GErrorSink err;
            const gint n = atspi_accessible_get_child_count(o, &err);
            // An error ends the listing, and the children gathered so far are still returned. A
            // child that comes back null is left out.
            for (gint i = 0; !err.failed() && i < n; ++i) {
                AtspiAccessible* c = atspi_accessible_get_child_at_index(o, i, &err);
                if (c) out.push_back(wrap(c, element->pid()));
            }
            return out;
        });
    }

    bool setFrame(const Element& element, const Rect& frame) override {
        return run<bool>([element, frame] {
            AtspiAccessible* o = objectOf(element);
            if (!o) return false;
            GRef<AtspiComponent> component(atspi_accessible_get_component_iface(o));
            if (!component) return false;
            GErrorSink err;
            // AT-SPI takes whole numbers, so the edges and size are rounded to the nearest point,
            // 99.6 to 100.
            const bool ok = atspi_component_set_extents(
                component.p, gint(std::lround(frame.minX())), gint(std::lround(frame.minY())),
                gint(std::lround(frame.width())), gint(std::lround(frame.height())), ATSPI_COORD_TYPE_SCREEN, &err);
            return ok && !err.failed();
        });
    }

    bool setSelectedRange(const Element& element, TextRange range) override {
        return run<bool>([element, range] {
            AtspiAccessible* o = objectOf(element);
            if (!o || range.location < 0 || range.length < 0) return false;
            GRef<AtspiText> text(atspi_accessible_get_text_iface(o));
            if (!text) return false;
            const auto end = range.location + range.length;
            // The end is in UTF-16 units, and reading that many characters covers it, since a
            // character takes at least one unit.
            auto prefix = offsetText(o, text.p, end);
            if (!prefix) return false;
            // The reverse of selectedRange: {1, 2} over "a", an emoji, "b" becomes characters 1 to
            // 2.
            const gint s = gint(codePointOffset(*prefix, range.location));
            const gint e = gint(codePointOffset(*prefix, end));
            GErrorSink err;
            // An empty range has nothing to select and is set as a caret position.
            if (e == s) return bool(atspi_text_set_caret_offset(text.p, s, &err)) && !err.failed();
            const gint n = atspi_text_get_n_selections(text.p, &err);
            // A text without a selection ignores set_selection; it takes a new one.
            if (!err.failed() && n > 0) {
                // A plain refusal is final. Only an accepted call that left a different selection
                // goes on to the second way below.
                if (!atspi_text_set_selection(text.p, 0, s, e, &err) || err.failed()) return false;
                if (selectionIs(text.p, s, e)) return true;
                // GTK 4 answers yes and leaves no selection at all: a caret there, then a new one.
                GErrorSink caretErr;
                // Its error goes to a sink of its own and is ignored, as the result of adding the
                // selection decides the answer.
                atspi_text_set_caret_offset(text.p, s, &caretErr);
            }
            GErrorSink addErr;
            return atspi_text_add_selection(text.p, s, e, &addErr) && !addErr.failed();
        });
    }

    bool selectionSettable(const Element& element) override {
        return read<bool>(element, [](AtspiAccessible* o) -> std::optional<bool> {
                   GRef<AtspiText> text(atspi_accessible_get_text_iface(o));
                   GRef<AtspiStateSet> states(atspi_accessible_get_state_set(o));
                   // The states alone are not enough: without a text interface there is nothing to
                   // set a range on.
                   if (!text || !states) return false;
                   return atspi_state_set_contains(states.p, ATSPI_STATE_EDITABLE) ||
                          atspi_state_set_contains(states.p, ATSPI_STATE_SELECTABLE_TEXT);
               })
            .value_or(false);
    }

    std::optional<Element> elementAtPoint(std::int32_t pid, Point point) override {
        return run<std::optional<Element>>([this, pid, point]() -> std::optional<Element> {
            AtspiAccessible* current = findApplication(pid);
            if (!current) return std::nullopt;
            AtspiAccessible* hit = nullptr;
            // The application itself answers no point: ask its showing windows, then descend.
            GErrorSink err;
            const gint n = atspi_accessible_get_child_count(current, &err);
            for (gint i = 0; !err.failed() && i < n && !hit; ++i) {
                AtspiAccessible* window = atspi_accessible_get_child_at_index(current, i, &err);
                if (!window) continue;
                if (GRef<AtspiComponent> c(atspi_accessible_get_component_iface(window)); c) {
                    GErrorSink inner;
                    if (atspi_component_contains(c.p, gint(std::lround(point.x)), gint(std::lround(point.y)),
                                                 ATSPI_COORD_TYPE_SCREEN, &inner) &&
                        !inner.failed()) {
                        // The first window that contains the point is taken, and its reference is
                        // kept; the other windows are released below. Setting hit also ends the
                        // loop.
                        hit = window;
                        continue;
                    }
                }
                g_object_unref(window);
            }
            g_object_unref(current);
            // The depth limit ends the descent in a tree that keeps answering with new elements,
            // for instance one that loops back on itself.
            for (int depth = 0; hit && depth < 64; ++depth) {
                GRef<AtspiComponent> c(atspi_accessible_get_component_iface(hit));
                if (!c) break;
                GErrorSink inner;
                AtspiAccessible* child = atspi_component_get_accessible_at_point(
                    c.p, gint(std::lround(point.x)), gint(std::lround(point.y)), ATSPI_COORD_TYPE_SCREEN, &inner);
                // An element that answers with itself has nothing deeper under the point, so it is
                // the result. The extra reference that came with the answer is released.
                if (inner.failed() || !child || child == hit) {
                    if (child) g_object_unref(child);
                    break;
                }
                // One reference is held at a time: the parent's is dropped as the child takes its
                // place, and the last one goes to wrap.
                g_object_unref(hit);
                hit = child;
            }
            if (!hit) return std::nullopt;
            return wrap(hit, pid);
        });
    }

    bool isTerminal(const Element& element) override {
        // An element whose role can't be read counts as not being a terminal.
        return read<bool>(element, [](AtspiAccessible* o) -> std::optional<bool> {
                   GErrorSink err;
                   return atspi_accessible_get_role(o, &err) == ATSPI_ROLE_TERMINAL && !err.failed();
               })
            .value_or(false);
    }

    bool focus(const Element& element) override {
        return run<bool>([element] {
            AtspiAccessible* o = objectOf(element);
            if (!o) return false;
            GRef<AtspiComponent> component(atspi_accessible_get_component_iface(o));
            if (!component) return false;
            GErrorSink err;
            return bool(atspi_component_grab_focus(component.p, &err)) && !err.failed();
        });
    }

    std::shared_ptr<void> watch(std::int32_t pid, std::function<void()> onChange) override {
        // Does not pass through the loop, because the watchers have locks of their own. A watch
        // can be added even when the library did not start; it is then simply not called.
        return watchers_.add(pid, std::move(onChange));
    }

private:
    template <class R> R run(std::function<R()> work) {
        // The empty value of the type is the failure answer: none for an optional, false for a
        // bool, an empty list for children. call gets the same value for a missed deadline.
        if (!loop_->ready()) return R{};
        return loop_->call<R>(std::move(work), R{});
    }

    template <class T>
    std::optional<T> read(const Element& element, std::function<std::optional<T>(AtspiAccessible*)> work) {
        // The element is captured by value, so its object lives until the work has run, even if
        // the caller has timed out and dropped its own handle.
        return run<std::optional<T>>([element, work = std::move(work)]() -> std::optional<T> {
            AtspiAccessible* o = objectOf(element);
            if (!o) return std::nullopt;
            return work(o);
        });
    }

    // Loop thread: takes over the reference.
    Element wrap(AtspiAccessible* object, std::int32_t pid) {
        return std::make_shared<AtspiElement>(object, pid, loop_);
    }

    std::int32_t pidOf(AtspiAccessible* object) {
        GErrorSink err;
        const guint pid = atspi_accessible_get_process_id(object, &err);
        // An unknown process is 0, which findApplication refuses to look for, so a failed read
        // can't be taken for a match.
        return err.failed() ? 0 : std::int32_t(pid);
    }

    // Loop thread: the application root of a process, with a new reference.
    AtspiAccessible* findApplication(std::int32_t pid) {
        if (pid <= 0) return nullptr;
        GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return nullptr;
        GErrorSink err;
        const gint n = atspi_accessible_get_child_count(desktop.p, &err);
        for (gint i = 0; !err.failed() && i < n; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop.p, i, &err);
            if (!app) continue;
            // The matching application leaves with its reference, which the caller must release or
            // hand to wrap. The others are released as the scan moves on.
            if (pidOf(app) == pid) return app;
            g_object_unref(app);
        }
        return nullptr;
    }

    // Loop thread: breadth first through the shown part of the application for the focused element.
    std::optional<Element> searchFocus(std::int32_t pid) {
        AtspiAccessible* app = findApplication(pid);
        if (!app) return std::nullopt;
        std::deque<AtspiAccessible*> queue{app};
        std::optional<Element> found;
        int visited = 0;
        // The loop runs until the queue is empty, even once the focus is found or the limit is
        // passed, because each queued element holds a reference that has to be released.
        while (!queue.empty()) {
            AtspiAccessible* o = queue.front();
            queue.pop_front();
            if (found || ++visited > focusSearchLimit) {
                g_object_unref(o);
                continue;
            }
            GRef<AtspiStateSet> states(atspi_accessible_get_state_set(o));
            if (states && atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED)) {
                // wrap takes over the reference, so this path skips the release at the end of the
                // loop.
                found = wrap(o, pid);
                continue;
            }
            // The root is entered whatever it reports, since an application object need not carry
            // the showing state. Containers that manage their descendants, such as large tables,
            // are not entered: their children may be made on demand and could use up the whole
            // limit.
            const bool descend = o == app || (states && atspi_state_set_contains(states.p, ATSPI_STATE_SHOWING) &&
                                              !atspi_state_set_contains(states.p, ATSPI_STATE_MANAGES_DESCENDANTS));
            if (descend) {
                GErrorSink err;
                const gint n = atspi_accessible_get_child_count(o, &err);
                for (gint i = 0; !err.failed() && i < n; ++i)
                    if (AtspiAccessible* c = atspi_accessible_get_child_at_index(o, i, &err)) queue.push_back(c);
            }
            g_object_unref(o);
        }
        return found;
    }

    // Loop thread.
    void onEvent(AtspiEvent* event) {
        if (!event || !event->source) return;
        const std::int32_t pid = pidOf(event->source);
        const std::string type = event->type ? event->type : "";
        if (type.rfind("object:state-changed:focused", 0) == 0) {
            // A change of focus in either direction makes the held search answer out of date.
            searched_.erase(pid);
            if (event->detail1) {
                // wrap takes over a reference, and the one in the event is released together with
                // the event, so a second one is needed.
                g_object_ref(event->source);
                focus_ = wrap(event->source, pid);
            } else if (focus_ && objectOf(focus_) == event->source) {
                // Only the remembered element's own loss clears it. If the gain of B arrives
                // before the loss of A, B is already remembered and stays.
                focus_.reset();
            }
        }
        // An unknown process must not get through as 0, which notify takes to mean every watch.
        if (pid > 0) watchers_.notify(pid);
    }

    std::shared_ptr<AtspiLoop> loop_;
    AtspiEventListener* listener_ = nullptr;
    // Loop thread only: the element the last focus event named, and recent searches by process.
    Element focus_;
    // Each entry holds the time its search began and the answer, which may be none.
    std::map<std::int32_t, std::pair<std::chrono::steady_clock::time_point, std::optional<Element>>> searched_;
    AccessibilityWatchers watchers_;
};

} // namespace

std::shared_ptr<Accessibility> makeAtspiAccessibility() {
    auto backend = std::make_shared<AtspiAccessibility>();
    // Called once the object is complete, because events may come in on the loop thread as soon as
    // the listener is registered.
    backend->listen();
    return backend;
}

// The first caller builds the backend and waits for its thread to start; callers that arrive
// meanwhile wait for the same instance.
std::shared_ptr<Accessibility> Accessibility::shared() {
    // Never destroyed: its thread serves every caller until the process ends.
    static auto* instance = new std::shared_ptr<Accessibility>(makeAtspiAccessibility());
    return *instance;
}

} // namespace veltrik

#include "platform/wayland/PipeWireScreenGrabber.hpp"

#include <libyuv/convert_argb.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace veltrik {

namespace {

using Kind = WaylandSessionError::Kind;

constexpr int largestSide = 16384;
constexpr int maxDamageRegions = 16;
// How long a stream may pause (a renegotiation) before it counts as unlinked.
constexpr int unlinkedAfterSeconds = 2;

// How a packed 32-bit format of the stream becomes the B, G, R, x the grab hands out: as it is, or
// through libyuv's row converter (libyuv names formats by their bytes from the last).
using RowConverter = int (*)(const std::uint8_t*, int, std::uint8_t*, int, int, int);
RowConverter converterFor(std::uint32_t format) {
    switch (format) {
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA: return libyuv::ABGRToARGB;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB: return libyuv::BGRAToARGB;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR: return libyuv::RGBAToARGB;
    default: return nullptr;
    }
}
bool readable(std::uint32_t format) {
    return format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA || converterFor(format);
}

// The formats asked for: packed 32-bit RGB, BGRx first (read as it is), the others converted.
const spa_pod* enumFormat(spa_pod_builder& b) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
    for (std::uint32_t format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
                                 SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR})
        spa_pod_builder_id(&b, format);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, largestSide, largestSide);
    spa_pod_builder_pop(&b, &choice);
    // A variable rate: the compositor sends a picture when the screen changed.
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    // No lower limit than the compositor's own: a picture it holds back for the limit may be the
    // last of a change, and a still screen would then show the one before.
    spa_pod_builder_fraction(&b, 360, 1);
    spa_pod_builder_fraction(&b, 1, 1);
    spa_pod_builder_fraction(&b, 360, 1);
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Buffers of at least the size and stride a picture of `width` x `height` needs.
const spa_pod* buffersParam(spa_pod_builder& b, int width, int height) {
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    // Two are held here (the last grab's and the newest); the compositor drops a picture, and
    // sends it no later, when it finds no free buffer.
    spa_pod_frame choice;
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, 6);
    spa_pod_builder_int(&b, 4);
    spa_pod_builder_int(&b, 16);
    spa_pod_builder_pop(&b, &choice);
    const int stride = width * 4;
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, stride * height);
    spa_pod_builder_int(&b, stride * height);
    spa_pod_builder_int(&b, std::numeric_limits<std::int32_t>::max());
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, stride);
    spa_pod_builder_int(&b, stride);
    spa_pod_builder_int(&b, std::numeric_limits<std::int32_t>::max() / largestSide);
    spa_pod_builder_pop(&b, &choice);
    // Shared memory only: a DMA-BUF would need the GPU's layout to be read.
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* metaParam(spa_pod_builder& b, std::uint32_t type, int size) {
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, type);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, size);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// mutter's own screen cast, in a remote-desktop session of the grabber's own.
class MutterCast final : public ScreenCast {
public:
    explicit MutterCast(std::shared_ptr<MutterRemoteDesktopSession> session) : session_(std::move(session)) {}
    std::uint32_t pipeWireNode() const override { return session_->pipeWireNode(); }
    int pipeWireRemote() override { return -1; }
    bool closed() const override { return session_->closed(); }
    bool monitorChanged() const override { return session_->monitorChanged(); }
    bool stoppedByUser() const override { return session_->closedWithMonitorUnchanged(); }
    void setChangedHandler(std::function<void()> handler) override { session_->setChangedHandler(std::move(handler)); }

private:
    std::shared_ptr<MutterRemoteDesktopSession> session_;
};

void initPipeWire() {
    static const bool done = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

class PipeWireScreenGrabber final : public ScreenGrabber {
public:
    explicit PipeWireScreenGrabber(const PipeWireGrabberOptions& options) : options_(options) {
        initPipeWire();
        loop_ = pw_loop_new(nullptr);
        if (!loop_) throw WaylandSessionError(Kind::noStream, "Cannot make a PipeWire loop");
        // Entered for good by the owning thread: PipeWire's data thread then hands the stream's
        // callbacks to it through the loop, where it would call them itself on a loop nobody is in.
        pw_loop_enter(loop_);
        try {
            // PipeWire's D-Bus support (for real-time scheduling) serves nothing here; it would also
            // load and unload libdbus with every grabber.
            context_ = pw_context_new(loop_, pw_properties_new("support.dbus", "false", nullptr), 0);
            if (!context_) throw WaylandSessionError(Kind::noStream, "Cannot make a PipeWire context");
            // The session's news (closed, another monitor) arrive on its own thread: they wake the
            // loop, whose descriptor the owner waits on.
            wake_ = pw_loop_add_event(loop_, [](void*, std::uint64_t) {}, nullptr);
            unlinked_ = pw_loop_add_timer(
                loop_,
                [](void* self, std::uint64_t) {
                    auto* g = static_cast<PipeWireScreenGrabber*>(self);
                    if (g->state_ == PW_STREAM_STATE_PAUSED)
                        g->fail("PipeWire's session manager (WirePlumber) no longer links the screen cast's stream", 0);
                },
                this);
            openStream();
        } catch (...) {
            release();
            throw;
        }
    }

    ~PipeWireScreenGrabber() override { release(); }

    int width() const override { return width_; }
    int height() const override { return height_; }
    int fileDescriptor() const override { return pw_loop_get_fd(loop_); }

    ScreenEvents processEvents() override {
        iterate(0);
        if (session_ && session_->monitorChanged() && !reopen_) resized_ = reopen_ = true;
        failIfEnded();
        ScreenEvents events;
        events.damaged = std::exchange(damaged_, false);
        events.resized = std::exchange(resized_, false);
        return events;
    }

    ScreenImage grab() override {
        iterate(0);
        if (reopen_ || (session_ && session_->monitorChanged())) {
            // Reported by processEvents already, or by the next one.
            const bool unreported = !reopen_;
            reopen_ = false;
            closeStream();
            openStream();
            resized_ = unreported;
        }
        failIfEnded();
        damaged_ = false;
        if (pending_) {
            if (current_) pw_stream_queue_buffer(stream_, current_);
            current_ = std::exchange(pending_, nullptr);
            image_ = imageOf(current_, pendingFirst_, pendingEnd_);
            image_.changedFirst = pendingFirst_;
            image_.changedEnd = pendingEnd_;
            pendingFirst_ = height_;
            pendingEnd_ = 0;
        } else if (!current_ && (image_.data != kept_.data() || image_.width != width_ || image_.height != height_)) {
            // Its buffer went (the stream was renegotiated) and no new picture has come: the last
            // picture, kept when the buffer went, or a blank one where the size has changed.
            if (kept_.size() != std::size_t(width_) * std::size_t(height_) * 4 || keptWidth_ != width_) {
                kept_.assign(std::size_t(width_) * std::size_t(height_) * 4, 0);
                keptWidth_ = width_;
            }
            image_ = ScreenImage{kept_.data(), width_, height_, width_ * 4, 0, height_};
            pendingFirst_ = height_;
            pendingEnd_ = 0;
        } else {
            image_.changedFirst = image_.changedEnd = 0;
        }
        return image_;
    }

private:
    void openStream() {
        session_ = options_.openCast ? options_.openCast() : mutterScreenCast(MutterRemoteDesktopSession::open(options_.session));
        session_->setChangedHandler([loop = loop_, wake = wake_] { pw_loop_signal_event(loop, wake); });
        // The core owns the descriptor from here on.
        const int remote = session_->pipeWireRemote();
        core_ = remote < 0 ? pw_context_connect(context_, nullptr, 0) : pw_context_connect_fd(context_, remote, nullptr, 0);
        if (!core_) throw WaylandSessionError(Kind::noStream, "Cannot reach PipeWire: " + std::string(std::strerror(errno)));
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* self, std::uint32_t id, int, int result, const char* message) {
                if (id == PW_ID_CORE) static_cast<PipeWireScreenGrabber*>(self)->fail(message, result);
            };
            return e;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        stream_ = pw_stream_new(core_, "veltrik screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!stream_) throw WaylandSessionError(Kind::noStream, "Cannot make a PipeWire stream");
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state, const char* error) {
                auto* grabber = static_cast<PipeWireScreenGrabber*>(self);
                grabber->stateChanged(old, state);
                if (old == PW_STREAM_STATE_STREAMING && state == PW_STREAM_STATE_PAUSED && grabber->session_ &&
                    grabber->session_->pauseEndsStream())
                    grabber->fail("its node went away", 0);
                if (state == PW_STREAM_STATE_ERROR) static_cast<PipeWireScreenGrabber*>(self)->fail(error, 0);
                if (state == PW_STREAM_STATE_UNCONNECTED) static_cast<PipeWireScreenGrabber*>(self)->fail("unconnected", 0);
            };
            e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
                static_cast<PipeWireScreenGrabber*>(self)->formatChanged(id, param);
            };
            e.remove_buffer = [](void* self, pw_buffer* buffer) {
                static_cast<PipeWireScreenGrabber*>(self)->forget(buffer);
            };
            e.process = [](void* self) { static_cast<PipeWireScreenGrabber*>(self)->arrived(); };
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);
        std::uint8_t space[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
        const spa_pod* params[] = {enumFormat(b)};
        if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, session_->pipeWireNode(),
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0)
            throw WaylandSessionError(Kind::noStream, "Cannot connect to the screen cast's PipeWire stream");
        // The caller needs the size at once and the first picture soon after; both come quickly.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.firstFrameTimeout);
        while (!pending_ && error_.empty() && !session_->closed() && std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{pw_loop_get_fd(loop_), POLLIN, 0};
            ::poll(&p, 1, int(std::clamp<long long>(left.count(), 1, 50)));
            iterate(0);
        }
        failIfEnded();
        // Without a session manager nobody links the stream to the cast: it waits, paused, for ever.
        if (!pending_ && !streamed_ && !linked_)
            throw WaylandSessionError(Kind::notLinked, "PipeWire's session manager (WirePlumber) did not link the screen "
                                                       "cast's stream");
        if (!pending_) throw WaylandSessionError(Kind::noStream, "The screen cast sent no picture");
        resized_ = false; // a new stream is announced by the grab that opened it
    }

    // A stream that stops streaming and stays paused has lost its link (the session manager that
    // made it went): no picture would come again, and nothing would say why.
    void stateChanged(pw_stream_state old, pw_stream_state state) {
        state_ = state;
        if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
        timespec after{};
        if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_STREAMING) after.tv_sec = unlinkedAfterSeconds;
        pw_loop_update_timer(loop_, unlinked_, &after, nullptr, false);
    }

    void closeStream() {
        // Buffers go with the stream, and so does every picture read from them.
        current_ = pending_ = nullptr;
        state_ = PW_STREAM_STATE_UNCONNECTED;
        streamed_ = linked_ = false;
        if (unlinked_) {
            timespec never{};
            pw_loop_update_timer(loop_, unlinked_, &never, nullptr, false);
        }
        image_ = {};
        if (stream_) {
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        // A cast that outlives the grabber must not wake a loop that is gone.
        if (session_) session_->setChangedHandler(nullptr);
        session_.reset();
        error_.clear();
    }

    void release() {
        closeStream();
        if (wake_) pw_loop_destroy_source(loop_, wake_);
        wake_ = nullptr;
        if (unlinked_) pw_loop_destroy_source(loop_, unlinked_);
        unlinked_ = nullptr;
        if (context_) pw_context_destroy(context_);
        context_ = nullptr;
        if (loop_) {
            pw_loop_leave(loop_);
            pw_loop_destroy(loop_);
        }
        loop_ = nullptr;
    }

    void iterate(int timeoutMs) {
        while (pw_loop_iterate(loop_, timeoutMs) > 0) timeoutMs = 0;
    }

    void fail(const char* message, int result) {
        if (!error_.empty()) return;
        error_ = message && *message ? message : std::strerror(-result);
    }

    void failIfEnded() {
        // PipeWire going closes the cast too: its own error says so, and comes first.
        if (session_ && session_->closed() && error_.empty() && session_->stoppedByUser())
            throw WaylandSessionError(Kind::stopped, "Screen sharing was stopped on the desktop");
        if (session_ && session_->closed()) throw WaylandSessionError(Kind::closed, "The screen cast was closed");
        if (!error_.empty()) throw WaylandSessionError(Kind::closed, "The screen cast's stream failed: " + error_);
    }

    void formatChanged(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        linked_ = true; // a format comes only once the stream is linked to the cast
        spa_video_info_raw info{};
        // Pictures of a format or size not asked for are not read.
        format_ = SPA_VIDEO_FORMAT_UNKNOWN;
        if (spa_format_video_raw_parse(param, &info) < 0 || !readable(info.format) || info.size.width < 1 ||
            info.size.height < 1 || info.size.width > largestSide || info.size.height > largestSide)
            return;
        format_ = info.format;
        const int w = int(info.size.width), h = int(info.size.height);
        if (width_ != 0 && (w != width_ || h != height_)) resized_ = true;
        width_ = w;
        height_ = h;
        pendingFirst_ = 0;
        pendingEnd_ = h;
        std::uint8_t space[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
        const spa_pod* params[] = {
            buffersParam(b, w, h),
            metaParam(b, SPA_META_Header, sizeof(spa_meta_header)),
            metaParam(b, SPA_META_VideoDamage, int(sizeof(spa_meta_region) * maxDamageRegions)),
        };
        pw_stream_update_params(stream_, params, 3);
    }

    void forget(pw_buffer* buffer) {
        if (buffer == pending_) pending_ = nullptr;
        if (buffer == current_) {
            // Still mapped here: the last picture is kept for a still screen, and no image of the
            // buffer is handed out again.
            if (image_.data && image_.data != kept_.data()) {
                const std::size_t row = std::size_t(image_.width) * 4;
                kept_.resize(row * std::size_t(image_.height));
                keptWidth_ = image_.width;
                for (int y = 0; y < image_.height; ++y)
                    std::memcpy(kept_.data() + row * std::size_t(y), image_.data + std::size_t(y) * std::size_t(image_.stride), row);
                image_ = ScreenImage{kept_.data(), image_.width, image_.height, int(row), 0, 0};
            }
            current_ = nullptr;
            // The kept picture is gone: the next grab must read a whole new one.
            pendingFirst_ = 0;
            pendingEnd_ = height_;
        }
    }

    // Keeps the newest buffer that holds a picture and gives every other one back at once.
    void arrived() {
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
            spa_buffer* b = buffer->buffer;
            const auto* header = static_cast<const spa_meta_header*>(
                spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
            const bool picture = b->n_datas > 0 && b->datas[0].data && b->datas[0].chunk->size > 0 &&
                                 !(b->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
                                 !(header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) && fits(b->datas[0]);
            if (!picture) {
                pw_stream_queue_buffer(stream_, buffer);
                continue;
            }
            addDamage(b);
            if (pending_) pw_stream_queue_buffer(stream_, pending_);
            pending_ = buffer;
            damaged_ = true;
        }
    }

    void addDamage(spa_buffer* b) {
        auto* meta = spa_buffer_find_meta(b, SPA_META_VideoDamage);
        bool any = false;
        if (meta) {
            spa_meta_region* region;
            spa_meta_for_each(region, meta) {
                if (!spa_meta_region_is_valid(region)) break;
                any = true;
                pendingFirst_ = std::min(pendingFirst_, std::max(0, region->region.position.y));
                pendingEnd_ = std::max(pendingEnd_, std::min(height_, region->region.position.y +
                                                                          int(region->region.size.height)));
            }
        }
        // Without damage the whole picture counts as changed.
        if (!any) {
            pendingFirst_ = 0;
            pendingEnd_ = height_;
        }
    }

    static int strideOf(const spa_data& d, int width) { return d.chunk->stride != 0 ? d.chunk->stride : width * 4; }

    // Whether a picture of the format's size lies within the buffer's data: the producer says where
    // it starts and how long its rows are, and a lie would read past the mapping (or, for a memory
    // file shorter than it claims, past its end).
    bool fits(const spa_data& d) const {
        if (format_ == SPA_VIDEO_FORMAT_UNKNOWN || width_ < 1 || height_ < 1) return false;
        if (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_MemPtr) return false;
        const std::int64_t stride = strideOf(d, width_), row = std::int64_t(width_) * 4;
        if (stride < row) return false;
        const std::int64_t end = std::int64_t(d.chunk->offset) + stride * (height_ - 1) + row;
        if (end > std::int64_t(d.maxsize)) return false;
        if (d.type == SPA_DATA_MemFd) {
            struct stat file{};
            if (::fstat(int(d.fd), &file) != 0 || file.st_size < std::int64_t(d.mapoffset) + std::int64_t(d.maxsize))
                return false;
        }
        return true;
    }

    // The picture in `buffer`; in a format other than BGRx/BGRA, its rows [first, end) converted
    // into the kept picture, whose other rows hold the pictures before.
    ScreenImage imageOf(pw_buffer* buffer, int first, int end) {
        const spa_data& d = buffer->buffer->datas[0];
        ScreenImage image;
        image.data = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        image.width = width_;
        image.height = height_;
        image.stride = strideOf(d, width_);
        if (const RowConverter convert = converterFor(format_)) {
            const std::size_t row = std::size_t(width_) * 4;
            if (kept_.size() != row * std::size_t(height_) || keptWidth_ != width_) {
                kept_.assign(row * std::size_t(height_), 0);
                keptWidth_ = width_;
                first = 0;
                end = height_;
            }
            first = std::clamp(first, 0, height_);
            end = std::clamp(end, first, height_);
            if (end > first)
                convert(image.data + std::size_t(first) * std::size_t(image.stride), image.stride,
                        kept_.data() + row * std::size_t(first), int(row), width_, end - first);
            image.data = kept_.data();
            image.stride = int(row);
        }
        return image;
    }

    PipeWireGrabberOptions options_;
    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_source* wake_ = nullptr;
    spa_source* unlinked_ = nullptr; // fires when a stream stayed paused after streaming
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    bool streamed_ = false; // the stream has been linked and streamed
    bool linked_ = false;   // a format was offered: something linked the stream
    spa_hook coreListener_{};
    spa_hook streamListener_{};
    std::shared_ptr<ScreenCast> session_;
    std::string error_;
    int width_ = 0, height_ = 0;
    pw_buffer* current_ = nullptr; // behind the image of the last grab
    pw_buffer* pending_ = nullptr; // the newest picture, not yet grabbed
    int pendingFirst_ = 0, pendingEnd_ = 0; // rows changed since the last grab
    ScreenImage image_;
    std::uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN; // of the stream's pictures; unknown: none is read
    // The picture converted from another format, or kept when its buffer went; keptWidth_ wide.
    std::vector<std::uint8_t> kept_;
    int keptWidth_ = 0;
    bool damaged_ = false;
    bool resized_ = false;
    bool reopen_ = false;
};

} // namespace

std::shared_ptr<ScreenCast> mutterScreenCast(std::shared_ptr<MutterRemoteDesktopSession> session) {
    return std::make_shared<MutterCast>(std::move(session));
}

std::unique_ptr<ScreenGrabber> openPipeWireScreenGrabber(const PipeWireGrabberOptions& options) {
    return std::make_unique<PipeWireScreenGrabber>(options);
}

} // namespace veltrik

/*
 * Turns each message case into a body of bytes and back. Encoding writes the type byte, then
 * visits the variant with Writer, whose overload for that case writes the fields; decoding reads
 * the type byte, lets readCase build the case and rejects leftover bytes. No field names or tags
 * are written, so a Writer overload and its readCase branch must handle the same fields in the
 * same order and widths. Input events, window commands and voice commands have paired helpers that
 * follow the same rule. The only state passed along is the writer's output buffer or the reader's
 * position, and a rejected value is thrown as HelperWireError.
 */
#include "core/wire/HelperMessage.hpp"

#include "core/wire/WireReader.hpp"
#include "core/wire/WireWriter.hpp"

#include <algorithm>
#include <limits>

namespace veltrik {

namespace {

using M = HelperMessage;

// Bounds of lists: writer caps cut a list, reader bounds reject a body.
constexpr std::size_t codecCap = 255;
// This count, like the codec count, goes out as one byte, so 255 is the largest cap that works.
// With a higher cap, 256 entries would be announced as 0 and the reader would take the entries for
// the next fields.
constexpr std::size_t parameterSetCap = 255;
// The count goes out as u16, so the cap may rise to 65535 without a change of layout. readCase
// does not check this cap.
constexpr std::size_t windowSummaryCap = 1000;
// Writer and reader both enforce this limit: 8 actions pass, 9 throw. A peer built with a lower
// limit rejects the longer lists.
constexpr std::size_t smartActionLimit = 8;
constexpr std::uint32_t planWordLimit = 4000;

// The noreturn mark tells the compiler that control ends here, so callers can dereference an
// optional right after the failed-lookup check without an else branch.
[[noreturn]] void invalid(const char* reason) { throw HelperWireError::invalid(reason); }

// An enum variable can hold a number outside its named cases, so the value goes through the same
// lookup that readCodec uses before it is written. What passes here also passes there.
std::uint8_t codecByte(HelperVideoCodec codec) {
    if (!helperVideoCodec(std::uint8_t(codec))) invalid("codec");
    return std::uint8_t(codec);
}

// Used where a message names the one codec in use, so an unknown byte rejects the body. The codec
// list of the client hello is read more leniently.
HelperVideoCodec readCodec(WireReader& r) {
    const auto codec = helperVideoCodec(r.u8());
    if (!codec) invalid("codec");
    return *codec;
}

} // namespace

// The sub-codec of the input message.

void encodeInputEvent(const HelperInputEvent& event, WireWriter& w) {
    using E = HelperInputEvent;
    // std::visit needs an overload for each kind of event, so a new kind without one does not
    // compile. The number each overload writes first is the sub-type that decodeInputEvent
    // switches on; changing a number breaks peers that use the old one.
    struct {
        WireWriter& w;
        void operator()(const E::MouseMove& e) const {
            w.u8(1);
            w.f64(e.x);
            w.f64(e.y);
        }
        void operator()(const E::MouseButton& e) const {
            // Checked ahead of the sub-type byte, so a bad button throws before any part of the
            // event is in the buffer.
            if (!helperMouseButton(std::uint8_t(e.button))) invalid("button");
            w.u8(2);
            w.u8(std::uint8_t(e.button));
            w.boolean(e.isDown);
            w.f64(e.x);
            w.f64(e.y);
        }
        void operator()(const E::Scroll& e) const {
            w.u8(3);
            w.f64(e.dx);
            w.f64(e.dy);
            w.f64(e.x);
            w.f64(e.y);
        }
        void operator()(const E::Key& e) const {
            w.u8(4);
            w.u16(e.code);
            w.boolean(e.isDown);
            w.u8(e.modifiers.rawValue);
        }
        void operator()(const E::Text& e) const {
            w.u8(5);
            w.text(e.text);
        }
    } visitor{w};
    std::visit(visitor, event.value);
}

// Starts at the reader's current position and stops right after the last field of the event. Bytes
// beyond that are not looked at here; HelperMessage::decode checks for them.
HelperInputEvent decodeInputEvent(WireReader& r) {
    using E = HelperInputEvent;
    const std::uint8_t subType = r.u8();
    switch (subType) {
    case 1: {
        E::MouseMove e;
        // Each read moves the reader, so the reads are separate statements in wire order. As
        // arguments of one function call they could run in a different order and swap x and y.
        e.x = r.f64();
        e.y = r.f64();
        return {e};
    }
    case 2: {
        E::MouseButton e;
        const auto button = helperMouseButton(r.u8());
        if (!button) invalid("button");
        e.button = *button;
        e.isDown = r.boolean();
        e.x = r.f64();
        e.y = r.f64();
        return {e};
    }
    case 3: {
        E::Scroll e;
        e.dx = r.f64();
        e.dy = r.f64();
        e.x = r.f64();
        e.y = r.f64();
        return {e};
    }
    case 4: {
        E::Key e;
        e.code = r.u16();
        e.isDown = r.boolean();
        e.modifiers = HelperModifiers(r.u8());
        return {e};
    }
    case 5: return {E::Text{r.text()}};
    // to_string turns the byte into decimal digits, so sub-type 9 gives the reason "input type 9"
    // rather than a raw character.
    default: throw HelperWireError::invalid("input type " + std::to_string(subType));
    }
}

namespace {

// ---- window records

HelperSelectionEnd readSelectionEnd(WireReader& r) {
    const auto end = helperSelectionEnd(r.u8());
    if (!end) invalid("selection end");
    return *end;
}

// Both selection commands call this before they write their sub-type byte, so an invalid end
// leaves nothing of the command in the buffer.
std::uint8_t selectionEndByte(HelperSelectionEnd end) {
    if (!helperSelectionEnd(std::uint8_t(end))) invalid("selection end");
    return std::uint8_t(end);
}

void writeWindowCommand(WireWriter& w, const HelperWindowCommand& command) {
    using C = HelperWindowCommand;
    // The same pattern as the input visitor, with its own numbering from 1 to 12 that
    // readWindowCommand mirrors. Commands without fields are the sub-type byte alone.
    struct {
        WireWriter& w;
        void operator()(const C::Tile& c) const {
            // The byte comes from wireValue, not from a cast, so the enum's own numbering is not
            // what travels. Looking the byte up again proves that the reader can map it back to an
            // action.
            const std::uint8_t byte = wireValue(c.action);
            if (!windowTileActionFromWire(byte)) invalid("tile action");
            w.u8(1);
            w.u8(byte);
        }
        void operator()(const C::MoveBegin&) const { w.u8(2); }
        void operator()(const C::MoveTo& c) const {
            w.u8(3);
            w.f64(c.dx);
            w.f64(c.dy);
        }
        void operator()(const C::MoveEnd&) const { w.u8(4); }
        void operator()(const C::SizeBegin&) const { w.u8(5); }
        void operator()(const C::SizeTo& c) const {
            w.u8(6);
            w.f64(c.dw);
            w.f64(c.dh);
        }
        void operator()(const C::SizeEnd&) const { w.u8(7); }
        void operator()(const C::TransformTo& c) const {
            w.u8(8);
            w.f64(c.dx);
            w.f64(c.dy);
            w.f64(c.dw);
            w.f64(c.dh);
        }
        void operator()(const C::MissionControl&) const { w.u8(9); }
        void operator()(const C::SelectionQuery&) const { w.u8(10); }
        void operator()(const C::SelectionSet& c) const {
            const auto end = selectionEndByte(c.end);
            w.u8(11);
            w.u8(end);
            w.f64(c.x);
            w.f64(c.y);
        }
        void operator()(const C::SelectionAdjust& c) const {
            const auto end = selectionEndByte(c.end);
            w.u8(12);
            w.u8(end);
            w.boolean(c.word);
            w.boolean(c.forward);
        }
    } visitor{w};
    std::visit(visitor, command.value);
}

HelperWindowCommand readWindowCommand(WireReader& r) {
    using C = HelperWindowCommand;
    // These numbers are separate from the message type codes and from the input sub-types: 3 is
    // MoveTo here but Scroll in an input event.
    const std::uint8_t subType = r.u8();
    switch (subType) {
    case 1: {
        const auto action = windowTileActionFromWire(r.u8());
        if (!action) invalid("tile action");
        return {C::Tile{*action}};
    }
    case 2: return {C::MoveBegin{}};
    case 3: {
        C::MoveTo c;
        c.dx = r.f64();
        c.dy = r.f64();
        return {c};
    }
    case 4: return {C::MoveEnd{}};
    case 5: return {C::SizeBegin{}};
    case 6: {
        C::SizeTo c;
        c.dw = r.f64();
        c.dh = r.f64();
        return {c};
    }
    case 7: return {C::SizeEnd{}};
    case 8: {
        C::TransformTo c;
        c.dx = r.f64();
        c.dy = r.f64();
        c.dw = r.f64();
        c.dh = r.f64();
        return {c};
    }
    case 9: return {C::MissionControl{}};
    case 10: return {C::SelectionQuery{}};
    case 11: {
        C::SelectionSet c;
        c.end = readSelectionEnd(r);
        c.x = r.f64();
        c.y = r.f64();
        return {c};
    }
    case 12: {
        C::SelectionAdjust c;
        c.end = readSelectionEnd(r);
        c.word = r.boolean();
        c.forward = r.boolean();
        return {c};
    }
    default: throw HelperWireError::invalid("window command " + std::to_string(subType));
    }
}

// ---- smart records

void writeVoiceCommand(WireWriter& w, const SmartVoiceCommand& c) {
    // The enumerations and the action count are checked before the first write. The command's
    // ordinal and bullets are not written here; the SmartPlan message appends them itself, so they
    // do not travel with SmartSelect.
    if (!smartTargetKind(std::uint8_t(c.target))) invalid("smart target");
    if (!smartUnit(std::uint8_t(c.unit))) invalid("smart unit");
    if (c.actions.size() > smartActionLimit) invalid("smart actions");
    w.u8(std::uint8_t(c.target));
    w.text(c.startPhrase);
    w.text(c.endPhrase);
    w.u8(std::uint8_t(c.unit));
    w.text(c.appHint);
    w.u8(std::uint8_t(c.actions.size()));
    for (auto action : c.actions) {
        // Actions travel as names, not as numbers, so reordering the enum does not change the wire
        // but renaming an action does. An empty name is rejected here, and by then the earlier
        // fields are already in the buffer.
        const auto name = rawValue(action);
        if (name.empty()) invalid("smart action");
        w.text(name);
    }
}

SmartVoiceCommand readVoiceCommand(WireReader& r) {
    SmartVoiceCommand c;
    const auto target = smartTargetKind(r.u8());
    if (!target) invalid("smart target");
    c.target = *target;
    c.startPhrase = r.text();
    c.endPhrase = r.text();
    const auto unit = smartUnit(r.u8());
    if (!unit) invalid("smart unit");
    c.unit = *unit;
    c.appHint = r.text();
    // The count is checked before anything is reserved or read for the list, so a count of 9
    // throws without touching the names.
    const std::uint8_t count = r.u8();
    if (count > smartActionLimit) invalid("smart actions");
    c.actions.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        // One unknown name rejects the whole command, so a new action can be sent only to peers
        // that already know its name.
        const auto action = smartAction(r.text());
        if (!action) invalid("smart action");
        c.actions.push_back(*action);
    }
    return c;
}

// Shared by the select result and the plan result, which therefore accept the same set of methods;
// readMethod is the counterpart for both.
std::uint8_t methodByte(SmartSelectResult::Method method) {
    if (!smartSelectResultMethod(std::uint8_t(method))) invalid("smart method");
    return std::uint8_t(method);
}

SmartSelectResult::Method readMethod(WireReader& r) {
    const auto method = smartSelectResultMethod(r.u8());
    if (!method) invalid("smart method");
    return *method;
}

// A plan position goes out as u32: negative values as 0.
std::uint32_t planPosition(std::int64_t v) {
    // For example, -1 becomes 0, 4294967295 passes unchanged and 4294967296 throws. The step to 0
    // cannot be undone: the peer reads 0 and cannot tell it from a real 0.
    if (v < 0) return 0;
    if (v > std::int64_t(std::numeric_limits<std::uint32_t>::max())) invalid("plan range");
    return std::uint32_t(v);
}

// ---- per case

struct Writer {
    // Refers to the caller's writer and keeps nothing else. A message case without an overload
    // here does not compile, but a case forgotten in readCase shows up only at run time, as
    // unknownType on the receiving side.
    WireWriter& w;

    void operator()(const M::ClientHello& m) const {
        const auto& h = m.hello;
        w.u16(h.protocolVersion);
        w.text(h.deviceName);
        // The same n is used for the count byte and the loop, so the two agree even when the list
        // is cut: of 300 codecs the first 255 go out and the rest are dropped without an error.
        const auto n = std::min(h.codecs.size(), codecCap);
        w.u8(std::uint8_t(n));
        for (std::size_t i = 0; i < n; ++i) w.u8(std::uint8_t(h.codecs[i]));
        w.u32(h.maxVideoWidth);
        w.u32(h.maxVideoHeight);
    }
    void operator()(const M::ServerHello& m) const {
        const auto& h = m.hello;
        w.u16(h.protocolVersion);
        w.text(h.macName);
        w.text(h.helperID);
        w.f64(h.displayWidth);
        w.f64(h.displayHeight);
        w.u32(h.videoWidth);
        w.u32(h.videoHeight);
        w.u8(codecByte(h.codec));
        w.text(h.capture);
    }
    void operator()(const M::Video& m) const {
        const auto& f = m.frame;
        // Written as exactly 0 or 1, while the reader looks at bit 0 alone.
        w.u8(f.isKeyframe ? 1 : 0);
        w.u8(codecByte(f.codec));
        w.u32(f.frameNumber);
        w.f64(f.captureTime);
        w.f64(f.sendTime);
        w.u32(f.width);
        w.u32(f.height);
        // Cut in the same way as the codec list. Each set is written through bytes(), as is the
        // frame data that follows the last set.
        const auto n = std::min(f.parameterSets.size(), parameterSetCap);
        w.u8(std::uint8_t(n));
        for (std::size_t i = 0; i < n; ++i) w.bytes(f.parameterSets[i]);
        w.bytes(f.data);
    }
    void operator()(const M::CursorImage& m) const {
        const auto& c = m.image;
        // Four bytes per pixel: a 32 by 32 image needs exactly 4096 bytes, and an image with a
        // zero side needs none. Width is widened to 64 bits first because 65535 by 65535 gives
        // 17179344900, which does not fit in 32 bits.
        if (c.rgba.size() != std::uint64_t(c.width) * c.height * 4) invalid("cursor size");
        w.u16(c.width);
        w.u16(c.height);
        w.u16(c.hotX);
        w.u16(c.hotY);
        w.f32(c.scale);
        w.bytes(c.rgba);
    }
    void operator()(const M::CursorPosition& m) const {
        w.f64(m.x);
        w.f64(m.y);
        w.boolean(m.visible);
    }
    void operator()(const M::Input& m) const { encodeInputEvent(m.event, w); }
    void operator()(const M::Configure& m) const {
        w.u32(m.maxVideoWidth);
        w.u32(m.maxVideoHeight);
        w.u8(m.maxFPS);
    }
    void operator()(const M::Ping& m) const {
        w.u32(m.id);
        w.f64(m.clientTime);
    }
    void operator()(const M::Pong& m) const {
        w.u32(m.id);
        w.f64(m.clientTime);
        w.f64(m.helperTime);
    }
    void operator()(const M::ServerStats& m) const {
        w.f32(m.fps);
        w.u32(m.bitrate);
        w.f32(m.encodeMs);
    }
    void operator()(const M::Bye& m) const { w.text(m.reason); }
    void operator()(const M::WindowInfo& m) const {
        const auto& i = m.info;
        w.text(i.appName);
        w.i32(i.pid);
        w.u32(i.windowID);
        w.optionalRect(i.frame);
        w.optionalRect(i.titleBar);
        w.f64(i.pixelsPerPoint);
        // Windows past the first 1000 are dropped, so the peer may see a shorter list than the
        // sender holds.
        const auto n = std::min(i.windows.size(), windowSummaryCap);
        w.u16(std::uint16_t(n));
        for (std::size_t k = 0; k < n; ++k) {
            w.u32(i.windows[k].id);
            w.rect(i.windows[k].frame);
        }
        // A presence flag comes first. Without a focus the message ends at that byte; with one,
        // five more fields follow, and the reader branches on the same flag.
        w.boolean(i.focus.has_value());
        if (const auto& f = i.focus) {
            w.text(f->role);
            w.text(f->subrole);
            w.rect(f->frame);
            w.boolean(f->isTextInput);
            w.u32(f->serial);
        }
    }
    void operator()(const M::WindowCommand& m) const { writeWindowCommand(w, m.command); }
    void operator()(const M::SelectionInfo& m) const {
        const auto& s = m.info;
        w.boolean(s.supported);
        w.u32(s.location);
        w.u32(s.length);
        w.rect(s.startRect);
        w.rect(s.endRect);
    }
    void operator()(const M::LinkReport& m) const {
        w.f32(m.rttMs);
        w.boolean(m.remote);
    }
    void operator()(const M::HelperAddresses& m) const {
        w.text(m.tailscaleIPv4);
        w.text(m.tailscaleName);
    }
    void operator()(const M::SmartSelect& m) const { writeVoiceCommand(w, m.command); }
    void operator()(const M::SmartSelectResult& m) const {
        const auto& s = m.result;
        w.u8(methodByte(s.method));
        w.text(s.appName);
        w.text(s.detail);
        w.f64(s.startPoint.x);
        w.f64(s.startPoint.y);
        w.f64(s.endPoint.x);
        w.f64(s.endPoint.y);
    }
    void operator()(const M::SetBigUI& m) const { w.u8(m.level); }
    void operator()(const M::BigUIStatus& m) const {
        w.u8(m.level);
        w.text(m.note);
    }
    void operator()(const M::SmartContext& m) const { w.text(m.appHint); }
    void operator()(const M::SmartContextResult& m) const {
        w.text(m.appName);
        w.text(m.text);
    }
    void operator()(const M::SmartPlan& m) const {
        writeVoiceCommand(w, m.command);
        // The ordinal is wider in memory than its i32 field, so it is clamped rather than allowed
        // to wrap: 3000000000 goes out as 2147483647. Unlike an oversized plan position, it does
        // not throw.
        const auto ordinal = std::clamp<std::int64_t>(m.command.ordinal, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max());
        w.i32(std::int32_t(ordinal));
        w.boolean(m.command.bullets);
    }
    void operator()(const M::SmartPlanResult& m) const {
        const auto& p = m.plan;
        // The word limit and both positions are checked before the first field is written,
        // although the positions go out last, after the words.
        if (p.words.size() > planWordLimit) invalid("plan words");
        const auto start = planPosition(p.start);
        const auto end = planPosition(p.end);
        w.u32(p.id);
        w.u8(methodByte(p.method));
        w.text(p.appName);
        w.text(p.detail);
        w.u32(std::uint32_t(p.words.size()));
        for (const auto& word : p.words) {
            w.text(word.text);
            w.rect(word.rect);
        }
        w.u32(start);
        w.u32(end);
    }
    void operator()(const M::SmartCommit& m) const {
        w.u32(m.id);
        w.u32(m.start);
        w.u32(m.end);
    }
    // The whole permission state is packed into one byte by flags(), and readCase unpacks it with
    // fromFlags().
    void operator()(const M::PermissionState& m) const { w.u8(m.state.flags()); }
    void operator()(const M::PermissionAction& m) const {
        if (!helperPermissionAction(std::uint8_t(m.action))) invalid("permission action");
        w.u8(std::uint8_t(m.action));
    }
    void operator()(const M::PairHello& m) const {
        w.text(m.clientID);
        w.text(m.deviceName);
        w.bytes(m.publicKey);
    }
    void operator()(const M::PairWelcome& m) const {
        w.text(m.helperID);
        w.text(m.macName);
        w.bytes(m.publicKey);
        w.bytes(m.sealedKey);
    }
    void operator()(const M::PairFailed& m) const { w.text(m.reason); }
    // The type byte written by encode is the whole message. The empty overload is still needed for
    // std::visit to compile.
    void operator()(const M::RequestKeyframe&) const {}
};

// Builds the case from the bytes after the type byte, which decode has already consumed. The
// labels are the cases' own typeCode constants, so two cases with the same code do not compile.
M::Value readCase(std::uint8_t type, WireReader& r) {
    switch (type) {
    case M::ClientHello::typeCode: {
        HelperClientHello h;
        h.protocolVersion = r.u16();
        h.deviceName = r.text();
        const std::uint8_t n = r.u8();
        // Unknown codecs are skipped, so a client may offer codecs that this side does not know.
        // The byte is still consumed, which keeps the next fields aligned: three bytes with one
        // unknown give a list of two codecs.
        for (std::uint8_t i = 0; i < n; ++i)
            if (const auto codec = helperVideoCodec(r.u8())) h.codecs.push_back(*codec);
        h.maxVideoWidth = r.u32();
        h.maxVideoHeight = r.u32();
        return M::ClientHello{std::move(h)};
    }
    case M::ServerHello::typeCode: {
        HelperServerHello h;
        h.protocolVersion = r.u16();
        h.macName = r.text();
        h.helperID = r.text();
        h.displayWidth = r.f64();
        h.displayHeight = r.f64();
        h.videoWidth = r.u32();
        h.videoHeight = r.u32();
        h.codec = readCodec(r);
        h.capture = r.text();
        return M::ServerHello{std::move(h)};
    }
    case M::Video::typeCode: {
        HelperVideoFrame f;
        // Bit 0 alone decides: 1 and 3 both mean a keyframe, 2 does not. The other bits are
        // ignored, not rejected.
        f.isKeyframe = (r.u8() & 1) != 0;
        f.codec = readCodec(r);
        f.frameNumber = r.u32();
        f.captureTime = r.f64();
        f.sendTime = r.f64();
        f.width = r.u32();
        f.height = r.u32();
        const std::uint8_t n = r.u8();
        // The count is a single byte, so this reserves room for at most 255 entries.
        f.parameterSets.reserve(n);
        for (std::uint8_t i = 0; i < n; ++i) f.parameterSets.push_back(r.bytes());
        f.data = r.bytes();
        return M::Video{std::move(f)};
    }
    case M::CursorImage::typeCode: {
        HelperCursorImage c;
        c.width = r.u16();
        c.height = r.u16();
        c.hotX = r.u16();
        c.hotY = r.u16();
        c.scale = r.f32();
        c.rgba = r.bytes();
        // The same test as in the writer, made only once the pixels have been read. Code that
        // receives the image can therefore index it by width and height.
        if (c.rgba.size() != std::uint64_t(c.width) * c.height * 4) invalid("cursor size");
        return M::CursorImage{std::move(c)};
    }
    case M::CursorPosition::typeCode: {
        M::CursorPosition m;
        m.x = r.f64();
        m.y = r.f64();
        m.visible = r.boolean();
        return m;
    }
    case M::Input::typeCode: return M::Input{decodeInputEvent(r)};
    case M::Configure::typeCode: {
        M::Configure m;
        m.maxVideoWidth = r.u32();
        m.maxVideoHeight = r.u32();
        m.maxFPS = r.u8();
        return m;
    }
    case M::Ping::typeCode: {
        M::Ping m;
        m.id = r.u32();
        m.clientTime = r.f64();
        return m;
    }
    case M::Pong::typeCode: {
        M::Pong m;
        m.id = r.u32();
        m.clientTime = r.f64();
        m.helperTime = r.f64();
        return m;
    }
    case M::ServerStats::typeCode: {
        M::ServerStats m;
        m.fps = r.f32();
        m.bitrate = r.u32();
        m.encodeMs = r.f32();
        return m;
    }
    case M::Bye::typeCode: return M::Bye{r.text()};
    case M::WindowInfo::typeCode: {
        HelperWindowInfo i;
        i.appName = r.text();
        i.pid = r.i32();
        i.windowID = r.u32();
        i.frame = r.optionalRect();
        i.titleBar = r.optionalRect();
        i.pixelsPerPoint = r.f64();
        const std::uint16_t n = r.u16();
        // The reservation follows what the body can still hold, not just the announced count: with
        // 72 bytes left, a count of 1000 reserves 2 entries. It only saves reallocations; the loop
        // below still reads all n entries.
        i.windows.reserve(std::min<std::size_t>(n, r.remaining() / 36));
        for (std::uint16_t k = 0; k < n; ++k) {
            HelperWindowSummary summary;
            summary.id = r.u32();
            summary.frame = r.rect();
            i.windows.push_back(summary);
        }
        // When the flag is false, focus stays empty and no further field is read.
        if (r.boolean()) {
            HelperFocusInfo f;
            f.role = r.text();
            f.subrole = r.text();
            f.frame = r.rect();
            f.isTextInput = r.boolean();
            f.serial = r.u32();
            i.focus = std::move(f);
        }
        return M::WindowInfo{std::move(i)};
    }
    case M::WindowCommand::typeCode: return M::WindowCommand{readWindowCommand(r)};
    case M::SelectionInfo::typeCode: {
        HelperSelectionInfo s;
        s.supported = r.boolean();
        s.location = r.u32();
        s.length = r.u32();
        s.startRect = r.rect();
        s.endRect = r.rect();
        return M::SelectionInfo{s};
    }
    case M::LinkReport::typeCode: {
        M::LinkReport m;
        m.rttMs = r.f32();
        m.remote = r.boolean();
        return m;
    }
    case M::HelperAddresses::typeCode: {
        M::HelperAddresses m;
        m.tailscaleIPv4 = r.text();
        m.tailscaleName = r.text();
        return m;
    }
    case M::SmartSelect::typeCode: return M::SmartSelect{readVoiceCommand(r)};
    case M::SmartSelectResult::typeCode: {
        SmartSelectResult s;
        s.method = readMethod(r);
        s.appName = r.text();
        s.detail = r.text();
        s.startPoint.x = r.f64();
        s.startPoint.y = r.f64();
        s.endPoint.x = r.f64();
        s.endPoint.y = r.f64();
        return M::SmartSelectResult{std::move(s)};
    }
    case M::SetBigUI::typeCode: return M::SetBigUI{r.u8()};
    case M::BigUIStatus::typeCode: {
        M::BigUIStatus m;
        m.level = r.u8();
        m.note = r.text();
        return m;
    }
    case M::SmartContext::typeCode: return M::SmartContext{r.text()};
    case M::SmartContextResult::typeCode: {
        M::SmartContextResult m;
        m.appName = r.text();
        m.text = r.text();
        return m;
    }
    case M::SmartPlan::typeCode: {
        // The shared command layout comes first and the two fields that only this message carries
        // follow it, in the order in which Writer appends them.
        auto c = readVoiceCommand(r);
        c.ordinal = r.i32();
        c.bullets = r.boolean();
        return M::SmartPlan{std::move(c)};
    }
    case M::SmartPlanResult::typeCode: {
        SmartPlan p;
        p.id = r.u32();
        p.method = readMethod(r);
        p.appName = r.text();
        p.detail = r.text();
        const std::uint32_t n = r.u32();
        // A count over the limit is rejected before any word is read, so 4000 passes and 4001
        // throws.
        if (n > planWordLimit) invalid("plan words");
        // Each word takes at least 36 bytes, so a short body cannot make us reserve much.
        p.words.reserve(std::min<std::size_t>(n, r.remaining() / 36));
        for (std::uint32_t i = 0; i < n; ++i) {
            SmartPlanWord word;
            word.text = r.text();
            word.rect = r.rect();
            p.words.push_back(std::move(word));
        }
        p.start = r.u32();
        p.end = r.u32();
        return M::SmartPlanResult{std::move(p)};
    }
    case M::SmartCommit::typeCode: {
        M::SmartCommit m;
        m.id = r.u32();
        m.start = r.u32();
        m.end = r.u32();
        return m;
    }
    case M::PermissionState::typeCode: return M::PermissionState{HelperPermissionState::fromFlags(r.u8())};
    case M::PermissionAction::typeCode: {
        // The lookup turns the byte into an action or nothing, so no value outside the enumeration
        // reaches the message.
        const auto action = helperPermissionAction(r.u8());
        if (!action) invalid("permission action");
        return M::PermissionAction{*action};
    }
    case M::PairHello::typeCode: {
        M::PairHello m;
        m.clientID = r.text();
        m.deviceName = r.text();
        m.publicKey = r.bytes();
        return m;
    }
    case M::PairWelcome::typeCode: {
        M::PairWelcome m;
        m.helperID = r.text();
        m.macName = r.text();
        m.publicKey = r.bytes();
        m.sealedKey = r.bytes();
        return m;
    }
    case M::PairFailed::typeCode: return M::PairFailed{r.text()};
    case M::RequestKeyframe::typeCode: return M::RequestKeyframe{};
    // The byte is kept in the error as a number, so a caller can tell a message type it does not
    // know from a malformed body of a known type.
    default: throw HelperWireError::unknownType(type);
    }
}

} // namespace

std::uint8_t HelperMessage::typeCode() const {
    // decay_t strips the const reference from the deduced type so that the static constant can be
    // named. The code thus comes from the type of the case held, not from its index in the
    // variant.
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::typeCode; }, value);
}

void HelperMessage::encode(Bytes& out) const {
    WireWriter w(out);
    // The type byte goes first because decode picks the branch from it. It is already in the
    // buffer when Writer finds a bad value, so a caller that reuses the buffer after a throw must
    // cut it back to its old size.
    w.u8(typeCode());
    std::visit(Writer{w}, value);
}

Bytes HelperMessage::encode() const {
    // Encoding into a local buffer means that a throw discards the partial body and the caller
    // gets nothing.
    Bytes out;
    encode(out);
    return out;
}

HelperMessage HelperMessage::decode(std::span<const std::uint8_t> body) {
    WireReader r(body);
    const std::uint8_t type = r.u8();
    HelperMessage message{readCase(type, r)};
    // A body must be used up exactly. RequestKeyframe is the single byte 7, so a body of 7
    // followed by 0 is rejected. It follows that a field cannot be appended to a message without
    // breaking older readers.
    if (!r.atEnd()) invalid("trailing bytes");
    return message;
}

} // namespace veltrik

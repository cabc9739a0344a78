/*
 * Defines a message as a variant with one small struct per case, each holding its fields and a
 * constant type code. A sender fills value and calls encode; a receiver passes one complete body
 * to decode and then inspects value. The type code is what identifies a case on the wire, so the
 * order of the structs and of the variant's alternatives is free, while changing a code breaks
 * existing peers. A new case needs a struct with an unused code, a place in the variant, and both
 * a writer overload and a reader branch in the implementation.
 */
#pragma once

#include "core/base/Bytes.hpp"
#include "core/model/HelperCursorImage.hpp"
#include "core/model/HelperHello.hpp"
#include "core/model/HelperInputEvent.hpp"
#include "core/model/HelperPermissionState.hpp"
#include "core/model/HelperVideoFrame.hpp"
#include "core/model/HelperWindowRecords.hpp"
#include "core/wire/HelperWireError.hpp"
#include "core/smart/SmartPlan.hpp"
#include "core/smart/SmartVoice.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace veltrik {

// Forward declarations are enough because the input functions below take these types by reference;
// users of this header need not include the reader and writer.
class WireReader;
class WireWriter;

// Every message the helper and the controller exchange. A body on the wire is the case's type
// byte followed by its fields.
struct HelperMessage {
    struct ClientHello {
        static constexpr std::uint8_t typeCode = 1;
        HelperClientHello hello;
        bool operator==(const ClientHello&) const = default;
    };
    struct ServerHello {
        static constexpr std::uint8_t typeCode = 2;
        HelperServerHello hello;
        bool operator==(const ServerHello&) const = default;
    };
    // At most 255 parameter sets travel with a frame, since their count is one byte; encode drops
    // the rest.
    struct Video {
        static constexpr std::uint8_t typeCode = 3;
        HelperVideoFrame frame;
        bool operator==(const Video&) const = default;
    };
    // The image's rgba must hold exactly width times height times 4 bytes. Both encode and decode
    // throw if it does not.
    struct CursorImage {
        static constexpr std::uint8_t typeCode = 4;
        HelperCursorImage image;
        bool operator==(const CursorImage&) const = default;
    };
    struct CursorPosition {
        static constexpr std::uint8_t typeCode = 5;
        double x = 0, y = 0;
        bool visible = false;
        bool operator==(const CursorPosition&) const = default;
    };
    // The body has two leading bytes: type code 6, then the sub-type of the event written by
    // encodeInputEvent.
    struct Input {
        static constexpr std::uint8_t typeCode = 6;
        HelperInputEvent event;
        bool operator==(const Input&) const = default;
    };
    struct Configure {
        static constexpr std::uint8_t typeCode = 8;
        std::uint32_t maxVideoWidth = 0, maxVideoHeight = 0;
        std::uint8_t maxFPS = 0;
        bool operator==(const Configure&) const = default;
    };
    struct Ping {
        static constexpr std::uint8_t typeCode = 9;
        std::uint32_t id = 0;
        double clientTime = 0;
        bool operator==(const Ping&) const = default;
    };
    // Repeats the two fields of Ping in the same order and adds helperTime after them.
    struct Pong {
        static constexpr std::uint8_t typeCode = 10;
        std::uint32_t id = 0;
        double clientTime = 0, helperTime = 0;
        bool operator==(const Pong&) const = default;
    };
    struct ServerStats {
        static constexpr std::uint8_t typeCode = 11;
        float fps = 0;
        std::uint32_t bitrate = 0;
        float encodeMs = 0;
        bool operator==(const ServerStats&) const = default;
    };
    struct Bye {
        static constexpr std::uint8_t typeCode = 12;
        std::string reason;
        bool operator==(const Bye&) const = default;
    };
    // At most 1000 windows are sent; encode cuts a longer list without an error, so a decoded
    // message can differ from the one encoded.
    struct WindowInfo {
        static constexpr std::uint8_t typeCode = 13;
        HelperWindowInfo info;
        bool operator==(const WindowInfo&) const = default;
    };
    struct WindowCommand {
        static constexpr std::uint8_t typeCode = 14;
        HelperWindowCommand command;
        bool operator==(const WindowCommand&) const = default;
    };
    struct LinkReport {
        static constexpr std::uint8_t typeCode = 15;
        float rttMs = 0;
        bool remote = false;
        bool operator==(const LinkReport&) const = default;
    };
    struct HelperAddresses {
        static constexpr std::uint8_t typeCode = 16;
        std::string tailscaleIPv4, tailscaleName;
        bool operator==(const HelperAddresses&) const = default;
    };
    struct SelectionInfo {
        static constexpr std::uint8_t typeCode = 17;
        HelperSelectionInfo info;
        bool operator==(const SelectionInfo&) const = default;
    };
    // The command's ordinal and bullets are not sent with this case. After decoding they have
    // their default values, so a command that sets them does not compare equal after a round trip.
    struct SmartSelect {
        static constexpr std::uint8_t typeCode = 30;
        SmartVoiceCommand command;
        bool operator==(const SmartSelect&) const = default;
    };
    struct SmartSelectResult {
        // The field's type is written with its full namespace because inside this struct the plain
        // name means the struct itself. The same holds for SmartPlanResult, where SmartPlan would
        // mean the nested case.
        static constexpr std::uint8_t typeCode = 31;
        ::veltrik::SmartSelectResult result;
        bool operator==(const SmartSelectResult&) const = default;
    };
    struct SetBigUI {
        static constexpr std::uint8_t typeCode = 32;
        std::uint8_t level = 0;
        bool operator==(const SetBigUI&) const = default;
    };
    struct BigUIStatus {
        static constexpr std::uint8_t typeCode = 33;
        std::uint8_t level = 0;
        std::string note;
        bool operator==(const BigUIStatus&) const = default;
    };
    struct SmartContext {
        static constexpr std::uint8_t typeCode = 34;
        std::string appHint;
        bool operator==(const SmartContext&) const = default;
    };
    struct SmartContextResult {
        static constexpr std::uint8_t typeCode = 35;
        std::string appName, text;
        bool operator==(const SmartContextResult&) const = default;
    };
    // Carries a voice command, not a plan; the plan with its words is in SmartPlanResult. This
    // case does send ordinal and bullets, with ordinal clamped to the range of a signed 32-bit
    // number.
    struct SmartPlan {
        static constexpr std::uint8_t typeCode = 36;
        SmartVoiceCommand command;
        bool operator==(const SmartPlan&) const = default;
    };
    // Throws on encode when the plan has more than 4000 words or a position above 4294967295.
    // Negative positions arrive as 0.
    struct SmartPlanResult {
        static constexpr std::uint8_t typeCode = 37;
        ::veltrik::SmartPlan plan;
        bool operator==(const SmartPlanResult&) const = default;
    };
    struct SmartCommit {
        static constexpr std::uint8_t typeCode = 38;
        std::uint32_t id = 0, start = 0, end = 0;
        bool operator==(const SmartCommit&) const = default;
    };
    // The state is reduced to one byte of flags on the wire.
    struct PermissionState {
        static constexpr std::uint8_t typeCode = 39;
        HelperPermissionState state;
        bool operator==(const PermissionState&) const = default;
    };
    struct PermissionAction {
        static constexpr std::uint8_t typeCode = 40;
        HelperPermissionAction action = HelperPermissionAction::openScreenRecording;
        bool operator==(const PermissionAction&) const = default;
    };
    struct PairHello {
        static constexpr std::uint8_t typeCode = 20;
        std::string clientID, deviceName;
        Bytes publicKey;
        bool operator==(const PairHello&) const = default;
    };
    struct PairWelcome {
        static constexpr std::uint8_t typeCode = 21;
        std::string helperID, macName;
        Bytes publicKey, sealedKey;
        bool operator==(const PairWelcome&) const = default;
    };
    struct PairFailed {
        static constexpr std::uint8_t typeCode = 22;
        std::string reason;
        bool operator==(const PairFailed&) const = default;
    };
    // Has no fields, so all values of this case are equal and its body is one byte.
    struct RequestKeyframe {
        static constexpr std::uint8_t typeCode = 7;
        bool operator==(const RequestKeyframe&) const = default;
    };

    using Value = std::variant<ClientHello, ServerHello, Video, CursorImage, CursorPosition, Input, Configure, Ping,
                               Pong, ServerStats, Bye, WindowInfo, WindowCommand, LinkReport, HelperAddresses,
                               SelectionInfo, SmartSelect, SmartSelectResult, SetBigUI, BigUIStatus, SmartContext, SmartContextResult, SmartPlan,
                               SmartPlanResult, SmartCommit, PermissionState, PermissionAction, PairHello, PairWelcome,
                               PairFailed, RequestKeyframe>;
    // A default-constructed message holds ClientHello, the first alternative. Moving another case
    // to the front changes that default but not the wire.
    Value value;

    // The type byte of the case.
    std::uint8_t typeCode() const;

    // The body: type byte, then the fields. Lists over a layout's cap are cut as the layout says.
    // Throws HelperWireError for a value the peer's reader would reject (a text or byte field over
    // the frame limit, text that is not UTF-8, a count over the reader's bound, an enumeration value
    // outside its cases, cursor pixels that do not match the size); nothing is written then.
    Bytes encode() const;
    // Appends the body to `out`; on a throw `out` may hold a partial body.
    void encode(Bytes& out) const;

    // The message held by one complete body; throws HelperWireError.
    static HelperMessage decode(std::span<const std::uint8_t> body);

    // Equal means the same case with equal fields. Floating-point fields compare by value, so a
    // message holding a NaN is not equal even to itself.
    bool operator==(const HelperMessage&) const = default;
};

// The sub-codec of the input message: sub-type byte, then the event's fields. The reader form
// reads from the enclosing body.
void encodeInputEvent(const HelperInputEvent& event, WireWriter& writer);
// Throws HelperWireError for an unknown sub-type or mouse button. The reader is left just after
// the event, and checking for the end of the body is up to the caller.
HelperInputEvent decodeInputEvent(WireReader& reader);

} // namespace veltrik

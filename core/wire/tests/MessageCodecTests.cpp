/*
 * Holds the message codec to its wire layouts. goldenTable pairs messages with bodies made by
 * hand, first field by field with Raw and then as hex, and tests walk it to encode, decode, frame,
 * cut and lengthen them. Other tests cover what the table cannot: values that the writer caps or
 * clamps, bodies that the reader accepts though the writer does not make them, and the errors that
 * either side raises. Errors are compared as values through wireErrorOf, which gives nullopt when
 * nothing is thrown. A new message type needs a row in the table and a code in the list of known
 * types.
 */
#include "core/wire/HelperFrameDecoder.hpp"
#include "core/wire/HelperMessage.hpp"
#include "core/wire/tests/WireTestSupport.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <set>
#include <vector>

using namespace veltrik;
using veltrik::test::cat;
using veltrik::test::hex;
using veltrik::test::hx;
using veltrik::test::Raw;
using veltrik::test::wireErrorOf;
using M = HelperMessage;
using E = HelperInputEvent;

namespace veltrik {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of HelperMessage. It shows the type code and the encoded bytes. Some tests build messages that
// the writer refuses, and encode throws for those; the catch prints the error text instead, so
// that reporting a failed comparison does not itself throw.
inline void PrintTo(const HelperMessage& m, std::ostream* out) {
    try {
        *out << "message " << int(m.typeCode()) << ": " << hex(m.encode());
    } catch (const HelperWireError& e) {
        *out << "message " << int(m.typeCode()) << " (" << e.what() << ")";
    }
}
} // namespace veltrik

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t u32max = std::numeric_limits<std::uint32_t>::max();

Bytes bytesOf(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(std::uint8_t(v));
    return b;
}

M msg(M::Value v) { return M{std::move(v)}; }

// Leaves ordinal and bullets at their defaults. A smartSelect body does not carry them, so a
// command with other values there would not come back equal. The umlaut in the end phrase takes
// two bytes, which makes its length field 6 for five characters.
SmartVoiceCommand phrasesCommand() {
    SmartVoiceCommand c;
    c.target = SmartTargetKind::phrases;
    c.startPhrase = "hello";
    c.endPhrase = "w\u00F6rld";
    c.unit = SmartUnit::sentence;
    c.appHint = "Notes";
    c.actions = {SmartAction::copy, SmartAction::delete_};
    return c;
}

Rect rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// The doubles 1, 2, 3 and 4 as big-endian IEEE 754 hex, which is one rect in wire order: x, y,
// width, height. The four values differ, so swapped fields show up. Hex rows splice it in where a
// rect with origin (1, 2) and size (3, 4) is expected, and r5678 does the same for a second rect.
const std::string r1234 = "3ff0000000000000 4000000000000000 4008000000000000 4010000000000000";
const std::string r5678 = "4014000000000000 4018000000000000 401c000000000000 4020000000000000";

SmartVoiceCommand command(SmartTargetKind target, std::string start, std::string end, SmartUnit unit, std::string hint,
                          std::vector<SmartAction> actions, std::int64_t ordinal, bool bullets) {
    SmartVoiceCommand c;
    c.target = target;
    c.startPhrase = std::move(start);
    c.endPhrase = std::move(end);
    c.unit = unit;
    c.appHint = std::move(hint);
    c.actions = std::move(actions);
    c.ordinal = ordinal;
    c.bullets = bullets;
    return c;
}

// One message and the body it must encode to. The read field is for a row in which the layout does
// not carry all of the message; it defaults to nullopt, and such rows expect the message back
// unchanged.
struct Golden {
    const char* name;
    M message;
    Bytes body;
    std::optional<M> read = std::nullopt; // what the reader gives back, when not `message`
};

// Each body is written out field by field from the layouts, apart from the codec's writer.
std::vector<Golden> goldenTable() {
    std::vector<Golden> t;
    // The codec list is a count byte followed by one byte per codec, h264 as 1 and hevc as 2, so
    // these two codecs give 2, 1, 2.
    t.push_back({"clientHello", msg(M::ClientHello{{6, "iPad", {HelperVideoCodec::h264, HelperVideoCodec::hevc}, 2560, 1600}}),
                 Raw().u8(1).u16(6).str("iPad").u8(2).u8(1).u8(2).u32(2560).u32(1600)});
    t.push_back({"clientHello, no codecs, extremes", msg(M::ClientHello{{0xFFFF, "", {}, u32max, 0}}),
                 Raw().u8(1).u16(0xFFFF).str("").u8(0).u32(u32max).u32(0)});
    t.push_back({"serverHello",
                 msg(M::ServerHello{{6, "Desk", "5A0C-ID", 2560.5, 1440, 1920, 1080, HelperVideoCodec::hevc, "screen"}}),
                 Raw().u8(2).u16(6).str("Desk").str("5A0C-ID").f64(2560.5).f64(1440).u32(1920).u32(1080).u8(2).str("screen")});
    {
        // The second parameter set is empty and still counts: the count byte is 2 and the set is
        // written as a zero length. The time of -0.0 compares equal to 0.0 after decoding, so a
        // lost sign bit is caught by the comparison of encoded bytes and not by the one of
        // messages.
        HelperVideoFrame f{true, HelperVideoCodec::h264, 77, 12.25, -0.0, 1280, 720, {bytesOf({0x67, 1}), {}}, bytesOf({0, 0, 0, 1, 0x65})};
        t.push_back({"video, key frame", msg(M::Video{f}),
                     Raw().u8(3).u8(1).u8(1).u32(77).f64(12.25).f64(-0.0).u32(1280).u32(720).u8(2)
                         .data(bytesOf({0x67, 1})).data({}).data(bytesOf({0, 0, 0, 1, 0x65}))});
        // Infinities can stand in this table because they compare equal to themselves. A NaN does
        // not, so NaN fields are tested apart, by their bytes.
        HelperVideoFrame g{false, HelperVideoCodec::hevc, u32max, inf, -inf, 0, 0, {}, {}};
        t.push_back({"video, empty delta frame", msg(M::Video{g}),
                     Raw().u8(3).u8(0).u8(2).u32(u32max).f64(inf).f64(-inf).u32(0).u32(0).u8(0).data({})});
    }
    {
        // Two by three pixels at four bytes each make the 24 bytes of data. The codec rejects
        // another length as a cursor size error, so a row with new dimensions needs matching data.
        HelperCursorImage c{2, 3, 1, 0xFFFF, 2.0f, Bytes(24, 0xAB)};
        t.push_back({"cursorImage", msg(M::CursorImage{c}),
                     Raw().u8(4).u16(2).u16(3).u16(1).u16(0xFFFF).f32(2.0f).data(Bytes(24, 0xAB))});
        // Zero width makes the expected size 0 * 7 * 4 = 0, so the height may be other than zero
        // while no pixels follow.
        t.push_back({"cursorImage, empty", msg(M::CursorImage{{0, 7, 0, 0, 1.0f, {}}}),
                     Raw().u8(4).u16(0).u16(7).u16(0).u16(0).f32(1.0f).data({})});
    }
    t.push_back({"cursorPosition", msg(M::CursorPosition{-1.5, 1e300, true}), Raw().u8(5).f64(-1.5).f64(1e300).u8(1)});
    // An input body has a second type byte after the 6 that selects the event: 1 move, 2 button, 3
    // scroll, 4 key, 5 text. The event's own fields follow directly.
    t.push_back({"input mouseMove", msg(M::Input{{E::MouseMove{10.5, -3}}}), Raw().u8(6).u8(1).f64(10.5).f64(-3)});
    t.push_back({"input mouseButton", msg(M::Input{{E::MouseButton{HelperMouseButton::middle, true, 1, 2}}}),
                 Raw().u8(6).u8(2).u8(2).u8(1).f64(1).f64(2)});
    t.push_back({"input scroll", msg(M::Input{{E::Scroll{-4, 8, 100, 200}}}),
                 Raw().u8(6).u8(3).f64(-4).f64(8).f64(100).f64(200)});
    // The modifier byte is carried unmasked: 0xF9 has to come back as 0xF9, with its undefined
    // bits still set.
    t.push_back({"input key, undefined modifier bits kept", msg(M::Input{{E::Key{0xFFFF, false, HelperModifiers(0xF9)}}}),
                 Raw().u8(6).u8(4).u16(0xFFFF).u8(0).u8(0xF9)});
    // The explicit length of 7 is needed because a literal taken as a C string ends at the NUL. It
    // counts a, NUL and b as one byte each and the emoji as four.
    t.push_back({"input text with NUL and emoji", msg(M::Input{{E::Text{std::string("a\0b\U0001F600", 7)}}}),
                 Raw().u8(6).u8(5).str(std::string_view("a\0b\U0001F600", 7))});
    t.push_back({"configure", msg(M::Configure{1920, u32max, 255}), Raw().u8(8).u32(1920).u32(u32max).u8(255)});
    t.push_back({"ping", msg(M::Ping{u32max, 123.456}), Raw().u8(9).u32(u32max).f64(123.456)});
    t.push_back({"pong", msg(M::Pong{1, 2.5, 3.75}), Raw().u8(10).u32(1).f64(2.5).f64(3.75)});
    t.push_back({"serverStats", msg(M::ServerStats{59.9f, 8'000'000, 3.5f}), Raw().u8(11).f32(59.9f).u32(8'000'000).f32(3.5f)});
    t.push_back({"bye", msg(M::Bye{"Another iPad connected"}), Raw().u8(12).str("Another iPad connected")});
    t.push_back({"bye, empty", msg(M::Bye{""}), bytesOf({12, 0, 0, 0, 0})});
    {
        // A negative pid is written in two's complement: 2^32 - 42 is 0xFFFFFFD6. Each optional
        // part has a presence byte, so the frame is a 1 and a rect, and the missing title bar is a
        // lone 0. The window count is 16 bits wide and comes after pixelsPerPoint.
        HelperWindowInfo i{"Safari", -42, 0xFFFFFFFF, Rect{{1, 2}, {3, 4}}, std::nullopt, 1.5,
                           {{7, {{0, 0}, {10, 20}}}, {8, {{-5, -6}, {7, 8}}}},
                           HelperFocusInfo{"AXTextArea", "", {{9, 9}, {1, 1}}, true, 77}};
        t.push_back({"windowInfo with focus", msg(M::WindowInfo{i}),
                     Raw().u8(13).str("Safari").u32(0xFFFFFFD6u).u32(0xFFFFFFFF).u8(1).rect(1, 2, 3, 4).u8(0).f64(1.5)
                         .u16(2).u32(7).rect(0, 0, 10, 20).u32(8).rect(-5, -6, 7, 8)
                         .u8(1).str("AXTextArea").str("").rect(9, 9, 1, 1).u8(1).u32(77)});
        HelperWindowInfo bare{"", 0, 0, std::nullopt, Rect{{0, 0}, {5, 5}}, 2, {}, std::nullopt};
        t.push_back({"windowInfo without focus ends with 0", msg(M::WindowInfo{bare}),
                     Raw().u8(13).str("").u32(0).u32(0).u8(0).u8(1).rect(0, 0, 5, 5).f64(2).u16(0).u8(0)});
    }
    {
        using C = HelperWindowCommand;
        auto command = [](auto v) { return msg(M::WindowCommand{C{v}}); };
        // The tile action on the wire starts at 1, with fill as 1 and restore as 11. It follows
        // the sub-command byte, which is also 1 for a tile.
        t.push_back({"windowCommand tile fill", command(C::Tile{WindowTileAction::fill}), bytesOf({14, 1, 1})});
        t.push_back({"windowCommand tile restore", command(C::Tile{WindowTileAction::restore}), bytesOf({14, 1, 11})});
        t.push_back({"windowCommand tile leftTwoThirdsTop", command(C::Tile{WindowTileAction::leftTwoThirdsTop}), bytesOf({14, 1, 8})});
        t.push_back({"windowCommand moveBegin", command(C::MoveBegin{}), bytesOf({14, 2})});
        t.push_back({"windowCommand moveTo", command(C::MoveTo{-1.5, 2}), Raw().u8(14).u8(3).f64(-1.5).f64(2)});
        t.push_back({"windowCommand moveEnd", command(C::MoveEnd{}), bytesOf({14, 4})});
        t.push_back({"windowCommand sizeBegin", command(C::SizeBegin{}), bytesOf({14, 5})});
        t.push_back({"windowCommand sizeTo", command(C::SizeTo{30, -40}), Raw().u8(14).u8(6).f64(30).f64(-40)});
        t.push_back({"windowCommand sizeEnd", command(C::SizeEnd{}), bytesOf({14, 7})});
        t.push_back({"windowCommand transformTo", command(C::TransformTo{1, 2, 3, 4}), Raw().u8(14).u8(8).f64(1).f64(2).f64(3).f64(4)});
        t.push_back({"windowCommand missionControl", command(C::MissionControl{}), bytesOf({14, 9})});
        t.push_back({"windowCommand selectionQuery", command(C::SelectionQuery{}), bytesOf({14, 10})});
        t.push_back({"windowCommand selectionSet", command(C::SelectionSet{HelperSelectionEnd::end, 5, 6}),
                     Raw().u8(14).u8(11).u8(1).f64(5).f64(6)});
        // The end comes first, with start as 0. The two flags differ, so a codec that swapped them
        // would fail.
        t.push_back({"windowCommand selectionAdjust", command(C::SelectionAdjust{HelperSelectionEnd::start, true, false}),
                     bytesOf({14, 12, 0, 1, 0})});
    }
    t.push_back({"selectionInfo", msg(M::SelectionInfo{{true, 3, u32max, {{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}}}),
                 Raw().u8(17).u8(1).u32(3).u32(u32max).rect(1, 2, 3, 4).rect(5, 6, 7, 8)});
    t.push_back({"selectionInfo, all zero", msg(M::SelectionInfo{{}}), Raw().u8(17).u8(0).u32(0).u32(0).rect(0, 0, 0, 0).rect(0, 0, 0, 0)});
    t.push_back({"linkReport", msg(M::LinkReport{42.5f, true}), Raw().u8(15).f32(42.5f).u8(1)});
    t.push_back({"helperAddresses", msg(M::HelperAddresses{"100.64.0.1", ""}), Raw().u8(16).str("100.64.0.1").str("")});
    // Actions travel by name, as a count byte and then one length-prefixed text each. The
    // enumerator delete_ goes out without the underscore that C++ needs to tell it from the
    // keyword.
    t.push_back({"smartSelect", msg(M::SmartSelect{phrasesCommand()}),
                 Raw().u8(30).u8(1).str("hello").str("w\u00F6rld").u8(1).str("Notes").u8(2).str("copy").str("delete")});
    {
        SmartVoiceCommand c;
        c.target = SmartTargetKind::nth;
        c.unit = SmartUnit::paragraph;
        c.actions = {SmartAction::copy, SmartAction::cut, SmartAction::paste, SmartAction::delete_,
                     SmartAction::undo, SmartAction::copy, SmartAction::cut, SmartAction::paste};
        c.ordinal = -1;
        c.bullets = true;
        Raw body;
        body.u8(36).u8(6).str("").str("").u8(2).str("").u8(8);
        for (auto name : {"copy", "cut", "paste", "delete", "undo", "copy", "cut", "paste"}) body.str(name);
        // The ordinal of -1 as a 32-bit two's complement value, then the byte for bullets. These
        // five bytes are what a smartPlan body has beyond a smartSelect body.
        body.u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFF).u8(1);
        t.push_back({"smartPlan, 8 actions, ordinal -1", msg(M::SmartPlan{c}), body});
    }
    // The length of the second text counts UTF-8 bytes: two curly quotes and the ellipsis at three
    // each, plus the two letters and a space, give 12 for six characters.
    t.push_back({"smartSelectResult",
                 msg(M::SmartSelectResult{{SmartSelectResult::Method::ocr, "screen", "\u201Chi\u201D \u2026", {1, 2}, {3, 4}}}),
                 Raw().u8(31).u8(2).str("screen").str("\u201Chi\u201D \u2026").f64(1).f64(2).f64(3).f64(4)});
    t.push_back({"setBigUI", msg(M::SetBigUI{3}), bytesOf({32, 3})});
    t.push_back({"bigUIStatus", msg(M::BigUIStatus{255, "1.5x"}), Raw().u8(33).u8(255).str("1.5x")});
    t.push_back({"smartContext", msg(M::SmartContext{"Mail"}), Raw().u8(34).str("Mail")});
    t.push_back({"smartContextResult", msg(M::SmartContextResult{"Mail", "line one\nline two"}),
                 Raw().u8(35).str("Mail").str("line one\nline two")});
    {
        // The word count is a full 32 bits, unlike the 16-bit window count and the 8-bit codec
        // count. Each word is a text and a rect, and the second word leaves its rect at zero. The
        // two positions come last, after the words.
        SmartPlan p{u32max, SmartSelectResult::Method::accessibility, "TextEdit", "", {{"one", {{1, 2}, {3, 4}}}, {"two", {}}}, 0, 1};
        t.push_back({"smartPlanResult", msg(M::SmartPlanResult{p}),
                     Raw().u8(37).u32(u32max).u8(1).str("TextEdit").str("").u32(2).str("one").rect(1, 2, 3, 4)
                         .str("two").rect(0, 0, 0, 0).u32(0).u32(1)});
        // In memory the positions are 64-bit signed, on the wire 32-bit unsigned, so u32max is the
        // largest value that passes. They need not point at a word: this plan has none.
        SmartPlan big{9, SmartSelectResult::Method::none, "", "nothing", {}, u32max, u32max};
        t.push_back({"smartPlanResult, largest positions", msg(M::SmartPlanResult{big}),
                     Raw().u8(37).u32(9).u8(0).str("").str("nothing").u32(0).u32(u32max).u32(u32max)});
    }
    t.push_back({"smartCommit", msg(M::SmartCommit{7, 0, u32max}), Raw().u8(38).u32(7).u32(0).u32(u32max)});
    // One bit per flag, the first flag lowest: true, false, true, true is 1 + 4 + 8 = 13, or 0x0D.
    t.push_back({"permissionState", msg(M::PermissionState{{true, false, true, true}}), bytesOf({39, 0x0D})});
    t.push_back({"permissionAction", msg(M::PermissionAction{HelperPermissionAction::relaunch}), bytesOf({40, 3})});
    t.push_back({"pairHello", msg(M::PairHello{"C-1", "Anna's iPad", Bytes(32, 7)}),
                 Raw().u8(20).str("C-1").str("Anna's iPad").data(Bytes(32, 7))});
    t.push_back({"pairWelcome", msg(M::PairWelcome{"H-1", "Desk", Bytes(32, 1), Bytes(60, 2)}),
                 Raw().u8(21).str("H-1").str("Desk").data(Bytes(32, 1)).data(Bytes(60, 2))});
    t.push_back({"pairFailed", msg(M::PairFailed{"Wrong code"}), Raw().u8(22).str("Wrong code")});
    t.push_back({"requestKeyframe", msg(M::RequestKeyframe{}), bytesOf({7})});
    // A second reading of the layouts, written as hex: a misreading shared by the rows above and
    // the codec shows up as a mismatch here.
    {
        using C = HelperWindowCommand;
        // Parses the hex text into the expected body and moves the message in. The optional read
        // value is wrapped into a message when given; otherwise r stays empty and the row expects
        // its own message back.
        auto add = [&](const char* name, M::Value v, std::string_view h, std::optional<M::Value> read = std::nullopt) {
            std::optional<M> r;
            if (read) r = M{*read};
            t.push_back({name, M{std::move(v)}, hx(h), r});
        };
        add("clientHello, hex", M::ClientHello{{6, "Pad", {HelperVideoCodec::hevc, HelperVideoCodec::h264}, 1920, 1080}},
            "01 0006 00000003 506164 02 02 01 00000780 00000438");
        add("serverHello, hex", M::ServerHello{{6, "Mac", "id1", 1920.0, 1080.0, 1280, 720, HelperVideoCodec::hevc, "screen"}},
            "02 0006 00000003 4d6163 00000003 696431 409e000000000000 4090e00000000000 00000500 000002d0 02"
            " 00000006 73637265656e");
        add("video, hex", M::Video{{true, HelperVideoCodec::h264, 7, 1.5, 2.0, 640, 360, {{0x67, 0x42}, {0x68}}, {1, 2, 3}}},
            "03 01 01 00000007 3ff8000000000000 4000000000000000 00000280 00000168 02 00000002 6742 00000001 68"
            " 00000003 010203");
        add("video, no parameter sets, negative zero time", M::Video{{false, HelperVideoCodec::hevc, 0xFFFFFFFF, -0.0, 0, 0, 0, {}, {}}},
            "03 00 02 ffffffff 8000000000000000 0000000000000000 00000000 00000000 00 00000000");
        {
            Bytes px;
            for (int i = 0; i < 24; ++i) px.push_back(std::uint8_t(i));
            add("cursorImage, hex", M::CursorImage{{2, 3, 1, 1, 2.0f, px}},
                "04 0002 0003 0001 0001 40000000 00000018 000102030405060708090a0b0c0d0e0f1011121314151617");
        }
        add("cursorPosition, hex", M::CursorPosition{10.0, -2.0, true}, "05 4024000000000000 c000000000000000 01");
        add("input mouseMove, hex", M::Input{{E::MouseMove{1.5, 2.0}}}, "06 01 3ff8000000000000 4000000000000000");
        add("input mouseButton right down", M::Input{{E::MouseButton{HelperMouseButton::right, true, 3.0, 4.0}}},
            "06 02 01 01 4008000000000000 4010000000000000");
        add("input mouseButton middle up", M::Input{{E::MouseButton{HelperMouseButton::middle, false, 0, 0}}},
            "06 02 02 00 0000000000000000 0000000000000000");
        add("input scroll, hex", M::Input{{E::Scroll{-1.0, 2.0, 3.0, 4.0}}},
            "06 03 bff0000000000000 4000000000000000 4008000000000000 4010000000000000");
        add("input key, undefined modifier bits, hex", M::Input{{E::Key{0x24, false, HelperModifiers(0xF9)}}}, "06 04 0024 00 f9");
        add("input text, hex", M::Input{{E::Text{"h\u00e9llo"}}}, "06 05 00000006 68c3a96c6c6f");
        add("configure, hex", M::Configure{1920, 1080, 60}, "08 00000780 00000438 3c");
        add("ping, hex", M::Ping{0xDEADBEEF, 1.5}, "09 deadbeef 3ff8000000000000");
        add("pong, hex", M::Pong{7, 1.5, 2.0}, "0a 00000007 3ff8000000000000 4000000000000000");
        add("serverStats, hex", M::ServerStats{30.0f, 8000000, 0.25f}, "0b 41f00000 007a1200 3e800000");
        add("bye, hex", M::Bye{"done"}, "0c 00000004 646f6e65");
        {
            // Pid -5 becomes fffffffb. The frame is present and the title bar is not, so the bytes
            // read 01, a rect, 00; n below has them the other way round, which tells the two
            // presence bytes apart.
            HelperWindowInfo w;
            w.appName = "Notes";
            w.pid = -5;
            w.windowID = 42;
            w.frame = rect(1, 2, 3, 4);
            w.pixelsPerPoint = 2.0;
            w.windows = {{7, rect(0, 0, 10, 10)}};
            w.focus = HelperFocusInfo{"AXTextField", "", rect(5, 6, 7, 8), true, 9};
            add("windowInfo, frame, no title bar, focus", M::WindowInfo{w},
                "0d 00000005 4e6f746573 fffffffb 0000002a 01 " + r1234 +
                    " 00 4000000000000000 0001 00000007 0000000000000000 0000000000000000 4024000000000000"
                    " 4024000000000000 01 0000000b 4158546578744669656c64 00000000 " +
                    r5678 + " 01 00000009");
            // Sets just four fields and leaves the rest to the defaults, which the hex expects as
            // an empty name, window id 0, no frame, no windows and no focus. Changing a default of
            // HelperWindowInfo would change these bytes.
            HelperWindowInfo n;
            n.pid = 1;
            n.titleBar = rect(0, 0, 100, 20);
            n.pixelsPerPoint = 1.0;
            add("windowInfo, no frame, title bar, no focus", M::WindowInfo{n},
                "0d 00000000 00000001 00000000 00 01 0000000000000000 0000000000000000 4059000000000000"
                " 4034000000000000 3ff0000000000000 0000 00");
        }
        add("windowCommand tile center", M::WindowCommand{{C::Tile{WindowTileAction::center}}}, "0e 01 0a");
        add("windowCommand moveTo, hex", M::WindowCommand{{C::MoveTo{1.5, -2.0}}}, "0e 03 3ff8000000000000 c000000000000000");
        add("windowCommand sizeTo, hex", M::WindowCommand{{C::SizeTo{3.0, 4.0}}}, "0e 06 4008000000000000 4010000000000000");
        add("windowCommand transformTo, hex", M::WindowCommand{{C::TransformTo{1, 2, 3, 4}}}, "0e 08 " + r1234);
        add("windowCommand selectionSet, hex", M::WindowCommand{{C::SelectionSet{HelperSelectionEnd::end, 1.5, 2.0}}},
            "0e 0b 01 3ff8000000000000 4000000000000000");
        add("linkReport, hex", M::LinkReport{12.5f, true}, "0f 41480000 01");
        add("helperAddresses, hex", M::HelperAddresses{"100.64.0.1", "mac.ts.net"},
            "10 0000000a 3130302e36342e302e31 0000000a 6d61632e74732e6e6574");
        add("helperAddresses, empty", M::HelperAddresses{"", ""}, "10 00000000 00000000");
        add("selectionInfo, hex", M::SelectionInfo{{true, 3, 5, rect(1, 2, 3, 4), rect(5, 6, 7, 8)}},
            "11 01 00000003 00000005 " + r1234 + " " + r5678);
        add("pairHello, hex", M::PairHello{"c1", "Pad", Bytes(32, 0xAB)},
            "14 00000002 6331 00000003 506164 00000020"
            " abababababababababababababababababababababababababababababababab");
        add("pairWelcome, hex", M::PairWelcome{"h1", "Mac", Bytes(32, 0x01), Bytes(48, 0x02)},
            "15 00000002 6831 00000003 4d6163 00000020"
            " 0101010101010101010101010101010101010101010101010101010101010101 00000030"
            " 020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202");
        // The command has ordinal 3 and bullets true, but the body stops after the second action.
        // The reader therefore fills in 0 and false, which is what the extra read argument states.
        add("smartSelect, ordinal and bullets not carried",
            M::SmartSelect{command(SmartTargetKind::phrases, "hello", "world", SmartUnit::sentence, "Notes",
                                   {SmartAction::copy, SmartAction::delete_}, 3, true)},
            "1e 01 00000005 68656c6c6f 00000005 776f726c64 01 00000005 4e6f746573 02 00000004 636f7079"
            " 00000006 64656c657465",
            M::SmartSelect{command(SmartTargetKind::phrases, "hello", "world", SmartUnit::sentence, "Notes",
                                   {SmartAction::copy, SmartAction::delete_}, 0, false)});
        add("smartSelect, every action",
            M::SmartSelect{command(SmartTargetKind::all, "", "", SmartUnit::range, "",
                                   {SmartAction::copy, SmartAction::cut, SmartAction::paste, SmartAction::delete_, SmartAction::undo},
                                   0, false)},
            "1e 04 00000000 00000000 00 00000000 05 00000004 636f7079 00000003 637574 00000005 7061737465"
            " 00000006 64656c657465 00000004 756e646f");
        add("smartSelectResult, hex", M::SmartSelectResult{{SmartSelectResult::Method::ocr, "screen", "found", {1, 2}, {3, 4}}},
            "1f 02 00000006 73637265656e 00000005 666f756e64 " + r1234);
        add("setBigUI 2", M::SetBigUI{2}, "20 02");
        add("bigUIStatus, hex", M::BigUIStatus{1, "ok"}, "21 01 00000002 6f6b");
        add("smartContext, hex", M::SmartContext{"Notes"}, "22 00000005 4e6f746573");
        add("smartContextResult, hex", M::SmartContextResult{"Notes", "abc"}, "23 00000005 4e6f746573 00000003 616263");
        add("smartPlan, ordinal -1, no actions", M::SmartPlan{command(SmartTargetKind::nth, "", "", SmartUnit::paragraph, "", {}, -1, true)},
            "24 06 00000000 00000000 02 00000000 00 ffffffff 01");
        add("smartPlan, atPointer with an action",
            M::SmartPlan{command(SmartTargetKind::atPointer, "", "", SmartUnit::sentence, "Mail", {SmartAction::undo}, 2, false)},
            "24 05 00000000 00000000 01 00000004 4d61696c 01 00000004 756e646f 00000002 00");
        add("smartPlanResult, hex",
            M::SmartPlanResult{{5, SmartSelectResult::Method::accessibility, "Notes", "",
                                {{"a", rect(1, 2, 3, 4)}, {"b", rect(5, 6, 7, 8)}}, 0, 1}},
            "25 00000005 01 00000005 4e6f746573 00000000 00000002 00000001 61 " + r1234 + " 00000001 62 " + r5678 +
                " 00000000 00000001");
        add("smartPlanResult, nothing found", M::SmartPlanResult{{0xFFFFFFFF, SmartSelectResult::Method::none, "", "No text", {}, 0, 0}},
            "25 ffffffff 00 00000000 00000007 4e6f2074657874 00000000 00000000 00000000");
        add("smartCommit, hex", M::SmartCommit{1, 2, 3}, "26 00000001 00000002 00000003");
        // allGranted sets the first two flags and leaves the other two clear, hence 03 and not 0f;
        // the next row has all four.
        add("permissionState allGranted", M::PermissionState{HelperPermissionState::allGranted()}, "27 03");
        add("permissionState all four", M::PermissionState{{true, true, true, true}}, "27 0f");
        add("permissionState none", M::PermissionState{{false, false, false, false}}, "27 00");
        add("permissionState relaunch", M::PermissionState{{false, false, false, true}}, "27 08");
        add("permissionAction openScreenRecording", M::PermissionAction{HelperPermissionAction::openScreenRecording}, "28 01");
        add("permissionAction openAccessibility", M::PermissionAction{HelperPermissionAction::openAccessibility}, "28 02");
    }
    return t;
}

} // namespace

// For each row the message must encode to the hand-made body, and that body must decode to the
// expected message. Checking both directions against fixed bytes matters, as an encoder and a
// decoder with the same mistake would still round trip.
TEST(MessageCodec, EveryCaseHasItsLayoutAndRoundTrips) {
    std::set<std::uint8_t> seen;
    for (const auto& row : goldenTable()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.message.typeCode(), row.body.front());
        seen.insert(row.message.typeCode());
        const Bytes body = row.message.encode();
        EXPECT_EQ(hex(body, 4096), hex(row.body, 4096));
        const M read = row.read.value_or(row.message);
        EXPECT_EQ(M::decode(row.body), read);
        // Through the framing as well.
        const Bytes framed = HelperProtocol::frame(row.message);
        // Asserted, not just expected, because the next line starts four bytes into the frame to
        // skip the length.
        ASSERT_EQ(framed.size(), body.size() + 4);
        EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), body);
        HelperFrameDecoder decoder;
        decoder.append(framed);
        EXPECT_EQ(decoder.next(), read);
        EXPECT_EQ(decoder.next(), std::nullopt);
        EXPECT_TRUE(decoder.buffer().empty());
    }
    // The number of distinct type codes seen must equal the number of alternatives in the variant.
    // A message type added without a row in the table fails here, and so do two types that share a
    // code.
    EXPECT_EQ(seen.size(), std::variant_size_v<M::Value>);
}

// Complements the golden table, which has just some of the tile actions, smart targets and
// permission bits. The arrays are in wire order, so the index gives the expected byte, and a new
// enumerator has to be added to its array and to the loop bound.
TEST(MessageCodec, EveryEnumerationCaseHasItsByte) {
    // Each case against the byte the layouts give it, both ways.
    using C = HelperWindowCommand;
    struct Row {
        M message;
        Bytes body;
    };
    std::vector<Row> t;
    const WindowTileAction tiles[] = {WindowTileAction::fill,       WindowTileAction::left,
                                      WindowTileAction::right,      WindowTileAction::top,
                                      WindowTileAction::bottom,     WindowTileAction::leftThird,
                                      WindowTileAction::rightThird, WindowTileAction::leftTwoThirdsTop,
                                      WindowTileAction::rightTwoThirdsTop, WindowTileAction::center,
                                      WindowTileAction::restore};
    // Tile actions count from 1 on the wire, hence i + 1: fill at index 0 is byte 1 and restore at
    // index 10 is byte 11.
    for (int i = 0; i < 11; ++i) t.push_back({M{M::WindowCommand{{C::Tile{tiles[i]}}}}, Bytes{14, 1, std::uint8_t(i + 1)}});
    const SmartTargetKind targets[] = {SmartTargetKind::current,      SmartTargetKind::phrases,
                                       SmartTargetKind::lastSentence, SmartTargetKind::lastParagraph,
                                       SmartTargetKind::all,          SmartTargetKind::atPointer,
                                       SmartTargetKind::nth};
    const SmartUnit units[] = {SmartUnit::range, SmartUnit::sentence, SmartUnit::paragraph};
    // The unit cycles through its three values while the target runs through seven, so target 4
    // goes with unit 1. The zero words are empty texts: two phrases before the unit and the hint
    // after it, then a zero action count.
    for (int i = 0; i < 7; ++i)
        t.push_back({M{M::SmartSelect{command(targets[i], "", "", units[i % 3], "", {}, 0, false)}},
                     cat({Bytes{30, std::uint8_t(i)}, hx("00000000 00000000"), Bytes{std::uint8_t(i % 3)}, hx("00000000 00")})});
    const SmartSelectResult::Method methods[] = {SmartSelectResult::Method::none, SmartSelectResult::Method::accessibility,
                                                 SmartSelectResult::Method::ocr};
    for (int i = 0; i < 3; ++i)
        t.push_back({M{M::SmartSelectResult{{methods[i], "", "", {}, {}}}},
                     cat({Bytes{31, std::uint8_t(i)}, hx("00000000 00000000"), Bytes(32, 0)})});
    const HelperMouseButton buttons[] = {HelperMouseButton::left, HelperMouseButton::right, HelperMouseButton::middle};
    for (int i = 0; i < 3; ++i)
        t.push_back({M{M::Input{{E::MouseButton{buttons[i], false, 0, 0}}}}, cat({Bytes{6, 2, std::uint8_t(i), 0}, Bytes(16, 0)})});
    // Together with the golden row that has true and then false, this false and then true fixes
    // which flag is written first.
    t.push_back({M{M::WindowCommand{{C::SelectionAdjust{HelperSelectionEnd::start, false, true}}}}, hx("0e 0c 00 00 01")});
    t.push_back({M{M::WindowCommand{{C::SelectionAdjust{HelperSelectionEnd::end, false, false}}}}, hx("0e 0c 01 00 00")});
    // One flag at a time, to tie each to its bit: 1, 2 and 4. The golden table has 08 for the
    // fourth.
    t.push_back({M{M::PermissionState{{true, false, false, false}}}, hx("27 01")});
    t.push_back({M{M::PermissionState{{false, true, false, false}}}, hx("27 02")});
    t.push_back({M{M::PermissionState{{false, false, true, false}}}, hx("27 04")});
    for (const auto& row : t) {
        SCOPED_TRACE(hex(row.body));
        EXPECT_EQ(row.message.encode(), row.body);
        EXPECT_EQ(M::decode(row.body), row.message);
    }
}

// Relies on two traits of the layouts: fields are read in order, and no body has a tail that may
// be left off, so a prefix cannot pass as a shorter message. Presence and count bytes announce
// what follows, and a cut behind them leaves something missing. The cut to 0 bytes lacks even the
// type.
TEST(MessageCodec, EveryCutBodyIsTruncatedAndEveryExtraByteIsTrailing) {
    for (const auto& row : goldenTable()) {
        SCOPED_TRACE(row.name);
        for (std::size_t n = 0; n < row.body.size(); ++n) {
            const Bytes cut(row.body.begin(), row.body.begin() + std::ptrdiff_t(n));
            EXPECT_EQ(wireErrorOf([&] { M::decode(cut); }), HelperWireError::truncated()) << "cut to " << n << " bytes";
        }
        // Zero is among the extra bytes because it could be mistaken for padding; the reader must
        // refuse it as it does the others.
        for (std::uint8_t extra : {0x00, 0x01, 0xFF}) {
            Bytes longer = row.body;
            longer.push_back(extra);
            EXPECT_EQ(wireErrorOf([&] { M::decode(longer); }), HelperWireError::invalid("trailing bytes"));
        }
    }
}

// Encodes and decodes values that do not fit their layouts in full and states exactly what comes
// back. The writer makes these changes without an error, in contrast to the bad values that it
// refuses, so a new cap or clamp has to be reflected in these rows.
TEST(MessageCodec, LossesOfTheLayoutsAreTheOnlyDifferences) {
    struct Row {
        const char* name;
        M sent;
        M expected;
    };
    std::vector<Row> rows;
    {
        auto c = phrasesCommand();
        c.ordinal = 7;
        c.bullets = true;
        auto back = c;
        back.ordinal = 0;
        back.bullets = false;
        rows.push_back({"smartSelect drops ordinal and bullets", msg(M::SmartSelect{c}), msg(M::SmartSelect{back})});
    }
    // Pairs of sent and expected ordinals. Values outside the signed 32-bit range go to the nearer
    // end, so 2^40 gives 2147483647; the last two pairs are the ends themselves, which pass
    // unchanged. The first element names its type because the plain braces after it cannot supply
    // one.
    for (auto [ordinal, clamped] : {std::pair<std::int64_t, std::int64_t>{std::int64_t(1) << 40, 2147483647},
                                    {-(std::int64_t(1) << 40), -2147483648LL},
                                    {std::numeric_limits<std::int64_t>::max(), 2147483647},
                                    {std::numeric_limits<std::int64_t>::min(), -2147483648LL},
                                    {2147483647, 2147483647},
                                    {-2147483648LL, -2147483648LL}}) {
        SmartVoiceCommand c;
        c.target = SmartTargetKind::nth;
        c.ordinal = ordinal;
        auto back = c;
        back.ordinal = clamped;
        rows.push_back({"smartPlan ordinal clamped to 32 bits", msg(M::SmartPlan{c}), msg(M::SmartPlan{back})});
    }
    // Each negative position is clamped to 0 on its own, so -1 with 0 gives 0 and 0, and 0 with -5
    // does too. A position above 32 bits is an error instead and is tested with the writer's
    // refusals.
    for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{-1, 0}, {0, -5},
                              {std::numeric_limits<std::int64_t>::min(), -1}}) {
        SmartPlan p{1, SmartSelectResult::Method::accessibility, "A", "", {{"w", {}}}, start, end};
        auto back = p;
        back.start = std::max<std::int64_t>(start, 0);
        back.end = std::max<std::int64_t>(end, 0);
        rows.push_back({"negative plan positions come back as 0", msg(M::SmartPlanResult{p}), msg(M::SmartPlanResult{back})});
    }
    {
        // The count is a single byte, so at most 255 codecs can be announced. The codecs
        // alternate, which makes the order of the kept ones checkable: the first 255 stay and the
        // other 45 are dropped.
        HelperClientHello h{6, "x", {}, 1, 1};
        for (int i = 0; i < 300; ++i) h.codecs.push_back(i % 2 ? HelperVideoCodec::hevc : HelperVideoCodec::h264);
        auto back = h;
        back.codecs.resize(255);
        rows.push_back({"codecs cut to 255", msg(M::ClientHello{h}), msg(M::ClientHello{back})});
        h.codecs.resize(255);
        rows.push_back({"255 codecs kept", msg(M::ClientHello{h}), msg(M::ClientHello{h})});
    }
    {
        // One set more than the count byte can hold. Lengths run from 0 to 4 and the fill value is
        // the index, so a set lost from the middle instead of the end would show.
        HelperVideoFrame f;
        for (int i = 0; i < 256; ++i) f.parameterSets.push_back(Bytes(std::size_t(i % 5), std::uint8_t(i)));
        auto back = f;
        back.parameterSets.resize(255);
        rows.push_back({"parameter sets cut to 255", msg(M::Video{f}), msg(M::Video{back})});
    }
    {
        // The 16-bit count could hold 1500; the cap of 1000 is a rule of the writer alone, and the
        // reader takes longer lists. The ids run up from 0, so the test sees that the first 1000
        // are the ones kept.
        HelperWindowInfo i{"App", 1, 2, std::nullopt, std::nullopt, 1, {}, std::nullopt};
        for (std::uint32_t k = 0; k < 1500; ++k) i.windows.push_back({k, {{double(k), 0}, {1, 1}}});
        auto back = i;
        back.windows.resize(1000);
        rows.push_back({"window summaries cut to 1000", msg(M::WindowInfo{i}), msg(M::WindowInfo{back})});
        i.windows.resize(1000);
        rows.push_back({"1000 window summaries kept", msg(M::WindowInfo{i}), msg(M::WindowInfo{i})});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const M decoded = M::decode(row.sent.encode());
        EXPECT_EQ(decoded, row.expected);
        // The loss happens once: the decoded message goes out as the same bytes again.
        EXPECT_EQ(decoded.encode(), row.expected.encode());
    }
}

// The bytes the writer's caps and clamps produce, not only what survives the round trip.
TEST(MessageCodec, CapsAndClampsAsBytes) {
    struct Row {
        const char* name;
        M written;
        Bytes body;
        M read;
    };
    std::vector<Row> t;
    {
        // 300 codecs: the count byte says 255 and only 255 codec bytes follow.
        HelperClientHello h{6, "", std::vector(300, HelperVideoCodec::hevc), 1, 2};
        Bytes b = hx("01 0006 00000000 ff");
        b.insert(b.end(), 255, 2);
        b = cat({b, hx("00000001 00000002")});
        HelperClientHello r = h;
        r.codecs.resize(255);
        t.push_back({"clientHello with 300 codecs", M{M::ClientHello{h}}, b, M{M::ClientHello{r}}});
    }
    {
        // Each set is five bytes, a length of 1 and 0x42. The count byte is ff, and the 256th set
        // has to be absent as a whole, since its bytes would be read as the length of the frame
        // data.
        HelperVideoFrame f{true, HelperVideoCodec::h264, 0, 0, 0, 0, 0, std::vector(256, Bytes{0x42}), {}};
        Bytes b = hx("03 01 01 00000000 0000000000000000 0000000000000000 00000000 00000000 ff");
        for (int i = 0; i < 255; ++i) b = cat({b, hx("00000001 42")});
        b = cat({b, hx("00000000")});
        HelperVideoFrame r = f;
        r.parameterSets.resize(255);
        t.push_back({"video with 256 parameter sets", M{M::Video{f}}, b, M{M::Video{r}}});
    }
    {
        HelperWindowInfo w;
        // One window over the cap. 03e8 is 1000, and the body carries 1000 entries of an id and a
        // rect. The bytes before the count rely on the defaults of HelperWindowInfo: an empty
        // name, zero ids, no rects and a pixelsPerPoint of 1.
        for (std::uint32_t i = 0; i < 1001; ++i) w.windows.push_back({i, rect(i, 0, 1, 1)});
        Raw b;
        b.append(hx("0d 00000000 00000000 00000000 00 00 3ff0000000000000 03e8"));
        for (std::uint32_t i = 0; i < 1000; ++i) b.u32(i).rect(i, 0, 1, 1);
        b.u8(0);
        HelperWindowInfo r = w;
        r.windows.resize(1000);
        t.push_back({"windowInfo with 1001 summaries", M{M::WindowInfo{w}}, b, M{M::WindowInfo{r}}});
    }
    auto plan = [](std::int64_t ordinal) { return command(SmartTargetKind::nth, "", "", SmartUnit::range, "", {}, ordinal, false); };
    // Clamped, not cut: the low 32 bits of 2^40 are zero, so a plain cast would send ordinal 0
    // here.
    t.push_back({"smartPlan ordinal 2^40", M{M::SmartPlan{plan(1LL << 40)}}, hx("24 06 00000000 00000000 00 00000000 00 7fffffff 00"),
                 M{M::SmartPlan{plan(2147483647LL)}}});
    // The first value past the range. A cast would give 80000000, which the reader takes as
    // -2147483648.
    t.push_back({"smartPlan ordinal 2^31", M{M::SmartPlan{plan(1LL << 31)}}, hx("24 06 00000000 00000000 00 00000000 00 7fffffff 00"),
                 M{M::SmartPlan{plan(2147483647LL)}}});
    t.push_back({"smartPlan ordinal -2^40", M{M::SmartPlan{plan(-(1LL << 40))}},
                 hx("24 06 00000000 00000000 00 00000000 00 80000000 00"), M{M::SmartPlan{plan(-2147483648LL)}}});
    t.push_back({"smartPlan ordinal int64 min", M{M::SmartPlan{plan(std::numeric_limits<std::int64_t>::min())}},
                 hx("24 06 00000000 00000000 00 00000000 00 80000000 00"), M{M::SmartPlan{plan(-2147483648LL)}}});
    // Inside the range, so it goes out unchanged as two's complement fffffffe and is sign-extended
    // on reading.
    t.push_back({"smartPlan ordinal -2", M{M::SmartPlan{plan(-2)}}, hx("24 06 00000000 00000000 00 00000000 00 fffffffe 00"),
                 M{M::SmartPlan{plan(-2)}}});
    // Positions are read without a sign: if -1 were sent as ffffffff, it would come back as
    // 4294967295. The writer sends 0 for both instead.
    t.push_back({"smartPlanResult negative start and end", M{M::SmartPlanResult{{1, SmartSelectResult::Method::none, "", "", {}, -1, -7}}},
                 hx("25 00000001 00 00000000 00000000 00000000 00000000 00000000"),
                 M{M::SmartPlanResult{{1, SmartSelectResult::Method::none, "", "", {}, 0, 0}}}});
    for (const auto& row : t) {
        SCOPED_TRACE(row.name);
        const Bytes written = row.written.encode();
        EXPECT_EQ(hex(written, 200), hex(row.body, 200));
        EXPECT_EQ(written, row.body);
        EXPECT_EQ(M::decode(written), row.read);
    }
}

TEST(MessageCodec, ByteLevelDetailsOfTheLayouts) {
    // Ordinal -1 goes out as four 0xFF bytes, right after the last action.
    SmartVoiceCommand c;
    c.target = SmartTargetKind::nth;
    c.ordinal = -1;
    const Bytes body = M{M::SmartPlan{c}}.encode();
    ASSERT_GE(body.size(), 5u);
    // The last byte is the one for bullets, so the ordinal is the range from five to one before
    // the end. The assertion above keeps the iterators inside the body.
    EXPECT_EQ(Bytes(body.end() - 5, body.end() - 1), bytesOf({0xFF, 0xFF, 0xFF, 0xFF}));
    // Has to come back as -1 and not 4294967295, so the 32-bit field is sign-extended into the
    // 64-bit ordinal.
    EXPECT_EQ(std::get<M::SmartPlan>(M::decode(body).value).command.ordinal, -1);

    // An empty text is four zero bytes.
    EXPECT_EQ(M{M::SmartContext{""}}.encode(), bytesOf({34, 0, 0, 0, 0}));

    // The writer leaves the high permission bits clear; the reader ignores them.
    EXPECT_EQ(msg(M::PermissionState{{true, true, true, true}}).encode(), bytesOf({39, 0x0F}));
    // 0xF5 is 1111 0101: the low half sets the first and third flag, and the high half has no
    // effect.
    EXPECT_EQ(M::decode(bytesOf({39, 0xF5})), msg(M::PermissionState{{true, false, true, false}}));
}

namespace {

// Writes a windowInfo body directly, so it can hold more summaries than the writer's cap of 1000.
// The count is cast to 16 bits while the loop runs to n, so n must not exceed 65535, or count and
// entries would disagree. Entry k has id k and x = k, and the final 0 says that there is no focus.
Bytes windowInfoWithSummaries(std::uint32_t n) {
    Raw r;
    r.u8(13).str("A").u32(1).u32(2).u8(0).u8(0).f64(1).u16(std::uint16_t(n));
    for (std::uint32_t k = 0; k < n; ++k) r.u32(k).rect(k, 0, 1, 1);
    r.u8(0);
    return r;
}

// The message that windowInfoWithSummaries(n) decodes to, so the two have to change together. It
// serves for comparison with a decoded value; encoded, it would lose the entries past 1000.
M windowInfoMessage(std::uint32_t n) {
    HelperWindowInfo i{"A", 1, 2, std::nullopt, std::nullopt, 1, {}, std::nullopt};
    for (std::uint32_t k = 0; k < n; ++k) i.windows.push_back({k, {{double(k), 0}, {1, 1}}});
    return msg(M::WindowInfo{i});
}

} // namespace

// The reader is more lenient than the writer in fixed ways, and these rows pin them. Plain
// booleans are true for any nonzero byte, unknown codecs in a clientHello are skipped, unused
// permission bits are ignored and long window lists are taken. Decoding is checked alone, since
// encoding the result would give other bytes for many rows.
TEST(MessageCodec, ReaderAcceptsWhatTheWriterNeverProduces) {
    struct Row {
        const char* name;
        Bytes body;
        M expected;
    };
    // Widening differs by field: the 32-bit word 80000000 becomes -2147483648 as a plan ordinal
    // but 2147483648 as a plan position. The key-frame byte is judged by its lowest bit, so 2 is
    // false while 3 and ff are true, unlike the booleans, for which 2 is true. In the clientHello
    // rows the count includes the skipped codecs: a count of 4 with 3, 2, 0, 1 leaves hevc and
    // h264 in that order. Repeated codecs stay repeated.
    std::vector<Row> rows = {
        {"unknown codec bytes skipped", Raw().u8(1).u16(6).str("d").u8(4).u8(3).u8(2).u8(0).u8(1).u32(9).u32(8),
         msg(M::ClientHello{{6, "d", {HelperVideoCodec::hevc, HelperVideoCodec::h264}, 9, 8}})},
        {"key-frame byte 2 is not a key frame",
         Raw().u8(3).u8(2).u8(1).u32(0).f64(0).f64(0).u32(0).u32(0).u8(0).data({}),
         msg(M::Video{{false, HelperVideoCodec::h264, 0, 0, 0, 0, 0, {}, {}}})},
        {"key-frame byte 3 is a key frame",
         Raw().u8(3).u8(3).u8(1).u32(0).f64(0).f64(0).u32(0).u32(0).u8(0).data({}),
         msg(M::Video{{true, HelperVideoCodec::h264, 0, 0, 0, 0, 0, {}, {}}})},
        {"bool byte 2 is true", Raw().u8(5).f64(0).f64(0).u8(2), msg(M::CursorPosition{0, 0, true})},
        {"bool byte 255 is true", Raw().u8(15).f32(1).u8(255), msg(M::LinkReport{1, true})},
        {"permission bits 4 to 7 ignored", bytesOf({39, 0xF5}), msg(M::PermissionState{{true, false, true, false}})},
        {"window summaries beyond the writer's cap", windowInfoWithSummaries(2000), windowInfoMessage(2000)},
        {"the most window summaries a count can hold", windowInfoWithSummaries(65535), windowInfoMessage(65535)},
        {"permission actions", bytesOf({40, 1}), msg(M::PermissionAction{HelperPermissionAction::openScreenRecording})},
        {"permission action 2", bytesOf({40, 2}), msg(M::PermissionAction{HelperPermissionAction::openAccessibility})},
        {"plan positions widened without sign", Raw().u8(37).u32(1).u8(1).str("").str("").u32(0).u32(0x80000000u).u32(u32max),
         msg(M::SmartPlanResult{{1, SmartSelectResult::Method::accessibility, "", "", {}, 0x80000000LL, 4294967295LL}})},
        {"clientHello keeps codecs 1 and 2 in order, skips the rest", hx("01 0006 00000000 04 03020001 00000000 00000000"),
         msg(M::ClientHello{{6, "", {HelperVideoCodec::hevc, HelperVideoCodec::h264}, 0, 0}})},
        {"clientHello of unknown codecs only", hx("01 0000 00000000 03 00ff03 00000001 00000002"), msg(M::ClientHello{{0, "", {}, 1, 2}})},
        {"clientHello repeats a codec", hx("01 0001 00000000 03 010101 00000000 00000000"),
         msg(M::ClientHello{{1, "", {HelperVideoCodec::h264, HelperVideoCodec::h264, HelperVideoCodec::h264}, 0, 0}})},
        {"video key-frame byte ff reads true", hx("03 ff 02 00000000 0000000000000000 0000000000000000 00000000 00000000 00 00000000"),
         msg(M::Video{{true, HelperVideoCodec::hevc, 0, 0, 0, 0, 0, {}, {}}})},
        {"cursorPosition visible byte 80", hx("05 0000000000000000 0000000000000000 80"), msg(M::CursorPosition{0, 0, true})},
        {"cursorPosition visible byte 0", hx("05 0000000000000000 0000000000000000 00"), msg(M::CursorPosition{0, 0, false})},
        {"cursorImage of no pixels", hx("04 0000 0005 0000 0000 3f800000 00000000"), msg(M::CursorImage{{0, 5, 0, 0, 1.0f, {}}})},
        {"mouseButton isDown byte 7", hx("06 02 00 07 0000000000000000 0000000000000000"),
         msg(M::Input{{E::MouseButton{HelperMouseButton::left, true, 0, 0}}})},
        {"key isDown byte fe, all modifier bits", hx("06 04 ffff fe ff"), msg(M::Input{{E::Key{0xFFFF, true, HelperModifiers(0xFF)}}})},
        {"text with a NUL and a four-byte character", hx("06 05 00000006 6100f09f9880"),
         msg(M::Input{{E::Text{std::string("a\0\xF0\x9F\x98\x80", 6)}}})},
        {"text with noncharacter U+FFFF and U+10FFFF", hx("0c 00000007 efbfbf f48fbfbf"), msg(M::Bye{"\xEF\xBF\xBF\xF4\x8F\xBF\xBF"})},
        {"linkReport remote byte 2", hx("0f 00000000 02"), msg(M::LinkReport{0.0f, true})},
        {"selectionInfo supported byte ff", hx("11 ff 00000000 00000000" + std::string(128, '0')), msg(M::SelectionInfo{{true, 0, 0, {}, {}}})},
        {"selectionAdjust bools 2 and 3", hx("0e 0c 01 02 03"),
         msg(M::WindowCommand{{HelperWindowCommand::SelectionAdjust{HelperSelectionEnd::end, true, true}}})},
        {"smartSelect with eight actions",
         cat({hx("1e 00 00000000 00000000 00 00000000 08"), hx("00000004 756e646f 00000004 756e646f 00000004 756e646f 00000004 756e646f"),
              hx("00000004 756e646f 00000004 756e646f 00000004 756e646f 00000004 756e646f")}),
         msg(M::SmartSelect{command(SmartTargetKind::current, "", "", SmartUnit::range, "", std::vector(8, SmartAction::undo), 0, false)})},
        {"smartSelect target 6 unit 2", hx("1e 06 00000000 00000000 02 00000000 00"),
         msg(M::SmartSelect{command(SmartTargetKind::nth, "", "", SmartUnit::paragraph, "", {}, 0, false)})},
        {"smartPlan ordinal 80000000 sign-extends, bullets byte 5", hx("24 00 00000000 00000000 00 00000000 00 80000000 05"),
         msg(M::SmartPlan{command(SmartTargetKind::current, "", "", SmartUnit::range, "", {}, -2147483648LL, true)})},
        {"smartPlan ordinal 7fffffff", hx("24 00 00000000 00000000 00 00000000 00 7fffffff 00"),
         msg(M::SmartPlan{command(SmartTargetKind::current, "", "", SmartUnit::range, "", {}, 2147483647LL, false)})},
        {"smartPlanResult start and end widen without sign, the other way", hx("25 00000001 02 00000000 00000000 00000000 ffffffff 80000000"),
         msg(M::SmartPlanResult{{1, SmartSelectResult::Method::ocr, "", "", {}, 4294967295LL, 2147483648LL}})},
        {"permissionState f0", hx("27 f0"), msg(M::PermissionState{{false, false, false, false}})},
        {"permissionState 0a", hx("27 0a"), msg(M::PermissionState{{false, true, false, true}})},
    };
    {
        // Presence bytes of 2 and ff both count as present, and 09 reads as true. The pid field
        // 80000000 is the smallest 32-bit integer. The focus consists of two empty texts, 64 zero
        // digits for its 32-byte rect, the 09 and a 32-bit number at its maximum.
        HelperWindowInfo w;
        w.pid = std::numeric_limits<std::int32_t>::min();
        w.windowID = 0xFFFFFFFF;
        w.frame = rect(1, 2, 3, 4);
        w.titleBar = rect(5, 6, 7, 8);
        w.pixelsPerPoint = 0.5;
        w.focus = HelperFocusInfo{"", "", {}, true, 0xFFFFFFFF};
        rows.push_back({"windowInfo presence bytes 2 and ff, isTextInput byte 9, pid sign-extended",
                        hx("0d 00000000 80000000 ffffffff 02 " + r1234 + " ff " + r5678 + " 3fe0000000000000 0000 ff 00000000 00000000" +
                           std::string(64, '0') + " 09 ffffffff"),
                        msg(M::WindowInfo{w})});
    }
    {
        // 0fa0 is 4000, the largest word count that the reader takes. The start of 0f9f = 3999
        // lies after the end of 0, and that is accepted: the reader does not compare the two.
        Bytes b = hx("25 00000002 01 00000000 00000000 00000fa0");
        SmartPlan p{2, SmartSelectResult::Method::accessibility, "", "", {}, 3999, 0};
        for (int i = 0; i < 4000; ++i) {
            b.insert(b.end(), {0, 0, 0, 1, 'w'});
            b.insert(b.end(), 32, 0);
            p.words.push_back({"w", {}});
        }
        b = cat({b, hx("00000f9f 00000000")});
        rows.push_back({"smartPlanResult with 4000 words", b, msg(M::SmartPlanResult{p})});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(M::decode(row.body), row.expected);
    }
}

namespace {

// The start of a smartPlanResult body up to its word count. The count is whatever the caller
// claims and no words are written, so it can show that a count is refused before the words are
// looked for. The chain works on a temporary, which is moved into the result before it goes away.
Raw planResultHeader(std::uint32_t words) { return std::move(Raw().u8(37).u32(1).u8(1).str("app").str("").u32(words)); }

// A complete plan body: the claimed count, that many words and both positions. Since nothing is
// missing, an error from it must come from the count.
Raw planResultWithWords(std::uint32_t words) {
    Raw r = planResultHeader(words);
    for (std::uint32_t i = 0; i < words; ++i) r.str("w").rect(i, 0, 1, 1);
    r.u32(0).u32(0);
    return r;
}

// Writes a smartSelect (30) or smartPlan (36) body from raw bytes and names, so that values with
// no enumerator can be sent. The action count is cut to one byte, so at most 255 actions can be
// announced.
Raw voiceCommand(std::uint8_t type, std::uint8_t target, std::uint8_t unit, std::vector<std::string> actions) {
    Raw r;
    r.u8(type).u8(target).str("a").str("").u8(unit).str("");
    r.u8(std::uint8_t(actions.size()));
    for (const auto& a : actions) r.str(a);
    // The ordinal and bullets follow in a smartPlan; a smartSelect body with them would fail as
    // trailing bytes.
    if (type == 36) r.u32(0).u8(0);
    return r;
}

} // namespace

// Each bad body must give one exact error, which also pins the order of the checks. Many bodies
// stop right at the bad byte, such as 06 02 ff for a mouse button: they expect the button error,
// so the value is judged when it is read and not after the remaining fields, which would give
// truncated. The cursor size is different: it is checked once all its fields are in, but ahead of
// trailing bytes.
TEST(MessageCodec, ReaderChecks) {
    struct Row {
        const char* name;
        Bytes body;
        HelperWireError error;
    };
    using W = HelperWireError;
    const Bytes pingBody = Raw().u8(9).u32(1).f64(2);
    Bytes pingPlusOne = pingBody;
    pingPlusOne.push_back(0);
    const std::string zeros8 = "0000000000000000";
    const std::string rect0 = std::string(64, '0');
    // Around the frame limit, a length of 67108865 gives tooLarge although no bytes follow, while
    // 67108864 passes that check and fails as truncated. A cursor of 32768 by 32768 needs 2^32
    // bytes, which is 0 in 32-bit arithmetic and would match the empty data, so the product has to
    // be formed in a wider type. The rows with too many words or actions and nothing behind the
    // count expect the count error, so it is judged before an entry is read.
    std::vector<Row> rows = {
        {"empty body", {}, W::truncated()},
        {"bye without its text length", bytesOf({12}), W::truncated()},
        {"ping plus one byte", pingPlusOne, W::invalid("trailing bytes")},
        {"requestKeyframe plus one byte", bytesOf({7, 0}), W::invalid("trailing bytes")},
        {"text not UTF-8", Raw().u8(12).u32(2).u8(0xC3).u8(0x28), W::invalid("string is not UTF-8")},
        {"text length over the limit, no bytes", Raw().u8(12).u32(67'108'865), W::tooLarge(67'108'865)},
        {"text length u32 max", Raw().u8(12).u32(u32max), W::tooLarge(4294967295LL)},
        {"text of 10 with 9 left", Raw().u8(12).u32(10).u64(0).u8(0), W::truncated()},
        {"text at the limit with nothing after it", Raw().u8(12).u32(67'108'864), W::truncated()},
        {"bytes length over the limit", Raw().u8(22 - 2).str("c").str("d").u32(67'108'865), W::tooLarge(67'108'865)},
        {"parameter set over the limit", Raw().u8(3).u8(1).u8(1).u32(0).f64(0).f64(0).u32(0).u32(0).u8(1).u32(67'108'865),
         W::tooLarge(67'108'865)},
        {"serverHello codec 0", Raw().u8(2).u16(6).str("").str("").f64(0).f64(0).u32(0).u32(0).u8(0).str(""), W::invalid("codec")},
        {"serverHello codec 3", Raw().u8(2).u16(6).str("").str("").f64(0).f64(0).u32(0).u32(0).u8(3).str(""), W::invalid("codec")},
        {"video codec 0", Raw().u8(3).u8(1).u8(0).u32(0).f64(0).f64(0).u32(0).u32(0).u8(0).data({}), W::invalid("codec")},
        {"video codec 3", Raw().u8(3).u8(1).u8(3), W::invalid("codec")},
        {"cursor pixels one byte short", Raw().u8(4).u16(2).u16(3).u16(0).u16(0).f32(1).data(Bytes(23)), W::invalid("cursor size")},
        {"cursor pixels one byte long", Raw().u8(4).u16(2).u16(3).u16(0).u16(0).f32(1).data(Bytes(25)), W::invalid("cursor size")},
        {"cursor pixels cut short", Raw().u8(4).u16(2).u16(3).u16(0).u16(0).f32(1).u32(24).u64(0), W::truncated()},
        {"cursor of the largest size", Raw().u8(4).u16(0xFFFF).u16(0xFFFF).u16(0).u16(0).f32(1).data(Bytes(4)), W::invalid("cursor size")},
        {"input sub-type 9", Raw().u8(6).u8(9), W::invalid("input type 9")},
        {"input sub-type 0", Raw().u8(6).u8(0), W::invalid("input type 0")},
        {"input sub-type 255", Raw().u8(6).u8(255), W::invalid("input type 255")},
        {"mouse button 3", Raw().u8(6).u8(2).u8(3).u8(1).f64(0).f64(0), W::invalid("button")},
        {"mouse move cut short", Raw().u8(6).u8(1).f64(0).u32(0), W::truncated()},
        {"tile action 12", bytesOf({14, 1, 12}), W::invalid("tile action")},
        {"tile action 0", bytesOf({14, 1, 0}), W::invalid("tile action")},
        {"selectionSet end 2", Raw().u8(14).u8(11).u8(2).f64(0).f64(0), W::invalid("selection end")},
        {"selectionAdjust end 255", bytesOf({14, 12, 255, 0, 0}), W::invalid("selection end")},
        {"window command 13", bytesOf({14, 13}), W::invalid("window command 13")},
        {"window command 0", bytesOf({14, 0}), W::invalid("window command 0")},
        {"window command 255", bytesOf({14, 255}), W::invalid("window command 255")},
        {"moveTo cut short", Raw().u8(14).u8(3).f64(1), W::truncated()},
        {"window summaries fewer than counted", Raw().u8(13).str("A").u32(1).u32(2).u8(0).u8(0).f64(1).u16(2).u32(1).rect(0, 0, 1, 1).u8(0),
         W::truncated()},
        {"windowInfo without its focus byte", Raw().u8(13).str("A").u32(1).u32(2).u8(0).u8(0).f64(1).u16(0), W::truncated()},
        {"focus role not UTF-8", Raw().u8(13).str("A").u32(1).u32(2).u8(0).u8(0).f64(1).u16(0).u8(1).str("\xC0\xAF"),
         W::invalid("string is not UTF-8")},
        {"frame present but cut", Raw().u8(13).str("A").u32(1).u32(2).u8(1).f64(0), W::truncated()},
        {"smart target 7", voiceCommand(30, 7, 0, {}), W::invalid("smart target")},
        {"smart target 255 in a plan", voiceCommand(36, 255, 0, {}), W::invalid("smart target")},
        {"smart unit 3", voiceCommand(30, 1, 3, {}), W::invalid("smart unit")},
        {"9 smart actions", voiceCommand(30, 0, 0, std::vector<std::string>(9, "copy")), W::invalid("smart actions")},
        {"smart action Copy", voiceCommand(30, 0, 0, {"Copy"}), W::invalid("smart action")},
        {"smart action remove in a plan", voiceCommand(36, 0, 0, {"cut", "remove"}), W::invalid("smart action")},
        {"smart method 3", Raw().u8(31).u8(3), W::invalid("smart method")},
        {"plan method 3", Raw().u8(37).u32(1).u8(3), W::invalid("smart method")},
        {"4001 plan words, none sent", planResultHeader(4001), W::invalid("plan words")},
        {"plan word count u32 max", planResultHeader(u32max), W::invalid("plan words")},
        {"permission action 0", bytesOf({40, 0}), W::invalid("permission action")},
        {"permission action 4", bytesOf({40, 4}), W::invalid("permission action")},
        {"permission action 255", bytesOf({40, 255}), W::invalid("permission action")},
        {"first error in field order wins", Raw().u8(2).u16(6).u32(2).u8(0xC3).u8(0x28).u32(u32max), W::invalid("string is not UTF-8")},        // Text and bytes lengths: the limit is checked before the bytes are looked for.
        {"text length cut short", hx("0c 000000"), W::truncated()},
        {"pairHello bytes length 64 MiB + 1", hx("14 00000000 00000000 04000001"), W::tooLarge(67108865)},
        {"pairWelcome second bytes length 64 MiB + 1", hx("15 00000000 00000000 00000000 04000001"), W::tooLarge(67108865)},
        {"video data length 64 MiB + 1", hx("03 01 01 00000000 " + zeros8 + zeros8 + " 00000000 00000000 00 04000001"), W::tooLarge(67108865)},
        {"cursor rgba length 64 MiB + 1", hx("04 0001 0001 0000 0000 3f800000 04000001"), W::tooLarge(67108865)},
        // UTF-8, in every field that carries text.
        {"utf8 lone continuation", hx("0c 00000001 80"), W::invalid("string is not UTF-8")},
        {"utf8 overlong NUL c0 80", hx("0c 00000002 c080"), W::invalid("string is not UTF-8")},
        {"utf8 overlong c1 bf", hx("0c 00000002 c1bf"), W::invalid("string is not UTF-8")},
        {"utf8 overlong three bytes", hx("0c 00000003 e08080"), W::invalid("string is not UTF-8")},
        {"utf8 overlong four bytes", hx("0c 00000004 f08fbfbf"), W::invalid("string is not UTF-8")},
        {"utf8 surrogate d800", hx("0c 00000003 eda080"), W::invalid("string is not UTF-8")},
        {"utf8 surrogate dfff", hx("0c 00000003 edbfbf"), W::invalid("string is not UTF-8")},
        {"utf8 above 10ffff", hx("0c 00000004 f4908080"), W::invalid("string is not UTF-8")},
        {"utf8 lead f5", hx("0c 00000004 f5808080"), W::invalid("string is not UTF-8")},
        {"utf8 byte ff", hx("0c 00000001 ff"), W::invalid("string is not UTF-8")},
        {"utf8 sequence cut at the end", hx("0c 00000002 e282"), W::invalid("string is not UTF-8")},
        {"utf8 sequence cut by ascii", hx("0c 00000003 e28261"), W::invalid("string is not UTF-8")},
        {"utf8 in an action name", hx("1e 00 00000000 00000000 00 00000000 01 00000001 ff"), W::invalid("string is not UTF-8")},
        {"utf8 in the second text of a message", hx("10 00000000 00000001 c0"), W::invalid("string is not UTF-8")},
        // Codecs.
        {"serverHello codec checked before capture is read", hx("02 0006 00000000 00000000 " + zeros8 + zeros8 + " 00000000 00000000 ff"),
         W::invalid("codec")},
        // Cursor image size.
        {"cursor 32768x32768 (2^32 bytes) with no pixels", hx("04 8000 8000 0000 0000 3f800000 00000000"), W::invalid("cursor size")},
        {"cursor ffffxffff with no pixels", hx("04 ffff ffff 0000 0000 3f800000 00000000"), W::invalid("cursor size")},
        {"cursor size checked after all fields", hx("04 0001 0001 0000 0000 3f800000 00000000 00"), W::invalid("cursor size")},
        // Input.
        {"input sub-type 6", hx("06 06 00000000"), W::invalid("input type 6")},
        {"input sub-type 200", hx("06 c8"), W::invalid("input type 200")},
        {"input without sub-type", hx("06"), W::truncated()},
        {"mouseButton button ff, checked at once", hx("06 02 ff"), W::invalid("button")},
        // Window commands.
        {"tile ff", hx("0e 01 ff"), W::invalid("tile action")},
        {"selectionSet end 2, checked at once", hx("0e 0b 02"), W::invalid("selection end")},
        {"selectionAdjust end 2", hx("0e 0c 02 00 00"), W::invalid("selection end")},
        {"selectionAdjust end ff, checked at once", hx("0e 0c ff"), W::invalid("selection end")},
        {"window command without sub-type", hx("0e"), W::truncated()},
        {"moveBegin with a field", hx("0e 02 00"), W::invalid("trailing bytes")},
        // Smart commands.
        {"smartSelect target ff, checked at once", hx("1e ff"), W::invalid("smart target")},
        {"smartSelect unit 3, checked before the hint", hx("1e 01 00000000 00000000 03"), W::invalid("smart unit")},
        {"smartSelect 9 actions, before any is read", hx("1e 00 00000000 00000000 00 00000000 09"), W::invalid("smart actions")},
        {"smartSelect 255 actions", hx("1e 00 00000000 00000000 00 00000000 ff"), W::invalid("smart actions")},
        {"smartSelect action remove", hx("1e 00 00000000 00000000 00 00000000 01 00000006 72656d6f7665"), W::invalid("smart action")},
        {"smartSelect empty action", hx("1e 00 00000000 00000000 00 00000000 01 00000000"), W::invalid("smart action")},
        {"smartSelect action copy with a NUL", hx("1e 00 00000000 00000000 00 00000000 01 00000005 636f707900"), W::invalid("smart action")},
        {"smartSelect bad second action, before the third is read",
         hx("1e 00 00000000 00000000 00 00000000 03 00000003 637574 00000004 78787878"), W::invalid("smart action")},
        {"smartSelect carries no ordinal", hx("1e 00 00000000 00000000 00 00000000 00 00000000 00"), W::invalid("trailing bytes")},
        {"smartPlan target 7, checked at once", hx("24 07"), W::invalid("smart target")},
        {"smartPlan unit 3", hx("24 00 00000000 00000000 03"), W::invalid("smart unit")},
        {"smartPlan 9 actions", hx("24 00 00000000 00000000 00 00000000 09"), W::invalid("smart actions")},
        {"smartPlan action Undo", hx("24 00 00000000 00000000 00 00000000 01 00000004 556e646f 00000000 00"), W::invalid("smart action")},
        {"smartPlan without bullets", hx("24 00 00000000 00000000 00 00000000 00 00000000"), W::truncated()},
        {"smartSelectResult method 3, all fields present", hx("1f 03 00000000 00000000" + zeros8 + zeros8 + zeros8 + zeros8),
         W::invalid("smart method")},
        {"smartSelectResult method ff, checked at once", hx("1f ff"), W::invalid("smart method")},
        {"smartPlanResult word count 1 and nothing more", hx("25 00000000 01 00000000 00000000 00000001"), W::truncated()},
        // Fixed layouts.
        {"windowInfo focus cut after role", hx("0d 00000000 00000000 00000000 00 00 " + zeros8 + " 0000 01 00000000"), W::truncated()},
        {"windowInfo focus absent but fields follow", hx("0d 00000000 00000000 00000000 00 00 " + zeros8 + " 0000 00 00000000"),
         W::invalid("trailing bytes")},
        {"windowInfo frame absent but a rect follows", hx("0d 00000000 00000000 00000000 00 " + rect0 + " 00 " + zeros8 + " 0000 00"),
         W::invalid("trailing bytes")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wireErrorOf([&] { M::decode(row.body); }), row.error) << hex(row.body);
    }
    // The four thousandth word is still accepted.
    EXPECT_EQ(std::get<M::SmartPlanResult>(M::decode(planResultWithWords(4000).bytes).value).plan.words.size(), 4000u);
    // All 4001 words are present, so it is the count alone that is refused here.
    EXPECT_EQ(wireErrorOf([&] { M::decode(planResultWithWords(4001).bytes); }), W::invalid("plan words"));
}

// Runs through all 256 type bytes, so the list is closed: 31 known codes and 225 that must be
// refused. A new message type has to be added to the set and to the size asserted below it.
TEST(MessageCodec, EveryByteOutsideTheTableIsAnUnknownType) {
    const std::set<int> known = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 20, 21, 22, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    // A set drops duplicates, so a code typed twice would show as a smaller size.
    ASSERT_EQ(known.size(), 31u);
    for (int type = 0; type < 256; ++type) {
        const auto alone = wireErrorOf([&] { M::decode(bytesOf({type})); });
        if (known.count(type)) {
            // A lone type byte: the fields are missing (requestKeyframe has none).
            if (type == 7) EXPECT_EQ(alone, std::nullopt);
            else EXPECT_EQ(alone, HelperWireError::truncated()) << type;
            continue;
        }
        // Unknown at once, whatever follows.
        EXPECT_EQ(alone, HelperWireError::unknownType(std::uint8_t(type))) << type;
        // The four zeros could be an empty text or a zero number, and they must not change the
        // answer: the type is judged before any field.
        EXPECT_EQ(wireErrorOf([&] { M::decode(bytesOf({type, 0, 0, 0, 0})); }), HelperWireError::unknownType(std::uint8_t(type)))
            << type;
    }
}

// Compares encoded bytes, since a NaN is unequal to itself and its value cannot show that the
// codec kept every bit. Decoding and encoding again must give the same bytes, so neither side may
// normalise a NaN.
TEST(MessageCodec, NaNFieldsCrossAsTheirBitPatterns) {
    const double quietNaN = std::numeric_limits<double>::quiet_NaN();
    // All exponent bits set, the top fraction bit clear and a payload of ABC: a signalling NaN. A
    // conversion to another floating type could turn it quiet and alter the bytes, so the codec
    // has to move bits and not values.
    const double payloadNaN = std::bit_cast<double>(0x7FF0000000000ABCull);
    const float floatNaN = std::bit_cast<float>(0xFFC00001u);
    const M messages[] = {msg(M::CursorPosition{quietNaN, payloadNaN, false}), msg(M::ServerStats{floatNaN, 1, floatNaN}),
                          msg(M::Pong{1, payloadNaN, -quietNaN})};
    for (const auto& m : messages) {
        const Bytes body = m.encode();
        EXPECT_EQ(M::decode(body).encode(), body);
    }
    // Ties the float to its bytes as well, which decoding and encoding again does not do by
    // itself.
    EXPECT_EQ(msg(M::ServerStats{floatNaN, 0, 0}).encode(), Raw().u8(11).u32(0xFFC00001u).u32(0).f32(0).bytes);

    // Read from bytes and written back: signalling and quiet NaNs with payloads, infinities, the
    // smallest subnormal, negative zero.
    for (std::uint32_t bits : {0x7F800001u, 0xFFC00001u, 0x7F800000u, 0xFF800000u, 0x00000001u, 0x80000000u}) {
        SCOPED_TRACE(bits);
        const Bytes body = Raw().u8(15).u32(bits).u8(1);
        const M m = M::decode(body);
        // Looks at the bits because comparing floats fails for the NaNs and lets -0.0 pass as 0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<M::LinkReport>(m.value).rttMs), bits);
        EXPECT_EQ(m.encode(), body);
    }
    for (std::uint64_t bits : {0x7FF0000000000001ull, 0xFFF8000000000123ull, 0x7FF0000000000000ull, 0x0000000000000001ull,
                               0x8000000000000000ull, 0xC000000000000000ull}) {
        SCOPED_TRACE(bits);
        const Bytes body = Raw().u8(9).u32(0).u64(bits);
        const M m = M::decode(body);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<M::Ping>(m.value).clientTime), bits);
        EXPECT_EQ(m.encode(), body);
    }
}

// The writer refuses what a reader must reject, so the helper never sends a body that ends the
// session at the peer.
TEST(MessageCodec, WriterRefusesWhatTheReaderRejects) {
    using W = HelperWireError;
    struct Row {
        const char* name;
        M message;
        HelperWireError error;
    };
    std::vector<Row> rows;
    // C3 opens a two-byte sequence, and 28 is not a continuation byte.
    rows.push_back({"text not UTF-8", msg(M::Bye{"\xC3\x28"}), W::invalid("string is not UTF-8")});
    // These three bytes would spell U+D800, a surrogate, which UTF-8 does not allow.
    rows.push_back({"encoded surrogate", msg(M::SmartContext{"\xED\xA0\x80"}), W::invalid("string is not UTF-8")});
    rows.push_back({"serverHello codec 3", msg(M::ServerHello{{6, "", "", 0, 0, 0, 0, HelperVideoCodec(3), ""}}), W::invalid("codec")});
    rows.push_back({"video codec 0", msg(M::Video{{true, HelperVideoCodec(0), 0, 0, 0, 0, 0, {}, {}}}), W::invalid("codec")});
    // 2 * 3 * 4 is 24, so 23 and 25 miss it by one on either side.
    rows.push_back({"cursor pixels short", msg(M::CursorImage{{2, 3, 0, 0, 1, Bytes(23)}}), W::invalid("cursor size")});
    rows.push_back({"cursor pixels long", msg(M::CursorImage{{2, 3, 0, 0, 1, Bytes(25)}}), W::invalid("cursor size")});
    {
        using C = HelperWindowCommand;
        // Restore goes out as 11, yet the value 11 is refused here, so the wire byte is not simply
        // the enumeration's own value.
        rows.push_back({"tile action outside the cases", msg(M::WindowCommand{{C::Tile{WindowTileAction(11)}}}), W::invalid("tile action")});
        rows.push_back({"selection end 2", msg(M::WindowCommand{{C::SelectionSet{HelperSelectionEnd(2), 0, 0}}}), W::invalid("selection end")});
        rows.push_back({"selection end 9 in an adjust", msg(M::WindowCommand{{C::SelectionAdjust{HelperSelectionEnd(9), true, true}}}),
                        W::invalid("selection end")});
        HelperWindowInfo i{"\xE0\x80\x80", 0, 0, std::nullopt, std::nullopt, 1, {}, std::nullopt};
        rows.push_back({"app name not UTF-8", msg(M::WindowInfo{i}), W::invalid("string is not UTF-8")});
    }
    rows.push_back({"mouse button 3", msg(M::Input{{E::MouseButton{HelperMouseButton(3), true, 0, 0}}}), W::invalid("button")});
    {
        // c is changed step by step below. It is made anew before the target and again before the
        // unit is spoiled, so that each of those rows has a single fault.
        auto c = phrasesCommand();
        c.actions.assign(9, SmartAction::copy);
        rows.push_back({"9 actions", msg(M::SmartSelect{c}), W::invalid("smart actions")});
        c.actions.assign(300, SmartAction::copy);
        rows.push_back({"9 actions in a plan", msg(M::SmartPlan{c}), W::invalid("smart actions")});
        c.actions.assign(300, SmartAction::copy);
        // 300 would be 44 in the count byte. The writer refuses long action lists, whereas it cuts
        // long codec lists to 255.
        rows.push_back({"300 actions in a plan", msg(M::SmartPlan{c}), W::invalid("smart actions")});
        c.actions = {SmartAction(9)};
        rows.push_back({"action outside the five", msg(M::SmartSelect{c}), W::invalid("smart action")});
        c = phrasesCommand();
        c.target = SmartTargetKind(7);
        rows.push_back({"target 7", msg(M::SmartSelect{c}), W::invalid("smart target")});
        c = phrasesCommand();
        c.unit = SmartUnit(3);
        rows.push_back({"unit 3", msg(M::SmartPlan{c}), W::invalid("smart unit")});
    }
    rows.push_back({"method 3", msg(M::SmartSelectResult{{SmartSelectResult::Method(3), "", "", {}, {}}}), W::invalid("smart method")});
    {
        // p is reused for three rows. Each step repairs the last fault before it adds the next, so
        // that the expected error can have one cause: the words shrink to 3 before the position is
        // raised, and the position returns to 0 before a text is spoiled.
        SmartPlan p{1, SmartSelectResult::Method::ocr, "screen", "", std::vector<SmartPlanWord>(4001, {"w", {}}), 0, 0};
        rows.push_back({"4001 plan words", msg(M::SmartPlanResult{p}), W::invalid("plan words")});
        p.words.resize(3);
        // 4294967296 needs a 33rd bit; its low 32 bits are 0, so a cast would send a valid but
        // wrong position. Too large is an error, while negative is clamped.
        p.end = std::int64_t(u32max) + 1;
        rows.push_back({"plan position above 32 bits", msg(M::SmartPlanResult{p}), W::invalid("plan range")});
        p.end = 0;
        p.words[1].text = "\xFF";
        rows.push_back({"plan word not UTF-8", msg(M::SmartPlanResult{p}), W::invalid("string is not UTF-8")});
    }
    rows.push_back({"permission action 0", msg(M::PermissionAction{HelperPermissionAction(0)}), W::invalid("permission action")});
    rows.push_back({"permission action 4", msg(M::PermissionAction{HelperPermissionAction(4)}), W::invalid("permission action")});
    // One byte past the limit in one field. Text and bytes have separate checks in the writer, so
    // each has a row.
    rows.push_back({"text over the frame limit", msg(M::Bye{std::string(67'108'865, 'a')}), W::tooLarge(67'108'865)});
    rows.push_back({"bytes over the frame limit", msg(M::PairHello{"", "", Bytes(67'108'865)}), W::tooLarge(67'108'865)});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wireErrorOf([&] { row.message.encode(); }), row.error);
        EXPECT_EQ(wireErrorOf([&] { HelperProtocol::frame(row.message); }), row.error);
    }

    // Within the limits everything goes out: the largest text and the largest plan.
    EXPECT_EQ(msg(M::Bye{std::string(67'108'864, 'a')}).encode().size(), 67'108'869u);
    SmartPlan p{1, SmartSelectResult::Method::ocr, "screen", "", std::vector<SmartPlanWord>(4000, {"w", {}}), 0, 3999};
    EXPECT_EQ(M::decode(msg(M::SmartPlanResult{p}).encode()), msg(M::SmartPlanResult{p}));
}

// Covers the limit on the whole body, which the checks on single fields cannot see. The limit
// counts the type byte but not the four length bytes in front of the body.
TEST(MessageCodec, FrameRefusesABodyNoReaderAccepts) {
    // Every field is within the limit, the body as a whole is not.
    HelperVideoFrame f;
    // The 36 are 1 + 1 + 1 for type, key-frame byte and codec, 4 for a 32-bit number, 16 for two
    // doubles, 8 for two 32-bit sizes, 1 for the empty parameter set count and 4 for the data
    // length.
    f.data = Bytes(67'108'864 - 36, 1); // 36 bytes of type, fields and length prefix
    const M fits = msg(M::Video{f});
    EXPECT_EQ(fits.encode().size(), 67'108'864u);
    const Bytes framed = HelperProtocol::frame(fits);
    EXPECT_EQ(hex(Bytes(framed.begin(), framed.begin() + 4)), "04 00 00 00");

    // One byte more brings the body to 67108865, although the data field itself is still 35 bytes
    // under the limit.
    f.data.push_back(2);
    EXPECT_EQ(wireErrorOf([&] { HelperProtocol::frame(msg(M::Video{f})); }), HelperWireError::tooLarge(67'108'865));

    // The largest body comes through the decoder, and only with its last byte.
    constexpr std::size_t limit = 67'108'864;
    // A bye body is the type, four length bytes and the text, so limit - 5 characters fill it
    // exactly.
    const M largest = msg(M::Bye{std::string(limit - 5, 'x')});
    const Bytes largestFrame = HelperProtocol::frame(largest);
    ASSERT_EQ(largestFrame.size(), limit + 4);
    EXPECT_EQ(Bytes(largestFrame.begin(), largestFrame.begin() + 10), hx("04000000 0c 03fffffb 78"));
    HelperFrameDecoder d;
    d.append(std::span(largestFrame).first(largestFrame.size() - 1));
    EXPECT_EQ(d.next(), std::nullopt);
    d.append(std::span(largestFrame).last(1));
    EXPECT_EQ(d.next(), largest);
    EXPECT_EQ(wireErrorOf([&] { HelperProtocol::frame(msg(M::Bye{std::string(limit - 4, 'x')})); }), HelperWireError::tooLarge(67'108'865));

    // A text of exactly 64 MiB is read: its length field alone decides, not the frame.
    Bytes body = hx("0c 04000000");
    // The body is now 5 + 67108864 bytes, more than frame would accept, so it is decoded directly.
    body.resize(body.size() + limit, 'a');
    EXPECT_EQ(std::get<M::Bye>(M::decode(body).value).reason.size(), limit);
}

// Byte vectors of every message, written out by hand from the layouts (not produced by the codec),
// and the reader's rejections with their exact errors. A second reading of the format, kept apart
// from the codec's own tests so that a shared misreading shows up as a mismatch here.

#include "core/wire/HelperFrameDecoder.hpp"
#include "core/wire/HelperMessage.hpp"
#include "core/model/HelperProtocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace veltrik;
using M = HelperMessage;
using E = HelperInputEvent;
using W = HelperWindowCommand;
using Err = HelperWireError;

namespace {

// "01 0006 0000 0003" -> bytes; spaces and '|' are only for the reader's eye.
Bytes hx(std::string_view s) {
    // Digits are paired across any separator, so "0 6" and "06" give the same byte. Characters
    // that are not hex digits are skipped without complaint, which means a mistyped letter such as
    // 'g' vanishes and shows up only as a shifted or shortened vector.
    Bytes out;
    // hi holds the first digit of a pair, with -1 meaning that none is pending. For "4d", '4' sets
    // hi to 4, then 'd' gives v = 13 and 4 << 4 | 13 = 0x4d is pushed.
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(std::uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // A leftover digit would otherwise be dropped silently and the vector would be wrong. This has
    // to be an EXPECT: the function returns a value, and a fatal ASSERT expands to a bare return
    // that would not compile here.
    EXPECT_EQ(hi, -1) << "odd number of hex digits in " << s;
    return out;
}

// Joins parts in the order given. It is used where a hand-written hex head is followed by computed
// bytes or by a long run such as Bytes(32, 0).
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The limit counts bytes, not digits. Two bodies that differ past the limit but have the same size
// give the same string, so a comparison through toHex proves equality only up to the limit; past
// it, just the total size in the suffix is compared.
std::string toHex(const Bytes& b, std::size_t limit = 80) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size() && i < limit; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    if (b.size() > limit) s += "...(" + std::to_string(b.size()) + " bytes)";
    return s;
}

// Returns the error that decoding raised, or nullopt when the body was accepted, so tables can
// compare the outcome with ==. Exceptions of other types are not caught: they escape to the test
// framework and fail the test instead of passing for a wire error.
std::optional<Err> decodeError(const Bytes& body) {
    try {
        M::decode(body);
    } catch (const Err& e) {
        return e;
    }
    return std::nullopt;
}

// Counterpart of decodeError for the writer: nullopt means that encode() produced a body, which is
// thrown away here.
std::optional<Err> encodeError(const M& m) {
    try {
        m.encode();
    } catch (const Err& e) {
        return e;
    }
    return std::nullopt;
}

Err invalid(const char* text) { return Err::invalid(text); }

Rect rect(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }

// The doubles 1, 2, 3, 4 as big-endian IEEE 754 bits: 3ff0... is 1.0, 4000... is 2.0, 4008... is
// 3.0 and 4010... is 4.0. A rect is x, y, width, height in that order, and four different values
// make a swapped pair visible.
const std::string r1234 = "3ff0000000000000 4000000000000000 4008000000000000 4010000000000000";
const std::string r5678 = "4014000000000000 4018000000000000 401c000000000000 4020000000000000";

// Takes every field the tables vary as a required argument, so each vector states its ordinal and
// bullets even when the message does not carry them.
SmartVoiceCommand command(SmartTargetKind target, std::string start, std::string end, SmartUnit unit,
                          std::string hint, std::vector<SmartAction> actions, std::int64_t ordinal, bool bullets) {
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

// One message with its bytes. When read is empty the round trip must give back written itself; it
// is filled in when the layout loses something, as smartSelect does with ordinal and bullets.
struct Vector {
    const char* name;
    M written;            // the value the writer is given
    Bytes body;           // what it writes
    std::optional<M> read; // what the reader gives back, when not `written`
};

// The shared table behind the byte test and the cut-and-extend test. Each body must be complete
// and exact, because the second test cuts it at every position and also appends to it.
std::vector<Vector> vectors() {
    std::vector<Vector> t;
    // The hex is taken as a view, though several callers pass a temporary string built with +.
    // That holds because hx copies the bytes out before the add call ends; storing h itself in the
    // table would leave it dangling.
    auto add = [&](const char* name, M::Value v, std::string_view h, std::optional<M::Value> read = std::nullopt) {
        std::optional<M> r;
        if (read) r = M{*read};
        t.push_back({name, M{std::move(v)}, hx(h), r});
    };

    // Shows the basic shapes: a type byte, a two-byte integer, a text as a four-byte length plus
    // its bytes, and a one-byte count before the codecs. 1920 is 0x780 and 1080 is 0x438. The
    // codecs are given as hevc then h264 and must be written 02 01, so sorting them would fail.
    add("clientHello", M::ClientHello{{6, "Pad", {HelperVideoCodec::hevc, HelperVideoCodec::h264}, 1920, 1080}},
        "01 0006 00000003 506164 02 02 01 00000780 00000438");
    // The two sizes have different widths on the wire: 1920.0 and 1080.0 are eight-byte doubles,
    // while 1280 (0x500) and 720 (0x2d0) are four-byte integers. The codec byte sits between them
    // and the last text, which the rejection table relies on to test the order of checks.
    add("serverHello",
        M::ServerHello{{6, "Mac", "id1", 1920.0, 1080.0, 1280, 720, HelperVideoCodec::hevc, "screen"}},
        "02 0006 00000003 4d6163 00000003 696431 409e000000000000 4090e00000000000 00000500 000002d0 02"
        " 00000006 73637265656e");
    // Parameter sets have a one-byte count and then a four-byte length for each set, so sets of
    // different sizes (2 bytes and 1 byte) can be told apart. The frame data follows with its own
    // four-byte length.
    add("video",
        M::Video{{true, HelperVideoCodec::h264, 7, 1.5, 2.0, 640, 360, {{0x67, 0x42}, {0x68}}, {1, 2, 3}}},
        "03 01 01 00000007 3ff8000000000000 4000000000000000 00000280 00000168 02 00000002 6742 00000001 68"
        " 00000003 010203");
    // -0.0 and 0.0 compare equal as doubles, so the sign is pinned by the byte comparison, where
    // 80 leads the field. The sequence number ffffffff covers the top of the unsigned range.
    add("video, no parameter sets, negative zero time",
        M::Video{{false, HelperVideoCodec::hevc, 0xFFFFFFFF, -0.0, 0, 0, 0, {}, {}}},
        "03 00 02 ffffffff 8000000000000000 0000000000000000 00000000 00000000 00 00000000");
    {
        Bytes px;
        // The pixel count is tied to the size: 2 x 3 pixels at 4 bytes each is 24, written as
        // 0x18. Rising values 00 to 17 reveal lost or reordered bytes, which a constant fill would
        // hide.
        for (int i = 0; i < 24; ++i) px.push_back(std::uint8_t(i));
        add("cursorImage", M::CursorImage{{2, 3, 1, 1, 2.0f, px}},
            "04 0002 0003 0001 0001 40000000 00000018 000102030405060708090a0b0c0d0e0f1011121314151617");
    }
    add("cursorPosition", M::CursorPosition{10.0, -2.0, true}, "05 4024000000000000 c000000000000000 01");
    add("input mouseMove", M::Input{{E::MouseMove{1.5, 2.0}}}, "06 01 3ff8000000000000 4000000000000000");
    add("input mouseButton", M::Input{{E::MouseButton{HelperMouseButton::right, true, 3.0, 4.0}}},
        "06 02 01 01 4008000000000000 4010000000000000");
    add("input mouseButton middle up", M::Input{{E::MouseButton{HelperMouseButton::middle, false, 0, 0}}},
        "06 02 02 00 0000000000000000 0000000000000000");
    add("input scroll", M::Input{{E::Scroll{-1.0, 2.0, 3.0, 4.0}}},
        "06 03 bff0000000000000 4000000000000000 4008000000000000 4010000000000000");
    // Modifier bits pass through as they are: f9 must be neither masked on writing nor rejected on
    // reading.
    add("input key, undefined modifier bits", M::Input{{E::Key{0x24, false, HelperModifiers(0xF9)}}},
        "06 04 0024 00 f9");
    // The length counts UTF-8 bytes, not characters: the text has five characters, but the
    // accented one takes two bytes (c3 a9), so the field says 6.
    add("input text", M::Input{{E::Text{"h\u00e9llo"}}}, "06 05 00000006 68c3a96c6c6f");
    add("requestKeyframe", M::RequestKeyframe{}, "07");
    add("configure", M::Configure{1920, 1080, 60}, "08 00000780 00000438 3c");
    add("ping", M::Ping{0xDEADBEEF, 1.5}, "09 deadbeef 3ff8000000000000");
    add("pong", M::Pong{7, 1.5, 2.0}, "0a 00000007 3ff8000000000000 4000000000000000");
    add("serverStats", M::ServerStats{30.0f, 8000000, 0.25f}, "0b 41f00000 007a1200 3e800000");
    add("bye", M::Bye{"done"}, "0c 00000004 646f6e65");
    add("bye, empty", M::Bye{""}, "0c 00000000");
    {
        HelperWindowInfo w;
        w.appName = "Notes";
        // A negative pid crosses as four bytes of two's complement, so -5 becomes fffffffb, and
        // the reader has to treat the field as signed.
        w.pid = -5;
        w.windowID = 42;
        w.frame = rect(1, 2, 3, 4);
        w.pixelsPerPoint = 2.0;
        w.windows = {{7, rect(0, 0, 10, 10)}};
        w.focus = HelperFocusInfo{"AXTextField", "", rect(5, 6, 7, 8), true, 9};
        // Each optional part has a presence byte of its own, and an absent part contributes
        // nothing after its 00. Here the frame is 01 plus 32 bytes, the title bar just 00. The
        // window count takes two bytes, and the focus part comes last behind its own 01.
        add("windowInfo, frame, no title bar, focus", M::WindowInfo{w},
            "0d 00000005 4e6f746573 fffffffb 0000002a 01 " + r1234 +
                " 00 4000000000000000 0001 00000007 0000000000000000 0000000000000000 4024000000000000"
                " 4024000000000000 01 0000000b 4158546578744669656c64 00000000 " +
                r5678 + " 01 00000009");
        // The mirror case: frame and focus absent, title bar present. Fields left unset here, such
        // as the name and the window id, must default to empty and zero for the bytes to match.
        HelperWindowInfo n;
        n.pid = 1;
        n.titleBar = rect(0, 0, 100, 20);
        n.pixelsPerPoint = 1.0;
        add("windowInfo, no frame, title bar, no focus", M::WindowInfo{n},
            "0d 00000000 00000001 00000000 00 01 0000000000000000 0000000000000000 4059000000000000"
            " 4034000000000000 3ff0000000000000 0000 00");
    }
    // Tile actions are numbered from 1, so fill is 01, center is 0a (10) and restore is 0b (11).
    add("windowCommand tile fill", M::WindowCommand{{W::Tile{WindowTileAction::fill}}}, "0e 01 01");
    add("windowCommand tile center", M::WindowCommand{{W::Tile{WindowTileAction::center}}}, "0e 01 0a");
    add("windowCommand tile restore", M::WindowCommand{{W::Tile{WindowTileAction::restore}}}, "0e 01 0b");
    add("windowCommand moveBegin", M::WindowCommand{{W::MoveBegin{}}}, "0e 02");
    add("windowCommand moveTo", M::WindowCommand{{W::MoveTo{1.5, -2.0}}}, "0e 03 3ff8000000000000 c000000000000000");
    add("windowCommand moveEnd", M::WindowCommand{{W::MoveEnd{}}}, "0e 04");
    add("windowCommand sizeBegin", M::WindowCommand{{W::SizeBegin{}}}, "0e 05");
    add("windowCommand sizeTo", M::WindowCommand{{W::SizeTo{3.0, 4.0}}}, "0e 06 4008000000000000 4010000000000000");
    add("windowCommand sizeEnd", M::WindowCommand{{W::SizeEnd{}}}, "0e 07");
    add("windowCommand transformTo", M::WindowCommand{{W::TransformTo{1, 2, 3, 4}}}, "0e 08 " + r1234);
    add("windowCommand missionControl", M::WindowCommand{{W::MissionControl{}}}, "0e 09");
    add("windowCommand selectionQuery", M::WindowCommand{{W::SelectionQuery{}}}, "0e 0a");
    add("windowCommand selectionSet", M::WindowCommand{{W::SelectionSet{HelperSelectionEnd::end, 1.5, 2.0}}},
        "0e 0b 01 3ff8000000000000 4000000000000000");
    add("windowCommand selectionAdjust",
        M::WindowCommand{{W::SelectionAdjust{HelperSelectionEnd::start, true, false}}}, "0e 0c 00 01 00");
    add("linkReport", M::LinkReport{12.5f, true}, "0f 41480000 01");
    add("helperAddresses", M::HelperAddresses{"100.64.0.1", "mac.ts.net"},
        "10 0000000a 3130302e36342e302e31 0000000a 6d61632e74732e6e6574");
    add("helperAddresses, empty", M::HelperAddresses{"", ""}, "10 00000000 00000000");
    add("selectionInfo", M::SelectionInfo{{true, 3, 5, rect(1, 2, 3, 4), rect(5, 6, 7, 8)}},
        "11 01 00000003 00000005 " + r1234 + " " + r5678);
    add("pairHello", M::PairHello{"c1", "Pad", Bytes(32, 0xAB)},
        "14 00000002 6331 00000003 506164 00000020"
        " abababababababababababababababababababababababababababababababab");
    // Two byte fields of different lengths, 32 (0x20) and 48 (0x30), with different fill values,
    // so swapping them or reading one length for both would show.
    add("pairWelcome", M::PairWelcome{"h1", "Mac", Bytes(32, 0x01), Bytes(48, 0x02)},
        "15 00000002 6831 00000003 4d6163 00000020"
        " 0101010101010101010101010101010101010101010101010101010101010101 00000030"
        " 020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202020202");
    add("pairFailed", M::PairFailed{"Wrong code"}, "16 0000000a 57726f6e6720636f6465");
    // The command handed to the writer has ordinal 3 and bullets true, but this layout ends after
    // the actions. The reader therefore returns 0 and false, which is why a separate read value is
    // given. Actions travel as lower-case names with a length rather than as codes: 636f7079 is
    // "copy".
    add("smartSelect, ordinal and bullets not carried",
        M::SmartSelect{command(SmartTargetKind::phrases, "hello", "world", SmartUnit::sentence, "Notes",
                               {SmartAction::copy, SmartAction::delete_}, 3, true)},
        "1e 01 00000005 68656c6c6f 00000005 776f726c64 01 00000005 4e6f746573 02 00000004 636f7079"
        " 00000006 64656c657465",
        M::SmartSelect{command(SmartTargetKind::phrases, "hello", "world", SmartUnit::sentence, "Notes",
                               {SmartAction::copy, SmartAction::delete_}, 0, false)});
    add("smartSelect, every action",
        M::SmartSelect{command(SmartTargetKind::all, "", "", SmartUnit::range, "",
                               {SmartAction::copy, SmartAction::cut, SmartAction::paste, SmartAction::delete_,
                                SmartAction::undo},
                               0, false)},
        "1e 04 00000000 00000000 00 00000000 05 00000004 636f7079 00000003 637574 00000005 7061737465"
        " 00000006 64656c657465 00000004 756e646f");
    add("smartSelectResult", M::SmartSelectResult{{SmartSelectResult::Method::ocr, "screen", "found", {1, 2}, {3, 4}}},
        "1f 02 00000006 73637265656e 00000005 666f756e64 " + r1234);
    add("setBigUI", M::SetBigUI{2}, "20 02");
    add("bigUIStatus", M::BigUIStatus{1, "ok"}, "21 01 00000002 6f6b");
    add("smartContext", M::SmartContext{"Notes"}, "22 00000005 4e6f746573");
    add("smartContextResult", M::SmartContextResult{"Notes", "abc"}, "23 00000005 4e6f746573 00000003 616263");
    // smartPlan starts with the same fields as smartSelect and then adds a four-byte signed
    // ordinal and a bullets byte. -1 is written as ffffffff, and the 00 before it is the empty
    // action count.
    add("smartPlan, ordinal -1",
        M::SmartPlan{command(SmartTargetKind::nth, "", "", SmartUnit::paragraph, "", {}, -1, true)},
        "24 06 00000000 00000000 02 00000000 00 ffffffff 01");
    add("smartPlan, atPointer with an action",
        M::SmartPlan{command(SmartTargetKind::atPointer, "", "", SmartUnit::sentence, "Mail", {SmartAction::undo}, 2,
                             false)},
        "24 05 00000000 00000000 01 00000004 4d61696c 01 00000004 756e646f 00000002 00");
    // The word count takes four bytes here, unlike the one-byte action count and the two-byte
    // window count. Each word is a text followed by its rect, and the two positions come after the
    // whole list.
    add("smartPlanResult",
        M::SmartPlanResult{{5, SmartSelectResult::Method::accessibility, "Notes", "",
                            {{"a", rect(1, 2, 3, 4)}, {"b", rect(5, 6, 7, 8)}}, 0, 1}},
        "25 00000005 01 00000005 4e6f746573 00000000 00000002 00000001 61 " + r1234 + " 00000001 62 " + r5678 +
            " 00000000 00000001");
    add("smartPlanResult, nothing found",
        M::SmartPlanResult{{0xFFFFFFFF, SmartSelectResult::Method::none, "", "No text", {}, 0, 0}},
        "25 ffffffff 00 00000000 00000007 4e6f2074657874 00000000 00000000 00000000");
    add("smartCommit", M::SmartCommit{1, 2, 3}, "26 00000001 00000002 00000003");
    // The four flags are packed into one byte with the first in the lowest bit. allGranted() gives
    // 03, so it sets the first two flags and leaves the other two clear; all four together give
    // 0f, and the last alone gives 08.
    add("permissionState allGranted", M::PermissionState{HelperPermissionState::allGranted()}, "27 03");
    add("permissionState all four", M::PermissionState{{true, true, true, true}}, "27 0f");
    add("permissionState none", M::PermissionState{{false, false, false, false}}, "27 00");
    add("permissionState relaunch", M::PermissionState{{false, false, false, true}}, "27 08");
    add("permissionAction openScreenRecording", M::PermissionAction{HelperPermissionAction::openScreenRecording},
        "28 01");
    add("permissionAction openAccessibility", M::PermissionAction{HelperPermissionAction::openAccessibility}, "28 02");
    add("permissionAction relaunch", M::PermissionAction{HelperPermissionAction::relaunch}, "28 03");
    return t;
}

TEST(WireConformance, EveryMessageHasItsBytes) {
    std::vector<std::uint8_t> typesSeen;
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        Bytes written;
        // A throw ends the test at this point, because the later checks would compare against an
        // empty body.
        ASSERT_NO_THROW(written = v.written.encode());
        // Comparing as hex makes a mismatch readable in the test output. The limit of 1000 is
        // larger than every body in the table, so nothing is cut off.
        EXPECT_EQ(toHex(written, 1000), toHex(v.body, 1000));
        EXPECT_EQ(v.written.typeCode(), v.body.at(0));
        M read;
        ASSERT_NO_THROW(read = M::decode(v.body));
        // The comparison is with the separate read value if the vector has one, and otherwise with
        // the value that was written.
        EXPECT_TRUE(read == v.read.value_or(v.written));
        EXPECT_EQ(read.typeCode(), v.body.at(0));
        typesSeen.push_back(v.body[0]);
    }
    // All 31 cases are among the vectors.
    std::sort(typesSeen.begin(), typesSeen.end());
    // unique removes only neighbouring duplicates, so the sort above has to come first. Types with
    // several vectors, such as 0e, then count once.
    typesSeen.erase(std::unique(typesSeen.begin(), typesSeen.end()), typesSeen.end());
    // The codes run 01 to 11, 14 to 16 and 1e to 28, which is 17 + 3 + 11 = 31. A vector for a new
    // type makes this fail until its byte is added here, and TypeTable keeps a list of its own
    // that needs the same byte.
    EXPECT_EQ(typesSeen, hx("01020304050607 08090a0b0c0d0e0f1011 141516 1e1f202122232425262728"));
}

TEST(WireConformance, EveryEnumerationCaseHasItsByte) {
    // Each case against the byte the layouts give it, both ways.
    struct Case {
        M message;
        Bytes body;
    };
    std::vector<Case> t;
    // The position in each array below determines the expected byte, so the order of entries is
    // part of the test. Entries must not be sorted or regrouped.
    const WindowTileAction tiles[] = {WindowTileAction::fill,           WindowTileAction::left,
                                      WindowTileAction::right,          WindowTileAction::top,
                                      WindowTileAction::bottom,         WindowTileAction::leftThird,
                                      WindowTileAction::rightThird,     WindowTileAction::leftTwoThirdsTop,
                                      WindowTileAction::rightTwoThirdsTop, WindowTileAction::center,
                                      WindowTileAction::restore};
    // Tile bytes start at 1, hence i + 1: center at index 9 gives 10. The other enumerations in
    // this test start at 0 and use the index directly.
    for (int i = 0; i < 11; ++i) t.push_back({M{M::WindowCommand{{W::Tile{tiles[i]}}}}, Bytes{14, 1, std::uint8_t(i + 1)}});
    const SmartTargetKind targets[] = {SmartTargetKind::current,      SmartTargetKind::phrases,
                                       SmartTargetKind::lastSentence, SmartTargetKind::lastParagraph,
                                       SmartTargetKind::all,          SmartTargetKind::atPointer,
                                       SmartTargetKind::nth};
    const SmartUnit units[] = {SmartUnit::range, SmartUnit::sentence, SmartUnit::paragraph};
    // i % 3 runs through the units alongside the targets, so seven messages cover both
    // enumerations. For i = 5 the target byte is 5 and the unit byte is 2 (paragraph). The zeros
    // are two empty phrases, then an empty hint and an action count of 0.
    for (int i = 0; i < 7; ++i)
        t.push_back({M{M::SmartSelect{command(targets[i], "", "", units[i % 3], "", {}, 0, false)}},
                     cat({Bytes{30, std::uint8_t(i)}, hx("00000000 00000000"), Bytes{std::uint8_t(i % 3)},
                          hx("00000000 00")})});
    const SmartSelectResult::Method methods[] = {SmartSelectResult::Method::none,
                                                 SmartSelectResult::Method::accessibility,
                                                 SmartSelectResult::Method::ocr};
    // 31 is the type byte 1f. The two empty texts take eight bytes, and the 32 zero bytes are the
    // four doubles of the position and size.
    for (int i = 0; i < 3; ++i)
        t.push_back({M{M::SmartSelectResult{{methods[i], "", "", {}, {}}}},
                     cat({Bytes{31, std::uint8_t(i)}, hx("00000000 00000000"), Bytes(32, 0)})});
    const HelperMouseButton buttons[] = {HelperMouseButton::left, HelperMouseButton::right, HelperMouseButton::middle};
    for (int i = 0; i < 3; ++i)
        t.push_back({M{M::Input{{E::MouseButton{buttons[i], false, 0, 0}}}},
                     cat({Bytes{6, 2, std::uint8_t(i), 0}, Bytes(16, 0)})});
    t.push_back({M{M::WindowCommand{{W::SelectionAdjust{HelperSelectionEnd::start, false, true}}}}, hx("0e 0c 00 00 01")});
    t.push_back({M{M::WindowCommand{{W::SelectionAdjust{HelperSelectionEnd::end, false, false}}}}, hx("0e 0c 01 00 00")});
    // Together with the 08 vector in the main table, these give each permission flag alone, so two
    // flags with swapped bits cannot cancel out.
    t.push_back({M{M::PermissionState{{true, false, false, false}}}, hx("27 01")});
    t.push_back({M{M::PermissionState{{false, true, false, false}}}, hx("27 02")});
    t.push_back({M{M::PermissionState{{false, false, true, false}}}, hx("27 04")});
    for (std::size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(toHex(t[i].body));
        EXPECT_EQ(t[i].message.encode(), t[i].body);
        EXPECT_TRUE(M::decode(t[i].body) == t[i].message);
    }
}

// Holds because lengths are checked before content: a text cut in the middle of a character must
// report truncation, not bad UTF-8, and a cursor image short of pixels must not report its size. A
// message with an optional tail that could simply be left out would break this property.
TEST(WireConformance, EveryCutBodyIsTruncatedAndEveryExtraByteIsTrailing) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.name);
        // n starts at 0, so the empty body is included; for requestKeyframe, whose whole body is
        // one byte, that is the single cut. n stops before the full size, since the full body is
        // valid.
        for (std::size_t n = 0; n < v.body.size(); ++n) {
            Bytes cut(v.body.begin(), v.body.begin() + std::ptrdiff_t(n));
            EXPECT_EQ(decodeError(cut), Err::truncated()) << "cut to " << n << " bytes";
        }
        // Three values are tried because an extra byte must be refused whatever it holds,
        // including 00, which could be mistaken for padding or an absent optional part.
        for (std::uint8_t extra : {0x00, 0x01, 0xFF}) {
            Bytes longer = v.body;
            longer.push_back(extra);
            EXPECT_EQ(decodeError(longer), invalid("trailing bytes"));
        }
    }
}

TEST(WireConformance, TypeTable) {
    // The bytes that name a message, and the case each decodes to (by its type code).
    const Bytes named = hx("01020304050607 08090a0b0c0d0e0f1011 141516 1e1f202122232425262728");
    // The counter is an int on purpose: a std::uint8_t would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        bool isNamed = std::find(named.begin(), named.end(), std::uint8_t(b)) != named.end();
        auto e = decodeError(Bytes{std::uint8_t(b)});
        if (isNamed) {
            // A lone type byte: the fields are missing (requestKeyframe has none).
            if (b == 7) EXPECT_FALSE(e.has_value());
            else EXPECT_EQ(e, Err::truncated()) << b;
        } else {
            EXPECT_EQ(e, Err::unknownType(std::uint8_t(b))) << b;
            // Unknown at once, whatever follows.
            EXPECT_EQ(decodeError(Bytes{std::uint8_t(b), 0, 0, 0, 0}), Err::unknownType(std::uint8_t(b))) << b;
        }
    }
    // With no type byte there is nothing to call unknown, so the empty body counts as truncated.
    EXPECT_EQ(decodeError(Bytes{}), Err::truncated());
}

// A body with the value it must decode to. The check runs in the reading direction alone, since
// many of these bodies would be written back differently, for example a bool byte of 7 as 01.
struct Accept {
    const char* name;
    Bytes body;
    M expected;
};

std::vector<Accept> acceptTable() {
    std::vector<Accept> t;
    auto add = [&](const char* name, const Bytes& body, M::Value v) { t.push_back({name, body, M{std::move(v)}}); };

    // The offered codes are 03 02 00 01. Unknown codes in this list are dropped without an error
    // and the known ones keep their order, giving hevc then h264. A single unknown codec in
    // serverHello or video is an error instead.
    add("clientHello keeps codecs 1 and 2 in order, skips the rest",
        hx("01 0006 00000000 04 03020001 00000000 00000000"),
        M::ClientHello{{6, "", {HelperVideoCodec::hevc, HelperVideoCodec::h264}, 0, 0}});
    add("clientHello of unknown codecs only", hx("01 0000 00000000 03 00ff03 00000001 00000002"),
        M::ClientHello{{0, "", {}, 1, 2}});
    add("clientHello repeats a codec", hx("01 0001 00000000 03 010101 00000000 00000000"),
        M::ClientHello{{1, "", {HelperVideoCodec::h264, HelperVideoCodec::h264, HelperVideoCodec::h264}, 0, 0}});
    // The key-frame byte is judged by its lowest bit alone: 02 has it clear and reads false, 03
    // and ff have it set and read true. This differs from the plain bool bytes further down, where
    // 02 reads true.
    add("video key-frame byte 2 reads false", hx("03 02 01 00000000 0000000000000000 0000000000000000 00000000 00000000 00 00000000"),
        M::Video{{false, HelperVideoCodec::h264, 0, 0, 0, 0, 0, {}, {}}});
    add("video key-frame byte 3 reads true", hx("03 03 01 00000000 0000000000000000 0000000000000000 00000000 00000000 00 00000000"),
        M::Video{{true, HelperVideoCodec::h264, 0, 0, 0, 0, 0, {}, {}}});
    add("video key-frame byte ff reads true", hx("03 ff 02 00000000 0000000000000000 0000000000000000 00000000 00000000 00 00000000"),
        M::Video{{true, HelperVideoCodec::hevc, 0, 0, 0, 0, 0, {}, {}}});
    // Ordinary bool bytes read as true for any non-zero value. 80 is tried as well as 02 so that a
    // test of the low bit, or of a positive signed value, would fail.
    add("cursorPosition visible byte 2", hx("05 0000000000000000 0000000000000000 02"), M::CursorPosition{0, 0, true});
    add("cursorPosition visible byte 80", hx("05 0000000000000000 0000000000000000 80"), M::CursorPosition{0, 0, true});
    add("cursorPosition visible byte 0", hx("05 0000000000000000 0000000000000000 00"), M::CursorPosition{0, 0, false});
    // Zero width makes the expected size 0 x 5 x 4 = 0, so an empty pixel field is consistent and
    // accepted.
    add("cursorImage of no pixels", hx("04 0000 0005 0000 0000 3f800000 00000000"),
        M::CursorImage{{0, 5, 0, 0, 1.0f, {}}});
    add("mouseButton isDown byte 7", hx("06 02 00 07 0000000000000000 0000000000000000"),
        M::Input{{E::MouseButton{HelperMouseButton::left, true, 0, 0}}});
    add("key isDown byte fe, all modifier bits", hx("06 04 ffff fe ff"),
        M::Input{{E::Key{0xFFFF, true, HelperModifiers(0xFF)}}});
    // The explicit length of 6 is needed: built from the bare literal, the string would stop at
    // the NUL after one character. The six bytes are 'a', the NUL and one four-byte character.
    add("text with a NUL and a four-byte character", hx("06 05 00000006 6100f09f9880"),
        M::Input{{E::Text{std::string("a\0\xF0\x9F\x98\x80", 6)}}});
    add("text with noncharacter U+FFFF and U+10FFFF", hx("0c 00000007 efbfbf f48fbfbf"),
        M::Bye{"\xEF\xBF\xBF\xF4\x8F\xBF\xBF"});
    add("linkReport remote byte 2", hx("0f 00000000 02"), M::LinkReport{0.0f, true});
    // 128 hex digits are 64 bytes, which is two rects of four doubles each.
    add("selectionInfo supported byte ff", hx("11 ff 00000000 00000000" + std::string(128, '0')),
        M::SelectionInfo{{true, 0, 0, {}, {}}});
    add("selectionAdjust bools 2 and 3", hx("0e 0c 01 02 03"),
        M::WindowCommand{{W::SelectionAdjust{HelperSelectionEnd::end, true, true}}});
    {
        HelperWindowInfo w;
        // Signed and unsigned fields sit side by side at their extremes: 80000000 must read as the
        // smallest pid, while ffffffff in the window id stays a large positive number.
        w.pid = std::numeric_limits<std::int32_t>::min();
        w.windowID = 0xFFFFFFFF;
        w.frame = rect(1, 2, 3, 4);
        w.titleBar = rect(5, 6, 7, 8);
        w.pixelsPerPoint = 0.5;
        w.focus = HelperFocusInfo{"", "", {}, true, 0xFFFFFFFF};
        add("windowInfo presence bytes 2 and ff, isTextInput byte 9, pid sign-extended",
            hx("0d 00000000 80000000 ffffffff 02 " + r1234 + " ff " + r5678 + " 3fe0000000000000 0000 ff 00000000 00000000" +
               std::string(64, '0') + " 09 ffffffff"),
            M::WindowInfo{w});
    }
    // Eight is the largest action count the reader takes; nine is in the rejection table. Repeated
    // actions are kept, not merged.
    add("smartSelect with eight actions",
        hx("1e 00 00000000 00000000 00 00000000 08" + std::string(" 00000004 756e646f") + " 00000004 756e646f" +
           " 00000004 756e646f" + " 00000004 756e646f" + " 00000004 756e646f" + " 00000004 756e646f" +
           " 00000004 756e646f" + " 00000004 756e646f"),
        M::SmartSelect{command(SmartTargetKind::current, "", "", SmartUnit::range, "", std::vector(8, SmartAction::undo),
                               0, false)});
    add("smartSelect target 6 unit 2", hx("1e 06 00000000 00000000 02 00000000 00"),
        M::SmartSelect{command(SmartTargetKind::nth, "", "", SmartUnit::paragraph, "", {}, 0, false)});
    // The ordinal is widened from 32 to 64 bits with its sign, so 80000000 becomes -2147483648.
    // Zero extension would give 2147483648, which is the correct reading for the plan result
    // positions below.
    add("smartPlan ordinal 80000000 sign-extends, bullets byte 5",
        hx("24 00 00000000 00000000 00 00000000 00 80000000 05"),
        M::SmartPlan{command(SmartTargetKind::current, "", "", SmartUnit::range, "", {}, -2147483648LL, true)});
    add("smartPlan ordinal 7fffffff", hx("24 00 00000000 00000000 00 00000000 00 7fffffff 00"),
        M::SmartPlan{command(SmartTargetKind::current, "", "", SmartUnit::range, "", {}, 2147483647LL, false)});
    // Positions are unsigned on the wire: ffffffff is 4294967295 and 80000000 is 2147483648. The
    // end lies before the start here, and the reader accepts that.
    add("smartPlanResult start and end widen without sign",
        hx("25 00000001 02 00000000 00000000 00000000 ffffffff 80000000"),
        M::SmartPlanResult{{1, SmartSelectResult::Method::ocr, "", "", {}, 4294967295LL, 2147483648LL}});
    // Only the low four bits count. f5 ends in 0101, so the first and third flags are set, and the
    // high four bits are ignored.
    add("permissionState f5", hx("27 f5"), M::PermissionState{{true, false, true, false}});
    add("permissionState f0", hx("27 f0"), M::PermissionState{{false, false, false, false}});
    add("permissionState 0a", hx("27 0a"), M::PermissionState{{false, true, false, true}});
    {
        // A window count of 2000, beyond the writer's cap, is read in full.
        Bytes b = hx("0d 00000000 00000000 00000000 00 00 3ff0000000000000 07d0");
        HelperWindowInfo w;
        for (std::uint32_t i = 0; i < 2000; ++i) {
            Bytes e = hx("00000000" + std::string(64, '0'));
            // Writes the id big-endian into the first four of the 36 bytes of an entry; the other
            // 32 are an empty rect. The last id, 1999, becomes 00 00 07 cf. Distinct ids show that
            // entries are neither lost nor reordered.
            e[0] = std::uint8_t(i >> 24), e[1] = std::uint8_t(i >> 16), e[2] = std::uint8_t(i >> 8), e[3] = std::uint8_t(i);
            b.insert(b.end(), e.begin(), e.end());
            w.windows.push_back({i, {}});
        }
        // The presence byte of the absent focus part, which follows the list. Without it the body
        // would be truncated.
        b.push_back(0);
        add("windowInfo with 2000 summaries", b, M::WindowInfo{w});
    }
    {
        Bytes b = hx("25 00000002 01 00000000 00000000 00000fa0");
        SmartPlan p{2, SmartSelectResult::Method::accessibility, "", "", {}, 3999, 0};
        for (int i = 0; i < 4000; ++i) {
            // Each word takes 37 bytes: a length of 1, the letter, and the 32 zero bytes of an
            // empty rect. The count 0fa0 in the head is 4000, the largest the reader takes.
            b.insert(b.end(), {0, 0, 0, 1, 'w'});
            b.insert(b.end(), 32, 0);
            p.words.push_back({"w", {}});
        }
        Bytes tail = hx("00000f9f 00000000");
        b.insert(b.end(), tail.begin(), tail.end());
        add("smartPlanResult with 4000 words", b, M::SmartPlanResult{p});
    }
    return t;
}

TEST(WireConformance, ReaderAcceptsWhatTheWriterNeverProduces) {
    for (const auto& a : acceptTable()) {
        SCOPED_TRACE(a.name);
        M read;
        ASSERT_NO_THROW(read = M::decode(a.body)) << toHex(a.body);
        EXPECT_TRUE(read == a.expected);
    }
}

// A body with the exact error it must raise. Where a body has several faults, or a fault and a
// missing tail, the expected error also fixes the order of the reader's checks.
struct Reject {
    const char* name;
    Bytes body;
    Err error;
};

std::vector<Reject> rejectTable() {
    const std::string zeros8 = "0000000000000000";
    const std::string rect0 = std::string(64, '0');
    std::vector<Reject> t;
    auto add = [&](const char* name, const Bytes& body, Err e) { t.push_back({name, body, std::move(e)}); };

    // Text and bytes lengths: the limit is checked before the bytes are looked for.
    add("text length 64 MiB + 1", hx("0c 04000001"), Err::tooLarge(67108865));
    // The length is unsigned and is reported in full as 4294967295. Read as signed it would be -1
    // and could slip past an upper limit.
    add("text length ffffffff", hx("0c ffffffff"), Err::tooLarge(4294967295LL));
    // The limit is inclusive: 04000000 passes the length check, and the error then comes from the
    // missing bytes.
    add("text length exactly 64 MiB, no bytes", hx("0c 04000000"), Err::truncated());
    add("text length 10 with 9 bytes", hx("0c 0000000a 616161616161616161"), Err::truncated());
    add("text length cut short", hx("0c 000000"), Err::truncated());
    // The limit applies to byte fields as well as texts. The two zero lengths are the empty texts
    // in front of the field.
    add("bytes length 64 MiB + 1", hx("14 00000000 00000000 04000001"), Err::tooLarge(67108865));
    add("second bytes length 64 MiB + 1", hx("15 00000000 00000000 00000000 04000001"), Err::tooLarge(67108865));
    add("parameter set length 64 MiB + 1",
        hx("03 01 01 00000000 " + zeros8 + zeros8 + " 00000000 00000000 01 04000001"), Err::tooLarge(67108865));
    add("video data length 64 MiB + 1", hx("03 01 01 00000000 " + zeros8 + zeros8 + " 00000000 00000000 00 04000001"),
        Err::tooLarge(67108865));
    add("cursor rgba length 64 MiB + 1", hx("04 0001 0001 0000 0000 3f800000 04000001"), Err::tooLarge(67108865));

    // UTF-8.
    add("utf8 c3 28", hx("0c 00000002 c328"), invalid("string is not UTF-8"));
    add("utf8 lone continuation", hx("0c 00000001 80"), invalid("string is not UTF-8"));
    // Overlong forms spend more bytes than a character needs: c0 80 for U+0000, c1 bf for U+007F.
    // Accepting them would give one character several encodings, so they must be refused although
    // the bit pattern is well formed.
    add("utf8 overlong NUL c0 80", hx("0c 00000002 c080"), invalid("string is not UTF-8"));
    add("utf8 overlong c1 bf", hx("0c 00000002 c1bf"), invalid("string is not UTF-8"));
    add("utf8 overlong three bytes", hx("0c 00000003 e08080"), invalid("string is not UTF-8"));
    // These four bytes would spell U+FFFF, which is accepted in its proper three-byte form efbfbf
    // in the accept table. The length of the encoding is what makes this one invalid.
    add("utf8 overlong four bytes", hx("0c 00000004 f08fbfbf"), invalid("string is not UTF-8"));
    add("utf8 surrogate d800", hx("0c 00000003 eda080"), invalid("string is not UTF-8"));
    add("utf8 surrogate dfff", hx("0c 00000003 edbfbf"), invalid("string is not UTF-8"));
    // f4 90 80 80 would be U+110000, one past the last code point. The accept table holds the
    // neighbour f4 8f bf bf, so the two together fix the boundary.
    add("utf8 above 10ffff", hx("0c 00000004 f4908080"), invalid("string is not UTF-8"));
    add("utf8 lead f5", hx("0c 00000004 f5808080"), invalid("string is not UTF-8"));
    add("utf8 byte ff", hx("0c 00000001 ff"), invalid("string is not UTF-8"));
    // The length field says 2 and two bytes are there, so this is not truncation of the body. The
    // character inside is incomplete, and that makes it a UTF-8 error.
    add("utf8 sequence cut at the end", hx("0c 00000002 e282"), invalid("string is not UTF-8"));
    add("utf8 sequence cut by ascii", hx("0c 00000003 e28261"), invalid("string is not UTF-8"));
    // Action names go through the same text check before they are looked up, so the error is about
    // UTF-8 and not about an unknown action.
    add("utf8 in an action name", hx("1e 00 00000000 00000000 00 00000000 01 00000001 ff"),
        invalid("string is not UTF-8"));
    add("utf8 in the second text of a message", hx("10 00000000 00000001 c0"), invalid("string is not UTF-8"));

    // Codecs.
    add("serverHello codec 0", hx("02 0006 00000000 00000000 " + zeros8 + zeros8 + " 00000000 00000000 00 00000000"),
        invalid("codec"));
    add("serverHello codec 3", hx("02 0006 00000000 00000000 " + zeros8 + zeros8 + " 00000000 00000000 03 00000000"),
        invalid("codec"));
    // The body stops right after the bad codec, with the last text missing. A reader that
    // collected all fields before checking would report truncation, so the expected error shows
    // that the codec is checked as soon as it is read. The entries marked "checked at once" work
    // the same way.
    add("serverHello codec checked before capture is read",
        hx("02 0006 00000000 00000000 " + zeros8 + zeros8 + " 00000000 00000000 ff"), invalid("codec"));
    add("video codec 0", hx("03 01 00 00000000 " + zeros8 + zeros8 + " 00000000 00000000 00 00000000"),
        invalid("codec"));
    add("video codec 3, checked at once", hx("03 01 03"), invalid("codec"));

    // Cursor image size.
    add("cursor 2x3 with 23 bytes", cat({hx("04 0002 0003 0000 0000 3f800000 00000017"), Bytes(23, 0)}),
        invalid("cursor size"));
    add("cursor 2x3 with 25 bytes", cat({hx("04 0002 0003 0000 0000 3f800000 00000019"), Bytes(25, 0)}),
        invalid("cursor size"));
    // The declared length 24 fits the size 2 x 3 x 4, but one byte is missing. The missing byte
    // must be reported first, since the size is compared once the pixels are in.
    add("cursor 2x3 with rgba cut short", cat({hx("04 0002 0003 0000 0000 3f800000 00000018"), Bytes(23, 0)}),
        Err::truncated());
    // 32768 x 32768 x 4 is exactly 2^32. In 32-bit arithmetic the product would wrap to 0 and
    // match the empty pixel field, so this passes only if the size is computed in a wider type.
    add("cursor 32768x32768 (2^32 bytes) with no pixels", hx("04 8000 8000 0000 0000 3f800000 00000000"),
        invalid("cursor size"));
    add("cursor ffffxffff with no pixels", hx("04 ffff ffff 0000 0000 3f800000 00000000"), invalid("cursor size"));
    // One stray byte follows a wrong pixel length. Getting the size error shows that it is raised
    // before the check for trailing bytes.
    add("cursor size checked after all fields", hx("04 0001 0001 0000 0000 3f800000 00000000 00"),
        invalid("cursor size"));

    // Input.
    add("input sub-type 9", hx("06 09"), invalid("input type 9"));
    add("input sub-type 0", hx("06 00"), invalid("input type 0"));
    add("input sub-type 6", hx("06 06 00000000"), invalid("input type 6"));
    // The error text gives the sub-type in unsigned decimal: c8 must appear as 200, not as a
    // negative number or a character.
    add("input sub-type 200", hx("06 c8"), invalid("input type 200"));
    add("input sub-type 255", hx("06 ff"), invalid("input type 255"));
    add("input without sub-type", hx("06"), Err::truncated());
    add("mouseButton button 3", hx("06 02 03 01 " + zeros8 + zeros8), invalid("button"));
    add("mouseButton button ff, checked at once", hx("06 02 ff"), invalid("button"));

    // Window commands.
    add("tile 12", hx("0e 01 0c"), invalid("tile action"));
    add("tile 0", hx("0e 01 00"), invalid("tile action"));
    add("tile ff", hx("0e 01 ff"), invalid("tile action"));
    add("selectionSet end 2", hx("0e 0b 02 " + zeros8 + zeros8), invalid("selection end"));
    add("selectionSet end 2, checked at once", hx("0e 0b 02"), invalid("selection end"));
    add("selectionAdjust end 2", hx("0e 0c 02 00 00"), invalid("selection end"));
    add("selectionAdjust end ff", hx("0e 0c ff"), invalid("selection end"));
    // Window commands are numbered 1 to 12, so 0 and 13 are the nearest values outside the range
    // on each side.
    add("window command 0", hx("0e 00"), invalid("window command 0"));
    add("window command 13", hx("0e 0d"), invalid("window command 13"));
    add("window command 255", hx("0e ff"), invalid("window command 255"));
    add("window command without sub-type", hx("0e"), Err::truncated());
    add("moveBegin with a field", hx("0e 02 00"), invalid("trailing bytes"));

    // Smart commands.
    add("smartSelect target 7", hx("1e 07 00000000 00000000 00 00000000 00"), invalid("smart target"));
    add("smartSelect target ff, checked at once", hx("1e ff"), invalid("smart target"));
    add("smartSelect unit 3", hx("1e 01 00000000 00000000 03 00000000 00"), invalid("smart unit"));
    add("smartSelect unit 3, checked before the hint", hx("1e 01 00000000 00000000 03"), invalid("smart unit"));
    // Nothing follows the count of 9. Reporting the count rather than truncation shows that the
    // limit is applied before the first name is read.
    add("smartSelect 9 actions, before any is read", hx("1e 00 00000000 00000000 00 00000000 09"),
        invalid("smart actions"));
    add("smartSelect 255 actions", hx("1e 00 00000000 00000000 00 00000000 ff"), invalid("smart actions"));
    add("smartSelect action Copy", hx("1e 00 00000000 00000000 00 00000000 01 00000004 436f7079"),
        invalid("smart action"));
    add("smartSelect action remove", hx("1e 00 00000000 00000000 00 00000000 01 00000006 72656d6f7665"),
        invalid("smart action"));
    add("smartSelect empty action", hx("1e 00 00000000 00000000 00 00000000 01 00000000"), invalid("smart action"));
    // The name is "copy" plus a NUL, five bytes in all. A comparison that stopped at the NUL would
    // take it for copy; the full length has to count.
    add("smartSelect action copy with a NUL", hx("1e 00 00000000 00000000 00 00000000 01 00000005 636f707900"),
        invalid("smart action"));
    // Three actions are declared but only two follow. The unknown second name must be reported
    // before the reader reaches for the missing third.
    add("smartSelect bad second action, before the third is read",
        hx("1e 00 00000000 00000000 00 00000000 03 00000003 637574 00000004 78787878"), invalid("smart action"));
    // The five extra bytes are what smartPlan would read as ordinal and bullets. smartSelect has
    // no such fields, so they are left over.
    add("smartSelect carries no ordinal", hx("1e 00 00000000 00000000 00 00000000 00 00000000 00"),
        invalid("trailing bytes"));
    add("smartPlan target 7", hx("24 07"), invalid("smart target"));
    add("smartPlan unit 3", hx("24 00 00000000 00000000 03"), invalid("smart unit"));
    add("smartPlan 9 actions", hx("24 00 00000000 00000000 00 00000000 09"), invalid("smart actions"));
    add("smartPlan action Undo", hx("24 00 00000000 00000000 00 00000000 01 00000004 556e646f 00000000 00"),
        invalid("smart action"));
    add("smartPlan without bullets", hx("24 00 00000000 00000000 00 00000000 00 00000000"), Err::truncated());
    add("smartSelectResult method 3", hx("1f 03 00000000 00000000" + zeros8 + zeros8 + zeros8 + zeros8),
        invalid("smart method"));
    add("smartSelectResult method ff, checked at once", hx("1f ff"), invalid("smart method"));
    add("smartPlanResult method 3", hx("25 00000000 03"), invalid("smart method"));
    // 0fa1 is 4001, one above the limit, with no word behind it. Checking the count first means a
    // huge count, such as the ffffffff in the next entry, is refused before any word is read.
    add("smartPlanResult 4001 words, before any word", hx("25 00000000 01 00000000 00000000 00000fa1"),
        invalid("plan words"));
    add("smartPlanResult ffffffff words", hx("25 00000000 01 00000000 00000000 ffffffff"), invalid("plan words"));
    add("smartPlanResult word count 1 and nothing more", hx("25 00000000 01 00000000 00000000 00000001"),
        Err::truncated());

    // Permissions.
    add("permissionAction 0", hx("28 00"), invalid("permission action"));
    add("permissionAction 4", hx("28 04"), invalid("permission action"));
    add("permissionAction ff", hx("28 ff"), invalid("permission action"));

    // Fixed layouts.
    add("requestKeyframe with a byte", hx("07 00"), invalid("trailing bytes"));
    add("bye alone", hx("0c"), Err::truncated());
    add("ping with one extra byte", hx("09 00000001 3ff0000000000000 00"), invalid("trailing bytes"));
    // The count says 2, but one entry of 4 + 32 bytes follows, so the reader runs out at the
    // second id.
    add("windowInfo count says more entries than follow", hx("0d 00000000 00000000 00000000 00 00 " + zeros8 +
                                                               " 0002 00000001 " + rect0),
        Err::truncated());
    add("windowInfo focus cut after role", hx("0d 00000000 00000000 00000000 00 00 " + zeros8 + " 0000 01 00000000"),
        Err::truncated());
    add("windowInfo focus absent but fields follow",
        hx("0d 00000000 00000000 00000000 00 00 " + zeros8 + " 0000 00 00000000"), invalid("trailing bytes"));
    // With the frame absent, the zero bytes of the rect are taken for the fields that follow: one
    // for the title bar, eight for the scale, two for the count, one for the focus. That uses 12
    // of the 44 remaining bytes, and 32 are left over. The rect must be zeros for this trace to
    // work.
    add("windowInfo frame absent but a rect follows",
        hx("0d 00000000 00000000 00000000 00 " + rect0 + " 00 " + zeros8 + " 0000 00"), invalid("trailing bytes"));
    return t;
}

TEST(WireConformance, ReaderRejections) {
    for (const auto& r : rejectTable()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(decodeError(r.body), r.error) << toHex(r.body);
    }
}

// The tables above depend on errors comparing by kind and payload. If == looked at the kind alone,
// a wrong length or a wrong message text would go unnoticed there.
TEST(WireConformance, ErrorTexts) {
    EXPECT_STREQ(invalid("input type 9").what(), "invalid(\"input type 9\")");
    // Payloads compare as values: the same case with the same payload.
    EXPECT_EQ(Err::tooLarge(67108865), Err::tooLarge(67108865));
    EXPECT_NE(Err::tooLarge(67108865), Err::tooLarge(67108864));
    EXPECT_NE(invalid("codec"), invalid("codec "));
    EXPECT_NE(Err::unknownType(18), Err::unknownType(19));
    EXPECT_NE(Err::truncated(), invalid("truncated"));
}

// Covers values the writer may change to fit the layout: long lists are cut to their first entries
// and numbers are clamped to the field. Each case therefore holds the value given, the bytes and a
// different value read back, apart from those at or inside a limit.
TEST(WireConformance, WriterCapsAndClamps) {
    struct Case {
        const char* name;
        M written;
        Bytes body;
        M read;
    };
    std::vector<Case> t;
    {
        // 300 codecs: the count byte says 255 and only 255 codec bytes follow.
        HelperClientHello h{6, "", std::vector(300, HelperVideoCodec::hevc), 1, 2};
        Bytes b = hx("01 0006 00000000 ff");
        b.insert(b.end(), 255, 2);
        b = cat({b, hx("00000001 00000002")});
        HelperClientHello r = h;
        // The first 255 entries are the ones that survive, so the expected value is the input cut
        // to that length.
        r.codecs.resize(255);
        t.push_back({"clientHello with 300 codecs", M{M::ClientHello{h}}, b, M{M::ClientHello{r}}});
    }
    {
        // 256 is chosen because its low byte is 0: a count that was simply narrowed to one byte
        // would announce no sets while their bytes followed. The expected count is ff with 255
        // sets.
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
        // One entry more than the writer sends. Both the id and the x coordinate follow i, so a
        // wrong choice of which entry to drop, or a shifted entry, changes the bytes.
        for (std::uint32_t i = 0; i < 1001; ++i) w.windows.push_back({i, rect(i, 0, 1, 1)});
        Bytes b = hx("0d 00000000 00000000 00000000 00 00 3ff0000000000000 03e8");
        for (std::uint32_t i = 0; i < 1000; ++i) {
            Bytes e = hx("00000000");
            // Ids stay below 1000, so two bytes are enough and the upper two remain zero. 999
            // becomes 00 00 03 e7.
            e[2] = std::uint8_t(i >> 8), e[3] = std::uint8_t(i);
            double x = i;
            std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
            // Appends the double with its most significant byte first, independently of the byte
            // order of the machine. For i = 1 the bits 3ff0000000000000 come out as 3f f0 and then
            // six zeros.
            for (int k = 7; k >= 0; --k) e.push_back(std::uint8_t(bits >> (8 * k)));
            b = cat({b, e, hx("0000000000000000 3ff0000000000000 3ff0000000000000")});
        }
        b.push_back(0);
        HelperWindowInfo r = w;
        r.windows.resize(1000);
        t.push_back({"windowInfo with 1001 summaries", M{M::WindowInfo{w}}, b, M{M::WindowInfo{r}}});
    }
    auto plan = [](std::int64_t ordinal) {
        return command(SmartTargetKind::nth, "", "", SmartUnit::range, "", {}, ordinal, false);
    };
    t.push_back({"smartPlan ordinal 2^40", M{M::SmartPlan{plan(1LL << 40)}},
                 hx("24 06 00000000 00000000 00 00000000 00 7fffffff 00"), M{M::SmartPlan{plan(2147483647LL)}}});
    // 2^31 is the first value above the signed 32-bit range. Plain narrowing would write 80000000,
    // which reads back as a negative ordinal; clamping writes 7fffffff.
    t.push_back({"smartPlan ordinal 2^31", M{M::SmartPlan{plan(1LL << 31)}},
                 hx("24 06 00000000 00000000 00 00000000 00 7fffffff 00"), M{M::SmartPlan{plan(2147483647LL)}}});
    t.push_back({"smartPlan ordinal -2^40", M{M::SmartPlan{plan(-(1LL << 40))}},
                 hx("24 06 00000000 00000000 00 00000000 00 80000000 00"), M{M::SmartPlan{plan(-2147483648LL)}}});
    t.push_back({"smartPlan ordinal int64 min", M{M::SmartPlan{plan(std::numeric_limits<std::int64_t>::min())}},
                 hx("24 06 00000000 00000000 00 00000000 00 80000000 00"), M{M::SmartPlan{plan(-2147483648LL)}}});
    // A negative value inside the range must pass unchanged, which separates clamping to the
    // signed range from clamping at zero.
    t.push_back({"smartPlan ordinal -2", M{M::SmartPlan{plan(-2)}},
                 hx("24 06 00000000 00000000 00 00000000 00 fffffffe 00"), M{M::SmartPlan{plan(-2)}}});
    // Positions are unsigned, so negative ones are clamped to 0. Narrowing -1 would write
    // ffffffff, and the reader would return 4294967295.
    t.push_back({"smartPlanResult negative start and end",
                 M{M::SmartPlanResult{{1, SmartSelectResult::Method::none, "", "", {}, -1, -7}}},
                 hx("25 00000001 00 00000000 00000000 00000000 00000000 00000000"),
                 M{M::SmartPlanResult{{1, SmartSelectResult::Method::none, "", "", {}, 0, 0}}}});
    t.push_back({"smartPlanResult largest positions",
                 M{M::SmartPlanResult{{1, SmartSelectResult::Method::none, "", "", {}, 4294967295LL, 4294967295LL}}},
                 hx("25 00000001 00 00000000 00000000 00000000 ffffffff ffffffff"),
                 M{M::SmartPlanResult{{1, SmartSelectResult::Method::none, "", "", {}, 4294967295LL, 4294967295LL}}}});
    for (const auto& c : t) {
        SCOPED_TRACE(c.name);
        Bytes written;
        ASSERT_NO_THROW(written = c.written.encode());
        EXPECT_EQ(toHex(written, 200), toHex(c.body, 200));
        // The hex comparison above shows at most 200 bytes, and the long list cases go well past
        // that. This one covers the whole body.
        EXPECT_EQ(written, c.body);
        M read;
        ASSERT_NO_THROW(read = M::decode(written));
        EXPECT_TRUE(read == c.read);
    }
}

// The values are compared as bits because == is no use here: a NaN is unequal even to itself, and
// negative zero equals positive zero. Encoding again must also give the same bytes, so neither
// direction may normalise a value.
TEST(WireConformance, FloatsCrossAsBitPatterns) {
    // Signalling and quiet NaNs with payloads, infinities, the smallest subnormal, negative zero.
    const std::uint32_t floats[] = {0x7F800001, 0xFFC00001, 0x7F800000, 0xFF800000, 0x00000001, 0x80000000};
    for (std::uint32_t bits : floats) {
        SCOPED_TRACE(bits);
        Bytes body = hx("0f 00000000 01");
        // Overwrites the four zero bytes after the type byte, most significant first: k = 0 shifts
        // by 24 and k = 3 by 0.
        for (int k = 0; k < 4; ++k) body[1 + k] = std::uint8_t(bits >> (24 - 8 * k));
        M m = M::decode(body);
        float f = std::get<M::LinkReport>(m.value).rttMs;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(f), bits);
        EXPECT_EQ(m.encode(), body);
    }
    const std::uint64_t doubles[] = {0x7FF0000000000001, 0xFFF8000000000123, 0x7FF0000000000000,
                                     0x0000000000000001, 0x8000000000000000, 0xC000000000000000};
    for (std::uint64_t bits : doubles) {
        SCOPED_TRACE(bits);
        Bytes body = hx("09 00000000 0000000000000000");
        // The double starts at offset 5, after the type byte and the four-byte id.
        for (int k = 0; k < 8; ++k) body[5 + k] = std::uint8_t(bits >> (56 - 8 * k));
        M m = M::decode(body);
        double d = std::get<M::Ping>(m.value).clientTime;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(d), bits);
        EXPECT_EQ(m.encode(), body);
    }
}

TEST(WireConformance, WriterRefusesWhatNoReaderAccepts) {
    // The writer never puts on the wire a body the reader must reject.
    SmartPlan words{1, SmartSelectResult::Method::ocr, "", "", std::vector(4001, SmartPlanWord{"w", {}}), 0, 0};
    EXPECT_EQ(encodeError(M{M::SmartPlanResult{words}}), invalid("plan words"));
    // Exactly 4000 words must still be written, so the refusal starts at the same count as in the
    // reader.
    words.words.resize(4000);
    EXPECT_EQ(encodeError(M{M::SmartPlanResult{words}}), std::nullopt);

    auto nine = command(SmartTargetKind::current, "", "", SmartUnit::range, "", std::vector(9, SmartAction::copy), 0,
                        false);
    // Too many actions raise an error, whereas surplus codecs, parameter sets and windows are cut
    // silently. Both smart messages must enforce the limit.
    EXPECT_EQ(encodeError(M{M::SmartSelect{nine}}), invalid("smart actions"));
    EXPECT_EQ(encodeError(M{M::SmartPlan{nine}}), invalid("smart actions"));
    EXPECT_EQ(encodeError(M{M::Bye{"\xC3\x28"}}), invalid("string is not UTF-8"));
    EXPECT_EQ(encodeError(M{M::CursorImage{{2, 3, 0, 0, 1, Bytes(23, 0)}}}), invalid("cursor size"));
}


TEST(WireConformance, LimitsAtTheirBoundary) {
    constexpr std::size_t limit = 67108864;
    // A text of exactly 64 MiB is read; its length field alone decides, not the frame.
    {
        Bytes body = hx("0c 04000000");
        // The body is 5 + 64 MiB long, more than a frame may carry. decode() is called directly
        // and applies the limit to the text length alone.
        body.resize(body.size() + limit, 'a');
        M m;
        ASSERT_NO_THROW(m = M::decode(body));
        EXPECT_EQ(std::get<M::Bye>(m.value).reason.size(), limit);
    }
    // The largest body a reader accepts is framed and comes through the decoder; one byte more is
    // refused on the sending side with the length the reader would have rejected.
    {
        // The body adds a type byte and a four-byte length to the text, so limit - 5 characters
        // make a body of exactly 64 MiB.
        M largest{M::Bye{std::string(limit - 5, 'x')}};
        Bytes framed;
        ASSERT_NO_THROW(framed = HelperProtocol::frame(largest));
        ASSERT_EQ(framed.size(), limit + 4);
        // The frame length 04000000 is the whole body, while the inner 03fffffb is the text, 5
        // less. 78 is the first 'x'.
        EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 10), hx("04000000 0c 03fffffb 78"));
        HelperFrameDecoder d;
        // Holding back the last byte shows that the decoder waits for the complete body even at
        // the largest size.
        d.append(std::span(framed).first(framed.size() - 1));
        EXPECT_EQ(d.next(), std::nullopt);
        d.append(std::span(framed).last(1));
        auto m = d.next();
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(*m == largest);

        // One character more makes the body 67108865 bytes, and that body length is what the error
        // must report.
        M tooLarge{M::Bye{std::string(limit - 4, 'x')}};
        std::optional<Err> e;
        try {
            HelperProtocol::frame(tooLarge);
        } catch (const Err& x) {
            e = x;
        }
        EXPECT_EQ(e, Err::tooLarge(67108865));
    }
}

// Frames, fed to the decoder as a connection would.
TEST(WireConformance, Framing) {
    // The frame length counts the body without its own four bytes, so a lone type byte gives
    // 00000001. The next case is 1 + 4 + 4 = 9.
    EXPECT_EQ(HelperProtocol::frame(M{M::RequestKeyframe{}}), hx("00000001 07"));
    EXPECT_EQ(HelperProtocol::frame(M{M::Bye{"done"}}), hx("00000009 0c 00000004 646f6e65"));
    EXPECT_EQ(HelperProtocol::maxFrameLength, 67108864);

    struct Case {
        const char* name;
        Bytes stream;
        std::optional<Err> error; // raised once the 4 length bytes are in, before any body byte
    };
    const Case lengths[] = {
        {"empty frame", hx("00000000"), invalid("empty frame")},
        {"64 MiB + 1", hx("04000001"), Err::tooLarge(67108865)},
        {"ffffffff", hx("ffffffff"), Err::tooLarge(4294967295LL)},
        {"80000000", hx("80000000"), Err::tooLarge(2147483648LL)},
        {"exactly 64 MiB waits", hx("04000000"), std::nullopt},
        {"one byte waits", hx("00000001"), std::nullopt},
    };
    for (const auto& c : lengths) {
        SCOPED_TRACE(c.name);
        HelperFrameDecoder d;
        // Fewer than 4 bytes never fail, whatever they are.
        for (std::size_t i = 0; i < 3; ++i) {
            d.append(&c.stream[i], 1);
            EXPECT_EQ(d.next(), std::nullopt);
            EXPECT_EQ(d.buffer().size(), i + 1);
        }
        d.append(&c.stream[3], 1);
        // Asking twice must give the same answer. A bad length is not consumed, so the decoder
        // keeps raising the error rather than going on with whatever bytes come next.
        for (int repeat = 0; repeat < 2; ++repeat) {
            std::optional<Err> e;
            std::optional<M> m;
            try {
                m = d.next();
            } catch (const Err& x) {
                e = x;
            }
            EXPECT_EQ(e, c.error);
            EXPECT_EQ(m, std::nullopt);
            EXPECT_EQ(Bytes(d.buffer().begin(), d.buffer().end()), c.stream) << "the buffer stays as it was";
        }
    }

    // A stream of frames fed one byte at a time: each message comes out once its last byte is in.
    const Bytes stream = cat({hx("00000001 07"), hx("0000000d 09 00000001 3ff8000000000000"),
                              hx("00000002 2002"), hx("00000005 0c 00000000")});
    // Running totals of the stream, each frame being four length bytes plus its body: 4 + 1 = 5,
    // then 17 more is 22, 6 more is 28 and 9 more is 37.
    const std::size_t ends[] = {5, 22, 28, 37};
    HelperFrameDecoder d;
    std::vector<M> got;
    std::size_t e = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        d.append(&stream[i], 1);
        auto m = d.next();
        // The e < 4 test comes first so that ends[4] is not read after the last frame. i is an
        // index and the ends are byte counts, hence i + 1.
        if (e < 4 && i + 1 == ends[e]) {
            ASSERT_TRUE(m.has_value()) << "after byte " << i;
            got.push_back(*m);
            ++e;
            EXPECT_TRUE(d.buffer().empty());
        } else {
            EXPECT_FALSE(m.has_value()) << "after byte " << i;
        }
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[0] == M{M::RequestKeyframe{}});
    EXPECT_TRUE((got[1] == M{M::Ping{1, 1.5}}));
    EXPECT_TRUE(got[2] == M{M::SetBigUI{2}});
    EXPECT_TRUE(got[3] == M{M::Bye{""}});

    // Two frames and half of a third in one chunk; a bad body leaves the buffer with its frame.
    HelperFrameDecoder d2;
    // The third frame has a sound length but the unknown type 12 (18 in decimal). The fourth
    // announces five body bytes and brings two.
    Bytes chunk = hx("00000001 07 00000002 2001 00000001 12 00000005 0c00");
    d2.append(chunk);
    EXPECT_TRUE(d2.next() == M{M::RequestKeyframe{}});
    EXPECT_TRUE(d2.next() == M{M::SetBigUI{1}});
    std::optional<Err> bad;
    try {
        d2.next();
    } catch (const Err& x) {
        bad = x;
    }
    EXPECT_EQ(bad, Err::unknownType(18));
    // Unlike a bad length, a bad body is removed together with its length bytes although next()
    // throws. The frame boundary is still known, so the following frame can be read, and the rest
    // of the buffer must be untouched.
    EXPECT_EQ(Bytes(d2.buffer().begin(), d2.buffer().end()), hx("00000005 0c00"));
    EXPECT_EQ(d2.next(), std::nullopt);
    // The three missing bytes complete the text length 00000000, which makes the body a bye with
    // an empty reason.
    d2.append(hx("000000"));
    EXPECT_TRUE(d2.next() == M{M::Bye{""}});
    EXPECT_EQ(d2.next(), std::nullopt);
}

} // namespace

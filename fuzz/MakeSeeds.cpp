// Writes one seed file per sample message: bodies into <dir>/message, framed streams into <dir>/frame,
// and a controller's hello followed by it into <dir>/session, with a few whole sessions there; and
// the pairing reply's seeds into <dir>/pairing, and the first-contact fuzzer's into <dir>/first_contact.
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/transport/TLSContext.hpp"
#include "core/wire/HelperFrameDecoder.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace veltrik;
using M = HelperMessage;

namespace {

// The order is part of the contract with main, which takes entry 0 as the controller's hello,
// entry 1 as the server's hello to filter out, and entries 5, 6, 16 and 24 for the session that
// starts before any hello. The position also goes into the seed names. Add new samples at the end,
// or adjust those indexes.
std::vector<M> samples() {
    using E = HelperInputEvent;
    using C = HelperWindowCommand;
    // Shared by two samples, SmartSelect and SmartPlan, which carry the same command.
    SmartVoiceCommand command{SmartTargetKind::phrases, "hello", "world", SmartUnit::sentence, "Notes",
                              {SmartAction::copy, SmartAction::delete_}, -1, true};
    SmartPlan plan{3, SmartSelectResult::Method::ocr, "screen", "", {{"one", {{1, 2}, {3, 4}}}, {"two", {}}}, 0, 1};
    // One optional rect is set and the next is absent, so a single seed covers both forms.
    HelperWindowInfo window{"Editor", 42, 7, Rect{{0, 0}, {800, 600}}, std::nullopt, 1.5,
                            {{8, {{10, 10}, {100, 100}}}}, HelperFocusInfo{"AXTextArea", "", {{1, 1}, {2, 2}}, true, 5}};
    HelperVideoFrame video{true, HelperVideoCodec::h264, 1, 0.5, 0.75, 64, 32, {Bytes{0x67, 1, 2}, Bytes{0x68, 3}},
                           Bytes{0, 0, 0, 2, 0x65, 0x88}};
    return {
        M{M::ClientHello{{6, "iPad", {HelperVideoCodec::h264, HelperVideoCodec::hevc}, 2560, 1600}}},
        M{M::ServerHello{{6, "Desk", "A-B", 1920, 1080, 1920, 1080, HelperVideoCodec::hevc, "screen"}}},
        M{M::Video{video}},
        M{M::CursorImage{{1, 2, 0, 1, 2, Bytes(8, 0x80)}}},
        M{M::CursorPosition{1, 2, true}},
        M{M::Input{{E::MouseMove{1, 2}}}},
        M{M::Input{{E::MouseButton{HelperMouseButton::right, true, 3, 4}}}},
        M{M::Input{{E::Scroll{0, -3, 5, 6}}}},
        M{M::Input{{E::Key{12, true, HelperModifiers::command}}}},
        M{M::Input{{E::Text{"h\u00E9"}}}},
        M{M::Configure{1920, 1080, 30}},
        M{M::Ping{1, 2}},
        M{M::Pong{1, 2, 3}},
        M{M::ServerStats{60, 8000000, 4}},
        M{M::Bye{"bye"}},
        M{M::WindowInfo{window}},
        M{M::WindowCommand{{C::Tile{WindowTileAction::leftThird}}}},
        M{M::WindowCommand{{C::TransformTo{1, 2, 3, 4}}}},
        M{M::WindowCommand{{C::SelectionSet{HelperSelectionEnd::end, 1, 2}}}},
        M{M::WindowCommand{{C::SelectionAdjust{HelperSelectionEnd::start, true, false}}}},
        M{M::WindowCommand{{C::MissionControl{}}}},
        M{M::LinkReport{20, true}},
        M{M::HelperAddresses{"100.64.0.1", "desk.example.ts.net"}},
        M{M::SelectionInfo{{true, 1, 2, {{1, 1}, {2, 2}}, {{3, 3}, {4, 4}}}}},
        M{M::SmartSelect{command}},
        M{M::SmartSelectResult{{SmartSelectResult::Method::accessibility, "Notes", "\u201Chi\u201D", {1, 2}, {3, 4}}}},
        M{M::SetBigUI{2}},
        M{M::BigUIStatus{2, "note"}},
        M{M::SmartContext{"Notes"}},
        M{M::SmartContextResult{"Notes", "text"}},
        M{M::SmartPlan{command}},
        M{M::SmartPlanResult{plan}},
        M{M::SmartCommit{3, 0, 1}},
        M{M::PermissionState{{true, false, true, false}}},
        M{M::PermissionAction{HelperPermissionAction::relaunch}},
        M{M::PairHello{"C", "iPad", Bytes(32, 1)}},
        M{M::PairWelcome{"H", "Desk", Bytes(32, 2), Bytes(60, 3)}},
        M{M::PairFailed{"Wrong code"}},
        M{M::RequestKeyframe{}},
    };
}

// Takes two digits at a time, so "8520" gives 0x85 and 0x20. A single digit left at the end is
// dropped, and std::stoi throws on a pair it cannot read as a number.
Bytes fromHex(const char* hex) {
    Bytes out;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(std::uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// The first messages of the pairing server's tests, and a raw private key: a hello with a usable
// key, keys of 31 and 33 bytes and of low order, and other messages first.
std::vector<std::pair<std::string, Bytes>> pairingSamples() {
    const Bytes usable = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const Bytes scalar = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // The names become file names in two folders, so they must be unique. The last entry is bare
    // key bytes, not an encoded message.
    return {
        {"hello-usable-key", M{M::PairHello{"raw-client", "Raw iPad", usable}}.encode()},
        {"hello-31-byte-key", M{M::PairHello{"raw-client", "Raw iPad", Bytes(31, 9)}}.encode()},
        {"hello-33-byte-key", M{M::PairHello{"raw-client", "Raw iPad", Bytes(33, 9)}}.encode()},
        {"hello-low-order-key", M{M::PairHello{"raw-client", "Raw iPad", Bytes(32, 0)}}.encode()},
        {"ping-first", M{M::Ping{1, 0}}.encode()},
        {"welcome-first", M{M::PairWelcome{"a", "b", Bytes(32, 1), Bytes(60, 2)}}.encode()},
        {"raw-private-key", scalar},
    };
}

// A pairing client's ClientHello, as the project's TLS settings make it.
Bytes clientHello() {
    const auto context = TLSContext::make(
        HelperTLS::parameters(HelperPairing::pairingPSK("042917"), HelperProtocol::pairingIdentity), TLSContext::Role::client);
    SSL* ssl = context->newSession();
    // Memory buffers stand in for the socket, so the handshake needs no peer and its output can be
    // read from out.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The session now owns both buffers and SSL_free releases them with it, so out has to be read
    // before that and neither may be freed separately.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    // This cannot complete: the client writes its ClientHello and then stops, because in holds no
    // answer. Those first bytes are all that is wanted.
    SSL_do_handshake(ssl);
    Bytes hello(std::size_t(BIO_ctrl_pending(out)));
    BIO_read(out, hello.data(), int(hello.size()));
    SSL_free(ssl);
    return hello;
}

// Replaces a file that is already there. The folder must exist, since opening a stream does not
// create one; main creates session and first_contact, while message, frame and pairing have to be
// there beforehand.
void write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder with message/, frame/, pairing/, session/ and first_contact/>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto all = samples();
    Bytes stream{0}; // the frame fuzzer's first byte picks chunk sizes
    for (std::size_t i = 0; i < all.size(); ++i) {
        char name[64];
        // The index keeps names apart where samples share a type, as the five Input samples at 05
        // to 09 do.
        std::snprintf(name, sizeof name, "%02zu-type-%u", i, unsigned(all[i].typeCode()));
        write(dir + "/message/" + name, all[i].encode());
        // The frame fuzzer takes this byte for its chunk sizes, so using the index cuts each seed
        // differently.
        Bytes framed{std::uint8_t(i)};
        const Bytes f = HelperProtocol::frame(all[i]);
        framed.insert(framed.end(), f.begin(), f.end());
        write(dir + "/frame/" + name, framed);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    write(dir + "/frame/all-in-one-stream", stream);
    for (const auto& [name, bytes] : pairingSamples()) write(dir + "/pairing/" + name, bytes);

    // The session fuzzer's first byte: 1 screen capture allowed, 2 accessibility trusted, 4 input
    // logged, 8 no injection, 16 relayed, 32 the server's pushes, 64 ended by the server.
    std::filesystem::create_directories(dir + "/session");
    // Lays out a session seed: the flag byte first, then the framed messages back to back in the
    // order given.
    const auto framesOf = [](std::uint8_t flags, const std::vector<M>& messages) {
        Bytes out{flags};
        for (const auto& m : messages) {
            const Bytes f = HelperProtocol::frame(m);
            out.insert(out.end(), f.begin(), f.end());
        }
        return out;
    };
    const M hello = all.front();
    for (std::size_t i = 1; i < all.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%02zu-after-hello-type-%u", i, unsigned(all[i].typeCode()));
        // The 3 keeps screen capture and accessibility on, while the index cycles through the next
        // two flags: i = 5 gives 3 + (1 << 2) = 7, which adds logged input. The values are 3, 7,
        // 11 and 15.
        write(dir + "/session/" + name, framesOf(std::uint8_t(3 + ((i % 4) << 2)), {hello, all[i]}));
    }
    // Leaves out the server's hello by its type and keeps the order of the rest, so the
    // controller's hello still comes first. Other messages, such as Video and Pong, stay in.
    std::vector<M> controllerSide;
    for (const auto& m : all)
        if (m.typeCode() != all[1].typeCode()) controllerSide.push_back(m);
    // Sums of the flags above: 0 allows nothing, 19 is 16 + 3 for a relayed session, and 99 is 64
    // + 32 + 3 for one with pushes that the server ends.
    const std::uint8_t variants[] = {0, 3, 7, 11, 19, 35, 99};
    for (const auto flags : variants) {
        char name[64];
        std::snprintf(name, sizeof name, "whole-session-%u", unsigned(flags));
        write(dir + "/session/" + name, framesOf(flags, controllerSide));
    }
    // Input and commands before any hello, then a configure that starts the stream.
    write(dir + "/session/before-hello", framesOf(3, {all[5], all[16], all[24], M{M::Configure{320, 0, 24}}, all[6]}));

    // The first-contact fuzzer's first byte: the kind of peer (0 raw bytes, 1 frames after a
    // handshake with the right code, 2 and 3 an edited key exchange with the right and a wrong
    // code) and, in bits 2-3, its address.
    std::filesystem::create_directories(dir + "/first_contact");
    const auto contact = [&](const std::string& name, std::uint8_t first, const Bytes& rest) {
        Bytes out{first};
        out.insert(out.end(), rest.begin(), rest.end());
        write(dir + "/first_contact/" + name, out);
    };
    for (const auto& [name, bytes] : pairingSamples()) {
        // The length prefix is made by hand, high byte first, because these samples are already
        // bytes and the raw key is no message that could be framed. A body of 300 bytes gets 0, 0,
        // 1, 44.
        Bytes framed(4);
        for (int i = 0; i < 4; ++i) framed[std::size_t(i)] = std::uint8_t(bytes.size() >> (24 - 8 * i));
        framed.insert(framed.end(), bytes.begin(), bytes.end());
        contact("after-handshake-" + name, 1, framed);
    }
    contact("raw-client-hello", 0, clientHello());
    // The 4 leaves the kind at 0, raw bytes, and sets bits 2-3 to 1 for another address.
    contact("raw-client-hello-v6", 4, clientHello());
    contact("raw-not-tls", 0, Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n'});
    // The braces make a list holding the single byte 255, not 255 bytes.
    contact("key-exchange-whole", 2, {255});
    // 3 | 8 is 11: kind 3, the wrong code, with 2 in the address bits.
    contact("key-exchange-whole-wrong-code", 3 | 8, {255});
    contact("key-exchange-held", 2, {29});
    contact("key-exchange-edited", 3, {255, 7, 1, 40, 128});
    return 0;
}

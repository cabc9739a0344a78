// Each trust case against a real TLS server on 127.0.0.1 (the loopback rendezvous service) with
// certificates of the in-memory test PKI.
#include "relay/RelayError.hpp"
#include "relay/RelayTrust.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

using namespace veltrik;
using veltrik::test::FakeRendezvousService;
using veltrik::test::TestPKI;
namespace asio = boost::asio;

namespace {

// The handshake's outcome: empty when it succeeded, else the failure's text.
std::string handshake(const RelayTrust& trust, std::uint16_t port, const std::string& host = "127.0.0.1") {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    try {
        // The context comes first, since the stream's SSL object takes over its settings when it
        // is created.
        trust.configure(context.native_handle());
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        trust.configure(stream.native_handle(), host);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        boost::system::error_code error;
        stream.handshake(asio::ssl::stream_base::client, error);
        if (!error) return {};
        // The handshake error says only that verification failed; the verdict adds the reason,
        // such as "hostname mismatch". It stays X509_V_OK when the handshake broke for another
        // cause, and then nothing is appended.
        const long verdict = SSL_get_verify_result(stream.native_handle());
        return error.message() + (verdict == X509_V_OK ? "" : std::string(": ") + X509_verify_cert_error_string(verdict));
    } catch (const RelayError& error) {
        // Trust material that cannot be used throws while being configured, so its text comes back
        // in the same form as a handshake failure.
        return error.description();
    }
}

FakeRendezvousService::Options serving(test::TestCertificate certificate) {
    FakeRendezvousService::Options options;
    options.certificate = std::move(certificate);
    return options;
}

} // namespace

TEST(RelayTrust, AcceptsOnlyTheTrustedAuthorityForTheRightName) {
    const auto& pki = TestPKI::shared();
    FakeRendezvousService service;
    const auto testCA = RelayTrust::anchors(pki.authority().certificatePEM);

    EXPECT_EQ(handshake(testCA, service.port()), "");
    EXPECT_EQ(handshake(testCA, service.port(), "localhost"), "");

    // An authority that did not sign the leaf is refused although the address matches.
    const auto stranger = handshake(RelayTrust::anchors(pki.strangerAuthority().certificatePEM), service.port());
    EXPECT_NE(stranger.find("certificate verify failed"), std::string::npos) << stranger;
    // The test authority is no system authority.
    const auto system = handshake(RelayTrust::system(), service.port(), "localhost");
    EXPECT_NE(system.find("certificate verify failed"), std::string::npos) << system;

    const auto wrongName = handshake(testCA, service.port(), "rendezvous.example");
    EXPECT_NE(wrongName.find("hostname mismatch"), std::string::npos) << wrongName;
    // A host that is an IP address is compared with the certificate's addresses and not its DNS
    // names, hence the different error text.
    const auto wrongAddress = handshake(testCA, service.port(), "127.0.0.2");
    EXPECT_NE(wrongAddress.find("IP address mismatch"), std::string::npos) << wrongAddress;
}

// The leaf carries only relay.example, so the address and the name that passed in the test above
// now fail, although the server and the authority are the same.
TEST(RelayTrust, ChecksTheNameOfALeafForOtherNames) {
    const auto& pki = TestPKI::shared();
    FakeRendezvousService service(serving(pki.issue({"relay.example"})));
    const auto testCA = RelayTrust::anchors(pki.authority().certificatePEM);
    EXPECT_NE(handshake(testCA, service.port()).find("IP address mismatch"), std::string::npos);
    EXPECT_NE(handshake(testCA, service.port(), "localhost").find("hostname mismatch"), std::string::npos);
    EXPECT_EQ(handshake(testCA, service.port(), "relay.example"), "");
}

TEST(RelayTrust, PinnedTrustsExactlyThatCertificateUnderItsServerName) {
    const auto& pki = TestPKI::shared();
    FakeRendezvousService service;
    const auto& leaf = pki.localhostLeaf();
    // The dialled host does not matter: the pinned name is what the certificate must carry.
    EXPECT_EQ(handshake(RelayTrust::pinned(leaf.certificateDER, "localhost"), service.port(), "relay.example"), "");
    EXPECT_NE(handshake(RelayTrust::pinned(leaf.certificateDER, "relay.example"), service.port()).find("hostname mismatch"),
              std::string::npos);
    // This leaf has the same name and comes from the same authority, yet it fails: a pin compares
    // the certificate itself and not who issued it.
    const auto other = pki.issue({"localhost"});
    EXPECT_NE(handshake(RelayTrust::pinned(other.certificateDER, "localhost"), service.port()).find("certificate verify failed"),
              std::string::npos);
    // rfind with position 0 returns 0 only when the text starts with the given words, so the
    // detail that follows them is left open.
    EXPECT_EQ(handshake(RelayTrust::pinned({1, 2, 3}, "localhost"), service.port())
                  .rfind("tls(\"pinned certificate is not a certificate", 0),
              0u);
    // Building anchors from text without a certificate does not throw; the error appears when the
    // trust is configured inside handshake. An empty set of anchors is thus an error of its own
    // and not a failed verification.
    EXPECT_EQ(handshake(RelayTrust::anchors("no PEM here"), service.port()),
              "tls(\"no anchor certificate in the PEM text\")");
}

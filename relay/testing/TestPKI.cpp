/*
 * Creates P-256 key pairs and X.509 certificates with OpenSSL and returns them as PEM and DER.
 * `make` builds and signs one certificate, `extend` adds its extensions on the way, and `exported`
 * turns the result into text and bytes; the public methods chain these steps. The two authorities,
 * with their private keys, sit in one function-local static, so leaves issued at different times
 * in a process chain to the same roots. A failed check throws std::runtime_error.
 */
#include "relay/testing/TestPKI.hpp"
#include "core/transport/OpenSSLLifetime.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

namespace veltrik::test {

namespace {

// The free function is a template argument, so it costs no storage in the pointer. It must return
// void, which is why the BIO alias uses BIO_free_all and not BIO_free.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Runs one PEM writer against a memory BIO. The text is copied out because the BIO owns the buffer
// and frees it on return.
std::string pemOf(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(size));
}

struct Issued {
    Key key;
    Cert cert;
};

// The context supplies what the values refer to: "hash" is computed from the public key of `cert`,
// "keyid" is taken from the issuer's key identifier. The public key must therefore be set before
// this runs. X509_add_ext stores a copy, so the extension is freed here.
void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension && X509_add_ext(cert, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

// A certificate for `subject`, signed by the issuer (self-signed when there is none).
Issued make(const std::string& subject, const Issued* issuer, bool authority, const std::vector<std::string>& names) {
    Issued out{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
    check(out.key && out.cert, "key generation");
    X509* cert = out.cert.get();
    // One counter for both authorities, atomic so that concurrent calls still get different serial
    // numbers.
    static std::atomic<long> serial{1};
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365 * 24 * 3600);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1,
                               -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be filled in before
    // it is copied as the issuer name.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    extend(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (authority) {
        extend(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        extend(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extend(cert, issuerCert, NID_authority_key_identifier, "keyid");
        extend(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        extend(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        extend(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        std::string alt;
        for (const auto& n : names) {
            boost::system::error_code error;
            boost::asio::ip::make_address(n, error);
            alt += (alt.empty() ? "" : ",") + std::string(error ? "DNS:" : "IP:") + n;
        }
        if (!alt.empty()) extend(cert, issuerCert, NID_subject_alt_name, alt.c_str());
    }
    // Comes last because the signature covers the fields and extensions set above. X509_sign
    // returns the signature's length, or 0 on failure.
    check(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "signing");
    return out;
}

TestCertificate exported(const Issued& issued, const Issued* issuer) {
    TestCertificate out;
    out.certificatePEM = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, issued.cert.get()); });
    out.keyPEM = pemOf([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const int size = i2d_X509(issued.cert.get(), nullptr);
    check(size > 0, "DER encoding");
    out.certificateDER.resize(std::size_t(size));
    // The first i2d_X509 call only measured. The second writes and moves the pointer it gets past
    // the end, hence a separate `p`.
    unsigned char* p = out.certificateDER.data();
    i2d_X509(issued.cert.get(), &p);
    // The leaf comes first and its issuer after it, the order OpenSSL expects in a chain file.
    // Without an issuer the chain is the certificate alone.
    out.chainPEM = out.certificatePEM;
    if (issuer) out.chainPEM += pemOf([&](BIO* b) { return PEM_write_bio_X509(b, issuer->cert.get()); });
    return out;
}

const std::vector<std::string> loopbackNames = {"127.0.0.1", "::1", "localhost"};

// The authorities' keys stay here, so more leaves can be issued later.
struct Authorities {
    Issued authority = make("Veltrik Test Authority", nullptr, true, {});
    Issued stranger = make("Stranger Authority", nullptr, true, {});
};

Authorities& authorities() {
    static Authorities instance;
    return instance;
}

} // namespace

TestPKI::TestPKI() {
    auto& a = authorities();
    authority_ = exported(a.authority, nullptr);
    stranger_ = exported(a.stranger, nullptr);
    // Safe in the constructor because `issue` reads the static authorities and none of this
    // object's members.
    localhost_ = issue(loopbackNames);
}

const TestPKI& TestPKI::shared() {
    static const TestPKI instance;
    return instance;
}

TestCertificate TestPKI::issue(const std::vector<std::string>& names) const {
    auto& a = authorities();
    // The first name also becomes the common name; an empty list gives "leaf" and no alternative
    // names.
    const auto leaf = make(names.empty() ? "leaf" : names.front(), &a.authority, false, names);
    return exported(leaf, &a.authority);
}

TestCertificate TestPKI::issueByStranger() const {
    auto& a = authorities();
    const auto leaf = make("localhost", &a.stranger, false, loopbackNames);
    return exported(leaf, &a.stranger);
}

} // namespace veltrik::test

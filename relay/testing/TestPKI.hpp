#pragma once

#include "core/base/Bytes.hpp"

#include <string>
#include <vector>

namespace veltrik::test {

// A certificate with its private key, both in PEM, and the certificate in DER.
struct TestCertificate {
    std::string certificatePEM;
    std::string keyPEM;
    Bytes certificateDER;
    // The authority's certificate first when the leaf is not self-signed: what a server presents.
    std::string chainPEM;
};

// Certificate authorities and server certificates made in memory with OpenSSL (P-256, valid from a
// day ago for a year); nothing touches the disk.
class TestPKI {
public:
    // The one instance of the process: a test authority, a leaf of it for 127.0.0.1, ::1 and
    // localhost, and a stranger authority nobody trusts.
    static const TestPKI& shared();

    const TestCertificate& authority() const { return authority_; }
    const TestCertificate& strangerAuthority() const { return stranger_; }
    const TestCertificate& localhostLeaf() const { return localhost_; }

    // A leaf of the test authority for these names: addresses become IP entries, the rest DNS.
    TestCertificate issue(const std::vector<std::string>& names) const;
    // A leaf of the stranger authority for the loopback names.
    TestCertificate issueByStranger() const;

private:
    TestPKI();
    TestCertificate authority_, stranger_, localhost_;
};

} // namespace veltrik::test

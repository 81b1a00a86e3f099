#pragma once

#include <QTemporaryDir>
#include <string>

namespace orvelle::test {

// A certificate authority made at test time with the openssl program, in a
// temporary folder, that issues server certificates for the fake service.
class TestCertificateAuthority final {
public:
    struct Issued {
        std::string cert_file;
        std::string key_file;
    };

    explicit TestCertificateAuthority(const std::string& name);

    std::string ca_file() const { return file("ca.pem"); }

    // A server certificate and its key; `subject_alt_name` as openssl writes
    // it, e.g. "IP:127.0.0.1" or "DNS:other.example".
    Issued issue(const std::string& name, const std::string& subject_alt_name) const;

private:
    std::string file(const std::string& name) const;

    QTemporaryDir dir_;
};

}  // namespace orvelle::test

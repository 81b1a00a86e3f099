/*
 * Makes a throwaway certificate authority and server certificates for tests by running the openssl
 * command-line tool into a temporary folder. The constructor writes a self-signed CA certificate
 * and key into `dir_`. `issue` then makes a key and signing request for a name, writes an
 * extensions file with the given subjectAltName, and signs the request with the CA key, so each
 * call relies on files the constructor made. Every path is built inside `dir_` by `file`. Any
 * openssl failure becomes a `runtime_error` carrying the command and its merged output.
 */
#include "vision/test_certificates.h"

#include <QFile>
#include <QProcess>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvelle::test {
namespace {

// Run from a thread of its own that ends with it: QProcess starts the
// program with a vfork-like clone, after which ThreadSanitizer stops seeing
// the starting thread's locks, and would then report races on the test's own
// thread that are none.
void openssl(const QStringList& arguments) {
    // The thread fills `failure` and the caller throws after the join, so the exception leaves on
    // the caller's thread rather than inside the worker.
    std::string failure;
    std::thread([&] {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        // The run fails if openssl takes over 30 seconds, crashes or exits non-zero. Merged
        // channels let `readAll` return stderr along with stdout.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            failure = "openssl " + arguments.join(' ').toStdString() +
                      " failed: " + process.readAll().toStdString();
        }
    }).join();
    if (!failure.empty()) throw std::runtime_error(failure);
}

// Elliptic-curve keys: made in an instant, unlike RSA ones.
const QStringList kNewKey{QStringLiteral("-newkey"), QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) {
    // Without a usable folder, every later path would be invalid, so construction stops here.
    if (!dir_.isValid()) throw std::runtime_error("cannot make a folder for certificates");
    // The certificate is self-signed, valid for two days and marked as a CA able to sign
    // certificates. A client trusting `ca_file()` can then accept certificates signed by it.
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
            << kNewKey
            << QStringList{QStringLiteral("-keyout"), QString::fromStdString(file("ca.key")),
                           QStringLiteral("-out"), QString::fromStdString(ca_file()),
                           QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                           QString::fromStdString("/CN=" + name), QStringLiteral("-addext"),
                           QStringLiteral("basicConstraints=critical,CA:TRUE"),
                           QStringLiteral("-addext"),
                           QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue(
    const std::string& name, const std::string& subject_alt_name) const {
    // Files are named after `name`, so issuing twice for one name overwrites the earlier
    // certificate and key.
    const Issued issued{file(name + ".pem"), file(name + ".key")};
    const std::string request = file(name + ".csr");
    const std::string extensions = file(name + ".ext");
    openssl(QStringList{QStringLiteral("req")}
            << kNewKey
            << QStringList{QStringLiteral("-keyout"), QString::fromStdString(issued.key_file),
                           QStringLiteral("-out"), QString::fromStdString(request),
                           QStringLiteral("-subj"), QString::fromStdString("/CN=" + name)});
    QFile ext(QString::fromStdString(extensions));
    if (!ext.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + extensions);
    // The subjectAltName value is passed as given, for example a DNS or IP entry. CA:FALSE and
    // serverAuth make the result a server certificate that cannot sign others.
    ext.write(QByteArray::fromStdString("subjectAltName=" + subject_alt_name +
                                        "\nbasicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n"));
    // The file is closed so its contents are written out before openssl reads it in the next step.
    ext.close();
    // `-CAcreateserial` makes the serial-number file that the signing step needs, and the signed
    // certificate is written to `issued.cert_file`.
    openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
             QString::fromStdString(request), QStringLiteral("-CA"),
             QString::fromStdString(ca_file()), QStringLiteral("-CAkey"),
             QString::fromStdString(file("ca.key")), QStringLiteral("-CAcreateserial"),
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
             QString::fromStdString(extensions), QStringLiteral("-out"),
             QString::fromStdString(issued.cert_file)});
    return issued;
}

// Resolves a bare file name to a path inside the temporary folder, which `dir_` owns.
std::string TestCertificateAuthority::file(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
}

}  // namespace orvelle::test

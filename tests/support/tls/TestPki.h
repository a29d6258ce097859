#pragma once
// Certificates for loopback TLS servers in tests: a fresh CA with a server certificate it signed,
// or a lone self-signed certificate. Keys are P-256, files are PEM.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct TestPki {
    std::filesystem::path caCert, serverCert, serverKey;
};

// Writes ca.pem, server.pem and server.key into `dir` (created when missing). The server
// certificate names `dnsNames` and `ipAddresses` as subjectAltNames; an `expired` one ran out
// yesterday. Throws std::runtime_error.
TestPki makeTestPki(const std::filesystem::path& dir,
                    const std::vector<std::string>& dnsNames = {"localhost"},
                    const std::vector<std::string>& ipAddresses = {"127.0.0.1"},
                    bool expired = false);

// A server certificate that signs itself; caCert names the same file as serverCert, so trusting
// it explicitly is possible while default trust rejects it.
TestPki makeSelfSigned(const std::filesystem::path& dir,
                       const std::vector<std::string>& dnsNames = {"localhost"},
                       const std::vector<std::string>& ipAddresses = {"127.0.0.1"});

}  // namespace testsupport

// A certificate authority and a server certificate made at test start.
//
// The leaf names localhost, 127.0.0.1 and ::1 and is signed by the CA; hand
// `ca_pem` to http::ClientOptions::extra_ca_pem to trust it.
#pragma once

#include <string>
#include <string_view>

namespace ortavi_platform_testing {

struct TestCertificates {
  std::string ca_pem;    // the CA's certificate
  std::string leaf_pem;  // the server's certificate
  std::string key_pem;   // the server's private key

  // One set for the whole test process, made on first use.
  static const TestCertificates& shared();
  // A fresh, unrelated CA and leaf (e.g. to present an unknown authority).
  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificates generate(std::string_view ca_name = "Ortavi Test CA");
};

}  // namespace ortavi_platform_testing

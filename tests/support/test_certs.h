// Certificates made at run time for tests: a CA (or an intermediate below one) that issues
// server certificates for chosen DNS names and IP addresses, with a chosen validity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quilvane::test {

enum class KeyKind { EcP256, Rsa2048 };

struct CertificateOptions {
  std::string CommonName = "localhost";
  std::vector<std::string> DnsNames;     // subjectAltName DNS entries
  std::vector<std::string> IpAddresses;  // subjectAltName IP entries, IPv4 or IPv6 text
  // Validity, in seconds from now; a NotAfter in the past makes an expired certificate.
  int64_t NotBeforeOffset = -3600;
  int64_t NotAfterOffset = 30 * 86400;
  KeyKind Key = KeyKind::EcP256;
};

struct IssuedCertificate {
  std::vector<uint8_t> CertificateDer;
  std::string CertificatePem;
  std::string PrivateKeyPem;
  // The certificate followed by any intermediates above it (not the root): what a server sends.
  std::string ChainPem;

  // Writes <Folder>/<Name>.crt (the chain) and <Folder>/<Name>.key, readable by all, as the
  // servers of the end-to-end tests want them.
  void WriteTo(const std::string &Folder, const std::string &Name) const;
};

class TestCa {
 public:
  explicit TestCa(const std::string &CommonName = "Quilvane Test CA",
                  KeyKind Key = KeyKind::EcP256);
  TestCa(TestCa &&) noexcept;
  TestCa &operator=(TestCa &&) noexcept;
  ~TestCa();

  const std::vector<uint8_t> &CertificateDer() const { return Der_; }
  const std::string &CertificatePem() const { return Pem_; }
  // Writes <Folder>/<Name>.crt with this CA's certificate.
  void WriteTo(const std::string &Folder, const std::string &Name) const;

  IssuedCertificate Issue(const CertificateOptions &Options) const;
  // A CA certificate signed by this one; what it issues chains up through it.
  TestCa IssueIntermediate(const std::string &CommonName, KeyKind Key = KeyKind::EcP256) const;

 private:
  struct State;
  struct Empty {};
  explicit TestCa(Empty);
  std::unique_ptr<State> State_;
  std::vector<uint8_t> Der_;
  std::string Pem_;
  std::string ChainAbove_;  // this certificate and the intermediates above it, for non-roots
};

// Writes a text file readable by all (servers may drop privileges before reading it).
void WriteTextFile(const std::string &Path, const std::string &Text);

}  // namespace quilvane::test

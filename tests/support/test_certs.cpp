/*
 * Creates certificate authorities, intermediates and server certificates in memory with OpenSSL,
 * and writes them out as PEM files. Each certificate goes through the same stages: generate a key,
 * fill in names, validity and public key, add extensions, sign, then encode. That order matters,
 * because some extensions are computed from the keys and the signature covers everything set
 * before it. A TestCa keeps its key and certificate for issuing, along with the PEM chain its
 * issued certificates need above them.
 */
#include "tests/support/test_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace quilvane::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY *Key) const { EVP_PKEY_free(Key); }
};
struct CertFree {
  void operator()(X509 *Cert) const { X509_free(Cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Failures throw, so a certificate that could not be made stops the test at its source. The smart
// pointers above free keys and certificates while the exception unwinds.
void Check(bool Ok, const char *What) {
  if (!Ok) throw std::runtime_error(std::string("test certificate: ") + What);
}

KeyPtr MakeKey(KeyKind Kind) {
  KeyPtr Key(Kind == KeyKind::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  Check(Key != nullptr, "key generation");
  return Key;
}

std::string ToPem(X509 *Cert) {
  BIO *Bio = BIO_new(BIO_s_mem());
  Check(Bio != nullptr && PEM_write_bio_X509(Bio, Cert) == 1, "PEM certificate");
  char *Data = nullptr;
  long Length = BIO_get_mem_data(Bio, &Data);
  // Data points into memory the BIO owns, so the text is copied before BIO_free.
  std::string Text(Data, static_cast<size_t>(Length));
  BIO_free(Bio);
  return Text;
}

std::string ToPem(EVP_PKEY *Key) {
  BIO *Bio = BIO_new(BIO_s_mem());
  Check(Bio != nullptr &&
            PEM_write_bio_PrivateKey(Bio, Key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char *Data = nullptr;
  long Length = BIO_get_mem_data(Bio, &Data);
  std::string Text(Data, static_cast<size_t>(Length));
  BIO_free(Bio);
  return Text;
}

std::vector<uint8_t> ToDer(X509 *Cert) {
  // Called with null, i2d_X509 just returns the encoded length.
  int Length = i2d_X509(Cert, nullptr);
  Check(Length > 0, "DER certificate");
  std::vector<uint8_t> Der(static_cast<size_t>(Length));
  // The encoder advances the pointer it is given, so it gets a separate variable instead of the
  // vector's own pointer.
  unsigned char *Out = Der.data();
  i2d_X509(Cert, &Out);
  return Der;
}

void AddExtension(X509 *Cert, X509 *Issuer, int Nid, const std::string &Value) {
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  // The context supplies the certificates from which "hash" and "keyid" values are derived. The
  // subject's public key must therefore be set already, and the issuer must already carry its
  // subject key identifier.
  X509V3_set_ctx(&Ctx, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION *Extension = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value.c_str());
  Check(Extension != nullptr && X509_add_ext(Cert, Extension, -1) == 1, "extension");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(Extension);
}

// A certificate for Key, signed by IssuerKey (IssuerCert nullptr: self-signed).
CertPtr MakeCertificate(EVP_PKEY *Key, const std::string &CommonName, X509 *IssuerCert,
                        int64_t NotBefore, int64_t NotAfter) {
  CertPtr Cert(X509_new());
  Check(Cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(Cert.get(), 2);
  unsigned char Serial[16];
  Check(RAND_bytes(Serial, sizeof Serial) == 1, "serial");
  // Clearing the top bit turns a first byte of 0x9C into 0x1C, for example, and leaves up to 127
  // random bits.
  Serial[0] &= 0x7F;  // a positive serial number
  BIGNUM *Number = BN_bin2bn(Serial, sizeof Serial, nullptr);
  Check(Number != nullptr && BN_to_ASN1_INTEGER(Number, X509_get_serialNumber(Cert.get())),
        "serial");
  BN_free(Number);
  // Both limits are offsets in seconds from the current time, so -86400 means valid since
  // yesterday. A negative NotAfter gives a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(Cert.get()), static_cast<long>(NotBefore));
  X509_gmtime_adj(X509_getm_notAfter(Cert.get()), static_cast<long>(NotAfter));
  X509_NAME *Name = X509_get_subject_name(Cert.get());
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(CommonName.c_str()), -1, -1,
                             0);
  // A self-signed certificate uses its own subject as issuer, so the subject name must be filled
  // in before this point.
  X509 *Issuer = IssuerCert != nullptr ? IssuerCert : Cert.get();
  X509_set_issuer_name(Cert.get(), X509_get_subject_name(Issuer));
  X509_set_pubkey(Cert.get(), Key);
  // The certificate is returned unsigned. Callers add their extensions and then call Sign, because
  // a change after signing would invalidate the signature.
  return Cert;
}

void Sign(X509 *Cert, EVP_PKEY *IssuerKey) {
  // X509_sign returns the signature size, or 0 on failure.
  Check(X509_sign(Cert, IssuerKey, EVP_sha256()) > 0, "signature");
}

}  // namespace

struct TestCa::State {
  KeyPtr Key;
  CertPtr Cert;
};

TestCa::TestCa(const std::string &CommonName, KeyKind Key) : State_(std::make_unique<State>()) {
  State_->Key = MakeKey(Key);
  // Valid from one day ago for 3650 days from now; the day in the past tolerates small clock
  // differences.
  State_->Cert = MakeCertificate(State_->Key.get(), CommonName, nullptr, -86400, 3650L * 86400);
  X509 *Cert = State_->Cert.get();
  AddExtension(Cert, Cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(Cert, Cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates refer to this identifier through their authority key identifier, so it has
  // to be present before Issue is called.
  AddExtension(Cert, Cert, NID_subject_key_identifier, "hash");
  Sign(Cert, State_->Key.get());
  Der_ = ToDer(Cert);
  Pem_ = ToPem(Cert);
}

// Leaves State_ unset; IssueIntermediate fills in the object before returning it.
TestCa::TestCa(Empty) {}
TestCa::TestCa(TestCa &&) noexcept = default;
TestCa &TestCa::operator=(TestCa &&) noexcept = default;
TestCa::~TestCa() = default;

void TestCa::WriteTo(const std::string &Folder, const std::string &Name) const {
  WriteTextFile(Folder + "/" + Name + ".crt", Pem_);
}

IssuedCertificate TestCa::Issue(const CertificateOptions &Options) const {
  KeyPtr Key = MakeKey(Options.Key);
  CertPtr Cert = MakeCertificate(Key.get(), Options.CommonName, State_->Cert.get(),
                                 Options.NotBeforeOffset, Options.NotAfterOffset);
  X509 *Issuer = State_->Cert.get();
  AddExtension(Cert.get(), Issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(Cert.get(), Issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(Cert.get(), Issuer, NID_ext_key_usage, "serverAuth");
  AddExtension(Cert.get(), Issuer, NID_authority_key_identifier, "keyid:always");
  std::string Names;
  for (const std::string &Dns : Options.DnsNames)
    Names += (Names.empty() ? "" : ",") + ("DNS:" + Dns);
  for (const std::string &Ip : Options.IpAddresses)
    Names += (Names.empty() ? "" : ",") + ("IP:" + Ip);
  if (!Names.empty()) AddExtension(Cert.get(), Issuer, NID_subject_alt_name, Names);
  Sign(Cert.get(), State_->Key.get());

  IssuedCertificate Result;
  Result.CertificateDer = ToDer(Cert.get());
  Result.CertificatePem = ToPem(Cert.get());
  Result.PrivateKeyPem = ToPem(Key.get());
  // The leaf comes first, followed by its issuers. ChainAbove_ is empty for a root, so the root
  // itself is not part of the chain.
  Result.ChainPem = Result.CertificatePem + ChainAbove_;
  return Result;
}

TestCa TestCa::IssueIntermediate(const std::string &CommonName, KeyKind Key) const {
  TestCa Result{Empty{}};
  Result.State_ = std::make_unique<State>();
  Result.State_->Key = MakeKey(Key);
  Result.State_->Cert = MakeCertificate(Result.State_->Key.get(), CommonName, State_->Cert.get(),
                                        -86400, 3650L * 86400);
  X509 *Cert = Result.State_->Cert.get();
  AddExtension(Cert, State_->Cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(Cert, State_->Cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(Cert, State_->Cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(Cert, State_->Cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with this authority's key, not the new one held in Result.
  Sign(Cert, State_->Key.get());
  Result.Der_ = ToDer(Cert);
  Result.Pem_ = ToPem(Cert);
  // Each level puts itself in front of the chain above it. With a root, intermediate A and
  // intermediate B below A, B stores B + A, and a leaf from B is sent as leaf + B + A.
  Result.ChainAbove_ = Result.Pem_ + ChainAbove_;
  return Result;
}

void IssuedCertificate::WriteTo(const std::string &Folder, const std::string &Name) const {
  WriteTextFile(Folder + "/" + Name + ".crt", ChainPem);
  WriteTextFile(Folder + "/" + Name + ".key", PrivateKeyPem);
}

void WriteTextFile(const std::string &Path, const std::string &Text) {
  FILE *File = std::fopen(Path.c_str(), "wb");
  Check(File != nullptr, "file open");
  bool Ok = std::fwrite(Text.data(), 1, Text.size(), File) == Text.size();
  // fclose flushes buffered data and can fail even when fwrite succeeded, so its result counts
  // too. It stands first in the condition so that the file is closed after a short write as well.
  Ok = std::fclose(File) == 0 && Ok;
  Check(Ok && chmod(Path.c_str(), 0644) == 0, "file write");
}

}  // namespace quilvane::test

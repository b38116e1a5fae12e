/*
 * Turns PEM files into the bytes of a UEFI signature database in two separate steps.
 * ReadPemCertificates has OpenSSL decode each certificate and re-encode it as DER, and
 * BuildCaVariable then wraps each DER blob in a signature list of its own. Only byte vectors pass
 * between the two, so the order of the certificates becomes the order of the lists.
 */
#include "tools/ca_variable.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/guids.h"

namespace quilvane::tools {

namespace {

// Owner of the entries this command writes.
constexpr EFI_GUID kOwnerGuid =
    EFI_GUID_VALUE(0x5f1d6a3e, 0x8c2b, 0x4e71, 0x9a, 0x0c, 0x3d, 0x44, 0x71, 0xe2, 0x9b, 0x16);

void Append(std::vector<uint8_t> *Out, const void *Data, size_t Size) {
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  Out->insert(Out->end(), Bytes, Bytes + Size);
}

}  // namespace

bool ReadPemCertificates(const std::vector<std::string> &Files,
                         std::vector<std::vector<uint8_t>> *DerCertificates, std::string *Error) {
  for (const std::string &Path : Files) {
    std::unique_ptr<BIO, decltype(&BIO_free)> In(BIO_new_file(Path.c_str(), "r"), BIO_free);
    if (!In) {
      *Error = "cannot read " + Path;
      return false;
    }
    size_t Found = 0;
    while (X509 *Certificate = PEM_read_bio_X509(In.get(), nullptr, nullptr, nullptr)) {
      // A null Der makes i2d_X509 allocate the output buffer, which OPENSSL_free must release once
      // its bytes are copied.
      unsigned char *Der = nullptr;
      const int Length = i2d_X509(Certificate, &Der);
      X509_free(Certificate);
      if (Length <= 0) {
        *Error = "cannot encode a certificate of " + Path;
        return false;
      }
      DerCertificates->emplace_back(Der, Der + Length);
      OPENSSL_free(Der);
      Found++;
    }
    if (Found == 0) {
      *Error = Path + " holds no PEM certificate";
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> BuildCaVariable(const std::vector<std::vector<uint8_t>> &DerCertificates) {
  std::vector<uint8_t> Out;
  for (const auto &Der : DerCertificates) {
    EFI_SIGNATURE_LIST List{};
    List.SignatureType = gEfiCertX509Guid;
    List.SignatureHeaderSize = 0;
    // The entry size counts the owner GUID as well as the DER: 1000 bytes of DER give 16 + 1000 =
    // 1016 here, and 28 + 1016 = 1044 for the whole list.
    List.SignatureSize = static_cast<UINT32>(sizeof(EFI_GUID) + Der.size());
    List.SignatureListSize = static_cast<UINT32>(sizeof(EFI_SIGNATURE_LIST) + List.SignatureSize);
    Append(&Out, &List, sizeof(List));
    Append(&Out, &kOwnerGuid, sizeof(kOwnerGuid));
    Append(&Out, Der.data(), Der.size());
  }
  return Out;
}

}  // namespace quilvane::tools

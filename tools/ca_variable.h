// The content of the "TlsCaCertificate" variable: one EFI_SIGNATURE_LIST of type X.509 per
// certificate (certificates differ in size, and a list's entries share one size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quilvane::tools {

// Reads every certificate of every PEM file, in order. False, with the reason, when a file
// cannot be read or holds no certificate.
bool ReadPemCertificates(const std::vector<std::string> &Files,
                         std::vector<std::vector<uint8_t>> *DerCertificates, std::string *Error);

std::vector<uint8_t> BuildCaVariable(const std::vector<std::vector<uint8_t>> &DerCertificates);

}  // namespace quilvane::tools

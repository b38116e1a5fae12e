// ParseUrl and every getter over arbitrary text. Beyond memory safety: fields lie inside the
// text in their order, the authority's parts inside the authority, and what the getters return
// agrees with the fields they read.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "common/memory.h"
#include "fuzz/fuzz_host.h"
#include "message/url_parser.h"

using namespace quilvane::fuzz;

namespace {

// Both ends are exclusive, so an inner field may finish exactly where the outer one does: offset 7
// with length 16 holds offset 19 with length 4, as both end at 23.
bool Contains(const UrlFieldData &Outer, const UrlFieldData &Inner) {
  return Inner.FieldOffset >= Outer.FieldOffset &&
         Inner.FieldOffset + Inner.FieldLength <= Outer.FieldOffset + Outer.FieldLength;
}

// Checks the parsed offsets before CheckGetters uses them to index the text.
void CheckFields(const UrlParser &Parser, uint32_t Length) {
  uint32_t MainEnd = 0;
  // The list is in URL order, and MainEnd carries the end of the last present field from one to
  // the next. Absent fields are skipped and leave it as it was.
  for (UrlField Field :
       {UrlFieldScheme, UrlFieldAuthority, UrlFieldPath, UrlFieldQuery, UrlFieldFragment}) {
    if (!UrlHasField(&Parser, Field)) continue;
    const UrlFieldData &Data = Parser.FieldData[Field];
    Check(Data.FieldLength != 0, "a present field is not empty");
    // Gaps are allowed because delimiters belong to no field: a four-letter scheme ends at 4, and
    // the authority after the colon and two slashes starts at 7.
    Check(Data.FieldOffset >= MainEnd, "main fields are in order and do not overlap");
    MainEnd = Data.FieldOffset + Data.FieldLength;
    Check(MainEnd <= Length, "a field ends inside the text");
  }
  for (UrlField Field : {UrlFieldUserInfo, UrlFieldHost, UrlFieldPort}) {
    if (!UrlHasField(&Parser, Field)) continue;
    // Must hold before the next check, which reads the authority's entry.
    Check(UrlHasField(&Parser, UrlFieldAuthority), "authority parts need an authority");
    Check(Contains(Parser.FieldData[UrlFieldAuthority], Parser.FieldData[Field]),
          "authority parts lie inside the authority");
  }
  Check((Parser.FieldBitmap >> UrlFieldMax) == 0, "no bit beyond the last field");
}

// Calls each getter on a parsed URL and ties its status and result back to the field it reads. The
// host string comes from the pool and is freed here, or CheckNoLeak would count it.
void CheckGetters(const char *Url, const UrlParser &Parser) {
  CHAR8 *Host = nullptr;
  EFI_STATUS Status = GetHostFromUrl(Url, &Parser, &Host);
  if (!UrlHasField(&Parser, UrlFieldHost)) {
    Check(Status == EFI_NOT_FOUND, "no host field: not found");
  } else {
    // A present host may still be refused, so both results are allowed; only success gives a
    // string to look at.
    Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER, "host status");
  }
  if (Status == EFI_SUCCESS) {
    // Decoding can only shorten: an escape such as %41 takes three characters and yields one.
    Check(std::strlen(Host) <= Parser.FieldData[UrlFieldHost].FieldLength,
          "a decoded host is no longer than its field");
    EFI_IPv4_ADDRESS V4;
    std::memset(&V4, 0xA5, sizeof(V4));
    // This getter takes the decoded host string, not the URL and its parser record.
    EFI_STATUS V4Status = GetIpv4FromUrl(Host, &V4);
    Check(V4Status == EFI_SUCCESS || V4Status == EFI_INVALID_PARAMETER, "ipv4 status");
    if (V4Status == EFI_SUCCESS) {
      Check(Host[0] >= '0' && Host[0] <= '9', "an IPv4 host starts with a digit");
    }
    FreePool(Host);
  }

  UINT16 Port = 0;
  Status = GetPortFromUrl(Url, &Parser, &Port);
  if (!UrlHasField(&Parser, UrlFieldPort)) Check(Status == EFI_NOT_FOUND, "no port: not found");
  if (Status == EFI_SUCCESS) {
    // Every byte of the field is a digit or a percent escape of one.
    const UrlFieldData &Field = Parser.FieldData[UrlFieldPort];
    for (uint32_t I = 0; I < Field.FieldLength; I++) {
      char C = Url[Field.FieldOffset + I];
      // The field is still in its raw form, where the digit 8 may be written %38; hence the
      // percent sign and the hexadecimal letters.
      Check((C >= '0' && C <= '9') || C == '%' || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'),
            "a port holds digits only");
    }
  }

  EFI_IPv6_ADDRESS V6;
  Status = GetIpv6FromUrl(Url, &Parser, &V6);
  if (Status == EFI_SUCCESS) {
    const UrlFieldData &Field = Parser.FieldData[UrlFieldHost];
    // The field includes its brackets. Inner below drops them, so a field of 5 characters leaves 3
    // for inet_pton.
    Check(Url[Field.FieldOffset] == '[' && Url[Field.FieldOffset + Field.FieldLength - 1] == ']',
          "an IPv6 host is bracketed");
    // Where the literal is plain colon-hexadecimal, the C library reads the same address.
    std::string Inner(Url + Field.FieldOffset + 1, Field.FieldLength - 2);
    // inet_pton knows neither percent escapes, prefix lengths nor 0x, so literals with these are
    // not compared.
    if (Inner.find_first_of("%/xX") == std::string::npos) {
      in6_addr Want{};
      Check(inet_pton(AF_INET6, Inner.c_str(), &Want) == 1, "the C library reads it too", Inner);
      Check(std::memcmp(&Want, V6.Addr, 16) == 0, "the same IPv6 address", Inner);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzPlatform();
  if (Size > 0xFFFF) return 0;
  // No NUL is asked for after the text, so the parser has only the length to tell it where to
  // stop.
  ExactBytes Url(Data, Size, /*WithNul=*/false);
  UrlParser *Parser = nullptr;
  EFI_STATUS Status = ParseUrl(Url.Data(), static_cast<UINT32>(Size), &Parser);
  // One space, carriage return or line feed anywhere is enough to require a refusal.
  bool HasRefused = std::memchr(Data, ' ', Size) || std::memchr(Data, '\r', Size) ||
                    std::memchr(Data, '\n', Size);
  if (Size == 0 || HasRefused) Check(Status == EFI_INVALID_PARAMETER, "refused characters");
  if (Status == EFI_SUCCESS) {
    CheckFields(*Parser, static_cast<uint32_t>(Size));
    CheckGetters(Url.Data(), *Parser);
    // The record belongs to the caller after success, and the getters above still read it, so it
    // goes last.
    FreePool(Parser);
  } else {
    Check(Status == EFI_INVALID_PARAMETER, "ParseUrl refuses with invalid parameter");
    // A failed parse must hand back nothing, as this path frees nothing.
    Check(Parser == nullptr, "no record on failure");
  }
  CheckNoLeak("url_fuzz");
  return 0;
}

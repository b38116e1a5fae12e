// The four text conversions over arbitrary NUL-terminated text, each checked against the C
// library on the part of the text it says it consumed.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_host.h"
#include "message/text_conversion.h"

using namespace quilvane::fuzz;

namespace {

// The value a conversion has to leave in its output when the number does not fit 64 bits;
// CheckNumber compares against it.
constexpr UINT64 kAllOnes = ~static_cast<UINT64>(0);

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// The digits of the consumed text (blanks and a hexadecimal prefix dropped) read by strtoull:
// its value, and whether it overflowed.
UINT64 LibraryValue(const char *Text, size_t Length, int Base, bool *Overflow) {
  // The copy ends where the converter stopped. Run on the original text, strtoull would read on
  // into later digits.
  std::string Digits(Text, Length);
  size_t Start = Digits.find_first_not_of(" \t");
  // Text of blanks alone becomes empty, which strtoull reads as 0, so a converter that consumes
  // only blanks must give 0.
  Digits.erase(0, Start == std::string::npos ? Digits.size() : Start);
  size_t Prefix = Digits.find_first_of("xX");
  // Everything through the x goes, so " 0x1F" becomes "1F" and reads as 31. It also covers a bare
  // "x1F", where strtoull would stop at the x and give 0.
  if (Base == 16 && Prefix != std::string::npos) Digits.erase(0, Prefix + 1);
  // A successful strtoull leaves errno alone, so an old ERANGE would otherwise pass for an
  // overflow.
  errno = 0;
  UINT64 Value = std::strtoull(Digits.c_str(), nullptr, Base);
  *Overflow = errno == ERANGE;
  return Value;
}

// Runs one converter and judges its three outputs together. Success means the consumed text has
// the library's value and no digit was left behind; failure means the digit at End is the one that
// no longer fits.
void CheckNumber(EFI_STATUS (*Convert)(const CHAR8 *, const CHAR8 **, UINT64 *), int Base,
                 const char *Text, size_t Length) {
  const CHAR8 *End = nullptr;
  // Neither 0 nor the overflow maximum, so a converter that forgets to write its output is noticed
  // unless the text happens to read as 7.
  UINT64 Value = 7;
  EFI_STATUS Status = Convert(Text, &End, &Value);
  // This has to come before the subtraction below, where an End in front of Text would turn into a
  // huge Used.
  Check(End >= Text && End <= Text + Length, "the end lies inside the text");
  size_t Used = static_cast<size_t>(End - Text);
  auto IsDigit = [&](char C) { return Base == 10 ? IsDecimalDigit(C) : IsHexDigit(C); };
  if (Status == EFI_SUCCESS) {
    for (size_t I = 0; I < Used; I++) {
      // Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78), so both cases of the prefix pass.
      Check(IsBlank(Text[I]) || IsDigit(Text[I]) || (Base == 16 && (Text[I] | 0x20) == 'x'),
            "only blanks, digits and a prefix are consumed");
    }
    bool Overflow = false;
    Check(LibraryValue(Text, Used, Base, &Overflow) == Value && !Overflow,
          "the value is the library's", std::string(Text, Used));
    // After a prefix nothing may be left unread: "0x" followed by a digit is read through.
    if (Used != 0 && (Text[Used - 1] | 0x20) != 'x') {
      // Used can equal Length here; Text[Used] is then the terminating NUL, which is no digit.
      Check(!IsDigit(Text[Used]), "stops only at a non-digit", Text);
    }
  } else {
    Check(Status == EFI_UNSUPPORTED, "a number fails only by overflowing");
    // End pointing at a digit also proves Used < Length, which the Used + 1 below relies on.
    Check(Value == kAllOnes && IsDigit(*End), "overflow stops at the digit with the maximum");
    bool Overflow = false;
    // One digit more than was consumed must overflow. For 18446744073709551616, which is 2^64,
    // Used is 19 and the twentieth digit brings ERANGE.
    LibraryValue(Text, Used + 1, Base, &Overflow);
    Check(Overflow, "the library overflows there too", std::string(Text, Used + 1));
  }
}

// On success the text is parsed a second time with strtoul, and that walk must give the same bytes
// and stop at the same End.
void CheckIpv4(const char *Text, size_t Length) {
  EFI_IPv4_ADDRESS Address;
  // A fill pattern that shows whether a refused text wrote to the address.
  std::memset(&Address, 0xA5, sizeof(Address));
  const CHAR8 *End = nullptr;
  EFI_STATUS Status = TextToIpv4Address(Text, &End, &Address);
  if (EFI_ERROR(Status)) {
    Check(Status == EFI_INVALID_PARAMETER && End == nullptr && Address.Addr[0] == 0xA5,
          "a refused IPv4 text leaves the outputs");
    return;
  }
  Check(End >= Text && End <= Text + Length, "the end lies inside the text");
  // Read it again: four numbers of at most 255 with dots, then "/" and prefixes of at most 32.
  const char *P = Text;
  for (int I = 0; I < 4; I++) {
    if (I != 0) Check(*P++ == '.', "dots between the numbers");
    char *Next = nullptr;
    unsigned long Number = std::strtoul(P, &Next, 10);
    // strtoul skips white space and takes a sign, so the first character is tested separately.
    // Equality with a stored byte also limits the number to 255.
    Check(Next != P && IsDecimalDigit(*P) && Number == Address.Addr[I], "each byte", Text);
    P = Next;
  }
  while (P < End) {
    Check(*P++ == '/', "only prefixes follow", Text);
    // A slash may be the last consumed character, with no number after it.
    if (P == End) break;
    char *Next = nullptr;
    unsigned long Prefix = std::strtoul(P, &Next, 10);
    Check(IsDecimalDigit(*P) && Next <= End && Prefix <= 32, "a prefix of at most 32", Text);
    P = Next;
  }
  // Also catches a fourth number that runs beyond End, since the loop above is then skipped.
  Check(P == End, "the end is where the reading stopped", Text);
}

void CheckIpv6(const char *Text, size_t Length) {
  EFI_IPv6_ADDRESS Address;
  std::memset(&Address, 0xA5, sizeof(Address));
  // End is compared with this pointer itself, not with its characters, to see that a refusal left
  // it untouched.
  const CHAR8 *Sentinel = "sentinel";
  const CHAR8 *End = Sentinel;
  EFI_STATUS Status = TextToIpv6Address(Text, &End, &Address);

  // The literal without its prefix, as the C library sees it.
  std::string Whole(Text, Length);
  in6_addr Library{};
  // Only text without a hexadecimal prefix, a slash or a dot is held to the rule that whatever
  // inet_pton accepts must be accepted here.
  bool Plain = Whole.find_first_of("xX/.") == std::string::npos;
  bool LibraryReads = Plain && inet_pton(AF_INET6, Whole.c_str(), &Library) == 1;

  if (EFI_ERROR(Status)) {
    Check(Status == EFI_UNSUPPORTED && End == Sentinel && Address.Addr[0] == 0xA5,
          "a refused IPv6 text leaves the outputs");
    Check(!LibraryReads, "what the library reads is read", Whole);
    return;
  }
  Check(End >= Text && End <= Text + Length, "the end lies inside the text");
  std::string Used(Text, static_cast<size_t>(End - Text));
  size_t Slash = Used.find('/');
  // Without a slash, Slash is npos and substr returns all of Used.
  std::string Literal = Used.substr(0, Slash);
  // inet_pton takes no 0x prefix, so such literals have no library answer to compare with.
  if (Literal.find_first_of("xX") == std::string::npos) {
    in6_addr Want{};
    Check(inet_pton(AF_INET6, Literal.c_str(), &Want) == 1, "the library reads it too", Literal);
    Check(std::memcmp(&Want, Address.Addr, 16) == 0, "the same address", Literal);
  }
  if (LibraryReads) Check(End == Text + Length, "a whole literal is read whole", Whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzPlatform();
  ExactBytes Text(Data, Size, /*WithNul=*/true);
  // The input may hold NUL bytes of its own; the text ends at the first, and so do all the bounds
  // below.
  size_t Length = std::strlen(Text.Data());
  CheckNumber(DecimalTextToNumber, 10, Text.Data(), Length);
  CheckNumber(HexTextToNumber, 16, Text.Data(), Length);
  CheckIpv4(Text.Data(), Length);
  CheckIpv6(Text.Data(), Length);
  CheckNoLeak("text_fuzz");
  return 0;
}

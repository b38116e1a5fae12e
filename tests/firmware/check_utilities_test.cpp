// The firmware check's freestanding HTTP utilities against the host platform's: Parse takes
// network input, so the check's must be exactly as strict. Every header section built from the
// bytes that matter, in every order up to a few bytes long, parses to the same status and fields
// in both; Build of the same seeds and lists writes the same message.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/services/http_utilities.h"
#include "tests/support/host_test.h"

// The check's sources as they stand: it is an image of its own, with no library to link.
#include "firmware/check/runtime.cpp"
#include "firmware/services/environment.cpp"
#include "firmware/services/http_utilities.cpp"

namespace quilvane::test {
namespace {

struct Parsed {
  EFI_STATUS Status;
  std::vector<std::string> Fields;  // name, value, name, value...
  bool operator==(const Parsed &) const = default;
  friend std::ostream &operator<<(std::ostream &Out, const Parsed &P) {
    Out << "status " << std::hex << P.Status << std::dec;
    for (const std::string &Field : P.Fields) Out << " [" << Field << "]";
    return Out;
  }
};

class CheckUtilities : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    check::SetTables(gImageHandle, gST);
    services::SetEnvironment({check::gBS, check::Allocate, check::Free, check::AllocateForDriver,
                              check::FreeFromDriver});
  }

  // Parses Text from a buffer of exactly its size, so that a read past the end is caught by the
  // address sanitizer; frees what came back as the driver does.
  static Parsed Parse(EFI_HTTP_UTILITIES_PROTOCOL *Utilities, const std::string &Text) {
    std::unique_ptr<CHAR8[]> Exact(new CHAR8[Text.size() + 1]);
    Text.copy(Exact.get(), Text.size());
    EFI_HTTP_HEADER *Headers = nullptr;
    UINTN Count = 0;
    Parsed Out{Utilities->Parse(Utilities, Exact.get(), Text.size(), &Headers, &Count), {}};
    if (EFI_ERROR(Out.Status)) return Out;
    for (UINTN I = 0; I < Count; I++) {
      Out.Fields.push_back(Headers[I].FieldName);
      Out.Fields.push_back(Headers[I].FieldValue);
      gBS->FreePool(Headers[I].FieldName);
      gBS->FreePool(Headers[I].FieldValue);
    }
    if (Headers != nullptr) gBS->FreePool(Headers);
    return Out;
  }

  struct Built {
    EFI_STATUS Status;
    std::string Message;
    bool operator==(const Built &) const = default;
    friend std::ostream &operator<<(std::ostream &Out, const Built &B) {
      return Out << "status " << std::hex << B.Status << std::dec << " [" << B.Message << "]";
    }
  };

  static Built Build(EFI_HTTP_UTILITIES_PROTOCOL *Utilities, const std::string *Seed,
                     std::vector<std::string> Delete,
                     std::vector<std::pair<std::string, std::string>> Append) {
    std::vector<CHAR8 *> DeleteList;
    for (std::string &Name : Delete) DeleteList.push_back(Name.data());
    std::vector<EFI_HTTP_HEADER> Headers;
    for (auto &[Name, Value] : Append) Headers.push_back({Name.data(), Value.data()});
    std::vector<EFI_HTTP_HEADER *> AppendList;
    for (EFI_HTTP_HEADER &Header : Headers) AppendList.push_back(&Header);
    std::string SeedText = Seed != nullptr ? *Seed : "";
    UINTN Size = 0;
    VOID *Message = nullptr;
    Built Out{Utilities->Build(Utilities, SeedText.size(),
                               Seed != nullptr ? SeedText.data() : nullptr, DeleteList.size(),
                               DeleteList.empty() ? nullptr : DeleteList.data(), AppendList.size(),
                               AppendList.empty() ? nullptr : AppendList.data(), &Size, &Message),
              {}};
    if (!EFI_ERROR(Out.Status)) {
      Out.Message.assign(static_cast<const char *>(Message), Size);
      gBS->FreePool(Message);
    }
    return Out;
  }
};

std::string Describe(const std::string &Text) {
  std::string Out;
  for (unsigned char C : Text) {
    if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      char Hex[8];
      std::snprintf(Hex, sizeof(Hex), "\\x%02x", C);
      Out += Hex;
    }
  }
  return Out;
}

TEST_F(CheckUtilities, ParseAgreesWithTheHostOnEverySmallSection) {
  // Name and value bytes, every separator, line ends, the control bytes that must be refused,
  // and a byte above 0x7F.
  const std::string Alphabet("Ab: \t\r\n\0\x01\x7f\xc3(", 12);
  const std::vector<std::string> Frames = {"", "A: ", "A: x\r\n", "X-1:v\r\n\r\n"};
  std::vector<std::string> Pieces = {""};
  for (size_t Length = 1; Length <= 4; Length++) {
    std::vector<std::string> Longer;
    for (const std::string &Piece : Pieces) {
      if (Piece.size() + 1 != Length) continue;
      for (char C : Alphabet) Longer.push_back(Piece + C);
    }
    Pieces.insert(Pieces.end(), Longer.begin(), Longer.end());
  }
  size_t Compared = 0;
  size_t Accepted = 0;  // sections with fields, accepted by both
  for (const std::string &Frame : Frames) {
    for (const std::string &Piece : Pieces) {
      for (const std::string &Text : {Frame + Piece, Piece + Frame}) {
        Parsed Host = Parse(host::services::HttpUtilities(), Text);
        Parsed Check = Parse(::services::HttpUtilitiesInterface(), Text);
        ASSERT_EQ(Check, Host) << "\"" << Describe(Text) << "\"";
        Compared++;
        if (!EFI_ERROR(Host.Status) && !Host.Fields.empty()) Accepted++;
      }
    }
  }
  EXPECT_GT(Compared, 100000u);
  EXPECT_GT(Accepted, 5000u) << "enough sections must reach the fields, not only the refusals";
}

TEST_F(CheckUtilities, BuildAgreesWithTheHost) {
  const std::string Seeds[] = {"", "A: 1\r\nB: 2\r\n\r\n", "a: 1\r\n  more\r\nA: 3\r\nC:\r\n",
                               "broken\r\n", "A: 1\r\n\r\nB: 2\r\n"};
  const std::vector<std::vector<std::string>> Deletes = {{}, {"a"}, {"B", "nothing"}, {"A", "C"}};
  const std::vector<std::vector<std::pair<std::string, std::string>>> Appends = {
      {},
      {{"A", "9"}},
      {{"b", "8"}, {"A", "7"}, {"A", "6"}},
      {{"New", "x y"}},
      {{"A B", "1"}},
      {{"A", "line\r\nForged: 1"}},
      {{"", "v"}}};
  for (int WithSeed = 0; WithSeed < 2; WithSeed++) {
    for (const std::string &Seed : Seeds) {
      for (const auto &Delete : Deletes) {
        for (const auto &Append : Appends) {
          const std::string *SeedPointer = WithSeed != 0 ? &Seed : nullptr;
          Built Host = Build(host::services::HttpUtilities(), SeedPointer, Delete, Append);
          Built Check = Build(::services::HttpUtilitiesInterface(), SeedPointer, Delete, Append);
          ASSERT_EQ(Check, Host) << "seed \"" << Describe(Seed) << "\"";
        }
      }
    }
  }
}

}  // namespace
}  // namespace quilvane::test

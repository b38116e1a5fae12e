// The host's HTTP utilities: Parse over arbitrary header sections (and with one of its
// allocations failing), and Build with delete and append lists, checked against a model of
// what Build promises and by parsing what it wrote.
//
// Input: the seed section, then after a NUL the names to delete (one a line), then after a
// second NUL the fields to append ("Name:Value" a line).
#include <cstring>
#include <string>
#include <vector>

#include "common/memory.h"
#include "fuzz/fuzz_host.h"
#include "host/services/http_utilities.h"

using namespace quilvane::fuzz;
using quilvane::host::services::HttpUtilities;
using quilvane::host::services::HttpUtilitiesBuild;
using quilvane::host::services::HttpUtilitiesParse;

namespace {

// Lines beyond this cap are dropped before either Build or Model sees the list, so both work on
// the same cut-down list.
constexpr size_t kMaxListLength = 32;

// Equality is exact, including the letter case of names, so the final comparison with Model also
// pins which spelling of a name Build keeps.
struct Field {
  std::string Name, Value;
  bool operator==(const Field &) const = default;
};

// strchr also finds a string's terminating NUL, so without the test for zero a NUL byte would
// count as a token character.
bool IsTokenChar(unsigned char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
         (C != 0 && std::strchr("!#$%&'*+-.^_`|~", C) != nullptr);
}
bool IsToken(const std::string &S) {
  if (S.empty()) return false;
  for (unsigned char C : S) {
    if (!IsTokenChar(C)) return false;
  }
  return true;
}
// An empty value passes, and so do bytes from 0x80 up, since C is unsigned; tab is the one control
// character let through.
bool IsValue(const std::string &S) {
  for (unsigned char C : S) {
    if ((C < 0x20 && C != '\t') || C == 0x7F) return false;
  }
  return true;
}
// For " a b\t" the first kept index is 1 and the last is 3, giving length 3 and "a b". A text of
// blanks alone returns early, because substr would throw on a start of npos.
std::string Trim(const std::string &S) {
  size_t B = S.find_first_not_of(" \t");
  if (B == std::string::npos) return {};
  return S.substr(B, S.find_last_not_of(" \t") - B + 1);
}
bool SameName(const std::string &A, const std::string &B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); I++) {
    auto Fold = [](char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; };
    if (Fold(A[I]) != Fold(B[I])) return false;
  }
  return true;
}
// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> Lines(const std::string &S) {
  std::vector<std::string> Out;
  size_t P = 0;
  while (P < S.size() && Out.size() < kMaxListLength) {
    size_t E = S.find('\n', P);
    if (E == std::string::npos) E = S.size();
    Out.push_back(S.substr(P, E - P));
    P = E + 1;
  }
  return Out;
}

// Parse of Size bytes held in an exact heap block; nullopt-like false on failure.
bool ParseSection(const char *Text, size_t Size, std::vector<Field> *Fields,
                  EFI_STATUS *StatusOut = nullptr) {
  ExactBytes Copy(Text, Size, /*WithNul=*/false);
  // Neither starting value is null or zero, so a failing Parse that merely cleared its outputs
  // would be noticed too.
  EFI_HTTP_HEADER *Headers = reinterpret_cast<EFI_HTTP_HEADER *>(0x1);
  UINTN Count = 12345;
  EFI_STATUS Status = HttpUtilitiesParse(HttpUtilities(), Copy.Data(), Size, &Headers, &Count);
  if (StatusOut != nullptr) *StatusOut = Status;
  if (EFI_ERROR(Status)) {
    Check(Headers == reinterpret_cast<EFI_HTTP_HEADER *>(0x1) && Count == 12345,
          "a failed Parse leaves its outputs");
    return false;
  }
  Check((Count == 0) == (Headers == nullptr), "no fields, no array");
  Fields->clear();
  for (UINTN I = 0; I < Count; I++) {
    // The strings are copied here because the pool buffers behind them are freed before the loop
    // moves on.
    Field F{Headers[I].FieldName, Headers[I].FieldValue};
    Check(IsToken(F.Name), "a parsed name is a token", F.Name);
    Check(IsValue(F.Value) && Trim(F.Value) == F.Value, "a parsed value is clean", F.Value);
    Fields->push_back(F);
    FreePool(Headers[I].FieldName);
    FreePool(Headers[I].FieldValue);
  }
  FreePool(Headers);
  return true;
}

// Call this only with a seed that has just parsed, and with the allocation count of that run: the
// injected failure is then the only reason for Parse to fail. With 5 allocations and a Choice of
// 12, the third one fails.
void CheckParseUnderFailure(const std::string &Seed, uint64_t Allocations, uint32_t Choice) {
  if (Allocations == 0) return;
  quilvane::host::Pool &Pool = FuzzPlatform().GetPool();
  Pool.FailNthAllocation(1 + Choice % Allocations);
  std::vector<Field> Ignored;
  EFI_STATUS Status = EFI_SUCCESS;
  ParseSection(Seed.data(), Seed.size(), &Ignored, &Status);
  // Disarm the failure before anything else runs, or a later allocation could fail in its place.
  Pool.FailNthAllocation(0);
  Check(Status == EFI_OUT_OF_RESOURCES, "a failed allocation fails Parse");
  CheckNoLeak("header_fuzz (allocation failure)");
}

// What Build promises for a seed that parses.
std::vector<Field> Model(std::vector<Field> Seed, const std::vector<std::string> &Deletes,
                         const std::vector<Field> &Appends) {
  // FromSeed marks the entries an append may still replace. Once an append has written an entry, a
  // later append of the same name leaves it alone and adds another.
  struct Entry {
    Field F;
    bool FromSeed;
  };
  std::vector<Entry> Out;
  for (Field &F : Seed) {
    bool Deleted = false;
    for (const std::string &D : Deletes) Deleted = Deleted || SameName(F.Name, D);
    if (!Deleted) Out.push_back({F, true});
  }
  for (const Field &A : Appends) {
    bool Placed = false;
    for (size_t I = 0; I < Out.size();) {
      if (!Out[I].FromSeed || !SameName(Out[I].F.Name, A.Name)) {
        I++;
      } else if (!Placed) {
        Out[I] = {{A.Name, Trim(A.Value)}, false};
        Placed = true;
        I++;
      } else {
        Out.erase(Out.begin() + static_cast<long>(I));
      }
    }
    if (!Placed) Out.push_back({{A.Name, Trim(A.Value)}, false});
  }
  std::vector<Field> Result;
  for (Entry &E : Out) Result.push_back(E.F);
  return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzPlatform();
  std::string Input(reinterpret_cast<const char *>(Data), Size);
  size_t First = Input.find('\0');
  std::string Seed = Input.substr(0, First);
  std::string DeleteText, AppendText;
  if (First != std::string::npos) {
    size_t Second = Input.find('\0', First + 1);
    // With no second NUL the length is npos, so the rest of the input is the delete list.
    DeleteText = Input.substr(First + 1, Second == std::string::npos ? Second : Second - First - 1);
    // Lists hold C texts: a third NUL ends them.
    if (Second != std::string::npos) AppendText = Input.substr(Second + 1);
    AppendText = AppendText.substr(0, AppendText.find('\0'));
  }

  quilvane::host::Pool &Pool = FuzzPlatform().GetPool();
  uint64_t Before = Pool.AllocationCount();
  std::vector<Field> Parsed;
  bool SeedParses = ParseSection(Seed.data(), Seed.size(), &Parsed);
  uint64_t Allocations = Pool.AllocationCount() - Before;
  CheckNoLeak("header_fuzz (parse)");
  if (SeedParses) {
    // The choice is computed from the input alone, so the same input always fails the same
    // allocation; unsigned overflow simply wraps.
    uint32_t Choice = 0;
    for (unsigned char C : Input) Choice = Choice * 31 + C;
    CheckParseUnderFailure(Seed, Allocations, Choice);
  }

  std::vector<std::string> Deletes = Lines(DeleteText);
  std::vector<Field> Appends;
  bool AppendsValid = true;
  for (const std::string &Line : Lines(AppendText)) {
    size_t Colon = Line.find(':');
    // Without a colon the whole line is the name and the value is empty; "a:b:c" splits at the
    // first colon into "a" and "b:c". The value stays untrimmed here, and Model trims it.
    Field F{Line.substr(0, Colon), Colon == std::string::npos ? "" : Line.substr(Colon + 1)};
    AppendsValid = AppendsValid && IsToken(F.Name) && IsValue(F.Value);
    Appends.push_back(F);
  }

  // These lists hold pointers into Deletes, Appends and AppendFields. Each vector is filled before
  // pointers to its elements are taken, and none may grow until Build has returned, as
  // reallocation would leave the pointers dangling.
  std::vector<CHAR8 *> DeleteList;
  for (std::string &D : Deletes) DeleteList.push_back(D.data());
  std::vector<EFI_HTTP_HEADER> AppendFields;
  for (Field &F : Appends) AppendFields.push_back({F.Name.data(), F.Value.data()});
  std::vector<EFI_HTTP_HEADER *> AppendList;
  for (EFI_HTTP_HEADER &H : AppendFields) AppendList.push_back(&H);

  ExactBytes SeedCopy(Seed, /*WithNul=*/false);
  UINTN NewSize = 0;
  VOID *NewMessage = nullptr;
  EFI_STATUS Status = HttpUtilitiesBuild(
      HttpUtilities(), Seed.size(), Seed.empty() ? nullptr : SeedCopy.Data(), DeleteList.size(),
      DeleteList.empty() ? nullptr : DeleteList.data(), AppendList.size(),
      AppendList.empty() ? nullptr : AppendList.data(), &NewSize, &NewMessage);

  // An empty seed is acceptable whatever ParseSection returned for it. Delete names play no part:
  // one that is no token just matches no field.
  bool Expected = (Seed.empty() || SeedParses) && AppendsValid;
  Check((Status == EFI_SUCCESS) == Expected, "Build succeeds exactly when its inputs are sound",
        Seed);
  if (Status == EFI_SUCCESS) {
    const char *Text = static_cast<const char *>(NewMessage);
    Check(Text[NewSize] == '\0', "a NUL follows the message");
    // The size test comes first so that NewSize - 2 cannot wrap below zero.
    Check(NewSize >= 2 && std::memcmp(Text + NewSize - 2, "\r\n", 2) == 0,
          "the message ends with its empty line");
    std::vector<Field> Rebuilt;
    Check(ParseSection(Text, NewSize, &Rebuilt), "what Build writes, Parse reads",
          std::string(Text, NewSize));
    // Parsed holds fields only if the seed parsed; otherwise the model starts from none. The
    // comparison also covers field order.
    std::vector<Field> Want = Model(SeedParses ? Parsed : std::vector<Field>{}, Deletes, Appends);
    Check(Rebuilt == Want, "Build does what it promises", std::string(Text, NewSize));
    FreePool(NewMessage);
  } else {
    // No allocation failure is armed during Build, so running out of resources is not an accepted
    // answer here.
    Check(Status == EFI_INVALID_PARAMETER, "Build refuses with invalid parameter");
  }
  CheckNoLeak("header_fuzz (build)");
  return 0;
}

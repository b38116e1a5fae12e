// The driver's names, as both component-name protocols report them.
#include "driver/driver.h"

namespace {

// Answers requests for the driver's name through two protocol instances, one taking three-letter
// ISO 639-2 codes and the other RFC 4646 tags. Both reach GetName, which first checks the
// requested language against the list of the instance called and then searches the name table for
// the text. Controller names are not offered: those operations return EFI_UNSUPPORTED.
struct NameEntry {
  const CHAR8 *Languages;  // ';'-separated; null ends the table
  const CHAR16 *Name;
};

const NameEntry kDriverNames[] = {{"eng;en", u"Quilvane"}, {nullptr, nullptr}};

CHAR8 kIso639_2Languages[] = "eng";
CHAR8 kRfc4646Languages[] = "en";

// The three-letter code at the start of Language is one of those packed in Supported.
BOOLEAN IsIso639_2Supported(const CHAR8 *Supported, const CHAR8 *Language) {
  for (; Supported[0] != '\0' && Supported[1] != '\0' && Supported[2] != '\0'; Supported += 3) {
    // The supported letters are not NUL here, so a Language shorter than three letters fails at
    // its terminator and is not read beyond it.
    if (Language[0] == Supported[0] && Language[1] == Supported[1] && Language[2] == Supported[2] &&
        Language[0] != '\0' && Language[1] != '\0') {
      return TRUE;
    }
  }
  return FALSE;
}

// On success *DriverName points at the table's own text, so the caller has nothing to free.
EFI_STATUS GetName(const CHAR8 *Supported, BOOLEAN Iso639_2, CHAR8 *Language, CHAR16 **DriverName) {
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (Supported == nullptr) return EFI_UNSUPPORTED;
  if (Iso639_2 ? !IsIso639_2Supported(Supported, Language)
               : EFI_ERROR(IsLanguageInList(Supported, Language))) {
    return EFI_UNSUPPORTED;
  }
  for (const NameEntry *Entry = kDriverNames; Entry->Languages != nullptr; Entry++) {
    const CHAR8 *Token = Entry->Languages;
    while (*Token != '\0') {
      UINT64 Length = 0;
      while (Token[Length] != '\0' && Token[Length] != ';') Length++;
      // An empty token would match any language, since comparing zero characters gives 0. For "en"
      // the token "eng" fails at its third letter against the terminator, and the next token,
      // "en", matches.
      if (Length != 0 && CompareTextPrefix(Token, Language, Length) == 0) {
        *DriverName = const_cast<CHAR16 *>(Entry->Name);
        return EFI_SUCCESS;
      }
      Token += Length;
      if (*Token == ';') Token++;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                 CHAR16 **DriverName) {
  // The two protocol structures have the same layout, so the cast holds; This keeps its address,
  // which is how GetDriverName sees that it is not the ISO 639-2 instance.
  return GetDriverName(reinterpret_cast<EFI_COMPONENT_NAME_PROTOCOL *>(This), Language, DriverName);
}

EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                     EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                     CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL gHttpComponentName = {GetDriverName, GetControllerName,
                                                  kIso639_2Languages};
EFI_COMPONENT_NAME2_PROTOCOL gHttpComponentName2 = {GetDriverName2, GetControllerName2,
                                                    kRfc4646Languages};

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                CHAR16 **DriverName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Both instances share the operation; the one it is called through decides the code form.
  BOOLEAN Iso639_2 = This == &gHttpComponentName;
  return GetName(This->SupportedLanguages, Iso639_2, Language, DriverName);
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                    CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS IsLanguageInList(const CHAR8 *LanguageList, const CHAR8 *Language) {
  if (LanguageList == nullptr || Language == nullptr) return EFI_UNSUPPORTED;
  const CHAR8 *Token = LanguageList;
  for (;;) {
    while (*Token == ';') Token++;
    if (*Token == '\0') return EFI_UNSUPPORTED;
    UINT64 Length = 0;
    while (Token[Length] != '\0' && Token[Length] != ';') Length++;
    // Equal leading characters alone would accept "en-US" for a listed "en"; the terminator test
    // demands the whole tag. It is reached only after Length characters matched, so it stays
    // within the text.
    if (CompareTextPrefix(Token, Language, Length) == 0 && Language[Length] == '\0') {
      return EFI_SUCCESS;
    }
    Token += Length;
  }
}

INTN CompareTextPrefix(const CHAR8 *First, const CHAR8 *Second, UINT64 N) {
  if (N == 0) return 0;
  // Stops on the N-th character at the latest, so equal first N characters give 0.
  while (*First != '\0' && *First == *Second && N > 1) {
    First++;
    Second++;
    N--;
  }
  // Bytes are compared as signed values: 0xE9 counts as -23 and so sorts before 'a', which is 97.
  return static_cast<INTN>(static_cast<INT8>(*First)) -
         static_cast<INTN>(static_cast<INT8>(*Second));
}

// The driver's names through both component-name protocols, and the language matching they use.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"

namespace {

// Name is read only after success; on an error it may still be null, and a std::u16string cannot
// be built from that.
std::u16string NameOrStatus(EFI_STATUS Status, CHAR16 *Name) {
  if (EFI_ERROR(Status)) return u"<error>";
  return Name;
}

struct NameCase {
  const char *Language;
  bool Iso639_2;  // through the component-name instance, else component-name-2
  EFI_STATUS Want;
};

// Each instance takes exactly one spelling: the component-name instance eng, component-name-2 en.
// A longer tag such as en-US and the empty string are refused.
const NameCase kNameCases[] = {
    {"eng", true, EFI_SUCCESS},        {"fra", true, EFI_UNSUPPORTED},
    {"en", true, EFI_UNSUPPORTED},     {"", true, EFI_UNSUPPORTED},
    {"en", false, EFI_SUCCESS},        {"eng", false, EFI_UNSUPPORTED},
    {"en-US", false, EFI_UNSUPPORTED}, {"", false, EFI_UNSUPPORTED},
    {"fr", false, EFI_UNSUPPORTED},
};

TEST(ComponentName, DriverNameByLanguage) {
  for (const NameCase &Case : kNameCases) {
    CHAR16 *Name = nullptr;
    // The protocol takes a non-const CHAR8 pointer, so the literal is copied into writable
    // storage.
    std::string Language = Case.Language;
    EFI_STATUS Status =
        Case.Iso639_2
            ? gHttpComponentName.GetDriverName(&gHttpComponentName, Language.data(), &Name)
            : gHttpComponentName2.GetDriverName(&gHttpComponentName2, Language.data(), &Name);
    EXPECT_EQ(Status, Case.Want) << Case.Language << (Case.Iso639_2 ? " (639-2)" : " (4646)");
    if (Case.Want == EFI_SUCCESS) EXPECT_EQ(NameOrStatus(Status, Name), u"Quilvane");
  }
}

TEST(ComponentName, RefusesNullArgumentsAndAnswersNoControllerName) {
  CHAR16 *Name = nullptr;
  CHAR8 Eng[] = "eng";
  EXPECT_EQ(gHttpComponentName.GetDriverName(&gHttpComponentName, nullptr, &Name),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gHttpComponentName.GetDriverName(&gHttpComponentName, Eng, nullptr),
            EFI_INVALID_PARAMETER);
  // The language is one this instance supports, so it cannot be the reason for the status.
  EXPECT_EQ(gHttpComponentName.GetControllerName(&gHttpComponentName, nullptr, nullptr, Eng, &Name),
            EFI_UNSUPPORTED);
  CHAR8 En[] = "en";
  EXPECT_EQ(
      gHttpComponentName2.GetControllerName(&gHttpComponentName2, nullptr, nullptr, En, &Name),
      EFI_UNSUPPORTED);
  EXPECT_STREQ(gHttpComponentName.SupportedLanguages, "eng");
  EXPECT_STREQ(gHttpComponentName2.SupportedLanguages, "en");
}

TEST(ComponentName, LanguageListTokensMatchWholeTags) {
  EXPECT_EQ(IsLanguageInList("en;fr", "fr"), EFI_SUCCESS);
  // Empty entries before, between and after the separators are skipped.
  EXPECT_EQ(IsLanguageInList(";;en;;fr;", "fr"), EFI_SUCCESS);
  EXPECT_EQ(IsLanguageInList("en;fr", "f"), EFI_UNSUPPORTED);
  EXPECT_EQ(IsLanguageInList("en-US;fr", "en"), EFI_UNSUPPORTED);
  EXPECT_EQ(IsLanguageInList("", "en"), EFI_UNSUPPORTED);
  // An empty tag does not match the empty entries.
  EXPECT_EQ(IsLanguageInList(";;", ""), EFI_UNSUPPORTED);
}

TEST(ComponentName, TextPrefixComparesAtMostNCharacters) {
  EXPECT_EQ(CompareTextPrefix("abc", "xyz", 0), 0);
  EXPECT_EQ(CompareTextPrefix("en;fr", "en-US", 2), 0);
  // The result is the difference of the first unequal characters: 'g' against the terminating 0
  // gives 'g'.
  EXPECT_EQ(CompareTextPrefix("eng", "en", 3), 'g');
  EXPECT_LT(CompareTextPrefix("ab", "ac", 5), 0);
  // The comparison stops at the terminator both share, so a limit of 10 reads nothing past the
  // end.
  EXPECT_EQ(CompareTextPrefix("ab", "ab", 10), 0);
  EXPECT_LT(CompareTextPrefix("\x80", "a", 1), 0);  // characters taken as signed bytes
}

}  // namespace

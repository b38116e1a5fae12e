// The rules of tries and resumes both callers share.
#include "tools/caller/resume_rules.h"

#include <gtest/gtest.h>

namespace quilvane::caller {
namespace {

TEST(ResumeRules, TheAnswerToAResume) {
  struct Case {
    UINT32 Status;
    UINT64 Offset;
    const char *ContentRange;
    ResumeVerdict Want;
  };
  const Case kCases[] = {
      {206, 100, "bytes 100-199/200", ResumeContinue},
      {206, 100, "BYTES 100-199/*", ResumeContinue},
      {206, 100, "bytes 0-199/200", ResumeRefused},  // would splice the start in again
      {206, 100, nullptr, ResumeRefused},
      {206, 100, "bytes 100-/200", ResumeRefused},
      {200, 100, nullptr, ResumeStartOver},
      {416, 200, "bytes */200", ResumeComplete},
      {416, 200, nullptr, ResumeComplete},
      {416, 300, "bytes */200", ResumeRefused},  // the partial file is longer than the file
      {404, 100, nullptr, ResumeOther},
  };
  for (const Case &C : kCases) {
    EXPECT_EQ(JudgeResume(C.Status, C.Offset, C.ContentRange), C.Want)
        << C.Status << " " << (C.ContentRange ? C.ContentRange : "(none)");
  }
}

TEST(ResumeRules, ContentRangeValuesThatAreNotOne) {
  ContentRange Range;
  // The last value has twenty digits and exceeds 64 bits, so it must be refused rather than wrap
  // to some other offset.
  for (const char *Bad : {"", "bytes", "bytes 1-2", "bytes 1-2/", "items 1-2/3", "bytes a-2/3",
                          "bytes 1-2/3x", "bytes 99999999999999999999-1/2"}) {
    EXPECT_FALSE(ParseContentRange(Bad, &Range)) << Bad;
  }
}

TEST(ResumeRules, WaitsDoubleFromASecondToTenMinutes) {
  EXPECT_EQ(DoublingWaitMs(0), 1000u);
  EXPECT_EQ(DoublingWaitMs(1), 2000u);
  EXPECT_EQ(DoublingWaitMs(3), 8000u);
  // The wait is 1000 ms doubled per try: nine doublings give 512000, a tenth would give 1024000
  // and is held at 600000. A huge count must end at the same limit.
  EXPECT_EQ(DoublingWaitMs(9), 512000u);
  EXPECT_EQ(DoublingWaitMs(10), 600000u);
  EXPECT_EQ(DoublingWaitMs(4000000000u), 600000u);
}

}  // namespace
}  // namespace quilvane::caller

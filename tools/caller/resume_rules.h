// The rules of tries and resumes that the quilvane command and QuilvaneFetch.efi share:
// which answers are a passing trouble, how long to wait before the next try, and what the
// answer to a resume means. Freestanding.
#pragma once

#include "platform/uefi.h"

namespace quilvane::caller {

// 408, 429, 500, 502, 503, 504: tried again with --retry, as curl does.
BOOLEAN IsTransientStatus(UINT32 Number);
// A failure of the way there (time-out, refused or reset connection), tried again too.
BOOLEAN IsTransientFailure(EFI_STATUS Status);

// The wait before the try after try number Try (from 0), in milliseconds: 1 s doubling each
// time up to 10 minutes.
UINT64 DoublingWaitMs(UINT32 Try);

// A Content-Range value: "bytes FIRST-LAST/SIZE" or "bytes */SIZE". FALSE when it is neither.
struct ContentRange {
  BOOLEAN HasFirst;
  UINT64 First;
  BOOLEAN HasSize;
  UINT64 Size;
};
BOOLEAN ParseContentRange(const CHAR8 *Value, ContentRange *Out);

// What the answer to a request for the bytes from Offset on means.
enum ResumeVerdict {
  ResumeContinue,   // a 206 from Offset: the body goes on from the bytes there
  ResumeStartOver,  // a 200: the file changed (or no ranges are served), the whole body came
  ResumeComplete,   // a 416 for a file of Offset bytes: nothing is missing
  ResumeRefused,    // a 206 from elsewhere, or a 416 for a file of another size
  ResumeOther,      // another status: an error, a redirect, judged as any
};
ResumeVerdict JudgeResume(UINT32 Number, UINT64 Offset, const CHAR8 *ContentRangeValue);

}  // namespace quilvane::caller

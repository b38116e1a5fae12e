// The head of a response, judged as its bytes arrive: the status line must read
// "HTTP/1.x SP 3DIGIT" followed by SP or the line's end, and no byte of the block may be NUL.
// A scan keeps where it stopped, so a block that comes in many pieces is read once in all.
#pragma once

#include "platform/uefi.h"

enum HeaderBlockVerdict : UINT32 {
  HeaderBlockIncomplete = 0,  // no blank line yet, nothing wrong so far
  HeaderBlockComplete = 1,    // the block ends with its blank line at Scan->BlockLength
  HeaderBlockMalformed = 2    // not an HTTP/1.x response head: no later byte can mend it
};

typedef struct {
  UINTN Scanned;      // bytes of the block judged so far
  UINTN BlockLength;  // once complete: the block's length, its blank line included
} HeaderBlockScan;

// Judges the bytes from Scan->Scanned up to Length (the block so far, from its first byte). The
// status line is refused as soon as a byte of it cannot belong to one, so a reply that is not
// HTTP fails at once instead of waiting for a blank line that may never come.
HeaderBlockVerdict ScanHeaderBlock(HeaderBlockScan *Scan, const CHAR8 *Block, UINTN Length);

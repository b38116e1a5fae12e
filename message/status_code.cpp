/*
 * Turns a status number into its enumeration member by range: the row that holds the number gives
 * a first member, and the distance from the row's start is added to it.
 */
#include "message/status_code.h"

namespace {

struct StatusRange {
  UINT64 First;
  UINT64 Last;
  EFI_HTTP_STATUS_CODE FirstCode;  // the members of a range follow each other
};

constexpr StatusRange kRanges[] = {
    {100, 101, HTTP_STATUS_100_CONTINUE},
    {200, 206, HTTP_STATUS_200_OK},
    {300, 305, HTTP_STATUS_300_MULTIPLE_CHOICES},
    {307, 307, HTTP_STATUS_307_TEMPORARY_REDIRECT},
    {308, 308, HTTP_STATUS_308_PERMANENT_REDIRECT},
    {400, 417, HTTP_STATUS_400_BAD_REQUEST},
    {500, 505, HTTP_STATUS_500_INTERNAL_SERVER_ERROR},
};

// The difference must equal Last - First of the row, 206 - 200 = 6 here, or the addition in
// MapStatusNumber would name a wrong member.
static_assert(HTTP_STATUS_206_PARTIAL_CONTENT - HTTP_STATUS_200_OK == 6);
static_assert(HTTP_STATUS_305_USE_PROXY - HTTP_STATUS_300_MULTIPLE_CHOICES == 5);
static_assert(HTTP_STATUS_417_EXPECTATION_FAILED - HTTP_STATUS_400_BAD_REQUEST == 17);
static_assert(HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED - HTTP_STATUS_500_INTERNAL_SERVER_ERROR ==
              5);

}  // namespace

EFI_HTTP_STATUS_CODE MapStatusNumber(UINT64 Number) {
  for (const StatusRange &Range : kRanges) {
    if (Number >= Range.First && Number <= Range.Last) {
      // 404 falls in the row from 400, so 4 is added to HTTP_STATUS_400_BAD_REQUEST.
      return static_cast<EFI_HTTP_STATUS_CODE>(Range.FirstCode + (Number - Range.First));
    }
  }
  return HTTP_STATUS_UNSUPPORTED_STATUS;
}

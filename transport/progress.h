// Progress milestones of a connection set-up, reported to every observer the platform offers.
#pragma once

#include "platform/uefi.h"

VOID NotifyProgress(HTTP_NOTIFY_EVENT Event, EFI_STATUS EventStatus);

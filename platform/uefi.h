// Every UEFI declaration the driver and the host platform share.
#pragma once

#include "platform/base.h"
#include "platform/dns.h"
#include "platform/driver_model.h"
#include "platform/guids.h"
#include "platform/http.h"
#include "platform/ip_config.h"
#include "platform/platform_hooks.h"
#include "platform/service_binding.h"
#include "platform/system_table.h"
#include "platform/tcp.h"
#include "platform/tls.h"

// The driver's shared records in one include.
#pragma once

#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/token_envelope.h"
#include "common/token_map.h"

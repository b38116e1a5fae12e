/*
 * Holds the tools' version string as one constant shared by its includers.
 */
#pragma once

namespace quilvane::tools {
inline constexpr const char *kQuilvaneVersion = "0.1.0";
}

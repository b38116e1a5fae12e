// Basic authorization (RFC 7617) and what -v and --trace show of it.
#pragma once

#include <string>
#include <string_view>

namespace quilvane::tools {

// "Basic " and the base64 of "user:password".
std::string BasicAuthorization(std::string_view UserPassword);

// Fields whose value is a secret: shown by their scheme word and a mask.
bool IsSecretField(std::string_view Name);
std::string MaskedFieldValue(std::string_view Value);

}  // namespace quilvane::tools

/*
 * Builds the value of a Basic Authorization field and hides such values for display.
 * BasicAuthorization encodes the credentials; IsSecretField tells by name which fields to hide,
 * and MaskedFieldValue makes the text to show instead. They share no state, and the caller has to
 * ask IsSecretField before it prints a value.
 */
#include "tools/credentials.h"

#include <strings.h>

namespace quilvane::tools {

std::string BasicAuthorization(std::string_view UserPassword) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Out = "Basic ";
  size_t I = 0;
  for (; I + 3 <= UserPassword.size(); I += 3) {
    // The casts to uint8_t keep a byte above 0x7F from being sign-extended over its neighbours.
    // "a:b" becomes 24 bits, cut into 24, 19, 41, 34: "YTpi".
    const uint32_t Bits = static_cast<uint8_t>(UserPassword[I]) << 16 |
                          static_cast<uint8_t>(UserPassword[I + 1]) << 8 |
                          static_cast<uint8_t>(UserPassword[I + 2]);
    for (int Shift = 18; Shift >= 0; Shift -= 6) Out += kAlphabet[(Bits >> Shift) & 63];
  }
  const size_t Left = UserPassword.size() - I;
  // One byte left gives two characters and "==" ("a" is "YQ=="), two give three and "=" ("a:" is
  // "YTo=").
  if (Left > 0) {
    uint32_t Bits = static_cast<uint8_t>(UserPassword[I]) << 16;
    if (Left == 2) Bits |= static_cast<uint8_t>(UserPassword[I + 1]) << 8;
    Out += kAlphabet[(Bits >> 18) & 63];
    Out += kAlphabet[(Bits >> 12) & 63];
    Out += Left == 2 ? kAlphabet[(Bits >> 6) & 63] : '=';
    Out += '=';
  }
  return Out;
}

bool IsSecretField(std::string_view Name) {
  // A string_view need not end with a NUL, which strcasecmp needs, hence the copy.
  const std::string Text(Name);
  return strcasecmp(Text.c_str(), "Authorization") == 0 ||
         strcasecmp(Text.c_str(), "Proxy-Authorization") == 0 ||
         strcasecmp(Text.c_str(), "Cookie") == 0;
}

std::string MaskedFieldValue(std::string_view Value) {
  // "Basic YTpi" shows as "Basic ***"; a value without a space shows as "***" alone.
  const size_t Space = Value.find(' ');
  return Space == std::string_view::npos ? "***" : std::string(Value.substr(0, Space)) + " ***";
}

}  // namespace quilvane::tools

#include "message/url_parser.h"

#include "common/memory.h"
#include "common/scope_exit.h"
#include "message/text_conversion.h"

namespace {

// Stands for "no field" both as a state's field and as the current field; RecordCharacter returns
// on it before it indexes FieldData.
constexpr UINT32 kNoField = UrlFieldMax;

BOOLEAN IsRefused(CHAR8 C) { return C == '\r' || C == '\n' || C == ' '; }

// The field that takes the characters read into a main-pass state.
UINT32 FieldOfState(UrlState State) {
  switch (State) {
    case UrlStateScheme:
      return UrlFieldScheme;
    case UrlStateAuthority:
    // The '@' is recorded as well, which keeps the authority one unbroken run for the second pass.
    case UrlStateAuthorityAt:
      return UrlFieldAuthority;
    case UrlStatePath:
      return UrlFieldPath;
    case UrlStateQuery:
      return UrlFieldQuery;
    case UrlStateFragment:
      return UrlFieldFragment;
    default:
      return kNoField;
  }
}

// Adds the character at Index to Field: it extends the current field or starts it.
void RecordCharacter(UrlParser *Parser, UINT32 Field, UINT32 Index, UINT32 *Current) {
  // A delimiter leaves Current as it is. That works because neither pass comes back to a field it
  // has left; if one did, the length would grow without counting the gap.
  if (Field == kNoField) return;
  if (Field == *Current) {
    Parser->FieldData[Field].FieldLength++;
    return;
  }
  *Current = Field;
  Parser->FieldBitmap = static_cast<UINT16>(Parser->FieldBitmap | (1u << Field));
  Parser->FieldData[Field].FieldOffset = Index;
  Parser->FieldData[Field].FieldLength = 1;
}

}  // namespace

// Returns the state of the character just read, not of the one to come, so ParseUrl can file that
// character by the result. Delimiters get states without a field: in "/a?b" the '?' gives
// UrlStateQueryStart, and only 'b' starts the query. A URL that ends right after '?' or '#'
// therefore has no such field.
UrlState NextUrlState(CHAR8 Character, UrlState State) {
  if (IsRefused(Character)) return UrlStateInvalid;
  switch (State) {
    case UrlStateStart:
      // A URL may be a bare path; its first character already belongs to the path field.
      return (Character == '/' || Character == '*') ? UrlStatePath : UrlStateScheme;
    case UrlStateScheme:
      return Character == ':' ? UrlStateSchemeColon : UrlStateScheme;
    case UrlStateSchemeColon:
      return Character == '/' ? UrlStateSchemeSlash : UrlStateSchemeColon;
    case UrlStateSchemeSlash:
      return Character == '/' ? UrlStateAuthorityStart : UrlStateSchemeSlash;
    case UrlStateAuthorityStart:
    case UrlStateAuthority:
    case UrlStateAuthorityAt:
      if (Character == '@') {
        return State == UrlStateAuthorityAt ? UrlStateInvalid : UrlStateAuthorityAt;
      }
      if (Character == '/') return UrlStatePath;
      if (Character == '?') return UrlStateQueryStart;
      if (Character == '#') return UrlStateFragmentStart;
      return UrlStateAuthority;
    case UrlStatePath:
      if (Character == '?') return UrlStateQueryStart;
      if (Character == '#') return UrlStateFragmentStart;
      return UrlStatePath;
    case UrlStateQueryStart:
    case UrlStateQuery:
      // A further '?' is query data, so "/p?a?b" has the query "a?b".
      return Character == '#' ? UrlStateFragmentStart : UrlStateQuery;
    case UrlStateFragmentStart:
    case UrlStateFragment:
      return UrlStateFragment;
    default:
      return UrlStateInvalid;  // the authority pass's states have no place in the main pass
  }
}

// Adds user info, host and port to the record beside the authority, which stays as it was. The
// offsets count from the start of Url, not of the authority. For "u:p@h:80" the parts are "u:p",
// "h" and "80"; the first colon does not start a port because the scan is still in the user info.
EFI_STATUS SplitAuthority(const CHAR8 *Url, BOOLEAN FoundAt, UrlParser *Parser) {
  if (Url == nullptr || Parser == nullptr) return EFI_INVALID_PARAMETER;
  if (!UrlHasField(Parser, UrlFieldAuthority)) return EFI_SUCCESS;

  const UrlFieldData &Authority = Parser->FieldData[UrlFieldAuthority];
  // FoundAt has to come from the first pass: started in the user info without an '@' to end it,
  // the scan would never reach the host.
  UrlState State = FoundAt ? UrlStateUserInfo : UrlStateHost;
  BOOLEAN ClosingBracketSeen = FALSE;
  UINT32 Current = kNoField;
  for (UINT32 I = 0; I < Authority.FieldLength; I++) {
    UINT32 Index = Authority.FieldOffset + I;
    CHAR8 C = Url[Index];
    if (IsRefused(C)) return EFI_INVALID_PARAMETER;
    UINT32 Field = kNoField;
    switch (State) {
      case UrlStateUserInfo:
        if (C == '@') {
          State = UrlStateHost;
        } else {
          Field = UrlFieldUserInfo;
        }
        break;
      case UrlStateHost:
        if (C == '[') {
          State = UrlStateHostLiteral;
          Field = UrlFieldHost;
        } else if (C == ':') {
          State = UrlStatePortStart;
        } else {
          Field = UrlFieldHost;
        }
        break;
      case UrlStateHostLiteral:
        // Colons before the ']' belong to the literal. "[::1]:80" gives the host "[::1]", brackets
        // included, and the port "80"; GetIpv6FromUrl relies on the brackets being there.
        if (C == ':' && ClosingBracketSeen) {
          State = UrlStatePortStart;
        } else {
          if (C == ']') ClosingBracketSeen = TRUE;
          Field = UrlFieldHost;
        }
        break;
      case UrlStatePortStart:
      case UrlStatePort:
        // Takes whatever follows the colon, digits or not; GetPortFromUrl does the checking.
        State = UrlStatePort;
        Field = UrlFieldPort;
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    RecordCharacter(Parser, Field, Index, &Current);
  }
  return EFI_SUCCESS;
}

// Reads exactly Length characters and needs no NUL. On success the caller owns the record; on
// failure *Parser is not written.
EFI_STATUS ParseUrl(const CHAR8 *Url, UINT32 Length, UrlParser **Parser) {
  if (Url == nullptr || Parser == nullptr || Length == 0) return EFI_INVALID_PARAMETER;

  // Zeroed pool, so FieldBitmap starts with no field present.
  UrlParser *Record = static_cast<UrlParser *>(AllocateZeroPool(sizeof(UrlParser)));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  auto FreeRecord = ScopeExit([&] { FreePool(Record); });

  UrlState State = UrlStateStart;
  UINT32 Current = kNoField;
  BOOLEAN FoundAt = FALSE;
  for (UINT32 I = 0; I < Length; I++) {
    State = NextUrlState(Url[I], State);
    if (State == UrlStateInvalid) return EFI_INVALID_PARAMETER;
    // Kept apart from State, which moves on with the character after the '@'.
    if (State == UrlStateAuthorityAt) FoundAt = TRUE;
    RecordCharacter(Record, FieldOfState(State), I, &Current);
  }

  if (UrlHasField(Record, UrlFieldAuthority)) {
    EFI_STATUS Status = SplitAuthority(Url, FoundAt, Record);
    if (EFI_ERROR(Status)) return Status;
  }

  // The record now passes to the caller, so the guard must not free it.
  FreeRecord.Dismiss();
  *Parser = Record;
  return EFI_SUCCESS;
}

// Writes at most Length bytes and no NUL, so a caller that wants a terminated text reserves one
// byte more. "%00" is accepted and yields a NUL byte. On a malformed escape Output may be partly
// written, but *DecodedLength is not.
EFI_STATUS PercentDecode(const CHAR8 *Text, UINT32 Length, CHAR8 *Output, UINT32 *DecodedLength) {
  if (Text == nullptr || Length == 0 || Output == nullptr || DecodedLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Produced = 0;
  UINT32 I = 0;
  while (I < Length) {
    if (Text[I] != '%') {
      Output[Produced++] = Text[I++];
      continue;
    }
    // The length test comes first, so that an escape cut off by the end, such as "%4", reads
    // nothing past the text.
    if (Length - I < 3 || !IsHexDigit(Text[I + 1]) || !IsHexDigit(Text[I + 2])) {
      return EFI_INVALID_PARAMETER;  // an escape needs two hexadecimal digits within the text
    }
    // The NUL stops HexTextToNumber after two digits: "%2F" becomes "2F", then 47, which is '/'.
    const CHAR8 Digits[3] = {Text[I + 1], Text[I + 2], '\0'};
    UINT64 Value = 0;
    if (EFI_ERROR(HexTextToNumber(Digits, nullptr, &Value))) return EFI_INVALID_PARAMETER;
    Output[Produced++] = static_cast<CHAR8>(Value);
    I += 3;
  }
  *DecodedLength = Produced;
  return EFI_SUCCESS;
}

EFI_STATUS CheckUrlText(const CHAR16 *Url, UINTN *Length) {
  if (Url == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Count = 0;
  for (; Count <= kMaxUrlCharacters && Url[Count] != 0; Count++) {
    if (Url[Count] < 0x21 || Url[Count] > 0x7E) return EFI_INVALID_PARAMETER;
  }
  if (Count > kMaxUrlCharacters) return EFI_INVALID_PARAMETER;
  *Length = Count;
  return EFI_SUCCESS;
}

EFI_STATUS GetRequestTarget(const CHAR8 *Url, const UrlParser *Parser, CHAR8 **Target) {
  if (Url == nullptr || Parser == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  // The host came from an authority right after "scheme://", or the URL is malformed
  // ("x:y//host/" parses, but names no server in a way a caller meant).
  const UrlFieldData &Scheme = Parser->FieldData[UrlFieldScheme];
  if (!UrlHasField(Parser, UrlFieldScheme) || !UrlHasField(Parser, UrlFieldAuthority) ||
      Parser->FieldData[UrlFieldAuthority].FieldOffset !=
          Scheme.FieldOffset + Scheme.FieldLength + 3) {
    return EFI_INVALID_PARAMETER;
  }
  const BOOLEAN HasPath = UrlHasField(Parser, UrlFieldPath);
  const BOOLEAN HasQuery = UrlHasField(Parser, UrlFieldQuery);
  const UrlFieldData &Path = Parser->FieldData[UrlFieldPath];
  const UrlFieldData &Query = Parser->FieldData[UrlFieldQuery];
  const UINTN PathLength = HasPath ? Path.FieldLength : 1;
  const UINTN QueryLength = HasQuery ? 1 + static_cast<UINTN>(Query.FieldLength) : 0;

  CHAR8 *Text = static_cast<CHAR8 *>(AllocatePool(PathLength + QueryLength + 1));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  if (HasPath) {
    CopyMem(Text, Url + Path.FieldOffset, PathLength);
  } else {
    Text[0] = '/';
  }
  if (HasQuery) {
    Text[PathLength] = '?';
    CopyMem(Text + PathLength + 1, Url + Query.FieldOffset, Query.FieldLength);
  }
  Text[PathLength + QueryLength] = '\0';
  *Target = Text;
  return EFI_SUCCESS;
}

EFI_STATUS GetHostFromUrl(const CHAR8 *Url, const UrlParser *Parser, CHAR8 **Host) {
  if (Url == nullptr || Parser == nullptr || Host == nullptr) return EFI_INVALID_PARAMETER;
  if (!UrlHasField(Parser, UrlFieldHost)) return EFI_NOT_FOUND;

  const UrlFieldData &Field = Parser->FieldData[UrlFieldHost];
  // Decoding never lengthens the text, so the raw length plus a NUL is enough. The cast comes
  // before the addition so that it is done in UINTN.
  CHAR8 *Name = static_cast<CHAR8 *>(AllocatePool(static_cast<UINTN>(Field.FieldLength) + 1));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  auto FreeName = ScopeExit([&] { FreePool(Name); });

  UINT32 Decoded = 0;
  EFI_STATUS Status = PercentDecode(Url + Field.FieldOffset, Field.FieldLength, Name, &Decoded);
  if (EFI_ERROR(Status)) return Status;
  for (UINT32 I = 0; I < Decoded; I++) {
    // A decoded NUL would cut the name short: what is resolved and verified would no longer be
    // what the URL says.
    if (Name[I] == '\0') return EFI_INVALID_PARAMETER;
  }
  Name[Decoded] = '\0';

  FreeName.Dismiss();
  *Host = Name;
  return EFI_SUCCESS;
}

EFI_STATUS GetPortFromUrl(const CHAR8 *Url, const UrlParser *Parser, UINT16 *Port) {
  if (Url == nullptr || Parser == nullptr || Port == nullptr) return EFI_INVALID_PARAMETER;
  if (!UrlHasField(Parser, UrlFieldPort)) return EFI_NOT_FOUND;

  const UrlFieldData &Field = Parser->FieldData[UrlFieldPort];
  CHAR8 *Text = static_cast<CHAR8 *>(AllocatePool(static_cast<UINTN>(Field.FieldLength) + 1));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  auto FreeText = ScopeExit([&] { FreePool(Text); });

  UINT32 Decoded = 0;
  EFI_STATUS Status = PercentDecode(Url + Field.FieldOffset, Field.FieldLength, Text, &Decoded);
  if (EFI_ERROR(Status)) return Status;
  Text[Decoded] = '\0';
  for (UINT32 I = 0; I < Decoded; I++) {
    // DecimalTextToNumber skips leading blanks and stops quietly at other characters. Without this
    // test "%2080", decoded to " 80", would pass as port 80.
    if (!IsDecimalDigit(Text[I])) return EFI_INVALID_PARAMETER;
  }
  UINT64 Value = 0;
  if (EFI_ERROR(DecimalTextToNumber(Text, nullptr, &Value)) || Value > 65535) {
    return EFI_INVALID_PARAMETER;
  }
  *Port = static_cast<UINT16>(Value);
  return EFI_SUCCESS;
}

// Takes the host name as NUL-terminated text, not the URL, and writes Address only once the whole
// name has been read.
EFI_STATUS GetIpv4FromUrl(const CHAR8 *HostName, EFI_IPv4_ADDRESS *Address) {
  if (HostName == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR8 *End = nullptr;
  EFI_IPv4_ADDRESS Parsed;
  EFI_STATUS Status = TextToIpv4Address(HostName, &End, &Parsed);
  if (EFI_ERROR(Status)) return Status;
  if (*End != '\0') return EFI_INVALID_PARAMETER;  // an address followed by more text is a name
  *Address = Parsed;
  return EFI_SUCCESS;
}

EFI_STATUS GetIpv6FromUrl(const CHAR8 *Url, const UrlParser *Parser, EFI_IPv6_ADDRESS *Address) {
  if (Url == nullptr || Parser == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  if (!UrlHasField(Parser, UrlFieldHost)) return EFI_NOT_FOUND;

  const UrlFieldData &Field = Parser->FieldData[UrlFieldHost];
  const CHAR8 *Host = Url + Field.FieldOffset;
  // The brackets must stand unescaped in the URL. The minimum of 2 keeps FieldLength - 2 below
  // from wrapping; "[]" gets past this test, but PercentDecode refuses its empty text.
  if (Field.FieldLength < 2 || Host[0] != '[' || Host[Field.FieldLength - 1] != ']') {
    return EFI_INVALID_PARAMETER;
  }

  // The two brackets are not copied, which leaves room for the NUL.
  CHAR8 *Text = static_cast<CHAR8 *>(AllocatePool(Field.FieldLength));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  auto FreeText = ScopeExit([&] { FreePool(Text); });

  UINT32 Decoded = 0;
  EFI_STATUS Status = PercentDecode(Host + 1, Field.FieldLength - 2, Text, &Decoded);
  if (EFI_ERROR(Status)) return Status;
  Text[Decoded] = '\0';

  // Comparing End with the decoded length also refuses a "%00" inside the literal, where a test
  // for a NUL would not.
  const CHAR8 *End = nullptr;
  EFI_IPv6_ADDRESS Parsed;
  // The literal must fill everything between the brackets, up to the NUL appended here.
  if (EFI_ERROR(TextToIpv6Address(Text, &End, &Parsed)) || End != Text + Decoded) {
    return EFI_INVALID_PARAMETER;
  }
  *Address = Parsed;
  return EFI_SUCCESS;
}

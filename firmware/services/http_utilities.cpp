/*
 * Reads and writes HTTP header sections as an EFI_HTTP_UTILITIES_PROTOCOL. Parse turns a section
 * into an array of headers, and Build makes a new section from a seed, a list of names to delete
 * and a list of fields to append. Both go through ParseSection, which walks the same bytes three
 * times with different visitors: to count the fields, to measure their values and to copy them.
 * Working memory comes from Allocate, while results handed out come from AllocateForCaller, and
 * each block must go back through the matching free function.
 */
#include "firmware/services/http_utilities.h"

namespace services {

namespace {

EFI_HANDLE gHandle = nullptr;

// Takes an unsigned byte so that values from 0x80 up compare as large numbers and are refused,
// whatever the sign of CHAR8.
BOOLEAN IsTokenChar(UINT8 C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return TRUE;
  for (const CHAR8 *P = "!#$%&'*+-.^_`|~"; *P != 0; P++) {
    if (C == static_cast<UINT8>(*P)) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsFieldName(Span Name) {
  if (Name.Length == 0) return FALSE;
  for (UINTN I = 0; I < Name.Length; I++) {
    if (!IsTokenChar(static_cast<UINT8>(Name.Data[I]))) return FALSE;
  }
  return TRUE;
}

// An empty value passes, as do tabs and bytes from 0x80 up. CR, LF, NUL and the other control
// bytes fail, so an accepted value cannot end its own line.
BOOLEAN IsFieldValue(Span Value) {
  for (UINTN I = 0; I < Value.Length; I++) {
    UINT8 C = static_cast<UINT8>(Value.Data[I]);
    if ((C < 0x20 && C != '\t') || C == 0x7F) return FALSE;
  }
  return TRUE;
}

BOOLEAN IsBlank(CHAR8 C) { return C == ' ' || C == '\t'; }

// Narrows the view without touching the bytes; a span of nothing but blanks comes back with length
// 0.
Span Trim(Span S) {
  while (S.Length != 0 && IsBlank(S.Data[0])) {
    S.Data++;
    S.Length--;
  }
  while (S.Length != 0 && IsBlank(S.Data[S.Length - 1])) S.Length--;
  return S;
}

// Folds ASCII letters alone, so the comparison does not depend on a locale.
CHAR8 FoldCase(CHAR8 C) { return (C >= 'a' && C <= 'z') ? static_cast<CHAR8>(C - 'a' + 'A') : C; }

BOOLEAN EqualNoCase(Span A, Span B) {
  if (A.Length != B.Length) return FALSE;
  for (UINTN I = 0; I < A.Length; I++) {
    if (FoldCase(A.Data[I]) != FoldCase(B.Data[I])) return FALSE;
  }
  return TRUE;
}

Span SpanOf(const CHAR8 *Text) { return {Text, TextLength(Text)}; }

// What a walk over a header section reports, field by field.
struct SectionVisitor {
  // The spans point into the section being walked, so they are valid for as long as its buffer is.
  virtual VOID Field(Span Name, Span Value) = 0;
  virtual VOID Continuation(Span Piece) = 0;  // more of the last field's value, never empty
};

// Walks the section line by line; FALSE when it is no well-formed header section.
BOOLEAN WalkSection(Span Section, SectionVisitor *Visitor) {
  UINTN Position = 0;
  BOOLEAN HasField = FALSE;
  while (Position < Section.Length) {
    UINTN LineFeed = Position;
    while (LineFeed < Section.Length && Section.Data[LineFeed] != '\n') LineFeed++;
    const BOOLEAN Ended = LineFeed < Section.Length;
    Span Line = {Section.Data + Position, LineFeed - Position};
    // Moves on before the line is examined, so each path through the loop makes progress. A last
    // line without an LF is taken as it stands.
    Position = Ended ? LineFeed + 1 : Section.Length;
    // Only a CR right before an LF ends a line; any other CR fails the checks below.
    if (Ended && Line.Length != 0 && Line.Data[Line.Length - 1] == '\r') Line.Length--;

    // An empty line closes the section and must be its last; a section that simply runs out
    // without one is accepted too.
    if (Line.Length == 0) {
      if (Position != Section.Length) return FALSE;  // the section ended before its end
      break;
    }
    // A line that begins with a blank continues the value before it. For "A: x", then "  y z ",
    // the visitor gets Field("A", "x") and Continuation("y z").
    if (IsBlank(Line.Data[0])) {
      if (!HasField) return FALSE;  // a continuation of nothing
      Span Piece = Trim(Line);
      if (!IsFieldValue(Piece)) return FALSE;
      if (Piece.Length != 0) Visitor->Continuation(Piece);
      continue;
    }
    UINTN Colon = 0;
    while (Colon < Line.Length && Line.Data[Colon] != ':') Colon++;
    // A start line is refused as well: "HTTP/1.1 200 OK" has no colon, and in a request line the
    // text before a colon would contain a space.
    if (Colon == Line.Length) return FALSE;
    Span Name = {Line.Data, Colon};
    Span Value = Trim({Line.Data + Colon + 1, Line.Length - Colon - 1});
    // A space before the colon is not part of a token, so it is refused here too.
    if (!IsFieldName(Name) || !IsFieldValue(Value)) return FALSE;
    Visitor->Field(Name, Value);
    HasField = TRUE;
  }
  return TRUE;
}

// One parsed field: its name in the section, its value joined from its lines.
struct ParsedField {
  Span Name;
  UINTN ValueLength;
  CHAR8 *Value;  // filled by the copying walk
};

struct CountFields : SectionVisitor {
  UINTN Count = 0;
  VOID Field(Span, Span) override { Count++; }
  VOID Continuation(Span) override {}
};

// Needs an array with room for the number of fields that CountFields found in the same section.
struct MeasureFields : SectionVisitor {
  ParsedField *Fields;
  UINTN Count = 0;
  explicit MeasureFields(ParsedField *F) : Fields(F) {}
  VOID Field(Span Name, Span Value) override { Fields[Count++] = {Name, Value.Length, nullptr}; }
  VOID Continuation(Span Piece) override {
    // Count is at least 1 here, because WalkSection refuses a continuation that comes before the
    // first field.
    ParsedField &Last = Fields[Count - 1];
    // Pieces are joined by one space, with none in front when the value is still empty: "x" and
    // then "y z" measure 1 + 1 + 3 = 5.
    Last.ValueLength += (Last.ValueLength != 0 ? 1 : 0) + Piece.Length;
  }
};

// Must join pieces by the same rule as MeasureFields, since each buffer was sized from that
// result; a different rule here would write past its end.
struct CopyValues : SectionVisitor {
  ParsedField *Fields;
  UINTN Count = 0;
  UINTN Used = 0;  // bytes written into the last field's value
  explicit CopyValues(ParsedField *F) : Fields(F) {}
  VOID Field(Span, Span Value) override {
    CopyBytes(Fields[Count].Value, Value.Data, Value.Length);
    Used = Value.Length;
    Count++;
  }
  VOID Continuation(Span Piece) override {
    CHAR8 *Value = Fields[Count - 1].Value;
    if (Used != 0) Value[Used++] = ' ';
    CopyBytes(Value + Used, Piece.Data, Piece.Length);
    Used += Piece.Length;
  }
};

// The fields of a section, each value NUL-terminated in memory from Allocator. *Fields (the
// check's own memory) is NULL when there are none.
typedef VOID *(*AllocateFunction)(UINTN Size);
typedef VOID (*FreeFunction)(VOID *Buffer);

// Count is the number of values really allocated, which may be fewer than the entries in the array
// when an allocation failed midway.
VOID FreeValues(ParsedField *Fields, UINTN Count, FreeFunction Release) {
  for (UINTN I = 0; I < Count; I++) Release(Fields[I].Value);
  Free(Fields);
}

EFI_STATUS ParseSection(Span Section, AllocateFunction Allocator, FreeFunction Release,
                        ParsedField **Fields, UINTN *Count) {
  *Fields = nullptr;
  *Count = 0;
  CountFields Counter;
  // This walk also validates the section, before anything is allocated. The two later walks see
  // the same bytes and so cannot fail, which is why their results are ignored.
  if (!WalkSection(Section, &Counter)) return EFI_INVALID_PARAMETER;
  if (Counter.Count == 0) return EFI_SUCCESS;
  ParsedField *List = static_cast<ParsedField *>(Allocate(Counter.Count * sizeof(ParsedField)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  MeasureFields Measure(List);
  WalkSection(Section, &Measure);
  for (UINTN I = 0; I < Counter.Count; I++) {
    List[I].Value = static_cast<CHAR8 *>(Allocator(List[I].ValueLength + 1));
    if (List[I].Value == nullptr) {
      FreeValues(List, I, Release);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  CopyValues Copy(List);
  WalkSection(Section, &Copy);
  *Fields = List;
  *Count = Counter.Count;
  return EFI_SUCCESS;
}

// Values are allocated as the caller's from the start, so they can move into the headers without
// another copy. The two outputs are written on success alone.
EFI_STATUS EFIAPI Parse(EFI_HTTP_UTILITIES_PROTOCOL *This, CHAR8 *HttpMessage,
                        UINTN HttpMessageSize, EFI_HTTP_HEADER **HeaderFields, UINTN *FieldCount) {
  if (This == nullptr || HttpMessage == nullptr || HeaderFields == nullptr ||
      FieldCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ParsedField *Fields = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = ParseSection({HttpMessage, HttpMessageSize}, AllocateForCaller,
                                   FreeFromCaller, &Fields, &Count);
  if (EFI_ERROR(Status)) return Status;
  if (Count == 0) {
    *HeaderFields = nullptr;
    *FieldCount = 0;
    return EFI_SUCCESS;
  }
  EFI_HTTP_HEADER *Headers =
      static_cast<EFI_HTTP_HEADER *>(AllocateForCaller(Count * sizeof(EFI_HTTP_HEADER)));
  // The test of Headers also covers a failed array allocation: the loop is skipped and the
  // clean-up below runs.
  for (UINTN I = 0; Headers != nullptr && I < Count; I++) {
    Headers[I].FieldName = static_cast<CHAR8 *>(AllocateForCaller(Fields[I].Name.Length + 1));
    if (Headers[I].FieldName == nullptr) {
      // Frees the names made so far but not the values, which Fields still owns and the shared
      // failure path releases once.
      for (UINTN J = 0; J < I; J++) FreeFromCaller(Headers[J].FieldName);
      FreeFromCaller(Headers);
      Headers = nullptr;
      break;
    }
    CopyBytes(Headers[I].FieldName, Fields[I].Name.Data, Fields[I].Name.Length);
    Headers[I].FieldValue = Fields[I].Value;
  }
  if (Headers == nullptr) {
    FreeValues(Fields, Count, FreeFromCaller);
    return EFI_OUT_OF_RESOURCES;
  }
  Free(Fields);  // the values live on in the headers
  *HeaderFields = Headers;
  *FieldCount = Count;
  return EFI_SUCCESS;
}

// One field of the message that Build writes.
struct BuildField {
  Span Name;
  Span Value;
  BOOLEAN FromSeed;
  BOOLEAN Dropped;
};

// Checks all its arguments, drops the deleted seed fields, merges the appended ones, then sizes
// and writes the message. Deletion applies to the seed alone, so a name in both lists is still
// appended. The outputs stay untouched on failure.
EFI_STATUS EFIAPI Build(EFI_HTTP_UTILITIES_PROTOCOL *This, UINTN SeedMessageSize, VOID *SeedMessage,
                        UINTN DeleteCount, CHAR8 *DeleteList[], UINTN AppendCount,
                        EFI_HTTP_HEADER *AppendList[], UINTN *NewMessageSize, VOID **NewMessage) {
  if (This == nullptr || NewMessageSize == nullptr || NewMessage == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((SeedMessageSize != 0 && SeedMessage == nullptr) ||
      (DeleteCount != 0 && DeleteList == nullptr) || (AppendCount != 0 && AppendList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < DeleteCount; I++) {
    if (DeleteList[I] == nullptr) return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < AppendCount; I++) {
    const EFI_HTTP_HEADER *Append = AppendList[I];
    if (Append == nullptr || Append->FieldName == nullptr || Append->FieldValue == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Either would write a broken or forged header line.
    if (!IsFieldName(SpanOf(Append->FieldName)) || !IsFieldValue(SpanOf(Append->FieldValue))) {
      return EFI_INVALID_PARAMETER;
    }
  }

  ParsedField *Seed = nullptr;
  UINTN SeedCount = 0;
  if (SeedMessageSize != 0) {
    // The seed's values are private copies, released before returning; its names still point into
    // SeedMessage.
    EFI_STATUS Status = ParseSection({static_cast<const CHAR8 *>(SeedMessage), SeedMessageSize},
                                     Allocate, Free, &Seed, &SeedCount);
    if (EFI_ERROR(Status)) return Status;
  }
  // Room for the worst case, in which nothing is deleted or replaced; the extra entry keeps the
  // request above zero bytes when there are no fields.
  BuildField *Fields =
      static_cast<BuildField *>(Allocate((SeedCount + AppendCount + 1) * sizeof(BuildField)));
  if (Fields == nullptr) {
    FreeValues(Seed, SeedCount, Free);
    return EFI_OUT_OF_RESOURCES;
  }

  UINTN Count = 0;
  for (UINTN I = 0; I < SeedCount; I++) {
    BOOLEAN Deleted = FALSE;
    for (UINTN D = 0; D < DeleteCount && !Deleted; D++) {
      Deleted = EqualNoCase(Seed[I].Name, SpanOf(DeleteList[D]));
    }
    if (!Deleted)
      Fields[Count++] = {Seed[I].Name, {Seed[I].Value, Seed[I].ValueLength}, TRUE, FALSE};
  }
  // An appended field takes the place of the first seed field of its name; later ones go.
  for (UINTN A = 0; A < AppendCount; A++) {
    Span Name = SpanOf(AppendList[A]->FieldName);
    Span Value = SpanOf(AppendList[A]->FieldValue);
    BOOLEAN Placed = FALSE;
    for (UINTN I = 0; I < Count; I++) {
      // Skipping fields that are not from the seed lets two appended fields of one name both
      // survive. With seed A: 1, B: 2, A: 3, appending A: 9 gives A: 9, B: 2; appending A: 8 after
      // it adds a third line, since no seed A is left to replace.
      if (Fields[I].Dropped || !Fields[I].FromSeed || !EqualNoCase(Fields[I].Name, Name)) continue;
      if (!Placed) {
        Fields[I] = {Name, Value, FALSE, FALSE};
        Placed = TRUE;
      } else {
        Fields[I].Dropped = TRUE;
      }
    }
    if (!Placed) Fields[Count++] = {Name, Value, FALSE, FALSE};
  }

  UINTN Size = 2;  // the closing empty line
  for (UINTN I = 0; I < Count; I++) {
    // Each field costs its name, ": ", its value and CR LF. A lone "Host: a" takes 4 + 2 + 1 + 2 =
    // 9 bytes, and 11 with the closing line.
    if (!Fields[I].Dropped) Size += Fields[I].Name.Length + 2 + Fields[I].Value.Length + 2;
  }
  // Size leaves out the extra byte, so the caller is told the length of the message proper.
  CHAR8 *Message = static_cast<CHAR8 *>(AllocateForCaller(Size + 1));
  if (Message != nullptr) {
    UINTN At = 0;
    for (UINTN I = 0; I < Count; I++) {
      if (Fields[I].Dropped) continue;
      CopyBytes(Message + At, Fields[I].Name.Data, Fields[I].Name.Length);
      At += Fields[I].Name.Length;
      CopyBytes(Message + At, ": ", 2);
      At += 2;
      CopyBytes(Message + At, Fields[I].Value.Data, Fields[I].Value.Length);
      At += Fields[I].Value.Length;
      CopyBytes(Message + At, "\r\n", 2);
      At += 2;
    }
    CopyBytes(Message + At, "\r\n", 2);
  }
  // Fields points into the seed's values, so both are released after the message has been written,
  // and on the path where its allocation failed too.
  Free(Fields);
  FreeValues(Seed, SeedCount, Free);
  if (Message == nullptr) return EFI_OUT_OF_RESOURCES;
  *NewMessage = Message;
  *NewMessageSize = Size;
  return EFI_SUCCESS;
}

EFI_HTTP_UTILITIES_PROTOCOL gProtocol = {Build, Parse};

}  // namespace

// A null gHandle makes the firmware create a new handle, which is kept for the uninstall.
EFI_STATUS InstallHttpUtilities() {
  return gBS->InstallProtocolInterface(&gHandle, &gEfiHttpUtilitiesProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &gProtocol);
}

EFI_HTTP_UTILITIES_PROTOCOL *HttpUtilitiesInterface() { return &gProtocol; }

EFI_STATUS UninstallHttpUtilities() {
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gHandle, &gEfiHttpUtilitiesProtocolGuid, &gProtocol);
  // Cleared on success alone, so that a later install starts on a fresh handle and a failed
  // uninstall can be tried again.
  if (!EFI_ERROR(Status)) gHandle = nullptr;
  return Status;
}

}  // namespace services

// The registration query of the production server, byte for byte: Windows-1251 values in
// percent-encoding, the keys of a start or end record; and the server's answer made fit for one
// log line. Plain functions, free of HTTP.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace vx::check {

// FLAGCHECK and FLAGRESULT of an end record: 0x20000000 as 32 upper-case hex digits.
inline constexpr const char* kCheckFlags = "00000000000000000000000020000000";

// Windows-1251 bytes as a query value: ASCII letters and digits stay, a space becomes '+',
// every other byte '%' and two lower-case hex digits.
std::string EncodeQueryBytes(std::string_view bytes);
// The text converted to Windows-1251 first (characters it lacks become '?').
std::string EncodeQueryValue(const QString& text);

// The panel texts a record is made of, as the window shows them at the moment of the call.
struct RecordTexts {
  QString tagName;   // TagNamePanel, e.g. "DADI123"
  QString executor;  // EXECUTOR: the user's display name (the window's ExecutorPanel)
  QString firmware;  // the firmware version shown (FirmwareVersionPanel): empty before it was read
};

// The tag name less its first four characters ("DADI123" → "123").
QString SerialOf(const QString& tagName);

// "?SERIAL=..&EXECUTOR=..&FWVER=..&STATE=0" for the start of a check; the end adds "&STATE=1",
// IMEI (a single space) and both flag words.
std::string BuildQuery(const RecordTexts& texts, bool startOfCheck);

// An answer made fit for one log line: at most 200 bytes of it, printable ASCII and valid
// UTF-8 letters kept, '\' doubled, every other byte as \xNN; "…" when more bytes came.
std::string ShownAnswer(std::string_view body, bool truncated);

}  // namespace vx::check

// The records as CSV (RFC 4180: comma-separated, CR LF line ends, a field with a comma, a quote
// or a line end in quotes with its quotes doubled; UTF-8; a header row), and the bounds of the
// export's range.
#pragma once

#include <string>
#include <string_view>

#include "server/Store.h"

namespace vx::server {

// The header row, line end included. The received time is UTC ("YYYY-MM-DD HH:MM:SS.SSS"); a
// missing IMEI or flag is an empty field.
extern const char kCsvHeader[];

// One field, quoted when it has to be.
std::string CsvField(std::string_view value);
// A field of text that anyone reaching the server may have sent: a value that a spreadsheet
// would take for a formula (its first character '=', '+', '-', '@', a tab or a carriage
// return) gets a leading apostrophe, which the spreadsheet shows as text; then as CsvField.
// The database and the page keep the value as it came.
std::string CsvTextField(std::string_view value);
// One record's row, line end included, appended to `out`; every text field as CsvTextField.
void AppendCsvRow(std::string& out, const StoredRecord& r);

// A bound of the export's range given in the server's local time: "YYYY-MM-DD",
// "YYYY-MM-DDTHH:MM" (what a date-time field sends), "YYYY-MM-DD HH:MM" or with ":SS". As the end
// of the range a date alone stands for the end of that day. Empty gives empty (no bound). False
// when the text is none of these.
bool ExportBound(const std::string& text, bool end, std::string& utc);

}  // namespace vx::server

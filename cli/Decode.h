// vxorial-cli decode: a capture file as an engineer reads it, or as JSON lines for a program.
// Reads the file only; no adapter is touched.
#pragma once

#include <QString>

class QTextStream;

namespace vx::cli {

// The longest capture decode reads: a day of a busy session is some hundred megabytes.
inline constexpr qint64 kLongestCapture = qint64{1} << 30;

// Prints the decoded capture; 0, or 4 (bad input) when the file cannot be read or holds no
// capture; a file with damaged or cut records still decodes (they are marked) and gives 1.
int DecodeCaptureFile(const QString& path, bool json, int gapMs, QTextStream& out,
                      QTextStream& err);

}  // namespace vx::cli

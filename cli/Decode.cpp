/*
 * Decodes a capture file and prints it as text or as one JSON object a line. The file is read and
 * decoded whole, then its lines are searched for a header and for damage before anything is
 * printed, so a file that is no capture leaves standard output empty. Damage does not stop the
 * printing; it only changes the exit status.
 */
#include "Decode.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include "capture/CaptureDecoder.h"
#include "cli/Cli.h"

namespace vx::cli {

int DecodeCaptureFile(const QString& path, bool json, int gapMs, QTextStream& out,
                      QTextStream& err) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    err << "vxorial-cli: cannot read " << path << ": " << file.errorString() << '\n';
    return kExitBadInput;
  }
  // Tested before readAll, which takes the whole file into memory: 1073741824 bytes are accepted,
  // one more is refused.
  if (file.size() > kLongestCapture) {
    err << "vxorial-cli: " << path << " is larger than a capture can be\n";
    return kExitBadInput;
  }
  const QByteArray content = file.readAll();
  const std::vector<capture::DecodedLine> lines = capture::DecodeCapture(
      std::string_view(content.constData(), static_cast<size_t>(content.size())),
      static_cast<uint32_t>(gapMs));
  bool header = false, damaged = false;
  for (const capture::DecodedLine& line : lines) {
    header = header || line.kind == capture::DecodedKind::Header;
    damaged = damaged || line.kind == capture::DecodedKind::Damaged ||
              line.kind == capture::DecodedKind::Cut;
  }
  if (!header) {
    err << "vxorial-cli: " << path << " holds no capture (no \"vxorial-capture\" line)\n";
    return kExitBadInput;
  }
  if (json) {
    for (const capture::DecodedLine& line : lines) {
      // Every object the tool prints says what it is; a capture's line is its kind.
      QJsonObject object = line.json;
      object.insert(QStringLiteral("type"), object.value(QStringLiteral("kind")));
      out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    }
  } else {
    out << QString::fromStdString(capture::DecodedText(lines));
  }
  // The stream buffers its text, so a failed write may show in status() only after the flush. This
  // failure is returned ahead of the damage report.
  out.flush();
  if (out.status() != QTextStream::Ok) {
    err << "vxorial-cli: standard output is closed: the decoded capture did not all arrive\n";
    return kExitFailed;
  }
  if (damaged) err << "vxorial-cli: " << path << " has damaged or cut records (marked)\n";
  return damaged ? kExitFailed : kExitOk;
}

}  // namespace vx::cli

/*
 * Puts results on standard output and everything else on standard error, and keeps a redrawn
 * progress line from mixing with either. A method that prints holds the one lock for its whole
 * write; those that share the terminal with the progress line wipe it first, and unless the user
 * is to type next they draw it again. ClearStatus, DrawStatus and WriteFailed do not lock: they
 * count on their caller holding the lock. A failed write to standard output is noticed once; from
 * then on Line and Object print nothing. The free functions at the end turn adapters, settings and
 * features into text and JSON.
 */
#include "cli/Output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QTextStream>
#include <algorithm>
#include <string_view>
#include <utility>

#include "base/LogLevel.h"
#include "usb/Drivers.h"
#include "usb/Structs.h"

namespace vx::cli {

// An empty std::function throws when called, and DrawStatus calls columns_ without a test, so an
// omitted `columns` is replaced here.
Output::Output(QTextStream& out, QTextStream& err, bool json, bool verbose, bool terminal,
               std::function<int()> columns)
    : out_(out),
      err_(err),
      json_(json),
      verbose_(verbose),
      terminal_(terminal),
      columns_(columns ? std::move(columns) : std::function<int()>(TerminalColumns)) {}

int TerminalColumns() {
  winsize size{};
  // Standard error is asked because the progress line goes there, while standard output may well
  // be a pipe. A terminal may answer with 0 columns, which counts as no answer: it would leave no
  // room for the text.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The progress line is wiped before anything else is printed, and drawn again below it.
void Output::ClearStatus() {
  if (!statusShown_) return;
  // The second '\r' brings the cursor back to the first column, so what is printed next starts
  // where the progress stood.
  err_ << '\r' << QString(statusWidth_, QLatin1Char(' ')) << '\r';
  err_.flush();
  statusShown_ = false;
}

void Output::DrawStatus() {
  if (progress_.empty()) return;
  QStringList parts;
  for (const auto& entry : progress_) parts << entry.second;
  // A line as wide as the terminal, or wider, wraps: each redraw would leave a line behind.
  // The last column stays free, as a cursor there may wrap too.
  const int room = std::max(1, columns_() - 1);
  // With 80 columns room is 79: two tags' texts of 50 characters join to 103 and are cut to 79.
  const QString line = parts.join(QStringLiteral(" | ")).left(room);
  // Blanks after the text wipe what a longer line before it left.
  err_ << '\r' << line.leftJustified(std::min(statusWidth_, room)) << '\r' << line;
  // The next drawing pads to this width. After a line of 30 characters one of 12 goes out with 18
  // blanks behind it, then '\r' and the 12 once more, which leaves the cursor right after the
  // text.
  statusWidth_ = static_cast<int>(line.size());
  err_.flush();
  statusShown_ = true;
}

void Output::ProgressLine(const QString& text) {
  std::lock_guard<std::mutex> hold(lock_);
  ClearStatus();
  err_ << text << '\n';
  err_.flush();
  DrawStatus();
}

void Output::OnOutputClosed(std::function<void()> closed) {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = std::move(closed);
}

bool Output::OutputClosed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return outputClosed_;
}

bool Output::WriteFailed() {
  if (outputClosed_ || out_.status() == QTextStream::Ok) return false;
  // Set at the first failure, so a later call returns false and the callback cannot run a second
  // time.
  outputClosed_ = true;
  return true;
}

void Output::TellClosed(bool failedNow) {
  // The callback is copied under the lock and run after it is released. The mutex is not
  // recursive, so a callback that asked OutputClosed while the lock was held would block its own
  // thread.
  std::function<void()> closed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!failedNow) return;
    closed = closed_;
  }
  if (closed) closed();
}

void Output::Line(const QString& text) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (outputClosed_) return;
    ClearStatus();
    out_ << text << '\n';
    // The stream buffers: without the flush the text may not have been written yet and WriteFailed
    // would find no error. It also gets the line out before DrawStatus writes to the other stream.
    out_.flush();
    failed = WriteFailed();
    DrawStatus();
  }
  TellClosed(failed);
}

void Output::Object(const QJsonObject& object) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (outputClosed_) return;
    out_ << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    out_.flush();
    failed = WriteFailed();
  }
  TellClosed(failed);
}

void Output::Object(const char* type, QJsonObject object) {
  // insert replaces a "type" the object already holds, so the argument wins.
  object.insert(QStringLiteral("type"), QLatin1String(type));
  Object(object);
}

void Output::Progress(const QString& tag, const QString& text) {
  std::lock_guard<std::mutex> hold(lock_);
  // A tag seen before keeps its place in the line and gets the new text; a new one goes to the
  // end.
  auto it = std::find_if(progress_.begin(), progress_.end(),
                         [&](const auto& entry) { return entry.first == tag; });
  if (it == progress_.end())
    progress_.emplace_back(tag, text);
  else
    it->second = text;
  DrawStatus();
}

void Output::EndProgress(const QString& tag) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = std::find_if(progress_.begin(), progress_.end(),
                               [&](const auto& entry) { return entry.first == tag; });
  if (it == progress_.end()) return;
  progress_.erase(it);
  // Wiped before the redraw, because DrawStatus returns at once when the last tag is gone and the
  // old text would stay on the screen.
  ClearStatus();
  DrawStatus();
}

void Output::Message(const QString& text) {
  Message(QString(), text);
}

void Output::Message(const QString& tag, const QString& text) {
  Say("error", tag, text);
}

void Output::Say(const char* type, const QString& tag, const QString& text) {
  std::lock_guard<std::mutex> hold(lock_);
  ClearStatus();
  // The tag is part of the line kept in lastError_, so the error that Result reports also says
  // which tag it was.
  const QString line = tag.isEmpty() ? text : tag + QStringLiteral(": ") + text;
  // A note is no reason for a failure.
  if (std::string_view(type) == "error") lastError_ = line;
  if (json_) {
    QJsonObject object{{"type", QLatin1String(type)}, {"message", text}};
    if (!tag.isEmpty()) object.insert(QStringLiteral("tag"), tag);
    err_ << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
  } else {
    err_ << "vxorial-cli: " << line << '\n';
  }
  err_.flush();
  DrawStatus();
}

void Output::Result(int status) {
  if (!json_) return;
  QJsonObject result{{"status", status}, {"ok", status == 0}};
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (status != 0 && !lastError_.isEmpty()) result.insert(QStringLiteral("error"), lastError_);
  }
  // Called with the lock released, as Object takes the same one. The block above holds it just to
  // read lastError_.
  Object("result", result);
}
void Output::Note(const QString& tag, const QString& text) {
  if (!quiet_) Say("note", tag, text);
}

void Output::Ask(const QString& text) {
  // The progress is not drawn again here: it would start with '\r' and overwrite the question the
  // user is about to answer.
  std::lock_guard<std::mutex> hold(lock_);
  ClearStatus();
  err_ << "vxorial-cli: " << text;
  err_.flush();
}


void Output::Log(int level, const QString& text, const QString& tag) {
  // verbose_ is const, so it can be read before the lock is taken.
  if (!verbose_ && level != LogError) return;
  std::lock_guard<std::mutex> hold(lock_);
  ClearStatus();
  if (json_) {
    QJsonObject line{{"type", "log"},
                     {"level", level == LogError     ? "error"
                               : level == LogSuccess ? "success"
                                                     : "information"},
                     {"text", text}};
    if (!tag.isEmpty()) line.insert(QStringLiteral("tag"), tag);
    err_ << QJsonDocument(line).toJson(QJsonDocument::Compact) << '\n';
  } else {
    err_ << (level == LogError ? "! " : "  ");
    if (!tag.isEmpty()) err_ << tag << ": ";
    err_ << text << '\n';
  }
  err_.flush();
  DrawStatus();
}

void Output::Prompt(const QString& tag, const QString& text) {
  std::lock_guard<std::mutex> hold(lock_);
  ClearStatus();
  err_ << ">> " << tag << ": " << text << '\n';
  err_.flush();
  DrawStatus();
}

QString ModuleText(const TDevEntry& adapter) {
  if (adapter.BleVersion.Number == 0) return {};
  // 102 splits into 1 and 2, and the 2 is padded to two digits: "BLE-1.02". Unpadded it would read
  // as 1.2.
  return QStringLiteral("BLE-%1.%2")
      .arg(adapter.BleVersion.Number / 100)
      .arg(adapter.BleVersion.Number % 100, 2, 10, QLatin1Char('0'));
}

QString DriverText(const TDevEntry& adapter) {
  return adapter.VendorDriver == kVendorDriver ? QStringLiteral("VX") : QStringLiteral("FTDI");
}

namespace {

// OutputField in SettingsInput.cpp asks for exactly these three names when a file is read back.
QJsonObject OutputJson(const tag::OutputSettings& out) {
  return {{"mode", out.mode}, {"upper", out.upper}, {"lower", out.lower}};
}

}  // namespace

QJsonObject SettingsJson(const tag::TagSettings& s) {
  // The voltage is held in hundredths: 297 becomes 2.97. ReadJsonFile refuses names it does not
  // list, so a field added or renamed here has to change there too.
  return {{"period", s.period},         {"motion-period", s.motionPeriod},
          {"duration", s.duration},     {"voltage", s.voltage / 100.0},
          {"tilt-mode", s.tiltMode},    {"out1", OutputJson(s.out1)},
          {"out2", OutputJson(s.out2)}, {"radio-power", s.radioPower},
          {"flags", s.flags},           {"sensitivity", s.sensitivity}};
}

QStringList SettingsLines(const QJsonObject& fields) {
  QStringList lines;
  // QJsonObject keeps its keys sorted, so the lines come out in alphabetical order and not in the
  // order SettingsJson lists them.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it.value().isObject()) {
      const QJsonObject o = it.value().toObject();
      lines << QStringLiteral("%1 mode=%2 upper=%3 lower=%4")
                   .arg(it.key())
                   .arg(o[QStringLiteral("mode")].toInt())
                   .arg(o[QStringLiteral("upper")].toInt())
                   .arg(o[QStringLiteral("lower")].toInt());
    } else {
      lines << it.key() + QLatin1Char('=') + it.value().toVariant().toString();
    }
  }
  return lines;
}

QStringList FeatureNames(const TagFeatures& f) {
  QStringList names;
  // Names are returned in the order of this table, which is also the order `info` prints them in.
  const std::pair<bool, const char*> all[] = {
      {f.bootloaderVersion, "bootloader-version"},
      {f.selfChecks, "self-checks"},
      {f.updateOverTheAir, "update-over-the-air"},
      {f.tiltSensor, "tilt-sensor"},
      {f.liveValues, "live-values"},
      {f.radioPower, "radio-power"},
      {f.motion, "motion"},
      {f.temperature, "temperature"},
      {f.longPeriods, "long-periods"},
      {f.positionSensor, "position-sensor"},
      {f.dailyPeriod, "daily-period"},
  };
  for (const auto& [on, name] : all)
    if (on) names << QString::fromLatin1(name);
  return names;
}

}  // namespace vx::cli

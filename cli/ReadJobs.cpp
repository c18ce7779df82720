/*
 * Carries out the commands that only ask a tag something, plus setting its zero angle and naming a
 * recovered tag. Begin starts each job once the connection's reads are in; info, read and the
 * recovery check finish there, while live and zero go on through answers, deadlines and the loss
 * of the tag. Each path that ends a job reports its outcome through link_.Done and then returns,
 * so the job is not ended twice. Output goes through link_.Out(), as one JSON object or as text.
 */
#include "cli/ReadJobs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include "base/Text.h"
#include "cli/Cli.h"
#include "cli/FlashJob.h"
#include "cli/Output.h"
#include "cli/SettingsInput.h"
#include "cli/SettingsText.h"
#include "jobs/Engine.h"
#include "tag/SettingsRules.h"

namespace vx::cli {

namespace {

// Used when the options hold a negative number of seconds.
constexpr int kLiveSeconds = 10;
// How long the last live answer on its way is given after the display stops.
constexpr int kLiveStopMs = 500;
// The zero angle's answer; the engine says "Нет ответа" after 10 s already.
constexpr int kZeroAnswerMs = 15000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// info, read

void InfoJob::Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) {
  // Both branches dereference `settings`, so this job must be begun with a settings answer.
  if (link_.Opts().command == Command::Info) {
    PrintInfo(settings->settings);
  } else if (!PrintSettings(*settings, frame)) {
    // The reason has already been printed by WriteOutput; the detail goes with the job's result.
    link_.Done({.status = kExitFailed, .detail = QStringLiteral("file not written")});
    return;
  }
  link_.Done({.status = kExitOk});
}

void InfoJob::PrintInfo(const tag::TagSettings& settings) {
  const tag::TagVersions& versions = link_.Engine().Versions();
  const QString firmware = FromCp1251(versions.firmwareText);
  const QString loader = FromCp1251(versions.loaderText);
  const QStringList features = FeatureNames(versions.Features());
  // Hundredths of a volt: 305 is shown as 3.05.
  const double volts = settings.voltage / 100.0;
  if (link_.Out().Json()) {
    link_.Out().Object("info", {{"tag", link_.Tag()},
                        {"adapter", link_.AdapterNumber()},
                        {"firmware", firmware},
                        {"bootloader", loader},
                        {"voltage", volts},
                        {"features", QJsonArray::fromStringList(features)}});
    return;
  }
  // The whole block is one Line call with line breaks inside. Line holds the output's lock for a
  // call, so the blocks of several tags do not mix.
  link_.Out().Line(QStringLiteral("tag        ") + link_.Tag() + QStringLiteral("\nfirmware   ") +
                   firmware + QStringLiteral("\nbootloader ") + loader +
                   QStringLiteral("\nvoltage    ") + QString::number(volts, 'f', 2) +
                   QStringLiteral(" V\noffers     ") + features.join(QLatin1Char(' ')));
}

bool InfoJob::PrintSettings(const tag::TagAnswer& answer, std::span<const uint8_t> frame) {
  const QJsonObject fields = SettingsJson(answer.settings);
  // The file comes first: when it cannot be written, the settings are not printed either and the
  // job fails.
  if (!link_.Opts().output.isEmpty() && !WriteOutput(answer, frame, fields)) return false;
  const uint16_t firmware = link_.Engine().Versions().firmware;
  if (link_.Out().Json()) {
    // The additions go into a copy. `fields` itself is what WriteOutput stores, and ReadJsonFile
    // would refuse names such as "axis" or "tolerance" in a file.
    QJsonObject line = fields;
    line.insert(QStringLiteral("tag"), link_.Tag());
    // The fields the record keeps in its flags and its first output, by the names --set takes.
    for (const auto& [key, value] : SettingsAsSets(answer.settings, firmware)) {
      const QString name = SettingKeyName(key);
      switch (key) {
        case SettingKey::Axis:
        case SettingKey::AngleMode:
          line.insert(name, value);
          break;
        case SettingKey::Tolerance:
        case SettingKey::TriggerTime:
          line.insert(name, value.toInt());
          break;
        case SettingKey::Temperature:
          line.insert(name, value == QLatin1String("yes"));
          break;
        // The other keys are in `fields` already, under the record's own names, with each output
        // as a nested object.
        default:
          break;
      }
    }
    link_.Out().Object("settings", line);
    return true;
  }
  // KEY=VALUE as write --set takes them: what is printed can be written back.
  link_.Out().Line(SettingsLinesAsSets(answer.settings, firmware).join(QLatin1Char('\n')));
  return true;
}

bool InfoJob::WriteOutput(const tag::TagAnswer& answer, std::span<const uint8_t> frame,
                          const QJsonObject& fields) {
  const QString& path = link_.Opts().output;
  QByteArray content;
  if (path.endsWith(QLatin1String(".atc"), Qt::CaseInsensitive)) {
    // The frame up to its checksum, which sits at the offset its length field gives.
    const size_t size = std::min<size_t>(frame.size(), size_t{answer.length} + 1);
    // The + 1 takes in the checksum byte: a length of 40 puts it at offset 40, so 41 bytes are
    // written. The minimum keeps the copy inside a frame shorter than that.
    content = QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(size));
  } else {
    // A path with another ending than .atc gets JSON. The tag and firmware say where the settings
    // came from; ReadJsonFile accepts them and does not use them.
    QJsonObject file = fields;
    file.insert(QStringLiteral("tag"), link_.Tag());
    file.insert(QStringLiteral("firmware"), FromCp1251(link_.Engine().Versions().firmwareText));
    content = QJsonDocument(file).toJson(QJsonDocument::Indented);
  }
  QSaveFile file(path);
  // Until commit succeeds, a file already at `path` stays as it was: QSaveFile writes to a
  // temporary one and drops it if commit is not reached.
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
    link_.Out().Message(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// the name of a tag recovered

void NameJob::Begin(const tag::TagAnswer*, std::span<const uint8_t>) {
  const QString firmware = FromCp1251(link_.Engine().Versions().firmwareText);
  if (firmware != version_) {
    // A tag running another firmware is no failure, just not the one recovered: the job ends well
    // with "named" false, and `detail` tells what the tag runs.
    link_.Done({.status = kExitOk, .detail = firmware, .fields = {{"named", false}}});
    return;
  }
  SayFlashed(link_, version_);
  link_.Done({.status = kExitOk, .detail = version_, .fields = {{"named", true}}});
}

// ---------------------------------------------------------------------------------------------
// live, zero

void LiveJob::Begin(const tag::TagAnswer*, std::span<const uint8_t>) {
  jobs::Engine& engine = link_.Engine();
  // Tested for zero as well as for live, before anything is asked of the tag.
  if (!engine.Features().liveValues) {
    link_.Out().Message(QStringLiteral("%1 (%2) has no tilt sensor")
                            .arg(link_.Tag(), FromCp1251(engine.Versions().firmwareText)));
    link_.Done({.status = kExitFailed, .detail = QStringLiteral("no tilt sensor")});
    return;
  }
  // Set for both commands. For zero it means that the answer is awaited, and DeadlinePassed then
  // ends in its last branch.
  phase_ = Phase::Showing;
  if (link_.Opts().command == Command::Zero) {
    engine.SetZeroAngle();
    link_.SetDeadline(kZeroAnswerMs);
    return;
  }
  if (!engine.StartLiveValues()) {
    link_.Done({.status = kExitFailed});
    return;
  }
  // 0 is taken as given; a negative value selects the default. With the default of 10 the deadline
  // is 10000 ms.
  const int seconds = link_.Opts().seconds >= 0 ? link_.Opts().seconds : kLiveSeconds;
  link_.SetDeadline(seconds * 1000);
}

void LiveJob::Answered(const tag::TagAnswer& answer, std::span<const uint8_t>) {
  // The phase is not tested, so an answer that arrives while the display is stopping can still be
  // printed.
  if (answer.kind == tag::AnswerKind::Live && link_.Opts().command == Command::Live &&
      link_.Engine().LiveAnswerShown())
    PrintLive(answer.live);
  if (answer.kind == tag::AnswerKind::ZeroAngleSet && link_.Opts().command == Command::Zero) {
    if (link_.Out().Json())
      link_.Out().Object("zero-angle", {{"tag", link_.Tag()}, {"zero-angle-set", true}});
    else
      link_.Out().Line(QStringLiteral("zero angle set"));
    link_.Done({.status = kExitOk});
  }
}

void LiveJob::AnswerWaitGaveUp() {
  // A live run is not ended by one unanswered poll; its own deadline or the loss of the tag ends
  // it.
  if (link_.Opts().command != Command::Zero) return;
  link_.Out().Message(QStringLiteral("tag %1 did not answer in time").arg(link_.Tag()));
  link_.Done({.status = kExitFailed, .detail = QStringLiteral("no answer")});
}

void LiveJob::DeadlinePassed() {
  if (phase_ == Phase::Showing && link_.Opts().command == Command::Live) {
    // The display stops; the answer already on its way is still shown. The stop gives it its
    // time first, and the last answers theirs after it.
    link_.Engine().StopLiveValues();
    phase_ = Phase::Stopping;
    // The job is ended by the second deadline, not here, which leaves Answered time to print what
    // still arrives.
    link_.SetDeadline(static_cast<int>(tag::LiveValuesPoll::kStopPauseMs) + kLiveStopMs);
    return;
  }
  if (phase_ == Phase::Stopping) {
    link_.Done({.status = kExitOk});
    return;
  }
  // Reached by zero, whose tag has not confirmed in time, and by a job still in Waiting.
  link_.Out().Message(QStringLiteral("tag %1 did not answer in time").arg(link_.Tag()));
  link_.Done({.status = kExitFailed, .detail = QStringLiteral("no answer")});
}

bool LiveJob::TagLost() {
  link_.Out().Message(QStringLiteral("tag %1 went out of reach").arg(link_.Tag()));
  // While stopping, the time asked for has already been shown, so losing the tag then still counts
  // as success.
  link_.Done({.status = phase_ == Phase::Stopping ? kExitOk : kExitFailed});
  return true;
}

void LiveJob::PrintLive(const tag::LiveValues& live) {
  const int angle = tag::ShownAngle(live.angle);
  // A tag without a temperature reading sends a marker value. The field is then left out, so that
  // the marker is not printed as degrees.
  const bool hasTemperature = live.temperature != tag::kNoTemperature;
  if (link_.Out().Json()) {
    QJsonObject line{{"tag", link_.Tag()},
                     {"angle", angle},
                     {"out1", live.out1},
                     {"out2", live.out2},
                     {"motion", live.motion != 0}};
    if (hasTemperature) line.insert(QStringLiteral("temperature"), live.temperature);
    link_.Out().Object("live", line);
    return;
  }
  QString text = QStringLiteral("angle=%1 out1=%2 out2=%3 motion=%4")
                     .arg(angle)
                     .arg(live.out1)
                     .arg(live.out2)
                     .arg(live.motion ? 1 : 0);
  if (hasTemperature) text += QStringLiteral(" temperature=%1").arg(live.temperature);
  link_.Out().Line(text);
}

}  // namespace vx::cli

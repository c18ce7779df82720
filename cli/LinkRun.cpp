#include "cli/LinkRun.h"

#include <QDir>
#include <algorithm>
#include <optional>

#include "adapter/Commands.h"
#include "base/LogLevel.h"
#include "base/Text.h"
#include "base/IniFile.h"
#include "cli/CheckJob.h"
#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/ReadJobs.h"
#include "usb/Drivers.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace vx::cli {

namespace {

// How long a discovery pass may take to list the adapters, and the close to end the session.
constexpr int kDiscoveryMs = 20000;
constexpr int kCloseMs = 10000;
// How long the radio's preparation may take before the scan starts (four steps, two seconds
// apart, each answered by the module).
constexpr int kRadioPrepMs = 30000;
// What --seconds means when it is not given: how long a scan lists, how long a tag is looked
// for.
constexpr int kScanSeconds = 10;
constexpr int kFindTagSeconds = 60;
// A tag found is connected and read within this time (the module gives up a connection
// itself after seconds; a read that is not answered ends after 10 s).
constexpr int kConnectMs = 60000;
constexpr qint64 kConnectSettleMs = 5000;
// A tag let go is given this long to answer its disconnection.
constexpr int kReleaseMs = 3000;

}  // namespace

// The engine's lines advise the window's buttons where a tag is left erased; the tool says what
// to run instead (FlashJob), so such a line ends before its advice.
QString WithoutWindowAdvice(const QString& line) {
  const qsizetype at = line.indexOf(QStringLiteral("нажмите \"Зашить стертую метку\""));
  if (at < 0) return line;
  QString head = line.left(at).trimmed();
  if (head.endsWith(QLatin1Char(':'))) head.chop(1);
  // "..., прошивка прервана. Если метка осталась стертой, поднесите ее к адаптеру и": the
  // sentence that leads to the advice goes with it.
  const qsizetype sentence = head.lastIndexOf(QStringLiteral(". "));
  if (sentence >= 0 && head.mid(sentence + 2).startsWith(QStringLiteral("Если")))
    head = head.left(sentence + 1);
  return head;
}

LinkRun::LinkRun(const Options& options, Output& output, DriverBackends& drivers, LinkOwner& owner,
                 LinkSeams seams)
    : options_(options),
      out_(output),
      owner_(owner),
      workers_(seams.workers ? std::move(seams.workers) : MakeThreadedHost(&context_)),
      clock_(seams.clock ? *seams.clock : SystemClock()),
      deadline_(clock_, [this] { DeadlinePassed(); }),
      tagTime_(clock_),
      findTime_(clock_) {
  const QString conf = seams.confFolder;
  std::function<QDateTime()> now = seams.now;
  if (!now) now = [] { return QDateTime::currentDateTime(); };
  engine_ = std::make_unique<jobs::Engine>(
      clock_, drivers, *workers_, jobs::EngineListeners{*this, *this, *this, *this, *this, *this},
      [conf] {
        return conf.isEmpty() ? QDir::current().filePath(QStringLiteral("CONF")) : conf;
      },
      now);
  // The settings read after the versions ends the engine's chain after a connection; the jobs
  // that need the settings begin with its answer.
  engine_->SetReadSettingsOnConnect(CommandReadsSettings(options_.command));
  // The production check waits a minute for each of its answers, as the window's check mode.
  if (options_.command == Command::Check) engine_->SetRunMode(RunModeCheck);
  // The link's settings are the window's, from its settings file.
  const std::string settings = ToUtf8(WindowSettingsFile());
  engine_->SetAnswerPoll(ReadIniString(settings, "LINK", "AnswerPoll", ""), settings);
}

LinkRun::~LinkRun() {
  if (engine_->SessionOpen()) engine_->StopSessionNow();
  job_.reset();
  finishedJob_.reset();
  engine_.reset();
}

void LinkRun::Start() {
  phase_ = LinkPhase::FindingAdapters;
  deadline_.start(kDiscoveryMs);
  engine_->FindAdapters();
}

void LinkRun::Release() {
  if (phase_ == LinkPhase::Holding) OpenSession();
}

void LinkRun::Interrupt(const QString& why) {
  if (phase_ == LinkPhase::Closing || phase_ == LinkPhase::Done) return;
  Message(why);
  if (phase_ == LinkPhase::Working && job_) job_->Interrupted();
  CutShort(kExitInterrupted, QStringLiteral("interrupted"));
  Finish(kExitInterrupted);
}

// The tag on its way when the run ends: its result, with its adapter and what it is left with.
void LinkRun::CutShort(int status, const QString& detail) {
  const bool onTheWay = phase_ == LinkPhase::Connecting || phase_ == LinkPhase::Reading ||
                        phase_ == LinkPhase::Working;
  if (!onTheWay || tag_.isEmpty()) return;
  const bool erased = phase_ == LinkPhase::Working && job_ && job_->LeftErased();
  owner_.TagFinished(*this, {.tag = tag_,
                             .adapter = adapterNumber_,
                             .status = status,
                             .detail = erased ? detail + QStringLiteral(": erased, in its bootloader")
                                              : detail,
                             .seconds = tagTime_.isValid() ? tagTime_.elapsed() / 1000.0 : 0,
                             .erased = erased});
}

// ---------------------------------------------------------------------------------------------
// The adapters

void LinkRun::DiscoveryLogLine(const QString& text, int level) {
  Log(level, text);
}

void LinkRun::DiscoveryFailed(const std::string& line) {
  if (phase_ != LinkPhase::FindingAdapters) return;
  Message(FromUtf8(line));
  Finish(kExitNoAdapter);
}

void LinkRun::NoAdapters() {
  if (phase_ != LinkPhase::FindingAdapters) return;
  Message(QStringLiteral("no adapter found"));
  Finish(kExitNoAdapter);
}

void LinkRun::AdaptersListed() {
  if (phase_ != LinkPhase::FindingAdapters) return;
  AdapterChoice choice;
  {
    std::lock_guard<std::recursive_mutex> lock(engine_->Adapters().Lock());
    std::vector<TDevEntry*> present;
    for (TDevEntry* adapter : engine_->Adapters().List())
      if (!adapter->Gone) present.push_back(adapter);
    choice = owner_.ChooseAdapter(*this, present);
    if (choice.adapter) {
      engine_->Adapters().Select(choice.adapter);
      adapterNumber_ = choice.adapter->Serial;
    }
  }
  if (!choice.adapter) {
    Finish(choice.status);
    return;
  }
  if (choice.hold) {
    phase_ = LinkPhase::Holding;
    deadline_.stop();
    return;
  }
  OpenSession();
}

void LinkRun::OpenSession() {
  if (engine_->ToggleSession(jobs::SessionCause::User) != jobs::SessionStep::Opened) {
    Message(QStringLiteral("adapter %1 could not be opened").arg(adapterNumber_));
    Finish(kExitNoAdapter);
    return;
  }
  phase_ = LinkPhase::PreparingRadio;
  deadline_.start(kRadioPrepMs);
}

// ---------------------------------------------------------------------------------------------
// The link

void LinkRun::LinkLogLine(int level, int, const QString& text) {
  Log(level, text);
  if (phase_ == LinkPhase::Working && job_) job_->Logged(level, text);
}

// The seconds given count from the scan's start.
void LinkRun::ScanStarted() {
  if (phase_ != LinkPhase::PreparingRadio) return;
  phase_ = LinkPhase::Scanning;
  // For live, --seconds is how long the values are shown; the tag is looked for as long as
  // for the other commands.
  StartFindWindow();
  if (options_.command == Command::Recover && recovered_.isEmpty()) {
    // A tag in its bootloader is connected without being listed: the job asks for it.
    tag_ = QStringLiteral("DfuTarg");
    job_ = owner_.MakeJob(*this);
    tagTime_.start();
    BeginJob(nullptr, {});
    return;
  }
  ConnectNext({});
}

void LinkRun::StartFindWindow() {
  int seconds = options_.command == Command::Scan ? kScanSeconds : kFindTagSeconds;
  if (options_.seconds >= 0 && options_.command != Command::Live) seconds = options_.seconds;
  findMs_ = seconds * 1000;
  findTime_.start();
  deadline_.start(findMs_);
}

void LinkRun::TagsListed(const std::vector<std::string>& names) {
  if (phase_ == LinkPhase::Scanning) ConnectNext(names);
}

void LinkRun::ConnectNext(const std::vector<std::string>& fresh) {
  const std::vector<std::string> listed = engine_->Tags();
  if (!recovered_.isEmpty()) {
    // The tag recovered is one heard since that runs the image: each new name is tried.
    for (const std::string& name : listed) {
      auto known = [&](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), name) != names.end();
      };
      if (known(namesBefore_) || known(namesTried_)) continue;
      namesTried_.push_back(name);
      tag_ = FromCp1251(name);
      job_ = std::make_unique<NameJob>(static_cast<JobLink&>(*this), recovered_);
      phase_ = LinkPhase::Connecting;
      tagTime_.start();
      deadline_.start(kConnectMs);
      engine_->ConnectTag(name);
      return;
    }
    return;
  }
  const QString next = owner_.NextTag(*this, listed, fresh);
  if (next.isEmpty()) return;
  for (const std::string& name : listed) {
    if (FromCp1251(name) != next) continue;
    tag_ = next;
    job_ = owner_.MakeJob(*this);
    phase_ = LinkPhase::Connecting;
    tagTime_.start();
    // The connection keeps to the time given for finding the tag, with a few seconds for the
    // module's own answer when the tag was heard at its end.
    deadline_.start(std::max<qint64>(findMs_ - findTime_.elapsed(), kConnectSettleMs));
    engine_->ConnectTag(name);
    return;
  }
}

void LinkRun::TagConnected() {
  if (phase_ != LinkPhase::Connecting) return;
  phase_ = LinkPhase::Reading;
  // The reads have their own give-up ("Нет ответа"); this only guards them.
  deadline_.start(kConnectMs);
  if (job_->NeedsRead() == TagJob::Reads::Nothing) BeginJob(nullptr, {});
}

// Each of these ends the attempt: the adapter tries no further by itself.
void LinkRun::ConnectionRefused() {
  ConnectionFailed(QStringLiteral("BLE_CONNECT_ERROR"));
}

void LinkRun::DiscoveryFailed(adapter::Keyword keyword) {
  const std::string_view word = adapter::kKeywords[static_cast<size_t>(keyword)];
  ConnectionFailed(QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size())));
}

void LinkRun::TagNotConnected() {
  ConnectionFailed(QStringLiteral("BLE_NOT_CONNECT"));
}

void LinkRun::ConnectionFailed(const QString& why) {
  if (phase_ != LinkPhase::Connecting) return;
  Message(QStringLiteral("tag %1 refused the connection (the adapter answered %2)")
              .arg(tag_, why));
  TagFailed(kExitFailed, QStringLiteral("refused the connection"));
}

void LinkRun::TagDisconnected() {
  switch (phase_) {
    case LinkPhase::Reading:
      phase_ = LinkPhase::Connecting;  // the link connects again
      break;
    case LinkPhase::Working:
      if (job_->TagLost()) break;
      Message(QStringLiteral("tag %1 went out of reach").arg(tag_));
      Done({.status = kExitFailed, .detail = QStringLiteral("went out of reach")});
      break;
    case LinkPhase::Releasing:
      ScanOn();
      break;
    default:
      break;
  }
}

void LinkRun::AnswerWaitGaveUp(adapter::Awaited) {
  if (phase_ == LinkPhase::Working) {
    job_->AnswerWaitGaveUp();
  } else if (phase_ == LinkPhase::Reading) {
    // The versions or settings after the connection never came ("Нет ответа" said so): the
    // tag will not answer what the job needs, so it fails now, not at the deadline.
    Message(QStringLiteral("tag %1 did not answer").arg(tag_));
    TagFailed(kExitFailed, QStringLiteral("did not answer"));
  }
}

void LinkRun::SessionEnded() {
  switch (phase_) {
    case LinkPhase::Closing:
      deadline_.stop();
      phase_ = LinkPhase::Done;
      owner_.LinkEnded(*this, status_);
      return;
    case LinkPhase::Done:
      return;
    case LinkPhase::Reopening:
      OpenSession();
      return;
    case LinkPhase::Working:
      if (job_->SessionEnded()) return;
      break;
    default:
      break;
  }
  if (engine_->ReopenTimer().Enabled() && phase_ != LinkPhase::Working) {
    // The program closed it (the check mode's scan that found nothing): it opens again.
    phase_ = LinkPhase::PreparingRadio;
    deadline_.start(kRadioPrepMs);
    return;
  }
  // The adapter went, or its session ended by itself.
  Message(QStringLiteral("the adapter's session ended"));
  if (phase_ == LinkPhase::Working) job_->Interrupted();
  CutShort(kExitFailed, QStringLiteral("the adapter's session ended"));
  status_ = kExitNoAdapter;
  deadline_.stop();
  phase_ = LinkPhase::Done;
  engine_->Retire();
  owner_.LinkEnded(*this, status_);
}

// ---------------------------------------------------------------------------------------------
// The tag and its job

void LinkRun::TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) {
  if (phase_ == LinkPhase::Working) {
    job_->Answered(answer, frame);
    return;
  }
  if (phase_ != LinkPhase::Reading) return;
  const TagJob::Reads reads = job_->NeedsRead();
  if (reads == TagJob::Reads::Settings && answer.kind == tag::AnswerKind::Settings) {
    BeginJob(&answer, frame);
    return;
  }
  const bool versionsRead = answer.kind == tag::AnswerKind::LoaderVersion ||
                            (answer.kind == tag::AnswerKind::FirmwareVersion &&
                             !engine_->Features().bootloaderVersion);
  if (reads == TagJob::Reads::Versions && versionsRead) BeginJob(nullptr, {});
}

void LinkRun::BeginJob(const tag::TagAnswer* settings, std::span<const uint8_t> frame) {
  phase_ = LinkPhase::Working;
  deadline_.stop();
  // The answer that ends the reads is handed over by the I/O worker, which waits for it: the
  // job begins once that is over, as after a press of the window's button, so that what it
  // queues goes out during its pauses (the update's bootloader request before the close).
  std::optional<tag::TagAnswer> answer;
  if (settings) answer = *settings;
  std::vector<uint8_t> bytes(frame.begin(), frame.end());
  TagJob* job = job_.get();
  clock_.Post(&context_,
      [this, job, answer, bytes] {
        if (phase_ != LinkPhase::Working || job_.get() != job) return;
        job_->Begin(answer ? &*answer : nullptr, bytes);
      });
}

void LinkRun::SetDeadline(int ms) {
  deadline_.start(ms);
}

void LinkRun::Done(TagResult result) {
  if (phase_ == LinkPhase::Closing || phase_ == LinkPhase::Done) return;
  deadline_.stop();
  result.tag = tag_;
  result.adapter = adapterNumber_;
  result.seconds = tagTime_.isValid() ? tagTime_.elapsed() / 1000.0 : 0;
  if (options_.command == Command::Recover && recovered_.isEmpty() && result.status == kExitOk) {
    recovered_ = result.detail;
    namesBefore_ = engine_->Tags();
  }
  const bool more = owner_.TagFinished(*this, result);
  // The job may be what calls: it is kept until the next one comes.
  finishedJob_ = std::move(job_);
  tag_.clear();
  if (!more) {
    Finish(result.status);
    return;
  }
  adapter::TagLink& link = engine_->Link();
  if (!link.SessionOpen() || link.SessionClosing()) {
    phase_ = LinkPhase::Reopening;
    deadline_.start(kCloseMs);
    if (!link.SessionOpen()) OpenSession();
  } else if (link.TagConnected()) {
    phase_ = LinkPhase::Releasing;
    deadline_.start(kReleaseMs);
    engine_->DisconnectTag();
  } else {
    ScanOn();
  }
}

void LinkRun::ScanOn() {
  phase_ = LinkPhase::Scanning;
  StartFindWindow();
  ConnectNext({});
  if (phase_ != LinkPhase::Scanning) return;
  // The scan list stopped with the connection: tags heard since come with a fresh scan, in a
  // session opened anew.
  phase_ = LinkPhase::Reopening;
  deadline_.start(kCloseMs);
  engine_->ToggleSession(jobs::SessionCause::Program);
}

void LinkRun::TagFailed(int status, const QString& detail) {
  Done({.status = status, .detail = detail});
}

void LinkRun::UpdateJobChanged() {
  if (phase_ == LinkPhase::Working) job_->UpdateChanged();
}

void LinkRun::UpdateProgressed() {
  if (phase_ == LinkPhase::Working) job_->UpdateChanged();
}

void LinkRun::CheckChanged() {
  if (phase_ == LinkPhase::Working) job_->CheckChanged();
}

// A slow server's wait line, on a terminal only; the tag's line is its own again after it.
void LinkRun::RegistrationWaiting(const std::string& text) {
  if (!out_.Terminal()) return;
  if (text.empty())
    out_.EndProgress(tag_);
  else if (!out_.Json())
    out_.Progress(tag_, FromUtf8(text));
}

void LinkRun::RegistrationWarning(const std::string& text) {
  out_.Message(tag_, FromUtf8(text));
}

// ---------------------------------------------------------------------------------------------
// The end

void LinkRun::DeadlinePassed() {
  switch (phase_) {
    case LinkPhase::FindingAdapters:
      Message(QStringLiteral("no adapter answered in time"));
      Finish(kExitNoAdapter);
      break;
    case LinkPhase::PreparingRadio:
      Message(QStringLiteral("the adapter's radio did not start a scan"));
      Finish(kExitFailed);
      break;
    case LinkPhase::Scanning:
      Finish(owner_.ScanOver(*this));
      break;
    case LinkPhase::Connecting:
    case LinkPhase::Reading:
      Message(QStringLiteral("tag %1 did not answer in time").arg(tag_));
      TagFailed(phase_ == LinkPhase::Connecting ? kExitTagNotFound : kExitFailed,
                QStringLiteral("did not answer"));
      break;
    case LinkPhase::Working:
      job_->DeadlinePassed();
      break;
    case LinkPhase::Releasing:
      ScanOn();
      break;
    case LinkPhase::Reopening:
    case LinkPhase::Closing:
      // The worker did not end: it is stopped and awaited (SessionEnded follows).
      engine_->StopSessionNow();
      if (phase_ == LinkPhase::Closing) {
        phase_ = LinkPhase::Done;
        owner_.LinkEnded(*this, status_);
      }
      break;
    case LinkPhase::Holding:
    case LinkPhase::Done:
      break;
  }
}

void LinkRun::Finish(int status) {
  if (phase_ == LinkPhase::Closing || phase_ == LinkPhase::Done) return;
  status_ = status;
  phase_ = LinkPhase::Closing;
  if (engine_->LiveValuesRun()) engine_->StopLiveValues();
  // The program opens nothing more for this link.
  engine_->Retire();
  // The live values' stop gives the answer on its way its time; the link closes after it.
  if (engine_->Live().Stopping()) {
    deadline_.stop();
    // A session that ends meanwhile has ended the link already.
    engine_->Live().AfterStop([this] {
      if (phase_ == LinkPhase::Closing) CloseLink();
    });
    return;
  }
  CloseLink();
}

void LinkRun::CloseLink() {
  adapter::TagLink& link = engine_->Link();
  if (!link.SessionOpen() && engine_->BootloaderWorkRuns()) {
    // An update between its sessions ends as the user's close would end it (saying what it
    // leaves); the session it would open next stays closed.
    engine_->EndBootloaderWork();
  }
  if (!link.SessionOpen()) {
    // A discovery pass may be what calls: it ends by itself, and the engine's end awaits it.
    deadline_.stop();
    phase_ = LinkPhase::Done;
    owner_.LinkEnded(*this, status_);
    return;
  }
  deadline_.start(kCloseMs);
  // A session the job closed already (an update's end) is only awaited.
  if (link.SessionClosing()) return;
  engine_->ToggleSession(jobs::SessionCause::User);
}

void LinkRun::FinishIfScanning() {
  if (phase_ == LinkPhase::Scanning) Finish(kExitOk);
}

void LinkRun::Log(int level, const QString& text) {
  out_.Log(level, WithoutWindowAdvice(text), options_.tags.size() > 1 ? tag_ : QString());
}

void LinkRun::Message(const QString& text) {
  out_.Message(options_.tags.size() > 1 ? tag_ : QString(), text);
}

}  // namespace vx::cli

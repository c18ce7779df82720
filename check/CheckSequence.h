// The production check of one tag, as a sequence of steps with the result of each check. The
// tag's answers move it on; the window draws its four indicators and the result line from it
// and sends the request of each step it reports.
//
//   Reset (a tag is being connected) -> ReadingTag (versions, then the settings)
//   -> settings read: the measuring circuit and the Bluetooth link judged -> Nfc
//   -> NFC answered -> Still (the tag must lie still) -> still answered -> Motion (move it)
//   -> moved answered -> Registering (when all four passed; else the tag stays connected)
//   -> the end record is on the server -> Done
//
// A check can end without passing at any step: a request without an answer, a rule that failed
// (seen once the last answer came), a firmware without self-checks, the tag gone, the end
// record refused. The step then stays where the check stopped, and the sequence keeps what it
// failed on, so that the operator can be told in words (CheckStatusLine).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace vx::check {

enum class CheckStep : int {
  Idle,         // no tag checked yet
  ReadingTag,   // connecting, reading the versions and the settings
  Nfc,          // the NFC check was asked for
  Still,        // the accelerometer's still check was asked for
  Motion,       // the accelerometer's motion check was asked for
  Registering,  // every check passed; the end record goes to the server
  Done,         // the end record is on the server: the tag can go
};

// The four indicators, in the order the window shows them.
enum class Indicator : int { Bluetooth, Nfc, Accelerometer, MeasuringCircuit };
inline constexpr int kIndicatorCount = 4;

enum class IndicatorState : int {
  NotPassed,  // red
  Half,       // the accelerometer lay still; its motion check is under way (a red quarter)
  Passed,     // green
  Recorded,   // the tag passed and is recorded (white)
};

// Which request of the check a tag left unanswered.
enum class CheckRequest : int { FirmwareVersion, LoaderVersion, Settings, Nfc, Still, Motion };

// What the Bluetooth rule found wrong, one flag per condition.
struct BluetoothFaults {
  bool firmwareText = false;  // the firmware's version text lacks "ZARO"
  bool tagName = false;       // the tag's name lacks "DADI"
  bool loaderText = false;    // the bootloader's version text lacks "NRFLDR"
  bool periods = false;       // the broadcast periods are none of the pairs allowed
  bool Any() const { return firmwareText || tagName || loaderText || periods; }
};

// What the settings answer showed, as the rules judged it (texts in UTF-8).
struct SettingsVerdict {
  bool measuringCircuitPasses = false;
  std::string voltage;  // as shown: "4.20 В"
  BluetoothFaults bluetooth;
  std::string firmwareText;
  std::string loaderText;
  int32_t period = 0;
  int32_t motionPeriod = 0;
  // The pairs beyond 600/60 the tag's firmware allows: 3600/3600, 82800/82800.
  bool hourlyAllowed = false;
  bool dailyAllowed = false;
};

// Why a check ended without passing.
enum class CheckEnd : int {
  None,          // it has not ended, or it passed
  Unanswered,    // a request got no answer
  RulesFailed,   // every answer came, but a rule of the settings failed
  NoSelfChecks,  // the tag's firmware takes no self-checks
  TagGone,       // the tag went (disconnected, out of reach, the adapter gone) before the end
  NotRecorded,   // every check passed, but the server took no end record
};

class CheckSequence {
 public:
  // A new tag (or, with tagConnecting false, none yet): every indicator not passed, the check
  // not finished, nothing failed.
  void Reset(bool tagConnecting = true);
  // The tag being checked is connected, with its name (UTF-8): the result line names it.
  void Connected(std::string name) {
    tagName_ = std::move(name);
    connected_ = true;
  }
  const std::string& TagName() const { return tagName_; }
  // The firmware's version came in; a firmware without self-checks ends the check here.
  void FirmwareRead(bool selfChecks, std::string firmwareText);
  // The bootloader's version came in: the settings are asked for next.
  void LoaderRead();
  // The settings came in: the measuring circuit's and the Bluetooth link's verdicts. The NFC
  // check comes next.
  void SettingsRead(const SettingsVerdict& verdict);
  // The request of the step that runs went unanswered: the check ends there. False when no
  // check was waiting for an answer.
  bool Unanswered();
  // The tag went. The indicators go back to not passed (a recorded pass stays shown until the
  // next tag); a check under way ends. True when the check ended here.
  bool TagGone();
  // The end record did not reach the server: the check ends with every indicator green.
  void NotRecorded();
  // The tag answered the NFC check: the still check comes next.
  void NfcPassed();
  // The tag lay still: the motion check comes next.
  void StillPassed();
  // The tag was moved; counts only after the still check. True when it counted.
  bool MovingPassed();
  // Every indicator is green: the tag may be recorded as passed.
  bool AllPassed() const;
  // The end record is on the server.
  void Recorded();

  CheckStep Step() const { return step_; }
  // The check ended without passing, and why; the request left unanswered; the settings' verdict.
  bool Ended() const { return end_ != CheckEnd::None; }
  CheckEnd End() const { return end_; }
  CheckRequest Awaited() const { return awaited_; }
  bool SettingsKnown() const { return settingsKnown_; }
  bool TagConnected() const { return connected_; }
  const SettingsVerdict& Verdict() const { return verdict_; }
  IndicatorState State(Indicator which) const { return states_[static_cast<int>(which)]; }
  // "Проверка Завершена" rather than "Проверка НЕ закончена".
  bool Finished() const { return step_ == CheckStep::Done; }

 private:
  void Set(Indicator which, IndicatorState state) { states_[static_cast<int>(which)] = state; }

  // Running: a tag is being checked and the check has not ended either way.
  bool Running() const;
  void EndWith(CheckEnd end) { end_ = end; }

  CheckStep step_ = CheckStep::Idle;
  std::array<IndicatorState, kIndicatorCount> states_{};
  std::string tagName_;
  bool connected_ = false;  // since the last Reset
  CheckEnd end_ = CheckEnd::None;
  CheckRequest awaited_ = CheckRequest::FirmwareVersion;
  bool settingsKnown_ = false;
  SettingsVerdict verdict_;
};

// The line under the indicators: what the operator is to do now (the prompt of the step that
// runs), or, once the check is over, its result with the tag and, for a check that did not
// pass, every rule it failed in words. UTF-8.
std::string CheckStatusLine(const CheckSequence& sequence);

}  // namespace vx::check

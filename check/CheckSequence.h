// The production check of one tag, as a sequence of steps with the result of each check. The
// tag's answers move it on; the window draws its four indicators and the result line from it
// and sends the request of each step it reports.
//
//   Reset (a tag is being connected) -> ReadingTag (versions, then the settings)
//   -> settings read: the measuring circuit and the Bluetooth link judged -> Nfc
//   -> NFC answered -> Still (the tag must lie still) -> still answered -> Motion (move it)
//   -> moved answered -> Registering (when all four passed; else the tag stays connected)
//   -> the end record is on the server -> Done
#pragma once

#include <array>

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

class CheckSequence {
 public:
  // A new tag: every indicator not passed, the check not finished.
  void Reset();
  // The settings came in: the measuring circuit's and the Bluetooth link's verdicts. The NFC
  // check comes next.
  void SettingsRead(bool measuringCircuitPasses, bool bluetoothPasses);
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
  IndicatorState State(Indicator which) const { return states_[static_cast<int>(which)]; }
  // "Проверка Завершена" rather than "Проверка НЕ закончена".
  bool Finished() const { return step_ == CheckStep::Done; }

 private:
  void Set(Indicator which, IndicatorState state) { states_[static_cast<int>(which)] = state; }

  CheckStep step_ = CheckStep::Idle;
  std::array<IndicatorState, kIndicatorCount> states_{};
};

}  // namespace vx::check

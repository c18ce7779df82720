#include "check/CheckSequence.h"

namespace vx::check {

void CheckSequence::Reset() {
  states_.fill(IndicatorState::NotPassed);
  step_ = CheckStep::ReadingTag;
}

void CheckSequence::SettingsRead(bool measuringCircuitPasses, bool bluetoothPasses) {
  if (measuringCircuitPasses) Set(Indicator::MeasuringCircuit, IndicatorState::Passed);
  if (bluetoothPasses) Set(Indicator::Bluetooth, IndicatorState::Passed);
  step_ = CheckStep::Nfc;
}

void CheckSequence::NfcPassed() {
  Set(Indicator::Nfc, IndicatorState::Passed);
  step_ = CheckStep::Still;
}

void CheckSequence::StillPassed() {
  // A passed motion check is not undone by a late still answer.
  if (State(Indicator::Accelerometer) != IndicatorState::Passed)
    Set(Indicator::Accelerometer, IndicatorState::Half);
  step_ = CheckStep::Motion;
}

bool CheckSequence::MovingPassed() {
  if (State(Indicator::Accelerometer) != IndicatorState::Half) return false;
  Set(Indicator::Accelerometer, IndicatorState::Passed);
  if (AllPassed()) step_ = CheckStep::Registering;
  return true;
}

bool CheckSequence::AllPassed() const {
  for (IndicatorState s : states_)
    if (s != IndicatorState::Passed) return false;
  return true;
}

void CheckSequence::Recorded() {
  states_.fill(IndicatorState::Recorded);
  step_ = CheckStep::Done;
}

}  // namespace vx::check

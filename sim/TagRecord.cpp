#include "sim/TagRecord.h"

#include <algorithm>

#include "sim/Version.h"

namespace vxsim {

namespace {

void Put(SettingsRecord& r, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t TagFirmwareNumber(std::string_view firmware) {
  return VersionNumber(firmware, "ZARO").value_or(kNewestFirmware);
}

SettingsRecord DefaultSettingsRecord() {
  SettingsRecord r{};
  Put(r, kPeriodOffset, 600);
  Put(r, kMotionPeriodOffset, 60);
  Put(r, kDurationOffset, 1);
  Put(r, 13, 100);
  r[kRadioPowerOffset] = 9;
  r[kSensitivityOffset] = 6;
  return r;
}

uint8_t HighestTiltMode(uint32_t firmware) {
  if (firmware >= kPositionSensorFirmware) return kPositionSensorMode;
  if (firmware >= kSensitivityFirmware) return 15;
  if (firmware >= kTiltSensorFirmware) return 7;
  return 0;
}

SettingsRecord KeptFromWrite(const SettingsRecord& written, const SettingsRecord& held,
                             uint32_t firmware) {
  const SettingsRecord factory = DefaultSettingsRecord();
  SettingsRecord r = written;
  Put(r, kVoltageOffset, 0);
  if (firmware < kTiltSensorFirmware)
    std::copy(factory.begin() + kTiltModeOffset, factory.begin() + kTiltSensorEnd,
              r.begin() + kTiltModeOffset);
  else if (r[kTiltModeOffset] > HighestTiltMode(firmware))
    r[kTiltModeOffset] = held[kTiltModeOffset];
  if (firmware < kRadioPowerFirmware) r[kRadioPowerOffset] = factory[kRadioPowerOffset];
  if (firmware < kSensitivityFirmware) r[kSensitivityOffset] = factory[kSensitivityOffset];
  uint8_t known = 0;
  if (firmware >= kSensitivityFirmware) known |= 0x01;
  if (firmware >= kTemperatureFirmware) known |= 0x02;
  if (firmware >= kPositionSensorFirmware) known |= 0x04;
  r[kFlagsOffset] &= known;
  return r;
}

uint32_t RecordU32(const SettingsRecord& record, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(record[at + i]) << (8 * i);
  return v;
}

int16_t RecordI16(const SettingsRecord& record, size_t at) {
  return static_cast<int16_t>(record[at] | (record[at + 1] << 8));
}

}  // namespace vxsim

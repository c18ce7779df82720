#include "FirmwareGates.h"

#include <initializer_list>

#include "FormWidgets.h"
#include "ui_MainForm.h"

namespace vx {

FirmwareGates WindowFirmwareGates(const Ui::MainForm& ui) {
  FirmwareGates gates;
  auto gate = [&gates](TagFeature feature, std::initializer_list<const QWidget*> controls) {
    for (const QWidget* control : controls) gates.Add(control, feature);
  };
  // The bootloader's version line, the production check's page with its indicators, and the
  // firmware page with its file buttons.
  gate(&TagFeatures::bootloaderVersion, {ui.LoaderVersionPanel});
  gate(&TagFeatures::selfChecks,
       {ui.CheckPage, ui.CheckIndicatorsPanel, ui.PieBLE, ui.BluetoothCaption, ui.PieNFC,
        ui.NfcCaption, ui.PieACC, ui.AccelerometerCaption, ui.PieADC, ui.MeasuringCircuitCaption,
        ui.CheckResultLabel});
  gate(&TagFeatures::updateOverTheAir,
       {ui.FirmwarePage, ui.FirmwareFilePanel, ui.BrowseImageBtn, ui.ReadImageBtn});
  gate(&TagFeatures::updateFromItsPage, {ui.UpdateBtn});
  // The tilt sensor's page and its mode list.
  gate(&TagFeatures::tiltSensor, {ui.TiltPage, ui.TiltModePanel, ui.TiltModeBox});
  // The page "Общие": radio power, the motion sensitivity's scale and slider, temperature.
  gate(&TagFeatures::radioPower, {ui.RadioPowerCaption, ui.RadioPowerSlider});
  gate(&TagFeatures::motionModes, {ui.AngleModeBox, ui.SensitivityCaption, ui.SensitivityMinCaption,
                                   ui.SensitivityMaxCaption});
  gate(&TagFeatures::motion, {ui.SensitivitySlider});
  gate(&TagFeatures::temperature, {ui.TemperatureCheck});
  // The pages "Решения" and "Датчик положения", and everything on the position sensor's panel.
  gate(&TagFeatures::positionSensor,
       {ui.SolutionsPage, ui.PresetsPanel, ui.PositionSensorPage, ui.PositionSensorPanel,
        ui.AxisCaption, ui.AxisBox, ui.ToleranceCaption, ui.ToleranceEdit, ui.TriggerTimeCaption,
        ui.TriggerTimeEdit, ui.AxisXBtn, ui.AxisMinusXBtn, ui.AxisYBtn, ui.AxisMinusYBtn,
        ui.AxisZBtn, ui.AxisMinusZBtn});
  // The ready-made settings on "Решения".
  gate(&TagFeatures::presets,
       {ui.PresetsScrollArea, ui.PresetsIntroPanel, ui.PresetsIntroLine1, ui.PresetsIntroLine2,
        ui.PresetZeroAngleBtn, ui.WasteBinPresetsGroup, ui.PositionPresetPanel,
        ui.PositionPresetCaption, ui.PositionPresetNote, ui.PositionPresetBtn, ui.AnglePresetPanel,
        ui.AnglePresetCaption, ui.AnglePresetNote, ui.AnglePresetBtn, ui.WarehousePresetGroup,
        ui.WarehousePresetBtn});
  return gates;
}

}  // namespace vx

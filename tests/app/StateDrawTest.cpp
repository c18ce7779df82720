// The window draws the enabled state of every button of the user's intents from the engine's
// state alone: each state of the table drawn into a window whose engine has no adapter, no
// session and no tag.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "EngineStates.h"
#include "FormFixture.h"
#include "app/Controls.h"

using namespace vxtest;

namespace {

using vx::OwnEnabled;
using vx::jobs::Allows;
using vx::jobs::EngineState;

struct StateDrawTest : FormTest {
  // Each button with the intents that enable it.
  struct Button {
    QPushButton* button;
    bool (*on)(const Allows&);
  };
  std::vector<Button> Buttons(TMainForm& f) {
    return {
        {f.ui->SessionBtn, [](const Allows& a) { return a.openSession || a.closeSession; }},
        {f.ui->ConnectBtn, [](const Allows& a) { return a.connectTag || a.disconnectTag; }},
        {f.ui->ReadSettingsBtn, [](const Allows& a) { return a.readSettings; }},
        {f.ui->WriteSettingsBtn, [](const Allows& a) { return a.writeSettings; }},
        {f.ui->LiveValuesBtn,
         [](const Allows& a) { return a.startLiveValues || a.stopLiveValues; }},
        {f.ui->ZeroAngleBtn, [](const Allows& a) { return a.zeroAngle; }},
        {f.ui->LiveChartBtn, [](const Allows& a) { return a.liveChart; }},
        {f.ui->PresetZeroAngleBtn, [](const Allows& a) { return a.presetZeroAngle; }},
        {f.ui->ReadImageBtn, [](const Allows& a) { return a.readFirmwareFile; }},
        {f.ui->UpdateBtn, [](const Allows& a) { return a.startUpdate || a.endUpdate; }},
        {f.ui->RecoverErasedBtn, [](const Allows& a) { return a.startRecovery || a.endRecovery; }},
    };
  }
  // The user picks tilt mode `mode`: the live values' group opens (or, for 0, closes).
  static void PickTiltMode(TMainForm& f, int mode) {
    f.ui->TiltModeBox->setCurrentIndex(mode);
    f.SettingsView().ShowTiltModes(vx::app::By::User);
  }
};

TEST_F(StateDrawTest, EveryButtonIsEnabledExactlyWhileItsIntentIsAllowed) {
  TMainForm& f = MakeForm({{"-startprog"}});
  PickTiltMode(f, 3);
  // From every state to every other: nothing drawn before may linger.
  std::vector<EngineStateCase> cases = EngineStateCases();
  const std::vector<EngineStateCase> reversed(cases.rbegin(), cases.rend());
  cases.insert(cases.end(), reversed.begin(), reversed.end());
  for (const EngineStateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineState state = c.state;
    state.allows = c.allows;
    f.DrawState(state);
    for (const Button& b : Buttons(f))
      EXPECT_EQ(OwnEnabled(b.button), b.on(c.allows)) << b.button->objectName().toStdString();
  }
  // Each intent alone, as no state of the table has it (reading without writing): only its own
  // button comes on.
  for (bool Allows::*intent :
       {&Allows::openSession, &Allows::closeSession, &Allows::connectTag, &Allows::disconnectTag,
        &Allows::readSettings, &Allows::writeSettings, &Allows::startLiveValues,
        &Allows::stopLiveValues, &Allows::zeroAngle, &Allows::liveChart, &Allows::presetZeroAngle,
        &Allows::readFirmwareFile, &Allows::startUpdate, &Allows::endUpdate, &Allows::startRecovery,
        &Allows::endRecovery}) {
    EngineState state;
    state.allows.*intent = true;
    SCOPED_TRACE(::testing::PrintToString(state.allows));
    f.DrawState(state);
    for (const Button& b : Buttons(f))
      EXPECT_EQ(OwnEnabled(b.button), b.on(state.allows)) << b.button->objectName().toStdString();
  }
}

TEST_F(StateDrawTest, TiltModeZeroKeepsTheLiveValuesButtonsOffWhateverTheStateAllows) {
  TMainForm& f = MakeForm();
  EngineState state;
  state.allows = Allows{.startLiveValues = true, .zeroAngle = true, .liveChart = true};
  PickTiltMode(f, 0);
  f.DrawState(state);
  for (QPushButton* b : {f.ui->LiveValuesBtn, f.ui->ZeroAngleBtn, f.ui->LiveChartBtn})
    EXPECT_FALSE(OwnEnabled(b)) << b->objectName().toStdString();
  // Live values running: no zero angle meanwhile.
  state.allows = Allows{.stopLiveValues = true, .liveChart = true};
  f.DrawState(state);
  for (QPushButton* b : {f.ui->LiveValuesBtn, f.ui->ZeroAngleBtn, f.ui->LiveChartBtn})
    EXPECT_FALSE(OwnEnabled(b)) << b->objectName().toStdString();
  // The group opened again (its walk switches on every button in it): the buttons come back as
  // the state drawn last allows.
  PickTiltMode(f, 3);
  EXPECT_TRUE(OwnEnabled(f.ui->LiveValuesBtn));
  EXPECT_TRUE(OwnEnabled(f.ui->LiveChartBtn));
  EXPECT_FALSE(OwnEnabled(f.ui->ZeroAngleBtn));
}

TEST_F(StateDrawTest, EachPageIsEnabledAsTheTagsFirmwareAllowsIt) {
  TMainForm& f = MakeForm({{"-startprog"}});
  QWidget* const pages[] = {f.ui->SolutionsPage,      f.ui->GeneralPage, f.ui->TiltPage,
                            f.ui->PositionSensorPage, f.ui->CheckPage,   f.ui->FirmwarePage};
  const struct {
    uint16_t firmware;
    std::vector<bool> enabled;  // in the order of `pages`
  } cases[] = {
      {205, {false, true, true, false, true, true}},  // the position sensor's pages need 2.07
      {199, {false, true, false, false, false, false}},
      {0, {true, true, true, true, true, true}},  // not known: every page
      {209, {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    EngineState state;
    state.tag.firmware = c.firmware;
    state.tag.features = vx::FeaturesOf(c.firmware);
    f.DrawState(state);
    for (size_t i = 0; i < std::size(pages); ++i)
      EXPECT_EQ(OwnEnabled(pages[i]), c.enabled[i]) << pages[i]->objectName().toStdString();
  }
}

}  // namespace

TEST_F(StateDrawTest, TheLiveValuesDisplayIsDrawnRunningOrStoppedFromTheState) {
  TMainForm& f = MakeForm();
  PickTiltMode(f, 3);
  QLineEdit* const fields[] = {f.ui->AngleValue, f.ui->TemperatureValue, f.ui->Out1Value,
                               f.ui->Out2Value};
  EngineState state;
  state.jobs.liveValues = true;
  f.DrawState(state);
  EXPECT_EQ(f.ui->LiveValuesBtn->text(), QStringLiteral("Не получать параметры"));
  // Values shown and the button caught bold in a blink, as an answer leaves them.
  for (QLineEdit* e : fields) e->setText(QStringLiteral("12"));
  QFont bold = f.ui->LiveValuesBtn->font();
  bold.setBold(true);
  f.ui->LiveValuesBtn->setFont(bold);
  f.DrawState(state);  // still running: what an answer showed stays
  for (QLineEdit* e : fields) EXPECT_EQ(e->text(), QStringLiteral("12"));
  // Stopped by whatever intent: the button at rest, the fields blank.
  state.jobs.liveValues = false;
  f.DrawState(state);
  EXPECT_EQ(f.ui->LiveValuesBtn->text(), QStringLiteral("Получать параметры"));
  EXPECT_FALSE(f.ui->LiveValuesBtn->font().bold());
  for (QLineEdit* e : fields) EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
}

TEST_F(StateDrawTest, TheFirmwarePageFollowsTheAdaptersModuleAndTheConnectedTagsFirmware) {
  using vx::adapter::LinkState;
  TMainForm& f = MakeForm({{"-startprog"}});
  const struct {
    const char* name;
    uint16_t module;
    bool adapterGone;
    LinkState life;
    uint16_t firmware;
    bool shown;
  } cases[] = {
      {"module not read yet", 0, false, LinkState::Closed, 0, true},
      {"module too old", 101, false, LinkState::Closed, 0, false},
      {"module able", 102, false, LinkState::Closed, 0, true},
      {"the old module's adapter gone", 101, true, LinkState::Closed, 0, true},
      {"a tag of 1.99 connected", 102, false, LinkState::Connected, 199, false},
      {"a connection on its way", 102, false, LinkState::Connecting, 199, true},
      {"a tag of 2.00 connected", 102, false, LinkState::Connected, 200, true},
      {"not known yet", 102, false, LinkState::Connected, 0, true},
      {"a tag of 2.00 on an old module", 101, false, LinkState::Connected, 200, false},
  };
  // Each case drawn after every other one: nothing drawn before lingers.
  for (const auto& before : cases)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(before.name) + " -> " + c.name);
      for (const auto* d : {&before, &c}) {
        EngineState state;
        state.link.adapterModule = d->module;
        state.link.adapterGone = d->adapterGone;
        state.link.life = d->life;
        state.tag.firmware = d->firmware;
        state.tag.features = vx::FeaturesOf(d->firmware);
        f.DrawState(state);
      }
      EXPECT_EQ(f.ui->PageTabs->isTabVisible(f.ui->PageTabs->indexOf(f.ui->FirmwarePage)),
                c.shown);
    }
  // Without -startprog the page is never shown.
  TMainForm& plain = MakeForm();
  EngineState able;
  able.link.adapterModule = 102;
  plain.DrawState(able);
  EXPECT_FALSE(plain.ui->PageTabs->isTabVisible(plain.ui->PageTabs->indexOf(plain.ui->FirmwarePage)));
}

TEST_F(StateDrawTest, TheTagsVersionsAreDrawnAsTheTagSaidThem) {
  TMainForm& f = MakeForm();
  EngineState state;
  state.link.life = vx::adapter::LinkState::Connected;
  state.tag.firmwareText = "ZARO-2.08";
  state.tag.loaderText = "\xC7" "BL-1.4";  // 8-bit, as the tag sends it
  f.DrawState(state);
  EXPECT_EQ(f.ui->FirmwareVersionPanel->caption(), QStringLiteral("ZARO-2.08"));
  EXPECT_EQ(f.ui->LoaderVersionPanel->caption(), QStringLiteral("ЗBL-1.4"));
  // The tag forgotten: both blank.
  f.DrawState(EngineState{});
  EXPECT_TRUE(f.ui->FirmwareVersionPanel->caption().isEmpty());
  EXPECT_TRUE(f.ui->LoaderVersionPanel->caption().isEmpty());
}

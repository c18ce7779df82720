// The commands that talk to a tag are enabled only when they can run: with an adapter open and
// a tag connected, whatever the group walks of the settings form switch on around them.
#include <QComboBox>

#include "SimFixture.h"
#include "app/Controls.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"

using namespace vxtest;

namespace {

using vx::OwnEnabled;

struct CommandsEnabledTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  RecordingForm* f = nullptr;

  // The window with adapter 1001 and tag DADI42 (measuring, tilt mode 3) in range.
  void Prepare() {
    adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig config;
    config.number = 42;
    auto tag = std::make_shared<vxsim::DadiTag>(config);
    vxsim::TagState state;
    state.record[21] = 3;
    tag->Restore(state);
    adapter->AddTag(tag);
    f = &StartForm();
  }
  void OpenAndConnect() {
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
    ASSERT_EQ(f->ui->TagList->count(), 1);
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    Run(8000);
    ASSERT_EQ(Count(QStringLiteral("Настройки считаны из устройства")), 1u);
  }
  // Each tag command with whether it is enabled.
  std::vector<std::pair<std::string, bool>> Commands() const {
    std::vector<std::pair<std::string, bool>> out;
    for (QWidget* w : std::initializer_list<QWidget*>{f->ui->ReadSettingsBtn,
                                                      f->ui->WriteSettingsBtn, f->ui->LiveValuesBtn,
                                                      f->ui->ZeroAngleBtn, f->ui->LiveChartBtn})
      out.emplace_back(w->objectName().toStdString(), OwnEnabled(w));
    return out;
  }
  static std::vector<std::pair<std::string, bool>> All(bool on) {
    return {{"ReadSettingsBtn", on},
            {"WriteSettingsBtn", on},
            {"LiveValuesBtn", on},
            {"ZeroAngleBtn", on},
            {"LiveChartBtn", on}};
  }
};

TEST_F(CommandsEnabledTest, NoTagCommandIsEnabledWithoutAConnectedTag) {
  Prepare();
  EXPECT_EQ(Commands(), All(false)) << "at start, no adapter open";
  ASSERT_NO_FATAL_FAILURE(OpenAndConnect());
  ASSERT_EQ(f->ui->TiltModeBox->currentIndex(), 3);
  EXPECT_EQ(Commands(), All(true)) << "connected";

  // The adapter closed and opened again: the tilt mode the form kept enables its groups, but
  // no tag is connected.
  f->LinkView().PressSessionButton(By::User);
  Run(3000);
  EXPECT_EQ(Commands(), All(false)) << "closed";
  f->LinkView().PressSessionButton(By::User);
  Run(10000);
  ASSERT_TRUE(f->Link().Worker());
  EXPECT_EQ(Commands(), All(false)) << "open again, no tag";
  // The user picks a mode by hand: the groups open, the commands stay off.
  f->ui->TiltModeBox->setCurrentIndex(2);
  EXPECT_EQ(Commands(), All(false)) << "a mode picked, no tag";

  // Connected again, then let go.
  f->ui->TagList->setCurrentRow(0);
  f->LinkView().PressConnectButton();
  Run(8000);
  EXPECT_EQ(Commands(), All(true)) << "connected again";
  f->LinkView().PressConnectButton();
  Run(3000);
  EXPECT_EQ(Commands(), All(false)) << "let go";
}

}  // namespace

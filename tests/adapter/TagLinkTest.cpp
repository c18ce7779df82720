// End to end on the virtual clock: open the session, prepare the radio, scan, connect to a
// virtual tag, ask for its firmware version, disconnect.
#include <QListWidget>
#include <algorithm>

#include "SimFixture.h"
#include "adapter/Commands.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/TagFrame.h"

using namespace vxtest;

namespace {

struct TagLinkTest : SimFormTest, ::testing::WithParamInterface<QStringList> {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag42;
  RecordingForm* f = nullptr;

  void StartWithTags() {
    adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig c42;
    c42.number = 42;
    tag42 = std::make_shared<vxsim::DadiTag>(c42);
    adapter->AddTag(tag42);
    vxsim::DadiTagConfig c7;
    c7.number = 7;
    c7.foundAfterMs = 3000;
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(c7));
    f = &StartForm(GetParam());
    adapter->ClearLog();
  }
  std::vector<QString> Entries() const {
    std::vector<QString> out;
    for (int i = 0; i < f->ui->TagList->count(); ++i) out.push_back(f->ui->TagList->item(i)->text());
    return out;
  }
  bool Logged(const QString& text) const {
    for (const QString& line : LogLines())
      if (line.endsWith(text)) return true;
    return false;
  }
};

TEST_P(TagLinkTest, ScanConnectReadTheVersionAndDisconnect) {
  StartWithTags();
  f->LinkView().PressSessionButton(By::User);
  Settle();
  const uint64_t opened = clock.Now();
  Run(8000);
  std::vector<vxsim::ReceivedMessage> log = adapter->Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].Text(), "BLE_PWR_OFF");
  EXPECT_EQ(log[1].Text(), "BLE_PWR_ON");
  EXPECT_EQ(log[2].bytes, vx::adapter::TargetUuidBlock());
  EXPECT_EQ(log[3].Text(), "BLE_SCAN_F:DADI");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(log[i].tick, opened + 2000 * (i + 1));
  EXPECT_TRUE(Logged(QStringLiteral("Поиск меток начат")));

  Run(2000);  // DADI42 is heard 1.5 s into the scan, DADI7 after 3 s
  EXPECT_EQ(Entries(), std::vector<QString>{"DADI42"});
  EXPECT_TRUE(f->ui->ConnectBtn->isEnabled());
  Run(2000);
  EXPECT_EQ(Entries(), (std::vector<QString>{"DADI42", "DADI7"}));

  f->ui->TagList->setCurrentRow(0);
  adapter->ClearLog();
  f->LinkView().PressConnectButton();
  Settle();
  ASSERT_FALSE(adapter->Log().empty());
  EXPECT_EQ(adapter->Log()[0].Text(), "BLE_CONNECT:DADI42;");
  EXPECT_EQ(adapter->Log()[0].bytes.size(), 19u);
  EXPECT_EQ(f->Link().TagNumber(), 42);
  EXPECT_TRUE(f->Link().ConnectionStarted());
  EXPECT_TRUE(Logged(QStringLiteral("Начат процесс подключения")));

  Run(1000);  // a status poll; the link is up a second after the connect
  Run(1000);
  EXPECT_TRUE(Logged(QStringLiteral("Метка подключена")));
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Отключить метку"));
  EXPECT_EQ(f->ui->TagNamePanel->caption(), QStringLiteral("DADI42"));
  size_t statusPolls = 0;
  for (const auto& m : adapter->Log()) statusPolls += m.Text() == "BLE_GET_CONN_STATUS";
  EXPECT_GE(statusPolls, 1u);
  const auto request = vx::tag::ShortRequestBlock(vx::tag::CmdReadVersion);
  const auto& sent = adapter->Log();
  EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                         [&](const vxsim::ReceivedMessage& m) {
                           return m.bytes == std::vector<uint8_t>(request.begin(), request.end());
                         }),
            sent.end());

  Run(1000);  // the first answer poll fetches the tag's version frame
  ASSERT_GE(f->answers.size(), 1u);
  const std::vector<uint8_t> expected = vxsim::TagFrame(
      vx::tag::CmdReadVersion, std::vector<uint8_t>{'Z', 'A', 'R', 'O', '-', '2', '.', '0', '8', 0});
  EXPECT_EQ(f->answers[0].bytes, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(f->ui->FirmwareVersionPanel->caption(), QStringLiteral("ZARO-2.08"));
  EXPECT_EQ(f->Versions().firmware, 208);
  // The read chain goes on with the bootloader version.
  EXPECT_TRUE(Logged(QStringLiteral("Запрос версии загрузчика отправлен в устройство")));

  const size_t beforeDisconnect = adapter->Log().size();
  f->LinkView().PressConnectButton();  // disconnect
  Settle();
  EXPECT_TRUE(Logged(QStringLiteral("BLE_DISCONNECTED")));
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
  EXPECT_FALSE(tag42->IsConnected());
  if (f->RunMode() == RunModeCheck) {
    // Closed for the next tag (the radio switched off)...
    const auto log0 = adapter->Log();
    EXPECT_TRUE(std::any_of(log0.begin() + static_cast<std::ptrdiff_t>(beforeDisconnect), log0.end(),
                            [](const auto& m) { return m.Text() == "BLE_PWR_OFF"; }));
    // ...and open again once the old worker has waited out the module's silence.
    ASSERT_TRUE(clock.AdvanceUntil(
        [&] {
          return f->Link().Worker() && !f->Link().SessionClosing() &&
                 f->ui->SessionBtn->text() == QStringLiteral("Отключить Адаптер");
        },
        3000, 10));
    EXPECT_EQ(f->ui->TagList->count(), 0);
    const size_t reopenedAt = adapter->Log().size();
    Run(8000);  // the new session scans again
    const auto log = adapter->Log();
    EXPECT_TRUE(std::any_of(log.begin() + static_cast<std::ptrdiff_t>(reopenedAt), log.end(),
                            [](const auto& m) { return m.Text() == "BLE_SCAN_F:DADI"; }));
  } else {
    EXPECT_NE(f->Link().Worker(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(RunModes, TagLinkTest,
                         ::testing::Values(QStringList{}, QStringList{"-startcheck"}));

}  // namespace

namespace {

struct TagFaultTest : SimFormTest {
  // A session open on adapter 1001 with one tag, and a connect to it two seconds old.
  RecordingForm& ConnectTo(vxsim::DadiTagConfig config) {
    auto adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
    RecordingForm& f = StartForm();
    f.LinkView().PressSessionButton(By::User);
    Settle();
    clock.Advance(10000);  // preparation and the first scan polls
    Settle();
    f.ui->TagList->setCurrentRow(0);
    f.LinkView().PressConnectButton();
    Settle();
    clock.Advance(2000);
    Settle();
    return f;
  }
};

TEST_F(TagFaultTest, ATagThatNeverAnswersEndsInNoAnswer) {
  vxsim::DadiTagConfig c;
  c.number = 42;
  c.faults.dropAnswers = vxsim::kEveryAnswer;
  RecordingForm& f = ConnectTo(c);
  ASSERT_EQ(Count(QStringLiteral("Метка подключена")), 1u);
  clock.Advance(12000);
  Settle();
  EXPECT_EQ(Count(QStringLiteral("NO_STR 9")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 1u);
  EXPECT_TRUE(f.answers.empty());
}

TEST_F(TagFaultTest, ACorruptAnswerStillReachesTheDecoderWhichJudgesIt) {
  vxsim::DadiTagConfig c;
  c.number = 42;
  c.faults.corruptChecksum = true;
  RecordingForm& f = ConnectTo(c);
  clock.Advance(1000);
  Settle();
  ASSERT_EQ(f.answers.size(), 1u);
  vx::tag::AnswerFrame frame;
  EXPECT_FALSE(vx::tag::ValidateAnswer(reinterpret_cast<const uint8_t*>(f.answers[0].bytes.data()),
                                       static_cast<uint8_t>(f.answers[0].bytes.size()), frame));
  EXPECT_FALSE(f.Link().AnswerWaitTmr.Enabled());  // the arrival stopped the polling all the same
  // The form takes nothing from it: no version shown or counted, and the read chain (the
  // bootloader version, then the settings) goes no further.
  EXPECT_EQ(f.ui->FirmwareVersionPanel->caption(), QString());
  EXPECT_EQ(f.Versions().firmware, 0);
  clock.Advance(5000);
  Settle();
  EXPECT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.ui->LoaderVersionPanel->caption(), QString());
}

TEST_F(TagFaultTest, ARefusedConnectionReturnsToNotConnected) {
  vxsim::DadiTagConfig c;
  c.number = 42;
  c.faults.connect = vxsim::ConnectOutcome::Refused;
  RecordingForm& f = ConnectTo(c);
  EXPECT_EQ(Count(QStringLiteral("BLE_NOT_CONNECT 1")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Метка подключена")), 0u);
  EXPECT_EQ(f.ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
  EXPECT_FALSE(f.ui->ReadSettingsBtn->isEnabled());
}

}  // namespace

// Payload answers taken from the block the I/O worker read, through an open session on the
// virtual adapter: an answer behind other answers reaches its handler whole, wherever in the
// block its keyword stands.
#include "SimFixture.h"
#include "adapter/Commands.h"
#include "dfu/DfuSession.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vxtest;

namespace {

struct AnswerPayloadTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  RecordingForm* f = nullptr;

  void SetUp() override {
    SimFormTest::SetUp();
    adapter = AddAdapter("1001");
    f = &StartForm();
    f->LinkView().PressSessionButton(By::User);
    Settle();
  }
  // The adapter answers `command` with exactly these bytes from now on.
  void Script(const std::string& command, const std::string& answer) {
    vxsim::Command c;
    c.key = command;
    c.handler = [answer](vxsim::CommandContext& ctx) { ctx.Answer(answer); };
    adapter->SetCommand(c);
  }
  void Poll(const std::string& command) {
    f->Link().QueueCommand(command);
    Settle();
  }
  static std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  }
};

// A settings answer behind a dozen "NO_STR" lines: its keyword starts at byte 96, its last byte
// is the block's 172nd.
TEST_F(AnswerPayloadTest, ATagAnswerBehindADozenNoStrLinesReachesTheDecoderWhole) {
  vx::tag::TagSettings s;
  s.period = 1800;
  s.motionPeriod = 1800;
  s.duration = 3;
  s.voltage = 412;
  s.radioPower = 9;
  s.sensitivity = 6;
  const auto record = vx::tag::EncodeSettings(s);
  const std::vector<uint8_t> frame = vx::tag::AnswerFrameBytes(
      vx::tag::CmdReadSettings, std::vector<uint8_t>(record.begin(), record.end()));
  const std::string block =
      Repeat("NO_STR\r\n", 12) + "BLE_STR:" + std::string(frame.begin(), frame.end());
  ASSERT_EQ(block.size(), 172u);
  Script("BLE_STR_GET", block);
  f->Link().AnswerWaitTmr.SetEnabled(true);
  Poll("BLE_STR_GET");
  ASSERT_EQ(f->answers.size(), 1u);
  EXPECT_EQ(f->answers[0].bytes, std::string(frame.begin(), frame.end()));
  EXPECT_FALSE(f->Link().AnswerWaitTmr.Enabled());
  EXPECT_EQ(f->ui->PeriodEdit->text(), QStringLiteral("1800"));
  EXPECT_EQ(f->ui->VoltagePanel->caption(), QStringLiteral("4.12 В"));
  EXPECT_EQ(Count(QStringLiteral("Настройки считаны из устройства")), 1u);
}

// The bootloader's answer to Start DFU behind a dozen "NO_NOTIF" lines (120 bytes) still moves
// the update on.
TEST_F(AnswerPayloadTest, ANotificationBehindADozenNoNotifLinesReachesTheUpdate) {
  f->SetRunMode(RunModeFirmwareUpdate);
  f->Dfu().SetState(vx::dfu::DfuState::Idle);
  Script("BLE_NOTIF_GET",
         Repeat("NO_NOTIF\r\n", 12) + std::string("BLE_NOTIF:5424,5425:\x10\x01\x01", 23));
  Poll("BLE_NOTIF_GET");
  EXPECT_EQ(f->Dfu().State(), vx::dfu::DfuState::Init);
  EXPECT_EQ(Count(QStringLiteral("Start DFU success")), 1u);
}

// The dispatcher reads a payload only from the block the worker handed over. A text whose
// keyword is not in that block has nothing to read: it is dropped with a red line, and no
// pointer is formed past the block.
TEST_F(AnswerPayloadTest, AKeywordOutsideTheHandedOverBlockIsDroppedAndSaidSo) {
  Script("BLE_STR_GET", "NO_STR\r\n");
  Poll("BLE_STR_GET");
  TReadThread* reader = f->Link().Worker();
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(std::string(reader->RawAnswer.begin(), reader->RawAnswer.end()), "NO_STR\r\n");
  const size_t lines = LogLines().size();
  f->Link().AnswerRead("BLE_STR:", reader->RawAnswer);
  EXPECT_TRUE(f->answers.empty());
  ASSERT_EQ(LogLines().size(), lines + 2);  // "BLE_STR" and the drop
  EXPECT_EQ(
      LogLines().back(),
      QStringLiteral("Прибор -------\tОтвет \"BLE_STR:\" отброшен: его нет в принятом блоке"));
  EXPECT_EQ(LogColor(LogLines().size() - 1), QColor(255, 0, 0));
}

}  // namespace

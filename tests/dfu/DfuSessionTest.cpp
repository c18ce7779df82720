#include <gtest/gtest.h>

#include <functional>

#include <deque>
#include <string>
#include <vector>

#include "DfuHarness.h"
#include "dfu/DfuSession.h"

using namespace vx::dfu;
using dfutest::DfuHarness;
using dfutest::Hex;
using dfutest::LogLine;
using dfutest::Refused;
using dfutest::TestImage;

namespace {

using Events = std::vector<std::string>;

// Answers like a bootloader that takes everything: the response to Start DFU after the size, to
// the init parameters after 02 01, a receipt after every packet but the last, the response to
// receive after the last, the response to validate. Each notification is due `delayMs` after
// the write, more than one 5 ms poll later.
class ScriptedBootloader : public dfutest::Peer {
 public:
  uint32_t delayMs = 7;
  bool silentToStart = false;
  bool receiptAfterLast = false;
  // After this many packets: the receipt is lost, or the packet itself never arrives (so the
  // bootloader has fewer bytes than were sent), or the receipt counts `skew` bytes too many.
  std::optional<uint32_t> loseReceiptAfter, losePacketAfter, skewAfter;
  uint32_t skew = 0;

  void Write(const std::vector<uint8_t>& block, uint64_t now) override {
    const bool control = block[23] == '5';  // "...5424,5425:" or "...5424,5426:"
    const std::vector<uint8_t> p(block.begin() + 25, block.end());
    if (control) {
      if (p[0] == OpStartDfu) expectSize_ = true;
      if (p[0] == OpInitParams && p.at(1) == 1) Queue(now, {0x10, 0x02, 0x01});
      if (p[0] == OpReceiveImage) receiving_ = true;
      if (p[0] == OpValidate) Queue(now, {0x10, 0x04, 0x01});
      if (p[0] == 0x07) Queue(now, {0x10, 0x07, 0x01, Byte(0), Byte(8), Byte(16), Byte(24)});
      return;
    }
    if (expectSize_) {
      expectSize_ = false;
      declared_ = p[8] | (p[9] << 8) | (p[10] << 16) | (p[11] << 24);
      if (!silentToStart) Queue(now, {0x10, 0x01, 0x01});
    } else if (receiving_) {
      ++packets_;
      if (losePacketAfter == packets_ - 1) return;
      received_ += static_cast<uint32_t>(p.size());
      if (loseReceiptAfter == packets_) return;
      const uint32_t counted = received_ + (skewAfter == packets_ ? skew : 0);
      if (received_ < declared_ || receiptAfterLast)
        Queue(now, {0x11, static_cast<uint8_t>(counted), static_cast<uint8_t>(counted >> 8)});
      if (received_ >= declared_) Queue(now, {0x10, 0x03, 0x01});
    }
  }
  std::optional<std::vector<uint8_t>> Fetch(uint64_t now) override {
    if (queue_.empty() || queue_.front().first > now) return std::nullopt;
    auto bytes = DfuHarness::Notification(queue_.front().second);
    queue_.pop_front();
    return bytes;
  }

 private:
  uint8_t Byte(int shift) const { return static_cast<uint8_t>(received_ >> shift); }
  void Queue(uint64_t now, std::vector<uint8_t> bytes) {
    queue_.push_back({now + delayMs, std::move(bytes)});
  }
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> queue_;
  bool expectSize_ = false, receiving_ = false;
  uint32_t declared_ = 0, received_ = 0, packets_ = 0;
};

class DfuSessionTest : public ::testing::Test {
 protected:
  explicit DfuSessionTest(DfuOptions options = {}) : h(options) { h.peer = &tag; }
  // Loads an image and connects: BLE_CONNECTED sets Start and runs the work timer.
  void Connect(size_t imageSize) {
    h.session.LoadImage(TestImage(imageSize));
    h.session.SetState(DfuState::Start);
    h.workTimer.SetEnabled(true);
  }
  bool RunUntilActivated(uint64_t maxMs = 60000) {
    return h.clock.AdvanceUntil([&] { return h.activated > 0; }, maxMs);
  }
  std::vector<size_t> BlockLengths() const {
    std::vector<size_t> lengths;
    for (const auto& b : h.blocks) lengths.push_back(b.size());
    return lengths;
  }
  // Log lines that begin with `prefix`, in order.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const LogLine& l : h.log)
      if (l.text.starts_with(prefix)) lines.push_back(l.text);
    return lines;
  }
  size_t IndexOf(const std::string& text) const {
    for (size_t i = 0; i < h.log.size(); ++i)
      if (h.log[i].text == text) return i;
    return h.log.size();
  }

  DfuHarness h;
  ScriptedBootloader tag;
};

const char* const kSent = "log0 Запрос отправлен в устройство";

// Each stage from its work tick on: every write with the wait before it, as a timed state whose
// step comes when the clock gets there (the writes' times from the tick), and what the poller is
// told.
TEST_F(DfuSessionTest, EachStageWritesItsBytesWithItsWaitsAndPollerSteps) {
  h.peer = nullptr;  // nothing answers: only the session's own steps
  h.session.LoadImage(TestImage(5440));
  const std::string crc = Hex({static_cast<uint8_t>(h.session.Image().crc),
                               static_cast<uint8_t>(h.session.Image().crc >> 8)});
  struct Case {
    DfuState state;
    int lastStage;
    DfuState after;
    Events events;
    std::vector<uint64_t> writesAt;  // ms after the tick
    uint64_t doneAt;                 // when the last wait was over
  } cases[] = {
      {DfuState::Start,
       1,
       DfuState::Idle,
       {"wait 3000 запуск обновления", "nonotif 0", "poll off", "write cp 01 04", kSent,
        "wait 1000 размер образа", "nonotif 0", "poll off",
        "write pk 00 00 00 00 00 00 00 00 40 15 00 00", kSent, "await response"},
       {3000, 4000},
       4000},
      {DfuState::Init,
       2,
       DfuState::Idle,
       {"wait 1000 начало инициализации", "nonotif 0", "poll off", "write cp 02 00", kSent,
        "wait 1000 пакет инициализации", "nonotif 0", "poll off",
        "write pk FF FF 00 00 00 00 00 00 01 00 81 00 " + crc, kSent,
        "wait 1000 конец инициализации", "nonotif 0", "poll off", "write cp 02 01", kSent,
        "await response"},
       {1000, 2000, 3000},
       3000},
      {DfuState::ReceiveSetup,
       3,
       DfuState::PacketAcked,
       {"wait 1000 запрос квитанций", "nonotif 0", "poll off", "write cp 08 01 00", kSent,
        "wait 1000 прием образа", "nonotif 0", "write cp 03", kSent, "wait 1000 передача образа",
        "log0 Передача прошивки началась", "work on"},
       {1000, 2000},
       3000},
      // A receipt (or the start) sends the next packet on the very next tick.
      {DfuState::PacketAcked,
       3,
       DfuState::AwaitReceipt,
       {"quiet on", "nonotif 0", "write pk " + Hex(h.session.Image().bytes).substr(0, 59),
        "await receipt"},
       {0},
       0},
      {DfuState::SendPacket,
       3,
       DfuState::AwaitReceipt,
       {"quiet on", "nonotif 0", "write pk " + Hex(h.session.Image().bytes).substr(60, 59),
        "await receipt"},
       {0},
       0},
      {DfuState::AwaitReceipt, 3, DfuState::AwaitReceipt, {}, {}, 0},
      {DfuState::Validate,
       7,
       DfuState::Idle,
       {"quiet off", "wait 1000 проверка образа", "nonotif 0", "poll off", "write cp 04", kSent,
        "await response"},
       {1000},
       1000},
      {DfuState::Activate,
       8,
       DfuState::Idle,
       {"wait 1000 запуск образа", "nonotif 0", "write cp 05", kSent,
        "log2 Прошивка выполнена успешно!", "wait 1000 завершение прохода", "activated"},
       {1000},
       2000},
      {DfuState::Idle, 8, DfuState::Idle, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    h.poller.Stop();
    const size_t blocks = h.blocks.size();
    const uint64_t tick = h.clock.Now();
    h.session.SetState(c.state);
    h.session.Tick();
    h.NoteWait();
    // Nothing but the session's wait stands between its steps.
    ASSERT_TRUE(h.clock.AdvanceUntil([&] { return !h.session.Waiting(); }, 10000));
    EXPECT_EQ(h.TakeEvents(), c.events);
    std::vector<uint64_t> writesAt;
    for (size_t i = blocks; i < h.blocks.size(); ++i) writesAt.push_back(h.blockAt[i] - tick);
    EXPECT_EQ(writesAt, c.writesAt);
    EXPECT_EQ(h.clock.Now() - tick, c.doneAt);
    EXPECT_EQ(h.session.LastStage(), c.lastStage);
    EXPECT_EQ(h.session.State(), c.after);
  }
  // The session's waits are timed states: nothing slept.
  EXPECT_EQ(h.clock.SleptMs(), 0u);
}

TEST_F(DfuSessionTest, AnImageOf272PacketsGoesOverInOrderWithEveryPercentOnce) {
  Connect(5440);
  ASSERT_TRUE(RunUntilActivated());

  std::vector<size_t> expected = {27, 37, 27, 39, 27, 28, 26};
  expected.insert(expected.end(), 272, 45);
  expected.insert(expected.end(), {26, 26});
  EXPECT_EQ(BlockLengths(), expected);
  std::vector<uint8_t> streamed;
  for (size_t i = 7; i < 7 + 272; ++i)
    streamed.insert(streamed.end(), h.blocks[i].begin() + 25, h.blocks[i].end());
  EXPECT_EQ(streamed, h.session.Image().bytes);

  std::vector<std::string> percents;
  for (int p = 1; p <= 99; ++p) percents.push_back("прошито " + std::to_string(p) + "%");
  EXPECT_EQ(LinesStartingWith("прошито"), percents);
  EXPECT_TRUE(LinesStartingWith("стерто").empty());
  const std::vector<LogLine> milestones = {
      {2, "Start DFU success"},
      {2, "Initialize DFU success"},
      {0, "Передача прошивки началась"},
      {2, "Передача образа прошивки завершена"},
      {2, "Firmware receiving procedure Success"},
      {2, "Image Validate OK"},
      {2, "Прошивка выполнена успешно!"},
  };
  size_t last = 0;
  for (const LogLine& m : milestones) {
    const size_t at = IndexOf(m.text);
    ASSERT_LT(at, h.log.size()) << m.text;
    EXPECT_EQ(h.log[at], m);
    EXPECT_GE(at, last) << m.text;
    last = at;
  }
  EXPECT_GT(IndexOf("Передача образа прошивки завершена"), IndexOf("прошито 99%"));
  // Streaming is quiet: the polls that found nothing are not logged until the last packet is out.
  for (size_t i = IndexOf("Передача прошивки началась");
       i < IndexOf("Передача образа прошивки завершена"); ++i)
    EXPECT_FALSE(h.log[i].text.starts_with("NO_NOTIF")) << i;
  EXPECT_EQ(h.session.LastStage(), 8);
  EXPECT_FALSE(h.quiet);

  const DfuProgress p = h.session.Progress();
  EXPECT_EQ(p.stage, DfuStage::Finished);
  EXPECT_EQ(p.bytesSent, 5440u);
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.packetsSent, 272u);
}

TEST_F(DfuSessionTest, TheErasePassSaysErasingAndMovesTheFlagsOn) {
  h.session.SetErasePending(true);
  h.session.SetEraseCompleted(false);
  Connect(5440);
  ASSERT_TRUE(h.clock.AdvanceUntil([&] { return h.session.Progress().packetsSent == 136; }, 60000));
  EXPECT_EQ(h.session.Progress().stage, DfuStage::Transferring);
  EXPECT_TRUE(h.session.Progress().erasePass);
  EXPECT_EQ(h.session.Progress().percent, 50);
  ASSERT_TRUE(RunUntilActivated());

  EXPECT_EQ(h.Count("Стирание началось"), 1);
  EXPECT_EQ(h.Count("Передача прошивки началась"), 0);
  EXPECT_EQ(LinesStartingWith("стерто").size(), 99u);
  EXPECT_EQ(LinesStartingWith("стерто").back(), "стерто 99%");
  EXPECT_TRUE(LinesStartingWith("прошито").empty());
  EXPECT_EQ(h.Count("Передача образа прошивки завершена"), 1);
  EXPECT_EQ(h.log.back(), (LogLine{2, "Стирание выполнено успешно!"}));
  EXPECT_EQ(h.Count("Прошивка выполнена успешно!"), 0);
  EXPECT_FALSE(h.session.ErasePending());
  EXPECT_TRUE(h.session.EraseCompleted());
  EXPECT_EQ(h.session.Progress().stage, DfuStage::Finished);
  EXPECT_TRUE(h.session.Progress().erasePass);
}

TEST_F(DfuSessionTest, TheActivateStepWordsByTheErasePassAndMovesTheFlags) {
  struct Case {
    bool pending, completed;
    const char* line;
    bool pendingAfter, completedAfter;
  } cases[] = {
      {true, false, "Стирание выполнено успешно!", false, true},
      {false, true, "Прошивка выполнена успешно!", false, false},
      {false, false, "Прошивка выполнена успешно!", false, false},
      {true, true, "Прошивка выполнена успешно!", true, false},
  };
  for (const Case& c : cases) {
    h.session.SetErasePending(c.pending);
    h.session.SetEraseCompleted(c.completed);
    ASSERT_TRUE(h.session.ActivateImage());
    h.clock.Advance(1000);  // the job hears of it a second later
    EXPECT_EQ(h.log.back(), (LogLine{2, c.line}));
    EXPECT_EQ(h.session.ErasePending(), c.pendingAfter) << c.line;
    EXPECT_EQ(h.session.EraseCompleted(), c.completedAfter) << c.line;
  }
  EXPECT_EQ(h.activated, 4);
}

TEST_F(DfuSessionTest, TheLastPacketOfAnOddSizedImageCarriesOnlyTheBytesLeft) {
  Connect(5441);
  ASSERT_TRUE(RunUntilActivated());
  const auto lengths = BlockLengths();
  ASSERT_EQ(lengths.size(), 7u + 273u + 2u);
  EXPECT_EQ(lengths[7 + 271], 45u);
  EXPECT_EQ(lengths[7 + 272], 26u);
  EXPECT_EQ(h.blocks[7 + 272].back(), h.session.Image().bytes.back());
  EXPECT_EQ(LinesStartingWith("прошито").size(), 99u);
}

class PaddedSessionTest : public DfuSessionTest {
 protected:
  PaddedSessionTest() : DfuSessionTest(DfuOptions{true, 0xFF}) {}
};

TEST_F(PaddedSessionTest, PaddingFillsTheLastPacketToTwentyBytes) {
  Connect(5441);
  ASSERT_TRUE(h.clock.AdvanceUntil([&] { return h.session.Progress().packetsSent == 273; }, 60000));
  const std::vector<uint8_t>& last = h.blocks.back();
  ASSERT_EQ(last.size(), 45u);
  EXPECT_EQ(last[25], h.session.Image().bytes.back());
  EXPECT_EQ(std::vector<uint8_t>(last.begin() + 26, last.end()), std::vector<uint8_t>(19, 0xFF));
}

const char* const kInvalidState = "неверное состояние (код 2): загрузчик не ожидал этого запроса";
const char* const kNotSupported =
    "не поддерживается (код 3): загрузчик не принимает такой запрос или образ такого размера";
const char* const kDataSize =
    "превышен размер данных (код 4): образ больше, чем принимает загрузчик";
const char* const kCrcError = "ошибка CRC (код 5): образ дошел до метки искаженным";
const char* const kOperationFailed =
    "операция не выполнена (код 6): загрузчик не принял образ, например образ не для этой метки";

TEST_F(DfuSessionTest, NotificationsLogTheirLinesAndMoveOnlyOnSuccess) {
  // A failure keeps the lines of old, says in words what the status means, and ends the
  // exchange: the session goes Failed and tells the window. No image size went out here, so
  // nothing is erased but where the bootloader says a transfer was begun before (2 to Start).
  struct Case {
    std::vector<uint8_t> bytes;
    DfuState before, after;
    std::vector<LogLine> lines;
  } cases[] = {
      {{0x10, 0x01, 0x01}, DfuState::Idle, DfuState::Init, {{2, "Start DFU success"}}},
      // Invalid state: a transfer begun before is open; the bootloader is reset (tested below).
      {{0x10, 0x01, 0x02},
       DfuState::Idle,
       DfuState::Restarting,
       {{0, "Загрузчик занят прерванной ранее прошивкой: загрузчик перезапущен, подключение "
            "повторяется"}}},
      {{0x10, 0x02, 0x01}, DfuState::Idle, DfuState::ReceiveSetup, {{2, "Initialize DFU success"}}},
      {{0x10, 0x02, 0x06},
       DfuState::Idle,
       DfuState::Failed,
       {{1, "ошибка инициализации загрузчика"},
        {0, "код ответа 6"},
        {1, Refused(kOperationFailed, false)}}},
      {{0x10, 0x03, 0x01},
       DfuState::AwaitReceipt,
       DfuState::Validate,
       {{2, "Firmware receiving procedure Success"}}},
      {{0x10, 0x03, 0x04},
       DfuState::AwaitReceipt,
       DfuState::Failed,
       {{1, "Устройство не готово принять прошивку"},
        {0, "код ответа 4"},
        {1, Refused(kDataSize, false)}}},
      {{0x10, 0x04, 0x01}, DfuState::Idle, DfuState::Activate, {{2, "Image Validate OK"}}},
      {{0x10, 0x04, 0x05},
       DfuState::Idle,
       DfuState::Failed,
       {{1, "Validate Firmware error"}, {0, "код ответа 5"}, {1, Refused(kCrcError, false)}}},
      {{0x10, 0x08, 0x01}, DfuState::Idle, DfuState::Idle, {{2, "Notif pack number set"}}},
      {{0x10, 0x08, 0x03},
       DfuState::PacketAcked,
       DfuState::Failed,
       {{1, "Notif pack number ERROR"}, {0, "код ответа 3"}, {1, Refused(kNotSupported, false)}}},
      {{0x10, 0x05, 0x01},
       DfuState::Idle,
       DfuState::Idle,
       {{1, "Получен неизвестный ответ:"}, {0, "OpCode ответа 5"}, {0, "ответ 1"}}},
      {{0x10, 0x01, 0xFF},
       DfuState::Idle,
       DfuState::Failed,
       {{1, "ошибка инициализации загрузчика"},
        {0, "код ответа -1"},
        {1, Refused("неизвестный код ответа -1", false)}}},
      {{0x12, 0x34},
       DfuState::Idle,
       DfuState::Idle,
       {{0, "unexpected answer 18"}, {0, "unexpected answer 52"}}},
      {{0x80, 0x01},
       DfuState::Start,
       DfuState::Start,
       {{0, "unexpected answer -128"}, {0, "unexpected answer 1"}}},
      // Bytes past the end of what was handed over read as zero.
      {{},
       DfuState::Idle,
       DfuState::Idle,
       {{0, "unexpected answer 0"}, {0, "unexpected answer 0"}}},
      {{0x11, 0, 0, 0, 0}, DfuState::AwaitReceipt, DfuState::PacketAcked, {}},
  };
  for (const Case& c : cases) {
    h.log.clear();
    h.failures.clear();
    // The session afresh: no failure, nothing erased.
    h.session.LoadImage(TestImage(100));
    h.session.SetApplicationErased(false);
    h.session.SetState(c.before);
    h.Deliver(c.bytes);
    EXPECT_EQ(h.log, c.lines) << Hex(c.bytes);
    EXPECT_EQ(h.session.State(), c.after) << Hex(c.bytes);
    const bool failed = c.after == DfuState::Failed;
    const std::vector<DfuFailure> reported =
        failed ? std::vector<DfuFailure>{{c.bytes[1], c.bytes[2]}} : std::vector<DfuFailure>{};
    EXPECT_EQ(h.failures, reported) << Hex(c.bytes);
    EXPECT_EQ(h.session.Failure(), failed ? std::optional(reported[0]) : std::nullopt)
        << Hex(c.bytes);
    EXPECT_EQ(h.session.Progress().stage == DfuStage::Failed, failed) << Hex(c.bytes);
  }
}

// After a refusal the session is done: ticks send nothing, a time-out begins nothing again, a
// late receipt sends no packet, and a newly loaded image starts afresh.
TEST_F(DfuSessionTest, AFailedSessionSendsNothingMoreUntilANewImage) {
  Connect(100);
  ASSERT_TRUE(h.clock.AdvanceUntil([&] { return h.session.LastStage() == 1; }, 10000));
  h.Deliver({0x10, 0x01, 0x03});
  ASSERT_EQ(h.session.State(), DfuState::Failed);
  const size_t blocks = h.blocks.size();
  h.answerTimer.SetEnabled(false);
  h.Deliver({0x11, 0x14, 0, 0, 0});
  EXPECT_FALSE(h.session.RetryAfterTimeout());
  h.clock.Advance(30000);
  EXPECT_EQ(h.blocks.size(), blocks);
  EXPECT_EQ(h.session.State(), DfuState::Failed);
  EXPECT_FALSE(h.session.Exchanging());
  h.session.LoadImage(TestImage(100));
  EXPECT_EQ(h.session.State(), DfuState::Idle);
  EXPECT_EQ(h.session.Failure(), std::nullopt);
  EXPECT_EQ(h.session.Progress().stage, DfuStage::Idle);
}

// Every receipt says how many bytes the bootloader holds: one that disagrees with the bytes sent
// (a packet lost or doubled on the way) ends the update at once. A receipt that does not come
// is asked for with "report received image size" (07): the transfer goes on when the
// bootloader has what was sent, and ends when it has less.
TEST_F(DfuSessionTest, ReceiptsAreHeldToTheBytesSentAndALostOneIsAskedFor) {
  const std::string kErased =
      ". Прежняя прошивка метки стерта, метка осталась в загрузчике: нажмите \"Зашить стертую "
      "метку\" с исправным файлом прошивки, чтобы вернуть ее к работе";
  struct Case {
    const char* what;
    std::function<void(ScriptedBootloader&)> fault;
    bool activated;
    std::vector<std::string> errors;
    std::vector<DfuFailure> failures;
    int sizeRequests;  // 07 writes
  } cases[] = {
      {"a receipt that counts a packet twice",
       [](ScriptedBootloader& t) {
         t.skewAfter = 3;
         t.skew = 20;
       },
       false,
       {"Загрузчик подтвердил 80 байт образа, отправлено 60: пакет потерян или повторен, прошивка "
        "прервана" + kErased},
       {{0x11, 0}},
       0},
      {"a receipt lost, its packet in", [](ScriptedBootloader& t) { t.loseReceiptAfter = 3; }, true,
       {"Нет ответа"}, {}, 1},
      {"a packet lost on the way",
       [](ScriptedBootloader& t) { t.losePacketAfter = 2; },
       false,
       {"Нет ответа", "Загрузчик принял 40 байт образа из 60 отправленных, прошивка прервана" +
                          kErased},
       {{0x07, 0}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DfuHarness fresh;
    ScriptedBootloader bootloader;
    c.fault(bootloader);
    fresh.peer = &bootloader;
    fresh.session.LoadImage(TestImage(200));
    fresh.session.SetState(DfuState::Start);
    fresh.workTimer.SetEnabled(true);
    fresh.clock.AdvanceUntil([&] { return fresh.activated > 0 || !fresh.failures.empty(); }, 60000);
    EXPECT_EQ(fresh.activated > 0, c.activated);
    std::vector<std::string> errors;
    for (const LogLine& l : fresh.log)
      if (l.level == 1) errors.push_back(l.text);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(fresh.failures, c.failures);
    int sizeRequests = 0;
    for (const auto& b : fresh.blocks) sizeRequests += b.size() == 26 && b[25] == 0x07;
    EXPECT_EQ(sizeRequests, c.sizeRequests);
    if (c.sizeRequests) {
      EXPECT_EQ(fresh.Count("Квитанция загрузчика не получена: запрошено, сколько байт образа он "
                            "принял"),
                1);
      EXPECT_EQ(fresh.Count("Загрузчик принял 60 байт образа: передача продолжается"),
                c.activated ? 1 : 0);
    }
    // Nothing more goes out once the update broke off.
    const size_t sent = fresh.blocks.size();
    fresh.clock.Advance(30000);
    EXPECT_EQ(fresh.blocks.size(), sent);
  }
}

// "Invalid state" at Start DFU: a transfer an earlier connection began is still open in the
// bootloader. The session resets it and asks for a new connection, once per update; a second
// "invalid state" ends the update as any refusal does.
TEST_F(DfuSessionTest, InvalidStateAtStartDfuResetsTheBootloaderOncePerUpdate) {
  Connect(100);
  // The response comes after the size.
  ASSERT_TRUE(h.clock.AdvanceUntil(
      [&] { return h.session.LastStage() == 1 && !h.session.Waiting(); }, 10000));
  h.Deliver({0x10, 0x01, 0x02});
  EXPECT_EQ(h.session.State(), DfuState::Restarting);
  EXPECT_FALSE(h.session.Exchanging());  // the link the reset closes is no lost link
  EXPECT_EQ(h.reconnects, 1);
  ASSERT_FALSE(h.blocks.empty());
  EXPECT_EQ(Hex(h.blocks.back(), 25), "06");
  EXPECT_TRUE(h.failures.empty());
  EXPECT_TRUE(h.session.TagErased());
  // The job's new connection: Start again, and again "invalid state".
  h.session.SetState(DfuState::Start);
  ASSERT_TRUE(h.clock.AdvanceUntil(
      [&] { return h.session.LastStage() == 1 && !h.session.Waiting(); }, 10000));
  h.Deliver({0x10, 0x01, 0x02});
  EXPECT_EQ(h.session.State(), DfuState::Failed);
  EXPECT_EQ(h.failures, (std::vector<DfuFailure>{{0x01, 0x02}}));
  ASSERT_FALSE(h.log.empty());
  EXPECT_EQ(h.log.back(), (LogLine{1, Refused(kInvalidState, true)}));
  EXPECT_EQ(h.reconnects, 1);
  // A new update may reset once more.
  h.session.LoadImage(TestImage(100));
  h.session.NewUpdate();
  h.Deliver({0x10, 0x01, 0x02});
  EXPECT_EQ(h.reconnects, 2);
}

// The response to receive ends the streaming wait; the validate stage awaits its own response.
TEST_F(DfuSessionTest, TheResponseToReceiveEndsTheWaitUntilValidateAwaitsItsOwn) {
  h.session.LoadImage(TestImage(100));
  h.session.SetState(DfuState::AwaitReceipt);
  h.poller.Await(vx::adapter::Awaited::DfuReceipt);
  h.Deliver({0x10, 0x03, 0x01});
  EXPECT_EQ(h.poller.Awaiting(), vx::adapter::Awaited::Nothing);
  EXPECT_FALSE(h.answerTimer.Enabled());
  h.session.Tick();
  h.clock.Advance(1000);  // validate goes a second later
  EXPECT_EQ(h.poller.Awaiting(), vx::adapter::Awaited::DfuResponse);
  EXPECT_TRUE(h.answerTimer.Enabled());
}

TEST_F(DfuSessionTest, AReceiptAfterTheLastPacketSendsNothingAndTheResponseStillCounts) {
  tag.receiptAfterLast = true;
  Connect(100);
  ASSERT_TRUE(RunUntilActivated());
  EXPECT_EQ(BlockLengths(),
            (std::vector<size_t>{27, 37, 27, 39, 27, 28, 26, 45, 45, 45, 45, 45, 26, 26}));
  EXPECT_EQ(h.Count("Firmware receiving procedure Success"), 1);
  EXPECT_EQ(h.Count("Нет ответа"), 0);
}

// Streaming at the radio's pace: whether a receipt comes one connection interval after its
// packet or 60 ms (or 300 ms) after it, the transfer goes on, and the next packet goes out
// within a poll interval of the receipt being there: 5 ms, or an eighth of the wait once the
// receipt is late. The poller does not spin meanwhile: a poll every 5 ms at most.
TEST_F(DfuSessionTest, EachPacketFollowsItsReceiptWithinAShortPoll) {
  for (const uint32_t delay : {25u, 60u, 300u}) {
    SCOPED_TRACE(delay);
    DfuHarness fresh;
    ScriptedBootloader bootloader;
    bootloader.delayMs = delay;
    fresh.peer = &bootloader;
    fresh.session.LoadImage(TestImage(400));  // 20 packets
    fresh.session.SetState(DfuState::Start);
    fresh.workTimer.SetEnabled(true);
    ASSERT_TRUE(fresh.clock.AdvanceUntil([&] { return fresh.activated > 0; }, 60000));
    EXPECT_EQ(fresh.Count("Нет ответа"), 0);
    // The data packets: the blocks to the packet characteristic after "write cp 03".
    std::vector<uint64_t> packets;
    bool receiving = false;
    for (size_t i = 0; i < fresh.blocks.size(); ++i) {
      const auto& b = fresh.blocks[i];
      const bool control = b[23] == '5';
      if (control) receiving = b[25] == 0x03;
      if (!control && receiving) packets.push_back(fresh.blockAt[i]);
    }
    ASSERT_EQ(packets.size(), 20u);
    // A receipt is first asked for a connection event (23 ms) and a USB round trip (2 ms)
    // after its packet, then every 5 ms or an eighth of the wait.
    const uint64_t ready = std::max<uint64_t>(delay, 25);
    for (size_t i = 1; i < packets.size(); ++i) {
      EXPECT_GE(packets[i] - packets[i - 1], delay) << i;
      EXPECT_LE(packets[i] - packets[i - 1], ready + std::max<uint64_t>(5, ready / 8) + 1) << i;
    }
    const uint64_t streaming = packets.back() - packets.front();
    EXPECT_LE(static_cast<uint64_t>(fresh.polls), streaming / 5 + 40);
  }
}

TEST_F(DfuSessionTest, AReceiptOutsideATransferChangesNothing) {
  h.session.LoadImage(TestImage(100));
  for (DfuState s : {DfuState::Idle, DfuState::Start, DfuState::Validate}) {
    h.session.SetState(s);
    h.Deliver({0x11, 0x14, 0, 0, 0});
    EXPECT_EQ(h.session.State(), s);
  }
  EXPECT_TRUE(h.log.empty());
  EXPECT_TRUE(h.blocks.empty());
}

// Either schedule gives up on the response to Start DFU 10 s after the size went out; the
// fixed one after nine polls a second apart, the ready one polling from a connection interval
// on.
TEST_F(DfuSessionTest, NoAnswerToStartDfuBeginsTheStageOnceMore) {
  for (const auto schedule : {vx::adapter::PollSchedule::Fixed, vx::adapter::PollSchedule::Ready}) {
    SCOPED_TRACE(static_cast<int>(schedule));
    DfuHarness fresh;
    ScriptedBootloader silent;
    silent.silentToStart = true;
    fresh.peer = &silent;
    fresh.poller.SetSchedule(schedule);
    fresh.session.LoadImage(TestImage(5440));
    fresh.session.SetState(DfuState::Start);
    fresh.workTimer.SetEnabled(true);
    ASSERT_TRUE(fresh.clock.AdvanceUntil([&] { return fresh.Count("Нет ответа") == 1; }, 20000));
    // 3 s pause, Start DFU, 1 s pause, the size, then ten seconds of polling.
    const uint64_t sizeAt = 1 + 3000 + 1000;
    EXPECT_EQ(fresh.LoggedAt("Нет ответа"), sizeAt + 10 * 1000u);
    if (schedule == vx::adapter::PollSchedule::Fixed) {
      EXPECT_EQ(fresh.polls, 9);
      EXPECT_EQ(fresh.pollTimes.front(), sizeAt + 1000);
    } else {
      EXPECT_EQ(fresh.pollTimes.front(), sizeAt + 25);  // a connection event and USB
      EXPECT_GT(fresh.polls, 9);
      EXPECT_LE(fresh.pollTimes.back() - fresh.pollTimes[fresh.pollTimes.size() - 2], 1000u);
    }
    EXPECT_EQ(fresh.session.RetryCount(), 1);
    EXPECT_EQ(fresh.session.LastStage(), 1);
    ASSERT_TRUE(fresh.clock.AdvanceUntil([&] { return fresh.Count("Нет ответа") == 2; }, 20000));
    fresh.clock.Advance(60000);
    std::vector<size_t> lengths;
    for (const auto& b : fresh.blocks) lengths.push_back(b.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{27, 37, 27, 37}));
    EXPECT_EQ(fresh.Count("Нет ответа"), 2);
    // The second give-up ends the exchange rather than leave it standing: the size went out, so
    // the tag sits erased.
    EXPECT_EQ(fresh.session.State(), DfuState::Failed);
    EXPECT_EQ(fresh.failures, (std::vector<DfuFailure>{{0x01, 0}}));
    ASSERT_FALSE(fresh.log.empty());
    EXPECT_EQ(fresh.log.back().level, 1);
    EXPECT_EQ(fresh.log.back().text.rfind("Загрузчик метки не ответил, прошивка прервана. Прежняя "
                                          "прошивка метки стерта",
                                          0),
              0u)
        << fresh.log.back().text;
  }
}

TEST_F(DfuSessionTest, TheGiveUpRetryRepeatsOnlyTheFirstTwoStagesAndOnlyOnce) {
  struct Case {
    DfuState stage;  // the stage last begun
    bool retried;
    DfuState after;
  } cases[] = {
      {DfuState::Idle, true, DfuState::Idle},      {DfuState::Start, true, DfuState::Start},
      {DfuState::Init, true, DfuState::Init},      {DfuState::ReceiveSetup, false, DfuState::Idle},
      {DfuState::Validate, false, DfuState::Idle}, {DfuState::Activate, false, DfuState::Idle},
  };
  h.session.LoadImage(TestImage(100));
  for (const Case& c : cases) {
    h.adapterOpen = false;  // the stage records itself and writes nothing
    h.session.NewUpdate();
    h.session.SetState(c.stage);
    h.session.Tick();
    h.clock.Advance(3000);  // the stage's wait runs out, its write finds no adapter
    h.session.SetState(DfuState::Idle);
    EXPECT_EQ(h.session.RetryAfterTimeout(), c.retried) << static_cast<int>(c.stage);
    EXPECT_EQ(h.session.State(), c.after) << static_cast<int>(c.stage);
    EXPECT_FALSE(h.session.RetryAfterTimeout()) << "a second time-out ends the retries";
  }
}

TEST_F(DfuSessionTest, WithNoAdapterOpenAStepSaysSoAndTheChainStops) {
  h.session.LoadImage(TestImage(100));
  h.adapterOpen = false;
  h.answerTimer.SetEnabled(true);
  EXPECT_FALSE(h.session.StartDfu());
  EXPECT_TRUE(h.blocks.empty());
  EXPECT_EQ(h.log, (std::vector<LogLine>{{1, "Нет открытых устройств"}}));
  EXPECT_FALSE(h.answerTimer.Enabled());
  EXPECT_EQ(h.TakeEvents(), (Events{"nonotif 0", "log1 Нет открытых устройств", "poll off"}));

  // The adapter goes away in the middle of the transfer: no packet, no progress, the session
  // waits.
  h.adapterOpen = true;
  h.session.StartTransfer();
  h.session.Tick();
  h.session.Tick();
  h.adapterOpen = false;
  h.Deliver({0x11, 0x14, 0, 0, 0});
  h.session.Tick();
  h.session.Tick();
  EXPECT_EQ(h.blocks.size(), 1u);
  EXPECT_EQ(h.session.Progress().packetsSent, 1u);
  EXPECT_EQ(h.session.State(), DfuState::AwaitReceipt);
  EXPECT_EQ(h.log.back(), (LogLine{1, "Нет открытых устройств"}));
}

TEST_F(DfuSessionTest, TheRestartWriteLogsItsOwnLineAndIsDoneASecondLater) {
  EXPECT_TRUE(h.session.ResetDevice());
  h.NoteWait();
  h.clock.Advance(999);
  EXPECT_EQ(h.resetsDone, 0);
  h.clock.Advance(1);
  EXPECT_EQ(h.TakeEvents(),
            (Events{"nonotif 0", "poll off", "write cp 06", "log0 Restart request send",
                    "wait 1000 перезапуск загрузчика", "reset done"}));
}

TEST_F(DfuSessionTest, StartingATransferWithoutAnImageDoesNothing) {
  h.session.StartTransfer();
  EXPECT_EQ(h.session.State(), DfuState::Idle);
  EXPECT_TRUE(h.events.empty());
  h.session.LoadImage(TestImage(100));
  h.session.DiscardImage();
  EXPECT_FALSE(h.session.ImageLoaded());
  h.session.StartTransfer();
  EXPECT_TRUE(h.events.empty());
}

TEST(TransferEstimate, SpeedAndTimeLeftFromBytesAndElapsedTime) {
  struct Case {
    uint32_t sent, total;
    uint64_t elapsedMs;
    double bytesPerSecond;
    std::optional<uint32_t> secondsLeft;
  } cases[] = {
      {0, 5440, 1000, 0, std::nullopt}, {100, 5440, 0, 0, std::nullopt},
      {1000, 5440, 1000, 1000, 5},  // 4440 bytes left at 1000 B/s: 4.44 s, shown as 5
      {2720, 5440, 2000, 1360, 2},      {5440, 5440, 4000, 1360, 0},
  };
  for (const Case& c : cases) {
    const TransferEstimate e = EstimateTransfer(c.sent, c.total, c.elapsedMs);
    EXPECT_DOUBLE_EQ(e.bytesPerSecond, c.bytesPerSecond) << c.sent;
    EXPECT_EQ(e.secondsLeft, c.secondsLeft) << c.sent;
  }
}

TEST(StageName, EveryStageHasAName) {
  for (int s = 0; s <= static_cast<int>(DfuStage::Failed); ++s)
    EXPECT_FALSE(StageName(static_cast<DfuStage>(s), false).empty()) << s;
  EXPECT_EQ(StageName(DfuStage::Transferring, true), "Стирание");
  EXPECT_EQ(StageName(DfuStage::Transferring, false), "Передача образа");
}

}  // namespace

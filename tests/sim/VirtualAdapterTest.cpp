// The adapter firmware on its own: framing, what each kind of message gets, the Bluetooth
// module's silence faults, held and delayed answers, and the command table as an extension point.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "SimFixture.h"
#include "sim/VirtualAdapter.h"

namespace {

using simtest::Bytes;
using vxsim::AdapterSettings;
using vxsim::BleSilence;
using vxsim::MessageKind;
using vxsim::VirtualAdapter;

std::string ReadAll(VirtualAdapter& adapter, size_t max = 4096) {
  std::string out(max, '\0');
  out.resize(adapter.HostRead(reinterpret_cast<uint8_t*>(out.data()), max));
  return out;
}

void Write(VirtualAdapter& adapter, std::string_view bytes) {
  const auto v = Bytes(bytes);
  adapter.HostWrite(v);
}

std::vector<std::string> LoggedTexts(const VirtualAdapter& adapter) {
  std::vector<std::string> out;
  for (const auto& m : adapter.Log()) out.push_back(m.Text());
  return out;
}

// A module that answers everything at once, the power switches too, over a USB link that takes
// no time: the framing and the answers themselves, without the module's time or the round trip
// (which have tests of their own below).
AdapterSettings Instant() {
  AdapterSettings s;
  s.module = vxsim::ModuleTiming::Instant();
  s.usbTurnaroundMs = 0;
  return s;
}

class VirtualAdapterTest : public ::testing::Test {
 protected:
  vx::VirtualClock clock;
  VirtualAdapter adapter{clock, Instant()};
};

TEST_F(VirtualAdapterTest, ShortPieceEndsAMessage) {
  const std::string block81 = "BLE_STR_SEND:" + std::string(68, '\x5A');
  const std::string block64(64, 'Q');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"text command in one write", {"FL_READ_VERSION$"}, {"FL_READ_VERSION$"}},
      {"81 bytes as 64 + 17", {block81.substr(0, 64), block81.substr(64)}, {block81}},
      {"81 bytes in one write, cut inside", {block81}, {block81}},
      {"two short writes, two messages",
       {"BLE_PWR_OFF", "BLE_PWR_ON"},
       {"BLE_PWR_OFF", "BLE_PWR_ON"}},
      {"64 bytes wait for the next piece", {block64}, {}},
      {"64 bytes joined with what follows", {block64, "AB"}, {block64 + "AB"}},
      {"128 bytes then 2", {block64 + block64, "CD"}, {block64 + block64 + "CD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualAdapter fresh(clock, Instant());
    for (const auto& w : c.writes) Write(fresh, w);
    EXPECT_EQ(LoggedTexts(fresh), c.messages);
  }
}

TEST_F(VirtualAdapterTest, TextCommandsAreAnsweredBinaryBlocksNever) {
  const std::string uuidBlock = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                                "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                                std::string(4, '\0') + ";";
  struct Case {
    const char* name;
    std::string message;
    MessageKind kind;
    std::string answer;
  };
  const Case cases[] = {
      {"version", "FL_READ_VERSION$", MessageKind::Text, "VXDN-4.04\r\n"},
      {"radio off", "BLE_PWR_OFF", MessageKind::Text, "BLE_PWR_OFF_OK\r\n"},
      {"unknown text", "HELLO", MessageKind::Text, "ERROR\r\n"},
      {"command with a tail is unknown", "FL_READ_VERSION$X", MessageKind::Text, "ERROR\r\n"},
      {"not yet known tag command", "BLE_SCAN_READ", MessageKind::Text, "ERROR\r\n"},
      {"target UUID block", uuidBlock, MessageKind::Binary, ""},
      {"tag message block", "BLE_STR_SEND:" + std::string(11, '\0'), MessageKind::Binary, ""},
      {"DFU write block", "BLE_NOTIF_SEND_5424,5425:\x01", MessageKind::Binary, ""},
      {"unknown bytes", std::string("\x01\x02\xFF", 3), MessageKind::Binary, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.ClearLog();
    Write(adapter, c.message);
    const auto log = adapter.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, c.kind);
    EXPECT_EQ(log[0].bytes, Bytes(c.message));
    EXPECT_EQ(ReadAll(adapter), c.answer);
  }
}

TEST_F(VirtualAdapterTest, BluetoothModuleAnswersByPowerAndFault) {
  // Steps: F = "BLE_PWR_OFF", N = "BLE_PWR_ON", R = "READ_BLE_VERSION", ! = restart (replug).
  // Expected: per R, 'y' when it was answered, 'n' when not.
  struct Case {
    BleSilence silence;
    const char* steps;
    const char* answered;
  };
  const Case cases[] = {
      {BleSilence::None, "R", "y"},
      {BleSilence::None, "FR", "n"},
      {BleSilence::None, "FNR", "y"},
      {BleSilence::None, "F!R", "y"},
      {BleSilence::UntilPowerCycle, "RR", "nn"},
      {BleSilence::UntilPowerCycle, "NR", "n"},
      {BleSilence::UntilPowerCycle, "RFNRR", "nyy"},
      {BleSilence::UntilPowerCycle, "FN!R", "n"},
      {BleSilence::UntilPowerCycle, "FN!FNR", "y"},
      {BleSilence::Always, "RFNR", "nn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.silence) << " " << c.steps);
    AdapterSettings settings = Instant();
    settings.bleSilence = c.silence;
    VirtualAdapter a(clock, settings);
    std::string answered;
    for (const char* s = c.steps; *s; ++s) {
      switch (*s) {
        case 'F':
          Write(a, "BLE_PWR_OFF");
          EXPECT_EQ(ReadAll(a), "BLE_PWR_OFF_OK\r\n");
          break;
        case 'N':
          Write(a, "BLE_PWR_ON");
          EXPECT_EQ(ReadAll(a), "BLE_PWR_ON_OK\r\n");
          break;
        case '!':
          a.Restart();
          break;
        case 'R': {
          Write(a, "READ_BLE_VERSION");
          const std::string answer = ReadAll(a);
          EXPECT_TRUE(answer.empty() || answer == "BLE_DN-1.02\r\n") << answer;
          answered += answer.empty() ? 'n' : 'y';
          break;
        }
      }
    }
    EXPECT_EQ(answered, c.answered);
  }
}

TEST_F(VirtualAdapterTest, SplitAnswerHoldsItsSecondPartUntilTheFirstWasRead) {
  adapter.Update([](AdapterSettings& s) { s.splitAfter = 4; });
  Write(adapter, "FL_READ_VERSION$");
  Write(adapter, "BLE_PWR_ON");
  EXPECT_EQ(adapter.HostReadable(), 4u);
  EXPECT_EQ(ReadAll(adapter), "VXDN");         // stops at the held part even with room for more
  EXPECT_EQ(adapter.HostReadable(), 7u + 4u);  // released, and the next answer's first part
  EXPECT_EQ(ReadAll(adapter, 3), "-4.");
  EXPECT_EQ(ReadAll(adapter), "04\r\nBLE_");
  EXPECT_EQ(ReadAll(adapter), "PWR_ON_OK\r\n");
  EXPECT_EQ(adapter.MsUntilReadable(), std::nullopt);
}

TEST_F(VirtualAdapterTest, DelayedAnswerBecomesReadableWhenDue) {
  adapter.Update([](AdapterSettings& s) { s.answerDelayMs = 40; });
  Write(adapter, "FL_READ_VERSION$");
  EXPECT_EQ(adapter.HostReadable(), 0u);
  EXPECT_EQ(adapter.MsUntilReadable(), 40u);
  clock.Sleep(39);
  EXPECT_EQ(ReadAll(adapter), "");
  clock.Sleep(1);
  EXPECT_EQ(adapter.MsUntilReadable(), 0u);
  EXPECT_EQ(ReadAll(adapter), "VXDN-4.04\r\n");
}

TEST_F(VirtualAdapterTest, TheModuleTakesItsTimeAndAnswersInTheOrderOfTheCommands) {
  // By default the module's commands take their time and the power switches are carried out
  // without a word. Every answer comes the USB round trip later on top.
  struct Step {
    const char* command;
    bool powerAck;
    std::optional<uint32_t> readyAfterMs;  // nothing: never answered
  };
  const Step steps[] = {
      {"BLE_PWR_OFF", false, std::nullopt},
      {"BLE_PWR_ON", false, std::nullopt},
      {"BLE_PWR_OFF", true, 50 + vxsim::kVendorTurnaroundMs},
      {"BLE_PWR_ON", true, 300 + vxsim::kVendorTurnaroundMs},
      {"FL_READ_VERSION$", false, vxsim::kVendorTurnaroundMs},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    AdapterSettings settings;
    settings.module.powerAck = step.powerAck;
    VirtualAdapter a(clock, settings);
    Write(a, step.command);
    EXPECT_EQ(a.MsUntilReadable(), step.readyAfterMs);
    EXPECT_EQ(a.BlePowered(), std::string(step.command) != "BLE_PWR_OFF");  // done at once
  }
  // An answer never overtakes a slower one before it.
  AdapterSettings acking;
  acking.module.powerAck = true;
  VirtualAdapter a(clock, acking);
  Write(a, "BLE_PWR_ON");
  Write(a, "FL_READ_VERSION$");
  clock.Sleep(299 + vxsim::kVendorTurnaroundMs);
  EXPECT_EQ(a.HostReadable(), 0u);
  clock.Sleep(1);
  EXPECT_EQ(ReadAll(a), "BLE_PWR_ON_OK\r\nVXDN-4.04\r\n");
}

// A full-speed USB round trip (a transfer out, one in, a frame each) before any answer can be
// read: each back-end's default, or the one asked for.
TEST_F(VirtualAdapterTest, AnAnswerTakesTheUsbRoundTripOfItsBackEnd) {
  struct Case {
    const char* what;
    bool ftdi;
    std::optional<uint32_t> turnaround;
    uint32_t readyAfterMs;  // an 11-byte answer
  } cases[] = {
      {"the maker's driver", false, std::nullopt, vxsim::kVendorTurnaroundMs},
      // A part-filled packet waits for the chip's latency timer as well.
      {"FTDI", true, std::nullopt, vxsim::kFtdiTurnaroundMs + vxsim::kFtdiDefaultLatencyMs},
      {"asked for", false, 7, 7},
      {"none", false, 0, 0},
      {"FTDI, none", true, 0, vxsim::kFtdiDefaultLatencyMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdapterSettings settings;
    settings.usbTurnaroundMs = c.turnaround;
    VirtualAdapter a(clock, settings);
    a.SetFtdiPackets(c.ftdi);
    EXPECT_EQ(a.TurnaroundMs(), c.turnaround.value_or(c.ftdi ? vxsim::kFtdiTurnaroundMs
                                                             : vxsim::kVendorTurnaroundMs));
    Write(a, "FL_READ_VERSION$");
    EXPECT_EQ(a.MsUntilReadable(), c.readyAfterMs);
    clock.Sleep(c.readyAfterMs);
    EXPECT_EQ(ReadAll(a), "VXDN-4.04\r\n");
  }
  EXPECT_GT(vxsim::kVendorTurnaroundMs, 0u);
}

TEST_F(VirtualAdapterTest, BehindAnFtdiChipAnswersComeInPacketsOf62) {
  // Readable bytes over time after each command: a full packet at once, the rest when the
  // latency timer runs out; an answer that comes meanwhile joins that packet.
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // handed to the chip together
    uint32_t latencyMs;
    std::vector<std::pair<uint32_t, size_t>> readable;  // ms after the commands, bytes readable
  };
  const std::string s76(76, 'a'), s124(124, 'b'), s11(11, 'c');
  const Case cases[] = {
      {"settings answer, 76 bytes", {s76}, 16, {{0, 62}, {15, 62}, {16, 76}}},
      {"short answer", {s11}, 16, {{0, 0}, {15, 0}, {16, 11}}},
      {"two full packets", {s124}, 16, {{0, 124}}},
      {"another latency timer", {s11}, 2, {{1, 0}, {2, 11}}},
      {"two answers share a packet", {s11, s11}, 16, {{0, 0}, {16, 22}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterSettings settings;
    settings.latencyMs = c.latencyMs;
    settings.usbTurnaroundMs = 0;  // the packets alone
    VirtualAdapter a(clock, settings);
    a.SetFtdiPackets(true);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const std::string key = "Q" + std::to_string(i);
      const std::string answer = c.answers[i];
      a.SetCommand({key, false, MessageKind::Text,
                    [answer](vxsim::CommandContext& ctx) { ctx.Answer(answer); }});
      Write(a, key);
    }
    const uint64_t sent = clock.Now();
    for (const auto& [at, bytes] : c.readable) {
      clock.Sleep(static_cast<uint32_t>(sent + at - clock.Now()));
      EXPECT_EQ(a.HostReadable(), bytes) << at << " ms";
    }
    std::string all;
    for (const std::string& answer : c.answers) all += answer;
    EXPECT_EQ(ReadAll(a), all);
  }
}

TEST_F(VirtualAdapterTest, SilentAdapterLogsButNeverAnswers) {
  adapter.Update([](AdapterSettings& s) { s.silent = true; });
  for (const char* command : {"FL_READ_VERSION$", "READ_BLE_VERSION", "BLE_PWR_OFF", "HELLO"})
    Write(adapter, command);
  EXPECT_EQ(adapter.Log().size(), 4u);
  EXPECT_EQ(adapter.MsUntilReadable(), std::nullopt);
  // The switch still works: the module is off.
  EXPECT_FALSE(adapter.BlePowered());
}

TEST_F(VirtualAdapterTest, RestartDropsPendingBytesButKeepsSettingsAndLog) {
  adapter.Update([](AdapterSettings& s) { s.usbVersion = "VXDN-9.99"; });
  Write(adapter, "FL_READ_VERSION$");
  Write(adapter, std::string(64, 'x'));  // incomplete
  adapter.Restart();
  EXPECT_EQ(ReadAll(adapter), "");
  Write(adapter, "FL_READ_VERSION$");  // not joined with the lost piece
  EXPECT_EQ(ReadAll(adapter), "VXDN-9.99\r\n");
  EXPECT_EQ(LoggedTexts(adapter),
            (std::vector<std::string>{"FL_READ_VERSION$", "FL_READ_VERSION$"}));
}

TEST_F(VirtualAdapterTest, CommandTableTakesNewAndReplacedCommands) {
  auto echo = [](std::string tag) {
    return [tag](vxsim::CommandContext& c) {
      c.Answer(tag + ":");
      c.Answer(c.Argument());
    };
  };
  adapter.SetCommand({"BLE_CONNECT:", true, MessageKind::Text, echo("connect")});
  adapter.SetCommand({"BLE_CONNECT:Dfu", true, MessageKind::Text, echo("dfu")});
  adapter.SetCommand({"BLE_CONNECT:DADI1;", false, MessageKind::Text, echo("exact")});
  adapter.SetCommand({"FL_READ_VERSION$", false, MessageKind::Text, echo("replaced")});
  adapter.SetCommand({"BLE_STR_SEND:", true, MessageKind::Binary, echo("never")});
  struct Case {
    std::string message, answer;
  };
  const Case cases[] = {
      {"BLE_CONNECT:DADI42;", "connect:DADI42;"},
      {"BLE_CONNECT:DfuTarg;", "dfu:Targ;"},  // the longest prefix wins
      {"BLE_CONNECT:DADI1;", "exact:"},       // an exact command beats every prefix
      {"FL_READ_VERSION$", "replaced:"},
      {"BLE_STR_SEND:\x01\x02", ""},  // binary blocks stay unanswered whatever the handler does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Write(adapter, c.message);
    EXPECT_EQ(ReadAll(adapter), c.answer);
  }
}

}  // namespace

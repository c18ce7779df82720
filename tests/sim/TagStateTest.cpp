// The tags' state across program restarts: the state file beside a scenario file, buses built
// twice from the same file as two runs of the program build them, and power cycles the scenario
// asks for while running or between runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "Clock.h"
#include "sim/Scenario.h"
#include "sim/TagStateFile.h"
#include "tag/TagFrame.h"

namespace {

using vxsim::Backend;
using vxsim::DadiTag;
using vxsim::SettingsRecord;
using vxsim::StoredTagKey;
using vxsim::TagState;

class SimTagStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vxsim-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    scenario = folder + "/tags.cfg";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  void WriteScenario(const std::string& text) { std::ofstream(scenario) << text; }

  std::string StateText() const {
    std::ifstream in(vxsim::StatePathFor(scenario));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A bus as a run of the program builds it from the scenario file.
  std::unique_ptr<vxsim::VirtualBus> Run() {
    auto bus = std::make_unique<vxsim::VirtualBus>(clock);
    const auto read = vxsim::ReadScenarioFile(scenario);
    EXPECT_TRUE(read && read->problems.empty());
    if (read) vxsim::ApplyScenario(*bus, *read);
    return bus;
  }

  static std::shared_ptr<DadiTag> Tag(vxsim::VirtualBus& bus, Backend backend, uint32_t number,
                                      const std::string& serial = "1001") {
    auto adapter = bus.Find(backend, serial);
    if (!adapter) return nullptr;
    for (const auto& tag : adapter->Tags()) {
      auto dadi = std::dynamic_pointer_cast<DadiTag>(tag);
      if (dadi && dadi->Config().number == number) return dadi;
    }
    return nullptr;
  }

  static void Write(DadiTag& tag, const SettingsRecord& record) {
    const auto block = vx::tag::SettingsWriteBlock(record, 405);
    ASSERT_EQ(tag.Forwarded(std::span(block).subspan(vx::tag::kPrefixSize), 405, 0).size(), 1u);
  }

  static void SetZero(DadiTag& tag) {
    const auto block = vx::tag::ShortRequestBlock(vx::tag::CmdSetZeroAngle);
    ASSERT_EQ(tag.Forwarded(std::span(block).subspan(vx::tag::kPrefixSize), 405, 0).size(), 1u);
  }

  static SettingsRecord Period(uint32_t seconds) {
    SettingsRecord r = vxsim::DefaultSettingsRecord();
    for (size_t i = 0; i < 4; ++i)
      r[vxsim::kPeriodOffset + i] = static_cast<uint8_t>(seconds >> (8 * i));
    return r;
  }

  vx::VirtualClock clock;
  std::string folder, scenario;
};

TEST_F(SimTagStateTest, StateFileKeepsOneLinePerTagAndLeavesOtherLinesAlone) {
  const std::string path = vxsim::StatePathFor(scenario);
  std::ofstream(path) << "# my notes\n"
                         "vx 1001 42 00 0 0\n"  // record too short: not a tag's line
                         "something else\n";
  const vxsim::TagStateFile file(path);
  const StoredTagKey a{Backend::Vendor, "1001", 42};
  const StoredTagKey odd{Backend::Ftdi, "odd serial #5%", 42};
  const TagState first{Period(1000), -12, 3};
  const TagState second{Period(2000), 7, 0};
  const TagState third{Period(3000), 32767, 4294967295u};
  EXPECT_FALSE(file.Load(a));
  ASSERT_TRUE(file.Save(a, first));
  ASSERT_TRUE(file.Save(odd, second));
  ASSERT_TRUE(file.Save(a, third));
  EXPECT_EQ(file.Load(a), third);
  EXPECT_EQ(file.Load(odd), second);
  EXPECT_FALSE(file.Load({Backend::Ftdi, "1001", 42}));
  EXPECT_FALSE(file.Load({Backend::Vendor, "1001", 7}));
  EXPECT_FALSE(file.Load({Backend::Ftdi, "odd serial #5", 42}));

  std::vector<std::string> lines;
  std::istringstream in(StateText());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "# my notes");
  EXPECT_EQ(lines[1], "vx 1001 42 00 0 0");
  EXPECT_EQ(lines[2], "something else");
  EXPECT_EQ(lines[3].rfind("vx 1001 42 00B80B0000", 0), 0u) << lines[3];  // replaced in place
  EXPECT_EQ(lines[3].substr(lines[3].size() - 17), " 32767 4294967295");
  EXPECT_EQ(lines[4].rfind("ftdi odd%20serial%20%235%25 42 00D0070000", 0), 0u) << lines[4];
  // Nothing left behind but the file and its lock.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++files;
    EXPECT_TRUE(entry.path() == path || entry.path() == path + ".lock") << entry.path();
  }
  EXPECT_EQ(files, 2u);
}

// A tag that went through its bootloader keeps two more words: erased, and the firmware text an
// update installed. Lines without them still read; a line with a bad one is not a tag's line.
TEST_F(SimTagStateTest, ErasedAndInstalledFirmwareAreKeptWhenThereIsSomethingToKeep) {
  const std::string path = vxsim::StatePathFor(scenario);
  const vxsim::TagStateFile file(path);
  const StoredTagKey key{Backend::Vendor, "1001", 21};
  const TagState states[] = {
      {Period(60), 0, 0, true, ""},
      {Period(60), 0, 0, false, "ZARO 2.10 #beta"},
      {Period(60), 0, 0, true, "ZARO-2.11"},
      {Period(60), 0, 0, false, ""},
  };
  const char* const ends[] = {" 0 0 1", " 0 0 0 ZARO%202.10%20%23beta", " 0 0 1 ZARO-2.11", " 0 0"};
  for (size_t i = 0; i < std::size(states); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(file.Save(key, states[i]));
    EXPECT_EQ(file.Load(key), states[i]);
    const std::string text = StateText();
    const std::string line = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(line.ends_with(std::string(ends[i]) + "\n")) << line;
  }
  const std::string record(2 * vxsim::kSettingsRecordSize, '0');
  for (const char* tail : {" 0 0 2", " 0 0 1 %", " 0 0 1 %ZZ", " 0 0 1 ZARO-2.11 x"}) {
    SCOPED_TRACE(tail);
    std::ofstream(path) << "vx 1001 21 " << record << tail << "\n";
    EXPECT_FALSE(file.Load(key));
  }
}

TEST_F(SimTagStateTest, TagsKeepTheirStateAcrossRunsFromTheSameFile) {
  const std::string text =
      "adapter vx serial=1001\n"
      "adapter ftdi serial=1001\n"
      "tag adapter=1001 number=42 firmware=ZARO-2.09 angle=12\n"
      "tag adapter=1001 number=7\n";
  WriteScenario(text);
  {
    auto first = Run();
    auto tag = Tag(*first, Backend::Vendor, 42);
    ASSERT_TRUE(tag);
    Write(*tag, Period(3600));
    SetZero(*tag);
  }
  auto second = Run();
  EXPECT_EQ(Tag(*second, Backend::Vendor, 42)->State(), (TagState{Period(3600), 12, 0}));
  EXPECT_EQ(Tag(*second, Backend::Vendor, 42)->Settings()[vxsim::kVoltageOffset], 305 & 0xFF);
  EXPECT_EQ(Tag(*second, Backend::Vendor, 7)->State(), TagState{});
  EXPECT_EQ(Tag(*second, Backend::Ftdi, 42)->State(), TagState{});  // another adapter's tag

  // Tags of a scenario text keep their state in memory only.
  vxsim::VirtualBus memory(clock);
  const vxsim::Scenario parsed = vxsim::ParseScenario(text);
  EXPECT_TRUE(parsed.statePath.empty());
  vxsim::ApplyScenario(memory, parsed);
  EXPECT_EQ(Tag(memory, Backend::Vendor, 42)->State(), TagState{});
}

// A changed power_cycles count power-cycles the tag, whether the file is rewritten while the
// program runs or between two runs; keep_settings keeps the record and the zero angle. The new
// count is kept with the state, so the next run does not cycle again.
TEST_F(SimTagStateTest, ThePowerCyclesCountOfTheScenarioPowerCyclesTheTag) {
  for (bool whileRunning : {true, false}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(whileRunning ? "while running" : "between runs") +
                   (keep ? ", kept" : ", lost"));
      std::remove(vxsim::StatePathFor(scenario).c_str());
      auto text = [&](int cycles) {
        return "adapter vx serial=1001\ntag adapter=1001 number=42 angle=4 keep_settings=" +
               std::string(keep ? "yes" : "no") + " power_cycles=" + std::to_string(cycles) + "\n";
      };
      WriteScenario(text(0));
      auto first = Run();
      Write(*Tag(*first, Backend::Vendor, 42), Period(3600));
      SetZero(*Tag(*first, Backend::Vendor, 42));
      const TagState written{Period(3600), 4, 0};
      ASSERT_EQ(Tag(*first, Backend::Vendor, 42)->State(), written);

      WriteScenario(text(1));
      const TagState cycled =
          keep ? TagState{Period(3600), 4, 1} : TagState{vxsim::DefaultSettingsRecord(), 0, 1};
      if (whileRunning) {
        const auto reread = vxsim::ReadScenarioFile(scenario);
        ASSERT_TRUE(reread);
        vxsim::ApplyScenario(*first, *reread);
        EXPECT_EQ(Tag(*first, Backend::Vendor, 42)->State(), cycled);
        vxsim::ApplyScenario(*first, *reread);  // the same count again: no cycle
        Write(*Tag(*first, Backend::Vendor, 42), Period(7200));
      }
      first.reset();
      auto second = Run();
      auto tag = Tag(*second, Backend::Vendor, 42);
      if (whileRunning) {
        EXPECT_EQ(tag->State(), (TagState{Period(7200), cycled.zeroAngle, 1}));
      } else {
        EXPECT_EQ(tag->State(), cycled);
        Write(*tag, Period(7200));
        second.reset();
        EXPECT_EQ(Tag(*Run(), Backend::Vendor, 42)->State(),
                  (TagState{Period(7200), cycled.zeroAngle, 1}));
      }
    }
  }
}

}  // namespace

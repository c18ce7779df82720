// What each firmware of the line offers: every feature appears with its firmware and stays in
// the later ones; an unknown firmware (0) has none.
#include <gtest/gtest.h>

#include <string>

#include "tag/TagFeatures.h"
#include "tag/TagVersions.h"

namespace {

using vx::FeaturesOf;
using vx::TagFeatures;

// The features present, by name, in the order of the struct.
std::string Present(const TagFeatures& f) {
  std::string s;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!s.empty()) s += ' ';
    s += name;
  };
  add(f.known, "known");
  add(f.bootloaderVersion, "loader");
  add(f.selfChecks, "checks");
  add(f.updateOverTheAir, "ota");
  add(f.tiltSensor, "tilt");
  add(f.liveValues, "live");
  add(f.updateFromItsPage, "page-update");
  add(f.radioPower, "power");
  add(f.motionModes, "motion-modes");
  add(f.motion, "motion");
  add(f.temperature, "temperature");
  add(f.longPeriods, "long");
  add(f.hourlyPeriod, "hourly");
  add(f.positionSensor, "position");
  add(f.presets, "presets");
  add(f.dailyPeriod, "daily");
  return s;
}

TEST(TagFeaturesTest, EachFirmwareOffersWhatItsLineAddedUpToIt) {
  const std::string k200 = "known loader checks ota";
  const std::string k201 = k200 + " tilt live";
  const std::string k202 = k201 + " page-update";
  const std::string k204 = k202 + " power motion-modes";
  const std::string k205 = k204 + " motion";
  const std::string k206 = k205 + " temperature long hourly";
  const std::string k207 = k206 + " position";
  const std::string k208 = k207 + " presets";
  const std::string k209 = k208 + " daily";
  const struct {
    uint16_t firmware;
    std::string features;
  } cases[] = {
      {0, ""},     {1, "known"}, {199, "known"}, {200, k200}, {201, k201},
      {202, k202}, {203, k202},  {204, k204},    {205, k205}, {206, k206},
      {207, k207}, {208, k208},  {209, k209},    {300, k209}, {65535, k209},
  };
  for (const auto& c : cases) EXPECT_EQ(Present(FeaturesOf(c.firmware)), c.features) << c.firmware;
  EXPECT_EQ(Present(TagFeatures::All()), k209);
}

// A tag's versions: the numbers follow the texts, and a new tag takes the firmware's with it but
// not the bootloader's, which an update decides its erase by across its reconnects.
TEST(TagVersionsTest, NumbersFollowTheTextsAndANewTagKeepsOnlyTheBootloaderNumber) {
  vx::tag::TagVersions v;
  v.FirmwareRead("ZARO-2.06");
  v.LoaderRead("NRFLDR-1.02");
  EXPECT_EQ(v.firmware, 206);
  EXPECT_EQ(v.loader, 102u);
  EXPECT_TRUE(v.Features().temperature);
  EXPECT_FALSE(v.Features().positionSensor);
  v.FirmwareRead("BOOT?");  // no number in it: unknown, nothing offered
  EXPECT_EQ(v.firmware, 0);
  EXPECT_FALSE(v.Features().known);
  v.FirmwareRead("ZARO-2.09");
  v.ForgetTexts();
  EXPECT_EQ(v.firmwareText, "");
  EXPECT_EQ(v.loaderText, "");
  EXPECT_EQ(v.firmware, 209);
  v.ForgetTag();
  EXPECT_EQ(v.firmware, 0);
  EXPECT_EQ(v.loader, 102u);
}

}  // namespace

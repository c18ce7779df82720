// The tilt modes by name, in the record's encoding: entry i is mode i. The window's list shows
// them; the battery warning and the command-line tool name a mode by them.
#pragma once

#include <array>
#include <string_view>

namespace vx::tag {

inline constexpr std::array<std::string_view, 17> kTiltModeNames = {
    "Датчик угла наклона не используется",
    "1 измерение в секунду, без усреднения",
    "2 измерения в секунду, без усреднения",
    "10 измерений в секунду, без усреднения",
    "10 измерений в секунду, усреднение по 10 измерениям",
    "20 измерений в секунду, усреднение по 10 измерениям",
    "32 измерения в секунду, усреднение по 32 измерениям",
    "64 измерения в секунду, усреднение по 32 измерениям",
    "32 измерения в секунду, усреднение по 10 измерениям",
    "32 измерения в секунду, усреднение по 6 измерениям",
    "32 измерения в секунду, усреднение по 3 измерениям",
    "32 измерения в секунду, без усреднения",
    "64 измерения в секунду, усреднение по 10 измерениям",
    "64 измерения в секунду, усреднение по 6 измерениям",
    "64 измерения в секунду, усреднение по 3 измерениям",
    "64 измерения в секунду, без усреднения",
    "Датчик положения",
};

// A mode's name; empty for a number that is no mode.
constexpr std::string_view TiltModeName(int mode) {
  return mode >= 0 && mode < static_cast<int>(kTiltModeNames.size())
             ? kTiltModeNames[static_cast<size_t>(mode)]
             : std::string_view();
}

}  // namespace vx::tag

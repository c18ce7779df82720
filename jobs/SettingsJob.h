// Reading and writing a tag's settings over the link: "Считать" asks for the record;
// "Установить" checks the form (every check, in order, each failure logged), builds the record
// and sends it; the tag's echo of a write is confirmed against the form that was sent, and a
// confirmed write is kept in the settings archive.
//
// Its life:
//   Idle -> Read() -> Reading -> the settings answer (or the wait given up) -> Idle
//   Idle -> Plan() -> the caller may ask the user -> Send() -> Writing -> the echo -> Idle
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tag/SettingsRules.h"
#include "tag/TagSettings.h"

namespace vx::adapter {
class TagLink;
}

namespace vx::jobs {

enum class SettingsJobState : int {
  Idle,     // nothing asked of the tag, or its answer came
  Reading,  // the settings were asked for
  Writing,  // a record went out; its echo has not come
};

// A write as the form asks for it, before anything is sent.
struct SettingsWrite {
  tag::SettingsForm form;
  std::vector<std::string> failed;  // the checks' messages, in order; empty when it may be sent
  tag::TagSettings record;
  // How many times the tilt mode may shorten the battery's life; 0: no warning is due.
  int batteryFactor = 0;
  bool Allowed() const { return failed.empty(); }
};

// What an echo of a write came to.
enum class EchoResult { Confirmed, Refused };

class SettingsJob {
 public:
  // `confFolder`: where the archive's CONF folder is (asked at each write, as the working
  // folder may change); `now`: the local time for the archive's names.
  SettingsJob(adapter::TagLink& link, std::function<QString()> confFolder,
              std::function<QDateTime()> now);

  SettingsJobState State() const { return state_; }

  // Asks the tag for its settings; false when no session is open.
  bool Read();

  // The checks and the record for `form` on a tag of `firmware`. The failed checks are logged.
  SettingsWrite Plan(const tag::SettingsForm& form, uint16_t firmware);
  // Sends a write that Plan allowed; the length field follows `adapterFirmware`. False when no
  // session is open ("Нет открытых устройств").
  bool Send(const SettingsWrite& write, int32_t adapterFirmware);
  // The user declined the battery warning: nothing is sent ("Настройки не установлены").
  void Decline();

  // The tag's answers. A settings record ends a read. An echo is confirmed when it matches
  // the form of the last write sent to this tag, or, when none was sent through this job since
  // the tag connected, the form `shown` now; a confirmed write is archived from the echo's
  // bytes.
  void SettingsAnswered();
  EchoResult Echoed(const tag::TagSettings& echoed, std::span<const uint8_t> frame,
                    uint16_t firmware, const tag::SettingsForm& shown);
  // The wait for the answer was given up: nothing is pending (a late echo still counts).
  void WaitGaveUp() { state_ = SettingsJobState::Idle; }
  // The tag or the session went: nothing is pending, and no write was sent to the next tag.
  void TagGone();

  // A write in a measuring tilt mode was confirmed: the zero angle is offered from the presets
  // page, until the next read, write, connection or preset taken into the form.
  bool ZeroAngleOffered() const { return zeroAngleOffered_; }
  void WithdrawZeroAngle() { zeroAngleOffered_ = false; }

  // The form of the last write sent to this tag.
  const std::optional<tag::SettingsForm>& Sent() const { return sent_; }

 private:
  adapter::TagLink& link_;
  std::function<QString()> confFolder_;
  std::function<QDateTime()> now_;
  SettingsJobState state_ = SettingsJobState::Idle;
  std::optional<tag::SettingsForm> sent_;
  bool zeroAngleOffered_ = false;
};

}  // namespace vx::jobs

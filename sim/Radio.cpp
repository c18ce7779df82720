#include "sim/Radio.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Version.h"

namespace vxsim {

namespace {

bool Due(uint32_t now, uint32_t at) {
  // Signed difference: right across the wrap of the tick counter.
  return static_cast<int32_t>(now - at) >= 0;
}

uint32_t Later(uint32_t a, uint32_t b) {
  return Due(a, b) ? a : b;
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Airtime AirtimeOf(const VirtualTag& tag) {
  if (const auto* radio = dynamic_cast<const RadioTag*>(&tag)) return radio->Radio();
  return {};
}

std::string_view OutcomeAnswer(ConnectOutcome outcome) {
  switch (outcome) {
    case ConnectOutcome::ServiceDiscovery:
      return "BLE_SRVC_DISC_RSP\r\n";
    case ConnectOutcome::CharacteristicDiscovery:
      return "BLE_CHAR_DISC_RSP\r\n";
    case ConnectOutcome::DescriptorDiscovery:
      return "BLE_DESC_DISC_RSP\r\n";
    case ConnectOutcome::Connected:
    case ConnectOutcome::Refused:
      break;
  }
  return kNotConnectedAnswer;
}

// "<digits>,<digits>:" at the start of `text`; the length of that header, 0 when there is none.
size_t ParseCharacteristic(std::string_view text, uint16_t& service, uint16_t& characteristic) {
  size_t at = 0;
  auto number = [&](uint16_t& out, char end) {
    uint32_t value = 0;
    const size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 5)
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
    if (at == begin || value > 0xFFFF || at >= text.size() || text[at] != end) return false;
    ++at;
    out = static_cast<uint16_t>(value);
    return true;
  };
  return number(service, ',') && number(characteristic, ':') ? at : 0;
}

// The radio of one adapter. Every member runs under the adapter's lock (from a command handler
// or the restart handler), so it needs no lock of its own.
class RadioState {
 public:
  void SwitchedOff(uint32_t now) {
    EndLink(now);
    owed_ = {};
    scan_ = Scan{};
    target_.reset();
  }

  void SetTarget(std::span<const uint8_t> argument) {
    // 0x02, the 16 UUID bytes, ';'
    if (argument.size() != 18 || argument[0] != 0x02 || argument[17] != ';') return;
    target_.emplace();
    std::copy(argument.begin() + 1, argument.begin() + 17, target_->begin());
  }

  void StartScan(CommandContext& c) {
    c.AnswerAfter(c.Settings().module.scanStartMs);
    if (!c.Ble().powered || !target_) {
      c.Answer(kScanRefusedAnswer);
      return;
    }
    scan_ = Scan{true, c.Now(), std::string(AsText(c.Argument())), {}};
    c.Answer(kScanStartedAnswer);
  }

  void ReadScan(CommandContext& c) {
    Advance(c);
    std::string answer(kScanListKey);
    for (const Heard& h : scan_.heard) answer += h.listed + ";";
    c.Answer(answer + "\r\n");
  }

  void Connect(CommandContext& c) {
    Advance(c);
    c.AnswerAfter(c.Settings().module.connectMs);
    const std::string_view argument = AsText(c.Argument());
    const std::string_view name = argument.substr(0, argument.size() - (argument.empty() ? 0 : 1));
    if (!c.Ble().powered || !scan_.on || link_ != Link::Idle || argument.size() < 2 ||
        argument.back() != ';' || name.find(';') != std::string_view::npos) {
      c.Answer(kConnectErrorAnswer);
      return;
    }
    owed_ = {};
    link_ = Link::Connecting;
    tag_.reset();
    upAt_ = c.Now() + kGiveUpMs;
    for (const auto& tag : c.Tags()) {
      if (tag->AdvertisedName() != name || !Reaches(*tag, c.Now())) continue;
      const Airtime air = AirtimeOf(*tag);
      tag_ = tag;
      outcome_ = air.outcome;
      upAt_ = Later(c.Now(), scan_.startedAt + air.foundAfterMs) + air.connectDelayMs;
      break;
    }
    c.Answer(kConnectStartAnswer);
  }

  void Status(CommandContext& c) {
    Advance(c);
    switch (link_) {
      case Link::Connecting:
        c.Answer(kConnectStartAnswer);
        return;
      case Link::Up:
        c.Answer(kConnectedAnswer);
        return;
      case Link::Idle:
        c.Answer(owed_.empty() ? kNotConnectedAnswer : owed_);
        owed_ = {};
        return;
    }
  }

  void Disconnect(CommandContext& c) {
    Advance(c);
    c.AnswerAfter(c.Settings().module.disconnectMs);
    // An attempt under way is abandoned, but no link ended.
    const bool wasUp = link_ == Link::Up;
    EndLink(c.Now());
    owed_ = {};
    c.Answer(wasUp ? kDisconnectedAnswer : kDisconnectErrorAnswer);
  }

  void SendString(CommandContext& c) {
    Advance(c);
    Write(c, Held{false, 0, 0, {}, ToBytes(c.Argument())});
  }

  void SendCharacteristic(CommandContext& c) {
    Advance(c);
    uint16_t service = 0, characteristic = 0;
    const size_t header = ParseCharacteristic(AsText(c.Argument()), service, characteristic);
    if (header == 0) return;
    if (link_ != Link::Up) return;
    // A write the tag refuses at the attribute level gets no success and does nothing.
    const auto* radioTag = dynamic_cast<const RadioTag*>(tag_.get());
    if (!silentSince_ && radioTag && radioTag->RefusesWrite(service, characteristic)) return;
    // The module has the write: it says so, and sends it at the link's next events.
    c.AnswerBlock(kWriteSentAnswer);
    // The adapter puts the service and characteristic before each notification it hands on.
    Write(c, Held{true, service, characteristic, std::string(AsText(c.Argument().first(header))),
                  ToBytes(c.Argument().subspan(header))});
  }

  void FetchString(CommandContext& c) { Fetch(c, strings_, kStringKey, kNoStringAnswer); }
  void FetchNotification(CommandContext& c) {
    Fetch(c, notifications_, kNotificationKey, kNoNotificationAnswer);
  }

 private:
  enum class Link { Idle, Connecting, Up };
  struct Reply {
    uint32_t readyAt;
    std::string bytes;
  };
  // A write for the linked tag: a tag frame, or a characteristic write with its header.
  struct Held {
    bool characteristic;
    uint16_t service, id;
    std::string prefix;
    std::vector<uint8_t> payload;
  };
  static std::vector<uint8_t> ToBytes(std::span<const uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
  }

  // A write goes to a tag that answers the link's events; one that does not will get it if it
  // comes back before the link is given up.
  void Write(CommandContext& c, Held w) {
    if (link_ != Link::Up) return;
    if (!TagHears()) {
      held_.push_back(std::move(w));
      return;
    }
    Deliver(c, w);
    Advance(c);  // the tag may have left on the spot
  }

  void Deliver(CommandContext& c, const Held& w) {
    if (!w.characteristic) {
      auto* radioTag = dynamic_cast<RadioTag*>(tag_.get());
      Queue(strings_, {},
            radioTag ? radioTag->Forwarded(w.payload,
                                           AdapterFirmwareNumber(c.Settings().usbVersion), c.Now())
                     : tag_->WriteString(w.payload, c.Now()),
            c.Now());
      return;
    }
    // What the tag notifies reaches the firmware the module's turn-around after it came over
    // the air.
    Queue(notifications_, w.prefix, tag_->WriteCharacteristic(w.service, w.id, w.payload, c.Now()),
          c.Now() + c.Settings().module.relayMs);
  }

  struct Heard {
    const VirtualTag* tag;
    std::string listed;
  };
  struct Scan {
    bool on = false;
    uint32_t startedAt = 0;
    std::string prefix;
    std::vector<Heard> heard;  // in the order they were heard
  };

  // A tag the running scan can connect to: the prefix only decides what the list shows.
  bool Reaches(const VirtualTag& tag, uint32_t now) const {
    return scan_.on && target_ == kTagServiceUuid && tag.InRange(now);
  }
  bool Hears(const VirtualTag& tag, uint32_t now) const {
    return Reaches(tag, now) && tag.AdvertisedName().starts_with(scan_.prefix);
  }

  static void Queue(std::deque<Reply>& to, const std::string& prefix,
                    const std::vector<TagReply>& replies, uint32_t now) {
    for (const TagReply& r : replies)
      to.push_back({now + r.delayMs, prefix + std::string(r.bytes.begin(), r.bytes.end())});
  }

  // One reply per poll, the oldest first, once it is due.
  void Fetch(CommandContext& c, std::deque<Reply>& from, std::string_view key,
             std::string_view none) {
    Advance(c);
    if (link_ != Link::Up) {
      c.Answer(kNotConnectedAnswer);
    } else if (from.empty() || !Due(c.Now(), from.front().readyAt) ||
               (silentSince_ && !Due(*silentSince_, from.front().readyAt))) {
      c.Answer(none);
    } else {
      c.Answer(std::string(key) + from.front().bytes);
      from.pop_front();
    }
  }

  // Brings the scan list and the link up to the moment `c.Now()`.
  void Advance(CommandContext& c) {
    const uint32_t now = c.Now();
    if (scan_.on) {
      std::vector<std::pair<uint32_t, Heard>> fresh;
      for (const auto& tag : c.Tags()) {
        const uint32_t at = scan_.startedAt + AirtimeOf(*tag).foundAfterMs;
        const bool known = std::any_of(scan_.heard.begin(), scan_.heard.end(),
                                       [&](const Heard& h) { return h.tag == tag.get(); });
        if (known || !Due(now, at) || !Hears(*tag, now)) continue;
        std::string name = tag->AdvertisedName();
        if (name == kBootloaderName) name = kBootloaderListed;
        fresh.push_back({at - scan_.startedAt, Heard{tag.get(), std::move(name)}});
      }
      std::stable_sort(fresh.begin(), fresh.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& f : fresh) scan_.heard.push_back(std::move(f.second));
    }
    if (link_ == Link::Connecting && Due(now, upAt_)) {
      if (tag_ && tag_->InRange(now) && outcome_ == ConnectOutcome::Connected) {
        link_ = Link::Up;
        silentSince_.reset();
        supervisionMs_ = AirtimeOf(*tag_).supervisionMs;
        tag_->Connected(upAt_);
        if (c.Settings().module.enablesNotifications)
          if (auto* radioTag = dynamic_cast<RadioTag*>(tag_.get())) radioTag->NotificationsEnabled();
      } else {
        owed_ = tag_ && tag_->InRange(now) ? OutcomeAnswer(outcome_) : kNotConnectedAnswer;
        EndLink(now);
      }
    }
    if (link_ == Link::Up) Supervise(c);
  }

  // A linked tag that stops answering the connection events (out of range, or reset without
  // closing the link) is given up once the link's supervision timeout has run out; until then
  // the module holds the link, and what either side had not yet got across waits in its link
  // layer: a tag back in time gets the writes and sends what it had ready, late. A tag that
  // closed the link itself ends it at once.
  void Supervise(CommandContext& c) {
    const uint32_t now = c.Now();
    switch (tag_->OnLink(now)) {
      case LinkSide::Closed:
        EndLink(now);
        return;
      case LinkSide::Silent:
        if (!silentSince_) silentSince_ = now;
        if (Due(now, *silentSince_ + supervisionMs_)) EndLink(now);
        return;
      case LinkSide::Answering:
        break;
    }
    if (!silentSince_) return;
    const uint32_t since = *silentSince_;
    silentSince_.reset();
    // Replies the tag could not send meanwhile go now, in their order.
    for (auto* replies : {&strings_, &notifications_})
      for (Reply& r : *replies)
        if (!Due(since, r.readyAt)) r.readyAt = Later(r.readyAt, now);
    std::vector<Held> held;
    held.swap(held_);
    for (Held& w : held) Deliver(c, w);
  }
  // The tag hears writes only while it answers the link's events.
  bool TagHears() const { return link_ == Link::Up && !silentSince_; }

  // Ends a link or an attempt: a linked tag hears of it, what it sent is forgotten.
  void EndLink(uint32_t now) {
    if (link_ == Link::Up) tag_->Disconnected(now);
    link_ = Link::Idle;
    silentSince_.reset();
    held_.clear();
    tag_.reset();
    strings_.clear();
    notifications_.clear();
  }

  std::optional<std::array<uint8_t, 16>> target_;
  Scan scan_;
  Link link_ = Link::Idle;
  std::shared_ptr<VirtualTag> tag_;  // being connected (null: nobody answers the name) or linked
  uint32_t upAt_ = 0;
  ConnectOutcome outcome_ = ConnectOutcome::Connected;
  std::string_view owed_;  // the answer to the next status poll after a failed attempt
  // The link's tag went out of range at this tick (first noticed then); the link stands until
  // supervisionMs_ later.
  std::optional<uint32_t> silentSince_;
  std::vector<Held> held_;  // writes waiting for the silent tag
  uint32_t supervisionMs_ = kSupervisionMs;
  std::deque<Reply> strings_, notifications_;
};

}  // namespace

uint32_t AdapterFirmwareNumber(std::string_view usbVersion) {
  return AdapterVersionNumber(usbVersion);
}

void InstallRadio(VirtualAdapter& adapter) {
  auto radio = std::make_shared<RadioState>();
  // A module that is on but silent neither answers nor acts.
  auto run = [radio](void (RadioState::*action)(CommandContext&)) {
    return [radio, action](CommandContext& c) {
      if (c.Ble().powered && !c.BleAnswers()) return;
      ((*radio).*action)(c);
    };
  };
  auto text = [&](std::string key, bool prefix, std::function<void(CommandContext&)> handler) {
    adapter.SetCommand({std::move(key), prefix, MessageKind::Text, std::move(handler)});
  };
  auto binary = [&](std::string key, std::function<void(CommandContext&)> handler) {
    adapter.SetCommand({std::move(key), true, MessageKind::Binary, std::move(handler)});
  };

  text("BLE_PWR_OFF", false, [radio](CommandContext& c) {
    c.Ble().SwitchOff();
    radio->SwitchedOff(c.Now());
    c.AnswerAfter(c.Settings().module.powerOffMs);
    if (c.Settings().module.powerAck) c.Answer(kPowerOffAnswer);
  });
  text("BLE_PWR_ON", false, [](CommandContext& c) {
    c.Ble().SwitchOn();
    c.AnswerAfter(c.Settings().module.powerOnMs);
    if (c.Settings().module.powerAck) c.Answer(kPowerOnAnswer);
  });
  binary("BLE_SET_TARGET_UUID_", [radio](CommandContext& c) {
    if (c.BleAnswers()) radio->SetTarget(c.Argument());
  });
  text("BLE_SCAN_F:", true, run(&RadioState::StartScan));
  text("BLE_SCAN_READ", false, run(&RadioState::ReadScan));
  text("BLE_CONNECT:", true, run(&RadioState::Connect));
  text("BLE_GET_CONN_STATUS", false, run(&RadioState::Status));
  text("DISCONNECT", false, run(&RadioState::Disconnect));
  binary("BLE_STR_SEND:", run(&RadioState::SendString));
  binary("BLE_NOTIF_SEND_", run(&RadioState::SendCharacteristic));
  text("BLE_STR_GET", false, run(&RadioState::FetchString));
  text("BLE_NOTIF_GET", false, run(&RadioState::FetchNotification));
  adapter.AddRestartHandler([radio](uint32_t now) { radio->SwitchedOff(now); });
}

}  // namespace vxsim

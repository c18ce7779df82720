// The engine under the window (and whatever else drives the program's jobs): the adapters the
// program knows, the link of the adapter session, the tag's versions and the jobs over the link.
// Whoever drives it listens to discovery, the link and the firmware update; it holds no widget.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

#include "adapter/AdapterDiscovery.h"
#include "adapter/TagLink.h"
#include "check/CheckSequence.h"
#include "dfu/DfuOverLink.h"
#include "dfu/DfuSession.h"
#include "jobs/SettingsJob.h"
#include "tag/LiveValuesPoll.h"
#include "tag/TagVersions.h"

namespace vx::jobs {

struct EngineListeners {
  adapter::AdapterDiscoveryListener& adapters;
  adapter::TagLinkListener& link;
  dfu::DfuListener& update;
};

class Engine {
 public:
  // `confFolder`: where the settings archive's CONF folder is (asked at each write); `now`: the
  // local time for the archive's names.
  Engine(Clock& clock, DriverBackends& drivers, WorkerHost& workers, EngineListeners listeners,
         std::function<QString()> confFolder, std::function<QDateTime()> now)
      : adapters_(clock, drivers, workers, listeners.adapters),
        link_(clock, drivers, workers, adapters_.Lock(), listeners.link),
        settings_(link_, std::move(confFolder), std::move(now)),
        dfuLink_(link_),
        dfu_(dfuLink_, listeners.update) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  adapter::AdapterDiscovery& Adapters() { return adapters_; }
  adapter::TagLink& Link() { return link_; }
  SettingsJob& Settings() { return settings_; }
  // What the connected tag said of itself.
  tag::TagVersions& Versions() { return versions_; }
  const tag::TagVersions& Versions() const { return versions_; }
  check::CheckSequence& Check() { return check_; }
  tag::LiveValuesPoll& Live() { return live_; }
  dfu::DfuSession& Dfu() { return dfu_; }

 private:
  // Discovery first: the link's sessions mark their adapter's record under its list's lock.
  adapter::AdapterDiscovery adapters_;
  adapter::TagLink link_;
  SettingsJob settings_;
  tag::TagVersions versions_;
  check::CheckSequence check_;
  tag::LiveValuesPoll live_;
  dfu::DfuOverLink dfuLink_;
  dfu::DfuSession dfu_;
};

}  // namespace vx::jobs

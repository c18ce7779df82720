#include <libudev.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdint>
#include <cstring>

#include "DeviceMonitor.h"

namespace vx {

DeviceChangeMonitor::DeviceChangeMonitor(std::function<void()> onChange, int extraFd,
                                         QObject* parent)
    : QObject(parent), onChange_(std::move(onChange)), extraFd_(extraFd) {
  udev_ = udev_new();
  if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr) < 0 ||
                   udev_monitor_enable_receiving(monitor_) < 0)) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
  if (monitor_) {
    usbNotifier_ = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor_),
                                                     QSocketNotifier::Read);
    connect(usbNotifier_.get(), &QSocketNotifier::activated, this,
            &DeviceChangeMonitor::UsbReadable);
  }
  if (extraFd_ >= 0) {
    extraNotifier_ = std::make_unique<QSocketNotifier>(extraFd_, QSocketNotifier::Read);
    connect(extraNotifier_.get(), &QSocketNotifier::activated, this,
            &DeviceChangeMonitor::ExtraReadable);
  }
}

DeviceChangeMonitor::~DeviceChangeMonitor() {
  usbNotifier_.reset();
  extraNotifier_.reset();
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

void DeviceChangeMonitor::UsbReadable() {
  bool changed = false;
  while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(dev);
    if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
      changed = true;
    udev_device_unref(dev);
  }
  if (changed) onChange_();
}

void DeviceChangeMonitor::ExtraReadable() {
  uint64_t count = 0;
  if (read(extraFd_, &count, sizeof(count)) > 0) onChange_();
}

}  // namespace vx

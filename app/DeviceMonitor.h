// Notices USB devices coming and going (udev, subsystem "usb") and, when the adapter simulator
// is loaded, its plug and unplug events; both reach the window as a device-change message.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace vx {

class DeviceChangeMonitor : public QObject {
  Q_OBJECT

 public:
  // extraFd: a descriptor that becomes readable on a change (the simulator's), or -1.
  DeviceChangeMonitor(std::function<void()> onChange, int extraFd, QObject* parent = nullptr);
  ~DeviceChangeMonitor() override;

  bool WatchingUsb() const { return monitor_ != nullptr; }

 private:
  void UsbReadable();
  void ExtraReadable();

  std::function<void()> onChange_;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  std::unique_ptr<QSocketNotifier> usbNotifier_;
  std::unique_ptr<QSocketNotifier> extraNotifier_;
  int extraFd_;
};

}  // namespace vx

// A main window whose driver libraries are the virtual adapter bus, all on one virtual clock.
#pragma once

#include <QListWidget>
#include <QPushButton>
#include <functional>

#include "FormFixture.h"
#include "sim/VirtualBus.h"
#include "usb/FindDevice.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"

namespace vxtest {

class SimFormTest : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    bus = std::make_unique<vxsim::VirtualBus>(clock);
    bus->MakeCurrent();
  }
  void TearDown() override {
    form.reset();
    bus.reset();
  }

  std::shared_ptr<vxsim::VirtualAdapter> AddAdapter(const std::string& serial,
                                                    vxsim::AdapterSettings settings = {},
                                                    vxsim::Backend backend = vxsim::Backend::Vendor) {
    vxsim::UsbPort port;
    port.backend = backend;
    port.serial = serial;
    return bus->AddAdapter(port, settings);
  }

  // The window shown, its first discovery pass run and merged.
  RecordingForm& StartForm(QStringList args = {}) {
    auto simLoader = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*simLoader);
    FormOptions options;
    options.args = std::move(args);
    options.loader = simLoader;
    RecordingForm& f = MakeForm(options);
    f.show();
    clock.Advance(200);
    Settle();
    return f;
  }

  // Runs what is due now: posted ends of workers, the I/O worker's pending cycles.
  void Settle() {
    for (int i = 0; i < 100; ++i) {
      form->Link().Pump();
      if (clock.Advance(0) == 0 && !clock.HasPosted()) break;
    }
  }

  // Advances the clock by `ms`, then runs what became due.
  void Run(uint64_t ms) {
    clock.Advance(ms);
    Settle();
  }
  // Advances the clock in steps of `stepMs` until `done` holds; false after `maxMs`.
  bool RunUntil(const std::function<bool()>& done, uint64_t maxMs = 90000, uint64_t stepMs = 10) {
    return clock.AdvanceUntil(
        [&] {
          Settle();
          return done();
        },
        maxMs, stepMs);
  }
  // How many log lines end with `text`.
  size_t Count(const QString& text) const {
    size_t n = 0;
    for (const QString& line : LogLines()) n += line.endsWith(text);
    return n;
  }

  // The adapter plugged in again, the device change seen and its session opened by the user;
  // the scan preparation has run when this returns.
  void ReplugAndOpen(vxsim::Backend backend, const std::string& serial) {
    bus->Replug(backend, serial);
    form->DevicesChanged(7);
    Run(2000);
    ASSERT_TRUE(form->ui->SessionBtn->isEnabled());
    form->LinkView().PressSessionButton(By::User);
    Run(10000);
  }

  // Texts of the messages an adapter received, in order.
  static std::vector<std::string> Received(const vxsim::VirtualAdapter& adapter) {
    std::vector<std::string> out;
    for (const vxsim::ReceivedMessage& m : adapter.Log()) out.push_back(m.Text());
    return out;
  }

  // Log lines from index `from` on.
  std::vector<QString> LogFrom(size_t from) const {
    std::vector<QString> all = LogLines();
    return from < all.size() ? std::vector<QString>(all.begin() + static_cast<long>(from), all.end())
                             : std::vector<QString>{};
  }

  std::unique_ptr<vxsim::VirtualBus> bus;
};

}  // namespace vxtest

// A firmware image through the virtual adapter with the program's real threads and timers, as
// "Зашить стертую метку" sends it to an erased tag: the built-in eraser's 5440 bytes and an
// image of about 100 kB. Reports the whole update, the streaming phase in bytes per second, and
// the ratio of the streaming time to its floor, the time the virtual hardware itself needs:
//
//   floor = (packets x events a packet + slipped receipts) x connection interval
//
// Each packet waits for its receipt, and the radio moves both only at connection events. A
// receipt leaves the tag at an event; the adapter's module hands it on, and the poll that
// fetches it is a USB round trip (through an FTDI adapter, "ftdi", the answer, a part-filled USB
// packet, also waits for the chip's latency timer). A host that wrote the next packet the moment
// it had the receipt would see that packet go at the first event after this hand-over and its
// receipt at the event after that (later by the bootloader's own notification delay, and by one
// event for the receipts the model lets slip). Everything above the floor is the program's: a
// packet written too late for the first event it could have caught costs a whole interval.
//
//   bench_dfu [IMAGE_BYTES] [ftdi] [--interval MS]
//
// (default 102400 bytes, the maker's driver, the model's 22.5 ms; the eraser runs first). MS is
// the connection interval the module grants the link, 7.5 to 30 ms in steps of 1.25 ms.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "WindowBench.h"
#include "dfu/DfuSession.h"
#include "dfu/EraserImage.h"
#include "dfu/FirmwareImage.h"
#include "sim/Radio.h"
#include "sim/TagDevice.h"
#include "sim/VirtualBus.h"
#include "ui_MainForm.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"

namespace {

using Clock = std::chrono::steady_clock;

// An image file of the program's layout with a firmware marker the virtual tag reads.
QByteArray MakeImage(uint32_t size) {
  const QByteArray version = "ZARO-2.99";
  const QByteArray date = "15.12.2026 10:00:00";
  QByteArray body(static_cast<int>(size), '\0');
  const QByteArray marker = QByteArray("VXSIMAPP") + 'F' + char(version.size()) + version;
  body.replace(0, marker.size(), marker);
  for (uint32_t i = static_cast<uint32_t>(marker.size()); i < size; ++i)
    body[static_cast<int>(i)] = static_cast<char>((i * 13) ^ (i >> 7));
  QByteArray file(6, '\0');
  auto put16 = [&](uint16_t v) {
    file.append(static_cast<char>(v & 0xFF));
    file.append(static_cast<char>(v >> 8));
  };
  put16(static_cast<uint16_t>(version.size()));
  file += version;
  put16(static_cast<uint16_t>(date.size()));
  file += date;
  return file + body;
}

struct Timing {
  double totalS = 0;
  double streamS = 0;
  uint32_t bytes = 0;
  uint32_t packets = 0;
  double notifyMs = 0;  // the mean delay the bootloader gave this transfer's notifications
  uint32_t slipped = 0;  // of them sent an event late
  bool finished = false;
};

// Runs one recovery of an erased tag with `file` (empty: the eraser pass of a two-pass update
// is not what is measured, so the eraser is sent as the file).
Timing Update(TMainForm& form, const QString& file, vxsim::TagDevice& tag) {
  Timing t;
  const auto notifiedBefore = tag.Bootloader()->DataNotifications();
  tag.Bootloader()->Update([](vxsim::BootloaderConfig& c) { c.applicationValid = false; });
  tag.PowerCycle();
  form.ui->ImageFileBox->setEditText(file);
  const auto start = Clock::now();
  std::optional<Clock::time_point> streamStart, streamEnd;
  QTimer watch;
  watch.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const vx::dfu::DfuProgress p = form.Dfu().Progress();
    if (p.stage == vx::dfu::DfuStage::Transferring && !streamStart) streamStart = Clock::now();
    if (streamStart && !streamEnd && p.totalBytes && p.bytesSent >= p.totalBytes) {
      streamEnd = Clock::now();
      t.bytes = p.totalBytes;
      t.packets = p.packetCount;
    }
    if (p.stage == vx::dfu::DfuStage::Finished && form.RunMode() == RunModeConfig) {
      t.finished = true;
      QApplication::quit();
    }
  });
  watch.start(1);
  // A stalled update ends the run; the limit is generous, so that a busy machine gives slower
  // figures, not none. A timer of this update's own, gone with it.
  QTimer stalled;
  stalled.setSingleShot(true);
  QObject::connect(&stalled, &QTimer::timeout, [] { QApplication::quit(); });
  stalled.start(3600 * 1000);
  form.FirmwareView().PressRecovery();
  QApplication::exec();
  t.totalS = std::chrono::duration<double>(Clock::now() - start).count();
  if (streamStart && streamEnd)
    t.streamS = std::chrono::duration<double>(*streamEnd - *streamStart).count();
  const auto notified = tag.Bootloader()->DataNotifications();
  t.slipped = notified.slipped - notifiedBefore.slipped;
  if (notified.count > notifiedBefore.count)
    t.notifyMs = static_cast<double>(notified.totalMs - notifiedBefore.totalMs) /
                 (notified.count - notifiedBefore.count);
  return t;
}

// The radio's schedule for the transfer: `eventsPerPacket` connection events of `intervalMs`
// a packet, and one more for every slipped receipt.
struct RadioFloor {
  double intervalMs = 0;
  uint32_t eventsPerPacket = 0;
  double Seconds(const Timing& t) const {
    return (static_cast<double>(t.packets) * eventsPerPacket + t.slipped) * intervalMs / 1000.0;
  }
};

void Report(const char* name, const Timing& t, const RadioFloor& radio) {
  if (!t.finished) {
    std::printf("%-18s did not finish\n", name);
    return;
  }
  const double floorS = radio.Seconds(t);
  std::printf(
      "%-18s %7u bytes  total %6.1f s  streaming %6.1f s  %7.0f bytes/s  %5.1f ms/packet  "
      "notification %5.1f ms  slipped %4u  floor %6.1f s  ratio %.2f\n",
      name, t.bytes, t.totalS, t.streamS, t.bytes / t.streamS, 1000.0 * t.streamS / t.packets,
      t.notifyMs, t.slipped, floorS, t.streamS / floorS);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  uint32_t imageBytes = 102400;
  bool ftdi = false;
  uint16_t intervalUnits = vxsim::kDefaultConnIntervalUnits;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "ftdi") == 0) {
      ftdi = true;
    } else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc) {
      const double ms = std::atof(argv[++i]);
      const long units = std::lround(ms * 1000.0 / vxsim::kConnIntervalUnitUs);
      if (units < 6 || units > 24 || std::fabs(units * 1.25 - ms) > 1e-6) {
        std::fprintf(stderr, "--interval: 7.5 to 30 ms in steps of 1.25 ms\n");
        return 2;
      }
      intervalUnits = static_cast<uint16_t>(units);
    } else if (std::atoi(argv[i]) > 0) {
      imageBytes = static_cast<uint32_t>(std::atoi(argv[i]));
    } else {
      std::fprintf(stderr, "usage: bench_dfu [IMAGE_BYTES] [ftdi] [--interval MS]\n");
      return 2;
    }
  }

  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  auto adapter = vxtest::AddRadioAdapter(bus, ftdi ? vxsim::Backend::Ftdi : vxsim::Backend::Vendor);
  vxsim::DadiTagConfig firmware;
  firmware.number = 5;
  firmware.loader = "NRFLDR-2.01";
  vxsim::BootloaderConfig loader;
  loader.applicationValid = false;
  loader.eraseMs = 500;
  loader.rebootMs = 200;
  loader.maxImageSize = 1024 * 1024;
  loader.connIntervalUnits = intervalUnits;
  // The module's turn-around and the poll's USB round trip; through FTDI the latency timer in
  // force, the one the session set.
  const vxsim::AdapterSettings settings = adapter->Settings();
  auto fixedMs = [&] {
    return static_cast<double>(settings.module.relayMs + adapter->TurnaroundMs() +
                               (ftdi ? adapter->LatencyMs() : 0));
  };
  vxsim::TagDevice tag(firmware, loader);
  tag.AddTo(*adapter);

  QTemporaryDir folder;
  vxtest::FixedUserNames user("bench");
  TMainForm form({"-startprog"}, vxtest::RealThreadSeams(folder.path(), &user));
  form.show();

  // The eraser as a file, then the large image.
  const QString eraserPath = folder.filePath("eraser.bin");
  const QString imagePath = folder.filePath("image.bin");
  {
    QFile eraser(eraserPath);
    const auto bytes = vx::dfu::LoadEraserImage();
    if (!bytes || !eraser.open(QIODevice::WriteOnly)) return 1;
    eraser.write(reinterpret_cast<const char*>(bytes->data()), static_cast<qint64>(bytes->size()));
    QFile image(imagePath);
    if (!image.open(QIODevice::WriteOnly)) return 1;
    image.write(MakeImage(imageBytes));
  }

  // A fresh session with its radio preparation done: the one a recovery leaves behind (it may
  // still be closing it) ends first. Each step waits for its state, however busy the machine.
  const QString scanning = QStringLiteral("Поиск меток начат");
  auto open = [&] {
    if (!vxbench::WaitForAdapter(form)) return false;
    if (form.Link().Worker() && !form.Link().SessionClosing()) form.LinkView().PressSessionButton(vx::app::By::User);
    if (!vxbench::WaitForState(
            form, [&] { return form.Link().Worker() == nullptr; }, "the old session closed"))
      return false;
    const size_t scans = vxtest::LoggedCount(form, scanning);
    form.LinkView().PressSessionButton(vx::app::By::User);
    return vxbench::WaitForState(
        form, [&] { return form.Link().Worker() && vxtest::LoggedCount(form, scanning) > scans; },
        "the scan started");
  };
  if (!open()) {
    std::fprintf(stderr, "no adapter session\n");
    return 1;
  }
  RadioFloor radio;
  radio.intervalMs = loader.connIntervalUnits * vxsim::kConnIntervalUnitUs / 1000.0;
  // From a receipt's event to the host having it; the next packet goes at the first event
  // after, its receipt at the event after that, or later by the bootloader's own delay.
  const double handOverMs = fixedMs();
  radio.eventsPerPacket =
      static_cast<uint32_t>(std::ceil(handOverMs / radio.intervalMs)) +
      static_cast<uint32_t>(loader.notifyDelayMs / radio.intervalMs) + 1;
  std::printf(
      "connection interval %.2f ms, %u %% of receipts slip an event; a receipt reaches the "
      "host %.0f ms after its event: %u events a packet\n",
      radio.intervalMs, loader.slipPercent, handOverMs, radio.eventsPerPacket);
  Report("eraser", Update(form, eraserPath, tag), radio);
  if (!open()) {
    std::fprintf(stderr, "no adapter session for the image\n");
    return 1;
  }
  Report("image", Update(form, imagePath, tag), radio);
  return 0;
}

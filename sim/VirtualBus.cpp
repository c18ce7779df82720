#include "sim/VirtualBus.h"

#include <algorithm>
#include <atomic>

namespace vxsim {

namespace {

std::atomic<VirtualBus*> gCurrent{nullptr};

}  // namespace

VirtualBus::VirtualBus(vx::Clock& clock) : clock_(clock) {}

VirtualBus::~VirtualBus() {
  VirtualBus* self = this;
  gCurrent.compare_exchange_strong(self, nullptr);
}

void VirtualBus::MakeCurrent() {
  gCurrent.store(this);
}

VirtualBus* VirtualBus::Current() {
  return gCurrent.load();
}

// ---- adapters and plugs ----------------------------------------------------------------------

VirtualBus::Slot* VirtualBus::FindSlot(Backend backend, std::string_view serial) const {
  for (const auto& s : slots_)
    if (s->port.backend == backend && s->port.serial == serial) return s.get();
  return nullptr;
}

std::shared_ptr<VirtualAdapter> VirtualBus::AddAdapter(const UsbPort& port,
                                                       const AdapterSettings& settings,
                                                       bool plugged) {
  std::shared_ptr<VirtualAdapter> adapter;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (FindSlot(port.backend, port.serial)) return nullptr;
    auto slot = std::make_unique<Slot>();
    slot->port = port;
    if (!slot->port.index) {
      uint16_t free = 0;
      auto used = [&](uint16_t i) {
        return std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) {
          return s->port.backend == port.backend && s->port.index == i;
        });
      };
      while (used(free)) ++free;
      slot->port.index = free;
    }
    slot->location = static_cast<uint32_t>(0x1000 + slots_.size());
    slot->adapter = adapter = std::make_shared<VirtualAdapter>(clock_, settings);
    // An FTDI chip hands the answers over in its USB packets.
    adapter->SetFtdiPackets(port.backend == Backend::Ftdi);
    slot->plugged = plugged;
    slots_.push_back(std::move(slot));
  }
  if (plugged) NotifyChange();
  return adapter;
}

std::shared_ptr<VirtualAdapter> VirtualBus::Find(Backend backend, std::string_view serial) const {
  std::lock_guard<std::mutex> guard(lock_);
  Slot* slot = FindSlot(backend, serial);
  return slot ? slot->adapter : nullptr;
}

bool VirtualBus::SetPlugged(Backend backend, std::string_view serial, bool plugged) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    Slot* slot = FindSlot(backend, serial);
    if (!slot) return false;
    if (slot->plugged == plugged) return true;
    slot->plugged = plugged;
    if (!plugged) {
      ++slot->generation;
      slot->openHandle = 0;
    }
    slot->adapter->Restart();
  }
  NotifyChange();
  return true;
}

bool VirtualBus::IsPlugged(Backend backend, std::string_view serial) const {
  std::lock_guard<std::mutex> guard(lock_);
  Slot* slot = FindSlot(backend, serial);
  return slot && slot->plugged;
}

std::vector<UsbPort> VirtualBus::Ports(Backend backend) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<UsbPort> out;
  for (const auto& s : slots_)
    if (s->port.backend == backend) out.push_back(s->port);
  return out;
}

void VirtualBus::SetChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> guard(lock_);
  listener_ = std::move(listener);
}

void VirtualBus::NotifyChange() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> guard(lock_);
    listener = listener_;
  }
  if (listener) listener();
}

// ---- driver side -----------------------------------------------------------------------------

std::vector<VirtualBus::Listed> VirtualBus::List(Backend backend) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Listed> out;
  for (const auto& s : slots_) {
    if (s->port.backend != backend || !s->plugged) continue;
    out.push_back({s->port.serial, s->port.description, *s->port.index, s->location, s->openHandle,
                   s->port.heldElsewhere});
  }
  return out;
}

std::optional<size_t> VirtualBus::CaptureFtdiList() {
  auto list = List(Backend::Ftdi);
  std::lock_guard<std::mutex> guard(lock_);
  if (failFtdiListings_ > 0) {
    --failFtdiListings_;
    return std::nullopt;
  }
  ftdiCapture_ = std::move(list);
  return ftdiCapture_.size();
}

void VirtualBus::FailFtdiListings(uint32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  failFtdiListings_ = count;
}

std::vector<VirtualBus::Listed> VirtualBus::CapturedFtdiList() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ftdiCapture_;
}

VirtualBus::Handle* VirtualBus::Live(Backend backend, uint32_t handle, Status& status) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.backend != backend) {
    status = Status::BadHandle;
    return nullptr;
  }
  Handle& h = it->second;
  if (!h.slot->plugged || h.generation != h.slot->generation) {
    status = Status::Gone;
    return nullptr;
  }
  status = Status::Ok;
  return &h;
}

VirtualBus::Status VirtualBus::Open(Backend backend, std::string_view serial,
                                    std::optional<uint16_t> index, uint32_t& handle) {
  handle = 0;
  std::lock_guard<std::mutex> guard(lock_);
  Slot* slot = FindSlot(backend, serial);
  if (!slot || !slot->plugged || (index && *index != *slot->port.index)) return Status::NotFound;
  // One client at a time, as with a real USB device.
  if (slot->openHandle || slot->port.heldElsewhere) return Status::Busy;
  if (++nextHandle_ == 0) ++nextHandle_;
  handle = nextHandle_;
  handles_[handle] = Handle{backend, slot, slot->generation};
  slot->openHandle = handle;
  return Status::Ok;
}

VirtualBus::Status VirtualBus::Close(Backend backend, uint32_t handle) {
  std::lock_guard<std::mutex> guard(lock_);
  Status status;
  Handle* h = Live(backend, handle, status);
  if (status == Status::BadHandle) return status;
  if (h) h->slot->openHandle = 0;
  handles_.erase(handle);
  return status;
}

VirtualBus::Status VirtualBus::Write(Backend backend, uint32_t handle, const uint8_t* data,
                                     uint32_t count, uint32_t& written) {
  written = 0;
  std::lock_guard<std::mutex> guard(lock_);
  Status status;
  Handle* h = Live(backend, handle, status);
  if (!h) return status;
  if (count && !data) return Status::BadParameter;
  h->slot->adapter->HostWrite({data, count});
  written = count;
  return Status::Ok;
}

VirtualBus::Status VirtualBus::Readable(Backend backend, uint32_t handle, uint32_t& count) {
  count = 0;
  std::lock_guard<std::mutex> guard(lock_);
  Status status;
  Handle* h = Live(backend, handle, status);
  if (!h) return status;
  count = static_cast<uint32_t>(h->slot->adapter->HostReadable());
  return Status::Ok;
}

VirtualBus::Status VirtualBus::Read(Backend backend, uint32_t handle, uint8_t* buffer,
                                    uint32_t count, ReadMode mode, uint32_t& got) {
  got = 0;
  std::shared_ptr<VirtualAdapter> adapter;
  uint32_t timeout = 0;
  // Takes what is there; false when the handle died meanwhile.
  auto take = [&]() {
    std::lock_guard<std::mutex> guard(lock_);
    Status status;
    Handle* h = Live(backend, handle, status);
    if (!h) return false;
    adapter = h->slot->adapter;
    timeout = h->readTimeoutMs;
    got += static_cast<uint32_t>(adapter->HostRead(buffer + got, count - got));
    return true;
  };
  uint32_t goneWait = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Status status;
    if (!Live(backend, handle, status)) {
      if (status == Status::BadHandle || backend != Backend::Vendor) return status;
      // A request to a vanished device of the maker's driver runs into its time-out. The
      // program's read loop counts on its driver calls taking time.
      goneWait = handles_.at(handle).readTimeoutMs;
    } else if (count && !buffer) {
      return Status::BadParameter;
    }
  }
  if (goneWait > 0) clock_.Sleep(goneWait);
  if (!take()) return Status::Gone;
  uint32_t waited = 0;
  auto wanting = [&] { return got < count && !(mode == ReadMode::FirstBytes && got > 0); };
  while (wanting() && waited < timeout) {
    // Sleep until the next answer is due, or to the end of the time-out when none is pending.
    uint32_t step = timeout - waited;
    if (auto next = adapter->MsUntilReadable()) step = std::min(step, *next);
    const uint32_t before = got;
    if (step > 0) {
      clock_.Sleep(step);
      waited += step;
    }
    if (!take()) {
      got = 0;
      return Status::Gone;
    }
    // Readable and yet nothing came (another reader was faster): let a millisecond pass.
    if (step == 0 && got == before) {
      clock_.Sleep(1);
      ++waited;
    }
  }
  return Status::Ok;
}

VirtualBus::Status VirtualBus::SetTimeouts(Backend backend, uint32_t handle, uint32_t readMs,
                                           uint32_t writeMs) {
  std::lock_guard<std::mutex> guard(lock_);
  Status status;
  Handle* h = Live(backend, handle, status);
  if (!h) return status;
  h->readTimeoutMs = readMs;
  h->writeTimeoutMs = writeMs;
  return Status::Ok;
}

VirtualBus::Status VirtualBus::SetLatencyTimer(Backend backend, uint32_t handle, uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  Status status;
  Handle* h = Live(backend, handle, status);
  if (!h) return status;
  h->slot->adapter->SetLatencyTimer(ms);
  return Status::Ok;
}

VirtualBus::Status VirtualBus::Purge(Backend backend, uint32_t handle, bool answers,
                                     bool incomplete) {
  std::lock_guard<std::mutex> guard(lock_);
  Status status;
  Handle* h = Live(backend, handle, status);
  if (!h) return status;
  if (answers) h->slot->adapter->DropAnswers();
  if (incomplete) h->slot->adapter->DropIncomplete();
  return Status::Ok;
}

size_t VirtualBus::OpenHandles() const {
  std::lock_guard<std::mutex> guard(lock_);
  return handles_.size();
}

}  // namespace vxsim

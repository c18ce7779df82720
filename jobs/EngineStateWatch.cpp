/*
 * Stands between the engine's parts and the listeners handed in at construction. An event goes to
 * the matching listener with its arguments unchanged, and where it can alter what EngineState
 * shows, the engine is then told through NoteStateChange, after the listener has returned. The
 * class also keeps updateOffered_, the flag behind the update button: a bootloader version sets
 * it, and a new connection, a lost tag, session or adapter, or an update's end clears it. The flag
 * is changed before the listener is called, so a listener that looks at the state during the event
 * does not meet the old offer.
 */
#include "jobs/Engine.h"

namespace vx::jobs {

EngineStateWatch::EngineStateWatch(Engine& engine, const EngineListeners& listeners)
    : engine_(engine),
      link_(listeners.link),
      adapters_(listeners.adapters),
      answers_(listeners.answers),
      update_(listeners.update),
      check_(listeners.check) {}

// The raw reads (an adapter's answer, a tag's frame, a DFU notification) change nothing by
// themselves: what they mean comes as its own event (answers decoded, a connection, progress).
void EngineStateWatch::Changed() {
  engine_.NoteStateChange();
}

// --- the link

void EngineStateWatch::LinkLogLine(int level, int number, const QString& text) {
  link_.LinkLogLine(level, number, text);
}

void EngineStateWatch::AdapterAnswerRead(const std::string& text, std::span<const uint8_t> bytes) {
  link_.AdapterAnswerRead(text, bytes);
}

void EngineStateWatch::RadioStepTaken(adapter::RadioPrepStep step) {
  link_.RadioStepTaken(step);
  Changed();
}

void EngineStateWatch::ScanStarted() {
  link_.ScanStarted();
  Changed();
}

void EngineStateWatch::TagsListed(const std::vector<std::string>& names) {
  link_.TagsListed(names);
  Changed();
}

void EngineStateWatch::ConnectionStarting() {
  // Another tag: its own bootloader version must come before it is offered an update.
  updateOffered_ = false;
  link_.ConnectionStarting();
  Changed();
}

// The offer withdrawn by ConnectionStarting is not restored here: a refused connection leaves it
// withdrawn until a bootloader version is read again.
void EngineStateWatch::ConnectionRefused() {
  link_.ConnectionRefused();
  Changed();
}

void EngineStateWatch::TagConnected() {
  link_.TagConnected();
  Changed();
}

void EngineStateWatch::DiscoveryFailed(adapter::Keyword keyword) {
  link_.DiscoveryFailed(keyword);
  Changed();
}

void EngineStateWatch::TagNotConnected() {
  link_.TagNotConnected();
  Changed();
}

void EngineStateWatch::TagDisconnected() {
  updateOffered_ = false;
  link_.TagDisconnected();
  Changed();
}

void EngineStateWatch::TagAnswerRead(const uint8_t* data, uint8_t count) {
  link_.TagAnswerRead(data, count);
}

void EngineStateWatch::DfuNotificationRead(const uint8_t* data, uint8_t count) {
  link_.DfuNotificationRead(data, count);
}

void EngineStateWatch::AnswerWaitGaveUp(adapter::Awaited what) {
  link_.AnswerWaitGaveUp(what);
  Changed();
}

void EngineStateWatch::SessionEnded() {
  updateOffered_ = false;
  link_.SessionEnded();
  Changed();
}

// --- discovery

void EngineStateWatch::DiscoveryLogLine(const QString& text, int level) {
  adapters_.DiscoveryLogLine(text, level);
}

// No state change is noted: LinkInfo has a field for the radio module's version but none for this
// number.
void EngineStateWatch::AdapterFirmwareRead(int32_t number) {
  adapters_.AdapterFirmwareRead(number);
}

void EngineStateWatch::AdapterModuleFirmwareRead(uint16_t number) {
  adapters_.AdapterModuleFirmwareRead(number);
  Changed();
}

// The overload that takes a keyword belongs to the link's listener; this one goes to the adapters'
// listener.
void EngineStateWatch::DiscoveryFailed(const std::string& line) {
  adapters_.DiscoveryFailed(line);
  Changed();
}

void EngineStateWatch::AdaptersListed() {
  adapters_.AdaptersListed();
  Changed();
}

void EngineStateWatch::NoAdapters() {
  updateOffered_ = false;
  adapters_.NoAdapters();
  Changed();
}

void EngineStateWatch::AdapterListChanged() {
  adapters_.AdapterListChanged();
  Changed();
}

void EngineStateWatch::SelectedAdapterGone() {
  updateOffered_ = false;
  adapters_.SelectedAdapterGone();
  Changed();
}

// A question rather than an event: the listener's answer goes back to the caller.
std::string EngineStateWatch::TagThrough(const TDevEntry& adapter) {
  return adapters_.TagThrough(adapter);
}

// --- the tag's answers

void EngineStateWatch::TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) {
  // The bootloader's version offers the update, but not to a tag being recovered.
  if (answer.kind == tag::AnswerKind::LoaderVersion && engine_.RunMode() != RunModeRecovery)
    updateOffered_ = true;
  answers_.TagAnswered(answer, frame);
  Changed();
}

// --- the firmware update

void EngineStateWatch::ImageLoaded(const dfu::FirmwareImage& image, bool eraser) {
  update_.ImageLoaded(image, eraser);
  Changed();
}

void EngineStateWatch::ImageCleared() {
  update_.ImageCleared();
  Changed();
}

// FirmwareUpdateJob sets the job or its ending before it reports here, so a state taken from now
// on has the new values.
void EngineStateWatch::UpdateJobChanged() {
  update_.UpdateJobChanged();
  Changed();
}

// Comes from the update's 1 ms work timer as well as from notifications and the restart wait, so
// what runs here, Changed included, must stay cheap.
void EngineStateWatch::UpdateProgressed() {
  update_.UpdateProgressed();
  Changed();
}

void EngineStateWatch::LeavingApplication() {
  update_.LeavingApplication();
  Changed();
}

// FinishEnd sends this after UpdateJobChanged, with the job already None; a recovery's end sends
// UpdateJobChanged alone.
void EngineStateWatch::UpdateEnded() {
  // Offered again once a tag's versions have been read.
  updateOffered_ = false;
  update_.UpdateEnded();
  Changed();
}

// --- the production check

void EngineStateWatch::CheckChanged() {
  check_.CheckChanged();
  Changed();
}

void EngineStateWatch::RegistrationWaiting(const std::string& text) {
  check_.RegistrationWaiting(text);
}

void EngineStateWatch::RegistrationWarning(const std::string& text) {
  check_.RegistrationWarning(text);
  Changed();
}

}  // namespace vx::jobs

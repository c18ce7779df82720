// Sending a request without payload to the connected tag: the steps every sender shares.
#include "MainForm.h"
#include "adapter/AnswerPoller.h"
#include "tag/TagFrame.h"

using namespace vx::tag;

namespace {

// What the log says once a request went out (nothing for the live-parameter poll).
const char* SentMessage(uint8_t code) {
  switch (code) {
    case CmdReadVersion:
      return "Запрос Версии отправлен в устройство";
    case CmdReadLoaderVersion:
      return "Запрос версии загрузчика отправлен в устройство";
    case CmdCheckNfc:
      return "Проверяется NFC. Поднесите считываетль";
    case CmdCheckAccStill:
      return "Проверяется акселерометр. НЕ шевелите устройство";
    case CmdCheckAccMoving:
      return "Проверяется акселерометр. ПОШЕВЕЛИТЕ устройство";
    case CmdReadLiveParams:
      return nullptr;
    default:  // settings read, bootloader request, zero angle
      return "Запрос отправлен в устройство";
  }
}

}  // namespace

bool TMainForm::SendTagRequest(uint8_t code) {
  const auto block = ShortRequestBlock(code);
  if (code != CmdReadVersion) Link().ResetNoStringCount();
  if (!Link().SessionOpen()) {
    LogMessage(vx::LogError, Link().TagNumber(), "Нет открытых устройств");
    if (code == CmdReadLiveParams)
      CurrentParametersTimer.SetEnabled(false);
    else
      Link().Poller().Stop();
    return false;
  }
  Link().QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  if (const char* message = SentMessage(code))
    LogMessage(vx::LogInfo, Link().TagNumber(), "%s", message);
  switch (code) {
    case CmdReadLiveParams:
      live_.RequestSent();
      CurrentParametersTimer.SetEnabled(true);
      break;
    case CmdStartBootloader:
      break;  // what follows is the bootloader entry's business
    default:
      Link().Poller().Await(vx::adapter::Awaited::TagAnswer);
      break;
  }
  return true;
}

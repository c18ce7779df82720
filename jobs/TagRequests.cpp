#include "jobs/TagRequests.h"

#include "adapter/TagLink.h"
#include "base/LogLevel.h"
#include "tag/TagFrame.h"

namespace vx::jobs {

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

bool SendTagRequest(adapter::TagLink& link, uint8_t code) {
  const auto block = ShortRequestBlock(code);
  if (code != CmdReadVersion) link.ResetNoStringCount();
  // A session that closes takes nothing more: the request would be dropped unsent.
  if (!link.SessionOpen() || link.SessionClosing()) {
    link.Log(LogError, "Нет открытых устройств");
    if (code != CmdReadLiveParams) link.Poller().Stop();
    return false;
  }
  link.QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  if (const char* message = SentMessage(code)) link.Log(LogInfo, "%s", message);
  if (code != CmdReadLiveParams && code != CmdStartBootloader)
    link.Poller().Await(adapter::Awaited::TagAnswer);
  return true;
}

}  // namespace vx::jobs

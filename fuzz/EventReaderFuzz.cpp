// The library's reader of event notifications, on any line a server could
// send, followed by a fetch from the record it read: nothing may crash, and a
// line that is not an event queues nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Messages.h"
#include "Outputs.h"

using namespace pomra::library;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Notification notification;
  readNotification(line, notification);
  if (notification.kind != Notification::Kind::Event) return 0;
  if (notification.type <= 0) __builtin_trap();
  // A fetch of a server event and one of a few pump-event fields.
  int32_t id = 0;
  int16_t state = 0;
  int64_t tag = 0;
  double volume = 0;
  BSTR text = nullptr;
  BSTR name = nullptr;
  Outputs outputs;
  outputs.add("pEventID", &id);
  outputs.add("pEventText", &text);
  outputs.add("State", &state);
  outputs.add("pTag", &tag);
  outputs.add("Volume", &volume);
  outputs.add("pPumpName", &name);
  outputs.fillFrom(notification.record);
  SysFreeString(text);
  SysFreeString(name);
  return 0;
}

#include "commands/dispatch.h"

namespace brox {

// Until commands are registered every line is shown as the host would show it.
bool DispatchGameChat(int /*senderId*/, int /*type*/, const wchar_t* /*text*/, int /*receiverId*/) {
  return true;
}

}  // namespace brox

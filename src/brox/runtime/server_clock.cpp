#include "runtime/server_clock.h"

namespace brox {

int ServerFps = 0;

}  // namespace brox

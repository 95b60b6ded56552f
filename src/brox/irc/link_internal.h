// Shared between the connection and the inbound handler; not for other parts.
#pragma once

#include "irc/connection.h"

namespace brox {

// The dispatcher installed with SetIrcCommandDispatch, or null.
IrcCommandDispatch CurrentIrcCommandDispatch();

// Tells the receive thread of `connection` to stop and wakes it (IrcLock
// held). It queues nothing more; the thread is joined when the connection is
// freed.
void StopReceiving(IrcConnection* connection);

}  // namespace brox

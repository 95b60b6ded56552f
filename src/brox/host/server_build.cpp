/*
 * Answers two of the host's queries with the plug-in's own values.
 */
#include "host/server_build.h"

namespace brox {

int32_t GameRunning = 1;

int AnswerGameRunning() { return GameRunning; }

int AnswerZero() { return 0; }

}  // namespace brox

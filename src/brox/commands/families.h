// The command families, one line each; their tables are at the end of their
// files. The registry looks every row of its table up in these.
#pragma once

#include "commands/registry.h"

namespace brox {

extern const CommandFamily kInformationCommands;   // information_commands.cpp
extern const CommandFamily kModeratorCommands;     // moderator_commands.cpp
extern const CommandFamily kReportCommands;        // report_commands.cpp
extern const CommandFamily kRestrictionCommands;   // restriction_commands.cpp
extern const CommandFamily kInterventionCommands;  // intervention_commands.cpp
extern const CommandFamily kSelfServiceCommands;   // selfservice_commands.cpp
extern const CommandFamily kBanCommands;           // ban_commands.cpp
extern const CommandFamily kNodeBanCommands;       // nodeban_commands.cpp
extern const CommandFamily kControlCommands;       // control_commands.cpp
extern const CommandFamily kBanListCommands;       // banlist_commands.cpp
extern const CommandFamily kCallAdminCommands;     // calladmin_commands.cpp

}  // namespace brox

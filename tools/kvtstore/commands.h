// The runners of kvtstore's commands, one per row of main.cpp's table.
#pragma once

#include "command.h"

namespace kvt::kvtstore {

int RunKeygen(const Command& c, Args args);    // key_commands.cpp
int RunDemoKeys(const Command& c, Args args);  // key_commands.cpp
int RunInit(const Command& c, Args args);       // store_commands.cpp
int RunPublish(const Command& c, Args args);    // store_commands.cpp
int RunRotateRoot(const Command& c, Args args); // store_commands.cpp
int RunTimestamp(const Command& c, Args args);  // store_commands.cpp
int RunSign(const Command& c, Args args);       // stage_commands.cpp
int RunCommit(const Command& c, Args args);     // stage_commands.cpp
int RunStage(const Command& c, Args args);      // stage_commands.cpp
int RunPush(const Command& c, Args args);       // push_command.cpp
int RunCheck(const Command& c, Args args);      // check_command.cpp
int RunInspect(const Command& c, Args args);    // inspect_command.cpp
int RunRollout(const Command& c, Args args);    // live_commands.cpp
int RunPromote(const Command& c, Args args);    // live_commands.cpp
int RunRevert(const Command& c, Args args);     // live_commands.cpp

}  // namespace kvt::kvtstore

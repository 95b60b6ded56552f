// A small plug-in for hostsim's own tests. It binds the host the way a real
// plug-in does (ScriptCommands table, bhs.so by name) and reports what the
// host does to it as console lines starting with "[test]".
#include <dlfcn.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <thread>

#include "hostkit/host_ops.h"
#include "hostkit/scripts.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

ScriptCommands* g_commands = nullptr;
BhsTable g_bhs{};
void* g_bhsModule = nullptr;
RequestDestroyFn g_requestDestroy = nullptr;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  if (g_bhs.ConsoleOutput == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_bhs.ConsoleOutput(text);
}

unsigned Frame() { return g_bhs.GetGameInfo != nullptr ? g_bhs.GetGameInfo()->FrameCount : 0; }

const char* Preset(GameObject* object) {
  return object != nullptr && g_commands != nullptr ? g_commands->GetPresetName(object) : "none";
}

template <class T>
ScriptImpClass* Make() {
  void* block = g_bhs.Allocate(sizeof(T));
  return block != nullptr ? new (block) T() : nullptr;
}

// Reports every event.
class EventLogger : public ScriptImpClass {
 public:
  void Created(GameObject* object) override { Say("[test] Created %s\n", Preset(object)); }
  void Destroyed(GameObject* object) override { Say("[test] Destroyed %s\n", Preset(object)); }
  void Killed(GameObject* object, GameObject* killer) override {
    Say("[test] Killed %s by %s\n", Preset(object), Preset(killer));
  }
  void Damaged(GameObject* object, GameObject* damager, float amount) override {
    Say("[test] Damaged %s by %s %.1f\n", Preset(object), Preset(damager),
        static_cast<double>(amount));
  }
  void Custom(GameObject* object, int type, int parameter, GameObject* sender) override {
    Say("[test] Custom %s %d %d from %s at %u\n", Preset(object), type, parameter, Preset(sender),
        Frame());
  }
  void Timer_Expired(GameObject* object, int number) override {
    Say("[test] Timer %s %d at %u\n", Preset(object), number, Frame());
  }
};

// Parameters "Seconds:float,Number:int,Repeat:int": starts the timer at
// creation and again at every expiry while Repeat is not 0.
class TimerScript : public ScriptImpClass {
 public:
  void Created(GameObject* object) override {
    seconds_ = static_cast<float>(std::atof(g_commands->GetScriptParameter(this, "Seconds")));
    number_ = std::atoi(g_commands->GetScriptParameter(this, "Number"));
    repeat_ = std::atoi(g_commands->GetScriptParameter(this, "Repeat")) != 0;
    g_commands->StartTimer(object, this, seconds_, number_);
    Say("[test] TimerScript started %.2f %d at %u\n", static_cast<double>(seconds_), number_,
        Frame());
  }
  void Timer_Expired(GameObject* object, int number) override {
    Say("[test] TimerScript fired %d at %u\n", number, Frame());
    if (repeat_) g_commands->StartTimer(object, this, seconds_, number_);
  }

 private:
  float seconds_ = 0;
  int number_ = 0;
  bool repeat_ = false;
};

// Echoes its parameters; "ID:int,reason:string".
class ParamEcho : public ScriptImpClass {
 public:
  void Created(GameObject*) override {
    Say("[test] ID=<%s> reason=<%s> other=<%s>\n", g_commands->GetScriptParameter(this, "ID"),
        g_commands->GetScriptParameter(this, "reason"),
        g_commands->GetScriptParameter(this, "other"));
  }
};

// Custom 1: asks the host to remove this script; custom 2: destroys its
// object; both from inside the event.
class SelfRemover : public ScriptImpClass {
 public:
  ~SelfRemover() override { Say("[test] SelfRemover freed\n"); }
  void Custom(GameObject* object, int type, int, GameObject*) override {
    if (type == 1 && g_requestDestroy != nullptr) g_requestDestroy(this);
    if (type == 2) g_commands->DestroyObject(object);
    Say("[test] SelfRemover still running after %d\n", type);
  }
  void Destroyed(GameObject*) override { Say("[test] SelfRemover destroyed\n"); }
};

// Calls host operations from a thread of its own.
class ThreadProbe : public ScriptImpClass {
 public:
  void Created(GameObject*) override {
    std::thread([] {
      g_bhs.ConsoleOutput("[test] from another thread\n");
      (void)g_bhs.GetPlayerCount();
    }).join();
  }
};

struct Registration {
  const char* name;
  const char* parameters;
  ScriptImpClass* (*make)();
};
const Registration kScripts[] = {
    {"EventLogger", "", &Make<EventLogger>},
    {"TimerScript", "Seconds:float,Number:int,Repeat:int", &Make<TimerScript>},
    {"ParamEcho", "ID:int,reason:string", &Make<ParamEcho>},
    {"SelfRemover", "", &Make<SelfRemover>},
    {"ThreadProbe", "", &Make<ThreadProbe>},
};

// Registrants live in this library; the host reads the parameter description
// through ScriptImpClass::Registrant().
struct Registrants {
  ScriptRegistrant eventLogger{"EventLogger", "", nullptr};
  ScriptRegistrant timer{"TimerScript", "Seconds:float,Number:int,Repeat:int", nullptr};
  ScriptRegistrant echo{"ParamEcho", "ID:int,reason:string", nullptr};
  ScriptRegistrant remover{"SelfRemover", "", nullptr};
  ScriptRegistrant probe{"ThreadProbe", "", nullptr};
  const ScriptRegistrant* ByIndex(int i) const {
    const ScriptRegistrant* all[] = {&eventLogger, &timer, &echo, &remover, &probe};
    return all[i];
  }
};
Registrants g_registrants;

void OnCreated(void*, GameObject* object) {
  const char* preset = Preset(object);
  if (std::strcmp(preset, "Invisible_Object") != 0) Say("[test] object created %s\n", preset);
}

int OnVersion(int id, float version) {
  Say("[test] version %d %.2f\n", id, static_cast<double>(version));
  return id;
}

int OnPurchase(GameObject*, GameObject* buyer, int cost, int item, const char* data) {
  const wchar_t* name = g_bhs.GetObjectPlayerName(buyer);
  bool blocked = name != nullptr && std::wcsncmp(name, L"Blocked", 7) == 0;
  Say("[test] purchase check %d %d %s %s\n", cost, item, data, blocked ? "refuse" : "allow");
  return blocked ? 1 : -1;
}

void OnPurchaseDone(GameObject*, GameObject*, int cost, int item, bool failed, const char* data) {
  Say("[test] purchase done %d %d %s %s\n", cost, item, data, failed ? "failed" : "ok");
}

}  // namespace

TEST_EXPORT bool SSGM_Check_Version(void*, SsgmVersionRecord* record) {
  std::strcpy(record->Version, "2.0.2");
  record->Flag = 0;
  return true;
}

TEST_EXPORT void* SSGM_Plugin_Load(void* bhs, HostIni*, void*, void*, PluginInfoRecord* info) {
  std::strcpy(info->Name, "TestPlugin");
  std::strcpy(info->Version, "1.0");
  g_bhsModule = bhs;
  return nullptr;
}

TEST_EXPORT bool Set_Script_Commands(ScriptCommands** table) {
  if (table == nullptr || *table == nullptr) return false;
  if ((*table)->Size != kScriptCommandsSize || (*table)->Version != kScriptCommandsVersion)
    return false;
  g_commands = *table;
#define TEST_BIND(result, name, params, args) \
  g_bhs.name = reinterpret_cast<name##_fn>(dlsym(g_bhsModule, #name));
  HOSTKIT_BHS_FUNCTIONS(TEST_BIND)
#undef TEST_BIND
#define TEST_MISSING(result, name, params, args)                               \
  if (g_bhs.name == nullptr && g_bhs.ShowMessageBox != nullptr) {              \
    g_bhs.ShowMessageBox("Error getting function address from bhs.so", #name); \
  }
  HOSTKIT_BHS_FUNCTIONS(TEST_MISSING)
#undef TEST_MISSING
  auto* record =
      static_cast<ObjectCreateHookRecord*>(g_bhs.Allocate(sizeof(ObjectCreateHookRecord)));
  record->Callback = &OnCreated;
  record->Data = nullptr;
  g_bhs.AddObjectCreateHook(record);
  g_bhs.AddVersionHook(&OnVersion);
  for (const char* data : {"0", "1", "2"}) g_bhs.AddPurchaseHook(&OnPurchase, data);
  for (const char* data : {"0", "1", "2"}) g_bhs.AddPurchaseMonitorHook(&OnPurchaseDone, data);
  Say("[test] started\n");
  return true;
}

TEST_EXPORT ScriptImpClass* Create_Script(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < static_cast<int>(sizeof kScripts / sizeof kScripts[0]); ++i) {
    if (strcasecmp(kScripts[i].name, name) == 0) {
      ScriptImpClass* script = kScripts[i].make();
      if (script != nullptr) script->SetRegistrant(g_registrants.ByIndex(i));
      return script;
    }
  }
  return nullptr;
}

TEST_EXPORT void Set_Request_Destroy_Func(RequestDestroyFn fn) { g_requestDestroy = fn; }

TEST_EXPORT bool SSGM_Plugin_Unload() {
  Say("[test] unloading\n");
  g_commands = nullptr;
  g_bhs = BhsTable{};
  return true;
}

TEST_EXPORT void SSGM_Player_Join_Hook(int id, const wchar_t* name) {
  char* narrow = g_bhs.WideToNarrow(name);
  Say("[test] join %d %s\n", id, narrow);
  g_bhs.Free(narrow);
}
TEST_EXPORT void SSGM_Player_Leave_Hook(int id) { Say("[test] leave %d\n", id); }
TEST_EXPORT void SSGM_Level_Loaded_Hook() {
  Say("[test] level loaded %s\n",
      g_bhs.GetGameInfo != nullptr ? g_bhs.GetGameInfo()->MapName : "?");
}
TEST_EXPORT void SSGM_GameOver_Hook() {
  const GameInfo* info = g_bhs.GetGameInfo();
  Say("[test] game over type %d winner %d next %s\n", info->WinType, info->WinnerId, info->MapName);
}
TEST_EXPORT void SSGM_Host_Hook(int, int kind, const char* text) {
  Say("[test] host %d %s\n", kind, text);
}
TEST_EXPORT void SSGM_Chat_Hook(int id, int type, const wchar_t* text, int receiver) {
  char* narrow = g_bhs.WideToNarrow(text);
  Say("[test] chat %d %d %s %d\n", id, type, narrow, receiver);
  g_bhs.Free(narrow);
}
// Appends every console line to console_hook.txt (printing here would loop).
TEST_EXPORT void SSGM_Console_Output_Hook(const char* line) {
  if (FILE* file = std::fopen("console_hook.txt", "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}
TEST_EXPORT bool SSGM_DDE_Hook(const char*) { return true; }

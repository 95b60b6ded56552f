// A small plug-in for hostsim's own tests. It binds the host the way a real
// plug-in does (ScriptCommands table, bhs.so by name) and reports what the
// host does to it as console lines starting with "[test]".
#include <dlfcn.h>
#include <strings.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <thread>

#include "hostkit/host_ops.h"
#include "hostkit/plugin_entry.h"
#include "hostkit/scripts.h"

namespace {

// The host's command table. It is null until Set_Script_Commands accepts a table and again after
// unloading; the scripts use it without a check, since they run between the two.
ScriptCommands* g_commands = nullptr;
// Starts with all pointers null, which is how Say() and Frame() tell that the host is not bound
// yet.
BhsTable g_bhs{};
// Library handle received in SSGM_Plugin_Load and used by Set_Script_Commands for its lookups, so
// loading has to come first.
void* g_bhsModule = nullptr;
// The host's way to remove a script from inside its own event. The host sets it through an export
// of its own, so it can still be null when a script runs.
RequestDestroyFn g_requestDestroy = nullptr;

// Declared apart from its body to carry the format attribute, which lets the compiler check the
// arguments against the format.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  // Before binding and after unloading there is no console to write to, and the line is dropped.
  if (g_bhs.ConsoleOutput == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // Writes at most 511 characters and the end mark; longer lines are cut.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_bhs.ConsoleOutput(text);
}

unsigned Frame() { return g_bhs.GetGameInfo != nullptr ? g_bhs.GetGameInfo()->FrameCount : 0; }

// Lets event handlers pass on a missing killer, damager or sender without a check: null becomes
// "none".
const char* Preset(GameObject* object) {
  return object != nullptr && g_commands != nullptr ? g_commands->GetPresetName(object) : "none";
}

template <class T>
ScriptImpClass* Make() {
  // The block comes from the host's allocator and the script is built in place, so the host can
  // free it with its own allocator. If there is no memory, the caller gets null.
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
    // The frame number lets a test tell an immediate event from a delayed one.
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
    // Parameters are looked up by name in the registrant's description, so these names must match
    // the ones registered below. "0.1,4,1" gives 0.1 seconds, number 4 and repeat on.
    seconds_ = static_cast<float>(std::atof(g_commands->GetScriptParameter(this, "Seconds")));
    number_ = std::atoi(g_commands->GetScriptParameter(this, "Number"));
    repeat_ = std::atoi(g_commands->GetScriptParameter(this, "Repeat")) != 0;
    g_commands->StartTimer(object, this, seconds_, number_);
    Say("[test] TimerScript started %.2f %d at %u\n", static_cast<double>(seconds_), number_,
        Frame());
  }
  void Timer_Expired(GameObject* object, int number) override {
    Say("[test] TimerScript fired %d at %u\n", number, Frame());
    // A timer expires once, so repeating means starting it anew from its own expiry. The next
    // period counts from this frame: 0.1 seconds fired at frame 3 fires again at frame 6.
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
    // "other" is asked for although the description lacks it, to show what the host returns for an
    // unknown name.
    Say("[test] ID=<%s> reason=<%s> other=<%s>\n", g_commands->GetScriptParameter(this, "ID"),
        g_commands->GetScriptParameter(this, "reason"),
        g_commands->GetScriptParameter(this, "other"));
  }
};

// Custom 1: asks the host to remove this script; custom 2: destroys its
// object; both from inside the event.
class SelfRemover : public ScriptImpClass {
 public:
  // Printed when the memory is given back. Destroyed() prints a different line, so a test can tell
  // the removal of a script from the end of its object.
  ~SelfRemover() override { Say("[test] SelfRemover freed\n"); }
  void Custom(GameObject* object, int type, int, GameObject*) override {
    // The host has to put the removal off until Custom has returned, because the code below still
    // runs in this script.
    if (type == 1 && g_requestDestroy != nullptr) g_requestDestroy(this);
    if (type == 2) g_commands->DestroyObject(object);
    // Uses nothing but its own argument. After type 2 the object is already destroyed and must not
    // be touched here.
    Say("[test] SelfRemover still running after %d\n", type);
  }
  void Destroyed(GameObject*) override { Say("[test] SelfRemover destroyed\n"); }
};

// Calls host operations from a thread of its own.
class ThreadProbe : public ScriptImpClass {
 public:
  void Created(GameObject*) override {
    // The thread is joined before Created returns, so its console line is out by the time the
    // script is attached. The host's thread waits meanwhile, so these host calls must not depend
    // on it to go on.
    std::thread([] {
      g_bhs.ConsoleOutput("[test] from another thread\n");
      (void)g_bhs.GetPlayerCount();
    }).join();
  }
};

// ---- the chat patch, done as a plug-in does it ------------------------------

constexpr uintptr_t kChatSite = 0x4B5C13;
// The jump written at the chat site holds a signed 32-bit distance, so the page must lie in reach
// of it.
constexpr uintptr_t kTrampolines = 0x50000000;  // within 2 GiB of the server's code

// Called from the assembly below, hence the plain C name. The arguments are taken from offsets 8,
// 12, 16 and 24 of the event and passed in edi, esi, rdx and ecx; a change of the parameters needs
// the same change there. The result 0 suppresses the chat line and any other value shows it.
extern "C" int TestDispatchChat(int sender, int type, const wchar_t* text, int receiver);
extern "C" void TestChatEntry();

// The chat entry, reached by the jump patch at 0x4B5C13 (register contract
// of the server build: rbx = chat event; show = push a "Combat" text and go
// on at 0x4B5C18; suppress = the event's slot 11, then eax 0, pop rbx, ret).
asm(R"(
    .text
    .globl TestChatEntry
    .hidden TestChatEntry
    .type TestChatEntry, @function
TestChatEntry:
    movl 8(%rbx), %edi
    movl 12(%rbx), %esi
    movq 16(%rbx), %rdx
    movl 24(%rbx), %ecx
    call TestDispatchChat
    testl %eax, %eax
    jz 1f
    leaq TestCombatText(%rip), %rax
    pushq %rax
    jmpq *TestChatResume(%rip)
1:
    movq %rbx, %rdi
    movq (%rbx), %rax
    callq *88(%rax)
    xorl %eax, %eax
    popq %rbx
    ret
    .size TestChatEntry, .-TestChatEntry
    .section .rodata
TestCombatText:
    .asciz "Combat"
    .balign 8
TestChatResume:
    .quad 0x4B5C18
    .text
)");

// Lines starting with '!' are suppressed; the others are shown.
extern "C" __attribute__((visibility("hidden"))) int TestDispatchChat(int sender, int type,
                                                                      const wchar_t* text,
                                                                      int receiver) {
  // The narrow copy belongs to the caller and goes back through the host's Free().
  char* narrow = g_bhs.WideToNarrow(text);
  Say("[test] dispatch %d %d %s %d\n", sender, type, narrow, receiver);
  g_bhs.Free(narrow);
  // An empty text has its end mark in the first place, so it counts as shown.
  return text[0] == L'!' ? 0 : 1;
}

bool WriteCode(uintptr_t address, const void* bytes, size_t count) {
  // mprotect works on whole pages, so the start is rounded down and the end up. For 5 bytes at
  // 0x4B5C13 that is the page 0x4B5000 with length 0x1000; bytes across a page border would give
  // two pages.
  uintptr_t page = address & ~uintptr_t{4095};
  size_t length = ((address + count + 4095) & ~uintptr_t{4095}) - page;
  if (mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    return false;
  }
  std::memcpy(reinterpret_cast<void*>(address), bytes, count);
  // Takes the write permission away again. False can thus also mean that the bytes were written
  // but the protection could not be put back.
  return mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_EXEC) == 0;
}

// Holds the original code under the patch; 5 bytes is the length of the jump that replaces it.
unsigned char g_savedChat[5];
// Also tells whether the patch is in: null means not installed.
void* g_trampolines = nullptr;

// Custom 1 installs the patch, custom 2 restores the saved bytes.
class ChatPatcher : public ScriptImpClass {
 public:
  void Custom(GameObject*, int type, int, GameObject*) override {
    // A second install without a removal would save the jump as if it were the original code, and
    // the original bytes would be lost.
    if (type == 1 && g_trampolines == nullptr) {
      void* want = reinterpret_cast<void*>(kTrampolines);
      // The address must be exactly this one, but nothing already mapped there may be replaced. A
      // kernel that does not know the flag may return another address, so the result is compared
      // with the wish and not just with MAP_FAILED.
      void* got = mmap(want, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got != want) {
        Say("[test] no trampoline page\n");
        return;
      }
      g_trampolines = got;
      unsigned char* t = static_cast<unsigned char*>(got);
      // An indirect jump that reads its target from the 8 bytes right behind it. The instruction
      // is 6 bytes long, so the target goes to offset 6. This form reaches any address, unlike the
      // short patch at the chat site.
      const unsigned char jump[] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip+0]
      std::memcpy(t, jump, sizeof jump);
      uintptr_t target = reinterpret_cast<uintptr_t>(&TestChatEntry);
      std::memcpy(t + 6, &target, 8);
      // Has to be done before the site is overwritten below.
      std::memcpy(g_savedChat, reinterpret_cast<void*>(kChatSite), 5);
      unsigned char patch[5] = {0xE9};
      // The distance counts from the end of the 5-byte jump: 0x50000000 - 0x4B5C18 is 0x4FB4A3E8,
      // which fits into 32 bits with sign.
      int32_t displacement = static_cast<int32_t>(static_cast<int64_t>(kTrampolines) -
                                                  static_cast<int64_t>(kChatSite + 5));
      std::memcpy(patch + 1, &displacement, 4);
      // Written last, when the page already holds its jump: from here on each chat line goes
      // through it.
      Say("[test] chat patch %s\n", WriteCode(kChatSite, patch, 5) ? "installed" : "failed");
    } else if (type == 2 && g_trampolines != nullptr) {
      // The original code is put back before the page is unmapped; the other way round, a chat
      // line in between would jump into memory that is gone.
      Say("[test] chat patch %s\n", WriteCode(kChatSite, g_savedChat, 5) ? "removed" : "failed");
      munmap(g_trampolines, 4096);
      g_trampolines = nullptr;
    }
  }
};

struct Registration {
  const char* name;
  const char* parameters;
  ScriptImpClass* (*make)();
};
// Create_Script uses the position in this table as the index for Registrants::ByIndex, so both
// lists must keep the same order and the same parameter descriptions.
const Registration kScripts[] = {
    {"EventLogger", "", &Make<EventLogger>},
    {"TimerScript", "Seconds:float,Number:int,Repeat:int", &Make<TimerScript>},
    {"ParamEcho", "ID:int,reason:string", &Make<ParamEcho>},
    {"SelfRemover", "", &Make<SelfRemover>},
    {"ThreadProbe", "", &Make<ThreadProbe>},
    {"ChatPatcher", "", &Make<ChatPatcher>},
};

// Registrants live in this library; the host reads the parameter description
// through ScriptImpClass::Registrant().
struct Registrants {
  ScriptRegistrant eventLogger{"EventLogger", "", nullptr};
  ScriptRegistrant timer{"TimerScript", "Seconds:float,Number:int,Repeat:int", nullptr};
  ScriptRegistrant echo{"ParamEcho", "ID:int,reason:string", nullptr};
  ScriptRegistrant remover{"SelfRemover", "", nullptr};
  ScriptRegistrant probe{"ThreadProbe", "", nullptr};
  ScriptRegistrant patcher{"ChatPatcher", "", nullptr};
  const ScriptRegistrant* ByIndex(int i) const {
    // There is no range check: the index has to be from 0 to 5, which holds for Create_Script as
    // it counts through kScripts.
    const ScriptRegistrant* all[] = {&eventLogger, &timer, &echo, &remover, &probe, &patcher};
    return all[i];
  }
};
// Lives as long as the library, because the scripts are given pointers into it.
Registrants g_registrants;

void OnCreated(void*, GameObject* object) {
  const char* preset = Preset(object);
  // Invisible objects are left out: tests create many of them and the server marks beacons with
  // one.
  if (std::strcmp(preset, "Invisible_Object") != 0) Say("[test] object created %s\n", preset);
}

int OnVersion(int id, float version) {
  Say("[test] version %d %.2f\n", id, static_cast<double>(version));
  return id;
}

// Returns 1 to refuse the purchase and -1 to let it go on. The name is null-checked in case the
// buyer has no player, and the first 7 characters decide, so "BlockedBob" is refused.
int OnPurchase(GameObject*, GameObject* buyer, int cost, int item, const char* data) {
  const wchar_t* name = g_bhs.GetObjectPlayerName(buyer);
  bool blocked = name != nullptr && std::wcsncmp(name, L"Blocked", 7) == 0;
  Say("[test] purchase check %d %d %s %s\n", cost, item, data, blocked ? "refuse" : "allow");
  return blocked ? 1 : -1;
}

// Also told about purchases that a hook refused; these arrive with failed set.
void OnPurchaseDone(GameObject*, GameObject*, int cost, int item, bool failed, const char* data) {
  Say("[test] purchase done %d %d %s %s\n", cost, item, data, failed ? "failed" : "ok");
}

}  // namespace

HOSTKIT_EXPORT bool SSGM_Check_Version(void*, SsgmVersionRecord* record) {
  std::strcpy(record->Version, "2.0.2");
  record->Flag = 0;
  return true;
}

HOSTKIT_EXPORT void* SSGM_Plugin_Load(void* bhs, HostIni*, void*, void*, PluginInfoRecord* info) {
  std::strcpy(info->Name, "TestPlugin");
  std::strcpy(info->Version, "1.0");
  // Just keeps the handle. The functions are looked up later in Set_Script_Commands, so Say()
  // prints nothing until then.
  g_bhsModule = bhs;
  return nullptr;
}

HOSTKIT_EXPORT bool Set_Script_Commands(ScriptCommands** table) {
  if (table == nullptr || *table == nullptr) return false;
  // A table of another size or version could have its members at other places, so it is refused
  // before a single function is called through it.
  if ((*table)->Size != kScriptCommandsSize || (*table)->Version != kScriptCommandsVersion)
    return false;
  g_commands = *table;
// Expanded once for each function in the list; the function's name serves both as the member and
// as the text for dlsym. All are bound before the second pass looks for missing ones, so the
// message box can be used wherever it stands in the list.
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
  // The record is filled in completely before it is handed to the host.
  record->Callback = &OnCreated;
  record->Data = nullptr;
  g_bhs.AddObjectCreateHook(record);
  g_bhs.AddVersionHook(&OnVersion);
  // One callback registered three times. The data string comes back with each call and is printed,
  // which shows the registration that was asked.
  for (const char* data : {"0", "1", "2"}) g_bhs.AddPurchaseHook(&OnPurchase, data);
  for (const char* data : {"0", "1", "2"}) g_bhs.AddPurchaseMonitorHook(&OnPurchaseDone, data);
  // Must come after the binding above, as Say() needs ConsoleOutput.
  Say("[test] started\n");
  return true;
}

HOSTKIT_EXPORT ScriptImpClass* Create_Script(const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < static_cast<int>(sizeof kScripts / sizeof kScripts[0]); ++i) {
    // The host may pass the name in any case; a name not in the table gives null.
    if (strcasecmp(kScripts[i].name, name) == 0) {
      ScriptImpClass* script = kScripts[i].make();
      // Set after construction, so a script cannot read its parameters in its constructor; Created
      // is the first place for that.
      if (script != nullptr) script->SetRegistrant(g_registrants.ByIndex(i));
      return script;
    }
  }
  return nullptr;
}

HOSTKIT_EXPORT void Set_Request_Destroy_Func(RequestDestroyFn fn) { g_requestDestroy = fn; }

HOSTKIT_EXPORT bool SSGM_Plugin_Unload() {
  // Printed before the tables are cleared; afterwards Say() is silent, also for a script
  // destructor that runs late.
  Say("[test] unloading\n");
  g_commands = nullptr;
  g_bhs = BhsTable{};
  return true;
}

HOSTKIT_EXPORT void SSGM_Player_Join_Hook(int id, const wchar_t* name) {
  char* narrow = g_bhs.WideToNarrow(name);
  Say("[test] join %d %s\n", id, narrow);
  g_bhs.Free(narrow);
}
HOSTKIT_EXPORT void SSGM_Player_Leave_Hook(int id) { Say("[test] leave %d\n", id); }
HOSTKIT_EXPORT void SSGM_Level_Loaded_Hook() {
  Say("[test] level loaded %s\n",
      g_bhs.GetGameInfo != nullptr ? g_bhs.GetGameInfo()->MapName : "?");
}
HOSTKIT_EXPORT void SSGM_GameOver_Hook() {
  const GameInfo* info = g_bhs.GetGameInfo();
  // At this point MapName already names the map to be loaded next.
  Say("[test] game over type %d winner %d next %s\n", info->WinType, info->WinnerId, info->MapName);
}
HOSTKIT_EXPORT void SSGM_Host_Hook(int, int kind, const char* text) {
  Say("[test] host %d %s\n", kind, text);
}
HOSTKIT_EXPORT void SSGM_Chat_Hook(int id, int type, const wchar_t* text, int receiver) {
  char* narrow = g_bhs.WideToNarrow(text);
  Say("[test] chat %d %d %s %d\n", id, type, narrow, receiver);
  g_bhs.Free(narrow);
}
// Appends every console line to console_hook.txt (printing here would loop).
HOSTKIT_EXPORT void SSGM_Console_Output_Hook(const char* line) {
  // Opened and closed for each line, so the file is complete whenever a test reads it. If it
  // cannot be opened, the line is skipped.
  if (FILE* file = std::fopen("console_hook.txt", "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}
HOSTKIT_EXPORT bool SSGM_DDE_Hook(const char*) { return true; }

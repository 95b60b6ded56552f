// The code image: the server build's routines at their fixed addresses, run
// by the server's logic, patched the way the plug-in patches them (E9/E8
// with a displacement to a trampoline within 2 GiB) and restored from the
// saved bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "code_image.h"
#include "support/hostsim_fixture.h"

namespace {

using hostsim_test::HostsimFixture;
namespace image = hostsim::image;

// What a plug-in does: make the range writable, copy, give it back read+execute.
bool WriteCode(uintptr_t address, const std::vector<uint8_t>& bytes) {
  // mprotect works on whole pages, so the range is widened at both ends. Five bytes at 0x401FFE
  // give page 0x401000 and a rounded end of 0x403000, so length is 0x2000 and both touched pages
  // change.
  uintptr_t page = address & ~uintptr_t{4095};
  size_t length = ((address + bytes.size() + 4095) & ~uintptr_t{4095}) - page;
  // Execute permission stays on during the write because a caller may itself have been called from
  // the image, as SlotAlwaysOpen is. On failure nothing has been written yet.
  if (mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    return false;
  std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
  return mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_EXEC) == 0;
}

// Returns a copy, so bytes saved before a patch stay unchanged when the site is overwritten and
// can be handed back to WriteCode.
std::vector<uint8_t> ReadCode(uintptr_t address, size_t count) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + count);
}

// Appends the value with its lowest byte first, as x86-64 expects an imm64 or a stored pointer:
// 0x40000000 becomes 00 00 00 40 00 00 00 00.
void Put64(std::vector<uint8_t>& code, uint64_t value) {
  for (int i = 0; i < 8; ++i) code.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Trampolines and stubs in a page the plug-in would place within 2 GiB of the sites.
class NearPage {
 public:
  NearPage() {
    void* want = reinterpret_cast<void*>(0x40000000);
    // MAP_FIXED_NOREPLACE refuses an occupied range instead of replacing what is mapped there.
    // Kernels that don't know the flag treat the address as a hint, hence the comparison of got
    // with want. The wanted address, 1 GiB, is within a signed 32-bit displacement of an image at
    // 0x400000 to 0x4C2000.
    void* got = mmap(want, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    base_ = got == want ? static_cast<uint8_t*>(got) : nullptr;
  }
  ~NearPage() {
    if (base_ != nullptr) munmap(base_, 4096);
  }
  bool Ok() const { return base_ != nullptr; }
  // Places code; returns its address.
  uintptr_t Place(const std::vector<uint8_t>& code) {
    // Needs Ok() to be true, and all the code placed in one test has to fit in the page's 4096
    // bytes together.
    uintptr_t at = reinterpret_cast<uintptr_t>(base_) + used_;
    std::memcpy(base_ + used_, code.data(), code.size());
    // Rounds up so that the next piece starts on a 16-byte boundary: a 14-byte trampoline uses 16
    // bytes, the 65-byte chat stub 80.
    used_ += (code.size() + 15) & ~size_t{15};
    return at;
  }
  // jmp [rip+0] followed by the target's absolute address.
  uintptr_t Trampoline(const void* target) {
    // The six-byte jump reads its 64-bit target from the bytes right behind it, so it reaches
    // functions of the test binary at whatever distance. It changes no register and pushes
    // nothing, so the target sees the arguments and return address of the original call.
    std::vector<uint8_t> code = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
    Put64(code, reinterpret_cast<uintptr_t>(target));
    return Place(code);
  }

 private:
  uint8_t* base_ = nullptr;
  size_t used_ = 0;
};

// An E9 (jump) or E8 (call) patch at `site` to `target`.
std::vector<uint8_t> Patch(uint8_t opcode, uintptr_t site, uintptr_t target) {
  // The processor counts from the end of the five-byte instruction, hence site + 5. From 0x401000
  // to 0x40000000 the displacement is 0x3FBFEFFB, so a jump is encoded as E9 FB EF BF 3F. The
  // difference has to fit in 32 signed bits, which is what NearPage's address is for.
  int32_t displacement =
      static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(site + 5));
  std::vector<uint8_t> bytes = {opcode};
  for (int i = 0; i < 4; ++i)
    bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(displacement) >> (8 * i)));
  return bytes;
}

// Stands in for image routines that answer 1. It is reached by a jump, so its return goes straight
// to the routine's caller with 0 as the answer.
int AnswerZero() { return 0; }

// Image code reaches the replacements as plain functions with no object to hold results, so they
// record into globals, which SetUp clears.
std::wstring g_slotName;
// Replaces the routine called at kSlotCallSite. The decision goes back through memory at
// kSlotDecision and not as a return value, so the write has to be done before this returns.
void SlotAlwaysOpen(const wchar_t* name) {
  g_slotName = name;
  // Zero is the decision that admits the player, as the slot test shows with a server that is
  // already full.
  int32_t decision = 0;
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &decision, 4);
  WriteCode(image::kSlotDecision, bytes);
}

// Each call appends its name and a semicolon, so a repeated or unexpected call changes the string:
// one call for Alice gives "Alice;".
std::string g_started;
int OnStart(const char* name) {
  g_started += std::string(name) + ";";
  return 0;
}

// One call of Dispatch. The text is copied into a wstring, so it can be checked after the server
// has finished with the original line.
struct SeenChat {
  int sender, type, receiver;
  std::wstring text;
};
std::vector<SeenChat> g_chat;
// Lines starting with '!' are suppressed.
int Dispatch(int sender, int type, const wchar_t* text, int receiver) {
  // Recorded before the decision, so suppressed lines are counted in g_chat too.
  g_chat.push_back({sender, type, receiver, text});
  // The stub tests this result: 0 takes its suppress branch, 1 resumes the image's chat code. An
  // empty text has the terminator as its first character and is shown.
  return text[0] == L'!' ? 0 : 1;
}
// The stub pushes this text's address in place of the one pushed by the instruction the patch
// overwrites. Static storage keeps the address valid while the stub is in use.
const char g_combat[] = "Combat";

// The chat entry, following the site's register contract (code_image.h).
std::vector<uint8_t> ChatEntryStub() {
  // At the site rbx points to the chat record. Its fields are loaded into edi, esi, rdx and ecx,
  // the first four integer arguments of the System V calling convention, in the order of
  // Dispatch's parameters. rbx is callee-saved, so it still holds the record after the call.
  std::vector<uint8_t> c = {0x8B, 0x7B, 0x08,        // mov edi, [rbx+8]    sender
                            0x8B, 0x73, 0x0C,        // mov esi, [rbx+12]   type
                            0x48, 0x8B, 0x53, 0x10,  // mov rdx, [rbx+16]   text
                            0x8B, 0x4B, 0x18,        // mov ecx, [rbx+24]   receiver
                            0x48, 0xB8};             // mov rax, Dispatch
  Put64(c, reinterpret_cast<uintptr_t>(&Dispatch));
  // The jz distance 0x17 is the 23 bytes of the show path: 10 for mov rax, 1 for push, 10 for the
  // second mov rax and 2 for jmp rax. Changing an instruction on that path means changing this
  // byte as well.
  c.insert(c.end(), {0xFF, 0xD0,    // call rax
                     0x85, 0xC0,    // test eax, eax
                     0x74, 0x17,    // jz suppress
                     0x48, 0xB8});  // mov rax, "Combat"
  Put64(c, reinterpret_cast<uintptr_t>(g_combat));
  // The five-byte jump overwrote the site's own push, so the stub has to push a text address
  // before resuming; otherwise the stack would be 8 bytes off. After that rax is free to carry the
  // resume address.
  c.insert(c.end(), {0x50,          // push rax
                     0x48, 0xB8});  // mov rax, resume
  Put64(c, image::kChatResume);
  // Suppressing never returns to the image's chat code. It makes the virtual call through slot 11
  // (88 / 8) with the record as its argument, then leaves the routine with 0, popping the rbx
  // saved at its entry.
  c.insert(c.end(), {0xFF, 0xE0,        // jmp rax
                                        // suppress:
                     0x48, 0x89, 0xDF,  // mov rdi, rbx
                     0x48, 0x8B, 0x03,  // mov rax, [rbx]
                     0xFF, 0x50, 0x58,  // call [rax+88]   slot 11
                     0x31, 0xC0,        // xor eax, eax
                     0x5B,              // pop rbx
                     0xC3});            // ret
  return c;
}

class HostsimCodeImage : public HostsimFixture {
 protected:
  // The globals outlive a test when several run in one process, so each test starts with them
  // empty.
  void SetUp() override {
    HostsimFixture::SetUp();
    g_slotName.clear();
    g_started.clear();
    g_chat.clear();
  }
  // Writes the settings before the server starts, so that start-up can read them. The function has
  // to return void because the ASSERT macros leave it with a plain return.
  void Start(const std::string& settings = "") {
    if (!settings.empty()) WriteFile("hostsim.ini", settings);
    StartServer({}, BinPath("hostsim_testplugin.so"));
    ASSERT_TRUE(Srv().Code().Mapped());
    ASSERT_TRUE(near_.Ok());
  }
  NearPage near_;
};

TEST_F(HostsimCodeImage, TheImageHoldsTheRoutinesAtTheBuildsAddresses) {
  Start();
  // Expected machine code at each address. B8 01 00 00 00 C3 is "mov eax, 1; ret", a query that
  // answers yes. 0F 8C and 75 are conditional jumps over five bytes, and E8 D6 00 00 00 calls the
  // address 219 bytes after the site (5 + 0xD6).
  struct Case {
    uintptr_t address;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {image::kChatSite, {0x68, 0x00, 0x10, 0x4C, 0x00}},
      {image::kGameRunning, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}},
      {image::kGameplayAllowed, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}},
      {image::kPendingSiteA, {0x0F, 0x8C, 0x05, 0x00, 0x00, 0x00}},
      {image::kPendingSiteB, {0x75, 0x05}},
      {image::kSlotCallSite, {0xE8, 0xD6, 0x00, 0x00, 0x00}},
      {image::kStartButton, {0x53, 0x48, 0xB8}},
      {image::kCombatText, {'C', 'o', 'm', 'b', 'a', 't', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.address));
    EXPECT_EQ(ReadCode(c.address, c.bytes.size()), c.bytes);
  }
  // Real memory, read and execute only, as the process's map shows it.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool found = false;
  while (std::getline(maps, line)) {
    // rfind with position 0 tests only the start of the line. The whole range has to be one
    // private mapping of 0xC2000 bytes without write permission.
    if (line.rfind("00400000-004c2000 r-xp", 0) == 0) found = true;
  }
  EXPECT_TRUE(found);
}

// The baseline for the patch tests below: the player limit holds, a line starting with '!' is
// ordinary chat, and two seconds of waiting move the level clock to 2.
TEST_F(HostsimCodeImage, WithoutPatchesTheServerBehavesNormally) {
  Start();
  Run({"sim maxplayers 2", "sim join Alice 1.1.1.1 1", "sim join Bob 1.1.1.2 0",
       "sim say Alice !hello"});
  EXPECT_FALSE(Srv().ExecuteLine("sim join Carol"));  // full by the player limit
  EXPECT_TRUE(ConsoleHas("Player Alice is connecting"));
  EXPECT_TRUE(SeenHas("Bob", "[public] Alice: !hello"));
  EXPECT_TRUE(Srv().GameRunningNow());
  Wait(2);
  EXPECT_EQ(Srv().GetGameInfo()->TimeValue, 2u);
}

TEST_F(HostsimCodeImage, AJumpPatchOnTheGameRunningQueryRedirectsItAndTheSavedBytesRestoreIt) {
  Start();
  Run({"sim join Alice"});
  // Five bytes are enough, since that is the length of a Patch; the routine's sixth byte, its ret,
  // is never touched.
  std::vector<uint8_t> saved = ReadCode(image::kGameRunning, 5);
  ASSERT_TRUE(WriteCode(
      image::kGameRunning,
      Patch(0xE9, image::kGameRunning, near_.Trampoline(reinterpret_cast<void*>(&AnswerZero)))));
  EXPECT_FALSE(Srv().GameRunningNow());
  unsigned before = Srv().GetGameInfo()->TimeValue;
  Wait(3);
  EXPECT_EQ(Srv().GetGameInfo()->TimeValue, before);  // the level clock stood still
  ASSERT_TRUE(WriteCode(image::kGameRunning, saved));
  EXPECT_TRUE(Srv().GameRunningNow());
  Wait(3);
  // The clock goes on from where it stopped; the three seconds spent under the patch are not made
  // up.
  EXPECT_EQ(Srv().GetGameInfo()->TimeValue, before + 3);
}

TEST_F(HostsimCodeImage, TheStopSitesStopTheGameUntilRestored) {
  Start();
  // The credits matter for the purchase below: with money in hand, the refusal can only be blamed
  // on the stopped game.
  Run({"sim join Gdi 1.1.1.1 1", "sim join Nod 1.1.1.2 0", "sim credits Gdi 1000"});
  std::vector<uint8_t> savedA = ReadCode(image::kPendingSiteA, 6);
  std::vector<uint8_t> savedB = ReadCode(image::kGameplayAllowed, 5);
  // Six NOPs cover the whole six-byte conditional jump, so execution always falls through to the
  // code behind it.
  ASSERT_TRUE(WriteCode(image::kPendingSiteA, std::vector<uint8_t>(6, 0x90)));
  ASSERT_TRUE(WriteCode(image::kGameplayAllowed,
                        Patch(0xE9, image::kGameplayAllowed,
                              near_.Trampoline(reinterpret_cast<void*>(&AnswerZero)))));
  EXPECT_FALSE(Srv().ExecuteLine("sim kill Gdi Nod"));
  EXPECT_EQ(Srv().PlayerByName(L"Nod")->Deaths, 0);
  EXPECT_FALSE(Srv().Buy(PlayerId("Gdi"), "CnC_GDI_Humm-vee"));
  EXPECT_TRUE(SeenHas("Gdi", "the game is not in progress"));
  ASSERT_TRUE(WriteCode(image::kPendingSiteA, savedA));
  ASSERT_TRUE(WriteCode(image::kGameplayAllowed, savedB));
  Run({"sim kill Gdi Nod"});
  EXPECT_EQ(Srv().PlayerByName(L"Nod")->Deaths, 1);
}

TEST_F(HostsimCodeImage, TheNoPendingPatchLetsTheGameStartWithTooFewPlayers) {
  Start("[Server]\nMinPlayers=2\n");
  Run({"sim join Gdi 1.1.1.1 1"});
  EXPECT_TRUE(Srv().GameplayPendingNow());
  EXPECT_FALSE(Srv().ExecuteLine("sim kill Gdi Gdi"));
  Wait(2);
  EXPECT_EQ(Srv().GetGameInfo()->TimeValue, 0u);
  // Either site alone already ends the waiting; the plug-in writes both.
  struct Case {
    uintptr_t address;
    // At site A the four bytes join the two zeros left in place to form 90 BA 01 00 00 00, "nop;
    // mov edx, 1", as long as the old jump. At site B, EB turns the conditional jump into an
    // unconditional one and keeps the distance byte 05.
    std::vector<uint8_t> bytes;
  } cases[] = {{image::kPendingSiteA, {0x90, 0xBA, 0x01, 0x00}}, {image::kPendingSiteB, {0xEB}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.address));
    std::vector<uint8_t> saved = ReadCode(c.address, c.bytes.size());
    ASSERT_TRUE(WriteCode(c.address, c.bytes));
    EXPECT_FALSE(Srv().GameplayPendingNow());
    // Asks the image routine directly as well, so the answer is seen to come from the patched
    // code.
    EXPECT_EQ(Srv().Code().GameplayPending(0, 2), 0);
    // Restored before the next case, so that each site is tested alone.
    ASSERT_TRUE(WriteCode(c.address, saved));
    EXPECT_TRUE(Srv().GameplayPendingNow());
  }
  Run({"sim join Nod 1.1.1.2 0"});  // enough players without any patch
  EXPECT_FALSE(Srv().GameplayPendingNow());
  Wait(1);
  EXPECT_EQ(Srv().GetGameInfo()->TimeValue, 1u);
}

TEST_F(HostsimCodeImage, ACallPatchOnTheSlotRequestDecidesWhoGetsIn) {
  Start();
  Run({"sim maxplayers 1", "sim join Alice"});
  // Refused while unpatched, so the later success of the same command is due to the patch.
  EXPECT_FALSE(Srv().ExecuteLine("sim join Reserved"));
  std::vector<uint8_t> saved = ReadCode(image::kSlotCallSite, 5);
  // The site already holds a five-byte call, and another call replaces it. SlotAlwaysOpen, reached
  // through the trampoline, therefore returns to the instruction behind the site.
  ASSERT_TRUE(WriteCode(image::kSlotCallSite,
                        Patch(0xE8, image::kSlotCallSite,
                              near_.Trampoline(reinterpret_cast<void*>(&SlotAlwaysOpen)))));
  Run({"sim join Reserved"});
  EXPECT_EQ(g_slotName, L"Reserved");
  EXPECT_GT(PlayerId("Reserved"), 0);
  ASSERT_TRUE(WriteCode(image::kSlotCallSite, saved));
  // The 0 written at kSlotDecision for the earlier join does not let this player in once the
  // original call is back.
  EXPECT_FALSE(Srv().ExecuteLine("sim join Third"));
}

TEST_F(HostsimCodeImage, AJumpPatchOnTheChatSiteCanShowOrSuppressLines) {
  Start();
  Run({"sim join Alice 1.1.1.1 1", "sim join Bob 1.1.1.2 0"});
  std::vector<uint8_t> saved = ReadCode(image::kChatSite, 5);
  uintptr_t stub = near_.Place(ChatEntryStub());
  // The stub lies in the near page itself, so the jump can go to it directly without a trampoline.
  ASSERT_TRUE(WriteCode(image::kChatSite, Patch(0xE9, image::kChatSite, stub)));
  // One line of each kind: public is type 0, team 1 and private 2. Only the private line names a
  // receiver; the public one carries -1.
  Run({"sim say Alice hello", "sim pm Bob Alice !secret", "sim teamsay Bob !order"});
  ASSERT_EQ(g_chat.size(), 3u);
  EXPECT_EQ(g_chat[0].sender, PlayerId("Alice"));
  EXPECT_EQ(g_chat[0].type, 0);
  EXPECT_EQ(g_chat[0].text, L"hello");
  EXPECT_EQ(g_chat[0].receiver, -1);
  EXPECT_EQ(g_chat[1].type, 2);
  EXPECT_EQ(g_chat[1].receiver, PlayerId("Alice"));
  EXPECT_EQ(g_chat[2].type, 1);
  EXPECT_TRUE(SeenHas("Bob", "[public] Alice: hello"));
  EXPECT_FALSE(SeenHas("Alice", "!secret"));
  EXPECT_FALSE(SeenHas("Bob", "!order"));
  EXPECT_FALSE(ConsoleHas("[test] chat 2 2 !secret"));  // a suppressed line reaches no hook
  EXPECT_FALSE(ConsoleHas("[hostsim] chat"));           // the contract was kept both ways
  ASSERT_TRUE(WriteCode(image::kChatSite, saved));
  Run({"sim teamsay Bob !order"});
  // Still three records: the restored site no longer passes through the stub, and the '!' line is
  // shown.
  EXPECT_EQ(g_chat.size(), 3u);
  EXPECT_TRUE(SeenHas("Bob", "[team] Bob: !order"));
}

TEST_F(HostsimCodeImage, APluginsAssemblyChatEntryShowsAndSuppressesLines) {
  Start();
  Run({"sim join Alice 1.1.1.1 1", "sim join Bob 1.1.1.2 0", "sim create Invisible_Object"});
  // The object just created is the last in the list, so "sim create" has to be the final command
  // above.
  GameObject* holder = Srv().Objects().back();
  Srv().AttachScript(holder, "ChatPatcher", "");
  // The script takes event 1 as the order to install its patch and event 2, sent further down, to
  // remove it.
  Srv().SendCustomEvent(nullptr, holder, 1, 0, 0);
  ASSERT_TRUE(ConsoleHas("[test] chat patch installed"));
  Run({"sim say Alice !kick Bob", "sim pm Alice Bob hello there"});
  // The fields are sender, type, text and receiver: Alice is player 1, and the public line has
  // receiver -1. The private line after it has type 2 and receiver 2, Bob.
  EXPECT_TRUE(ConsoleHas("[test] dispatch 1 0 !kick Bob -1"));
  EXPECT_TRUE(ConsoleHas("[test] dispatch 1 2 hello there 2"));
  EXPECT_FALSE(SeenHas("Bob", "!kick"));
  EXPECT_TRUE(SeenHas("Bob", "[private] Alice: hello there"));
  EXPECT_FALSE(ConsoleHas("[hostsim] chat"));
  Srv().SendCustomEvent(nullptr, holder, 2, 0, 0);
  ASSERT_TRUE(ConsoleHas("[test] chat patch removed"));
  Run({"sim say Alice !kick Bob"});
  EXPECT_TRUE(SeenHas("Bob", "[public] Alice: !kick Bob"));
  // Two calls from the patched phase and none for the line said after removal.
  EXPECT_EQ(ConsoleCount("[test] dispatch"), 2u);
}

TEST_F(HostsimCodeImage, AJumpPatchOnTheStartButtonReplacesItsNormalWork) {
  Start();
  std::vector<uint8_t> saved = ReadCode(image::kStartButton, 5);
  // The jump overwrites the routine's first instruction and part of its second, so the remainder
  // can't be run. OnStart takes over completely and returns to the routine's caller, which is why
  // the connecting message is missing.
  ASSERT_TRUE(WriteCode(
      image::kStartButton,
      Patch(0xE9, image::kStartButton, near_.Trampoline(reinterpret_cast<void*>(&OnStart)))));
  Run({"sim join Alice"});
  EXPECT_EQ(g_started, "Alice;");
  EXPECT_FALSE(ConsoleHas("Player Alice is connecting"));
  ASSERT_TRUE(WriteCode(image::kStartButton, saved));
  Run({"sim join Bob"});
  EXPECT_EQ(g_started, "Alice;");
  EXPECT_TRUE(ConsoleHas("Player Bob is connecting"));
}

}  // namespace

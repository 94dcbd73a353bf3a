// Start-up, shut-down, About and the dispatcher's quiet commands, on the real built library.
#include <climits>
#include <cstring>
#include <vector>

#include "controls/global_block.h"
#include "entry/version.h"
#include "tests/support/plugin_fixture.h"

using kvhost::Service;

namespace {

// Sums the counters of all services, so a single difference reveals a call to any of them without
// naming it.
int64_t AllCalls(const kvhost::Host& h) {
  int64_t n = 0;
  for (int32_t s = 0; s < kvhost::ServiceCount; ++s) n += h.Calls(static_cast<Service>(s));
  return n;
}

}  // namespace

TEST_F(PluginTest, StartupAddsExactlyTheGlobalFlagsAndVersion) {
  // Neither bit overlaps 0x1200, so the result 0x80001201 shows that start-up adds its flags
  // instead of assigning them.
  host.Output().flags = 0x80000001u;
  // The version, by contrast, must be replaced: merging it with the old 7 would give 0x88607.
  host.Output().version = 7;
  ASSERT_EQ(host.Call(kv::CmdStartup), kv::ErrNone);
  EXPECT_EQ(host.Output().flags, 0x80000001u | 0x1200u);
  EXPECT_EQ(host.Output().version, 0x88600u);
  ASSERT_NE(host.Output().globalData, nullptr);
  EXPECT_EQ(host.Input().globalData, host.Output().globalData);
  // globalData is a handle, a pointer to the block's address, so one dereference gives the block.
  auto* block = static_cast<vizorel::GlobalBlock*>(*host.Output().globalData);
  ASSERT_NE(block->stringTable, nullptr);
  EXPECT_NE(host.Strings().Find(block->stringTable), nullptr);
  // The global block is the one handle that may remain after start-up.
  EXPECT_EQ(host.LiveHandles(), 1);
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
}

TEST_F(PluginTest, StartupReportsAFailedStringTableAndReturnsItsResult) {
  host.Output().flags = 0x4u;
  // Makes the first OpenStringTable call fail with 7, a number that must come back unchanged as
  // the command's result.
  host.FailAt(Service::OpenStringTable, 1, 7);
  EXPECT_EQ(host.Call(kv::CmdStartup), 7);
  EXPECT_EQ(host.Output().flags, 0x4u | kv::OutFlagShowMessage);
  EXPECT_STREQ(host.Output().message, "Vizorel could not be initialized.");
  EXPECT_EQ(host.Output().version, 0u);
  EXPECT_EQ(host.Output().globalData, nullptr);
  EXPECT_EQ(host.Input().globalData, nullptr);
  // The table is opened before the block is allocated, so a failure there must end start-up with
  // no memory requested.
  EXPECT_EQ(host.Calls(Service::AllocHandle), 0);
  EXPECT_EQ(host.Calls(Service::CloseStringTable), 0);  // the host left the variable null
}

// Here the second step fails after the first has succeeded, so start-up has to undo its own work:
// the table it opened is closed again, and neither the global flags nor a block handle is left in
// the output.
TEST_F(PluginTest, StartupWithoutMemoryClosesTheTableAndReturnsOutOfMemory) {
  host.FailAt(Service::AllocHandle, 1);
  EXPECT_EQ(host.Call(kv::CmdStartup), kv::ErrOutOfMemory);
  EXPECT_EQ(host.Calls(Service::CloseStringTable), 1);
  EXPECT_EQ(host.Strings().OpenCount(), 0);
  EXPECT_TRUE(host.Output().flags & kv::OutFlagShowMessage);
  EXPECT_EQ(host.Output().flags & vizorel::EffectGlobalFlags, 0u);
  EXPECT_STREQ(host.Output().message, "Vizorel could not be initialized.");
  EXPECT_EQ(host.Output().globalData, nullptr);
}

TEST_F(PluginTest, ShutdownZeroesTheBlockBeforeFreeingIt) {
  ASSERT_EQ(host.Call(kv::CmdStartup), kv::ErrNone);
  std::vector<std::string> order;
  // A non-null start value, so the null expected below can come only from the block as seen by the
  // observer.
  void* tableAtFree = reinterpret_cast<void*>(1);
  // Installed after start-up, so the recorded order holds the shut-down calls alone. At FreeHandle
  // the subject is the handle, through which the block is read before its memory goes.
  host.Observe([&](Service s, const void* subject) {
    order.push_back(kvhost::ServiceName(s));
    if (s == Service::FreeHandle) {
      auto handle = static_cast<kv::HostHandle>(const_cast<void*>(subject));
      tableAtFree = static_cast<vizorel::GlobalBlock*>(*handle)->stringTable;
    }
  });
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
  // The table must be closed first because its address is kept in the block; once that is freed or
  // zeroed, the address is lost.
  EXPECT_EQ(order, (std::vector<std::string>{"CloseStringTable", "FreeHandle"}));
  EXPECT_EQ(tableAtFree, nullptr);
  EXPECT_EQ(host.Output().globalData, nullptr);
  EXPECT_EQ(host.Input().globalData, nullptr);
  EXPECT_EQ(host.LiveHandles(), 0);
  EXPECT_EQ(host.Strings().OpenCount(), 0);
}

// Commands that read the GlobalBlock find none before start-up and after shut-down.
TEST_F(PluginTest, CommandsWithoutABlockDoNothing) {
  // Both rounds use the same host; the second runs a full start-up and shut-down first, so a
  // handle left behind would show.
  for (const bool afterShutdown : {false, true}) {
    SCOPED_TRACE(afterShutdown ? "after shut-down" : "before start-up");
    if (afterShutdown) {
      ASSERT_EQ(host.Startup(), kv::ErrNone);
      ASSERT_EQ(host.Shutdown(), kv::ErrNone);
    }
    // Shut-down is in the list too: without a block it must not free anything, so repeating it
    // does no harm.
    for (int32_t command : {kv::CmdAbout, kv::CmdDefineParams, kv::CmdParamChanged,
                            kv::CmdRefreshControls, kv::CmdShutdown}) {
      SCOPED_TRACE(command);
      std::strcpy(host.Output().message, "untouched");
      // Counters run on across commands and rounds, and the second round has already freed a
      // block, so the test compares before and after instead of expecting zero.
      const int64_t addParams = host.Calls(Service::AddParam);
      const int64_t frees = host.Calls(Service::FreeHandle);
      EXPECT_EQ(host.Call(command), kv::ErrNone);
      EXPECT_STREQ(host.Output().message, "untouched");
      EXPECT_EQ(host.Calls(Service::AddParam), addParams);
      EXPECT_EQ(host.Calls(Service::FreeHandle), frees);
    }
  }
}

TEST_F(PluginTest, UnansweredCommandsChangeNothing) {
  ASSERT_EQ(host.Startup(), kv::ErrNone);
  // An extra bit beside those set at start-up, so a command that rewrote the flags from scratch
  // would be noticed.
  host.Output().flags |= 0x40000000u;
  for (int32_t command : {2, 5, 6, 7, 8, 9, 12, 15, 16, 100, -1, -11, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(command);
    // Full copies of both structures; comparing their bytes catches a change in any field without
    // listing the fields.
    const kv::HostInput in = host.Input();
    const kv::HostOutput out = host.Output();
    const int64_t calls = AllCalls(host);
    EXPECT_EQ(host.Call(command), kv::ErrNone);
    EXPECT_EQ(std::memcmp(&in, &host.Input(), sizeof in), 0);
    EXPECT_EQ(std::memcmp(&out, &host.Output(), sizeof out), 0);
    EXPECT_EQ(AllCalls(host), calls);
  }
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
}

TEST_F(PluginTest, AboutShowsTheVersionAndSetsNoFlag) {
  ASSERT_EQ(host.Call(kv::CmdStartup), kv::ErrNone);
  // Saved after start-up, since the global flags are already set by then and About must leave them
  // exactly so.
  const uint32_t flags = host.Output().flags;
  std::string text;
  EXPECT_EQ(host.About(&text), kv::ErrNone);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the text
  // after the line break is left open.
  EXPECT_EQ(text.rfind("Vizorel 1.1#{cr}", 0), 0u) << text;
  // A remaining "%" would mean that a directive was shown instead of being filled in.
  EXPECT_EQ(text.find('%'), std::string::npos) << text;
  EXPECT_LT(text.size(), 200u);
  EXPECT_EQ(host.Output().flags, flags);
  EXPECT_EQ(host.Shutdown(), kv::ErrNone);
}

TEST_F(PluginTest, AboutUsesTheTranslationAndStaysInsideTheMessage) {
  struct Case {
    std::string translation, expected;
  };
  // Longer than the message field, so the expected text is its first HostMessageCapacity - 1
  // characters, leaving room for the terminator.
  const std::string longText(400, 'x');
  const Case cases[] = {
      {"Loupe %ld.%ld - 100%% sicher", "Loupe 1.1 - 100% sicher"},
      {longText + "%ld", longText.substr(0, kv::HostMessageCapacity - 1)},
      // Directives that would read arguments never passed: shown as they stand.
      {"Loupe %s %ld", "Loupe %s %ld"},
      {"%ld.%ld.%ld", "%ld.%ld.%ld"},
      {"50% %n", "50% %n"},
  };
  // In the first case the two "%ld" become 1 and 1 and "%%" becomes a single "%". With three "%ld"
  // there is no third number to print, so the whole text is expected unformatted.
  for (const Case& c : cases) {
    // A new host for each case, with the translation in place before start-up opens the string
    // table.
    kvhost::Host h(1);
    ASSERT_EQ(h.Load(PluginPath()), "");
    h.Strings().SetTranslation("0", c.translation);
    ASSERT_EQ(h.Startup(), kv::ErrNone);
    std::string text;
    EXPECT_EQ(h.About(&text), kv::ErrNone);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(h.Shutdown(), kv::ErrNone);
    EXPECT_TRUE(h.Faults().empty());
  }
}

// The send queue's feed rules: a feed that falls behind is joined into fewer
// lines and loses what is too old, while replies and alerts keep every line.
#include "irc/send_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace brox {
namespace {

// Each test gets a queue of its own, created in SetUp and destroyed in TearDown. The tests push
// lines of chosen kinds and compare the text, order and counters that come out.
class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { queue_.Create(65536); }
  void TearDown() override { queue_.Destroy(); }

  void Push(const std::string& line, LineKind kind) {
    // ASSERT_TRUE may only be used in a void function, and here it leaves Push alone: the test
    // goes on after a failed push.
    ASSERT_TRUE(queue_.Push(line.data(), line.size(), kind));
  }
  // The paced take: one line at a time, as the link thread does.
  std::vector<std::string> TakeAll() {
    std::vector<std::string> lines;
    char out[4096];
    // The bound keeps a queue that never runs dry from hanging the test.
    for (int i = 0; i < 100; ++i) {
      size_t got = queue_.Take(out, sizeof out, 1, false);
      if (got == 0) break;
      lines.emplace_back(out, got);
    }
    return lines;
  }

  SendQueue queue_;
};

TEST_F(SendQueueTest, FeedLinesToTheSameChannelsAreJoinedWithinTheLineLimit) {
  // The first rule is an age in milliseconds, the second the longest joined line. The fifth line
  // would make 39 + 27 = 66, over 60, so it starts a line of its own. "seven" does not join it
  // either, because "six" for other channels lies between them and the order must hold.
  queue_.SetFeedRules(0, 60);
  Push("PRIVMSG #a,#b :one", LineKind::Feed);                       // 18
  Push("PRIVMSG #a,#b :two", LineKind::Feed);                       // +6
  Push("PRIVMSG #a,#b :three", LineKind::Feed);                     // +8
  Push("PRIVMSG #a,#b :four", LineKind::Feed);                      // +7: 39
  Push("PRIVMSG #a,#b :a longer fifth line here", LineKind::Feed);  // +27: over 60
  Push("PRIVMSG #a :six", LineKind::Feed);                          // other channels
  Push("PRIVMSG #a,#b :seven", LineKind::Feed);
  Push("PRIVMSG #a :answer", LineKind::Reply);
  Push("PRIVMSG #a :answer two", LineKind::Reply);
  Push("PRIVMSG #a :kill", LineKind::Report);
  Push("PRIVMSG #a :kill two", LineKind::Report);
  std::vector<std::string> expected = {
      "PRIVMSG #a :answer\n",  // replies first, and never joined
      "PRIVMSG #a :answer two\n",
      "PRIVMSG #a,#b :one | two | three | four\n",
      "PRIVMSG #a,#b :a longer fifth line here\n",
      "PRIVMSG #a :six\n",
      "PRIVMSG #a,#b :seven\n",
      "PRIVMSG #a :kill | kill two\n",
  };
  EXPECT_EQ(TakeAll(), expected);
  size_t joined[kLineKinds] = {}, aged[kLineKinds] = {};
  queue_.TakeFeedCounts(joined, aged);
  EXPECT_EQ(joined[static_cast<int>(LineKind::Feed)], 3u);
  EXPECT_EQ(joined[static_cast<int>(LineKind::Report)], 1u);
  EXPECT_EQ(aged[static_cast<int>(LineKind::Feed)], 0u);
}

TEST_F(SendQueueTest, OldFeedLinesAreLeftOutAndSaidButAlertsAndRepliesAlwaysGo) {
  queue_.SetFeedRules(1000, 0);
  for (int i = 0; i < 3; ++i) Push("PRIVMSG #a,#b :joined " + std::to_string(i), LineKind::Feed);
  Push("PRIVMSG #a :chat", LineKind::Feed);
  Push("PRIVMSG #a :killed", LineKind::Report);
  Push("PRIVMSG #a,#b :GDI won the game", LineKind::Alert);
  Push("PRIVMSG #a :reply", LineKind::Reply);
  // Read after the last push, so once more than 1100 ms have passed every line above is past the
  // 1000 ms limit, while "fresh" is pushed after the wait and stays.
  const int64_t pushed = NowMs();
  while (NowMs() - pushed <= 1100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Push("PRIVMSG #a,#b :fresh", LineKind::Feed);
  // The kinds leave in the order reply, alert, feed, report. Each notice takes the place of the
  // old lines for its own channel list, so the three for "#a,#b" and the one for "#a" are counted
  // apart.
  std::vector<std::string> expected = {
      "PRIVMSG #a :reply\n",
      "PRIVMSG #a,#b :GDI won the game\n",
      "PRIVMSG #a,#b :[3 feed lines older than 1 s left out]\n",
      "PRIVMSG #a :[1 feed line older than 1 s left out]\n",
      "PRIVMSG #a,#b :fresh\n",
      "PRIVMSG #a :[1 report line older than 1 s left out]\n",
  };
  EXPECT_EQ(TakeAll(), expected);
  size_t aged[kLineKinds] = {};
  // A caller that wants only one of the two counts passes null for the other.
  queue_.TakeFeedCounts(nullptr, aged);
  EXPECT_EQ(aged[static_cast<int>(LineKind::Feed)], 4u);
  EXPECT_EQ(aged[static_cast<int>(LineKind::Report)], 1u);
}

// Unpaced takes and the take of everything at a lost link give the lines
// back as they were queued, without the time they carry.
TEST_F(SendQueueTest, LinesComeBackWholeFromEveryKindOfTake) {
  // Both limits are far out of reach here. "one" and "two" go to the same channel but still come
  // back as two lines, since a feed line and a report line are different kinds.
  queue_.SetFeedRules(60000, 400);
  Push("PRIVMSG #a :one", LineKind::Feed);
  Push("PRIVMSG #a :two", LineKind::Report);
  Push("PRIVMSG #a :three", LineKind::Reply);
  char out[4096];
  size_t got = queue_.Take(out, sizeof out, SIZE_MAX, false);
  EXPECT_EQ(std::string(out, got), "PRIVMSG #a :three\nPRIVMSG #a :one\nPRIVMSG #a :two\n");
  Push("PRIVMSG #a :four", LineKind::Feed);
  Push("PRIVMSG #a :five", LineKind::Alert);
  got = queue_.TakeAll(out, sizeof out);
  EXPECT_EQ(std::string(out, got), "PRIVMSG #a :five\nPRIVMSG #a :four\n");
  EXPECT_TRUE(queue_.Empty());
}

}  // namespace
}  // namespace brox

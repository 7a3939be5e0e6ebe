// The unacknowledged messages' order rules, on schedules of sends, acknowledgement time-outs and
// reconnects: whatever goes out again goes out in first-send order.
#include "unacked_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace shared_lib::ws::detail {
namespace {

using namespace std::chrono_literals;
using Clock = UnackedList::Clock;

constexpr auto kTimeout = 10s;

// Drives the list as the client's writer does: a send or a resend puts the entry in flight and,
// its write done at once, gives it a deadline one time-out later.
struct Writer {
  UnackedList list;
  Clock::time_point now{};
  std::vector<std::string> wire;

  void write(const UnackedList::Entry& entry) {
    wire.push_back(entry.id);
    list.renew(entry.seq, Clock::time_point::max());
    list.renew(entry.seq, now + kTimeout);
  }
  void send(const std::string& id) { write(list.add(id, "{}")); }
  // Writes what is due now, the first sent first.
  void resend_due() {
    while (const auto* due = list.next_due(now)) write(*due);
  }
  void advance(std::chrono::seconds by) {
    now += by;
    resend_due();
  }
  void reconnect() {
    list.all_due();
    resend_due();
  }
};

struct Step {
  enum Kind { Send, Advance, Reconnect, Ack } kind;
  std::string id;
  std::chrono::seconds by{};
};

TEST(UnackedList, ResentMessagesLeaveInFirstSendOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> wire;
  };
  const std::vector<Case> cases = {
      {"a time-out before a reconnect",
       {{Step::Send, "c1"}, {Step::Advance, "", 5s}, {Step::Send, "c2"}, {Step::Advance, "", 5s},
        {Step::Reconnect, ""}},
       {"c1", "c2", "c1", "c1", "c2"}},
      {"two time-outs before a reconnect",
       {{Step::Send, "c1"}, {Step::Advance, "", 3s}, {Step::Send, "c2"}, {Step::Advance, "", 3s},
        {Step::Send, "c3"}, {Step::Advance, "", 7s}, {Step::Reconnect, ""}},
       {"c1", "c2", "c3", "c1", "c2", "c1", "c2", "c3"}},
      {"deadlines that pass together while the writer was away",
       {{Step::Send, "c1"}, {Step::Advance, "", 5s}, {Step::Send, "c2"}, {Step::Advance, "", 5s},
        {Step::Advance, "", 30s}},
       {"c1", "c2", "c1", "c1", "c2"}},
      {"an acknowledged message is not resent, the others keep their order",
       {{Step::Send, "c1"}, {Step::Send, "c2"}, {Step::Send, "c3"}, {Step::Advance, "", 10s},
        {Step::Ack, "c2"}, {Step::Reconnect, ""}},
       {"c1", "c2", "c3", "c1", "c2", "c3", "c1", "c3"}},
  };
  for (const auto& c : cases) {
    Writer writer;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::Send: writer.send(step.id); break;
        case Step::Advance: writer.advance(step.by); break;
        case Step::Reconnect: writer.reconnect(); break;
        case Step::Ack: writer.list.remove(step.id); break;
      }
    }
    EXPECT_EQ(writer.wire, c.wire) << c.name;
  }
}

TEST(UnackedList, DeadlinesAreEachMessagesOwn) {
  UnackedList list;
  const Clock::time_point start{};
  const std::uint64_t c1 = list.add("c1", "a").seq;
  // In flight: no deadline yet.
  EXPECT_EQ(list.next_deadline(start), std::nullopt);
  list.renew(c1, start + 10s);
  const std::uint64_t c2 = list.add("c2", "b").seq;
  list.renew(c2, start + 15s);
  EXPECT_EQ(list.next_deadline(start), start + 10s);
  EXPECT_EQ(list.next_due(start + 9s), nullptr);
  const auto* due = list.next_due(start + 10s);
  ASSERT_NE(due, nullptr);
  EXPECT_EQ(due->id, "c1");
  EXPECT_EQ(list.due_count(), 1u);
  EXPECT_EQ(list.next_deadline(start + 10s), start + 10s);
}

TEST(UnackedList, AnAcknowledgementRemovesEveryEntryOfItsId) {
  UnackedList list;
  const Clock::time_point start{};
  const std::uint64_t first = list.add("c1", "a").seq;
  list.renew(first, start + 1s);
  list.add("c1", "a again");  // the same id sent twice, the second still in flight
  const std::uint64_t other = list.add("c2", "b").seq;
  list.renew(other, start + 2s);
  ASSERT_EQ(list.size(), 3u);
  list.remove("c1");
  EXPECT_EQ(list.size(), 1u);
  const auto* due = list.next_due(start + 5s);
  ASSERT_NE(due, nullptr);
  EXPECT_EQ(due->id, "c2");
  // A write that ends after its entry was acknowledged renews nothing.
  list.remove("c2");
  list.renew(other, start + 20s);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.next_deadline(start), std::nullopt);
}

}  // namespace
}  // namespace shared_lib::ws::detail

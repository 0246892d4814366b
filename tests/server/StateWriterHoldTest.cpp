// What waits for a commit of the state file, against the real server with its writer
// held before a commit: the call that caused the commit and the records of its event
// wait; other clients' calls do not; a record that waited reaches exactly the logons
// there were when it was made.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "WriterGate.h"

namespace pomra::server::tests {
namespace {

using pomra::workbench::EventStream;
using pomra::workbench::LineClient;

}  // namespace
}  // namespace pomra::server::tests

// The writer's seam, defined by this test program only.
extern "C" void pomraStateWriterBeforeCommit() { pomra::server::tests::WriterGate::instance().pass(); }

namespace pomra::server::tests {
namespace {

// Whether a line has arrived on `fd` and waits to be read, looked at once.
bool somethingArrived(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

const json kReadCard = {{"jsonrpc", "2.0"},
                        {"id", 7},
                        {"method", "sim.ReadCard"},
                        {"params", {{"Pump", 2}, {"CardType", CardType::Attendant}, {"Tag", 4242}}}};

class StateWriterHoldTest : public ServerFixture {
 protected:
  // A failed check must not leave the writer, and the server's end, waiting.
  void TearDown() override { gate.open(); }

  // The types of the events `stream` receives up to the mark drainEvents() sends.
  static std::vector<int> typesUpToMark(EventStream& stream) {
    std::vector<int> types;
    for (;;) {
      const json e = stream.next();
      if (e["Type"] == EventType::Server && e["Record"]["pEventText"] == "mark") return types;
      types.push_back(e["Type"]);
    }
  }

  WriterGate& gate = WriterGate::instance();
};

TEST_F(StateWriterHoldTest, AnotherClientIsAnsweredWhileACommitWaitsAndTheCommittingCallHearsOnlyAfterIt) {
  LineClient control(server.callPort());
  control.authenticate(server.controlToken());
  gate.close();
  control.send(kReadCard);
  ASSERT_TRUE(gate.waitUntilHeld()) << "the writer never came to commit the card read";

  // Calls that keep nothing are answered while the card read's commit waits.
  EXPECT_GT(pollingClient->call("GetPumpsCount")["pCount"].get<int>(), 0);
  LineClient newcomer(server.callPort());
  EXPECT_FALSE(newcomer.logon(41, 1).empty());
  EXPECT_GT(newcomer.call("GetPumpsCount")["pCount"].get<int>(), 0);

  // Those calls were handled after the card read's, on the one io thread: had its reply or
  // its event been sent without waiting for the commit, it would be here before theirs.
  EXPECT_FALSE(somethingArrived(control.fd())) << "the reply went before its commit";
  EXPECT_FALSE(somethingArrived(events->connection().fd())) << "the event went before its commit";

  gate.open();
  const json reply = control.readMessage();
  ASSERT_EQ(reply.value("id", 0), 7) << reply.dump();
  const int id = reply["result"]["CardReadID"];
  const std::vector<json> seen = drainEvents();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["Type"], EventType::CardRead);
  EXPECT_EQ(seen[0]["Record"]["pCardReadID"], id);
}

TEST_F(StateWriterHoldTest, ALogonMadeWhileACommitWaitsGetsNothingFromBeforeIt) {
  struct Case {
    const char* name;
    bool held;                // the card read's commit waits while the newcomer logs on
    bool subscribesWhileHeld;  // the newcomer's events connection is up before the commit
  };
  const Case cases[] = {
      {"logs on after the card read's reply", false, true},
      {"logs on and subscribes while the commit waits", true, true},
      {"logs on while the commit waits, subscribes after it", true, false},
  };
  std::optional<std::vector<int>> expected;  // what the newcomer hears when nothing waits
  int32_t clientId = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineClient control(server.callPort());
    control.authenticate(server.controlToken());
    if (c.held) gate.close();
    control.send(kReadCard);
    if (c.held) ASSERT_TRUE(gate.waitUntilHeld()) << "the writer never came to commit the card read";
    else ASSERT_EQ(control.readMessage().value("id", 0), 7);

    LineClient newcomerCalls(server.callPort());
    const std::string session = newcomerCalls.logon(++clientId, ClientType::Events);
    std::optional<EventStream> newcomer;
    if (c.subscribesWhileHeld) newcomer.emplace(server.eventsPort(), session);
    if (c.held) {
      gate.open();
      ASSERT_EQ(control.readMessage().value("id", 0), 7);
    }
    if (!newcomer) newcomer.emplace(server.eventsPort(), session);

    // The client that was there all along hears of the card read...
    const std::vector<json> seen = drainEvents();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const json& e) { return e["Type"] == EventType::CardRead; }),
              1);
    // ...the newcomer does not, and hears just what it hears when nothing waits.
    const std::vector<int> heard = typesUpToMark(*newcomer);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), EventType::CardRead), 0);
    if (!expected) expected = heard;
    EXPECT_EQ(heard, *expected);
    newcomerCalls.call("ClientLogoff");  // ended before the next newcomer logs on
  }
}

}  // namespace
}  // namespace pomra::server::tests

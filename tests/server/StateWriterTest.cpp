// The state file's writer thread: what queues while it is busy is one commit, it says
// when each commit is durable, and its end writes everything queued; and every kept
// field comes back from the file as it went in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Forecourt.h"
#include "Recording.h"
#include "StateStore.h"
#include "StationFile.h"

namespace pomra::server::tests {
namespace {

namespace fs = std::filesystem;

// A fresh state file in a folder of its own, removed afterwards.
class StateWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("state-writer-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
              std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    file = (folder / "station.db").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // A station whose every event is recorded into `store`, the commit numbers kept in `commits`.
  static std::unique_ptr<Forecourt> station(StateStore& store, std::vector<StateStore::Commit>& commits) {
    auto self = std::make_shared<Forecourt*>(nullptr);
    auto f = std::make_unique<Forecourt>(
        builtInStation(), 45658.5, 1,
        [&store, &commits, self](const Event& e) {
          if (*self) commits.push_back(store.record(e, **self));
        },
        [](const std::string&) {}, store.saved() ? &*store.saved() : nullptr);
    *self = f.get();
    return f;
  }

  fs::path folder;
  std::string file;
};

TEST_F(StateWriterTest, WhatQueuedBeforeTheWriterCameRoundIsOneCommitAndItsWordComesOnce) {
  std::vector<StateStore::Commit> commits;
  std::vector<StateStore::Commit> told;
  std::mutex toldMutex;
  {
    StateStore store(file);
    auto f = station(store, commits);
    store.seed(*f);
    for (int64_t tag : {11, 12, 13}) f->readCard(1, 1, tag, "Card", 0);
    std::vector<StateStore::Commit> asked;
    for (auto c : commits)
      if (c) asked.push_back(c);
    ASSERT_EQ(asked, (std::vector<StateStore::Commit>{1, 2, 3})) << "each kept change asks for the next commit";
    EXPECT_EQ(store.requested(), 3u);
    store.startWriter(
        [&](StateStore::Commit c) {
          const std::lock_guard lock(toldMutex);
          told.push_back(c);
        },
        [](const std::string& why) { ADD_FAILURE() << why; });
    EXPECT_EQ(store.waitDurable(3), std::nullopt);
    store.stopWriter();
  }
  EXPECT_EQ(told, std::vector<StateStore::Commit>{3}) << "three queued changes, one transaction";
  StateStore reopened(file);
  ASSERT_TRUE(reopened.saved());
  EXPECT_EQ(reopened.saved()->cardReads.size(), 3u);
  EXPECT_EQ(reopened.saved()->nextCardReadId, reopened.saved()->cardReads.back().read.id + 1);
}

TEST_F(StateWriterTest, TheWritersEndWritesEverythingQueued) {
  std::vector<StateStore::Commit> commits;
  {
    StateStore store(file);
    auto f = station(store, commits);
    store.seed(*f);
    store.startWriter({}, {});
    for (int64_t tag = 1; tag <= 50; ++tag) f->readCard(1 + static_cast<int32_t>(tag % 8), 1, tag, "Card", 0);
    // No wait: the store's end drains the writer.
  }
  StateStore reopened(file);
  ASSERT_TRUE(reopened.saved());
  EXPECT_EQ(reopened.saved()->cardReads.size(), 50u);
  EXPECT_EQ(reopened.saved()->knownTags.size(), 50u);
}

// Which changes cost a commit at all: only what the file keeps, and a tank's volume only when it moved.
TEST_F(StateWriterTest, OnlyWhatIsKeptAsksForACommit) {
  std::vector<StateStore::Commit> commits;
  StateStore store(file);
  auto f = station(store, commits);
  store.seed(*f);
  struct Case {
    const char* name;
    Event event;
    bool kept;
  };
  const Case cases[] = {
      {"a pump's state", event::PumpChanged{0}, false},
      {"the clock", event::ClockMoved{}, false},
      {"a tank whose volume the file holds", event::TankChanged{0}, false},
      {"a delivery's number", event::DeliveryStarted{77}, true},
      {"a cleared delivery", event::DeliveryCleared{0, 77, 0}, true},
  };
  for (const Case& c : cases) {
    const StateStore::Commit before = store.requested();
    const StateStore::Commit commit = store.record(c.event, *f);
    EXPECT_EQ(commit != 0, c.kept) << c.name;
    EXPECT_EQ(store.requested(), c.kept ? before + 1 : before) << c.name;
  }
  store.startWriter({}, {});
  EXPECT_EQ(store.waitDurable(store.requested()), std::nullopt);
}

// What a reopened file holds is what the running station owed, field by field (compared
// as a recording's header holds it): deliveries with an attendant, with a card client
// and with neither, their meters and limits, a changed price, tanks and card reads.
TEST_F(StateWriterTest, EveryKeptFieldComesBackFromTheFile) {
  std::vector<StateStore::Commit> commits;
  nlohmann::json owed;
  {
    StateStore store(file);
    auto f = station(store, commits);
    store.seed(*f);
    store.startWriter({}, {});
    f->readCard(1, CardType::Attendant, 78, "ANA", 4);
    f->readCard(2, CardType::Client, 77, "Frota Ltda", 12);
    f->readCard(5, CardType::Client, 79, "JOAO", 13);
    f->liftNozzle(1, 1);
    f->tagAuthorise(101, 78, LimitType::Money, 20.0, 0xFF, 2, 25);
    f->liftNozzle(2, 1);
    f->tagAuthorise(102, 77, LimitType::Volume, 7.5, 0x01, 1, 26);
    f->liftNozzle(3, 1);
    f->authorise(103, 27);
    for (int i = 0; i < 200; ++i) f->step(Forecourt::kStepMs);
    for (int pump : {1, 2, 3}) f->hangNozzle(pump);
    for (int i = 0; i < 20; ++i) f->step(Forecourt::kStepMs);
    f->setHosePrices(1011, 1, 1, 6.123, 6.1);
    owed = record::savedToJson(record::snapshot(*f));
  }
  StateStore reopened(file);
  ASSERT_TRUE(reopened.saved());
  SavedStation back = *reopened.saved();
  // The file gives the known tags in the order they were read, the station by tag.
  std::ranges::sort(back.knownTags, {}, [](const SavedStation::StoredRead& r) { return r.read.tag; });
  EXPECT_EQ(record::savedToJson(back), owed);
  const auto& deliveries = back.deliveries;
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].delivery.auth.attendant, (CardHolder{3004, 4, "ANA", 78}));
  EXPECT_EQ(deliveries[1].delivery.auth.cardClient, (CardHolder{4012, 12, "Frota Ltda", 77}));
  EXPECT_FALSE(deliveries[2].delivery.auth.attendant || deliveries[2].delivery.auth.cardClient);
  for (const auto& c : deliveries) EXPECT_EQ(c.delivery.auth.deliveryType, c.delivery.type) << c.delivery.id;
}

}  // namespace
}  // namespace pomra::server::tests

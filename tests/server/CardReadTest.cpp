// Card reads: stored until deleted, listed from ordinal 1, and authorising with a tag.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "TestNames.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintTo;

// Adds nothing to ServerFixture; it names the suite and is the base that RefusedCardTest joins
// with a parameter.
class CardReadTest : public ServerFixture {};

// Ordinals are positions in the current list, not identities: once the first read is deleted,
// ordinal 1 names the second.
TEST_F(CardReadTest, ReadsAreStoredInOrderAndTheNextIsAtOrdinalOneAfterADelete) {
  const int first = server.sim("ReadCard", {{"Pump", 2}, {"CardType", CardType::Attendant}, {"Tag", 255}, {"Name", "ANA"},
                                            {"Number", 3}})["CardReadID"];
  // No name or number is given here, and the tag is negative; the event below must still carry -9
  // unchanged.
  const int second = server.sim("ReadCard", {{"Pump", 5}, {"CardType", CardType::UnknownTag}, {"Tag", -9}})["CardReadID"];
  EXPECT_EQ(pollingClient->call("GetCardReadByOrdinal", {{"Index", 1}})["pID"], first);
  EXPECT_EQ(pollingClient->call("GetCardReadByOrdinal", {{"Index", 2}})["pID"], second);
  // With two reads stored, ordinals 1 and 2 exist; 3 is past the end and 0 before the start, and
  // both give NotFound.
  EXPECT_EQ(pollingClient->errorCode("GetCardReadByOrdinal", {{"Index", 3}}), code(Result::NotFound));
  EXPECT_EQ(pollingClient->errorCode("GetCardReadByOrdinal", {{"Index", 0}}), code(Result::NotFound));

  const json p = pollingClient->call("GetCardReadProperties", {{"ID", first}});
  EXPECT_EQ(p["pNumber"], 3);
  EXPECT_EQ(p["pName"], "ANA");
  // The simulator counts pumps from 1 while PumpID adds 100, so pump 2 reads back as 102. ParentID
  // is built alike: attendant number 3 becomes 3003.
  EXPECT_EQ(p["PumpID"], 102);
  EXPECT_EQ(p["pCardType"], CardType::Attendant);
  EXPECT_EQ(p["ParentID"], 3003);
  EXPECT_EQ(p["pTag"], 255);
  // Exact equality holds only while the server's clock stands still between the read and this
  // check.
  EXPECT_DOUBLE_EQ(p["pTimeStamp"].get<double>(), state()["DateTime"].get<double>());

  pollingClient->call("DeleteCardRead", {{"ID", first}});
  EXPECT_EQ(pollingClient->call("GetCardReadByOrdinal", {{"Index", 1}})["pID"], second);
  EXPECT_EQ(pollingClient->errorCode("DeleteCardRead", {{"ID", first}}), code(Result::NotFound));
  EXPECT_EQ(pollingClient->errorCode("GetCardReadProperties", {{"ID", first}}), code(Result::NotFound));
  pollingClient->call("DeleteCardRead", {{"ID", second}});
  EXPECT_EQ(pollingClient->errorCode("GetCardReadByOrdinal", {{"Index", 1}}), code(Result::NotFound));

  // Two reads, two events: the deletions and failed lookups above add none.
  const auto seen = drainEvents();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["Type"], EventType::CardRead);
  EXPECT_EQ(seen[0]["Record"]["pCardReadID"], first);
  EXPECT_EQ(seen[0]["Record"]["pParentID"], 3003);
  EXPECT_EQ(seen[1]["Record"]["pCardType"], CardType::UnknownTag);
  EXPECT_EQ(seen[1]["Record"]["pTag"], -9);
}

// The client always asks for ordinal 1, since deleting a handled read moves the next one there.
TEST_F(CardReadTest, TheDemosCardLoopAuthorisesEachReadAndEmptiesTheList) {
  server.sim("ReadCard", {{"Pump", 1}, {"CardType", CardType::Attendant}, {"Tag", 1001}, {"Name", "ANA"}});
  server.sim("ReadCard", {{"Pump", 3}, {"CardType", CardType::Client}, {"Tag", 1002}, {"Name", "JOAO"}});
  int authorised = 0;
  for (;;) {
    // Unlike call, request hands back the whole reply, so the error that marks an empty list can
    // end the loop.
    const json r = pollingClient->request("GetCardReadByOrdinal", {{"Index", 1}});
    if (r.contains("error")) break;
    const int id = r["result"]["pID"];
    const json p = pollingClient->call("GetCardReadProperties", {{"ID", id}});
    // Pump and tag both come from the stored read, so each card authorises the pump it was read
    // at.
    pollingClient->call("TagAuthorise", {{"ID", p["PumpID"]}, {"Tag", p["pTag"]}, {"LimitType", LimitType::None},
                                         {"Value", 0.0}, {"Hose", 255}, {"PriceLevel", 1}});
    // Without this deletion ordinal 1 would return the same read again and the loop would not end.
    pollingClient->call("DeleteCardRead", {{"ID", id}});
    ++authorised;
  }
  EXPECT_EQ(authorised, 2);
  EXPECT_EQ(pumpState(1)["State"], PumpState::Authorised);
  EXPECT_EQ(pumpState(1)["Authorisation"]["Tag"], 1001);
  EXPECT_EQ(pumpState(3)["Authorisation"]["DeliveryType"], DeliveryType::Tag);
}

// The type is a plain int so that a case can also hold a bare number such as 0 or 9.
struct RefusedCard {
  const char* name;
  int cardType;
};

// The fixture already derives from a GoogleTest test class, so only the parameter interface is
// added; TestWithParam would bring in a second test base.
class RefusedCardTest : public CardReadTest, public ::testing::WithParamInterface<RefusedCard> {};

TEST_P(RefusedCardTest, BlockedWrongShiftAndUnknownCardsNeverAuthorise) {
  const int cardType = GetParam().cardType;
  server.sim("ReadCard", {{"Pump", 1}, {"CardType", cardType}, {"Tag", 5005}, {"Name", "X"}});
  server.sim("ReadCard", {{"Pump", 2}, {"CardType", cardType}, {"Tag", 5005}, {"Name", "X"}});
  // Taken after both reads, so the comparison at the end covers them as well as the pumps.
  const json before = state();
  EXPECT_EQ(pollingClient->errorCode("TagAuthorise", {{"ID", 101}, {"Tag", 5005}, {"LimitType", LimitType::None},
                                                      {"Value", 0.0}, {"Hose", 255}, {"PriceLevel", 1}}),
            code(Result::CardRefused));
  // A refusal changes nothing: the pump stays idle and both reads stay stored.
  EXPECT_EQ(state(), before);
}

// Attendant and Client are left out because they do authorise, as the loop test above shows.
INSTANTIATE_TEST_SUITE_P(CardTypes, RefusedCardTest,
                         ::testing::Values(RefusedCard{"BlockedAttendant", CardType::BlockedAttendant},
                                           RefusedCard{"WrongShiftAttendant", CardType::WrongShiftAttendant},
                                           RefusedCard{"BlockedClient", CardType::BlockedClient},
                                           RefusedCard{"UnknownTag", CardType::UnknownTag},
                                           RefusedCard{"TypeZero", 0}, RefusedCard{"TypeNine", 9}),
                         pomra::testing::PrintedName{});

// A tag without any read gets the same code as a refused card type. This tag is too large for 32
// bits, so the request must carry a wider number.
TEST_F(CardReadTest, ATagNeverReadIsRefused) {
  const json before = state();
  EXPECT_EQ(pollingClient->errorCode("TagAuthorise", {{"ID", 101}, {"Tag", 123456789012345},
                                                      {"LimitType", LimitType::None}, {"Value", 0.0}, {"Hose", 255},
                                                      {"PriceLevel", 1}}),
            code(Result::CardRefused));
  EXPECT_EQ(state(), before);
}

// The deletion removes the read from the list, but tag 31 must still authorise and lead to its
// client.
TEST_F(CardReadTest, AClientCardStaysKnownAfterItsReadIsDeleted) {
  const int id = server.sim("ReadCard", {{"Pump", 6}, {"CardType", CardType::Client}, {"Tag", 31}, {"Name", "FROTA"},
                                         {"Number", 12}})["CardReadID"];
  pollingClient->call("DeleteCardRead", {{"ID", id}});
  server.sim("LiftNozzle", {{"Pump", 6}, {"Hose", 2}});
  pollingClient->call("TagAuthorise", {{"ID", 106}, {"Tag", 31}, {"LimitType", LimitType::Money}, {"Value", 10.0},
                                       {"Hose", 2}, {"PriceLevel", 1}});
  // Long enough for the delivery to reach its money limit of 10.0 and land on the pump's stack.
  advance(60000);
  const int delivery = pumpState(6)["Stack"][0];
  const json d = pollingClient->call("GetDeliveryPropertiesEx4", {{"ID", delivery}});
  EXPECT_EQ(d["pType"], DeliveryType::Tag);
  // Client number 12 becomes 4012, as attendant number 3 became 3003 above.
  EXPECT_EQ(d["CardClientID"], 4012);
  EXPECT_DOUBLE_EQ(d["pValue"].get<double>(), 10.0);
}

}  // namespace
}  // namespace pomra::server::tests

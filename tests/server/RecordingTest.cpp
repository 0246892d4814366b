// What a recording writes in place of secrets, how a replay says two lines differ, and
// the starting state a header carries. The recorder and the replay against the real
// programs are in record/record_replay_test.py.
#include <gtest/gtest.h>

#include <string>

#include "Recording.h"
#include "TestNames.h"

namespace pomra::server::record {
namespace {

using pomra::testing::PrintTo;

// Checks the text side of recordings, with no server running. A Scrubber learns secrets from its
// constructor and from logon replies, then writes placeholders for them in later lines, so the
// order of its calls matters. The difference tests fix the wording with which a replay reports the
// first mismatch between two lines. The header tests take a saved station through JSON and back,
// and hold the written form to exact bytes.
const std::string kToken(64, 'a');
const std::string kSessionToken = "0123456789abcdef0123456789abcdef";

// One line as a client sends it, and the same line as the recording must hold it.
struct RequestCase {
  const char* name;
  std::string line;
  std::string written;
};

class ScrubbedRequest : public ::testing::TestWithParam<RequestCase> {};

// Each row gets a new Scrubber that has already seen one logon reply. The reply has to come first:
// it is where the session token is learned, and without it the Subscribe row's token would be
// unknown and kept as it is.
TEST_P(ScrubbedRequest, IsWrittenWithPlaceholders) {
  Scrubber scrubber(kToken);
  // Connection 4 logged on and got kSessionToken.
  scrubber.reply(4, R"({"jsonrpc":"2.0","id":1,"method":"ClientLogonEx"})",
                 R"({"jsonrpc":"2.0","id":1,"result":{"Session":")" + kSessionToken + "\"}}\n");
  EXPECT_EQ(scrubber.request(GetParam().line), GetParam().written);
}

// The right control token and a wrong one get different placeholders, so a recording still tells a
// good authentication from a failed one. The row that isn't JSON breaks off inside the token's
// string, so the token has to be found in the plain text there. A session that no logon gave stays
// readable, and a line without secrets keeps its odd spacing, which shows that it isn't parsed and
// written again.
INSTANTIATE_TEST_SUITE_P(
    Secrets, ScrubbedRequest,
    ::testing::Values(
        RequestCase{"ControlTokenInItsOrder",
                    R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":")" + kToken + "\"}}",
                    R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":"<secret>"}})"},
        RequestCase{"WrongTokenStaysWrong",
                    R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":"guess-guess-guess"}})",
                    R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":"<another secret>"}})"},
        RequestCase{"TokenInABatch",
                    R"([{"jsonrpc":"2.0","id":1,"method":"sim.Authenticate","params":{"Token":")" + kToken +
                        R"("}},{"jsonrpc":"2.0","id":2,"method":"sim.State"}])",
                    R"([{"jsonrpc":"2.0","id":1,"method":"sim.Authenticate","params":{"Token":"<secret>"}},)"
                    R"({"jsonrpc":"2.0","id":2,"method":"sim.State"}])"},
        RequestCase{"TokenInALineThatIsNotJson",
                    R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":")" + kToken,
                    R"({"jsonrpc":"2.0","id":0,"method":"sim.Authenticate","params":{"Token":"<secret>)"},
        RequestCase{"SubscribeNamesItsLogon",
                    R"({"jsonrpc":"2.0","method":"Subscribe","params":{"Session":")" + kSessionToken + "\"}}",
                    R"({"jsonrpc":"2.0","method":"Subscribe","params":{"Session":"<session of connection 4>"}})"},
        RequestCase{"UnknownSessionKept", R"({"jsonrpc":"2.0","method":"Subscribe","params":{"Session":"nope"}})",
                    R"({"jsonrpc":"2.0","method":"Subscribe","params":{"Session":"nope"}})"},
        RequestCase{"NoSecretByteForByte", R"({ "jsonrpc" : "2.0", "id":7, "method":"GetPumpsCount" })",
                    R"({ "jsonrpc" : "2.0", "id":7, "method":"GetPumpsCount" })"}),
    pomra::testing::PrintedName{});

TEST(ScrubbedReply, LogonSessionIsAPlaceholderAndTheReplayLearnsItsOwn) {
  Scrubber scrubber;
  const std::string logon = R"({"jsonrpc":"2.0","id":3,"method":"ClientLogonEx","params":{"ClientID":25}})";
  // The logon's own reply gets the placeholder without a number; later lines name the connection,
  // as below.
  EXPECT_EQ(scrubber.reply(9, logon, R"({"jsonrpc":"2.0","id":3,"result":{"Session":")" + kSessionToken + "\"}}\n"),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"Session\":\"<session>\"}}\n");
  // The real token stays available by connection, though the written line no longer shows it.
  EXPECT_EQ(scrubber.session(9), kSessionToken);
  // A connection that never logged on has no session, which is not the same as an empty one.
  EXPECT_EQ(scrubber.session(8), std::nullopt);
  // A refused logon holds no session; any other reply is kept as it is.
  const std::string refused = R"({"jsonrpc":"2.0","id":3,"error":{"code":8,"message":"no"}})";
  // The request is a logon, but the reply has no result to take a session from, so it must come
  // back unchanged.
  EXPECT_EQ(scrubber.reply(10, logon, refused), refused);
  // The token stays out of any later line that happens to carry it.
  EXPECT_EQ(scrubber.other("x" + kSessionToken + "y"), "x<session of connection 9>y");
  // Once its connection has closed, a Subscribe that presents the token still names its logon.
  scrubber.closed(9);
  // Closing a connection must not forget its token, or the secret would be written out here in
  // full.
  EXPECT_EQ(scrubber.request(R"({"jsonrpc":"2.0","method":"Subscribe","params":{"Session":")" + kSessionToken + "\"}}"),
            R"({"jsonrpc":"2.0","method":"Subscribe","params":{"Session":"<session of connection 9>"}})");
}

TEST(SessionPlaceholder, NamesItsConnection) {
  // There and back: the placeholder made for connection 17 gives the number 17 again.
  EXPECT_EQ(sessionConnection(sessionOf(17)), 17u);
  EXPECT_EQ(sessionConnection("<session of connection >"), std::nullopt);
  // Digits followed by something else are refused as a whole, not read as connection 1.
  EXPECT_EQ(sessionConnection("<session of connection 1x>"), std::nullopt);
  // The form used in a logon's reply names no connection, so there is no number to return.
  EXPECT_EQ(sessionConnection("<session>"), std::nullopt);
}

// The words in said are compared exactly, so a change of wording in difference needs a change in
// the table.
struct DifferenceCase {
  const char* name;
  std::string expected;
  std::string got;
  std::string said;
};

class LineDifference : public ::testing::TestWithParam<DifferenceCase> {};

// The order of the arguments counts: swapped, the text would call the recorded value the one
// received.
TEST_P(LineDifference, NamesTheFirstMember) {
  EXPECT_EQ(difference(GetParam().expected, GetParam().got), GetParam().said);
}

// Members are named by their path from the top, and array entries by an index from 0: [1,2,3]
// against [1,5,3] differs at a[1]. Arrays of different lengths are reported by their counts, not
// by an entry. When a result is replaced by an error, only the missing result is named, not the
// extra member. Lines with equal values in another order still count as different, and an empty
// text means that the lines are the same.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineDifference,
    ::testing::Values(
        DifferenceCase{"Same", R"({"a":1})", R"({"a":1})", ""},
        DifferenceCase{"NestedValue", R"({"params":{"Record":{"State":1,"ID":5}}})",
                       R"({"params":{"Record":{"State":2,"ID":5}}})", "params.Record.State: expected 1, got 2"},
        DifferenceCase{"MissingMember", R"({"result":{"pID":1}})", R"({"result":{}})",
                       "result.pID: expected 1, got no such member"},
        DifferenceCase{"ExtraMember", R"({"result":{}})", R"({"result":{"pID":1}})",
                       "result.pID: expected no such member, got 1"},
        DifferenceCase{"ErrorForResult", R"({"id":1,"result":{}})", R"({"error":{"code":18},"id":1})",
                       "result: expected {}, got no such member"},
        DifferenceCase{"ArrayEntry", R"({"a":[1,2,3]})", R"({"a":[1,5,3]})", "a[1]: expected 2, got 5"},
        DifferenceCase{"ArrayLength", R"({"a":[1,2]})", R"({"a":[1]})", "a: expected 2 entries, got 1"},
        DifferenceCase{"TypeOfValue", R"({"a":"1"})", R"({"a":1})", "a: expected \"1\", got 1"},
        DifferenceCase{"NotJson", R"({"a":1})", R"({"a":1,"resu)", "the line differs"},
        DifferenceCase{"WrittenOtherwise", R"({"a":1,"b":2})", R"({"b":2,"a":1})",
                       "the same JSON, written differently"}),
    pomra::testing::PrintedName{});

// A station that owes a delivery with a card client, a card read and a known tag.
SavedStation owing() {
  SavedStation saved;
  // One past the delivery's id, 41, as nextCardReadId is one past the read's id, 6.
  saved.nextDeliveryId = 42;
  saved.nextCardReadId = 7;
  // Filled by position: id, the two prices, the electronic and theoretical volumes, then the two
  // values in the same order. All are numbers, so a member moved in the struct could shift them
  // without an error from the compiler.
  saved.hoses.push_back({1011, 5490, 5390, 412350214, 412350000, 210233187, 210233100});
  // The index is the tank's number, which the header writes beside the volume.
  saved.tankVolumes[1] = 21450500;
  SavedStation::CompletedDelivery d;
  d.pumpNumber = 3;
  d.hoseNumber = 2;
  d.durationMs = 61500;
  d.delivery.id = 41;
  d.delivery.type = DeliveryType::Tag;
  d.delivery.price = 5790;
  d.delivery.volume = 30123;
  // Agrees with price and volume: 5790 × 30123 = 174412170, and dividing by 10000 and dropping the
  // fraction gives 17441.
  d.delivery.value = 17441;
  // Has many decimals on purpose, to show any digit lost on the way through text.
  d.delivery.completedDT = 45658.3456789012;
  d.delivery.peakFlowRate = 40000;
  d.delivery.auth.limitType = LimitType::Money;
  d.delivery.auth.moneyLimit = 20000;
  d.delivery.auth.tag = 1001;
  d.delivery.auth.byClient = 25;
  // The order is id, number, name, tag; the tag is the same 1001 as the authorisation's.
  d.delivery.auth.cardClient = CardHolder{5, 77, "Frota Ltda", 1001};
  saved.deliveries.push_back(d);
  SavedStation::StoredRead r;
  r.pumpNumber = 2;
  r.read.id = 6;
  r.read.name = "Maria";
  r.read.cardType = 1;
  r.read.tag = 1001;
  r.read.timeStamp = 45658.25;
  saved.cardReads.push_back(r);
  saved.knownTags.push_back(r);
  return saved;
}

TEST(HeaderState, SavedStationSurvivesTheHeader) {
  const SavedStation saved = owing();
  const SavedStation::CompletedDelivery& d = saved.deliveries[0];
  const nlohmann::json once = savedToJson(saved);
  // Goes through text, not just through the JSON object, so the printing and parsing of numbers is
  // tested as well.
  const SavedStation back = savedFromJson(nlohmann::json::parse(once.dump()));
  // Compares only what the writer puts out: a member it forgot would be missing on both sides and
  // still look equal. That is why some members are checked directly below.
  EXPECT_EQ(savedToJson(back), once);
  ASSERT_EQ(back.deliveries.size(), 1u);
  EXPECT_EQ(back.deliveries[0].delivery.completedDT, d.delivery.completedDT);  // exactly, not nearly
  EXPECT_EQ(back.deliveries[0].delivery.auth.cardClient, d.delivery.auth.cardClient);
  // owing() sets the type on the delivery alone, and the header writes it once; reading has to
  // fill in the authorisation's copy from it.
  EXPECT_EQ(back.deliveries[0].delivery.auth.deliveryType, DeliveryType::Tag);
  // No attendant was set, and reading must leave it absent, not make an empty holder.
  EXPECT_FALSE(back.deliveries[0].delivery.auth.attendant);
}

// The header's members, their names and their types, exactly: recordings already
// written must read the same, and a recording made now must be the same bytes.
TEST(HeaderState, SavedStationIsWrittenAsRecordingsHoldIt) {
  // Starts from the same station and fills in members that owing() leaves alone, so that their
  // names and values show in the text too.
  SavedStation saved = owing();
  saved.tankVolumes[2] = 9000;
  // A reference into the vector, used until the end of the test, so nothing may be added to
  // deliveries meanwhile.
  Delivery& d = saved.deliveries[0].delivery;
  d.oldVolumeETot = 1000;
  // The totals fit the delivery: 31123 - 1000 = 30123, its volume, and 17941 - 500 = 17441, its
  // value.
  d.newVolumeETot = 31123;
  d.oldValueETot = 500;
  d.newValueETot = 17941;
  d.auth.volumeLimit = 7000;
  d.auth.hoseMask = 3;
  d.auth.priceLevel = 2;
  d.auth.attendant = CardHolder{3, 12, "Ana", 78};
  saved.cardReads[0].read.number = 9;
  saved.cardReads[0].read.parentId = 4;
  // Copied after number and parentId are set, so the known tag carries them as well; the id and
  // tag changed next tell the two entries apart.
  saved.knownTags[0] = saved.cardReads[0];
  saved.knownTags[0].read.id = 5;
  saved.knownTags[0].read.tag = 78;
  // The pieces join into one line without spaces. Members stand in alphabetical order, because
  // nlohmann::json sorts an object's keys. The delivery type and the limit type are written as
  // numbers, 3 and 2, so giving those enumerators other values would change what existing
  // recordings mean.
  const std::string written =
      R"({"cardReads":[{"cardType":1,"id":6,"name":"Maria","number":9,"parentId":4,"pump":2,"tag":1001,)"
      R"("timeStamp":45658.25}],"deliveries":[{"auth":{"attendant":{"id":3,"name":"Ana","number":12,"tag":78},)"
      R"("byClient":25,"cardClient":{"id":5,"name":"Frota Ltda","number":77,"tag":1001},"hoseMask":3,"limitType":2,)"
      R"("moneyLimit":20000,"priceLevel":2,"tag":1001,"volumeLimit":7000},"completedDT":45658.3456789012,)"
      R"("durationMs":61500,"hose":2,"id":41,"newValueETot":17941,"newVolumeETot":31123,"oldValueETot":500,)"
      R"("oldVolumeETot":1000,"peakFlowRate":40000,"price":5790,"pump":3,"type":3,"value":17441,"volume":30123}],)"
      R"("hoses":[{"elecValue":210233187,"elecVolume":412350214,"id":1011,"price1":5490,"price2":5390,)"
      R"("theoValue":210233100,"theoVolume":412350000}],"knownTags":[{"cardType":1,"id":5,"name":"Maria",)"
      R"("number":9,"parentId":4,"pump":2,"tag":78,"timeStamp":45658.25}],"nextCardReadId":7,"nextDeliveryId":42,)"
      R"("tanks":[{"number":1,"volume":21450500},{"number":2,"volume":9000}]})";
  EXPECT_EQ(savedToJson(saved).dump(), written);
  // Reading the fixed text and writing it again must give the same bytes, so the reader can't drop
  // a member that the writer knows.
  EXPECT_EQ(savedToJson(savedFromJson(nlohmann::json::parse(written))).dump(), written);
  const SavedStation back = savedFromJson(nlohmann::json::parse(written));
  // The attendant and the card client are the same kind of value with different contents, so a
  // reader that mixed them up would fail here.
  EXPECT_EQ(back.deliveries[0].delivery.auth.attendant, d.auth.attendant);
  EXPECT_EQ(back.deliveries[0].delivery.auth.cardClient, d.auth.cardClient);
}

}  // namespace
}  // namespace pomra::server::record

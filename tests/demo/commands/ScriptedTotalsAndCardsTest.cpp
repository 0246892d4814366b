// Hose totals and card reads against the scripted library.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "ScriptedTest.h"
#include "pomra_codes.h"

using namespace pomra::commands;
using namespace pomra::records;
using namespace pomra::testing;

namespace {

// The three scripted answers chain into each other, so a selection resolves to one hose record:
// pump ordinal 3 gives pump ID 103, and hose number 2 on it gives hose ID 1032. TestConnection is
// not scripted here; tests that need it to fail replace it themselves.
class TotalsTest : public ScriptedTest {
 protected:
  void SetUp() override {
    // The ID is the ordinal plus 100, so a caller that passed the ordinal on in place of the ID
    // would show up in the recorded arguments.
    fake.on.GetPumpByOrdinal = [](int32_t index, int32_t* id) {
      *id = 100 + index;
      return 0;
    };
    fake.on.GetPumpHoseByNumber = [](int32_t pumpID, int32_t number, int32_t* hoseID) {
      *hoseID = pumpID * 10 + number;
      return 0;
    };
    // The twelve answers all differ, so two swapped fields change the expected line. Number is 5
    // although the test selects hose 2, which keeps the selected hose apart from the number the
    // record reports.
    fake.on.GetHosePropertiesEx2 = [](int32_t, int32_t* number, int32_t* pumpID, int32_t* tankID, int32_t* physical,
                                      double* theoValue, double* theoVolume, double* elecValue, double* elecVolume,
                                      int16_t* uve, double* price1, double* price2, int16_t* enabled) {
      *number = 5;
      *pumpID = 103;
      *tankID = 203;
      *physical = 4;
      *theoValue = 123456.78;
      *theoVolume = 2345.5;
      *elecValue = 123457.9;
      *elecVolume = 2346.25;
      *uve = 7;
      *price1 = 5.499;
      *price2 = 5.399;
      *enabled = 1;
      return 0;
    };
  }};

TEST_F(TotalsTest, LineShowsTheSelectionThenTheHoseRecord) {
  ReadHoseTotals(*lib, log, settings, 3, 2);
  // The chain of IDs is visible in the arguments: 3 becomes 103, and 103 with 2 becomes 1032. The
  // order matters because each lookup needs the ID the one before it returned.
  EXPECT_EQ(callTexts(), (std::vector<std::string>{"TestConnection()", "GetPumpByOrdinal(3, out)",
                                             "GetPumpHoseByNumber(103, 2, out)",
                                             "GetHosePropertiesEx2(1032, out, out, out, out, out, out, out, out, "
                                             "out, out, out, out)"}));
  // The electronic totals stand before the bracket with the selection, while the theoretical ones
  // stand inside it. Bico= 2 is the hose that was asked for and Number= 5 is what the record says.
  EXPECT_EQ(log.lines,
            QStringList{QStringLiteral(" --- Encerrantes:  Bomba= 3, Bico= 2, Enc Volume= 2346,25, Enc Value= 123457,9 "
                                       "[  Number= 5, PumpId= 103, TankID= 203, PhisicalNumber= 4, "
                                       "MtrTheoValue= 123456,78, MtrTheoVolume= 2345,5, UVAntenna= 7, "
                                       "Price1= 5,499, Price2= 5,399, Enabled= 1 ] ")});
}

TEST_F(TotalsTest, WholeTotalsHaveNoSeparator) {
  // The line is built straight from a record with two fields set, without a library call.
  // Comparing the start alone leaves the other fields out of the test.
  HoseProperties hose;
  hose.mtrElecVolume = 1000;
  hose.mtrElecValue = 5499;
  EXPECT_TRUE(totalsLine(1, 1, hose, settings)
                  .startsWith(QStringLiteral(" --- Encerrantes:  Bomba= 1, Bico= 1, Enc Volume= 1000, Enc Value= 5499 [ ")));
}

// Each pass lets one step fail and the earlier ones succeed, so it proves that the chain stops
// there and that no partial totals line is written.
TEST_F(TotalsTest, FirstFailingCallEndsTheClickWithItsErrorLineOnly) {
  const Names steps = {"TestConnection", "GetPumpByOrdinal", "GetPumpHoseByNumber", "GetHosePropertiesEx2"};
  for (std::size_t failing = 0; failing < steps.size(); ++failing) {
    SCOPED_TRACE(steps[failing]);
    // All passes share one fixture, so calls and lines left from the previous pass would spoil the
    // comparison.
    fake.calls.clear();
    log.lines.clear();
    fake.defaultResult = 0;
    // A failed connection test answers 1 and the later steps answer 10, so the error line also
    // shows that the code came from the step that failed.
    fake.on.TestConnection = [&] { return failing == 0 ? 1 : 0; };
    fake.on.GetPumpByOrdinal = [&, failing](int32_t index, int32_t* id) {
      *id = 100 + index;
      return failing == 1 ? 10 : 0;
    };
    fake.on.GetPumpHoseByNumber = [&, failing](int32_t, int32_t, int32_t* id) {
      *id = 9;
      return failing == 2 ? 10 : 0;
    };
    // The fixture's answer is replaced in the last pass alone, so nothing has to put it back. The
    // generic parameter pack stands in for the twelve output pointers, which stay unwritten.
    if (failing == 3) fake.on.GetHosePropertiesEx2 = [](int32_t, auto...) -> int32_t { return 10; };
    ReadHoseTotals(*lib, log, settings, 1, 1);
    // The expected calls are the steps up to and including the failing one, then ResultString for
    // the error text. With failing at 1 that is TestConnection, GetPumpByOrdinal, ResultString.
    Names expected(steps.begin(), steps.begin() + static_cast<long>(failing) + 1);
    expected.push_back("ResultString");
    EXPECT_EQ(fake.callNames(), expected);
    EXPECT_EQ(log.lines, QStringList{errorLineFor(failing == 0 ? 1 : 10)});
  }
}

// ---- Card reads ----------------------------------------------------------------

class CardReadsTest : public ScriptedTest {
 protected:
  // The server's stored card reads, front first, by ID.
  std::deque<int32_t> order;
  // Keyed by the IDs held in order. The store helper and the scripted delete change both
  // containers together, so an ID that can be looked up by ordinal also has properties.
  std::map<int32_t, CardRead> reads;

  // New reads go to the back, so the first one stored is the first one offered. IDs must be
  // distinct: a repeated ID would stand twice in order but share one record.
  void store(int32_t id, CardRead card) {
    order.push_back(id);
    reads[id] = std::move(card);
  }

  // The answers work on the live containers through this, so a delete in the middle of a click
  // moves the next read to ordinal 1. Tests may replace a single answer after this has run.
  void SetUp() override {
    fake.on.GetCardReadByOrdinal = [this](int32_t index, int32_t* id) {
      // Ordinals start at 1. With an empty list even ordinal 1 is out of range, and the answer 10
      // leaves the output ID untouched.
      if (index < 1 || static_cast<std::size_t>(index) > order.size()) return 10;
      *id = order[static_cast<std::size_t>(index - 1)];
      return 0;
    };
    fake.on.GetCardReadProperties = [this](int32_t id, int32_t* number, BSTR* name, int32_t* pumpID,
                                           int16_t* cardType, int32_t* parentID, int64_t* tag, double* timeStamp) {
      const auto found = reads.find(id);
      if (found == reads.end()) return 10;
      const CardRead& c = found->second;
      *number = c.number;
      putText(name, c.name);
      *pumpID = c.pumpID;
      *cardType = c.cardType;
      *parentID = c.parentID;
      *tag = c.tag;
      *timeStamp = c.timeStamp;
      return 0;
    };
    fake.on.DeleteCardRead = [this](int32_t id) {
      // Erasing from a deque invalidates the iterator, so the function returns straight after the
      // removal. An ID that is not stored falls through the loop and gives 10.
      for (auto it = order.begin(); it != order.end(); ++it)
        if (*it == id) {
          order.erase(it);
          reads.erase(id);
          return 0;
        }
      return 10;
    };
  }

  // Reads differ in pump and tag alone. The time stamp is a whole number of days, so the formatted
  // line ends with the date and has no time.
  static CardRead card(int32_t pumpID, int64_t tag) {
    CardRead c;
    c.number = 1234;
    c.name = QStringLiteral("Joao Frentista");
    c.pumpID = pumpID;
    c.cardType = 2;
    c.parentID = 9;
    c.tag = tag;
    c.timeStamp = 46006;  // midnight
    return c;
  }
};

TEST_F(CardReadsTest, NoStoredCardReadLogsNothing) {
  ReadCardReads(*lib, log, settings);
  // A failing lookup of ordinal 1 means the end of the list and not an error: ResultString is not
  // called and nothing is logged.
  EXPECT_EQ(fake.callNames(), (Names{"TestConnection", "GetCardReadByOrdinal"}));
  EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(CardReadsTest, EachStoredReadIsWrittenAuthorisedWithItsTagAndDeleted) {
  // The three tags cover the hex forms: 255 is padded to ten digits, 4294967296123 is 1000 times
  // 2^32 plus 123 and needs eleven, and -2 shows as its sixteen-digit two's complement.
  store(77, card(7, 255));
  store(78, card(103, 4294967296123));
  store(79, card(104, -2));
  ReadCardReads(*lib, log, settings);

  // A read gives two lines, first its properties and then the authorisation. The tag is in hex in
  // the first and in signed decimal in the second.
  EXPECT_EQ(log.lines,
            QStringList({QStringLiteral(" --- Cartao Lido:  ID= 77, Numero= 1234, Nome= Joao Frentista, PumpID= 7, "
                                        "CardType= 2, ParentID= 9, Tag= 00000000FF, TimeStamp= 15/12/2025"),
                         QStringLiteral(" --- Bomba 7Autorizada com Cartao 255"),
                         QStringLiteral(" --- Cartao Lido:  ID= 78, Numero= 1234, Nome= Joao Frentista, PumpID= 103, "
                                        "CardType= 2, ParentID= 9, Tag= 3E80000007B, TimeStamp= 15/12/2025"),
                         QStringLiteral(" --- Bomba 103Autorizada com Cartao 4294967296123"),
                         QStringLiteral(" --- Cartao Lido:  ID= 79, Numero= 1234, Nome= Joao Frentista, PumpID= 104, "
                                        "CardType= 2, ParentID= 9, Tag= FFFFFFFFFFFFFFFE, TimeStamp= 15/12/2025"),
                         QStringLiteral(" --- Bomba 104Autorizada com Cartao -2")}));
  std::vector<std::string> authorisations, deletes, lookups;
  for (const auto& call : fake.calls) {
    if (call.name == "TagAuthorise") authorisations.push_back(call.text());
    if (call.name == "DeleteCardRead") deletes.push_back(call.text());
    if (call.name == "GetCardReadByOrdinal") lookups.push_back(call.args.at(0));
  }
  // The pump and the tag come from the card read itself, and the other four arguments are the same
  // for all three reads.
  EXPECT_EQ(authorisations, (std::vector<std::string>{"TagAuthorise(7, 255, 1, 0, 255, 1)",
                                                      "TagAuthorise(103, 4294967296123, 1, 0, 255, 1)",
                                                      "TagAuthorise(104, -2, 1, 0, 255, 1)"}));
  EXPECT_EQ(deletes, (std::vector<std::string>{"DeleteCardRead(77)", "DeleteCardRead(78)", "DeleteCardRead(79)"}));
  // The command asks for ordinal 1 each time, because deleting the front read brings the next one
  // there. Counting the ordinal up instead would skip reads.
  EXPECT_EQ(lookups, (std::vector<std::string>{"1", "1", "1", "1"}));  // the last one finds the list empty
  EXPECT_EQ(fake.calls.front().name, "TestConnection");
}

TEST_F(CardReadsTest, TimeStampWithATimeShowsIt) {
  CardRead c = card(7, 1);
  // 0.59375 of a day is 14.25 hours, hence 14:15:00. It is 19/32, which a double holds exactly, so
  // rounding plays no part.
  c.timeStamp = 46006 + 0.59375;
  EXPECT_TRUE(cardReadLine(1, c, settings).endsWith(QStringLiteral(", TimeStamp= 15/12/2025 14:15:00")));
}

TEST(CardTag, IsTheUnsignedSixtyFourBitsInUpperCaseHexWithAtLeastTenDigits) {
  // Ten digits are a minimum and not a limit: 0xFFFFFFFFFF fills them exactly and the next value
  // up takes eleven. Negative tags are shown by their bit pattern, so -1 becomes sixteen F digits.
  const std::vector<std::pair<int64_t, const char*>> cases = {
      {0, "0000000000"},
      {255, "00000000FF"},
      {0xABCDEF, "0000ABCDEF"},
      {0xFFFFFFFFFF, "FFFFFFFFFF"},
      {0x10000000000, "10000000000"},
      {-1, "FFFFFFFFFFFFFFFF"},
      {INT64_MIN, "8000000000000000"},
      {INT64_MAX, "7FFFFFFFFFFFFFFF"},
  };
  for (const auto& [tag, hex] : cases) EXPECT_EQ(cardTagHex(tag), QString::fromUtf8(hex)) << tag;
}

TEST_F(CardReadsTest, FailingConnectionTestIsTheOnlyCall) {
  fake.on.TestConnection = [] { return 1; };
  // A read is waiting, so the missing lookup can come from nothing but the failed connection test.
  store(77, card(7, 255));
  ReadCardReads(*lib, log, settings);
  EXPECT_EQ(fake.callNames(), (Names{"TestConnection", "ResultString"}));
  EXPECT_EQ(log.lines, QStringList{errorLineFor(1)});
}

TEST_F(CardReadsTest, FailingPropertyReadEndsTheClick) {
  store(77, card(7, 255));
  fake.on.GetCardReadProperties = [](int32_t, auto...) -> int32_t { return 10; };
  ReadCardReads(*lib, log, settings);
  // Without its properties the read is neither logged nor authorised nor deleted, so the error
  // line stands alone.
  EXPECT_EQ(fake.callNames(), (Names{"TestConnection", "GetCardReadByOrdinal", "GetCardReadProperties", "ResultString"}));
  EXPECT_EQ(log.lines, QStringList{errorLineFor(10)});
}

TEST_F(CardReadsTest, FailingTagAuthoriseEndsTheClickAndKeepsTheRead) {
  store(77, card(7, 255));
  // A second read is stored so that a loop that carried on after the failure would show as another
  // lookup.
  store(78, card(8, 256));
  fake.on.TagAuthorise = [](int32_t, int64_t, int16_t, double, int16_t, int16_t) { return 11; };
  ReadCardReads(*lib, log, settings);
  EXPECT_EQ(fake.count("DeleteCardRead"), 0);
  EXPECT_EQ(fake.count("GetCardReadByOrdinal"), 1);
  // The size is asserted because the next line indexes the list. The first line is the card read,
  // which is logged before the authorisation is tried.
  ASSERT_EQ(log.lines.size(), 2);
  EXPECT_EQ(log.lines[1], errorLineFor(11));
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(CardReadsTest, FailingDeleteEndsTheClickAfterTheAuthorisation) {
  store(77, card(7, 255));
  store(78, card(8, 256));
  fake.on.DeleteCardRead = [](int32_t) { return 10; };
  ReadCardReads(*lib, log, settings);
  EXPECT_EQ(fake.count("TagAuthorise"), 1);
  EXPECT_EQ(fake.count("GetCardReadByOrdinal"), 1);
  // The three lines are the read, the successful authorisation and the error of the delete. The
  // read stays in the list, and the click does not go on to the second one.
  ASSERT_EQ(log.lines.size(), 3);
  EXPECT_EQ(log.lines[1], QStringLiteral(" --- Bomba 7Autorizada com Cartao 255"));
  EXPECT_EQ(log.lines[2], errorLineFor(10));
}

TEST_F(CardReadsTest, ReadOfferedAgainAfterItsDeleteEndsTheClick) {
  // A library whose delete succeeds but whose list keeps the read.
  store(77, card(7, 255));
  fake.on.DeleteCardRead = [](int32_t) { return 0; };
  ReadCardReads(*lib, log, settings);
  // The command has to notice that ordinal 1 gives the ID it has just deleted. Without that check
  // it would authorise the same card again and again and never reach an empty list.
  EXPECT_EQ(fake.count("TagAuthorise"), 1);
  EXPECT_EQ(fake.count("DeleteCardRead"), 1);
  ASSERT_EQ(log.lines.size(), 3);
  EXPECT_EQ(log.lines[2], QStringLiteral("        *** Error: Cartao 77 continua na lista depois de apagado"));
}

TEST_F(CardReadsTest, ADifferentReadAtTheFrontAfterADeleteIsWorkedOn) {
  // The next read may reach the front while the click runs: it is processed too.
  store(77, card(7, 255));
  // Deleting 77 puts read 80 at the front, and deleting 80 adds nothing, so the loop ends. Popping
  // the front is enough because the command works on ordinal 1.
  fake.on.DeleteCardRead = [this](int32_t id) {
    order.pop_front();
    reads.erase(id);
    if (id == 77) store(80, card(9, 300));
    return 0;
  };
  ReadCardReads(*lib, log, settings);
  // Both reads go through the whole sequence, with one delete and two log lines apiece. The repeat
  // check therefore compares IDs and does not simply stop after a delete.
  EXPECT_EQ(fake.count("DeleteCardRead"), 2);
  EXPECT_EQ(log.lines.size(), 4);
}

}  // namespace

// The event lines, built from records alone.
#include <gtest/gtest.h>

#include "QtPrinting.h"

#include "EventLines.h"
#include "EventSamples.h"
#include "TestNames.h"

namespace pomra::monitor {
namespace {

using namespace pomra::monitor::testing;
using pomra::testing::PrintedName;

const RegionalSettings kBrazil = RegionalSettings::brazilian();

// The nozzle line takes no settings because it holds no real and no date, only a hexadecimal code
// worked out from the pump and hose numbers.
TEST(EventLines, PumpEventLineListsEveryFieldUnderItsLabel) {
  EXPECT_EQ(pumpEventLine(samplePumpEvent(), kBrazil), kPumpEventLine);
  EXPECT_EQ(pumpNozzleLine(samplePumpEvent()), kPumpNozzleLine);
}

// Only Price is set, so the test also relies on a fresh PumpEvent starting with its other reals at
// zero. A whole value prints as "5", with neither a decimal comma nor padding zeros.
TEST(EventLines, PumpEventLineWritesWholeRealsWithoutSeparator) {
  PumpEvent e;
  e.Price = 5;
  const QString line = pumpEventLine(e, kBrazil);
  EXPECT_TRUE(line.contains(QStringLiteral(", Price= 5, Volume= 0, Value= 0,"))) << line.toStdString();
  EXPECT_TRUE(line.endsWith(QStringLiteral(",CurFlowRate= 0,PeakFlowRate= 0"))) << line.toStdString();
}

// The event line prints the full 32-bit numbers while the nozzle code cuts them to 16 bits first.
// Pump 65541 becomes 5 and hose 65539 becomes 3, so the code is 128 + 5 + 3 = 136, which is 0x88.
TEST(EventLines, NozzleCodeTakesTheLowSixteenBitsOfPumpAndHose) {
  PumpEvent e = samplePumpEvent();
  e.PumpNumber = 65536 + 5;
  e.pHoseNumber = 65536 + 3;
  EXPECT_TRUE(pumpEventLine(e, kBrazil).contains(QStringLiteral(", PumpNumber= 65541,")));
  EXPECT_TRUE(pumpEventLine(e, kBrazil).contains(QStringLiteral(", HoseNumber= 65539,")));
  EXPECT_EQ(pumpNozzleLine(e), QStringLiteral("             Bico Equivalente CBC: 88"));

  // The delivery line follows the same rule: pump 65537 becomes 1 and hose 65540 becomes 4, giving
  // 192 + 1 + 3 = 196, or 0xC4.
  DeliveryEvent d = sampleDeliveryEvent();
  d.pPumpNumber = 65536 + 1;
  d.pHoseNumber = 65536 + 4;
  EXPECT_EQ(deliveryNozzleLine(d), QStringLiteral("            Bico Equivalente CBC: C4"));
}

TEST(EventLines, DeliveryEventLineListsEveryFieldUnderItsLabel) {
  EXPECT_EQ(deliveryEventLine(sampleDeliveryEvent(), kBrazil), kDeliveryEventLine);
  EXPECT_EQ(deliveryNozzleLine(sampleDeliveryEvent()), kDeliveryNozzleLine);
}

TEST(EventLines, CardReadLineListsEveryFieldUnderItsLabel) {
  EXPECT_EQ(cardReadLine(sampleCardReadEvent(), kBrazil), kCardReadLine);
}

TEST(EventLines, OneLineKindsListEveryFieldUnderItsLabel) {
  EXPECT_EQ(hoseTotalsLine(sampleHoseTotalsEvent(), kBrazil), kHoseTotalsLine);
  EXPECT_EQ(serverEventLine(sampleServerEvent()), kServerEventLine);
  EXPECT_EQ(clientEventLine(sampleClientEvent()), kClientEventLine);
  EXPECT_EQ(zigBeeLine(sampleZigBeeEvent()), kZigBeeLine);
  EXPECT_EQ(logEventLine(sampleLogEvent(), kBrazil), kLogEventLine);
  EXPECT_EQ(tankStatusLine(sampleTankStatusEvent(), kBrazil), kTankStatusLine);
}

// The label keeps its trailing space when the text is empty, so the line ends in "EventText= " and
// not in the equals sign.
TEST(EventLines, ServerEventWithEmptyTextEndsWithItsLabel) {
  EXPECT_EQ(serverEventLine({-3, QString()}), QStringLiteral("       ServerEvent:   EventID= -3, EventText= "));
}

// The mask is printed as a signed 32-bit number: 0x80000001 is -2147483648 + 1 = -2147483647. It
// is the last field of the line, which is why endsWith is enough.
TEST(EventLines, TankAlarmMaskWithTopBitIsOneNegativeNumber) {
  TankStatusEvent e = sampleTankStatusEvent();
  e.pAlarmsMask = static_cast<int32_t>(0x80000001u);
  EXPECT_TRUE(tankStatusLine(e, kBrazil).endsWith(QStringLiteral(", AlarmsMask: -2147483647")));
}

// Works on a copy, so kBrazil keeps its comma for the other tests. The same record that gives
// "1500,5" under kBrazil must give "1500.5" here, which shows that the separator comes from the
// argument.
TEST(EventLines, RealsAndDatesFollowTheSettingsPassedIn) {
  RegionalSettings settings = kBrazil;
  settings.decimalSeparator = QLatin1Char('.');
  const QString line = logEventLine(sampleLogEvent(), settings);
  EXPECT_TRUE(line.contains(QStringLiteral(", Volume: 1500.5, Value: 7.25,"))) << line.toStdString();
}

struct NozzleCase {
  int16_t pump;
  int16_t hose;
  const char* code;
  friend void PrintTo(const NozzleCase& c, std::ostream* out) { *out << "pump " << c.pump << " hose " << c.hose; }
};

class CompanyIDTable : public ::testing::TestWithParam<NozzleCase> {};

// CompanyID takes the hose first and the pump second, the reverse of the field order in
// NozzleCase. Swapping them would still compile, since both are int16_t.
TEST_P(CompanyIDTable, GivesTheEquivalentNozzleCode) {
  const NozzleCase& c = GetParam();
  EXPECT_EQ(CompanyID(c.hose, c.pump), QString::fromLatin1(c.code)) << "pump " << c.pump << ", hose " << c.hose;
}

// The code is the pump plus 3, plus 64 for each hose from 2 to 4 above the first, in hexadecimal
// with at least two digits. Pump 32, hose 4 gives 192 + 35 = 227, or E3. Hoses outside 1 to 4 add
// nothing, so hose 5 gives the same code as hose 1. The result is not cut to a byte: pump 61, hose
// 4 gives 256, or 100, and pump -4, hose 1 gives -1, written as FFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Examples, CompanyIDTable,
                         ::testing::Values(NozzleCase{1, 1, "04"}, NozzleCase{1, 2, "44"}, NozzleCase{1, 3, "84"},
                                           NozzleCase{1, 4, "C4"}, NozzleCase{12, 1, "0F"}, NozzleCase{32, 4, "E3"},
                                           NozzleCase{60, 4, "FF"}, NozzleCase{61, 4, "100"},
                                           NozzleCase{1, 5, "04"}, NozzleCase{0, 0, "03"},
                                           NozzleCase{-4, 1, "FFFFFFFF"}, NozzleCase{3, 2, "46"},
                                           NozzleCase{2, -1, "05"}),
                         PrintedName{});

struct CardTypeCase {
  int16_t type;
  QString name;
  int64_t tag;
  QString secondLine;
  friend void PrintTo(const CardTypeCase& c, std::ostream* out) {
    *out << "type " << c.type << ' ' << c.name.toStdString();
  }
};

class CardTypeTable : public ::testing::TestWithParam<CardTypeCase> {};

// Only the type, name and tag vary; the other fields keep their sample values and must not show in
// the second line.
TEST_P(CardTypeTable, SecondLineNamesTheKindOfCard) {
  const CardTypeCase& c = GetParam();
  CardReadEvent e = sampleCardReadEvent();
  e.pCardType = c.type;
  e.pName = c.name;
  e.pTag = c.tag;
  EXPECT_EQ(cardTypeLine(e), c.secondLine) << "card type " << c.type;
}

// The kind is chosen on the low byte of the type, so 257 (0x0101) reads as 1, an attendant. An
// unknown type is still printed whole: -1 shows as -1, not 255. Type 6 has a text of its own that
// leaves out the name. An empty name leaves its place blank before the comma.
INSTANTIATE_TEST_SUITE_P(
    Types, CardTypeTable,
    ::testing::Values(
        CardTypeCase{1, "ANA", 255, "               Attendant: ANA, tag255"},
        CardTypeCase{2, "BETO", 12, "       Blocked attendant: BETO, tag12"},
        CardTypeCase{3, "CARLA", 13, "   Wrong shift attendant: CARLA, tag13"},
        CardTypeCase{4, "FROTA", 14, "                  Client: FROTA, tag14"},
        CardTypeCase{5, "DEVEDOR", 15, "          Blocked Client: DEVEDOR, tag15"},
        CardTypeCase{6, "IGNORADO", 16, "         Unknown tag read: 16"},
        CardTypeCase{0, "ANA", 17, "         Unknown tag type: 0, tag17"},
        CardTypeCase{7, "ANA", 18, "         Unknown tag type: 7, tag18"},
        CardTypeCase{9, "ANA", 19, "         Unknown tag type: 9, tag19"},
        CardTypeCase{257, "ANA", 20, "               Attendant: ANA, tag20"},
        CardTypeCase{-1, "ANA", 21, "         Unknown tag type: -1, tag21"},
        CardTypeCase{1, "", 22, "               Attendant: , tag22"},
        CardTypeCase{4, "X", -9000000000, "                  Client: X, tag-9000000000"}),
    PrintedName{});

// Unlike the second line, which picks its text by the low byte, this line shows the type as
// stored: 257 stays 257.
TEST(EventLines, CardReadLineShowsTheWholeCardTypeAndANegativeTag) {
  CardReadEvent e = sampleCardReadEvent();
  e.pCardType = 257;
  e.pTag = -42;
  const QString line = cardReadLine(e, kBrazil);
  EXPECT_TRUE(line.contains(QStringLiteral(",  CardType= 257,"))) << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral(",  Tag= -42,"))) << line.toStdString();
}

}  // namespace
}  // namespace pomra::monitor

// The listings against the scripted library: what is called, in which order,
// with which arguments, and the lines written, on the paths a real server
// cannot be made to show.
#include <gtest/gtest.h>

#include "TestNames.h"

#include <string>
#include <vector>

#include "Listings.h"
#include "ScriptedTest.h"
#include "pomra_codes.h"

using namespace pomra::listings;
using namespace pomra::testing;

namespace {

using pomra::testing::PrintTo;

// Scripts the counts and ordinal lookups of the lists in one go; each test then adds the property
// reads or failures it is about.
class ListingsTest : public ScriptedTest {
 protected:
  // Every list holds `count` items whose IDs are 100 + ordinal.
  void listsOf(int32_t count) {
    // The count is captured by value because the handlers are still used after listsOf has
    // returned.
    auto counter = [count](int32_t* n) { *n = count; return 0; };
    fake.on.GetGradesCount = counter;
    fake.on.GetTanksCount = counter;
    fake.on.GetPumpsCount = counter;
    fake.on.GetHosesCount = counter;
    fake.on.GetDeliveriesCount = counter;
    // The lookup succeeds for any index, even one past the count, so a walk that goes too far
    // shows up in the recorded calls rather than as an error.
    auto byOrdinal = [](int32_t index, int32_t* id) { *id = 100 + index; return 0; };
    fake.on.GetGradeByOrdinal = byOrdinal;
    fake.on.GetTankByOrdinal = byOrdinal;
    fake.on.GetPumpByOrdinal = byOrdinal;
    fake.on.GetHoseByOrdinal = byOrdinal;
    fake.on.GetDeliveryByOrdinal = byOrdinal;
  }
};

// ---- Golden lines: the library's outputs land in the right fields ---------

TEST_F(ListingsTest, GradeLineCarriesEveryFieldInOrder) {
  listsOf(1);
  fake.on.GetGradePropertiesEx = [](int32_t, int32_t* number, BSTR* name, BSTR* shortName, BSTR* code,
                                    int16_t* type) {
    *number = 1;
    putText(name, QStringLiteral("Gasolina"));
    putText(shortName, QStringLiteral("GC"));
    putText(code, QStringLiteral("01"));
    *type = 2;
    return 0;
  };
  ShowGrades(*lib, log, settings);
  // The whole log is compared: these lists write no count line, unlike the deliveries. The three
  // spaces before "Tipo" are part of the text.
  EXPECT_EQ(log.lines, QStringList({QStringLiteral("[Produtos]---------------------------------------------------"),
                                    QStringLiteral("      Grade: 1, Nome: Gasolina, Abreviado: GC, Codigo: 01,   Tipo: 2")}));
}

TEST_F(ListingsTest, TankLineCarriesEveryFieldInOrder) {
  listsOf(1);
  // The numeric outputs all differ, so a value that lands in the wrong field changes the line.
  fake.on.GetTankPropertiesEx = [](int32_t, int32_t* number, BSTR* name, int32_t* gradeID, int16_t* type,
                                   double* capacity, double* diameter, double* theo, double* gauge, double* tc,
                                   double* ullage, double* temperature, double* level, double* waterVolume,
                                   double* waterLevel, int32_t* gaugeID, int16_t* probeNo, int32_t* alarms) {
    *number = 3;
    putText(name, QStringLiteral("Tanque Diesel"));
    *gradeID = 4;
    *type = 5;
    *capacity = 30000;
    *diameter = 2.5;
    *theo = 12345.678;
    *gauge = 12000.5;
    *tc = 11950.25;
    *ullage = 17999.5;
    *temperature = 23.4;
    *level = 1.125;
    *waterVolume = 0.0005;
    *waterLevel = 0;
    *gaugeID = 7;
    *probeNo = -8;
    *alarms = static_cast<int32_t>(0x80000001u);
    return 0;
  };
  ShowTanks(*lib, log, settings);
  ASSERT_EQ(log.lines.size(), 2);
  EXPECT_EQ(log.lines[0], QStringLiteral("[Tanques]---------------------------------------------------"));
  // The numbers have a decimal comma, no thousands separator and no exponent: 30000 stays "30000"
  // and 0.0005 becomes "0,0005". The alarm mask is printed as a signed number, so 0x80000001 reads
  // -2147483647.
  EXPECT_EQ(log.lines[1],
            QStringLiteral("     Tanque: 3, Nome: Tanque Diesel, Produto: 4, Tipo: 5, Capacidade: 30000, Diametro: 2,5, "
                           "TheoVolume: 12345,678, GaugeVolume: 12000,5, GaugeTCVolume: 11950,25, "
                           "GaugeUllage: 17999,5, GaugeTemperature: 23,4, GaugeLevel: 1,125, "
                           "GaugeWaterVolume: 0,0005, GaugeWaterLevel: 0, GaugeID: 7, ProbeNo: -8, "
                           "GaugeAlarmsMask: -2147483647"));
}

TEST_F(ListingsTest, PumpLineCarriesEveryFieldInOrder) {
  listsOf(1);
  // The numbers run from 2 to 20 in the order of the parameters and end with -21, so a skipped or
  // swapped output is easy to spot in the line. The negative last value also checks that the sign
  // is kept.
  fake.on.GetPumpPropertiesEx = [](int32_t, int32_t* number, BSTR* name, int16_t* physical, int16_t* side,
                                   int16_t* address, int16_t* level1, int16_t* level2, int16_t* priceFmt,
                                   int16_t* volumeFmt, int16_t* valueFmt, int16_t* type, int32_t* port,
                                   int32_t* attendant, int16_t* authMode, int16_t* stackMode, int16_t* prepay,
                                   int16_t* preauth, int32_t* slot, int32_t* muxSlot, int16_t* priceControl,
                                   int16_t* hasPreset) {
    *number = 2;
    putText(name, QStringLiteral("Bomba Dois"));
    *physical = 3;
    *side = 4;
    *address = 5;
    *level1 = 6;
    *level2 = 7;
    *priceFmt = 8;
    *volumeFmt = 9;
    *valueFmt = 10;
    *type = 11;
    *port = 12;
    *attendant = 13;
    *authMode = 14;
    *stackMode = 15;
    *prepay = 16;
    *preauth = 17;
    *slot = 18;
    *muxSlot = 19;
    *priceControl = 20;
    *hasPreset = -21;
    return 0;
  };
  ShowPumps(*lib, log, settings);
  ASSERT_EQ(log.lines.size(), 2);
  EXPECT_EQ(log.lines[0], QStringLiteral("[Bombas]---------------------------------------------------"));
  // Labels such as "PhicalNumber", "PTipe" and "PrepayAllwed" are what the listing writes, so they
  // must change here and in the listing together.
  EXPECT_EQ(log.lines[1],
            QStringLiteral("            Bomba: 2, Nome: Bomba Dois, PhicalNumber: 3, Side: 4, Address: 5, "
                           "PriceLevel1: 6, PriceLevel2: 7, PriceDspFormat: 8, VolumeDspFormat: 9, "
                           "ValueDspFormat: 10, PTipe: 11, PortID: 12, AttendantID: 13, AutoMode: 14, "
                           "StackMode: 15, PrepayAllwed: 16, PreauthAllowed: 17, SlotZigBeeID: 18, "
                           "MuxSlotZigBeeID: 19, PriceControl: 20, HasPreset: -21"));
}

TEST_F(ListingsTest, HoseLineCarriesEveryFieldInOrder) {
  listsOf(1);
  // The two meter pairs are close but not equal (123456.78 and 123457.9, 2345.5 and 2346.25), so
  // exchanging them would be noticed.
  fake.on.GetHosePropertiesEx2 = [](int32_t, int32_t* number, int32_t* pumpID, int32_t* tankID, int32_t* physical,
                                    double* theoValue, double* theoVolume, double* elecValue, double* elecVolume,
                                    int16_t* uve, double* price1, double* price2, int16_t* enabled) {
    *number = 2;
    *pumpID = 102;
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
  ShowHoses(*lib, log, settings);
  ASSERT_EQ(log.lines.size(), 2);
  EXPECT_EQ(log.lines[0], QStringLiteral("[Bicos]---------------------------------------------------"));
  // Decimals are not padded to a fixed length: 123457.9 is written "123457,9" beside "123456,78".
  EXPECT_EQ(log.lines[1],
            QStringLiteral("            Bico: 2, PumpID: 102, TankID: 203, PhisicalNumber: 4, MtrTheoValue: 123456,78, "
                           "MtrTheoVolume: 2345,5, MtrElecValue: 123457,9, MtrElecVolume: 2346,25, UVEAntena: 7, "
                           "Price1: 5,499, Price2: 5,399, Enables: 1"));
}

TEST_F(ListingsTest, HeadersAreTheBracketedNameAndFiftyOneHyphens) {
  // Other tests build their expected lines with the header functions and would follow a wrong
  // header. Here the text is put together independently.
  const QString hyphens(51, QLatin1Char('-'));
  EXPECT_EQ(gradesHeader(), QStringLiteral("[Produtos]") + hyphens);
  EXPECT_EQ(tanksHeader(), QStringLiteral("[Tanques]") + hyphens);
  EXPECT_EQ(pumpsHeader(), QStringLiteral("[Bombas]") + hyphens);
  EXPECT_EQ(hosesHeader(), QStringLiteral("[Bicos]") + hyphens);
  EXPECT_EQ(deliveriesHeader(), QStringLiteral("[Abastecimentos]") + hyphens);
}

// ---- The list walk ---------------------------------------------------------

// Runs the four listings as the configuration button does.
void showConfiguration(TPomraClient& lib, MessageLog& log, const RegionalSettings& settings) {
  // The order is fixed, as the tests below expect the headers and calls in this sequence. Each
  // list is started whatever happened to the one before.
  ShowGrades(lib, log, settings);
  ShowTanks(lib, log, settings);
  ShowPumps(lib, log, settings);
  ShowHoses(lib, log, settings);
}

TEST_F(ListingsTest, EveryCountFailingGivesFourHeadersEachWithItsErrorLine) {
  // No handler is set in this test, so the counts return this default result.
  fake.defaultResult = 1;
  showConfiguration(*lib, log, settings);
  EXPECT_EQ(log.lines, QStringList({gradesHeader(), errorLineFor(1), tanksHeader(), errorLineFor(1), pumpsHeader(), errorLineFor(1),
                                    hosesHeader(), errorLineFor(1)}));
  // ResultString follows each failing count because the error line needs its text. No ordinal is
  // looked up after a failed count.
  EXPECT_EQ(fake.callNames(), (Names{"GetGradesCount", "ResultString", "GetTanksCount", "ResultString",
                                     "GetPumpsCount", "ResultString", "GetHosesCount", "ResultString"}));
}

TEST_F(ListingsTest, CountOfZeroOrLessWritesTheHeadersAloneAndAsksForNoOrdinal) {
  // A negative count that is returned with success is treated as an empty list, not as an error.
  for (int32_t count : {0, -2}) {
    SCOPED_TRACE(count);
    // Both rounds use the same fake and log, so what the first one left must go before the second
    // is checked.
    fake.calls.clear();
    log.lines.clear();
    listsOf(count);
    showConfiguration(*lib, log, settings);
    EXPECT_EQ(log.lines, QStringList({gradesHeader(), tanksHeader(), pumpsHeader(), hosesHeader()}));
    EXPECT_EQ(fake.callNames(), (Names{"GetGradesCount", "GetTanksCount", "GetPumpsCount", "GetHosesCount"}));
  }
}

// The same walk for each of the four lists: item 2 of 3 cannot be read.
struct ListCase {
  const char* name;
  // The four listing functions share this signature, which lets a case hold any one of them.
  void (*show)(TPomraClient&, MessageLog&, const RegionalSettings&);
  // The call names are written as the fake records them, since they are compared with callNames().
  const char* count;
  const char* byOrdinal;
  const char* properties;
};

class EachList : public ListingsTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(EachList, FailingPropertyReadSkipsThatItemOnly) {
  const ListCase& list = GetParam();
  listsOf(3);
  // Outputs left as they are; only the item with ID 102 fails.
  auto failSecond = [](int32_t id, auto...) -> int32_t { return id == 102 ? 10 : 0; };
  // All four handlers are set although a case runs only one list, which saves choosing by case.
  fake.on.GetGradePropertiesEx = failSecond;
  fake.on.GetTankPropertiesEx = failSecond;
  fake.on.GetPumpPropertiesEx = failSecond;
  fake.on.GetHosePropertiesEx2 = failSecond;
  list.show(*lib, log, settings);

  // Header, item 1, the error line and item 3. The log is printed if the size is wrong, as the
  // index checks below cannot run then.
  ASSERT_EQ(log.lines.size(), 4) << log.lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(log.lines[2], errorLineFor(10));
  EXPECT_EQ(log.lines[1], log.lines[3]);  // items 1 and 3 are written, both with the untouched outputs
  // ResultString comes right after the failed read, and the walk then goes on to the next ordinal.
  EXPECT_EQ(fake.callNames(), (Names{list.count, list.byOrdinal, list.properties, list.byOrdinal, list.properties,
                                     "ResultString", list.byOrdinal, list.properties}));
  // Ordinals upward from 1, each property read with the ID just returned.
  EXPECT_EQ(fake.calls[1].args.at(0), "1");
  EXPECT_EQ(fake.calls[2].args.at(0), "101");
  EXPECT_EQ(fake.calls[3].args.at(0), "2");
  EXPECT_EQ(fake.calls[4].args.at(0), "102");
  // Call 5 is the ResultString of the failed item, so the third item's lookup and read are calls 6
  // and 7.
  EXPECT_EQ(fake.calls[6].args.at(0), "3");
  EXPECT_EQ(fake.calls[7].args.at(0), "103");
}

TEST_P(EachList, FailingOrdinalLookupEndsTheList) {
  const ListCase& list = GetParam();
  listsOf(3);
  // An ID is filled in along with the failure, so a listing that ignored the result would go on to
  // read item 102.
  auto failAtTwo = [](int32_t index, int32_t* id) {
    *id = 100 + index;
    return index == 2 ? 10 : 0;
  };
  fake.on.GetGradeByOrdinal = failAtTwo;
  fake.on.GetTankByOrdinal = failAtTwo;
  fake.on.GetPumpByOrdinal = failAtTwo;
  fake.on.GetHoseByOrdinal = failAtTwo;
  list.show(*lib, log, settings);

  // Header, item 1 and the error line.
  ASSERT_EQ(log.lines.size(), 3);
  EXPECT_EQ(log.lines[2], errorLineFor(10));
  // No property read follows the failed lookup and ordinal 3 is not asked for, in contrast to a
  // failed read, which skips one item.
  EXPECT_EQ(fake.callNames(),
            (Names{list.count, list.byOrdinal, list.properties, list.byOrdinal, "ResultString"}));
}

// A further list would need a row here, and its handlers in listsOf and in the two tests above.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationLists, EachList,
    ::testing::Values(ListCase{"Grades", ShowGrades, "GetGradesCount", "GetGradeByOrdinal", "GetGradePropertiesEx"},
                      ListCase{"Tanks", ShowTanks, "GetTanksCount", "GetTankByOrdinal", "GetTankPropertiesEx"},
                      ListCase{"Pumps", ShowPumps, "GetPumpsCount", "GetPumpByOrdinal", "GetPumpPropertiesEx"},
                      ListCase{"Hoses", ShowHoses, "GetHosesCount", "GetHoseByOrdinal", "GetHosePropertiesEx2"}),
    pomra::testing::PrintedName{});

TEST_F(ListingsTest, EachListFollowsWhateverHappenedToTheOneBefore) {
  listsOf(1);
  // Three lists fail at three different stages: the count with 4, the lookup with 5 and the
  // property read with 6. The distinct codes show which failure each error line belongs to.
  fake.on.GetGradesCount = [](int32_t*) { return 4; };
  fake.on.GetTankByOrdinal = [](int32_t, int32_t*) { return 5; };
  fake.on.GetPumpPropertiesEx = [](int32_t, auto...) -> int32_t { return 6; };
  showConfiguration(*lib, log, settings);
  // The hoses succeed with outputs that nothing filled in, so their line equals that of a new
  // HoseProperties.
  EXPECT_EQ(log.lines, QStringList({gradesHeader(), errorLineFor(4), tanksHeader(), errorLineFor(5), pumpsHeader(), errorLineFor(6),
                                    hosesHeader(), hoseLine(HoseProperties{}, settings)}));
}

TEST_F(ListingsTest, NothingIsCalledWithoutABoundLibrary) {
  // No library can be loaded from a path that does not exist, which gives a client with nothing
  // bound.
  TPomraClient unbound(ShowMessage{}, "/nonexistent/PomraClient.dll");
  ASSERT_FALSE(unbound.IsLoaded());
  showConfiguration(unbound, log, settings);
  ListDeliveries(unbound, log, settings);
  // Not even the headers are written, whereas a bound library whose count fails still gets a
  // header and an error line.
  EXPECT_TRUE(log.lines.isEmpty());
}

}  // namespace

// The commands against our real server through our real client library.
#include <gtest/gtest.h>

#include <cmath>

#include "Commands.h"
#include "RealForecourt.h"

using namespace pomra::testing;
using namespace pomra::commands;
using namespace pomra::records;

namespace {

// The tests run a command through the client library and then compare three views of the result:
// the log line, what the library reports and what the server holds. The helpers translate pump and
// hose numbers into the IDs that the library works with.
class ServerCommands : public RealForecourtTest {
 protected:
  int32_t pumpID(int32_t ordinal) {
    int32_t id = 0;
    // ASSERT macros cannot be used in a function that returns a value, so a failed lookup marks
    // the test as failed and the function still returns.
    EXPECT_EQ(lib.GetPumpByOrdinal(ordinal, &id), 0);
    return id;
  }
  // The summary of the hose with that pump and hose number, by walking the list.
  bool findHose(int32_t pumpNumber, int32_t hoseNumber, int32_t& id, HoseSummary& summary) {
    int32_t count = 0;
    // A library failure gives the same false as a hose that is not there. After false, id and
    // summary may hold the last hose visited and must not be used.
    if (lib.GetHosesCount(&count) != 0) return false;
    // Ordinals run from 1 up to and including the count.
    for (int32_t ordinal = 1; ordinal <= count; ++ordinal) {
      if (lib.GetHoseByOrdinal(ordinal, &id) != 0 || fetchHoseSummary(lib, id, summary) != 0) return false;
      // Both numbers must match, since hose numbers start again on each pump: hose 1 exists on
      // pump 1 and on pump 2.
      if (summary.pumpNumber == pumpNumber && summary.number == hoseNumber) return true;
    }
    return false;
  }
};

TEST_F(ServerCommands, AuthoriseThenStopAPump) {
  // The pump has to start idle, or finding it authorised later would prove nothing about the
  // command.
  ASSERT_EQ(forecourt.pumpState(1), kPumpIdle);
  AuthorisePump(lib, log, 1);
  EXPECT_EQ(log.lines, QStringList{QStringLiteral("Bomba 1 Autorizada!")});
  EXPECT_EQ(forecourt.pumpState(1), kPumpAuthorised);
  const auto authorised = forecourt.onServer("Pumps", {{"Number", 1}});
  EXPECT_EQ(authorised.at("State"), kPumpAuthorised);
  // Asserted because the next line reads a member, which a null value does not have.
  ASSERT_TRUE(authorised.at("Authorisation").is_object());
  // This is the client number that the logon sends, so the server has tied the authorisation to
  // this client.
  EXPECT_EQ(authorised.at("Authorisation").at("ByClient"), 25);

  StopPump(lib, log, 1);
  // The log is not cleared between the two commands, so the first line is still there.
  EXPECT_EQ(log.lines, QStringList({QStringLiteral("Bomba 1 Autorizada!"), QStringLiteral("Bomba 1 Desautorizada!")}));
  EXPECT_EQ(forecourt.pumpState(1), kPumpIdle);
  const auto stopped = forecourt.onServer("Pumps", {{"Number", 1}});
  EXPECT_EQ(stopped.at("State"), kPumpIdle);
  // Stopping removes the authorisation as well as changing the state, so nothing of it is left for
  // the next delivery.
  EXPECT_TRUE(stopped.at("Authorisation").is_null());
}

TEST_F(ServerCommands, AnOrdinalBeyondTheStationGivesOnlyTheErrorLine) {
  int32_t pumps = 0;
  ASSERT_EQ(lib.GetPumpsCount(&pumps), 0);
  // Ordinals end at the count, so one more is the first that does not exist. Taking it from the
  // library keeps the test independent of the size of the station.
  AuthorisePump(lib, log, pumps + 1);
  ASSERT_EQ(log.lines.size(), 1);
  // The start of the line is enough here: it shows that an error was reported without tying the
  // test to its code or wording.
  EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("        *** Error: ("))) << log.lines[0].toStdString();
}

TEST_F(ServerCommands, VolumePresetEndsTheDeliveryAtTheLimit) {
  // The value arrives as the text of a masked field, with a leading blank and a decimal comma. It
  // is read as 5, and the log line shows it without the zeros.
  SendPreset(lib, log, settings, 2, 1, 3, QStringLiteral(" 5,000"));
  ASSERT_EQ(log.lines, QStringList{QStringLiteral("Preset Enviado: Bomba 2, Bico 1, Tipo 3, Valor 5, Nivel de Preco 1")});
  // The server holds a volume limit of 5 litres for hose 1 at price level 1.
  const auto authorisation = forecourt.onServer("Pumps", {{"Number", 2}}).at("Authorisation");
  ASSERT_TRUE(authorisation.is_object());
  EXPECT_EQ(authorisation.at("LimitType"), 3);
  // The library takes litres and the server keeps millilitres, so 5 becomes 5000.
  EXPECT_EQ(authorisation.at("VolumeLimitMl"), 5000);
  EXPECT_EQ(authorisation.at("HoseMask"), 1);
  EXPECT_EQ(authorisation.at("PriceLevel"), 1);

  forecourt.server.sim("LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
  // The delivery record appears some time after the nozzle is lifted, so simulated time is moved
  // on until the server has one.
  ASSERT_TRUE(forecourt.advanceUntil([&] { return !forecourt.onServer("Deliveries", {{"Pump", 2}}).is_null(); }));
  // Well past the time the limit takes to flow.
  forecourt.server.sim("Advance", {{"Milliseconds", 120000}});
  const auto delivery = forecourt.onServer("Deliveries", {{"Pump", 2}});
  // The volume is exactly the limit although far more time has passed than 5 litres need, so the
  // flow stopped at the limit and did not run over it.
  EXPECT_EQ(delivery.at("VolumeMl"), 5000);
  EXPECT_NE(delivery.at("CompletedMs"), 0);
  // And the library reports the same delivery.
  int32_t deliveryID = 0;
  ASSERT_EQ(lib.GetDeliveryByOrdinal(1, &deliveryID), 0);
  DeliveryProperties properties;
  // The library gives the volume in litres again, so 5000 millilitres come back as 5.0.
  ASSERT_EQ(fetchDelivery(lib, deliveryID, properties), 0);
  EXPECT_DOUBLE_EQ(properties.volume, 5.0);
}

TEST_F(ServerCommands, PriceChangeShowsInTheHoseSummary) {
  // Two different prices are used so that a swap of the levels would be seen in the checks below.
  ChangeHosePrices(lib, log, settings, 2, 1, QStringLiteral("6,789"), QStringLiteral("6,543"));
  EXPECT_EQ(log.lines, QStringList{QStringLiteral(
                           "Novo preco: Bomba 2, Bico 1, Duration 2, Tipo 1, Preo 1: 6,789, Preo 2: 6,543")});
  int32_t id = 0;
  HoseSummary summary;
  // The summary is fetched after the change, so it shows what the library now reports and not an
  // earlier value.
  ASSERT_TRUE(findHose(2, 1, id, summary));
  EXPECT_DOUBLE_EQ(summary.price1, 6.789);
  EXPECT_DOUBLE_EQ(summary.price2, 6.543);
  const auto hose = forecourt.onServer("Hoses", {{"Pump", 2}, {"Number", 1}});
  // The server keeps prices as whole thousandths: 6,789 becomes 6789.
  EXPECT_EQ(hose.at("Price1Milli"), 6789);
  EXPECT_EQ(hose.at("Price2Milli"), 6543);
}

TEST_F(ServerCommands, PriceChangeForAHoseTheStationLacksSendsNothing) {
  int32_t id = 0;
  HoseSummary summary;
  // The test has a meaning only if the station really lacks this hose, so that is checked first.
  ASSERT_FALSE(findHose(32, 4, id, summary));
  ChangeHosePrices(lib, log, settings, 32, 4, QStringLiteral("6,789"), QStringLiteral("6,543"));
  // The price line is written before the hose is looked up, so it appears even though the lookup
  // then fails. The error line names the pump and hose and has no result code.
  EXPECT_EQ(log.lines,
            QStringList({QStringLiteral("Novo preco: Bomba 32, Bico 4, Duration 2, Tipo 1, Preo 1: 6,789, Preo 2: 6,543"),
                         QStringLiteral("        *** Error: Bomba 32, Bico 4 nao encontrado")}));
}

TEST_F(ServerCommands, TotalsLineMatchesTheServersMeters) {
  // Move the meters first: one delivery on pump 1, hose 1.
  forecourt.server.sim("LiftNozzle", {{"Pump", 1}, {"Hose", 1}});
  // Authorise takes a pump ID and not an ordinal, hence the helper.
  ASSERT_EQ(lib.Authorise(pumpID(1)), 0);
  forecourt.server.sim("Advance", {{"Milliseconds", 15000}});
  forecourt.server.sim("HangNozzle", {{"Pump", 1}});
  // The pump must be idle again before the totals are read. While fuel flows, the log line and the
  // summary fetched after it could differ.
  ASSERT_TRUE(forecourt.advanceUntil([&] { return forecourt.pumpState(1) == kPumpIdle; }));

  ReadHoseTotals(lib, log, settings, 1, 1);
  ASSERT_EQ(log.lines.size(), 1);
  int32_t id = 0;
  HoseSummary summary;
  ASSERT_TRUE(findHose(1, 1, id, summary));
  // Rules out a match of zeros, which would pass even if no delivery had moved the meters.
  EXPECT_GT(summary.mtrElecVolume, 0);
  using pomra::format::real;
  // The expected text is put together from the library's summary with the same number format,
  // because the amount delivered in 15 seconds is not fixed by the test.
  EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral(" --- Encerrantes:  Bomba= 1, Bico= 1, Enc Volume= ") +
                                      real(summary.mtrElecVolume, settings) + QStringLiteral(", Enc Value= ") +
                                      real(summary.mtrElecValue, settings) + QStringLiteral(" [  Number= 1, PumpId= ") +
                                      QString::number(summary.pumpID) + QStringLiteral(", ")))
      << log.lines[0].toStdString();
  EXPECT_TRUE(log.lines[0].contains(QStringLiteral(", MtrTheoVolume= ") + real(summary.mtrTheoVolume, settings) + ", "));
  EXPECT_TRUE(log.lines[0].endsWith(QStringLiteral(" ] ")));
  // The server's own meters, in millilitres and centavos.
  const auto meters = forecourt.onServer("Hoses", {{"Pump", 1}, {"Number", 1}});
  // The totals are held as whole millilitres and centavos, so the divisors are 1000 and 100.
  EXPECT_DOUBLE_EQ(summary.mtrElecVolume, meters.at("ElecVolumeMl").get<double>() / 1000.0);
  EXPECT_DOUBLE_EQ(summary.mtrElecValue, meters.at("ElecValueCentavos").get<double>() / 100.0);
}

TEST_F(ServerCommands, StoredCardReadsAreAuthorisedAndDeleted) {
  // The first tag needs padding in hex and the second does not fit in 32 bits, so together they
  // check the whole way from the server to the log and back.
  forecourt.server.sim("ReadCard", {{"Pump", 3}, {"CardType", 1}, {"Tag", 255}, {"Name", "Frentista Um"}});
  forecourt.server.sim("ReadCard", {{"Pump", 4}, {"CardType", 1}, {"Tag", 4294967296123LL}, {"Name", "Cliente Dois"}});
  // The simulator is given pump numbers, but the log lines show library IDs, so these are looked
  // up for the comparison.
  const int32_t pump3 = pumpID(3), pump4 = pumpID(4);

  ReadCardReads(lib, log, settings);
  ASSERT_EQ(log.lines.size(), 4) << log.lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(log.lines[0].contains(QStringLiteral(", Nome= Frentista Um, PumpID= ") + QString::number(pump3)));
  // The value of the time stamp is left out of the comparison, since it comes from the server and
  // is not set by the test.
  EXPECT_TRUE(log.lines[0].contains(QStringLiteral(", Tag= 00000000FF, TimeStamp= ")));
  EXPECT_EQ(log.lines[1], QStringLiteral(" --- Bomba ") + QString::number(pump3) +
                              QStringLiteral("Autorizada com Cartao 255"));
  EXPECT_TRUE(log.lines[2].contains(QStringLiteral(", Tag= 3E80000007B, TimeStamp= ")));
  EXPECT_EQ(log.lines[3], QStringLiteral(" --- Bomba ") + QString::number(pump4) +
                              QStringLiteral("Autorizada com Cartao 4294967296123"));

  int32_t id = 0;
  EXPECT_NE(lib.GetCardReadByOrdinal(1, &id), 0);  // nothing left stored
  EXPECT_TRUE(forecourt.server.sim("State").at("CardReads").empty());
  // The tag must arrive at the pump unchanged. The larger one would lose its upper part if any
  // step on the way cut it to 32 bits.
  EXPECT_EQ(forecourt.onServer("Pumps", {{"Number", 3}}).at("Authorisation").at("Tag"), 255);
  EXPECT_EQ(forecourt.onServer("Pumps", {{"Number", 4}}).at("Authorisation").at("Tag"), 4294967296123LL);
  EXPECT_EQ(forecourt.pumpState(3), kPumpAuthorised);
  EXPECT_EQ(forecourt.pumpState(4), kPumpAuthorised);

  // A second click finds nothing and writes nothing.
  log.lines.clear();
  // The pumps are still authorised at this point, but the command goes by the stored reads alone,
  // so it has nothing to do.
  ReadCardReads(lib, log, settings);
  EXPECT_TRUE(log.lines.isEmpty());
}

}  // namespace

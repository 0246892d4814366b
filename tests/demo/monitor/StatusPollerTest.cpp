// Polling mode: the state texts, the scan over the three status texts, and
// one poll against the scripted library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestNames.h"

#include "QtPrinting.h"

#include "ScriptedTest.h"
#include "StatusPoller.h"
#include "pomra_codes.h"

namespace pomra::monitor {
namespace {

using pomra::testing::PrintTo;

using pomra::testing::putText;
using pomra::testing::ScriptedTest;
using ::testing::ElementsAre;

// Checks status polling from the inside out: the text for a state number, the scan that turns
// three status texts into log lines, and the poll that fetches those texts from the library.
// Position n of each text belongs to pump n, and a character's distance from '0' is its number, so
// '5' is state 5 and ':' is state 10. The scan compares each state character with the one in
// lastStatus, writes a line when they differ and stores the new one. lastStatus must therefore be
// passed on from scan to scan and keep its fifty characters.
const QString kFiftyZeros(50, QLatin1Char('0'));

TEST(PumpStateText, NamesEveryStateOfTheTable) {
  // The texts are compared character for character, so unaccented letters and the missing full
  // stop after states 5 and 15 are part of what is expected.
  const std::pair<int, const char*> expected[] = {
      {0, "estado invalido."},
      {1, "nao instalada."},
      {2, "Bomba nao responde."},
      {3, "em espera (desocupada)."},
      {4, "troca de preco."},
      {5, "Bomba Autorizada"},
      {6, "esperando autorizacao."},
      {7, "abastecimeneto iniciando."},
      {8, "abastecendo."},
      {9, "parada temporaria (no meio de uma abastecimento) (STOP)."},
      {10, "abastecimento finalizando (fluxo de produto diminuindo)."},
      {11, "abastecimento finalizado (parou de sair combustivel)."},
      {12, "abastecimento excedeu tempo maximo."},
      {13, "bico fora do guarda-bico (CALL)."},
      {14, "prazo de pre-determinacao esgotado."},
      {15, "abastecimento terminado (EOT)"},
      {16, "Erro (resposta de erro da bomba)."},
      {17, "PomraID nao responde."},
      {18, "Ultimo estado da bomba?"},
  };
  for (const auto& [state, text] : expected) {
    EXPECT_EQ(pumpStateText(state), QString::fromLatin1(text)) << "state " << state;
  }
}

// 19 is the first number after the table and 255 the highest a state can have, as state numbers
// are taken modulo 256. The scan reaches them with the characters 'C' and '/'.
TEST(PumpStateText, StatesOutsideTheTableAreUnknown) {
  EXPECT_EQ(pumpStateText(19), QStringLiteral("estado desconhecido = 19"));
  EXPECT_EQ(pumpStateText(255), QStringLiteral("estado desconhecido = 255"));
}

// ---- The scan over the three texts ---------------------------------------------

// One scan of a table: the reply, the lines it must write and lastStatus after it.
struct Scan {
  // May be zero, negative or larger than the texts are long; the table below has a case for each.
  int32_t pumpCount;
  QString states;
  QString hoses;
  QString pending;
  QStringList lines;
};

// The scans of one case run in order on the same lastStatus, so a later scan's expected lines
// depend on the earlier ones.
struct ScanCase {
  const char* name;
  std::vector<Scan> scans;
  QString lastStatusAfter;  // empty: not checked
};

QString withAt(QString text, qsizetype position, QChar c) {
  // Positions count from 1 like pump numbers, hence the subtraction. The text is a copy, so
  // kFiftyZeros stays as it is.
  text[position - 1] = c;
  return text;
}

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, ReportsEachChangeOnce) {
  QString lastStatus = kFiftyZeros;
  int n = 0;
  for (const Scan& scan : GetParam().scans) {
    ++n;
    EXPECT_EQ(scanPumpStatuses(scan.pumpCount, scan.states, scan.hoses, scan.pending, lastStatus), scan.lines)
        << "scan " << n;
    // A scan may replace characters but must not lengthen or shorten the text, even when the reply
    // is shorter than the pump count.
    EXPECT_EQ(lastStatus.size(), 50);
  }
  if (!GetParam().lastStatusAfter.isEmpty()) {
    EXPECT_EQ(lastStatus, GetParam().lastStatusAfter);
  }
}

const QString z4 = QStringLiteral("0000");

// Worked codes: in ":BC/" the characters are 58, 66, 67 and 47; less 48 they give 10, 18, 19 and
// -1, and -1 modulo 256 is 255. Hose and pending numbers are not wrapped, so a blank gives 32 - 48
// = -16 and '/' gives -1. Only a changed state causes a line: going from hose 2 to 3 with state
// '5' unchanged is silent. With a count of 3 and lengths 3, 1 and 3, only pump 1 is looked at, and
// positions 2 and 3 of lastStatus keep their '0'.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTable,
    ::testing::Values(
        ScanCase{"FirstScanOfIdleForecourtIsSilent", {{4, z4, z4, z4, {}}}, kFiftyZeros},
        ScanCase{"AuthorisedPumpThenUnchangedStateWithOtherHose",
                 {{2, "50", "20", "10", {"Bomba 1, Bico 2, Pendentes 1, Status: Bomba Autorizada"}},
                  {2, "50", "31", "20", {}}},
                 withAt(kFiftyZeros, 1, QLatin1Char('5'))},
        ScanCase{"CodesBeyondTheDigits",
                 {{4, ":BC/", "1234", "0000",
                   {"Bomba 1, Bico 1, Pendentes 0, Status: abastecimento finalizando (fluxo de produto diminuindo).",
                    "Bomba 2, Bico 2, Pendentes 0, Status: Ultimo estado da bomba?",
                    "Bomba 3, Bico 3, Pendentes 0, Status: estado desconhecido = 19",
                    "Bomba 4, Bico 4, Pendentes 0, Status: estado desconhecido = 255"}}},
                 QStringLiteral(":BC/") + QString(46, QLatin1Char('0'))},
        ScanCase{"BlankHoseAndPendingCharacters",
                 {{1, "3", " ", "/", {"Bomba 1, Bico -16, Pendentes -1, Status: em espera (desocupada)."}}},
                 {}},
        ScanCase{"NoPumps", {{0, "5555", "1111", "1111", {}}}, kFiftyZeros},
        ScanCase{"NegativeCount", {{-3, "5555", "1111", "1111", {}}}, kFiftyZeros},
        ScanCase{"PumpThreeGoingThreeEightThreeThree",
                 {{3, "003", "001", "000", {"Bomba 3, Bico 1, Pendentes 0, Status: em espera (desocupada)."}},
                  {3, "008", "001", "000", {"Bomba 3, Bico 1, Pendentes 0, Status: abastecendo."}},
                  {3, "003", "001", "001", {"Bomba 3, Bico 1, Pendentes 1, Status: em espera (desocupada)."}},
                  {3, "003", "002", "002", {}}},
                 withAt(kFiftyZeros, 3, QLatin1Char('3'))},
        ScanCase{"BackToStateZeroIsReported",
                 {{1, "8", "1", "0", {"Bomba 1, Bico 1, Pendentes 0, Status: abastecendo."}},
                  {1, "0", "0", "0", {"Bomba 1, Bico 0, Pendentes 0, Status: estado invalido."}}},
                 kFiftyZeros},
        // Texts shorter than the count: only the positions every text describes.
        ScanCase{"ShortStatesText",
                 {{4, "55", "1111", "0000",
                   {"Bomba 1, Bico 1, Pendentes 0, Status: Bomba Autorizada",
                    "Bomba 2, Bico 1, Pendentes 0, Status: Bomba Autorizada"}}},
                 QStringLiteral("55") + QString(48, QLatin1Char('0'))},
        ScanCase{"ShortHosesText",
                 {{3, "555", "1", "000", {"Bomba 1, Bico 1, Pendentes 0, Status: Bomba Autorizada"}}},
                 QStringLiteral("5") + QString(49, QLatin1Char('0'))},
        ScanCase{"ShortPendingText",
                 {{3, "555", "111", "", {}}},
                 kFiftyZeros},
        ScanCase{"EmptyTexts", {{3, "", "", "", {}}}, kFiftyZeros}),
    pomra::testing::PrintedName{});

TEST(PumpStatusScan, PositionsAboveFiftyAreNeitherReportedNorStored) {
  // Count and texts all reach 60, so the fifty positions of lastStatus are the only limit left to
  // stop the scan.
  QString lastStatus = kFiftyZeros;
  const QString states(60, QLatin1Char('3'));
  const QString hoses(60, QLatin1Char('1'));
  const QString pending(60, QLatin1Char('0'));
  const QStringList lines = scanPumpStatuses(60, states, hoses, pending, lastStatus);
  // Has to stop the test on failure, since first() and last() need a list that is not empty.
  ASSERT_EQ(lines.size(), 50);
  EXPECT_EQ(lines.first(), QStringLiteral("Bomba 1, Bico 1, Pendentes 0, Status: em espera (desocupada)."));
  EXPECT_EQ(lines.last(), QStringLiteral("Bomba 50, Bico 1, Pendentes 0, Status: em espera (desocupada)."));
  EXPECT_EQ(lastStatus, QString(50, QLatin1Char('3')));
}

TEST(PumpStatusScan, ComparesWholeSixteenBitCodes) {
  // 0x0135 and '5' share their low-order byte but are different characters;
  // the state number is taken modulo 256.
  QString lastStatus = kFiftyZeros;
  // Chosen so that comparing low bytes would see 0x35 on both sides and report nothing. The state
  // number is 0x0135 - 0x30 = 261, and 261 modulo 256 is 5, hence the text for state 5.
  lastStatus[0] = QLatin1Char('5');
  const QString states(1, QChar(char16_t(0x0135)));
  const QStringList lines = scanPumpStatuses(1, states, QStringLiteral("1"), QStringLiteral("0"), lastStatus);
  EXPECT_THAT(lines, ElementsAre(QStringLiteral("Bomba 1, Bico 1, Pendentes 0, Status: Bomba Autorizada")));
  // The full code is stored, not the reduced number, so the same character in a next scan would
  // count as unchanged.
  EXPECT_EQ(lastStatus[0].unicode(), 0x0135);
}

// ---- One poll against the scripted library ------------------------------------

class Poll : public ScriptedTest {
 protected:
  void poll() { PollPumpStatuses(*lib, log, lastStatus); }
  // Scripts a successful answer for both calls of a poll. A test can replace either handler
  // afterwards to make just that call fail.
  void reply(int32_t count, const QString& states, const QString& hoses, const QString& pending) {
    fake.on.GetPumpsCount = [count](int32_t* n) {
      *n = count;
      return 0;
    };
    // Captures copies, because the handler runs after reply has returned and its reference
    // parameters may be gone by then.
    fake.on.GetAllPumpStatuses = [=](BSTR* s, BSTR* h, BSTR* p) {
      putText(s, states);
      putText(h, hoses);
      putText(p, pending);
      return 0;
    };
  }

  QString lastStatus = kFiftyZeros;
  const int32_t kFailure = pomra::code(pomra::Result::NotConnected);
  // Built from kFailure, so it must stay declared after it: members are initialised in order of
  // declaration.
  const QString kFailureLine = errorLine(kFailure, QString::fromUtf8(pomra::resultText(kFailure)));
};

TEST_F(Poll, ReportsChangedPumpsFromOneBulkRequest) {
  reply(3, QStringLiteral("358"), QStringLiteral("012"), QStringLiteral("001"));
  poll();
  // Read the three texts by column: pump 3 has '8', '2' and '1', which gives state 8, hose 2 and
  // one pending delivery.
  EXPECT_THAT(log.lines, ElementsAre(QStringLiteral("Bomba 1, Bico 0, Pendentes 0, Status: em espera (desocupada)."),
                                     QStringLiteral("Bomba 2, Bico 1, Pendentes 0, Status: Bomba Autorizada"),
                                     QStringLiteral("Bomba 3, Bico 2, Pendentes 1, Status: abastecendo.")));
  EXPECT_EQ(lastStatus, QStringLiteral("358") + QString(47, QLatin1Char('0')));
  // The exact list also rules out a request per pump, and any further library call after a
  // success.
  EXPECT_EQ(fake.callNames(), (std::vector<std::string>{"GetPumpsCount", "GetAllPumpStatuses"}));
}

TEST_F(Poll, FailingCountWritesItsErrorAndAsksNothingMore) {
  fake.on.GetPumpsCount = [&](int32_t*) { return kFailure; };
  poll();
  EXPECT_THAT(log.lines, ElementsAre(kFailureLine));
  // Without a valid count there is nothing to scan, so the bulk request must not be made.
  EXPECT_EQ(fake.count("GetAllPumpStatuses"), 0);
  EXPECT_EQ(lastStatus, kFiftyZeros);
}

TEST_F(Poll, FailingBulkRequestWritesOnlyItsError) {
  reply(3, QStringLiteral("358"), QStringLiteral("012"), QStringLiteral("001"));
  // A library that stores texts and then fails: they are released all the same.
  fake.on.GetAllPumpStatuses = [&](BSTR* s, BSTR* h, BSTR* p) {
    putText(s, QStringLiteral("358"));
    putText(h, QStringLiteral("012"));
    putText(p, QStringLiteral("001"));
    return kFailure;
  };
  poll();
  EXPECT_THAT(log.lines, ElementsAre(kFailureLine));
  // The delivered texts must not be taken over on failure. Storing "358" here would make a later
  // successful poll treat those states as already reported.
  EXPECT_EQ(lastStatus, kFiftyZeros);
}

TEST_F(Poll, NoPumpsWritesNothing) {
  // Only the outcome is fixed for a count of 0; whether the bulk request is still made is left
  // open.
  reply(0, QString(), QString(), QString());
  poll();
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_EQ(lastStatus, kFiftyZeros);
}

TEST_F(Poll, EveryTickWritesTheErrorWhileTheLibraryFails) {
  fake.defaultResult = kFailure;
  poll();
  poll();
  // Errors are not held back like unchanged states: two failing polls give two equal lines.
  EXPECT_THAT(log.lines, ElementsAre(kFailureLine, kFailureLine));
}

TEST_F(Poll, UnboundLibraryIsNeverCalled) {
  // Constructing a client on a path without a library must succeed and leave it unloaded. Polling
  // it then returns silently, without even an error line.
  TPomraClient unbound(ShowMessage{}, std::string("/nonexistent/PomraClient.dll"));
  ASSERT_FALSE(unbound.IsLoaded());
  PollPumpStatuses(unbound, log, lastStatus);
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_EQ(lastStatus, kFiftyZeros);
}

}  // namespace
}  // namespace pomra::monitor

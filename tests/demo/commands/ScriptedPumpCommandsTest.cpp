// Authorise, stop, preset and price change against the scripted library.
#include <gtest/gtest.h>

#include "TestNames.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Commands.h"
#include "ScriptedTest.h"
#include "TestSettings.h"
#include "pomra_codes.h"

using pomra::format::ConversionError;
using namespace pomra::commands;
using namespace pomra::testing;

namespace {

using pomra::testing::PrintTo;

// Gives each pump an ID that differs from its ordinal. Ordinal 3 becomes ID 103, so a command that
// passed the ordinal on in place of the ID would show up in the recorded call.
class CommandsTest : public ScriptedTest {
 protected:
  void SetUp() override {
    // The pump at ordinal i has ID 100 + i.
    fake.on.GetPumpByOrdinal = [](int32_t index, int32_t* id) {
      *id = 100 + index;
      return 0;
    };
  }
};

// ---- Authorise and stop ----------------------------------------------------

struct PumpCommandCase {
  // One row per command: the function to run, the library operation it must end in and the log
  // line expected for ordinal 3. The name becomes the test's name through PrintTo and PrintedName.
  const char* name;
  void (*run)(TPomraClient&, MessageLog&, int32_t);
  const char* operation;
  const char* confirmation;
};

// The parameter comes in through WithParamInterface because CommandsTest is already a test
// fixture; TestWithParam would add a second Test base.
class PumpCommand : public CommandsTest, public ::testing::WithParamInterface<PumpCommandCase> {};

TEST_P(PumpCommand, LooksUpThePumpByOrdinalAndConfirmsWithTheOrdinal) {
  const auto& c = GetParam();
  c.run(*lib, log, 3);
  // The list is compared whole, so it fixes the order as well: connection test, lookup, then the
  // command with ID 103. The confirmation names ordinal 3, not the ID.
  EXPECT_EQ(callTexts(), (std::vector<std::string>{"TestConnection()", "GetPumpByOrdinal(3, out)",
                                               std::string(c.operation) + "(103)"}));
  EXPECT_EQ(log.lines, QStringList{QString::fromUtf8(c.confirmation)});
}

TEST_P(PumpCommand, NoPumpSelectedPassesOrdinalZeroAndReliesOnTheLibrary) {
  const auto& c = GetParam();
  // The library refuses ordinal 0 with code 10 and stores no ID. The command itself must therefore
  // not go out; the one call left is the one that fetches the text for the error line.
  fake.on.GetPumpByOrdinal = [](int32_t index, int32_t*) { return index == 0 ? 10 : 0; };
  c.run(*lib, log, 0);
  EXPECT_EQ(callTexts(), (std::vector<std::string>{"TestConnection()", "GetPumpByOrdinal(0, out)", "ResultString(out, 10)"}));
  EXPECT_EQ(log.lines, QStringList{errorLineFor(10)});
}

TEST_P(PumpCommand, FirstFailingCallEndsTheClickWithItsErrorLineOnly) {
  const auto& c = GetParam();
  const std::vector<std::string> steps = {"TestConnection", "GetPumpByOrdinal", c.operation};
  // Each pass lets one step fail and the steps before it succeed. With failing at 1 the connection
  // test returns 0 and the lookup returns 10, so the calls are TestConnection, GetPumpByOrdinal
  // and ResultString, and the log holds the line for 10 alone.
  for (std::size_t failing = 0; failing < steps.size(); ++failing) {
    SCOPED_TRACE(steps[failing]);
    fake.calls.clear();
    log.lines.clear();
    // The scripts read the loop's counter by reference, so they are valid only within their pass
    // and are set anew in each one.
    fake.on.TestConnection = [&] { return failing == 0 ? 5 : 0; };
    fake.on.GetPumpByOrdinal = [&](int32_t index, int32_t* id) {
      *id = 100 + index;
      return failing == 1 ? 10 : 0;
    };
    fake.on.Authorise = [&](int32_t) { return failing == 2 ? 11 : 0; };
    // Both operations share one script, so the same expectations hold for the authorise row and
    // the stop row.
    fake.on.CancelAuthorise = fake.on.Authorise;
    c.run(*lib, log, 1);
    // The steps up to and including the failing one, then the call that fetches the error's text.
    Names expected(steps.begin(), steps.begin() + static_cast<long>(failing) + 1);
    expected.push_back("ResultString");
    EXPECT_EQ(fake.callNames(), expected);
    EXPECT_EQ(log.lines, QStringList{errorLineFor(failing == 0 ? 5 : failing == 1 ? 10 : 11)});
  }
}

// A repeated click is not filtered out: each run sends its own command and writes its own line.
TEST_P(PumpCommand, ClickingTwiceSendsTheCommandTwice) {
  const auto& c = GetParam();
  c.run(*lib, log, 1);
  c.run(*lib, log, 1);
  EXPECT_EQ(fake.count(c.operation), 2);
  EXPECT_EQ(log.lines.size(), 2);
}

// Stopping a pump goes out as CancelAuthorise, which is why a row carries the operation apart from
// its name.
INSTANTIATE_TEST_SUITE_P(AuthoriseAndStop, PumpCommand,
                         ::testing::Values(PumpCommandCase{"Authorise", AuthorisePump, "Authorise", "Bomba 3 Autorizada!"},
                                           PumpCommandCase{"Stop", StopPump, "CancelAuthorise",
                                                           "Bomba 3 Desautorizada!"}),
                         pomra::testing::PrintedName{});

// The confirmation for ordinal 1 (first test used 3; this one fixes the words).
TEST(PumpCommandLines, NameTheOrdinal) {
  EXPECT_EQ(authorisedLine(1), QStringLiteral("Bomba 1 Autorizada!"));
  EXPECT_EQ(deauthorisedLine(32), QStringLiteral("Bomba 32 Desautorizada!"));
}

// ---- Preset ------------------------------------------------------------------

TEST(PresetHoseMask, HasBitNMinusOneForHoseNAndNoBitOutsideTheMask) {
  // Hose 4 sets bit 3, which is 8. Hose 16 sets the sign bit of the 16-bit mask, hence the cast.
  // The range must be checked before any arithmetic: subtracting 1 from INT32_MIN overflows, and a
  // 32-bit shift by 32 for hose 33 is undefined.
  const std::vector<std::pair<int32_t, int16_t>> cases = {
      {1, 1}, {2, 2}, {3, 4}, {4, 8}, {15, 0x4000}, {16, static_cast<int16_t>(0x8000)},
      {0, 0}, {-1, 0}, {17, 0}, {32, 0}, {33, 0}, {INT32_MIN, 0}, {INT32_MAX, 0}};
  for (const auto& [hose, mask] : cases) EXPECT_EQ(presetHoseMask(hose), mask) << "hose " << hose;
}

// One preset: what is selected and typed, then the exact library call and log line it must
// produce.
struct PresetCase {
  int32_t pump;
  int32_t hose;
  int16_t limitType;
  const char* text;
  const char* loadPreset;
  const char* line;
};

TEST_F(CommandsTest, PresetSendsLimitTypeValueHoseMaskAndPriceLevelOne) {
  // In the first row pump 1 becomes ID 101, "12,500" becomes 12.5 and hose 2 becomes mask 2, with
  // price level 1 at the end. The log line shows what the operator chose, pump 1 and hose 2, and
  // writes the value with the decimal comma of the settings.
  const std::vector<PresetCase> cases = {
      {1, 2, 2, "12,500", "LoadPreset(101, 2, 12.5, 2, 1)",
       "Preset Enviado: Bomba 1, Bico 2, Tipo 2, Valor 12,5, Nivel de Preco 1"},
      {7, 4, 3, " 5,000", "LoadPreset(107, 3, 5, 8, 1)",
       "Preset Enviado: Bomba 7, Bico 4, Tipo 3, Valor 5, Nivel de Preco 1"},
      {2, 1, 2, "  ,   ", "LoadPreset(102, 2, 0, 1, 1)",
       "Preset Enviado: Bomba 2, Bico 1, Tipo 2, Valor 0, Nivel de Preco 1"},
      {3, 3, 3, "-4,125", "LoadPreset(103, 3, -4.125, 4, 1)",
       "Preset Enviado: Bomba 3, Bico 3, Tipo 3, Valor -4,125, Nivel de Preco 1"},
      // Nothing selected: hose 0 has mask 0, limit type 1.
      {0, 0, 1, "10,000", "LoadPreset(100, 1, 10, 0, 1)",
       "Preset Enviado: Bomba 0, Bico 0, Tipo 1, Valor 10, Nivel de Preco 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fake and the log live for the whole test, so they are emptied before each row; otherwise
    // the comparisons below would see the earlier rows too.
    fake.calls.clear();
    log.lines.clear();
    SendPreset(*lib, log, settings, c.pump, c.hose, c.limitType, QString::fromUtf8(c.text));
    EXPECT_EQ(callTexts(), (std::vector<std::string>{"TestConnection()",
                                                 "GetPumpByOrdinal(" + std::to_string(c.pump) + ", out)",
                                                 c.loadPreset}));
    EXPECT_EQ(log.lines, QStringList{QString::fromUtf8(c.line)});
  }
}

// The preset stops as the other pump commands do. With failing at 2 all three steps are called,
// LoadPreset returns 11, and no confirmation follows the single error line.
TEST_F(CommandsTest, PresetEndsAtTheFirstFailingCall) {
  const std::vector<std::string> steps = {"TestConnection", "GetPumpByOrdinal", "LoadPreset"};
  for (std::size_t failing = 0; failing < steps.size(); ++failing) {
    SCOPED_TRACE(steps[failing]);
    fake.calls.clear();
    log.lines.clear();
    fake.on.TestConnection = [&] { return failing == 0 ? 1 : 0; };
    fake.on.GetPumpByOrdinal = [&](int32_t, int32_t* id) {
      *id = 101;
      return failing == 1 ? 10 : 0;
    };
    fake.on.LoadPreset = [&](int32_t, int16_t, double, int16_t, int16_t) { return failing == 2 ? 11 : 0; };
    SendPreset(*lib, log, settings, 1, 1, 2, QStringLiteral("12,500"));
    Names expected(steps.begin(), steps.begin() + static_cast<long>(failing) + 1);
    expected.push_back("ResultString");
    EXPECT_EQ(fake.callNames(), expected);
    EXPECT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("        *** Error: (")));
  }
}

// ---- The decimal input rule through the two commands that read it ---------

struct DecimalCase {
  // One text with the separator it is read under. An empty value expects a ConversionError, which
  // is not the same as 0.0, the value of an untouched field.
  bool commaSeparator;
  const char* text;
  std::optional<double> value;  // none: rejected
};

// These texts have two positions before the separator and three after it. Blanks may stand before
// the number and after its last digit, and a field of blanks alone counts as 0. A blank that
// follows a digit or a sign and has the comma or another digit after it makes the text invalid.
const std::vector<DecimalCase> kPresetTexts = {
    {true, "  ,   ", 0.0},       // untouched
    {true, " 7,   ", 7.0},       // a lone digit in the second position
    {true, "12,500", 12.5},
    {true, "-5,250", -5.25},     // a sign in the first position
    {true, "+3,5  ", 3.5},
    {true, "7 ,   ", std::nullopt},  // a blank between the digits and the comma
    {true, "12,5 0", std::nullopt},  // a blank inside the fraction
    {true, "-  ,   ", std::nullopt}, // a sign, then a blank before the comma
    {true, "1.2,50", std::nullopt},  // no thousands separator
    {true, "ab,cde", std::nullopt},
    {false, "  ,   ", std::nullopt},  // under a point separator every mask text is rejected
    {false, "12,500", std::nullopt},
    {false, " 7,   ", std::nullopt},
    {false, "12.500", 12.5},          // the rule follows the separator of the settings
};

const std::vector<DecimalCase> kPriceTexts = {
    {true, " ,   ", 0.0},  // untouched
    {true, "5,499", 5.499},
    {true, "4,   ", 4.0},
    {true, "-,5  ", -0.5},
    {true, "5 499", std::nullopt},
    {true, "5, 49", std::nullopt},
    {false, " ,   ", std::nullopt},
    {false, "5,499", std::nullopt},
};

// The shortest text that reads back as the same double, so 7.0 gives "7" and 5.499 gives "5.499",
// as in the recorded calls. The function to_chars writes no terminating zero, so the string is
// built up to the end it returns.
std::string shortest(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

TEST_F(CommandsTest, PresetTextFollowsTheDecimalInputRule) {
  for (const auto& c : kPresetTexts) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" with a " << (c.commaSeparator ? "comma" : "point"));
    fake.calls.clear();
    log.lines.clear();
    const RegionalSettings s = c.commaSeparator ? commaSettings() : pointSettings();
    const QString text = QString::fromUtf8(c.text);
    if (c.value) {
      SendPreset(*lib, log, s, 1, 1, 2, text);
      ASSERT_EQ(fake.count("LoadPreset"), 1);
      // Argument 2 of LoadPreset is the value, after the pump ID and the limit type. A successful
      // preset makes no later call, so the last one recorded is LoadPreset.
      EXPECT_EQ(fake.calls.back().args.at(2), shortest(*c.value));
    } else {
      try {
        SendPreset(*lib, log, s, 1, 1, 2, text);
        // Reached only when no exception came, that is, when an invalid text was taken as a
        // number.
        ADD_FAILURE() << "accepted";
      } catch (const ConversionError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("'") + text + QStringLiteral("' is not a valid floating point value"));
      }
      EXPECT_TRUE(fake.calls.empty()) << fake.transcript();  // not even TestConnection
      EXPECT_TRUE(log.lines.isEmpty());
    }
  }
}

// ---- Price change ------------------------------------------------------------

class PriceChangeTest : public CommandsTest {
 protected:
  // The server's hoses by ordinal, as (pump number, hose number); hose IDs are
  // 1000 + ordinal, pump IDs 100 + pump number.
  std::vector<std::pair<int32_t, int32_t>> hoses;

  // Runs the base set-up first, then serves the walk over the hoses from the vector. The scripts
  // read it at call time, so a test may fill it afterwards.
  void SetUp() override {
    CommandsTest::SetUp();
    fake.on.GetHosesCount = [this](int32_t* n) {
      *n = static_cast<int32_t>(hoses.size());
      return 0;
    };
    fake.on.GetHoseByOrdinal = [](int32_t index, int32_t* id) {
      *id = 1000 + index;
      return 0;
    };
    fake.on.GetHoseSummaryEx = [this](int32_t id, int32_t* number, int32_t* physical, int32_t* pumpID,
                                      int32_t* pumpNumber, BSTR* pumpName, int32_t*, int32_t*, BSTR* tankName,
                                      int32_t*, int32_t*, BSTR* gradeName, BSTR* gradeShort, BSTR* gradeCode,
                                      double*, double*, double*, double*, double*, double*, int16_t*) {
      // Hose IDs start at 1001 for ordinal 1, so ID 1003 is entry 2 of the vector; at() throws for
      // an ID below or beyond the list. The physical number and the pump ID differ from the hose
      // and pump numbers, so a match on the wrong output would fail the tests.
      const auto& [pump, hose] = hoses.at(static_cast<std::size_t>(id - 1001));
      *number = hose;
      *physical = 90 + hose;
      *pumpID = 100 + pump;
      *pumpNumber = pump;
      // Each summary stores five texts that the caller then owns, so a walk over several hoses has
      // to release or reuse them for each one.
      putText(pumpName, QStringLiteral("Bomba"));
      putText(tankName, QStringLiteral("Tanque"));
      putText(gradeName, QStringLiteral("Gasolina"));
      putText(gradeShort, QStringLiteral("GC"));
      putText(gradeCode, QStringLiteral("01"));
      return 0;
    };
  }
  // The ordinals looked up, as texts in call order; they show where a walk stopped.
  std::vector<std::string> walked() const {
    std::vector<std::string> out;
    for (const auto& call : fake.calls)
      if (call.name == "GetHoseByOrdinal") out.push_back(call.args.at(0));
    return out;
  }
};

// The request line for pump 2, hose 1, shared by several tests. Prices appear here with the
// decimal comma, while the library receives 5.499 and 5.399.
const QString kRequest21 =
    QStringLiteral("Novo preco: Bomba 2, Bico 1, Duration 2, Tipo 1, Preo 1: 5,499, Preo 2: 5,399");

TEST_F(PriceChangeTest, SendsBothPricesToTheHoseWithThatPumpAndHoseNumber) {
  hoses = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
  ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  EXPECT_EQ(log.lines, QStringList{kRequest21});
  // Ordinal 3 is the first with pump 2 and hose 1, so the walk ends there and its ID 1003 gets the
  // prices.
  EXPECT_EQ(walked(), (std::vector<std::string>{"1", "2", "3"}));  // later hoses are not read
  ASSERT_EQ(fake.count("SetHosePrices"), 1);
  EXPECT_EQ(fake.calls.back().text(), "SetHosePrices(1003, 2, 1, 5.499, 5.399)");
  EXPECT_EQ(fake.calls.front().name, "GetHosesCount");  // no connection test first
}

// Ordinals 2 and 3 both report pump 2, hose 1. Only ID 1002 gets the prices, since the walk ends
// at the first match.
TEST_F(PriceChangeTest, TheLowerOrdinalWinsWhenTwoHosesReportTheSameNumbers) {
  hoses = {{3, 2}, {2, 1}, {2, 1}};
  ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  EXPECT_EQ(fake.calls.back().text(), "SetHosePrices(1002, 2, 1, 5.499, 5.399)");
  EXPECT_EQ(fake.count("SetHosePrices"), 1);
}

TEST_F(PriceChangeTest, MatchesOnPumpNumberNotPumpID) {
  // A hose of pump 1 whose pump ID would be 101; selection "pump 101" must not match it.
  hoses = {{1, 1}};
  ChangeHosePrices(*lib, log, settings, 101, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  EXPECT_EQ(fake.count("SetHosePrices"), 0);
}

TEST_F(PriceChangeTest, NoMatchingHoseSendsNothingAndSaysSoAfterTheRequestLine) {
  // In the first list (1, 1) shares just the hose number and (2, 2) just the pump number, so both
  // numbers must match. The empty list makes no lookup at all and ends with the same two lines.
  for (const auto& list : {std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {2, 2}, {1, 2}},
                           std::vector<std::pair<int32_t, int32_t>>{}}) {
    SCOPED_TRACE(list.size());
    hoses = list;
    fake.calls.clear();
    log.lines.clear();
    ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
    EXPECT_EQ(fake.count("SetHosePrices"), 0);
    EXPECT_EQ(fake.count("GetHoseByOrdinal"), static_cast<int>(list.size()));
    EXPECT_EQ(log.lines, QStringList({kRequest21, QStringLiteral("        *** Error: Bomba 2, Bico 1 nao encontrado")}));
  }
}

TEST_F(PriceChangeTest, FailingCountIsTheOnlyLine) {
  // Without a count there is nothing to walk, so neither a lookup nor the request line may follow.
  fake.on.GetHosesCount = [](int32_t*) { return 1; };
  ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  EXPECT_EQ(fake.callNames(), (Names{"GetHosesCount", "ResultString"}));
  EXPECT_EQ(log.lines, QStringList{errorLineFor(1)});
}

TEST_F(PriceChangeTest, FailingOrdinalLookupEndsTheClickWithoutRequestOrPrices) {
  // Ordinal 3 would match, but the lookup of ordinal 2 fails first. That ends the whole command,
  // even though the script has already stored an ID.
  hoses = {{1, 1}, {2, 1}, {2, 1}};
  fake.on.GetHoseByOrdinal = [](int32_t index, int32_t* id) {
    *id = 1000 + index;
    return index == 2 ? 10 : 0;
  };
  ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  EXPECT_EQ(log.lines, QStringList{errorLineFor(10)});
  EXPECT_EQ(fake.count("SetHosePrices"), 0);
  EXPECT_EQ(walked(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(PriceChangeTest, FailingSummarySkipsThatHoseAndTheWalkGoesOn) {
  hoses = {{2, 1}, {2, 1}};
  // Keeps a copy of the normal script before it is replaced; the new one passes all hoses but 1001
  // on to it, whatever the outputs are.
  auto serve = fake.on.GetHoseSummaryEx;
  fake.on.GetHoseSummaryEx = [serve](int32_t id, auto... outs) -> int32_t {
    return id == 1001 ? 10 : serve(id, outs...);
  };
  ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  // Unlike a failed lookup, a failed summary costs only that hose: ordinal 2 still gets the
  // prices. Its error line comes before the request line, so the request is logged only once the
  // walk is over.
  EXPECT_EQ(log.lines, QStringList({errorLineFor(10), kRequest21}));
  EXPECT_EQ(fake.calls.back().text(), "SetHosePrices(1002, 2, 1, 5.499, 5.399)");
}

TEST_F(PriceChangeTest, FailingSetHosePricesFollowsTheRequestLine) {
  hoses = {{2, 1}};
  fake.on.SetHosePrices = [](int32_t, int16_t, int16_t, double, double) { return 11; };
  ChangeHosePrices(*lib, log, settings, 2, 1, QStringLiteral("5,499"), QStringLiteral("5,399"));
  // The request line is written before the prices are sent, so it stays in the log when the
  // library refuses them with 11.
  EXPECT_EQ(log.lines, QStringList({kRequest21, errorLineFor(11)}));
  EXPECT_EQ(fake.count("SetHosePrices"), 1);
}

// Blank price fields do not hold the command back: both count as 0, and 0 goes to the library as
// the price.
TEST_F(PriceChangeTest, UntouchedPriceFieldsSendZero) {
  hoses = {{1, 1}};
  ChangeHosePrices(*lib, log, settings, 1, 1, QStringLiteral(" ,   "), QStringLiteral(" ,   "));
  EXPECT_EQ(fake.calls.back().text(), "SetHosePrices(1001, 2, 1, 0, 0)");
  EXPECT_EQ(log.lines,
            QStringList{QStringLiteral("Novo preco: Bomba 1, Bico 1, Duration 2, Tipo 1, Preo 1: 0, Preo 2: 0")});
}

TEST_F(PriceChangeTest, EachPriceTextFollowsTheDecimalInputRule) {
  hoses = {{1, 1}};
  for (const auto& c : kPriceTexts) {
    const RegionalSettings s = c.commaSeparator ? commaSettings() : pointSettings();
    const QString text = QString::fromUtf8(c.text);
    // The other field needs a text that is valid under the same separator, so that only the field
    // under test can cause a rejection.
    const QString valid = c.commaSeparator ? QStringLiteral("1,000") : QStringLiteral("1.000");
    for (int field = 1; field <= 2; ++field) {
      SCOPED_TRACE(testing::Message() << '"' << c.text << "\" in price " << field << " with a "
                                      << (c.commaSeparator ? "comma" : "point"));
      fake.calls.clear();
      log.lines.clear();
      const QString p1 = field == 1 ? text : valid;
      const QString p2 = field == 2 ? text : valid;
      if (c.value) {
        ChangeHosePrices(*lib, log, s, 1, 1, p1, p2);
        ASSERT_EQ(fake.count("SetHosePrices"), 1);
        // Arguments 3 and 4 of SetHosePrices are the two prices. Checking the other one for "1"
        // shows that the fields are not swapped.
        EXPECT_EQ(fake.calls.back().args.at(field == 1 ? 3 : 4), shortest(*c.value));
        EXPECT_EQ(fake.calls.back().args.at(field == 1 ? 4 : 3), "1");
      } else {
        try {
          ChangeHosePrices(*lib, log, s, 1, 1, p1, p2);
          ADD_FAILURE() << "accepted";
        } catch (const ConversionError& e) {
          EXPECT_EQ(e.message(), QStringLiteral("'") + text + QStringLiteral("' is not a valid floating point value"));
        }
        // Both texts are converted before the first library call, so a bad second price also
        // leaves no call and no line behind.
        EXPECT_TRUE(fake.calls.empty()) << fake.transcript();
        EXPECT_TRUE(log.lines.isEmpty());
      }
    }
  }
}

// Both texts are invalid, and the message must quote the first. The conversions therefore have to
// run one after the other; as two arguments of a single function call their order would be
// unspecified.
TEST_F(PriceChangeTest, TheFirstFailingFieldIsNamed) {
  try {
    ChangeHosePrices(*lib, log, settings, 1, 1, QStringLiteral("5 499"), QStringLiteral("x,   "));
    ADD_FAILURE() << "accepted";
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("'5 499' is not a valid floating point value"));
  }
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace

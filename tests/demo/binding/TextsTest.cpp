// Texts cross the library boundary as OLE strings; ownership follows one rule:
// an operation releases what the caller's variable held and stores a new text,
// and the caller releases the last one. The sanitizer run proves each text is
// released exactly once.
#include <gtest/gtest.h>

#include "BStr.h"
#include "MessageLog.h"
#include "PomraClient.h"
#include "ScriptedLibrary.h"

namespace {

TEST(BStrOwner, RoundTripsQStringIncludingAccentsAndEmbeddedZeros) {
  const QString text = QStringLiteral("Predeterminação") + QChar(0) + QStringLiteral("x");
  BStr owned(text);
  EXPECT_EQ(SysStringLen(owned.get()), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(owned.toQString(), text);
}

TEST(BStrOwner, EmptyIsTheNullText) {
  BStr empty;
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_TRUE(empty.toQString().isEmpty());
}

TEST(BStrOwner, MoveTransfersOwnership) {
  BStr a(QStringLiteral("um"));
  BSTR raw = a.get();
  BStr b(std::move(a));
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  BStr c(QStringLiteral("dois"));
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
}

class RealLibraryTexts : public ::testing::Test {
 protected:
  TPomraClient lib{ShowMessage{}, POMRA_TEST_LIBRARY_PATH};
};

TEST_F(RealLibraryTexts, OutputVariableHoldingAnEarlierTextIsReplaced) {
  ASSERT_TRUE(lib.IsLoaded());
  BStr version;
  ASSERT_EQ(lib.DllVersion(version.out()), 0);
  const QString first = version.toQString();
  EXPECT_FALSE(first.isEmpty());
  // The same variable again: the library releases the first text (a leak or a
  // double release shows in the sanitizer run).
  ASSERT_EQ(lib.DllVersion(version.out()), 0);
  EXPECT_EQ(version.toQString(), first);
}

TEST_F(RealLibraryTexts, ResultStringExplainsAFailure) {
  BStr text;
  lib.ResultString(text.out(), 1);
  EXPECT_EQ(text.toQString(), QStringLiteral("Cliente não conectado ao servidor"));
  BStr unknown;
  lib.ResultString(unknown.out(), -987654);
  EXPECT_FALSE(unknown.toQString().isEmpty());
}

TEST_F(RealLibraryTexts, EntryPointsTheDemoNeverCallsAnswerNotSupported) {
  BStr text;
  const int32_t res = lib.FlashLEDS();
  EXPECT_EQ(res, 2);
  lib.ResultString(text.out(), res);
  EXPECT_EQ(text.toQString(), QStringLiteral("Operação não suportada por esta biblioteca"));
}

TEST(GoodResultLine, WritesNothingForZeroAndTheErrorLineOtherwise) {
  pomra::testing::ScriptedLibrary fake;
  fake.on.ResultString = [](BSTR* text, int32_t) { pomra::testing::putText(text, QString()); };
  auto lib = fake.makeClient();
  pomra::testing::RecordingLog log;
  EXPECT_TRUE(GoodResult(*lib, log, 0));
  EXPECT_TRUE(log.lines.isEmpty());
  EXPECT_EQ(fake.count("ResultString"), 0);
  EXPECT_FALSE(GoodResult(*lib, log, -3));
  // An empty explanation leaves the line ending in the blank of ") ".
  EXPECT_EQ(log.lines, QStringList{QStringLiteral("        *** Error: (-3) ")});
}

TEST(GoodResultLine, CarriesTheLibrarysExplanation) {
  TPomraClient lib(ShowMessage{}, POMRA_TEST_LIBRARY_PATH);
  pomra::testing::RecordingLog log;
  EXPECT_FALSE(GoodResult(lib, log, 12));
  EXPECT_EQ(log.lines, QStringList{QStringLiteral("        *** Error: (12) Abastecimento travado por outro cliente")});
}

}  // namespace

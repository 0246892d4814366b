/*
 * Renders exam reports as JUnit-style XML and puts the result in place as a complete file. The
 * text is built in memory, one suite per exam and one test case per check, with names, statements
 * and messages escaped on the way in. Writing goes to a neighbouring file that is then renamed
 * over the target, and failures surface as exceptions.
 */
#include "Junit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pomra::server::scenario {
namespace {

// Text and attribute values: the five markup characters escaped, and the characters XML
// 1.0 cannot hold (control characters but tab, line feed and carriage return) left out.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters compare as 0x80 and above and are
    // kept; as negative values they would fail the test against 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += ch;
    }
  }
  return out;
}

// Milliseconds as seconds with three decimals: 1500 gives "1.500" and 7 gives "0.007".
std::string seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

std::string junitXml(const std::vector<ExamReport>& exams) {
  // The totals need a pass of their own because they stand in the root element's attributes, ahead
  // of the suites.
  size_t tests = 0, failures = 0, skipped = 0;
  for (const auto& e : exams)
    for (const auto& c : e.checks) {
      ++tests;
      // The comparison adds 1 when it holds and 0 otherwise.
      failures += c.result == CheckOutcome::Result::Failed;
      skipped += c.result == CheckOutcome::Result::Skipped;
    }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"pomra-server exams\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
         std::to_string(failures) + "\" skipped=\"" + std::to_string(skipped) + "\">\n";
  for (const auto& e : exams) {
    size_t f = 0, s = 0;
    for (const auto& c : e.checks) {
      f += c.result == CheckOutcome::Result::Failed;
      s += c.result == CheckOutcome::Result::Skipped;
    }
    xml += "  <testsuite name=\"" + escaped(e.name) + "\" tests=\"" + std::to_string(e.checks.size()) +
           "\" failures=\"" + std::to_string(f) + "\" errors=\"0\" skipped=\"" + std::to_string(s) + "\" time=\"" +
           seconds(e.tookMs) + "\">\n";
    xml += "    <properties><property name=\"purpose\" value=\"" + escaped(e.purpose) + "\"/></properties>\n";
    for (const auto& c : e.checks) {
      xml += "    <testcase classname=\"exam." + escaped(e.name) + "\" name=\"" + escaped(c.name) + ": " +
             escaped(c.statement) + "\" time=\"" + seconds(c.tookMs) + "\"";
      if (c.result == CheckOutcome::Result::Passed) {
        xml += "/>\n";
        continue;
      }
      const bool failed = c.result == CheckOutcome::Result::Failed;
      // Without a line break, find gives npos and substr takes the whole text. A failure also
      // carries the full text as its body; a skipped check keeps just this first line.
      const std::string firstLine = c.text.substr(0, c.text.find('\n'));
      xml += ">\n      <" + std::string(failed ? "failure" : "skipped") + " message=\"" + escaped(firstLine) + "\"" +
             (failed ? " type=\"check\">" + escaped(c.text) + "</failure>\n" : "/>\n");
      xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n";
  }
  xml += "</testsuites>\n";
  return xml;
}

void writeJunit(const std::string& path, const std::vector<ExamReport>& exams) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << junitXml(exams);
    // Flushed before the test, so that an error met while emptying the buffer shows in the
    // stream's state too.
    out.flush();
    if (!out) throw std::runtime_error(path + ": cannot write it");
  }
  // The block above has closed the stream by now; Windows would refuse to rename a file still
  // open. Until the rename succeeds, an earlier report at `path` stays untouched.
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    // Reuses `error` so that a failed removal does not throw in place of the exception below.
    std::filesystem::remove(partial, error);
    throw std::runtime_error(path + ": cannot write it");
  }
}

}  // namespace pomra::server::scenario

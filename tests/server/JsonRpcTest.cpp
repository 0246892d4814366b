// The request parser reads a line that holds one request object in the form clients
// write by hand, or else from the parser's events, without a document around it; a
// batch's entries are read from a whole document. Both must accept, refuse and echo exactly alike: every line here is
// parsed alone and as the one entry of a batch, and the two outcomes compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "JsonRpc.h"

namespace pomra::server::tests {
namespace {

using nlohmann::json;

// What became of one request, in a form that compares byte for byte.
struct Outcome {
  bool refused = false;
  std::string id;
  std::string method;
  std::string params;  // dumped; the same document dumps to the same text
  bool paramsNull = false;
  int32_t code = 0;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.refused) return out << "refused id=" << o.id << " code=" << o.code << " message=" << o.message;
  return out << "request id=" << o.id << " method=" << o.method << " params=" << o.params;
}

Outcome outcomeOf(const Message::Entry& entry) {
  Outcome o;
  if (entry.error) {
    o.refused = true;
    o.id = entry.error->id;
    o.code = entry.error->code;
    o.message = entry.error->message;
    return o;
  }
  o.id = entry.request->id;
  o.method = entry.request->method;
  o.params = entry.request->params.dump();
  o.paramsNull = entry.request->params.is_null();
  return o;
}

// The line parsed alone: one request, or the error the whole line gets.
Outcome alone(const std::string& line) {
  try {
    const Message m = parseMessage(line);
    EXPECT_FALSE(m.batch);
    EXPECT_EQ(m.entries.size(), 1u);
    return outcomeOf(m.entries.front());
  } catch (const BadRequest& e) {
    return {true, e.id, "", "", false, e.code, e.message};
  }
}

// The same text as the one entry of a batch, read from a whole document.
std::optional<Outcome> inBatch(const std::string& line) {
  try {
    const Message m = parseMessage("[" + line + "]");
    EXPECT_TRUE(m.batch);
    return outcomeOf(m.entries.front());
  } catch (const BadRequest&) {
    return std::nullopt;  // the batch is not JSON either
  }
}

void expectAlike(const std::string& line) {
  SCOPED_TRACE(line);
  const Outcome single = alone(line);
  const auto entry = inBatch(line);
  if (single.refused && single.code == JsonRpc::ParseError) {
    EXPECT_EQ(single, (Outcome{true, "null", "", "", false, JsonRpc::ParseError, "Parse error"}));
    EXPECT_FALSE(entry) << "the batch of a line that is not JSON parsed";
    return;
  }
  ASSERT_TRUE(entry) << "a valid line made a batch that is not JSON";
  EXPECT_EQ(single, *entry);
}

TEST(JsonRpcTest, ASingleRequestIsReadAsTheSameRequestInABatchIs) {
  const std::string lines[] = {
      // served
      R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount"})",
      R"(  {"method":"GetPumpsCount","id":"x\"y","jsonrpc":"2.0"}  )",
      R"({"jsonrpc":"2.0","method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":null,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":-0.5e+3,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":1e400,"method":"TestConnection"})",
      R"({"jsonrpc":"2.0","id":2,"method":"ClientLogonEx","params":{"ClientID":40,"ClientType":1}})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":{"a":[1,{"b":[true,false,null]}],"c":"\u00e9\t","d":-1.25}})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":{"a":1},"params":{"b":2}})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":{"a":1},"params":null})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":null})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":7})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":"text"})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":[1,2,{"a":[]}]})",
      R"({"jsonrpc":"2.0","id":2,"method":"X","params":{"a":{"a":1,"a":2}}})",
      R"({"jsonrpc":"2.0","id":3,"id":4,"method":"A","method":"B"})",
      R"({"jsonrpc":"2.0","\u0069d":5,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":6,"\u0069d":7,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":8,"method":"\u0047etPumpsCount"})",
      R"({"jsonrpc":"2.0","id":9,"method":"X","extra":{"id":10,"method":"Y","params":{"z":1}},"more":[{"id":11}]})",
      R"({"jsonrpc":"2.0","id":9,"meta":{"params":{"q":1}},"method":"X"})",
      "{\"jsonrpc\":\"2.0\",\r\n\t\"id\" : 12 ,\"method\" :\"X\" , \"params\" : { } }",
      // the form read by hand, and its edges, where the parser takes over
      R"({"id":0,"jsonrpc":"2.0","method":"GetPumpsCount","params":{}})",
      R"({"id":-0,"jsonrpc":"2.0","method":"GetPumpsCount"})",
      R"({"id":-12,"jsonrpc":"2.0","method":"GetPumpsCount"})",
      R"({"id":123456789012345678,"jsonrpc":"2.0","method":"GetPumpsCount"})",
      R"({"id":1234567890123456789,"jsonrpc":"2.0","method":"GetPumpsCount"})",
      R"({"id":"","jsonrpc":"2.0","method":""})",
      R"({"id":"a b~!","jsonrpc":"2.0","method":"X","params":[1,"é",{"k":"v"}"}]})",
      R"({"id":"é","jsonrpc":"2.0","method":"X"})",
      R"({"id":1,"jsonrpc":"2.0","method":"Xé"})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":"}"},"params":{"b":1}})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":"é
"}})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":"é
"}}  )",
      R"({"id":1,"jsonrpc":"2.0 ","method":"X"})",
      R"({"id":1,"jsonrpc":"2.0","jsonrpc":"1.0","method":"X"})",
      R"({"id":1,"jsonrpc":"1.0","jsonrpc":"2.0","method":"X"})",
      R"({"id":1 ,"jsonrpc" : "2.0" , "method":"X" })",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":1}} )",
      R"({"id":-,"jsonrpc":"2.0","method":"X"})",
      R"({"id":1.0,"jsonrpc":"2.0","method":"X"})",
      R"({"id":1e2,"jsonrpc":"2.0","method":"X"})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":01}})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":1}x})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":[1}]})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{"a":1})",
      R"({"id":1,"jsonrpc":"2.0","method":"X"}])",
      R"({"id":1,"jsonrpc":"2.0","method":"X",})",
      R"({"id":1,"jsonrpc":"2.0","method":"X""params":{}})",
      R"({"id":1,"jsonrpc":"2.0","method":"X","params":{}, "other":1})",
      // refused as requests
      R"({})",
      R"({"id":1,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"1.0","id":1,"method":"GetPumpsCount"})",
      R"({"jsonrpc":2.0,"id":1,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":1})",
      R"({"jsonrpc":"2.0","id":1,"method":7})",
      R"({"jsonrpc":"2.0","id":1,"method":["GetPumpsCount"]})",
      R"({"jsonrpc":"2.0","id":{"a":1},"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":[1],"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":true,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":"7","method":null})",
      R"({"jsonrpc":{"v":"2.0"},"id":"7","method":"X"})",
      R"({"jsonrpc":"2.0","id":1,"id":{},"method":"X"})",
      R"({"jsonrpc":"2.0","id":{},"id":1,"method":"X"})",
      // not JSON
      R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount"} x)",
      R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount"}{})",
      R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount",})",
      R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount")",
      R"({"jsonrpc":"2.0","id":01,"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":1,/*c*/"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":'1',"method":"GetPumpsCount"})",
      R"({"jsonrpc":"2.0","id":1,"method":"Get\x"})",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\tb\"}",
      R"({"jsonrpc":"2.0","id":1,"params":{"a":[1,2},"method":"X"})",
      R"({)",
      R"({"a")",
  };
  for (const auto& line : lines) expectAlike(line);
}

// The lines the server's fuzzer starts from: every request object among them.
TEST(JsonRpcTest, TheFuzzSeedsAreReadAsTheyAreInABatch) {
  int seen = 0;
  for (const auto& file : std::filesystem::directory_iterator(POMRA_SERVER_FUZZ_CORPUS)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line.front() == '{') {
        expectAlike(line);
        ++seen;
      }
  }
  EXPECT_GT(seen, 10);
}

// What the line as a whole gets stays as it was: the checks before the parse come first.
TEST(JsonRpcTest, ALineRefusedAsAWholeIsRefusedAsBefore) {
  struct Case {
    std::string line;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"X"})" + std::string(1, '\0'), JsonRpc::ParseError,
       "Parse error: a NUL byte in the line"},
      {R"({"jsonrpc":"2.0","id":1,"method":"X","params":)" + std::string(32, '[') + std::string(32, ']') + "}",
       JsonRpc::InvalidRequest, "Invalid Request: nested deeper than 32 levels"},
      {R"({"jsonrpc":"2.0","id":1,"method":"X")", JsonRpc::ParseError, "Parse error"},
      {"", JsonRpc::ParseError, "Parse error"},
      {"[]", JsonRpc::InvalidRequest, "Invalid Request: an empty batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      parseMessage(c.line);
      ADD_FAILURE() << "accepted";
    } catch (const BadRequest& e) {
      EXPECT_EQ(e.id, "null");
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
  }
}

}  // namespace
}  // namespace pomra::server::tests

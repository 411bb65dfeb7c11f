/*
 * Runs calls through a Dispatcher over a small test registry and checks the text each one is
 * answered with. A call carries a name, a body and a reply; the dispatcher finds the row, reads
 * the parameters in order, runs the body and turns its result, failure or exception into one
 * answer, which an AnswerBox collects. Rows of the async kind are answered from a task, so the
 * helper waits on the box. Later tests look at the registry and the answer format directly.
 */
#include "core/dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>

#include "support/capture.hpp"

namespace orbin {
namespace {

using testing::AnswerBox;
using testing::make_call;
using testing::TestApp;

// Covers the three sorts of field: name is required, limit may be absent or null, and flag falls
// back to its default. record_name supplies the "struct Sample" seen in error texts.
struct Sample {
  std::string name;
  std::optional<std::uint32_t> limit;
  bool flag = false;
  static constexpr std::string_view record_name = "Sample";
  // The order here is also the positional order when the record arrives as an array:
  // ["n",null,true] sets name, leaves limit empty and sets flag.
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("name", &Sample::name), json_read::field("limit", &Sample::limit),
                      json_read::defaulted("flag", &Sample::flag));
};

// A registry that puts test bodies on real rows of the table: the same entry path as every
// module's commands.
CommandRegistry test_registry() {
  CommandRegistry r;
  r.command(
      "read_file", [](std::string path) -> Result<std::string> { return "read:" + path; }, arg<std::string>("path"));
  // Parameters are matched by JSON key but passed in the order of the arg list, so that list must
  // follow the signature of the body. Two strings swapped here would compile and exchange the
  // names.
  r.command(
      "rename",
      [](std::string a, std::string b) -> Result<Json> {
        return Json{{"from", a}, {"to", b}};
      },
      arg<std::string>("oldPath"), arg<std::string>("newPath"));
  r.command(
      "terminal_resize",
      [](std::uint32_t id, std::uint16_t cols, std::uint16_t rows) -> Result<Unit> {
        // Gives the tests a failure that comes from the body itself, after all parameters were
        // read without error.
        if (id == 0) return fail("no terminal 0");
        (void)cols, (void)rows;
        return Unit{};
      },
      arg<std::uint32_t>("terminalId"), arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
  r.command(
      "sha256_hash", [](Bytes data) -> Result<std::size_t> { return data.size(); }, arg<Bytes>("data"));
  r.command("uuid_v4", []() -> Result<std::string> { return "no-args"; });
  // An absent key and an explicit null both arrive as an empty optional, so both answer "none".
  r.command(
      "create_window", [](std::optional<std::string> url) -> Result<Json> { return url ? Json(*url) : Json("none"); },
      arg<std::optional<std::string>>("url"));
  r.command(
      "search_files",
      [](Sample s) -> Result<Json> {
        return Json{{"name", s.name}, {"limit", s.limit ? Json(*s.limit) : Json()}, {"flag", s.flag}};
      },
      arg<Sample>("options"));
  r.command(
      "remove",
      [](std::string what) -> Result<Unit> {
        // Each word picks one exception type for the body to throw, so the tests can see how the
        // dispatcher answers it.
        if (what == "bad_alloc") throw std::bad_alloc();
        if (what == "fs") throw std::filesystem::filesystem_error("boom", std::make_error_code(std::errc::io_error));
        if (what == "json") {
          // The parse itself throws on the unfinished object; the lines after it are there to
          // satisfy the compiler.
          Json parsed = Json::parse("{");
          (void)parsed;
        }
        return Unit{};
      },
      arg<std::string>("path"));
  // Nothing in this row says that it is async. The registry takes the kind from the command table
  // by name, so the same lambda under another name could run differently.
  r.command(
      "git_status", [](std::string path) -> Result<std::string> { return "status:" + path; }, arg<std::string>("path"));
  // app() hands the body the application handle and reads nothing from the call, so "path" is the
  // only JSON parameter.
  r.command(
      "git_init",
      [](AppHandle& app, std::string path) -> Result<Unit> {
        app.events().emit("inited", path);
        return Unit{};
      },
      app(), arg<std::string>("path"));
  return r;
}

class DispatchTest : public ::testing::Test {
 protected:
  // Sends one call and returns its answer. It waits on the box because an async command may answer
  // after dispatch has returned.
  testing::Answer call(const std::string& name, CallBody body) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, std::move(body), box);
    bool handled = dispatcher.dispatch(c);
    // An unmatched call gets no answer while c is alive, and c lives until this function returns,
    // so waiting here would not end.
    if (!handled) return {false, "<not handled>"};
    return box->wait();
  }
  testing::Answer call(const std::string& name, const char* json) { return call(name, Json::parse(json)); }

  TestApp app;
  CommandRegistry registry = test_registry();
  // Declared last because it is built from the registry and the handle, and members are
  // initialised in declaration order.
  Dispatcher dispatcher{registry, app.handle};
};

TEST_F(DispatchTest, NamesMatchExactly) {
  // The variants differ from "read_file" by case, by a blank at either end or by being a prefix of
  // it; "zip_list" is simply not in this registry.
  for (const char* name : {"Read_file", "read_file ", " read_file", "READ_FILE", "read", "zip_list"}) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, Json::object(), box);
    EXPECT_FALSE(dispatcher.dispatch(c)) << name;
    EXPECT_FALSE(c.reply.answered()) << "an unmatched call is left for the platform";
  }
  EXPECT_EQ(call("read_file", R"({"path":"a"})").text, R"("read:a")");
}

TEST_F(DispatchTest, ArgumentErrorsUseTheReadersWording) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Parameters are read in order and the first error ends the reading, so a wrong terminalId is
  // reported even when cols is missing too. A number of the right kind but out of range is an
  // "invalid value", as 70000 is above the u16 limit of 65535; 1.0 is an "invalid type" because a
  // float is not accepted as an integer. In the array form of a record the length must be exactly
  // 3, although limit and flag may be left out of the object form.
  const Case cases[] = {
      {"read_file", "{}", "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {"read_file", "[1]", "invalid args `path` for command `read_file`: command read_file missing required key path"},
      {"read_file", R"({"path":5})",
       "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string"},
      {"read_file", R"({"path":null})",
       "invalid args `path` for command `read_file`: invalid type: null, expected a string"},
      {"read_file", R"({"path":true})",
       "invalid args `path` for command `read_file`: invalid type: boolean `true`, expected a string"},
      {"read_file", R"({"path":[]})",
       "invalid args `path` for command `read_file`: invalid type: sequence, expected a string"},
      {"read_file", R"({"path":{}})",
       "invalid args `path` for command `read_file`: invalid type: map, expected a string"},
      {"terminal_resize", R"({"terminalId":1,"cols":-1,"rows":1})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected u16"},
      {"terminal_resize", R"({"terminalId":1,"cols":70000,"rows":1})",
       "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
      {"terminal_resize", R"({"terminalId":1.5,"cols":1,"rows":1})",
       "invalid args `terminalId` for command `terminal_resize`: invalid type: floating point `1.5`, expected u32"},
      {"terminal_resize", R"({"terminalId":1.0,"cols":1,"rows":1})",
       "invalid args `terminalId` for command `terminal_resize`: invalid type: floating point `1.0`, expected u32"},
      {"terminal_resize", R"({"terminalId":4294967296,"cols":1,"rows":1})",
       "invalid args `terminalId` for command `terminal_resize`: invalid value: integer `4294967296`, expected u32"},
      {"terminal_resize", R"({"terminalId":"1"})",
       "invalid args `terminalId` for command `terminal_resize`: invalid type: string \"1\", expected u32"},
      // Only the first of two missing keys is named.
      {"terminal_resize", R"({"terminalId":1})",
       "invalid args `cols` for command `terminal_resize`: command terminal_resize missing required key cols"},
      {"rename", "{}", "invalid args `oldPath` for command `rename`: command rename missing required key oldPath"},
      {"sha256_hash", R"({"data":[1,256]})",
       "invalid args `data` for command `sha256_hash`: invalid value: integer `256`, expected u8"},
      {"sha256_hash", R"({"data":"ab"})",
       "invalid args `data` for command `sha256_hash`: invalid type: string \"ab\", expected a sequence"},
      {"create_window", R"({"url":5})",
       "invalid args `url` for command `create_window`: invalid type: integer `5`, expected a string"},
      {"search_files", R"({"options":5})",
       "invalid args `options` for command `search_files`: invalid type: integer `5`, expected struct Sample"},
      {"search_files", R"({"options":{}})", "invalid args `options` for command `search_files`: missing field `name`"},
      {"search_files", R"({"options":{"name":"a","limit":-2}})",
       "invalid args `options` for command `search_files`: invalid value: integer `-2`, expected u32"},
      {"search_files", R"({"options":["a"]})",
       "invalid args `options` for command `search_files`: invalid length 1, expected struct Sample with 3 elements"},
      {"search_files", R"({"options":["a",1,true,4]})",
       "invalid args `options` for command `search_files`: invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.text, c.error) << c.args;
  }
}

TEST_F(DispatchTest, ValuesReachTheBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // Key order does not matter and unknown keys are ignored, both among the arguments and inside a
  // record. 65535 is the largest u16 and must pass unchanged. A command without parameters accepts
  // any JSON body, here an array.
  const Case cases[] = {
      {"rename", R"({"newPath":"b","oldPath":"a","extra":[1]})", R"({"from":"a","to":"b"})"},
      {"terminal_resize", R"({"terminalId":7,"cols":65535,"rows":0})", "null"},
      {"sha256_hash", R"({"data":[0,255,3]})", "3"},
      {"create_window", "{}", R"("none")"},
      {"create_window", R"({"url":null})", R"("none")"},
      {"create_window", R"({"url":"https://x"})", R"("https://x")"},
      {"uuid_v4", "[]", R"("no-args")"},
      {"search_files", R"({"options":{"name":"n","other":1}})", R"({"name":"n","limit":null,"flag":false})"},
      {"search_files", R"({"options":["n",null,true]})", R"({"name":"n","limit":null,"flag":true})"},
      {"search_files", R"({"options":{"name":"n","limit":3,"flag":true}})", R"({"name":"n","limit":3,"flag":true})"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_TRUE(a.ok) << c.args << " -> " << a.text;
    EXPECT_EQ(a.text, c.answer) << c.args;
  }
}

TEST_F(DispatchTest, RawByteBodies) {
  auto a = call("read_file", RawBody{{1, 2, 3}});
  // A raw body has no keys to search, so the text names the kind of payload instead of reporting a
  // missing key.
  EXPECT_EQ(a.text,
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(call("uuid_v4", RawBody{{1}}).text, R"("no-args")") << "a command without JSON parameters runs anyway";
}

TEST_F(DispatchTest, BodyErrorsAndExceptionsAnswerTheCallOnly) {
  auto failed = call("terminal_resize", R"({"terminalId":0,"cols":1,"rows":1})");
  EXPECT_FALSE(failed.ok);
  // The body's own message is passed on as it is, without the "invalid args" prefix that belongs
  // to parameter errors.
  EXPECT_EQ(failed.text, "no terminal 0");
  EXPECT_EQ(call("terminal_resize", R"({"terminalId":2,"cols":1,"rows":1})").text, "null");

  EXPECT_EQ(call("remove", R"({"path":"bad_alloc"})").text, "std::bad_alloc");
  auto fs = call("remove", R"({"path":"fs"})");
  EXPECT_FALSE(fs.ok);
  // Only a part of the text is checked, since the rest of what() is worded by the library.
  EXPECT_NE(fs.text.find("boom"), std::string::npos);
  auto js = call("remove", R"({"path":"json"})");
  EXPECT_FALSE(js.ok);
  EXPECT_NE(js.text.find("parse error"), std::string::npos);
  // The same dispatcher has to keep answering after three exceptions.
  EXPECT_EQ(call("read_file", R"({"path":"still fine"})").text, R"("read:still fine")");
}

TEST_F(DispatchTest, AsyncCommandsAreAnsweredByTheirTask) {
  // The dispatcher returns before reading anything; the task rejects with the same wording.
  auto a = call("git_status", "{}");
  EXPECT_EQ(a.text, "invalid args `path` for command `git_status`: command git_status missing required key path");
  EXPECT_EQ(call("git_status", R"({"path":"/r"})").text, R"("status:/r")");
  EXPECT_EQ(call("git_init", R"({"path":"/p"})").text, "null");
  // The body emits before it returns, so once the "null" answer has arrived the event is already
  // recorded and no further wait is needed.
  auto events = app.events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "inited");
  EXPECT_EQ(events[0].payload, "/p");
}

TEST_F(DispatchTest, ExactlyOneAnswerPerCall) {
  auto box = std::make_shared<AnswerBox>();
  {
    // The empty object makes reading "path" fail, so the answer is a rejection by the dispatcher.
    // The inner scope destroys the call before the count is taken; if dropping an answered call
    // rejected it again, the count would be 2.
    auto c = make_call("read_file", Json::object(), box);
    ASSERT_TRUE(dispatcher.dispatch(c));
  }
  EXPECT_EQ(box->count(), 1);

  auto dropped = std::make_shared<AnswerBox>();
  { auto c = make_call("read_file", Json::object(), dropped); }
  EXPECT_EQ(dropped->count(), 1) << "a call dropped unanswered is rejected";
  // peek can be used without waiting because the rejection is made when the call is destroyed, at
  // the closing brace above.
  EXPECT_FALSE(dropped->peek()->ok);
}

TEST(CommandRegistry, RefusesRowsOutsideTheTableOrTwiceAndTakesTheKindFromTheTable) {
  CommandRegistry r;
  // One body serves every row, so the difference in kind checked below can come only from the
  // table. It takes no parameters, which shows that the registry does not compare signatures with
  // the table.
  auto body = []() -> Result<Unit> { return Unit{}; };
  EXPECT_THROW(r.command("not_a_command", body), std::logic_error);
  r.command("read_file", body);
  EXPECT_THROW(r.command("read_file", body), std::logic_error);
  r.command("exec", body);
  EXPECT_EQ(r.find("read_file")->kind, CommandKind::Plain);
  EXPECT_EQ(r.find("exec")->kind, CommandKind::Async);
}

TEST(AnswerText, BytesAreWrittenAsAnArray) {
  EXPECT_EQ(answer_text(Bytes{}), "[]");
  // The values sit on both sides of the steps from one to two and from two to three digits, and
  // the text has no blanks.
  EXPECT_EQ(answer_text(Bytes{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
  EXPECT_EQ(answer_text(std::optional<std::string>{}), "null");
  // The byte FF cannot occur in UTF-8, so it is written as U+FFFD, the bytes EF BF BD, and the
  // answer stays valid JSON.
  EXPECT_EQ(answer_text(std::string("\xff")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace orbin

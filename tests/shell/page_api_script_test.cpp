// The page API's core script, run by the real JavaScript engine with a transport written in
// JavaScript that records each call and lets the test answer it.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/shell/page_channel.h"

namespace ql::platform {
namespace {

// A context that looks like a top-level document as far as the script cares, with the core
// script installed over the transport `transport` (a global the test defines first).
class PageApiScriptTest : public ::testing::Test {
 protected:
  // Builds a fresh JavaScript context for each test. The globals make window its own top and
  // define the recording transport. They also define track(), which pushes its entry before
  // attaching handlers, so settled[i] follows call order even while a promise is pending. The core
  // script is installed only after these globals exist.
  void SetUp() override {
    context = jsc_context_new();
    run(R"JS(
      var window = globalThis; window.top = window;
      var calls = [];
      var transport = function (command, payload, done) { calls.push({ command: command, payload: payload, done: done }); };
      var settled = [];
      function track(promise) {
        var entry = {};
        settled.push(entry);
        promise.then(function (v) { entry.ok = v; }, function (e) { entry.err = e; });
        return entry;
      })JS");
    install();
  }
  void TearDown() override { g_object_unref(context); }

  void install() {
    // The placeholder in the core script is replaced by the global name "transport", so the script
    // calls the test's recording function.
    const std::string core =
        instantiate_page_scripts({std::string(page_api_core_script())}, "transport")[0];
    run(core);
  }

  // Evaluates `code`; the result as JSON text ("undefined" when it has none).
  std::string run(const std::string& code) {
    // A thrown exception stays on the context. It is reported as a test failure with the first 200
    // characters of the code, then cleared so the next evaluation starts clean.
    JSCValue* value = jsc_context_evaluate(context, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(context)) {
      ADD_FAILURE() << jsc_exception_get_message(e) << " in " << code.substr(0, 200);
      jsc_context_clear_exception(context);
    }
    std::string out = "undefined";
    if (value && !jsc_value_is_undefined(value)) {
      // jsc_value_to_json may return null, and then out keeps "undefined".
      char* json = jsc_value_to_json(value, 0);
      if (json) out = json;
      g_free(json);
      jsc_context_clear_exception(context);  // a result that is no JSON, such as the window
    }
    if (value) g_object_unref(value);
    return out;
  }

  JSCContext* context = nullptr;
};

// A plain value is sent as JSON text, and a missing one as "{}". An ArrayBuffer or view is sent as
// a Uint8Array over exactly the viewed bytes, so the DataView at offset 1 with length 2 over
// [9,8,7,6] sends [8,7]. The command 42 becomes "42". Uint16Array [258] is sent as its two bytes
// in host order, here [2,1], since 258 is 0x0102.
TEST_F(PageApiScriptTest, SendsTheCommandWithJsonTextOrBytesAndSettlesByReplyKind) {
  run(R"JS(
    var a = track(QLNative.invoke("app_msg", { msg: "x", n: [1, 2] }));
    var b = track(QLNative.invoke("cap_stop"));
    var c = track(QLNative.invoke("aud_read", new Uint8Array([1, 2, 3]).buffer));
    var d = track(QLNative.invoke("aud_read", new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2)));
    var e = track(QLNative.invoke(42, new Uint16Array([258])));
  )JS");
  EXPECT_EQ(run("calls.length"), "5");
  EXPECT_EQ(run("[calls[0].command, calls[0].payload]"),
            R"(["app_msg","{\"msg\":\"x\",\"n\":[1,2]}"])");
  EXPECT_EQ(run("[calls[1].command, calls[1].payload]"), R"(["cap_stop","{}"])");
  EXPECT_EQ(run("[calls[2].payload instanceof Uint8Array, Array.from(calls[2].payload)]"),
            "[true,[1,2,3]]");
  EXPECT_EQ(run("Array.from(calls[3].payload)"), "[8,7]");
  EXPECT_EQ(run("[calls[4].command, Array.from(calls[4].payload)]"), R"(["42",[2,1]])");

  // done's first argument picks the outcome. 0 resolves with the parsed JSON text, 1 resolves with
  // the given buffer itself, and 2 rejects with the parsed JSON text. Call 4 is left unanswered.
  run(R"JS(
    calls[0].done(0, '{"a":[1,"Ж"]}');
    calls[1].done(0, 'null');
    var buffer = new Uint8Array([5, 6]).buffer;
    calls[2].done(1, buffer);
    calls[3].done(2, '"ended"');
  )JS");
  EXPECT_EQ(run("settled[0]"), R"({"ok":{"a":[1,"Ж"]}})");
  EXPECT_EQ(run("'ok' in settled[1] && settled[1].ok === null"), "true");
  EXPECT_EQ(run("settled[2].ok === buffer"), "true");
  EXPECT_EQ(run("settled[3]"), R"({"err":"ended"})");
  EXPECT_EQ(run("settled[4]"), "{}");  // still waiting
}

// A cyclic object makes the JSON encoding fail, so that promise rejects with a string and never
// reaches the transport.
TEST_F(PageApiScriptTest, ArgumentsThatCannotBeSentRejectWithText) {
  run(R"JS(
    var cyclic = {}; cyclic.self = cyclic;
    track(QLNative.invoke("app_msg", cyclic));
    track(QLNative.invoke("app_msg", function () {}));
  )JS");
  EXPECT_EQ(run("typeof settled[0].err"), "\"string\"");
  EXPECT_EQ(run("calls.length"), "1");  // a function sends no arguments: "{}"
  EXPECT_EQ(run("calls[0].payload"), "\"{}\"");
}

TEST_F(PageApiScriptTest, PatchedBuiltinsAndPrototypeSettersSeeNothingAndChangeNothing) {
  run(R"JS(
    var seen = [];
    ["key", "cmd", "args", "raw", "message", "payload", "command", "done"].forEach(function (name) {
      Object.defineProperty(Object.prototype, name, { configurable: true,
        set: function (v) { seen.push(name); }, get: function () { seen.push("get " + name); } });
    });
    JSON.stringify = function () { seen.push("stringify"); return "\"forged\""; };
    JSON.parse = function () { seen.push("parse"); return "forged"; };
    Promise.prototype.then = function () { seen.push("then"); };
    Reflect.apply = function () { seen.push("apply"); };
    Object.defineProperty = function () { seen.push("defineProperty"); };
    ArrayBuffer.isView = function () { seen.push("isView"); return false; };
    String = function () { seen.push("String"); return "forged"; };
    var result;
    var p = QLNative.invoke("cap_sources", { a: 1 });
    var raw = QLNative.invoke("aud_read", new Uint8Array([4]));
  )JS");
  EXPECT_EQ(run("[calls[0].command, calls[0].payload]"), R"(["cap_sources","{\"a\":1}"])");
  EXPECT_EQ(run("Array.from(calls[1].payload)"), "[4]");
  run(R"JS(
    calls[0].done(0, '[{"id":"m:1"}]');
    calls[1].done(2, '"ended"');
    var out = {};
    p.constructor.prototype.constructor;  // the page's own objects stay the page's
  )JS");
  // The answers arrive through the engine's own promise machinery, untouched by the patches.
  run(R"JS(
    var got;
    (async function () { got = await p; })();
  )JS");
  EXPECT_EQ(run("got"), R"([{"id":"m:1"}])");
  EXPECT_EQ(run("seen"), "[]");
}

// Each attempt to overwrite invoke, replace QLNative or delete it is wrapped in try, because it
// may throw instead of failing silently. Either way, the original function must remain.
TEST_F(PageApiScriptTest, TheApiCannotBeReplacedAndStaysOutOfFrames) {
  run(R"JS(
    var before = QLNative.invoke;
    try { QLNative.invoke = function () {}; } catch (e) {}
    try { window.QLNative = {}; } catch (e) {}
    try { delete window.QLNative; } catch (e) {}
  )JS");
  EXPECT_EQ(run("QLNative.invoke === before"), "true");
  // Installing again changes nothing, and a frame (top is another window) gets no API.
  install();
  EXPECT_EQ(run("QLNative.invoke === before"), "true");
  EXPECT_EQ(run("Object.keys(QLNative)"), R"(["invoke"])");

  // A second context stands in for a frame: its window.top is a different object. After the same
  // core script runs there, QLNative must stay undefined.
  JSCContext* frame = jsc_context_new();
  const std::string setup =
      "var window = globalThis; window.top = {}; var transport = function () {};";
  // Each evaluate result is a new reference and is released at once, since only its side effects
  // matter. The string from jsc_value_to_string is released with g_free.
  g_object_unref(jsc_context_evaluate(frame, setup.c_str(), -1));
  const std::string core =
      instantiate_page_scripts({std::string(page_api_core_script())}, "transport")[0];
  JSCValue* done = jsc_context_evaluate(frame, core.c_str(), -1);
  g_object_unref(done);
  JSCValue* api = jsc_context_evaluate(frame, "typeof window.QLNative", -1);
  char* type = jsc_value_to_string(api);
  EXPECT_STREQ(type, "undefined");
  g_free(type);
  g_object_unref(api);
  g_object_unref(frame);
}

}  // namespace
}  // namespace ql::platform

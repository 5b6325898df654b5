/*
 * Checks the exact text the bridge produces for each AppEvent. reply_script gives a JavaScript
 * call to a window._nuvapi* function, with escaped single-quoted strings and Base64 for bytes.
 * call_answer gives a JSON array for calls answered through their own message reply.
 * service_lines_script batches service lines into one script. Every test builds events by hand and
 * compares whole strings, so a change in escaping, member order or argument order fails here.
 * service_call_id must find the top-level _cbid text of a service line, and
 * answered_by_message_reply must agree with call_answer for each kept action.
 */
#include "bridge/reply_scripts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "bridge/actions.hpp"
#include "bridge/base64.hpp"

namespace pavix {
namespace {

// One event and its expected output; an empty optional means the function under test must produce
// nothing for that event. The call_answer test reuses it, with script holding the expected JSON
// text instead of a script.
struct ScriptCase {
  const char* name;
  AppEvent event;
  std::optional<std::string> script;
};

// A successful fetch shared by several tests. Its headers are listed "content-type" first, yet the
// expected response JSON puts "a" first, so the output is keyed in sorted order.
HttpFetchDone fetched() {
  HttpFetchDone done;
  done.callback_id = "9";
  done.status = 200;
  done.status_text = "OK";
  done.body = "ok";
  done.headers = {{"content-type", "text/plain"}, {"a", "1"}};
  return done;
}

// Byte payloads go as Base64 (bytes 'h','i' give 'aGk=', an empty payload gives ''). Quote,
// backslash, CR and LF are escaped in ids, errors and stream text alike. A TcpConnectDone with
// neither an error nor a stream id yields no script. Binary TcpData adds a trailing true. A
// service line is embedded as a JSON string in a lines array with after:0.
TEST(ReplyScripts, EveryEventBuildsItsExactScript) {
  const ScriptCase cases[] = {
      {"datagram", UdpReceived{"L1", {'h', 'i'}, "10.0.0.5", 5000},
       "window._nuvapiUdpReceive('L1','aGk=','10.0.0.5',5000)"},
      {"empty datagram", UdpReceived{"L2", {}, "127.0.0.1", 1},
       "window._nuvapiUdpReceive('L2','','127.0.0.1',1)"},
      {"listen ready", UdpListenReady{"4", "L1", 41234},
       "window._nuvapiResolve('4',{listenId:'L1',port:41234})"},
      {"call failed", CallFailed{"5", "Address already in use (os error 98)"},
       "window._nuvapiReject('5','Address already in use (os error 98)')"},
      {"send done", UdpSendDone{"7", std::nullopt}, "window._nuvapiResolve('7',null)"},
      {"send failed, quote and backslash", UdpSendDone{"7", "it's C:\\"},
       "window._nuvapiReject('7','it\\'s C:\\\\')"},
      {"write done", TcpWriteDone{"8", std::nullopt}, "window._nuvapiResolve('8',null)"},
      {"write failed", TcpWriteDone{"8", "Stream 3 not found"},
       "window._nuvapiReject('8','Stream 3 not found')"},
      {"upgrade done", TcpUpgradeDone{"", std::nullopt}, "window._nuvapiResolve('',null)"},
      {"upgrade failed", TcpUpgradeDone{"2", "the handshake process was interrupted"},
       "window._nuvapiReject('2','the handshake process was interrupted')"},
      {"exchange reply", UdpExchangeDone{"3", Bytes{0, 255}}, "window._nuvapiResolve('3','AP8=')"},
      {"exchange empty reply", UdpExchangeDone{"3", Bytes{}}, "window._nuvapiResolve('3','')"},
      {"exchange failed", UdpExchangeDone{"3", fail("timed out")},
       "window._nuvapiReject('3','timed out')"},
      {"fetch failed", HttpFetchDone{"6", "", "", "http://h/: status code 404", {}, 0, {}, {}, {}},
       "window._nuvapiReject('6','http://h/: status code 404')"},
      {"connected", TcpConnectDone{"1", std::nullopt, 2}, "window._nuvapiResolve('1',2)"},
      {"connected, negative id", TcpConnectDone{"1", std::nullopt, -7},
       "window._nuvapiResolve('1',-7)"},
      {"connect failed", TcpConnectDone{"1", "could not resolve to any addresses", 2},
       "window._nuvapiReject('1','could not resolve to any addresses')"},
      {"connect without outcome", TcpConnectDone{"1", std::nullopt, std::nullopt}, std::nullopt},
      // A page's id is text like any other: it cannot end its string early.
      {"id with quote and backslash", UdpSendDone{"a'b\\", std::nullopt},
       "window._nuvapiResolve('a\\'b\\\\',null)"},
      {"id with line breaks, rejected", CallFailed{"x\r\ny", "no"},
       "window._nuvapiReject('x\\r\\ny','no')"},
      {"id with quote, listener", UdpListenReady{"');alert(1)//", "L1", 9},
       "window._nuvapiResolve('\\');alert(1)//',{listenId:'L1',port:9})"},
      {"id with quote, connected", TcpConnectDone{"'", std::nullopt, 2},
       "window._nuvapiResolve('\\'',2)"},
      {"id with quote, exchange reply", UdpExchangeDone{"'", Bytes{0}},
       "window._nuvapiResolve('\\'','AA==')"},
      {"tcp data", TcpData{"a'b\\c\r\n", 3}, "window._nuvapiTcpData(3,'a\\'b\\\\c\\r\\n')"},
      {"tcp line feed alone", TcpData{"\n", 3}, "window._nuvapiTcpData(3,'\\n')"},
      {"binary tcp data goes as Base64", TcpData{std::string("\x82\0\xff", 3), 3, true},
       "window._nuvapiTcpData(3,'ggD/',true)"},
      {"tcp closed", TcpClosed{3, false}, "window._nuvapiTcpClose(3,false)"},
      {"tcp closed after error", TcpClosed{-1, true}, "window._nuvapiTcpClose(-1,true)"},
      {"tcp error", TcpError{"Connection reset by peer (os error 104)", 3},
       "window._nuvapiTcpError(3,'Connection reset by peer (os error 104)')"},
      // The line as a JSON string inside an array, which the page's channel
      // script parses and hands on; text as it is, quotes escaped.
      {"service line", ServiceMessage{"{\"_cbid\":\"3\",\"result\":\"\xc3\xa9\"}"},
       "document.dispatchEvent(new CustomEvent('pavix-service',{detail:{after:0,lines:["
       "\"{\\\"_cbid\\\":\\\"3\\\",\\\"result\\\":\\\"\xc3\xa9\\\"}\"]}}))"},
  };
  // The case name is streamed with each failure, since the table has no other way to tell which
  // row broke.
  for (const auto& c : cases) EXPECT_EQ(reply_script(c.event), c.script) << c.name;
}

// Three lines are appended, then turned into one script: they keep their append order, a backslash
// is doubled, CR becomes \r, the last three-byte line passes through raw, and after comes from the
// second argument. service_answer only prefixes "service\n" to the line.
TEST(ReplyScripts, ServiceLinesOfABatchGoInOrderInOneScript) {
  std::string lines;
  for (const char* line : {"{\"_event\":\"a\"}", "not json \\ '\r", "\xe2\x80\xa8"}) {
    append_service_line(lines, line);
  }
  EXPECT_EQ(service_lines_script(lines, 2),
            "document.dispatchEvent(new CustomEvent('pavix-service',{detail:{after:2,lines:["
            "\"{\\\"_event\\\":\\\"a\\\"}\",\"not json \\\\ '\\r\",\"\xe2\x80\xa8\"]}}))");
  EXPECT_EQ(service_answer("{\"_cbid\":1}"), "service\n{\"_cbid\":1}");
}

// Which kept reply a caller's line answers: the JSON text of its call id.
TEST(ReplyScripts, ServiceCallIdIsTheTextOfTheTopLevelMember) {
  // Only a member of the outermost object counts, so the nested _cbid under "result" is ignored.
  // The id is its raw JSON text, quotes included, so "c1" keeps them and 7 stays 7. With a
  // duplicate key the last one wins. Escaped quotes and backslashes inside strings must not end a
  // string early. Arrays, trailing text, unterminated input, a missing colon or a missing value
  // all give nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"_cbid":"c1","result":{"a":[1,"}]"]}})", R"("c1")"},
      {R"( { "result" : [ {"_cbid":"inner"} ], "_cbid" : 7 } )", "7"},
      {R"({"_cbid":"a","_cbid":"b"})", R"("b")"},  // JSON.parse keeps the last
      {R"({"_cbid":"a\"b","error":"x"})", R"("a\"b")"},
      {R"({"_cbid":true})", "true"},
      {R"({"_event":"tick","n":1})", std::nullopt},
      {R"({"x":"\\","_cbid":"after an escaped backslash"})", R"("after an escaped backslash")"},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {R"(["_cbid","c1"])", std::nullopt},
      {R"({"_cbid":"c1"} and more)", std::nullopt},
      {R"({"_cbid":"c1")", std::nullopt},
      {R"({"_cbid":"c1)", std::nullopt},
      {R"({"_cbid" "c1"})", std::nullopt},
      {R"({"_cbid":})", std::nullopt},
  };
  for (const auto& [line, id] : cases) {
    const auto found = service_call_id(line);
    // The found id is copied into an optional string so it compares directly against the expected
    // value, with the line printed on failure.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, id) << line;
  }
}

// The response object is written with keys in sorted order (body, headers, status, statusText).
// reply_script resolves with the Base64 of that JSON, not with the JSON itself.
TEST(ReplyScripts, FetchResolvesWithBase64OfTheResponseObject) {
  const std::string json = R"({"body":"ok","headers":{"a":"1","content-type":"text/plain"},)"
                           R"("status":200,"statusText":"OK"})";
  EXPECT_EQ(http_response_json(fetched()), json);
  EXPECT_EQ(reply_script(fetched()), "window._nuvapiResolve('9','" + base64_encode(json) + "')");
}

// Each optional member appears only once set: bodyBase64 carries the raw body bytes, headerBytes
// carries raw header values as Base64, then url and redirected. The text body keeps its
// replacement character, and keys stay sorted across the added members.
TEST(ReplyScripts, ResponseObjectAddsBytesUrlAndRedirectOnlyWhenThereAreSome) {
  HttpFetchDone done = fetched();
  done.body = "a\xEF\xBF\xBD";
  done.body_bytes = std::string("a\xff");
  done.header_bytes = {{"x-latin1", "caf\xe9"}};
  done.url = "http://h/final";
  done.redirected = true;
  EXPECT_EQ(http_response_json(done),
            "{\"body\":\"a\xEF\xBF\xBD\","
            R"("bodyBase64":"Yf8=","headerBytes":{"x-latin1":"Y2Fm6Q=="},)"
            R"("headers":{"a":"1","content-type":"text/plain"},"redirected":true,"status":200,)"
            R"("statusText":"OK","url":"http://h/final"})");
}

// A held body is written as an empty body with bodyHeld and bodyLength (3 << 20 = 3145728). For an
// HttpBodyPart, call_answer uses the plain form "part\n<id>\n<text>" when it can. It falls back to
// a [1,id,text] JSON array when the text holds a NUL or the id holds a line feed. A failed part
// gives [0,id,error].
TEST(ReplyScripts, AHeldBodyIsMarkedAndItsPartsGoAsStrings) {
  HttpFetchDone done = fetched();
  done.body.clear();
  done.body_held = true;
  done.body_length = 3 << 20;
  EXPECT_EQ(http_response_json(done),
            R"({"body":"","bodyHeld":true,"bodyLength":3145728,)"
            R"("headers":{"a":"1","content-type":"text/plain"},"status":200,"statusText":"OK"})");
  const HttpBodyPart part{"p'1", "caf\xc3\xa9 \"q\"\n", std::nullopt};
  EXPECT_EQ(call_answer(part)->text, "part\np'1\ncaf\xc3\xa9 \"q\"\n");
  // Text the tag cannot carry goes as JSON.
  const HttpBodyPart nul{"p1", std::string("a\0b", 3), std::nullopt};
  EXPECT_EQ(call_answer(nul)->text, R"([1,"p1","a\u0000b"])");
  const HttpBodyPart line_in_id{"p\n1", "ab", std::nullopt};
  EXPECT_EQ(call_answer(line_in_id)->text, R"([1,"p\n1","ab"])");
  EXPECT_EQ(reply_script(part), "window._nuvapiResolve('p\\'1','caf\xc3\xa9 \"q\"\\n')");
  // A transfer that failed under the reads rejects the one waiting.
  const HttpBodyPart failed{"p1", "", "Network Error: reset"};
  EXPECT_EQ(call_answer(failed)->text, R"([0,"p1","Network Error: reset"])");
}

// An error status rejects with the error text and adds a third argument, the Base64 of the
// response object, so the page gets both the message and the response.
TEST(ReplyScripts, ErrorStatusRejectsWithItsTextAndTheResponse) {
  HttpFetchDone done = fetched();
  done.status = 404;
  done.error = "http://h/it's: status code 404";
  EXPECT_EQ(reply_script(done), "window._nuvapiReject('9','http://h/it\\'s: status code 404','" +
                                    base64_encode(http_response_json(done)) + "')");
}

TEST(ReplyScripts, ResponseObjectEscapesStringsAsJsonRequires) {
  HttpFetchDone done;
  done.status = 201;
  done.body = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x90\x9b") +
              std::string(1, '\0');
  done.headers = {{"x-z", "last"}, {"X-Upper", "sorted before lower case"}, {"x-a", "\t"}};
  EXPECT_EQ(http_response_json(done),
            "{\"body\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f caf\xc3\xa9 "
            "\xf0\x9f\x90\x9b\\u0000\",\"headers\":{\"X-Upper\":\"sorted before lower case\","
            "\"x-a\":\"\\t\",\"x-z\":\"last\"},\"status\":201,\"statusText\":\"\"}");
}

// Bodies are scanned eight bytes at a time: every ASCII byte, at every place
// in or across those words, comes out as a JSON writer writes it.
TEST(ReplyScripts, BodyEscapesDoNotDependOnWhereTheyFall) {
  // Every ASCII byte is placed at each of positions 0 to 16 of a 17-byte body: the start, middle
  // and end of the first and second eight-byte words, plus the one byte left over. The expected
  // prefix comes from nlohmann::json's own dump, and ASSERT stops at the first position that
  // differs.
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t at = 0; at < 17; ++at) {
      HttpFetchDone done;
      done.body = std::string(17, 'a');
      done.body[at] = static_cast<char>(byte);
      const std::string json = http_response_json(done);
      const std::string expected = "{\"body\":" + nlohmann::json(done.body).dump() + ",";
      ASSERT_EQ(json.substr(0, expected.size()), expected) << "byte " << byte << " at " << at;
    }
  }
}


// What a call's own message reply carries: JSON the page parses, with the
// response of a fetch as an object rather than Base64.
TEST(ReplyScripts, CallAnswersAreJsonForTheCallsAnsweredByReply) {
  // A 404 carrying both an error and a response, so its answer must hold the error text and the
  // full response object.
  HttpFetchDone failed_status = fetched();
  failed_status.status = 404;
  failed_status.status_text = "Not Found";
  failed_status.error = "http://h/: status code 404";
  // Answers are [ok, id, value] with ok 1 or 0. A fetch carries its response object inline rather
  // than as Base64, and an error status adds it as a fourth element. Invalid UTF-8 in error text
  // becomes the replacement character. Events that must stay ordered with the events after them
  // give no answer.
  const ScriptCase cases[] = {
      {"send done", UdpSendDone{"7", std::nullopt}, R"([1,"7",null])"},
      {"send failed", UdpSendDone{"7", "it's C:\\ \"x\""}, R"([0,"7","it's C:\\ \"x\""])"},
      {"id with a quote and a line feed", UdpSendDone{"a\"b\n", std::nullopt},
       R"([1,"a\"b\n",null])"},
      {"invalid UTF-8 in an error", CallFailed{"5", "bad \xff byte"},
       "[0,\"5\",\"bad \xef\xbf\xbd byte\"]"},
      {"write done", TcpWriteDone{"8", std::nullopt}, R"([1,"8",null])"},
      {"exchange reply", UdpExchangeDone{"3", Bytes{0, 255}}, R"([1,"3","AP8="])"},
      {"exchange error", UdpExchangeDone{"3", fail("timed out")}, R"([0,"3","timed out"])"},
      {"fetch", fetched(), "[1,\"9\"," + http_response_json(fetched()) + "]"},
      {"fetch error status", failed_status,
       "[0,\"9\",\"http://h/: status code 404\"," + http_response_json(failed_status) + "]"},
      {"fetch failed", HttpFetchDone{"6", "", "", "refused", {}, 0, {}, {}, {}},
       R"([0,"6","refused"])"},
      // Answers that must stay in order with the events after them.
      {"connected", TcpConnectDone{"1", std::nullopt, 2}, std::nullopt},
      {"listen ready", UdpListenReady{"4", "L1", 41234}, std::nullopt},
      {"upgrade done", TcpUpgradeDone{"2", std::nullopt}, std::nullopt},
      {"stream data", TcpData{"x", 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call_answer(c.event);
    ASSERT_EQ(answer.has_value(), c.script.has_value());
    if (!answer) continue;
    EXPECT_EQ(answer->text, *c.script);
    // Each answer must be valid JSON (parsing with exceptions off yields a discarded value on
    // failure), and its second element must equal callback_id, which is therefore required to be
    // set.
    EXPECT_FALSE(nlohmann::json::parse(answer->text, nullptr, false).is_discarded());
    EXPECT_EQ(*answer->callback_id, nlohmann::json::parse(answer->text)[1]);
  }
}

// The calls that keep their message's reply, and the event each one ends
// with: every such event must give an answer, or the reply would wait for
// ever; the calls followed by events of their own keep none.
TEST(ReplyScripts, EveryCallThatKeepsItsReplyGetsAnAnswer) {
  // Each action that keeps its message reply, paired with an event that completes it.
  // udp-broadcast uses a failed send to show that failures also produce an answer.
  const std::pair<const char*, AppEvent> kept[] = {
      {"udp-send", UdpSendDone{"1", std::nullopt}},
      {"udp-broadcast", UdpSendDone{"1", "no route"}},
      {"udp-send-receive", UdpExchangeDone{"1", Bytes{1}}},
      {"tcp-write", TcpWriteDone{"1", std::nullopt}},
      {"http-fetch", fetched()},
  };
  for (const auto& [action, done] : kept) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(answered_by_message_reply(action));
    EXPECT_TRUE(call_answer(done).has_value());
  }
  // A refusal reported as CallFailed must answer too, whichever kept action it belongs to.
  EXPECT_TRUE(call_answer(CallFailed{"1", "refused"}).has_value());  // any of them refused
  // Actions followed by events of their own, or with no result to return, must not keep the reply.
  for (const char* action : {"tcp-connect", "udp-listen", "tcp-upgrade-tls", "tcp-close",
                             "udp-close-listen", "http-abort", "setTitle"}) {
    EXPECT_FALSE(answered_by_message_reply(action)) << action;
  }
}

}  // namespace
}  // namespace pavix

/*
 * Pins down the helper layer: text forms of values, JSON reading and writing, number parsing,
 * UTF-8, hashing, time, channels, tickers and process figures. Most tests compare a table of
 * inputs with exact results, since other code and stored data may depend on the precise text. JSON
 * is parsed into a Document, read through its Root() and written back with Write(), whose result
 * is an error that is false on success. The channel and ticker tests use real threads and clocks,
 * so their time limits leave room for slow machines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "core/hash.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/metrics.h"
#include "platform/number_text.h"
#include "platform/text.h"
#include "platform/ticker.h"
#include "platform/utf8.h"

using namespace std::chrono_literals;
using platform::FormatDuration;
using platform::FormatFloat;

// The shortest digits that read back as the same double are used, so 0.1 + 0.2 needs all
// seventeen. The form changes with the decimal exponent: 123456 (5) is plain and 1e6 (6) is not;
// 0.0001 (-4) is plain and 0.00001234 (-5) is not.
TEST(TextForm, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double v; const char* want; } cases[] = {
      {37000, "37000"}, {123456, "123456"}, {1234567.5, "1.2345675e+06"}, {1e6, "1e+06"},
      {0.0001, "0.0001"}, {0.00001234, "1.234e-05"}, {0, "0"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"}, {inf, "+Inf"}, {-inf, "-Inf"}, {3.872983346207433, "3.872983346207433"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

// Below one second a single unit is chosen by size; from one second on the text is built of hours,
// minutes and seconds. Once a larger unit appears, the smaller ones are kept even when zero, so 1h
// gives "1h0m0s". Trailing zeros of a fraction go: 152300us is "152.3ms".
TEST(TextForm, Durations) {
  struct Case { std::chrono::nanoseconds d; const char* want; } cases[] = {
      {0ns, "0s"}, {999ns, "999ns"}, {1500ns, "1.5\xC2\xB5s"}, {152300us, "152.3ms"}, {1500ms, "1.5s"},
      {150s, "2m30s"}, {1h, "1h0m0s"}, {1h + 2min + 3500ms, "1h2m3.5s"}, {-1500ms, "-1.5s"}, {1ms, "1ms"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(TextForm, LineOfMixedOperands) {
  std::vector<std::string> list = {"a", "b"};
  std::map<std::string, int> m = {{"z", 1}, {"a", 2}};
  // Operands are joined by one space on top of any they contain, hence two after "curList: ". An
  // empty Error prints like Nil, an empty list as "[]", and the map in key order.
  EXPECT_EQ(platform::Sprintln("curList: ", list, std::vector<std::string>{}, m, 7, true, 2.5, platform::Nil{},
                               platform::Error(), platform::Error("boom")),
            "curList:  [a b] [] map[a:2 z:1] 7 true 2.5 <nil> <nil> boom\n");
}

// A value from outside holding control bytes stays on its line; clean
// values and the labels are untouched.
TEST(TextForm, ControlBytesInOperandsAreShownEscaped) {
  // Tab, line feed and carriage return get their short escapes, other control bytes two hex
  // digits. A backslash is not doubled, so the escaped text cannot be turned back without doubt.
  // Bytes of valid UTF-8 pass unchanged. The length 7 is needed because a plain literal would end
  // at its zero byte.
  struct Case { std::string in; const char* want; } cases[] = {
      {"BTC-USDT", "BTC-USDT"},
      {"a\r\nbrpop err: forged", "a\\r\\nbrpop err: forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"back\\slash \xE4\xB8\xAD", "back\\slash \xE4\xB8\xAD"},
  };
  // The same escaping has to hold on three routes: a bare string, an error's message and an
  // element of a list.
  for (auto& c : cases) {
    EXPECT_EQ(platform::Sprintln("instId: ", c.in), std::string("instId:  ") + c.want + "\n") << c.want;
    EXPECT_EQ(platform::Sprintln(platform::Error(c.in)), std::string(c.want) + "\n");
    EXPECT_EQ(platform::Sprintln(std::vector<std::string>{c.in}), std::string("[") + c.want + "]\n");
  }
  // Raw is the exception, for text whose line breaks are intended. The result ends in two of them,
  // one from the operand and one from Sprintln.
  EXPECT_EQ(platform::Sprintln("dump:", platform::Raw{"a:1\nb:2\n"}), "dump: a:1\nb:2\n\n");
}

// These rules differ from FormatFloat's: plain digits are used from 1e-6 up to just below 1e21,
// and the exponent is not padded, so 1e-7 stays "1e-7" where the other form would write two
// digits.
TEST(JsonWriter, FloatsAndEscapes) {
  struct Case { double v; const char* want; } floats[] = {
      {37000, "37000"}, {0, "0"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {1e-6, "0.000001"}, {1.5e300, "1.5e+300"}, {-0.5, "-0.5"}, {123456789.5, "123456789.5"},
  };
  for (auto& c : floats) {
    std::string out;
    ASSERT_TRUE(platform::json::AppendJsonFloat(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  std::string nan;
  // JSON has no way to write NaN or infinity, so the function reports failure and the caller must
  // check it.
  EXPECT_FALSE(platform::json::AppendJsonFloat(nan, std::nan("")));
  EXPECT_FALSE(platform::json::AppendJsonFloat(nan, std::numeric_limits<double>::infinity()));

  struct Esc { std::string in; const char* want; } texts[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"}, {"q\"b\\", R"("q\"b\\")"}, {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"}, {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"ok\xff", R"("ok\ufffd")"}, {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},
  };
  for (auto& c : texts) {
    std::string out;
    platform::json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, ObjectOrderAndNanError) {
  // Keys come out in the order of the calls, b before a, unlike a parsed object written back,
  // which is sorted. The writer places the commas and colons itself.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("b");
  w.Int(1);
  w.Key("a");
  w.BeginArray();
  w.String("x");
  w.Bool(false);
  w.Null();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"b":1,"a":["x",false,null]})");
  EXPECT_FALSE(w.error());
  platform::json::Writer bad;
  // Float gives no sign at the call; the failure is kept in the writer, so error() has to be read
  // before the text is used.
  bad.Float(std::nan(""));
  EXPECT_TRUE(bad.error());
}

TEST(JsonReader, NumbersKeptAsTextAndFirstValueOnly) {
  auto [doc, err] = platform::json::Document::Parse(R"({"i":2,"f":2.0,"e":2e0,"s":"2","big":99999999999999999999,
      "neg":-99999999999999999999,"o":{"k":"v"},"k":"first","k":"last"} trailing text)");
  ASSERT_FALSE(err) << err.message();
  // Reads never fail on the wrong kind of value: they give 0 or empty text. AsInt takes plain
  // integer digits alone, so 2.0, 2e0 and the string "2" all give 0, and integers too large for 64
  // bits stop at the limit.
  auto root = doc->Root();
  EXPECT_EQ(root["i"].AsInt(), 2);
  EXPECT_EQ(root["f"].AsInt(), 0);
  EXPECT_EQ(root["e"].AsInt(), 0);
  EXPECT_EQ(root["s"].AsInt(), 0);
  EXPECT_EQ(root["big"].AsInt(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(root["neg"].AsInt(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(root["f"].RawText(), "2.0");
  EXPECT_EQ(root["i"].AsText(), "");
  EXPECT_EQ(root["o"]["k"].AsText(), "v");
  // Indexing into a text or through a missing key gives a value that reads as empty, so a chain of
  // lookups needs no check at each step.
  EXPECT_EQ(root["o"]["k"]["deeper"].AsText(), "");
  EXPECT_EQ(root["missing"]["x"].AsInt(), 0);
  // Of two equal keys the later one counts, for the exact lookup and for the one that ignores
  // case.
  EXPECT_EQ(root["k"].AsText(), "last");
  EXPECT_EQ(root.FindFold("K").AsText(), "last");
}

// Numbers beyond the double range are valid JSON and stay as written; a
// malformed number next to them is still refused.
TEST(JsonReader, NumbersBeyondTheDoubleRange) {
  // A double ends near 1.8e308, so 400 nines cannot be held in one. The string "1e400 \"-5"
  // resembles such a number and contains an escaped quote, to show that number handling leaves the
  // inside of strings alone.
  std::string big(400, '9');
  auto [doc, err] = platform::json::Document::Parse(R"({"s":"1e400 \"-5","i":)" + big +
                                                    R"(,"e":1e400,"a":[-1e309,2.50,"x"],"k":-0})");
  ASSERT_FALSE(err) << err.message();
  auto root = doc->Root();
  EXPECT_EQ(root["s"].AsText(), "1e400 \"-5");
  EXPECT_EQ(root["i"].RawText(), big);
  EXPECT_EQ(root["i"].AsInt(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(root["e"].RawText(), "1e400");
  EXPECT_EQ(root["e"].AsInt(), 0);
  auto items = root["a"].Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].RawText(), "-1e309");
  EXPECT_EQ(items[1].RawText(), "2.50");
  EXPECT_EQ(items[2].AsText(), "x");
  EXPECT_EQ(root["k"].RawText(), "-0");
  // The first in document order is returned: "i" comes before "e", and the text in "s" does not
  // count.
  EXPECT_EQ(root.FirstUnfitNumber().RawText(), big);

  // Each text pairs an oversized number with a different fault: a leading zero, no digit after the
  // point, a lone minus, a missing comma.
  for (std::string bad : {R"({"e":1e400,"b":01})", R"({"e":1e400,"b":1.})", R"([1e400,-])", R"([1e400 2])"})
    EXPECT_TRUE(platform::json::Document::Parse(bad).second) << bad;
  // The offset of a later fault is that of the text as given.
  auto late = platform::json::Document::Parse(R"([1e400,})").second;
  // In "[1e400,}" the bracket is at 0, the number at 1 to 5, the comma at 6 and the brace at 7.
  // Had the number been swapped for a shorter one when counting, the offset would be smaller.
  EXPECT_NE(late.message().find("(at offset 7)"), std::string::npos) << late.message();
  // Text after a whole document is not read, however large the number.
  for (const char* top : {"1e308.", "1e999.", "-1e999e"}) {
    auto [doc, err] = platform::json::Document::Parse(top);
    ASSERT_FALSE(err) << top << ": " << err.message();
    // The value ends before the last character, which cannot extend it: "1e308." reads as 1e308.
    // The case just inside the double range and those outside it must behave alike.
    EXPECT_EQ(doc->Root().RawText(), std::string(top).substr(0, std::string(top).size() - 1)) << top;
  }
}

TEST(JsonReader, ErrorsAndDeepNesting) {
  for (const char* bad : {"", "   ", "{", "nope", "{\"a\":}"}) EXPECT_TRUE(platform::json::Document::Parse(bad).second) << bad;
  // Deep nesting must neither overflow the stack on parse nor on write-back.
  std::string deep(200000, '[');
  // With 200000 levels, one call per level could exhaust a thread's stack. The comparison below
  // also shows that no level is lost on the way back.
  deep += std::string(200000, ']');
  auto [doc, err] = platform::json::Document::Parse(deep);
  ASSERT_FALSE(err);
  std::string out;
  EXPECT_FALSE(doc->Root().Write(out));
  EXPECT_EQ(out, deep);
}

TEST(JsonReader, WriteBackSortsObjectKeysAndRewritesNumbers) {
  auto [doc, err] = platform::json::Document::Parse(R"(["1700000100000", 12.50, {"b":1,"a":"<"}, null, true])");
  ASSERT_FALSE(err);
  std::string out;
  ASSERT_FALSE(doc->Root().Write(out));
  // Array order is kept and object keys are sorted, so b, a becomes a, b. A number is rewritten in
  // its shortest form, 12.50 as 12.5, but one in quotes is text and stays as it was.
  EXPECT_EQ(out, R"(["1700000100000",12.5,{"a":"\u003c","b":1},null,true])");
}

TEST(Parsing, IntegersAndFloats) {
  // Starts at 7 so that a parse that forgot to set its output would show.
  int64_t i = 7;
  EXPECT_EQ(platform::ParseInt64Checked("+5", i), platform::IntParse::Ok);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(platform::ParseInt64Checked("1e3", i), platform::IntParse::Syntax);
  // A syntax error sets the output to 0, whereas a range error sets it to the nearest limit, as
  // the checks below show.
  EXPECT_EQ(i, 0);
  EXPECT_EQ(platform::ParseInt64Checked("", i), platform::IntParse::Syntax);
  EXPECT_EQ(platform::ParseInt64Checked("-9223372036854775808", i), platform::IntParse::Ok);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(platform::ParseInt64Checked("9223372036854775808", i), platform::IntParse::Range);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  // Overflow is found while reading the digits, before the "x" is reached, so the answer is Range
  // and not Syntax. The lenient read treats the same text as invalid and gives 0.
  EXPECT_EQ(platform::ParseInt64Checked("99999999999999999999x", i), platform::IntParse::Range);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  // The lenient read clamps only texts that are all digits.
  struct L { const char* in; bool ok; int64_t v; } lenient[] = {
      {"99999999999999999999", true, std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", true, std::numeric_limits<int64_t>::min()},
      {"99999999999999999999x", false, 0}, {"99999999999999999999.5", false, 0}, {"+12", true, 12},
  };
  for (const L& c : lenient) {
    EXPECT_EQ(platform::ParseInt64(c.in, i), c.ok) << c.in;
    EXPECT_EQ(i, c.v) << c.in;
  }
  double d = 1;
  struct F { const char* in; platform::FloatParse want; double v; } cases[] = {
      {"12.5", platform::FloatParse::Ok, 12.5}, {"", platform::FloatParse::Syntax, 0},
      {" 1", platform::FloatParse::Syntax, 0}, {"abc", platform::FloatParse::Syntax, 0},
      {"1e400", platform::FloatParse::Range, std::numeric_limits<double>::infinity()},
      {"-Inf", platform::FloatParse::Ok, -std::numeric_limits<double>::infinity()},
      {"1e-400", platform::FloatParse::Ok, 0},
      {"0x10", platform::FloatParse::Syntax, 0}, {"0x1p4", platform::FloatParse::Ok, 16},
  };
  // The output is compared on failures too: a syntax error leaves 0, and a range error leaves
  // infinity. A value too small for a double is accepted as 0. Hexadecimal needs its binary
  // exponent: 0x10 is refused, and 0x1p4 is 1 times 2 to the 4th, 16.
  for (auto& c : cases) {
    EXPECT_EQ(platform::ParseFloat64(c.in, d), c.want) << c.in;
    EXPECT_EQ(d, c.v) << c.in;
  }
  // Kept out of the table because NaN is not equal to itself and would fail the comparison there.
  EXPECT_EQ(platform::ParseFloat64("NaN", d), platform::FloatParse::Ok);
  EXPECT_TRUE(std::isnan(d));
}

TEST(Utf8, SequenceLengths) {
  // The result is the length of the valid sequence starting at the given position, or 0 if none
  // does, so a caller must treat 0 as a bad byte and not step by it. E0 9F BF shows an overlong
  // form: it spells U+07FF in three bytes where two are enough. F4 90 80 80 would be U+110000, one
  // past the last code point.
  struct Case { const char* text; size_t at; size_t want; } cases[] = {
      {"a", 0, 1}, {"\xC3\xA9", 0, 2}, {"\xE2\x82\xAC", 0, 3}, {"\xF0\x9F\x98\x80", 0, 4}, {"ab\xC3\xA9", 2, 2},
      // Next to the excluded ranges: the smallest of each length, the last
      // before the surrogates, the last code point.
      {"\xC2\x80", 0, 2}, {"\xE0\xA0\x80", 0, 3}, {"\xF0\x90\x80\x80", 0, 4}, {"\xED\x9F\xBF", 0, 3},
      {"\xF4\x8F\xBF\xBF", 0, 4},
      {"\x80", 0, 0}, {"\xBF", 0, 0},                                             // continuation bytes
      {"\xC0\x80", 0, 0}, {"\xC1\xBF", 0, 0}, {"\xE0\x9F\xBF", 0, 0}, {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0}, {"\xED\xBF\xBF", 0, 0},                             // surrogates
      {"\xF4\x90\x80\x80", 0, 0}, {"\xF5\x80\x80\x80", 0, 0}, {"\xF8\x88\x80\x80\x80", 0, 0}, {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0}, {"x\xF0\x9F\x98", 1, 0},                                // cut short by the end
      {"\xE2\x28\xA1", 0, 0},                                                     // not a continuation
  };
  for (const Case& c : cases) EXPECT_EQ(platform::utf8::SequenceLength(c.text, c.at), c.want) << c.text;
}

TEST(HashString, FirstHexDigitsOfSha256) {
  // The result is 23 digits long, an odd number, so the cut falls in the middle of a byte: the
  // digest goes on "414140de" and the final e is dropped.
  EXPECT_EQ(core::HashString("abc"), "ba7816bf8f01cfea414140d");
  EXPECT_EQ(core::HashString("BTC-USDT15m1700000100000"), "8735f3a34879412b32f2e36");
}

TEST(Clock, Rfc3339Forms) {
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1700000100000));
  EXPECT_EQ(platform::FormatRfc3339(platform::ToUtc(t)), "2023-11-14T22:15:00Z");
  // A fraction loses its trailing zeros, 120 ms giving ".12", and is left out when zero. Setting
  // the offset changes the suffix and does not move the hour: -19800 seconds print as -05:30 while
  // the time still reads 22:15.
  auto c = platform::ToUtc(t + milliseconds(120));
  c.offsetSeconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(platform::FormatRfc3339(c), "2023-11-14T22:15:00.12-05:30");
}

TEST(Channel, SendWaitsForTheReceiver) {
  platform::Channel<int> ch;
  // Atomic because the sender writes it while this thread reads it.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(42);
    sent = true;
  });
  // A send that waits shows nothing to wait for: only a while without it
  // returning.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send must wait for a receiver";
  EXPECT_EQ(ch.Receive(), std::optional<int>(42));
  sender.join();
  EXPECT_TRUE(sent.load());

  // Several senders: every value arrives exactly once.
  std::vector<std::thread> senders;
  // Each thread captures its own copy of i; a reference would change under it as the loop goes on.
  for (int i = 0; i < 8; ++i) senders.emplace_back([&, i] { ch.Send(i); });
  int sum = 0;
  for (int i = 0; i < 8; ++i) sum += ch.Receive().value();
  // Joining has to come after the eight receives: a sender returns once its value is taken, so
  // joining first would block for good. The values 0 to 7 add up to 28, and a lost or doubled one
  // would change the sum.
  for (auto& s : senders) s.join();
  EXPECT_EQ(sum, 28);
}

TEST(Channel, ABatchIsTakenInOrderAndAStopTakesBackTheRest) {
  platform::Channel<int> ch;
  std::stop_source stop;
  std::promise<size_t> taken;
  // SendAll returns how many values were taken, and the promise carries that count out of the
  // thread.
  std::thread sender([&] { taken.set_value(ch.SendAll({1, 2, 3, 4}, stop.get_token())); });
  EXPECT_EQ(ch.Receive(), std::optional<int>(1));
  EXPECT_EQ(ch.Receive(), std::optional<int>(2));
  auto result = taken.get_future();
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "two values are still on offer";
  // The stop withdraws the values still on offer: of four, two were received, so the count is 2,
  // and 3 and 4 must not turn up in the next batch.
  stop.request_stop();
  EXPECT_EQ(result.get(), 2u);
  sender.join();

  // The next batch comes whole to ReceiveAll, after the part already taken.
  std::thread whole([&] { EXPECT_EQ(ch.SendAll({5, 6, 7}), 3u); });
  EXPECT_EQ(ch.Receive(), std::optional<int>(5));
  // ReceiveAll takes what is left of the batch in one go, in order, which completes the sender's
  // count of three.
  EXPECT_EQ(ch.ReceiveAll(), (std::vector<int>{6, 7}));
  whole.join();
  std::stop_source none;
  // The stop is requested beforehand, so that a receive with nothing on offer returns empty
  // instead of waiting forever.
  none.request_stop();
  EXPECT_TRUE(ch.ReceiveAll(none.get_token()).empty()) << "nothing on offer once the batch is taken";
}

TEST(Ticker, FirstTickAfterOnePeriodAndDropsWhileOneWaits) {
  // Taken before the ticker is made, so the first tick cannot come less than 100 ms after it,
  // however slowly construction goes.
  auto start = std::chrono::steady_clock::now();
  platform::Ticker t(100ms);
  ASSERT_TRUE(t.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // By 320 ms two more ticks have fired unwatched; only one was kept. The
  // time is counted from the start, so a late first wake-up (a slow or
  // emulated machine) leaves the next tick as far away.
  std::this_thread::sleep_until(start + 320ms);
  // Returns at once with the tick that was kept. The one after it is due at 400 ms, about 80 ms
  // away at the earliest reading, and the bound of 40 ms leaves half of that as slack. Had both
  // missed ticks been queued, the next wait would not block at all.
  ASSERT_TRUE(t.Wait());
  auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - again, 40ms) << "the dropped ticks are gone";
}

TEST(JsonReader, InvalidUtf8IsKeptAndWrittenAsReplacement) {
  // The literal is split because a hex escape runs on over hex digits and would swallow the "b".
  // Each bad byte gets its own replacement, so two come out, not one for the pair.
  auto [doc, err] = platform::json::Document::Parse("[\"a\xff\xfe" "b\"]");
  ASSERT_FALSE(err) << err.message();
  std::string out;
  ASSERT_FALSE(doc->Root().Write(out));
  EXPECT_EQ(out, R"(["a\ufffd\ufffdb"])");
}

TEST(Ticker, AStopReleasesAWaiter) {
  // With a period of an hour, no tick can come during the test, so the stop is what ends the wait.
  platform::Ticker t(std::chrono::hours(1));
  std::stop_source stop;
  std::thread stopper([&] {
    // Time for the main thread to be waiting; a stop that comes first gives
    // the same answer.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_FALSE(t.Wait(stop.get_token())) << "a stop gives no tick";
  stopper.join();
  // A stop stays in force: a later wait with the same token also returns false without waiting.
  EXPECT_FALSE(t.Wait(stop.get_token()));
}

// A service unit's ProcSubset=pid hides /proc/stat: the start time then
// comes from the clocks, and agrees with the boot-time line's.
TEST(ProcessStats, StartTimeWithoutProcStat) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A path that does not exist forces the fallback, while the second call reads the usual source
  // for comparison.
  platform::ProcessStats hidden = platform::ReadProcessStats("/nonexistent/stat");
  platform::ProcessStats shown = platform::ReadProcessStats();
  ASSERT_TRUE(hidden.startTimeSeconds.has_value());
  ASSERT_TRUE(shown.startTimeSeconds.has_value());
  EXPECT_NEAR(*hidden.startTimeSeconds, *shown.startTimeSeconds, 2.0) << "btime is whole seconds";
  EXPECT_LE(*hidden.startTimeSeconds, now + 1) << "this process started before the test";
  // The CPU and memory figures must survive the missing file; the start time alone needs another
  // source.
  EXPECT_TRUE(hidden.cpuSeconds.has_value() && hidden.residentBytes.has_value());
}

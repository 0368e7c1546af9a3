/*
 * Checks that an event read from JSON text comes out the same whether the direct reader or the
 * document route handles it. Small helpers build the texts by adding a fragment to a valid base
 * event, and one table feeds each text to both routes and then to the direct reader alone. A
 * separate test pins how numbers outside the finite doubles are read.
 */
#include "model/event_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/event_outcome.h"

namespace varnholt::model {
namespace {

// Wraps the fixed fields around a text that goes inside the object.
std::string event_with(std::string_view extra) {
  // The fragment follows the four required fields, after a comma unless it is empty, and is not
  // checked, so a case can break the syntax on purpose. A key repeated in it comes second: a
  // fragment with "event_id":1 yields "e1" first and then 1.
  return R"({"event_id":"e1","event_type":"login","timestamp":"2024-05-01T09:00:00Z","actor":"alice")" +
         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// The event object and the attributes object add two levels to the arrays. With 254 arrays the
// text is 256 containers deep, which the direct reader still takes; with 255 it is 257 deep and
// declined.
std::string nested_attribute(int arrays) {
  return event_with(R"("attributes":{"deep":)" + std::string(static_cast<size_t>(arrays), '[') +
                    std::string(static_cast<size_t>(arrays), ']') + "}");
}

// Numbers beyond a double, NaN and the infinities are read as a dynamic
// language's reader reads them: the event is valid, and its readers judge
// the value (a correlation wants a finite number, for one).
TEST(EventReader, NonFiniteNumbersMakeAValidEvent) {
  // 1e400 is past the largest double, about 1.8e308, and NaN and Infinity are not JSON at all. The
  // direct reader declines such values, as the table below shows, so a false there does not by
  // itself mean that the event is invalid.
  const SecurityEvent event = SecurityEvent::from_json_text(
      event_with(R"("attributes":{"bytes":1e400,"latitude":NaN,"longitude":-Infinity})"));
  EXPECT_EQ(event.attributes["bytes"].get<double>(), std::numeric_limits<double>::infinity());
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(event.attributes["latitude"].get<double>()));
  EXPECT_EQ(event.attributes["longitude"].get<double>(), -std::numeric_limits<double>::infinity());
}

// Every line must give the same record (value kinds included) or the same
// error through both routes; `direct` says whether the direct reader answers
// by itself, so a reader that declined everything would fail here too.
TEST(EventReader, AgreesWithTheDocumentRoute) {
  // The rows sit on both sides of a boundary where there is one. For integers,
  // 18446744073709551615 is the largest unsigned 64-bit value and the next row goes one past it,
  // as -9223372036854775809 goes one below the signed minimum; the direct reader takes them all.
  // Repeated keys appear in accepted rows and, with a wrongly typed first value, in a declined
  // one. The raw byte rows hold invalid UTF-8: a stray byte, an overlong form, an encoded
  // surrogate and a cut-off sequence.
  const std::pair<std::string, bool> cases[] = {
      // Well-formed events.
      {event_with(""), true},
      {" \t\r\n" + event_with(R"("source_ip":"10.0.0.1" , "target" : null,"device_id":"mac-1")") +
           " \r\n",
       true},
      {event_with(R"("attributes":{"s":"q\"b\\s\/b\bf\fn\nr\rt\t\u00e9\u0000\ud83d\ude00 é😀"})"),
       true},
      {R"({"event\u005fid":"e1","event_type":"x","timestamp":"2024-05-01T09:00:00.5+02:00","act\u006fr":"a"})",
       true},
      {event_with(R"("actor":"bob","actor":"carol")"), true},
      {event_with(R"("attributes":{"a":1,"b":2,"a":{"c":3}})"), true},
      {event_with(R"("attributes":{"x":1},"attributes":{"y":2})"), true},
      {event_with(
           R"("attributes":{"n":[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615]})"),
       true},
      {event_with(
           R"("attributes":{"n":[18446744073709551616,-9223372036854775809,123456789012345678901234567890]})"),
       true},
      {event_with(R"("attributes":{"n":[1.5,-0.0,1e3,1E+3,-1e-3,1e-400,0.1,2.5e-5]})"), true},
      {event_with(R"("attributes":{"e":{},"l":[],"m":[{"k":[true,false,null]}],"":""})"), true},
      {event_with(
           R"("extra":{"a":[1,{"b":"\ud83d\ude00"}]},"more":[],"n":-1.5e7,"t":true,"z":null)"),
       true},
      {nested_attribute(254), true},
      // Malformed JSON.
      {"", false},
      {"{", false},
      {event_with(R"("attributes":{"a":1,})"), false},
      {event_with(R"("attributes":{"a" 1})"), false},
      {event_with(R"('x':1)"), false},
      {event_with(R"("n":01)"), false},
      {event_with(R"("n":1.)"), false},
      {event_with(R"("n":.5)"), false},
      {event_with(R"("n":-)"), false},
      {event_with(R"("n":+1)"), false},
      {event_with(R"("n":1e)"), false},
      {event_with(R"("n":NaN)"), false},
      {event_with(R"("n":Infinity)"), false},
      {event_with(R"("n":1e400)"), false},
      {event_with(R"("attributes":{"n":-1e400})"), false},
      {event_with(R"("x":[{"y":1e400}])"), false},
      {event_with(R"("t":tru)"), false},
      {event_with(R"("t":nul)"), false},
      {event_with("") + " x", false},
      {event_with("") + event_with(""), false},
      {event_with(R"("s":"unterminated)"), false},
      {event_with("\"s\":\"raw\ttab\""), false},
      {event_with(R"("s":"\x")"), false},
      {event_with(R"("s":"\u00g1")"), false},
      {event_with(R"("s":"\ud83d")"), false},
      {event_with(R"("s":"\ud83d\u0041")"), false},
      {event_with(R"("s":"\ude00")"), false},
      {event_with("\"s\":\"\xff\""), false},
      {event_with("\"s\":\"\xc0\xaf\""), false},
      {event_with("\"s\":\"\xed\xa0\x80\""), false},
      {event_with("\"s\":\"\xe2\x82\""), false},
      {event_with("\"\xff\":1"), false},
      {event_with("\xc2\xa0"), false},
      {nested_attribute(255), false},
      {event_with(R"("x":)" + std::string(300, '[') + std::string(300, ']')), false},
      // Well-formed JSON that is not a valid event.
      {"[1]", false},
      {"\"event\"", false},
      {"null", false},
      {"\xef\xbb\xbf" + event_with(""), false},
      {R"({"event_type":"x","timestamp":"2024-05-01T09:00:00Z","actor":"a"})", false},
      {R"({"event_id":"e","event_type":"x","actor":"a"})", false},
      {event_with(R"("event_id":1)"), false},
      {event_with(R"("event_id":1,"event_id":"e2")"), false},
      {event_with(R"("event_id":"")"), false},
      {event_with(R"("timestamp":"yesterday")"), false},
      {event_with(R"("timestamp":20240501)"), false},
      {event_with(R"("source_ip":5)"), false},
      {event_with(R"("target":["t"])"), false},
      {event_with(R"("device_id":"mac 1")"), false},
      {event_with(R"("device_id":"")"), false},
      {event_with(R"("attributes":[])"), false},
      {event_with(R"("attributes":null)"), false},
      {event_with(R"("attributes":"x")"), false},
      {R"({"event_id":"","event_type":1,"timestamp":"x","actor":null,"attributes":2})", false},
  };
  for (const auto& [text, direct] : cases) {
    // For a text that neither route accepts, the two failures are compared, so a row needs no
    // expected record or message of its own.
    EXPECT_EQ(testing::event_outcome(SecurityEvent::from_json_text, text),
              testing::event_outcome(SecurityEvent::from_json_text_via_document, text))
        << text;
    // Only the presence of a result is checked, in both directions: a direct reader that starts to
    // accept a false row fails here until the table is changed.
    EXPECT_EQ(read_well_formed_event(text).has_value(), direct) << text;
  }
}

}  // namespace
}  // namespace varnholt::model

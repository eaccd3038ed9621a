// The requests' JSON: what the page's JSON.stringify writes reads back, and
// what is not a flat object of strings, 32-bit integers, booleans and nulls
// is refused with a reason.
#include "tools/vantrell/preview/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrell::tool::preview {
namespace {

// The frame and last values are the two ends of the 32-bit range, so reading either through a
// narrower or unsigned type would show here. A -0 reads as plain 0.
TEST(Json, ReadsTheValuesARequestCarries) {
  const JsonObject o = JsonObject::parse(
      R"( {"script":"Vantrell(1, 2, 3, 4, 5)\n","frame":-2147483648,"last":2147483647,)"
      R"("zero":-0,"flag":true,"off":false,"none":null} )");
  EXPECT_EQ(o.text("script"), "Vantrell(1, 2, 3, 4, 5)\n");
  EXPECT_EQ(o.integer("frame"), -2147483648);
  EXPECT_EQ(o.integer("last"), 2147483647);
  EXPECT_EQ(o.integer("zero"), 0);
  // A null and a missing key both read as nullopt through text, so a caller cannot tell them apart
  // that way.
  EXPECT_EQ(o.text("none"), std::nullopt);
  EXPECT_EQ(o.text("absent"), std::nullopt);
  EXPECT_EQ(o.string("absent", "fallback"), "fallback");
  EXPECT_EQ(o.integer("absent", 7), 7);
  // Without a fallback a missing integer throws. A value of another kind throws as well and is not
  // converted: true does not read as 1.
  EXPECT_THROW(o.integer("absent"), JsonError);
  EXPECT_THROW(o.integer("script"), JsonError);
  EXPECT_THROW(o.integer("flag"), JsonError);
  EXPECT_THROW(o.text("frame"), JsonError);
  EXPECT_TRUE(JsonObject::parse("{}").text("a") == std::nullopt);
}

// The surrogate pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, where 0x3D and 0x200
// are the offsets of the halves from 0xD800 and 0xDC00.
TEST(Json, ReadsEveryUnicodeEscapeAsUtf8) {
  const struct {
    const char* escaped;
    std::string utf8;
  } cases[] = {
      {R"(\u0041)", "A"},
      {R"(\u00e9)", "\xC3\xA9"},                // above 0x7F: two bytes
      {R"(\u20AC)", "\xE2\x82\xAC"},            // three bytes
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair: four bytes
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"\xC3\xA9", "\xC3\xA9"},  // UTF-8 as it stands
  };
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"s":")") + c.escaped + "\"}";
    EXPECT_EQ(JsonObject::parse(body).text("s"), c.utf8) << body;
  }
}

TEST(Json, RefusesWhatIsNotAFlatObjectOfItsKinds) {
  const char* refused[] = {
      R"({"frame":007})",  // leading zeros
      R"({"frame":00})",
      R"({"frame":-01})",
      R"({"frame":1.5})",
      R"({"frame":1e3})",
      R"({"frame":2147483648})",
      R"({"frame":-2147483649})",
      R"({"frame":99999999999999999999999})",
      R"({"frame":1e999})",  // past the range of a double
      R"({"frame":+1})",
      R"({"frame":0x10})",
      R"({"frame":{"a":1}})",
      R"({"frame":[1]})",
      R"({"script":"a","script":"b"})",
      R"({"":1,"":2})",     // the empty key twice
      R"({"s":"\ud83d"})",  // a lone surrogate
      R"({"s":"\u00g0"})",
      R"({"s":"\x41"})",
      "{\"s\":\"a\nb\"}",  // a raw control character
      "{\"s\":\"\xC3\"}",  // not UTF-8
      R"({"s":"a)",
      R"({"s":"a",})",
      R"({'s':'a'})",
      R"({"s":True})",
      R"({"s":"a"} x)",
      R"([])",
      R"("a")",
      R"(1)",
      "",
      "{",
  };
  for (const char* body : refused) {
    try {
      JsonObject::parse(body);
      ADD_FAILURE() << "taken: " << body;
    } catch (const JsonError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("bad JSON", 0), 0u) << body << ": " << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << body << ": " << what;
      // Nothing of the library's own: its exception names, its positions.
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << body << ": " << what;
      EXPECT_EQ(what.find("parse error"), std::string::npos) << body << ": " << what;
    }
  }
}

TEST(Json, QuotesAnyTextAsAStringThatReadsBack) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"no\" \\ here", R"("say \"no\" \\ here")"},
      {"\x01\n\x1f", R"("\u0001\n\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuote(c.text), c.quoted);
    const std::string back = *JsonObject::parse("{\"s\":" + jsonQuote(c.text) + "}").text("s");
    // The 0xFF byte is replaced by U+FFFD when quoted, so that case cannot read back as it was;
    // its quoted form is all that is compared.
    if (c.text.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back, c.text);
    }
  }
}

}  // namespace
}  // namespace vantrell::tool::preview

/*
 * Calls the reply helpers straight on hand-built Request and Response objects, with no server or
 * router between. The answer tests compare whole bodies byte for byte, so key order, escaping and
 * the final line feed all count. The decoder test runs one table of bodies through both decoders,
 * and the text tests compare what the cleaning functions leave of a message. A Response starts
 * with status -1, which is how a test sees that a helper wrote nothing.
 */
#include "companionapi/reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace glowdeck::companionapi {
namespace {

// A request record for the decoder tests: one string field.
struct Probe {
  // The table presets this to "keep", so a decode that left the target alone can be told from one
  // that stored a value.
  std::string Name;

  // Only "name" is listed; other keys in a body, such as "other" and "list" in the table, are
  // passed over without an error.
  static constexpr auto JsonFields() { return std::tuple{record::F("name", &Probe::Name)}; }
};

httpserver::HttpRequest Http(std::string method) {
  httpserver::HttpRequest r;
  r.method = std::move(method);
  r.path = "/v1/test";
  return r;
}

TEST(ReplyTest, WriteJSONSetsTypeNewlineAndEscapes) {
  Response res;
  // An earlier content type is set first, because the answer must replace it and not stand beside
  // it.
  res.set_header("Content-Type", "text/plain");
  WriteError(res, 409, "busy", "<a> & \xff", "next");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"ok\":false,\"error\":{\"code\":\"busy\",\"message\":\"\\u003ca\\u003e \\u0026 \\ufffd\","
            "\"nextAction\":\"next\"}}\n");
}

TEST(ReplyTest, FixedFailureAnswers) {
  Response internal;
  WriteInternalError(internal);
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(internal.body,
            "{\"ok\":false,\"error\":{\"code\":\"internal_error\",\"message\":\"The companion could not complete the "
            "request.\",\"nextAction\":\"Restart the companion and retry.\"}}\n");

  httpserver::HttpRequest http = Http("get");
  Request req(http, "");
  Response res;
  EXPECT_FALSE(RequireMethod(req, res, {"GET"}));  // methods compare exactly
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body,
            "{\"ok\":false,\"error\":{\"code\":\"method_not_allowed\",\"message\":\"HTTP method is not allowed.\","
            "\"nextAction\":\"Use the documented method for this endpoint.\"}}\n");

  httpserver::HttpRequest patch = Http("PATCH");
  Request ok(patch, "");
  Response untouched;
  // A match later in the list is enough, and it writes nothing: the status stays -1 for the
  // handler to set.
  EXPECT_TRUE(RequireMethod(ok, untouched, {"GET", "PATCH"}));
  EXPECT_EQ(untouched.status, -1);
}

// How both decoders treat each body. "" in message means success.
struct DecodeCase {
  const char* name;
  std::optional<std::string> body;  // nullopt: no body stream at all
  // The two decoders part on an absent body, a blank one and garbage after the first value; on the
  // other rows both messages agree.
  const char* required_message;
  const char* optional_message;
  // Compared after a success only, so rows where both decoders fail leave it "".
  const char* decoded;  // the name after a successful decode
};

TEST(ReplyTest, DecodeTable) {
  // Put after a 12-byte object, this takes the body past the limit while the value ends well
  // inside it. Both decoders accept that, even the optional one, which refuses other trailing
  // text.
  const std::string big_tail = std::string(kMaxJSONBodyBytes, ' ');
  // Nine bytes come before the long string, so its closing quote lies past the limit and the value
  // is incomplete within it.
  const std::string over_limit = "{\"name\":\"" + std::string(kMaxJSONBodyBytes, 'a') + "\"}";
  // Nesting only the byte limit bounds: a parse failure, not a crash.
  const std::string deep_open = std::string(kMaxJSONBodyBytes, '[');
  // Balanced, unlike deep_open, so its syntax is sound: 524288 nested lists in exactly 1 MiB, far
  // more than the 4096 values a body may hold.
  const std::string deep_closed = std::string(kMaxJSONBodyBytes / 2, '[') + std::string(kMaxJSONBodyBytes / 2, ']');
  // An object, its name and a list: the list fills the values a body may
  // hold, or goes one past.
  auto wide = [](size_t values) {
    std::string list;
    // The object, its name and the list are three values already, so counting starts at 3: for
    // 4096 values the list gets 4093 zeros, for 4097 it gets 4094.
    for (size_t i = 3; i < values; ++i) list += i == 3 ? "0" : ",0";
    return R"({"name":"x","list":[)" + list + "]}";
  };
  // Each round adds three bytes, and the 4 in the loop's test also keeps room for the closing
  // bracket. The text ends at exactly 1048576 bytes with 349525 objects, so it fits the byte limit
  // but not the value limit.
  std::string empties = "[{}";
  while (empties.size() + 4 <= kMaxJSONBodyBytes) empties += ",{}";
  empties += "]";
  const DecodeCase cases[] = {
      {"no body stream", std::nullopt, "Request body is required.", "", "keep"},
      {"empty body", "", "Request body must be valid JSON.", "", "keep"},
      {"white space only", " \n\t ", "Request body must be valid JSON.", "", "keep"},
      {"object", R"({"name":"x","other":1})", "", "", "x"},
      {"object then garbage", R"({"name":"x"} garbage)", "", "Request body must be valid JSON.", "x"},
      {"object then white space", "{\"name\":\"x\"}\n", "", "", "x"},
      {"null", "null", "", "", "keep"},
      {"not an object", "[1]", "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
      {"wrong field type", R"({"name":5})", "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
      {"broken", "{", "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
      {"value past the limit", over_limit, "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
      {"1 MiB of [", deep_open, "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
      {"512 KiB of [ then of ]", deep_closed, "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
      {"value within the limit, padding past it", "{\"name\":\"x\"}" + big_tail, "", "", "x"},
      {"as many values as a body may hold", wide(kMaxJSONBodyValues), "", "", "x"},
      {"one value more", wide(kMaxJSONBodyValues + 1), "Request body must be valid JSON.",
       "Request body must be valid JSON.", ""},
      {"1 MiB of [{},...]", empties, "Request body must be valid JSON.", "Request body must be valid JSON.", ""},
  };
  for (const auto& c : cases) {
    for (bool required : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (required ? " (required)" : " (optional)"));
      httpserver::HttpRequest http = Http("POST");
      // Optional so that the row can choose the constructor: the one without a body argument gives
      // a request with no body stream, which the required decoder reports differently from an
      // empty body.
      std::optional<Request> req;
      if (c.body)
        req.emplace(http, *c.body);
      else
        req.emplace(http);
      Response res;
      Probe probe{.Name = "keep"};
      bool ok = required ? DecodeJSON(*req, res, probe) : DecodeOptionalJSON(*req, res, probe);
      std::string want = required ? c.required_message : c.optional_message;
      if (want.empty()) {
        EXPECT_TRUE(ok);
        // A decoder that succeeds must leave the response alone, since the handler has yet to
        // answer.
        EXPECT_EQ(res.status, -1);
        EXPECT_EQ(probe.Name, c.decoded);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, "{\"ok\":false,\"error\":{\"code\":\"invalid_json\",\"message\":\"" + want +
                                "\",\"nextAction\":\"Send a valid JSON request.\"}}\n");
      }
    }
  }
}

TEST(ReplyTest, SanitizeErrorDetail) {
  EXPECT_EQ(SanitizeErrorDetail(std::nullopt), "");
  EXPECT_EQ(SanitizeErrorDetail(NewError("  \n ")), "");
  // The URL ends at the space before the quoted q, so its whole query goes, the harmless keep=1
  // included, while the text after it stays. The scheme keeps its capitals.
  EXPECT_EQ(SanitizeErrorDetail(NewError(" get HTTPS://bob:pw@host.example/x?Token=abc123&keep=1&secret=s%20t \"q\" ")),
            "get HTTPS://host.example/x \"q\"");
  // Outside a URL: only the four names, right after ? or &.
  EXPECT_EQ(SanitizeErrorText("x?tokens=1&mykey=2&auth=3"), "x?tokens=1&mykey=2&auth=<redacted>");

  std::string exact(240, 'a');
  EXPECT_EQ(SanitizeErrorText(exact), exact);
  // One byte too many costs four: 237 bytes and three dots make 240 again.
  std::string over(241, 'a');
  EXPECT_EQ(SanitizeErrorText(over), std::string(237, 'a') + "...");
  // The cut never splits a character: 236 bytes, then a 2-byte one.
  std::string multibyte = std::string(236, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // A cut at 237 would fall between the two bytes of the last character, so it moves back to 236
  // and the result is 239 bytes long.
  EXPECT_EQ(SanitizeErrorText(multibyte), std::string(236, 'a') + "...");
}

// Signed download addresses (their query is the credential), user
// information and fragments never reach an answer or the setup log, whatever
// the URL's form and however the message quotes it.
TEST(ReplyTest, ErrorTextsLoseEveryURLsUserInfoQueryAndFragment) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"(download theme pack zip: Get "https://cdn.example/p.zip?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=0f1e2d&sig=abc": EOF)",
       R"(download theme pack zip: Get "https://cdn.example/p.zip": EOF)"},
      {R"(download theme catalog: Get "https://user:pw@cdn.example:8443/c.json#top": dial tcp: refused)",
       R"(download theme catalog: Get "https://cdn.example:8443/c.json": dial tcp: refused)"},
      {"see https://a@b@cdn.example?sig=x.", "see https://cdn.example."},
      {"two: (http://x.example/a?sig=1) and HTTPS://y.example/b#f, end", "two: (http://x.example/a) and HTTPS://y.example/b, end"},
      // Addresses that do not parse lose the same parts.
      {R"(parse "https://cdn.example/%zz?sig=abc": invalid URL escape "%zz")",
       R"(parse "https://cdn.example/%zz": invalid URL escape "%zz")"},
      {R"(parse "https://u:p@[cdn/p.zip?sig=abc#x": missing ']' in host)", R"(parse "https://[cdn/p.zip": missing ']' in host)"},
      {R"(escaped \"https://cdn.example/p.zip?sig=abc\": EOF)", R"(escaped \"https://cdn.example/p.zip\": EOF)"},
      {"no address?sig=abc&token=t", "no address?sig=abc&token=<redacted>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeErrorText(c.in), c.want) << c.in;
    EXPECT_EQ(SanitizeErrorDetail(NewError(std::string(c.in))), c.want) << c.in;
  }
  EXPECT_EQ(StripURLSecrets("Get \"https://u:p@cdn.example/p.zip?sig=abc#f\""), "Get \"https://cdn.example/p.zip\"");
}

TEST(ReplyTest, SanitizeLogLine) {
  // Without drop_query the query b=1 stays; the closing bracket ends the first URL and is kept.
  EXPECT_EQ(SanitizeLogLine("see (http://u:p@host:8080/a?b=1#frag) and https://x.example/y#z end"),
            "see (http://host:8080/a?b=1) and https://x.example/y end");
  EXPECT_EQ(SanitizeLogLine("bad http://[::1 stays"), "bad http://[::1 stays");
  EXPECT_EQ(SanitizeLogLine("no urls here"), "no urls here");
}

TEST(ReplyTest, StatusAPIErrorCarriesStatusAndText) {
  // Wrapping puts "install: " before the message but keeps the inner error, so As can still find
  // the status and code under it.
  Error err = Wrap("install", NewStatusAPIError(409, APIError{"busy", "Device busy.", "Wait."}));
  const auto* status = As<StatusAPIError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status(), 409);
  EXPECT_EQ(status->error().Code, "busy");
  EXPECT_EQ(err.Message(), "install: Device busy.");
}

}  // namespace
}  // namespace glowdeck::companionapi

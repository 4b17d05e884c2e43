/*
 * Holds the HTTP/1.1 reader and writer to literal byte strings, so a change in what is accepted,
 * refused or written fails a test. Request heads go straight to ParseRequestHead, while chunked
 * bodies mostly go through Decode, which feeds a fresh ChunkedDecoder whole or byte by byte,
 * because the way input is split must not change the result. Response heads are compared as entire
 * strings, which also pins field order and line ends.
 */
#include "httpserver/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace glowdeck::httpserver {
namespace {

// Each field must bring its own CRLF, since only the request line's CRLF and the closing blank
// line are added here. Empty fields give "GET / HTTP/1.0\r\n\r\n".
std::string Head(std::string_view request_line, std::string_view fields) {
  return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

TEST(HttpWireTest, AnyMethodTokenPassesAndFramingIsRead) {
  auto r = ParseRequestHead(Head("get /v1/x?a=1 HTTP/1.1", "Host: h\r\nContent-Length:\t12\r\nX-Y:  v  \r\n"));
  ASSERT_TRUE(r.ok) << r.fault.reason;
  EXPECT_EQ(r.head.method, "get");
  EXPECT_EQ(r.head.target, "/v1/x?a=1");
  EXPECT_EQ(r.head.framing, RequestHead::Framing::kLength);
  EXPECT_EQ(r.head.content_length, 12u);
  EXPECT_TRUE(r.head.keep_alive);
  ASSERT_EQ(r.head.fields.size(), 3u);
  EXPECT_EQ(r.head.fields[2], (std::pair<std::string, std::string>{"X-Y", "v"}));

  for (const char* m : {"BREW", "TRACE", "M-SEARCH", "patch"}) {
    EXPECT_TRUE(ParseRequestHead(Head(std::string(m) + " / HTTP/1.1", "Host: h\r\n")).ok) << m;
  }
  auto none = ParseRequestHead(Head("POST / HTTP/1.1", "Host: h\r\n"));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.head.framing, RequestHead::Framing::kNone);

  auto chunked = ParseRequestHead(Head("POST / HTTP/1.1", "Transfer-Encoding: Chunked\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(chunked.ok);
  EXPECT_EQ(chunked.head.framing, RequestHead::Framing::kChunked);
  EXPECT_TRUE(chunked.head.expect_continue);

  // HTTP/1.0 closes unless Keep-Alive is asked for, while HTTP/1.1 stays open unless close is
  // among the Connection tokens, here the second in the list.
  auto old = ParseRequestHead(Head("GET / HTTP/1.0", ""));
  ASSERT_TRUE(old.ok);
  EXPECT_FALSE(old.head.keep_alive);
  EXPECT_TRUE(ParseRequestHead(Head("GET / HTTP/1.0", "Connection: Keep-Alive\r\n")).head.keep_alive);
  EXPECT_FALSE(ParseRequestHead(Head("GET / HTTP/1.1", "Connection: foo, close\r\n")).head.keep_alive);
  // Same length twice is one length.
  EXPECT_TRUE(ParseRequestHead(Head("POST / HTTP/1.1", "Content-Length: 2\r\nContent-Length: 2\r\n")).ok);
  // Empty lines before the request line are skipped.
  EXPECT_TRUE(ParseRequestHead("\r\n\r\n" + Head("GET / HTTP/1.1", "")).ok);
}

TEST(HttpWireTest, MalformedHeadsAreRefused) {
  // Each head is paired with the status it must earn. 99999999999999999999 is past the uint64_t
  // maximum of 18446744073709551615, so it has to fail rather than wrap to a smaller length. A
  // list ending in chunked is 501, but gzip alone is 400. The last case bypasses Head because it
  // needs bare line feeds.
  const std::pair<std::string, int> cases[] = {
      {Head("POST / HTTP/1.1", "Content-Length: abc\r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: +2\r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length:  2 \r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: 2, 2\r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: -1\r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: \r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: 99999999999999999999\r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: 2\r\nContent-Length: 3\r\n"), 400},
      {Head("POST / HTTP/1.1", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"), 400},
      {Head("POST / HTTP/1.1", "Transfer-Encoding: gzip\r\n"), 400},
      {Head("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), 501},
      {Head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {Head("POST / HTTP/1.0", "Transfer-Encoding: chunked\r\n"), 400},
      {Head("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), 400},
      {Head("GET / HTTP/1.1", "X: a\r\n folded\r\n"), 400},
      {Head("GET / HTTP/1.1", "X : a\r\n"), 400},
      {Head("GET / HTTP/1.1", "no colon\r\n"), 400},
      {Head("GET / HTTP/1.1", "X: a\x01\r\n"), 400},
      {Head("GET / HTTP/1.1", "X: a\nY: b\r\n"), 400},
      {Head("GET / HTTP/1.1", "X: a\rb\r\n"), 400},
      {Head("GET  / HTTP/1.1", ""), 400},
      {Head("GET / HTTP/1.1 ", ""), 400},
      {Head("GET /a b HTTP/1.1", ""), 400},
      {Head("GET / HTTP/1", ""), 400},
      {Head("GET / http/1.1", ""), 400},
      {Head("G(T / HTTP/1.1", ""), 400},
      {Head("GET / HTTP/2.0", ""), 505},
      {"GET / HTTP/1.1\n\n", 400},
  };
  for (const auto& [text, status] : cases) {
    auto r = ParseRequestHead(text);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_EQ(r.fault.status, status) << text;
  }
}

TEST(HttpWireTest, HeadEndIsFound) {
  // The request line has 14 bytes and two CRLFs make 18, so "rest" is not counted; two leading
  // CRLFs raise that to 22. A finished field line without the blank line is not yet a head.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  EXPECT_EQ(FindHeadEnd("\r\n\r\nGET / HTTP/1.1\r\n\r\n"), 22u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nX: y\r\n"), std::string_view::npos);
}

// Fed whole, or one byte at a time with the unused rest offered again.
std::pair<ChunkedDecoder::Step, std::string> Decode(std::string_view wire, bool bytewise, size_t* left = nullptr) {
  ChunkedDecoder d;
  std::string out;
  std::string pending;
  ChunkedDecoder::Step step = ChunkedDecoder::Step::kMore;
  for (size_t i = 0; i < wire.size() && step == ChunkedDecoder::Step::kMore;) {
    size_t n = bytewise ? 1 : wire.size();
    pending.append(wire.substr(i, n));
    i += n;
    size_t used = 0;
    step = d.Feed(pending, used, out, 1 << 20);
    pending.erase(0, used);
    // What remains is the bytes offered but not taken plus those never offered: for NEXT, 4 + 0
    // when fed whole and 0 + 4 bytewise. left is not written while the result is still kMore.
    if (step != ChunkedDecoder::Step::kMore && left) *left = pending.size() + (wire.size() - i);
  }
  return {step, out};
}

TEST(HttpWireTest, ChunkedBodiesDecode) {
  // Chunk sizes are hexadecimal: E is 14, made of " in" with two CRLFs (7 bytes) and "chunks." (7
  // bytes), so line ends inside the data are plain data.
  const std::string good = "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (bool bytewise : {false, true}) {
    size_t left = 0;
    auto [step, out] = Decode(good, bytewise, &left);
    EXPECT_EQ(step, ChunkedDecoder::Step::kDone);
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(left, 4u);  // the next request stays
  }
  // Extensions of every allowed form, white space around their parts, and a
  // trailer of several fields.
  for (std::string_view fine : {"2 ;a\r\n{}\r\n0\r\n\r\n", "2;a=b;c\r\n{}\r\n0\r\n\r\n",
                                "2; a = \"x;\\\"y\" ;b=1\r\n{}\r\n0;z\r\n\r\n",
                                "2\r\n{}\r\n0\r\nX-T: 1\r\nY:\t2 \r\n\r\n"}) {
    auto [step, out] = Decode(fine, true);
    EXPECT_EQ(step, ChunkedDecoder::Step::kDone) << fine;
    EXPECT_EQ(out, "{}") << fine;
  }
  // 10000000000000000 has 17 hex digits and equals 2^64, one more than uint64_t holds. Each case
  // must fail under both ways of feeding, so a refusal cannot depend on seeing a whole line in one
  // call.
  for (std::string_view bad : {"x\r\n", "4\r\nWikiXX", "-1\r\n", "10000000000000000\r\n", "4\r\nWiki\r\nzz\r\n",
                               // a bare LF or CR inside a size line hides a line of its own
                               "2;a\n0\r\n{}\r\n0\r\n\r\n", "2\n\r\n{}\r\n0\r\n\r\n", "2;a\r0\r\n{}\r\n0\r\n\r\n",
                               // extensions off their grammar
                               "2;\r\n{}\r\n0\r\n\r\n", "2;a=\r\n{}\r\n0\r\n\r\n", "2;a b\r\n{}\r\n0\r\n\r\n",
                               "2;a=\"x\r\n{}\r\n0\r\n\r\n", "2;a=b=c\r\n{}\r\n0\r\n\r\n", "2;=b\r\n{}\r\n0\r\n\r\n",
                               "2 x\r\n{}\r\n0\r\n\r\n", "2;\x01\r\n{}\r\n0\r\n\r\n",
                               // trailer lines off the head's field rules
                               "0\r\nX-T: 1\nGET / HTTP/1.1\r\n\r\n", "0\r\nX-T: 1\rY\r\n\r\n", "0\r\nno colon\r\n\r\n",
                               "0\r\nX-T: 1\r\n folded\r\n\r\n", "0\r\nBad Name: 1\r\n\r\n", "0\r\nX: a\x7f\r\n\r\n"}) {
    EXPECT_EQ(Decode(bad, false).first, ChunkedDecoder::Step::kBad) << bad;
    EXPECT_EQ(Decode(bad, true).first, ChunkedDecoder::Step::kBad) << bad;
  }
  // Neither input ever ends its line, so the decoder has to set a bound and refuse; answering
  // kMore would have the caller hold an ever longer line.
  EXPECT_EQ(Decode(std::string(5000, '1'), false).first, ChunkedDecoder::Step::kBad);
  EXPECT_EQ(Decode("0\r\n" + std::string(20000, 'a'), false).first, ChunkedDecoder::Step::kBad);

  // Room limits what one call hands out.
  ChunkedDecoder d;
  std::string out;
  size_t used = 0;
  std::string wire = "a\r\n0123456789\r\n0\r\n\r\n";
  // Size a is 10. With room for 4 the decoder stops after 0123 and remembers the 6 bytes still
  // due, so the second call, given the unused rest, appends 456789 to the same out.
  EXPECT_EQ(d.Feed(wire, used, out, 4), ChunkedDecoder::Step::kMore);
  EXPECT_EQ(out, "0123");
  wire.erase(0, used);
  EXPECT_EQ(d.Feed(wire, used, out, 100), ChunkedDecoder::Step::kDone);
  EXPECT_EQ(out, "0123456789");
}

TEST(HttpWireTest, ResponseHeadFramesTheBody) {
  // The handler's Content-Length of 9 gives way to the real body size of 3. The value with CR and
  // LF costs its whole field, since writing it would start a header line of its own.
  EXPECT_EQ(FormatResponseHead(200, {{"Content-Type", "text/plain"}, {"Content-Length", "9"}, {"Bad", "a\r\nX: y"}}, 3,
                               false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(FormatResponseHead(204, {}, 0, true), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(FormatResponseHead(431, {}, 5, true),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace glowdeck::httpserver

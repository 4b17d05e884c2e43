// HTTP/1.1 as the server reads and writes it on the wire: the request
// head, chunked request bodies, and the head of an answer. Strict: a head
// that is not plainly well formed is refused rather than guessed at, since
// a lenient reading here and a different one in a client or proxy is how
// requests get smuggled. Any method token is accepted; the route decides.
//
// Pure functions and a small state machine: no sockets, safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glowdeck::httpserver {

// Index just past the blank line that ends the head in buf (empty lines
// before the request line are skipped), or npos when it has not arrived.
size_t FindHeadEnd(std::string_view buf);

struct RequestHead {
  enum class Framing { kNone, kLength, kChunked };

  std::string method;
  std::string target;   // as sent
  int minor_version = 1;  // HTTP/1.<minor>
  // Fields in the order sent; values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> fields;
  // No Content-Length and no Transfer-Encoding: an empty body.
  Framing framing = Framing::kNone;
  uint64_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
};

// A head refused, with the status to answer (400, 501 or 505).
struct HeadFault {
  int status = 400;
  std::string reason;  // for logs and tests
};

// Parses a whole head (what FindHeadEnd measured). Refused: a malformed
// request line or field, obsolete line folding, bare CR or LF, a
// Content-Length that is not plain digits or two that differ, both
// Content-Length and Transfer-Encoding, a transfer coding other than
// chunked, more than one Host, a version other than HTTP/1.x.
struct HeadResult {
  bool ok = false;
  RequestHead head;
  HeadFault fault;
};
HeadResult ParseRequestHead(std::string_view text);

// Decodes a chunked body fed in pieces.
class ChunkedDecoder {
 public:
  enum class Step {
    kMore,  // needs more input (or more room)
    kDone,  // the last chunk and the trailer section are read
    kBad,   // malformed
  };
  // Reads from in and appends at most room decoded bytes to out; used says
  // how many bytes of in were taken (the rest must be offered again, with
  // more appended).
  Step Feed(std::string_view in, size_t& used, std::string& out, size_t room);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kBad };
  Step Bad() {
    state_ = State::kBad;
    return Step::kBad;
  }
  State state_ = State::kSize;
  uint64_t left_ = 0;            // data bytes left in this chunk
  size_t trailer_bytes_ = 0;     // trailer section seen so far
};

// "HTTP/1.1 <status> <reason>\r\n", the fields, Content-Length when the
// status carries a body, "Connection: close" when closing, and the blank
// line. Fields holding CR or LF, and framing fields the handler set, are
// left out.
std::string FormatResponseHead(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                               size_t body_size, bool close);
// The reason phrase the IANA status code registry gives a code ("OK",
// "Content Too Large"...); empty for a code it does not register. Every
// status text of the program and the shell comes from here.
std::string_view ReasonPhrase(int status);
// Whether an answer with this status has a body at all.
bool StatusHasBody(int status);

}  // namespace glowdeck::httpserver

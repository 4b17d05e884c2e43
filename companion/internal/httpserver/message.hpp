// The request and answer records under a handler: a request's head as the
// serve loop parsed it (path percent-decoded, query split into parameters)
// and the answer a handler fills in. Field names compare without regard to
// ASCII case.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace glowdeck::httpserver {

// Orders field names without regard to ASCII case; equal names keep the
// order they were added in.
struct FieldNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, FieldNameLess>;
using Params = std::multimap<std::string, std::string>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before '?', percent-decoded ('+' kept)
  Headers headers;
  Params params;  // the query, decoded ('+' is a space)

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  // The first value sent under name; "" when absent.
  std::string get_header_value(const std::string& name) const;
  bool has_param(const std::string& key) const { return params.find(key) != params.end(); }
  // The first value given for key; "" when absent.
  std::string get_param_value(const std::string& key) const;
};

struct Response {
  int status = -1;  // not set: answered 200
  // Written in their order here: by name (case ignored), then as added.
  Headers headers;
  std::string body;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string get_header_value(const std::string& name) const;
  // Adds a field. One with CR or LF in its name or value is dropped: it
  // would split the answer's head.
  void set_header(const std::string& name, const std::string& value);
  // The body, and Content-Type in place of any set before.
  void set_content(std::string content, const std::string& content_type);
};

// Decodes %XX escapes (and %uXXXX as UTF-8); an escape that is not well
// formed stays as written. plus_as_space: '+' decodes to ' ' (queries).
std::string PercentDecode(std::string_view text, bool plus_as_space);

// Adds the parameters of a query (the text after '?') to params. Pairs are
// split on '&' and decoded; empty pieces are skipped, a pair repeated
// exactly is taken once, a key without '=' has the value "", and in
// "k=a=b" the last piece is the value.
void ParseQuery(std::string_view query, Params& params);

// The record of a request head: the path and query taken from target.
HttpRequest RequestFromTarget(std::string method, std::string target);

}  // namespace glowdeck::httpserver

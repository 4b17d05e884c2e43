// Text rules shared by every module: Unicode trimming and lower-casing, UTF-8
// byte limits that never split a character, and the Go-style quoting the
// system's messages and log lines use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glowdeck {

bool IsUnicodeSpace(char32_t r);
bool ValidUTF8(std::string_view s);

// Leading and trailing Unicode white space removed.
std::string_view TrimSpaceView(std::string_view s);
std::string TrimSpace(std::string_view s);

// Unicode lower-casing, rune by rune; invalid bytes become U+FFFD (as Go's
// strings.ToLower does for non-ASCII text).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Trim then lower-case: the usual normalisation of ids.
std::string TrimLower(std::string_view s);

// Equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Some entry equals value once both are trimmed, without regard to case; a
// blank value is in no list. How ids, boards and feature words are looked up.
bool ListContainsFold(const std::vector<std::string>& list, std::string_view value);

// At most n bytes, cut back to a character boundary; text already within the
// limit is returned as it is, even when it is not valid UTF-8.
std::string TruncateUTF8Bytes(std::string_view s, int64_t n);

// Invalid bytes replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Go's %q / strconv.Quote: double quotes, escapes for control and
// non-printable characters, \x.. for invalid bytes.
std::string Quote(std::string_view s);

// Text for one line of output or a log: every ASCII control character (line
// feeds included) becomes '?', so outside text cannot start a line of its own.
std::string PrintableText(std::string_view text);

// Decodes one rune at s[pos]; returns the rune and its byte length, or
// U+FFFD with length 1 for an invalid byte. pos must be < s.size().
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);

bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool ContainsFold(std::string_view haystack, std::string_view needle);

}  // namespace glowdeck

/*
 * Tells TCP-challenge hostnames from other text and makes the short form people are shown. Two
 * regular expressions, built from one shared prefix and a build-time suffix each, are compiled
 * once and then only read. NormalizeHostname accepts a match of the TCP one and uses the web one
 * just to choose between two refusals; ShortHostname checks nothing and shortens by byte counts
 * alone.
 */
#include "proxy/hostname.h"

#include <regex>

#include "base/quote.h"
#include "base/utf8.h"

#ifndef BRENVO_TCP_SUFFIX
#error "BRENVO_TCP_SUFFIX must be defined by the build"
#endif
#ifndef BRENVO_WEB_SUFFIX
#error "BRENVO_WEB_SUFFIX must be defined by the build"
#endif

namespace brenvo::proxy {

const std::string_view TCPSuffix = BRENVO_TCP_SUFFIX;
const std::string_view WebSuffix = BRENVO_WEB_SUFFIX;

namespace {

// An instance id of 24 characters, then an optional port 1..65535 without
// leading zeros, then a dot.
constexpr std::string_view kHostnamePrefix =
    "^[a-z][a-z0-9]{23}(-(?:[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?\\.";

constexpr std::size_t kLongestShortLabel = 12;
// Fits inside any label that gets shortened, as that has at least 13 bytes.
constexpr std::size_t kKeptPrefixBytes = 8;
constexpr std::string_view kEllipsisJoiner = "\xE2\x80\xA6.";  // U+2026 then "."

// Puts a backslash before each character with a meaning in the pattern, so a suffix "a.b" becomes
// "a\.b"; unescaped, its dot would also accept "axb".
std::string escapeForRegex(std::string_view literal) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string escaped;
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::regex hostnamePattern(std::string_view suffix) {
  std::string pattern(kHostnamePrefix);
  pattern += escapeForRegex(suffix);
  pattern += '$';
  return std::regex(pattern, std::regex::ECMAScript);
}

struct Patterns {
  std::regex tcp = hostnamePattern(TCPSuffix);
  std::regex web = hostnamePattern(WebSuffix);
};

// std::regex matching only reads the compiled pattern, so one instance serves
// every thread.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Compile at start-up so that a broken suffix shows at once, not at the first add.
[[maybe_unused]] const Patterns& kCompiledAtStartUp = patterns();

}  // namespace

Result<std::string> NormalizeHostname(std::string_view text) {
  std::string trimmed(utf8::TrimSpace(text));
  if (std::regex_match(trimmed, patterns().tcp)) return trimmed;
  if (std::regex_match(trimmed, patterns().web)) {
    return Error(Quote(trimmed) + " is a web challenge. Open https://" + trimmed +
                 " in a browser instead of proxying it");
  }
  return Error(Quote(trimmed) + " is not a challenge hostname, which looks like <id>." + std::string(TCPSuffix));
}

std::string ShortHostname(std::string_view hostname) {
  std::size_t dot = hostname.find('.');
  // The dot's index is the first label's length: 12 returns the text unchanged, 13 keeps 8 bytes.
  // The joiner brings its own dot, so copying resumes after the original one.
  if (dot == std::string_view::npos || dot <= kLongestShortLabel) return std::string(hostname);
  std::string short_form(hostname.substr(0, kKeptPrefixBytes));
  short_form += kEllipsisJoiner;
  short_form += hostname.substr(dot + 1);
  return short_form;
}

std::string TargetLabel(std::string_view hostname, std::string_view name) {
  return name.empty() ? ShortHostname(hostname) : EscapeControls(name);
}

}  // namespace brenvo::proxy

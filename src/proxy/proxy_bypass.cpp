/*
 * Parses two notations for hosts that bypass the proxy into one list of rules, and tests a host
 * against them. A host goes direct as soon as one rule matches, so the order of rules has no
 * effect and no rule can exclude a host again. Parsing and matching must normalize alike (lower
 * case, no final dot on domain names, mapped IPv4 as IPv4), because the comparisons themselves are
 * exact.
 */
#include "proxy/proxy_bypass.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace brenvo::proxy {
namespace {

namespace ip = boost::asio::ip;

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and takes negative char
// values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The parts are views into `list`, so they are valid only as long as its text; the parsers copy
// what they keep into the rules.
std::vector<std::string_view> split(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` admits one last round when the list ends in a separator. For "a," the rounds start at 0
  // and 2; the second finds an empty part, which is dropped, and moves `start` to 3, which ends
  // the loop.
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view part = list.substr(start, end - start);
    while (!part.empty() && isSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && isSpace(part.back())) part.remove_suffix(1);
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string_view withoutBrackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

// Serves list entries and hosts alike, so both accept the same spellings, with or without
// brackets. No value means the text is to be treated as a name; the error code overload keeps that
// ordinary case from throwing.
std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(withoutBrackets(text)), ec);
  if (ec) return std::nullopt;
  return address;
}

// IPv4 addresses mapped into IPv6 compare as IPv4.
ip::address canonical(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool inNetwork(const ip::address& address, const ip::address& network, unsigned prefix_length) {
  if (address.is_v4() != network.is_v4()) return false;
  auto bytes = [](const ip::address& a) {
    std::vector<unsigned char> out;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  const std::vector<unsigned char> a = bytes(address);
  const std::vector<unsigned char> n = bytes(network);
  // Capped at the address width, 32 or 128 bits, which keeps the loop inside the arrays and lets a
  // single IPv4 address be stored with length 128.
  unsigned bits = std::min<unsigned>(prefix_length, static_cast<unsigned>(a.size() * 8));
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // A /20 takes 8, 8 and then 4 bits; for the last, 0xff << 4 is 0xff0 and the cast keeps 0xf0.
    // A length of 0 never enters the loop, so it matches every address of the same family.
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// '*' stands for any text, including none.
bool globMatches(std::string_view pattern, std::string_view text) {
  // `star` is the latest '*' seen and `resume` the place in the text where its match currently
  // ends. On a mismatch that star swallows one more character and matching restarts behind it;
  // earlier stars need no retry. With "*.io" and "a.b.io", the dot at 1 fails on 'b', and the
  // retry succeeds from the dot at 3.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the text ended too soon: "a*b" does not match "a".
  return p == pattern.size();
}

std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

ProxyBypass ProxyBypass::FromNoProxy(std::string_view list) {
  ProxyBypass bypass;
  for (std::string_view entry : split(list, ",")) {
    Rule rule;
    // Only the lone star is special here. "*.example.com" goes on to become a domain rule with a
    // literal star.
    if (entry == "*") {
      rule.kind = Rule::Kind::kEverything;
    } else if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      std::optional<ip::address> network = parseAddress(entry.substr(0, slash));
      const std::string_view bits = entry.substr(slash + 1);
      // At most three digits, so the std::stoul below can neither throw nor overflow.
      const bool digits = !bits.empty() && bits.size() <= 3 &&
                          std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!network || !digits) continue;  // not an address: matches nothing, as elsewhere
      rule.kind = Rule::Kind::kNetwork;
      rule.network = canonical(*network);
      rule.prefix_length = static_cast<unsigned>(std::stoul(std::string(bits)));
    } else if (std::optional<ip::address> address = parseAddress(entry)) {
      rule.kind = Rule::Kind::kNetwork;
      rule.network = canonical(*address);
      rule.prefix_length = 128;
    } else {
      std::string_view domain = withoutFinalDot(entry);
      while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      // An entry made only of dots has no name left to compare with.
      if (domain.empty()) continue;
      rule.kind = Rule::Kind::kDomain;
      rule.text = AsciiLower(domain);
    }
    bypass.rules_.push_back(std::move(rule));
  }
  return bypass;
}

ProxyBypass ProxyBypass::FromWindowsList(std::string_view list) {
  ProxyBypass bypass;
  for (std::string_view entry : split(list, "; \t\r\n")) {
    Rule rule;
    if (AsciiLower(entry) == "<local>") {
      rule.kind = Rule::Kind::kLocalNames;
      bypass.rules_.push_back(std::move(rule));
      continue;
    }
    if (const std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
      entry = entry.substr(scheme + 3);
    }
    // A port follows "]" of an IPv6 address in brackets, or the one ":" of
    // anything else; a bare IPv6 address has several.
    if (!entry.empty() && entry.front() == '[') {
      // For "[::1]:80" the bracket is at 4, so three characters from 1 give "::1". Without a
      // closing bracket the count becomes huge and substr takes the rest.
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (const std::size_t colon = entry.find(':');
               colon != std::string_view::npos && colon == entry.rfind(':')) {
      entry = entry.substr(0, colon);
    }
    if (entry.empty()) continue;
    rule.kind = Rule::Kind::kPattern;
    rule.text = AsciiLower(entry);
    bypass.rules_.push_back(std::move(rule));
  }
  return bypass;
}

void ProxyBypass::Add(const ProxyBypass& other) {
  rules_.insert(rules_.end(), other.rules_.begin(), other.rules_.end());
}

// `address` is null when the host is a name; otherwise `name` holds that address as text.
bool ProxyBypass::matches(const Rule& rule, const std::string& name, const ip::address* address) const {
  switch (rule.kind) {
    case Rule::Kind::kEverything: return true;
    case Rule::Kind::kDomain:
      if (address) return false;
      // The length test comes first so that the subtractions cannot wrap. For "x.brenvo.io" and
      // "brenvo.io" the character checked is at 11 - 9 - 1 = 1, the dot; without that check
      // "notbrenvo.io" would match as well.
      return name == rule.text || (name.size() > rule.text.size() &&
                                   name.compare(name.size() - rule.text.size(), rule.text.size(), rule.text) == 0 &&
                                   name[name.size() - rule.text.size() - 1] == '.');
    // Names are not looked up, so a name never matches a network rule, wherever it may resolve to.
    case Rule::Kind::kNetwork: return address && inNetwork(*address, rule.network, rule.prefix_length);
    case Rule::Kind::kPattern: return globMatches(rule.text, name);
    // An IPv6 address such as ::1 has no dot either, so addresses must be ruled out explicitly.
    case Rule::Kind::kLocalNames: return !address && name.find('.') == std::string::npos;
  }
  return false;
}

bool ProxyBypass::Matches(std::string_view host) const {
  std::optional<ip::address> address = parseAddress(host);
  if (address) address = canonical(*address);
  // Patterns see an address in its canonical text, so "10.*" also matches a host given as
  // ::ffff:10.1.2.3.
  const std::string name = address ? address->to_string() : AsciiLower(withoutFinalDot(withoutBrackets(host)));
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const Rule& rule) { return matches(rule, name, address ? &*address : nullptr); });
}

}  // namespace brenvo::proxy

#pragma once
// The hosts reached directly although an outbound proxy is set: NO_PROXY's
// list, and on Windows the bypass list of the user's proxy settings.
#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::proxy {

class ProxyBypass {
 public:
  /// NO_PROXY's form: entries separated by commas (white space around them
  /// ignored). "*" alone matches every host; "example.com" and
  /// ".example.com" both match example.com and every name under it, in any
  /// case; an IP address matches that address, "10.0.0.0/8" a network.
  static ProxyBypass FromNoProxy(std::string_view list);

  /// Windows' bypass list: entries separated by ";" or white space, each a
  /// pattern where "*" stands for any text ("*.example.com", "10.*"), and
  /// "<local>" for every name without a dot. A scheme in front of an entry
  /// and a port after it are ignored.
  static ProxyBypass FromWindowsList(std::string_view list);

  /// Adds every rule of `other`.
  void Add(const ProxyBypass& other);

  /// Whether connections to `host` (a name or an IP address) go direct.
  bool Matches(std::string_view host) const;

  bool Empty() const { return rules_.empty(); }

 private:
  struct Rule {
    enum class Kind { kEverything, kDomain, kNetwork, kPattern, kLocalNames };
    Kind kind = Kind::kEverything;
    std::string text;  // kDomain: lower case, no leading or final dot; kPattern: lower case
    boost::asio::ip::address network;
    unsigned prefix_length = 0;
  };
  bool matches(const Rule& rule, const std::string& name, const boost::asio::ip::address* address) const;

  std::vector<Rule> rules_;
};

}  // namespace brenvo::proxy

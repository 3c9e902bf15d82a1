/*
 * Checks both list notations and their combination through the public interface alone. The two
 * large tests run tables of list, host and expected answer, parsing the list anew for each row so
 * that no rule carries over to the next. The last test merges one list of each kind and checks
 * that both still apply.
 */
#include "proxy/proxy_bypass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo::proxy {
namespace {

// `direct` is the expected answer: true when the host must bypass the proxy.
struct MatchCase {
  std::string list;
  std::string host;
  bool direct;
};

TEST(ProxyBypass, NoProxyMatchesSuffixesAddressesAndEverything) {
  // Lies two levels below brenvo.io, so one host serves for suffixes of different depth and for
  // near misses such as "envo.io", which ends inside a label.
  const std::string challenge = "abcdefghijklmnopqrstuvwx.tcp.brenvo.io";
  const std::vector<MatchCase> cases = {
      {"", challenge, false},
      {"*", challenge, true},
      {"*", "10.1.2.3", true},
      {" * ", challenge, true},
      {"brenvo.io", challenge, true},
      {".brenvo.io", challenge, true},
      {"tcp.brenvo.io", challenge, true},
      {"TCP.Brenvo.IO", challenge, true},
      {"brenvo.io.", challenge, true},
      {"brenvo.io", "brenvo.io", true},
      {".brenvo.io", "brenvo.io", true},
      {"brenvo.io", challenge + ".", true},
      // A suffix matches at a dot, not inside a label.
      {"envo.io", challenge, false},
      {"o.io", challenge, false},
      {"web.brenvo.io", challenge, false},
      {"example.com, brenvo.io", challenge, true},
      {"example.com,,other.org", challenge, false},
      {"example.com,\tbrenvo.io ", challenge, true},
      // "*" only means everything on its own; it is not a pattern.
      {"*.brenvo.io", challenge, false},
      // Addresses match addresses only.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "localhost", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"::1", "::1", true},
      {"[::1]", "[::1]", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"10.0.0.0/x", "10.1.1.1", false},
      {"10.0.0.0/8", challenge, false},
  };
  for (const MatchCase& c : cases) {
    // All rows share one assertion, so the trace is what tells which row failed. EXPECT rather
    // than ASSERT lets the remaining rows run after a failure.
    SCOPED_TRACE("NO_PROXY=\"" + c.list + "\" host " + c.host);
    EXPECT_EQ(ProxyBypass::FromNoProxy(c.list).Matches(c.host), c.direct);
  }
}

TEST(ProxyBypass, WindowsListMatchesPatternsAndLocalNames) {
  const std::string challenge = "abcdefghijklmnopqrstuvwx.tcp.brenvo.io";
  // Unlike in NO_PROXY's form, a plain name here does not cover the names under it, and a star
  // works anywhere in an entry. The "fe80::1" row guards against taking the last group of a bare
  // IPv6 address for a port, which would leave a pattern that no longer matches.
  const std::vector<MatchCase> cases = {
      {"", challenge, false},
      {"*", challenge, true},
      {"*.brenvo.io", challenge, true},
      {"*.BRENVO.io", challenge, true},
      {"*.tcp.*", challenge, true},
      {"abc*.tcp.brenvo.io", challenge, true},
      {"brenvo.io", challenge, false},  // no wildcard: that name alone
      {"brenvo.io", "brenvo.io", true},
      {"*.example.com;*.brenvo.io", challenge, true},
      {"*.example.com *.brenvo.io", challenge, true},
      {"*.example.com; <local>", challenge, false},
      {"<local>", "intranet", true},
      {"<LOCAL>", "intranet", true},
      {"https://*.brenvo.io", challenge, true},
      {"*.brenvo.io:443", challenge, true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "11.1.2.3", false},
      {"[::1]:80", "::1", true},
      {"fe80::1", "fe80::1", true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE("bypass \"" + c.list + "\" host " + c.host);
    EXPECT_EQ(ProxyBypass::FromWindowsList(c.list).Matches(c.host), c.direct);
  }
}

TEST(ProxyBypass, AddKeepsBothLists) {
  ProxyBypass bypass = ProxyBypass::FromWindowsList("*.example.com");
  // The lists use different notations on purpose: each must keep its own meaning after the merge.
  // The first host below matches only the pattern, the second only the domain rule, and the third
  // neither, which shows that merging does not widen the rules.
  bypass.Add(ProxyBypass::FromNoProxy("brenvo.io"));
  EXPECT_TRUE(bypass.Matches("a.example.com"));
  EXPECT_TRUE(bypass.Matches("x.tcp.brenvo.io"));
  EXPECT_FALSE(bypass.Matches("other.org"));
}

}  // namespace
}  // namespace brenvo::proxy

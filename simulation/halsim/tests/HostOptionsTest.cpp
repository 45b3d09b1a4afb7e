// The host's token, as its options settle it: made at random for an address beyond loopback,
// taken from --token or KORVO_TOKEN, refused when it cannot travel in a URL or is too short;
// and the options' own checks of what a user may mistype.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "HostOptions.h"

namespace halsim {
namespace {

struct TokenCase {
  const char* name;
  std::string listen;
  std::string token;  // --token
  bool noToken;
  std::optional<std::string> environment;  // KORVO_TOKEN
  // What options.token holds after: "random" for one made at random; and the refusal.
  std::string expected;
  std::string refusal = "";
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenTest : public ::testing::TestWithParam<TokenCase> {
 protected:
  void TearDown() override { unsetenv(kTokenVariable); }
};

TEST_P(TokenTest, IsSettled) {
  const TokenCase& c = GetParam();
  if (c.environment) {
    setenv(kTokenVariable, c.environment->c_str(), 1);
  } else {
    unsetenv(kTokenVariable);
  }
  HostOptions options;
  options.listen = c.listen;
  options.token = c.token;
  options.noToken = c.noToken;
  const std::string refusal = ResolveToken(options);
  EXPECT_EQ(refusal.empty(), c.refusal.empty()) << refusal;
  if (!c.refusal.empty()) {
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    // The token itself is never repeated in what may be logged.
    if (c.environment) {
      EXPECT_EQ(refusal.find(*c.environment), std::string::npos) << refusal;
    }
    return;
  }
  if (c.expected == "random") {
    EXPECT_EQ(options.token.size(), 48u);
    EXPECT_TRUE(std::all_of(options.token.begin(), options.token.end(), [](char ch) {
      return std::isxdigit(static_cast<unsigned char>(ch));
    })) << options.token;
    HostOptions again = options;
    again.token.clear();
    ResolveToken(again);
    EXPECT_NE(again.token, options.token);
  } else {
    EXPECT_EQ(options.token, c.expected);
  }
  EXPECT_EQ(ServerOptionsFrom(options).token, options.token);
}

const std::string kGiven = "a-token.given_on~purpose";

INSTANTIATE_TEST_SUITE_P(
    Host, TokenTest,
    ::testing::Values(
        TokenCase{"LoopbackAsksNone", "127.0.0.1:7355", "", false, std::nullopt, ""},
        TokenCase{"IPv6LoopbackAsksNone", "[::1]:7355", "", false, std::nullopt, ""},
        TokenCase{"ServingNothingAsksNone", "none", "", false, std::nullopt, ""},
        TokenCase{"BeyondLoopbackMakesOne", "192.168.1.20:7355", "", false, std::nullopt, "random"},
        TokenCase{"EveryAddressMakesOne", "0.0.0.0:7355", "", false, std::nullopt, "random"},
        TokenCase{"GivenIsTaken", "0.0.0.0:7355", kGiven, false, std::nullopt, kGiven},
        // Given, it is wanted on loopback too.
        TokenCase{"GivenOnLoopback", "127.0.0.1:7355", kGiven, false, std::nullopt, kGiven},
        TokenCase{"FromTheEnvironment", "0.0.0.0:7355", "", false, kGiven, kGiven},
        TokenCase{"AnEmptyVariableIsNone", "127.0.0.1:7355", "", false, "", ""},
        TokenCase{"TheOptionBeforeTheEnvironment", "0.0.0.0:7355", kGiven, false,
                  "another-token-in-the-env", kGiven},
        TokenCase{"NoTokenAsksNone", "0.0.0.0:7355", "", true, kGiven, ""},
        TokenCase{"TooShortInTheEnvironment", "0.0.0.0:7355", "", false, "short", "",
                  "KORVO_TOKEN: expected a token of 16 to 256"},
        TokenCase{"NotForAUrlInTheEnvironment", "0.0.0.0:7355", "", false,
                  "has spaces & an ampersand", "", "some of them others"}),
    [](const auto& test) { return std::string(test.param.name); });

struct TypoCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // a part of CLI11's message for the refusal
  friend void PrintTo(const TypoCase& c, std::ostream* os) { *os << c.name; }
};

class TypoTest : public ::testing::TestWithParam<TypoCase> {};

// The host turns a refusal here into status 2 with the message on standard error.
TEST_P(TypoTest, IsRefused) {
  const TypoCase& c = GetParam();
  CLI::App app;
  HostOptions options;
  AddHostOptions(app, options);
  std::vector<std::string> reversed(c.arguments.rbegin(), c.arguments.rend());
  try {
    app.parse(reversed);
    ADD_FAILURE() << "taken";
  } catch (const CLI::ParseError& error) {
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Host, TypoTest,
    ::testing::Values(
        // An unset shell variable (--record "$FILE") would record nothing, and say nothing.
        TypoCase{"EmptyRecordFile", {"--record", ""}, "expected a file name"},
        // A slip of a few digits would end the host for want of threads, tersely.
        TypoCase{"ThousandsOfNetworkThreads",
                 {"--network-threads", "100000"},
                 "expected a whole number from 1 to 256, got \"100000\""},
        TypoCase{"NoNetworkThreads", {"--network-threads", "0"}, "from 1 to 256"},
        TypoCase{"NegativeEntries", {"--max-entries", "-1"}, "of at least 1, got \"-1\""},
        TypoCase{"BytesPastTheRange", {"--max-bytes", "99999999999999999999999"}, "of at least 1"},
        TypoCase{"PortPastTheRange", {"--listen", "127.0.0.1:99999"}, "expected ADDR:PORT"},
        TypoCase{"ListenWithoutPort", {"--listen", "127.0.0.1"}, "expected ADDR:PORT"},
        TypoCase{"AllowedHostWithPort", {"--allow-host", "robot.lan:7355"}, "expected a host name"},
        TypoCase{"ClockInCapitals", {"--clock", "Manual"}, "Manual"},
        TypoCase{"ReplayOfNoFile",
                 {"--replay", "/no/such/recording.jsonl"},
                 "/no/such/recording.jsonl"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace halsim

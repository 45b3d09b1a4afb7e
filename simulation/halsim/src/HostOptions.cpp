/*
 * Declares the host's command line, checks its values and turns the result into what the server
 * and the Korvo instance take. AddHostOptions binds each option to a field of HostOptions, and the
 * Check functions refuse bad values while CLI11 parses. ResolveToken must run after the parse and
 * before ServerOptionsFrom, because it settles the token that the server is given. ListenAddress
 * is the one reading of the --listen text, shared by the check, the token's choice and the host's
 * own listening, so that they agree on the address.
 */
#include "HostOptions.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "korvo/server/Protocol.h"

namespace halsim {
namespace {

// Like the other checks here, returns "" to accept, and otherwise the message that CLI11 reports.
// "none" has to be tested first, as ListenAddress gives nothing both for it and for text that does
// not parse. A host that parses but is no IP address is caught by the classification; "localhost"
// has already been replaced by then.
std::string CheckListen(const std::string& text) {
  if (text == "none") return {};
  const auto address = ListenAddress(text);
  if (!address ||
      korvo::server::ClassifyAddress(address->host) == korvo::server::AddressKind::kInvalid) {
    return "expected ADDR:PORT with an IP address ([ADDR]:PORT for IPv6) or none, got \"" + text +
           "\"";
  }
  return {};
}

std::string CheckHostName(const std::string& text) {
  if (korvo::server::IsHostName(text)) return {};
  return "expected a host name (letters, digits, hyphens and dots, no port), got \"" + text + "\"";
}

// More threads than the server serves connections at once would serve nothing, and a
// mistyped thousands would end the host for want of threads, with the system's terse message.
constexpr std::size_t kMostNetworkThreads = 256;

// Why `text` is no whole number from 1 to `most`, or "".
std::string CheckCount(const std::string& text, std::size_t most) {
  std::size_t value = 0;
  // from_chars takes no leading space or sign for an unsigned type, and reports a number too large
  // for size_t as an error. It stops at the first character that is no digit, so "12x" yields 12
  // with `end` at the "x"; comparing `end` with the end of the text is what refuses it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= most) {
    return {};
  }
  // The largest size_t stands for "no upper limit", and is left out of the message.
  const std::string range = most == std::numeric_limits<std::size_t>::max()
                                ? "of at least 1"
                                : "from 1 to " + std::to_string(most);
  return "expected a whole number " + range + ", got \"" + text + "\"";
}

std::string CheckPositive(const std::string& text) {
  return CheckCount(text, std::numeric_limits<std::size_t>::max());
}

std::string CheckNetworkThreads(const std::string& text) {
  return CheckCount(text, kMostNetworkThreads);
}

// An empty name would record nothing, and say nothing of it: a shell variable left unset
// (--record "$FILE") is a typo, not a wish.
std::string CheckFileName(const std::string& text) {
  return text.empty() ? "expected a file name, got \"\"" : std::string();
}

// Why `token` cannot be the server's token, or "". Its characters travel unchanged in a URL,
// a cookie and a header.
std::string CheckToken(const std::string& token) {
  constexpr std::size_t kShortest = 16;
  constexpr std::size_t kLongest = 256;
  // Kept apart from the length test so that the message can tell the two causes: a token of 20
  // characters with a space in it has a good length but "some of them others".
  const bool fits = korvo::server::IsTokenText(token);
  if (token.size() >= kShortest && token.size() <= kLongest && fits) return {};
  // Not the token itself: the host's output may be logged.
  return "expected a token of " + std::to_string(kShortest) + " to " + std::to_string(kLongest) +
         " letters, digits and - . _ ~; the one given has " + std::to_string(token.size()) +
         " characters" + (fits ? "" : ", some of them others");
}

std::string RandomToken() {
  // 24 bytes become 48 hexadecimal digits, within the length and the characters that CheckToken
  // asks for; keep it so if the size changes, as nothing checks this token.
  std::array<unsigned char, 24> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may give fewer bytes than asked, or be interrupted by a signal, so each round asks
    // only for the rest, from `filled` on.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      // Any other error throws, so that no token is made from bytes that are still zero.
      throw std::system_error(errno, std::generic_category(), "no random bytes for the token");
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

}  // namespace

// Settles options.token, the first that applies winning: --no-token, --token, the environment
// variable, a random one. Returns why the variable's token is refused, or "".
std::string ResolveToken(HostOptions& options) {
  // Returns before the environment is read, so --no-token also overrides a token set there.
  if (options.noToken) {
    options.token.clear();
    return {};
  }
  if (options.token.empty()) {
    // A variable that is set but empty counts as unset. Its value never passes through CLI11, so
    // the check that --token has by its validator is made here.
    if (const char* given = std::getenv(kTokenVariable); given != nullptr && *given != '\0') {
      options.token = given;
      if (std::string refused = CheckToken(options.token); !refused.empty()) {
        return std::string(kTokenVariable) + ": " + refused;
      }
    }
  }
  const auto address = ListenAddress(options.listen);
  if (options.token.empty() && address &&
      korvo::server::ClassifyAddress(address->host) != korvo::server::AddressKind::kLoopback) {
    options.token = RandomToken();
  }
  return {};
}

// The options hold references to the fields of `options`, which must therefore outlive the parse.
// The defaults shown by the help are the values the fields hold as this runs.
void AddHostOptions(CLI::App& app, HostOptions& options) {
  // One value for each --extension: without allow_extra_args(false) a list option would also
  // swallow the plain arguments that follow it.
  app.add_option("--extension", options.extensions,
                 "Extension library to load (a path; a name without a slash is looked up in "
                 "the current directory). May be given several times; loaded in that order, "
                 "and the host exits with status 2 if one fails to load. Given, it replaces "
                 "the default extensions: the driver-station and practice-match extensions "
                 "installed beside the host library")
      ->type_name("PATH")
      ->allow_extra_args(false);
  app.add_flag("--no-default-extensions", options.noDefaultExtensions,
               "Load no extension but those given with --extension");
  app.add_option("--listen", options.listen,
                 "Serve the default Korvo instance over WebSocket and HTTP at ADDR:PORT (an IP "
                 "address; port 0 picks a free one), or none to serve nothing. Any address "
                 "but a loopback one lets every machine that reaches it drive the robot")
      ->type_name("ADDR:PORT|none")
      ->capture_default_str()
      ->check(CLI::Validator(CheckListen, ""));
  app.add_option("--allow-host", options.allowedHosts,
                 "Also answer requests that name the server NAME (in their Host header), as "
                 "browsers do for http://NAME:PORT/. IP addresses and localhost are always "
                 "answered; any other name is refused, so that no web page whose name was made "
                 "to resolve to this machine can drive the robot. Allow only names you control. "
                 "May be given several times")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->check(CLI::Validator(CheckHostName, ""));
  // Kept for --no-token below, which excludes it: giving both is a usage error. The validator runs
  // only on a token given on the command line.
  CLI::Option* token =
      app.add_option("--token", options.token,
                     "The token every client must show, in the dashboard's address "
                     "(?token=...) or as korvo's --token and KORVO_TOKEN; 16 to 256 letters, "
                     "digits and - . _ ~. Default: KORVO_TOKEN; else, when --listen names an "
                     "address that is not loopback, one made at random and printed in the "
                     "dashboard's address at start")
          ->type_name("TOKEN")
          ->check(CLI::Validator(CheckToken, ""));
  app.add_flag("--no-token", options.noToken,
               "Ask no token even when listening beyond loopback: every machine that reaches "
               "the host can drive the robot")
      ->excludes(token);
  // Both limits go to the instance by ApplyInstanceOptions, not to the server's options.
  app.add_option("--max-entries", options.limits.maxEntries,
                 "Most entries the table service holds; a client's write that would create "
                 "more is refused")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Validator(CheckPositive, ""));
  app.add_option("--max-bytes", options.limits.maxBytes,
                 "Most bytes of keys and values the table service holds; a client's write "
                 "that would pass it is refused")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Validator(CheckPositive, ""));
  app.add_option("--clock", options.clock,
                 "The host's clock, which every timed part reads and sleeps on: real (the "
                 "steady clock) or manual (simulated time, from 0, that stands still until a "
                 "client runs it through /sim/CLOCK/: paused?, step_ms, rate)")
      ->type_name("real|manual")
      ->capture_default_str()
      ->check(CLI::IsMember({"real", "manual"}).description(""));
  app.add_option("--record", options.record,
                 "Record what clients write into the control tables (/sim/DS_CONTROL/, "
                 "/sim/MATCH/), with the host's time, into FILE from the start (replaced if it "
                 "exists); the dashboard's Record button records into a file of its own")
      ->type_name("FILE")
      ->check(CLI::Validator(CheckFileName, ""));
  // Only the file's existence is checked while parsing, not what is in it.
  app.add_option("--replay", options.replay,
                 "Replay a recording: its writes at their times from the start, as a client; "
                 "under the manual clock, the clock then pauses where the recording ended; "
                 "on real time its end leaves the robot disabled, the practice match it "
                 "started aborted and the joysticks it drove at rest")
      ->type_name("FILE")
      ->check(CLI::Validator(CLI::ExistingFile).description(""));
  app.add_option("--replay-errors", options.replayErrors,
                 "What the replay does at a line that the table refuses (it says which, and "
                 "what the table said): stop there, or continue with the next")
      ->type_name("stop|continue")
      ->capture_default_str()
      ->check(CLI::IsMember({"stop", "continue"}).description(""));
  // The limit in the help comes from the constant that CheckNetworkThreads uses, so the two cannot
  // drift apart.
  app.add_option("--network-threads", options.networkThreads,
                 "Threads that serve the network clients (default: one per processor, at most " +
                     std::to_string(korvo::server::kDefaultNetworkThreads) + "; at most " +
                     std::to_string(kMostNetworkThreads) + ")")
      ->type_name("N")
      ->check(CLI::Validator(CheckNetworkThreads, ""));
}

// RunHost calls this before the server listens, so the limits hold before the first client can
// write.
void ApplyInstanceOptions(const HostOptions& options) {
  korvo::SetInstanceLimits(korvo::GetDefaultInstance().GetHandle(), options.limits);
}

std::optional<korvo::server::HostPort> ListenAddress(const std::string& text) {
  if (text == "none") return std::nullopt;
  auto address = korvo::server::ParseHostPort(text);
  // The rest of the host wants an IP address, so the name is replaced here and the port kept.
  if (address && address->host == "localhost") address->host = korvo::server::kDefaultAddress;
  return address;
}

// Call it after ResolveToken: the token is copied as it stands, and an empty one means that
// clients are asked for none.
korvo::server::ServerOptions ServerOptionsFrom(const HostOptions& options) {
  korvo::server::ServerOptions serverOptions;
  // What the robot program publishes is the host's alone: no client may fake it; nor what
  // the clock's table reports.
  serverOptions.readOnlyPrefixes = {"/halsim/", "/sim/CLOCK/mode", "/sim/CLOCK/now_ms",
                                    "/sim/CLOCK/record_file", "/sim/CLOCK/replay"};
  serverOptions.allowedHosts = options.allowedHosts;
  serverOptions.token = options.token;
  serverOptions.networkThreads = options.networkThreads;
  return serverOptions;
}

}  // namespace halsim

/*
 * Fills a RelayConfig from environment variables. A table ties a variable's name and help texts to
 * a setter, and ApplyEnvSettings walks it in order, skips what is unset, stops at the first error
 * and finally checks the rules that span several settings. An empty Status means success. The
 * setters validate before they assign, so a refused value leaves its own field untouched, though
 * fields set earlier in the walk keep their new values. EnvSettings hands out the same table for
 * listing.
 */
#include "cli/env_settings.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "server/net/redis_url.hpp"

namespace quorvel {

namespace {

// A whole number from 1 to 2^63 - 1, digits only.
Result<uint64_t> PositiveInteger(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "12x" is caught by the end test alone. It takes no leading space or plus sign, and a number
  // too large for 64 bits comes back in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > static_cast<uint64_t>(INT64_MAX)) {
    return Error("\"" + std::string(text) + "\" is not a whole number above 0");
  }
  return value;
}

Result<double> PositiveNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which isfinite turns away; a nan would pass the last
  // test, since comparing it with 0 is false. Fractions and exponents such as "0.5" and "1e3" are
  // accepted.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return Error("\"" + std::string(text) + "\" is not a number above 0");
  }
  return value;
}

// The member pointer is a template argument, so each limit gets its own function with the plain
// signature the table stores, and no setter needs to be told which field it serves.
template <auto Field>
Status SetCount(std::string_view value, RelayConfig& config) {
  Result<uint64_t> n = PositiveInteger(value);
  if (!n) return n.Err();
  config.Limits.*Field = *n;
  return std::nullopt;
}

Status SetRate(std::string_view value, RelayConfig& config) {
  Result<double> rate = PositiveNumber(value);
  if (!rate) return rate.Err();
  config.Limits.FramesPerSecond = *rate;
  return std::nullopt;
}

Status SetOrigins(std::string_view value, RelayConfig& config) {
  Result<OriginList> origins = OriginList::Parse(value);
  if (!origins) return origins.Err();
  config.AllowedOrigins = std::move(*origins);
  return std::nullopt;
}

Status SetProxies(std::string_view value, RelayConfig& config) {
  Result<TrustedProxies> proxies = TrustedProxies::Parse(value);
  if (!proxies) return proxies.Err();
  config.Proxies = std::move(*proxies);
  return std::nullopt;
}

Status SetRetention(std::string_view value, RelayConfig& config) {
  Result<uint64_t> days = PositiveInteger(value);
  if (!days) return days.Err();
  config.RetentionDays = *days;
  return std::nullopt;
}

Status SetStreamTimeout(std::string_view value, RelayConfig& config) {
  Result<uint64_t> seconds = PositiveInteger(value);
  if (!seconds) return seconds.Err();
  // The limit itself is allowed: 86400 passes and 86401 is refused. Testing before the conversion
  // keeps huge counts out of the signed chrono type.
  if (*seconds > 86400) return Error("\"" + std::string(value) + "\" is more than a day");
  config.StreamTimeout = std::chrono::seconds(*seconds);
  return std::nullopt;
}

Status SetAwayText(std::string_view value, RelayConfig& config) {
  // The limit counts bytes, so text with non-ASCII characters in UTF-8 reaches it sooner than 1000
  // characters. Empty text passes both tests and is stored as such.
  if (value.size() > 1000) return Error("longer than 1000 bytes");
  if (value.find_first_of("\r\n") != std::string_view::npos) return Error("a line break is not allowed");
  config.AwayText = std::string(value);
  return std::nullopt;
}

Status SetDatabaseUrl(std::string_view value, RelayConfig& config) {
  // Both spellings of the scheme are accepted, in lower case. What follows the scheme is not
  // examined here.
  if (!value.starts_with("postgresql://") && !value.starts_with("postgres://")) {
    return Error("\"" + std::string(value) + "\" is not a postgresql:// address");
  }
  config.DatabaseUrl = std::string(value);
  return std::nullopt;
}

Status SetDatabaseConnections(std::string_view value, RelayConfig& config) {
  Result<uint64_t> n = PositiveInteger(value);
  if (!n) return n.Err();
  // From 1 to 256 inclusive; 0 has already been refused by PositiveInteger.
  if (*n > 256) return Error("\"" + std::string(value) + "\" is more than 256 connections");
  config.DatabaseConnections = *n;
  return std::nullopt;
}

Status SetRedisUrl(std::string_view value, RelayConfig& config) {
  // Parsing serves as a check here: a malformed address is reported while the settings are read,
  // and the original text, not the parsed form, goes into the config.
  Result<RedisUrl> url = RedisUrl::Parse(value);
  if (!url) return url.Err();
  config.RedisUrl = std::string(value);
  return std::nullopt;
}

Status SetOperatorsFile(std::string_view value, RelayConfig& config) {
  // Just an empty path is refused; whether the file exists is not looked at here.
  if (value.empty()) return Error("the path is empty");
  config.Console.OperatorsFile = std::string(value);
  return std::nullopt;
}

Status SetSecureCookie(std::string_view value, RelayConfig& config) {
  // Exactly one character is accepted, so "true", "yes" and an empty value are errors and do not
  // count as off.
  if (value != "0" && value != "1") return Error("\"" + std::string(value) + "\" is neither 0 nor 1");
  config.Console.SecureCookie = value == "1";
  return std::nullopt;
}

template <auto Field>
Status SetConsoleTimeout(std::string_view value, RelayConfig& config) {
  Result<uint64_t> seconds = PositiveInteger(value);
  if (!seconds) return seconds.Err();
  // A week is 604800 seconds, and that value still passes. The bound applies to the idle and the
  // absolute timeout alike; the two are not compared with each other.
  if (*seconds > 7 * 86400) return Error("\"" + std::string(value) + "\" is more than a week");
  config.Console.*Field = std::chrono::seconds(*seconds);
  return std::nullopt;
}

// The cluster key signs every message between relays; a short one could be
// guessed from what Redis carries.
constexpr size_t kMinClusterKey = 32;

// A variable that is set but empty is refused as well, with a length of 0 in the message; to run
// without a key it has to be unset. The length is counted in bytes.
Status SetClusterKey(std::string_view value, RelayConfig& config) {
  // The key is a secret: its length is told, never its text.
  if (value.size() < kMinClusterKey) {
    return Error(std::to_string(value.size()) + " characters, fewer than " + std::to_string(kMinClusterKey));
  }
  config.ClusterKey = std::string(value);
  return std::nullopt;
}

// The columns are the name, the kind of value, the help text, the default as shown to readers, and
// the setter. ApplyEnvSettings does not use the shown default: an unset variable leaves whatever
// the config already holds, so a changed default has to be changed in both places. The order of
// the rows decides which error is reported first when several values are wrong.
constexpr EnvSettingDef kSettings[] = {
    {"QUORVEL_ALLOWED_ORIGINS", "origins",
     "Pages of other sites whose visitors may open the public WebSocket, besides pages of the relay's own host: "
     "exact origins (scheme://host[:port]) separated by commas. The chat widget needs none: its frame comes from "
     "the relay.",
     "none", SetOrigins},
    {"QUORVEL_TRUSTED_PROXIES", "addresses",
     "Reverse proxies (IP addresses separated by commas) whose X-Forwarded-For header names the visitor's "
     "address in the log.",
     "none", SetProxies},
    {"QUORVEL_RETENTION_DAYS", "days",
     "Sessions without activity for this many days are deleted with their messages, a few at a time.",
     "keep everything", SetRetention},
    {"QUORVEL_MAX_SESSIONS_PER_CONNECTION", "number",
     "Handshakes (new or resumed sessions) one visitor connection may make; beyond it the visitor is closed "
     "with 1008.",
     "100", SetCount<&VisitorLimits::MaxSessionsPerConnection>},
    {"QUORVEL_MESSAGE_RATE", "number",
     "Frames a second one visitor connection may send on average; a faster visitor is closed with 1008.", "20",
     SetRate},
    {"QUORVEL_MESSAGE_BURST", "number", "Frames one visitor connection may send at once above that rate.", "50",
     SetCount<&VisitorLimits::FrameBurst>},
    {"QUORVEL_MAX_SESSION_BYTES_PER_DAY", "bytes",
     "Plain-text bytes of visitor messages one session may store per day (UTC); beyond it the visitor is closed "
     "with 1008. Counted from the relay's start.",
     "67108864 (64 MiB)", SetCount<&VisitorLimits::MaxSessionBytesPerDay>},
    {"QUORVEL_MAX_UNFINISHED_MESSAGE_BYTES", "bytes",
     "Bytes that visitor messages still arriving may hold together, across all visitor connections; a visitor "
     "whose next frame would go beyond it is closed with 1013 (try again later).",
     "67108864 (64 MiB)", SetCount<&VisitorLimits::MaxUnfinishedBytes>},
    {"QUORVEL_STREAM_TIMEOUT", "seconds",
     "A streamed reply whose backend sends neither a piece nor its end for this long is ended by the relay: "
     "what was streamed so far is stored as the reply, and a warning logged.",
     "120", SetStreamTimeout},
    {"QUORVEL_AWAY_TEXT", "text",
     "What the chat widget tells a visitor who writes while no backend is connected (on any relay); the message "
     "is kept for the first to come. Empty: nothing is said.",
     kDefaultAwayText, SetAwayText},
    {"QUORVEL_DATABASE_URL", "address",
     "Keeps sessions and messages in PostgreSQL at this postgresql:// address instead of the SQLite file; "
     "--db-name is then unused. Relays that share it share every session.",
     "the SQLite file", SetDatabaseUrl},
    {"QUORVEL_DATABASE_CONNECTIONS", "number", "Connections each relay keeps to PostgreSQL.", "4",
     SetDatabaseConnections},
    {"QUORVEL_REDIS_URL", "address",
     "Joins the relays that share this redis:// address: a backend's reply reaches its visitor on whichever "
     "relay the visitor is connected to. Needs QUORVEL_DATABASE_URL and QUORVEL_CLUSTER_KEY.",
     "a single relay", SetRedisUrl},
    {"QUORVEL_CLUSTER_KEY", "secret",
     "Signs every message the relays joined by Redis send each other; a relay takes only what was signed with "
     "its own key, for the session it concerns, within 30 seconds, and once. The same on every relay, at least "
     "32 characters (openssl rand -base64 32 makes one).",
     "none", SetClusterKey},
    {"QUORVEL_OPERATORS_FILE", "path",
     "The operators who may sign in to the console (GET /console on the internal listener): one name:hash a "
     "line, written by quorvel-operator. Read again whenever it changes.",
     "nobody can sign in", SetOperatorsFile},
    {"QUORVEL_CONSOLE_SECURE_COOKIE", "0 or 1",
     "1 marks the console's session cookie Secure on every answer, for a console reached over HTTPS through a "
     "proxy not named in QUORVEL_TRUSTED_PROXIES. Behind a trusted proxy it is Secure whenever the proxy sends "
     "X-Forwarded-Proto: https.",
     "0", SetSecureCookie},
    {"QUORVEL_CONSOLE_IDLE_TIMEOUT", "seconds", "A console session unused this long is ended.", "1800 (30 minutes)",
     SetConsoleTimeout<&ConsoleSettings::IdleTimeout>},
    {"QUORVEL_CONSOLE_ABSOLUTE_TIMEOUT", "seconds",
     "A console session this old is ended, however much it is used; the operator signs in again.",
     "43200 (12 hours)", SetConsoleTimeout<&ConsoleSettings::AbsoluteTimeout>},
};

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const EnvSettingDef> EnvSettings() { return kSettings; }

// After an error the config may be partly filled and should not be used. The rules about Redis
// wait until the loop is done because the cluster key's row comes after the Redis one, so a setter
// could not yet judge them. They look at the config, not the environment, so values it held before
// the call count too.
Status ApplyEnvSettings(RelayConfig& config, const std::function<const char*(const char*)>& getenv) {
  for (const EnvSettingDef& setting : kSettings) {
    // The temporary string lives until the end of this statement, so the lookup must not keep the
    // pointer to the name.
    const char* value = getenv(std::string(setting.name).c_str());
    // Null means unset. An empty value is not skipped but goes to its setter, which decides: the
    // away text takes it, a number refuses it.
    if (value == nullptr) continue;
    // The setters' messages do not say which variable they concern, so its name is added here.
    if (Status err = setting.apply(value, config)) return err->Wrap("invalid " + std::string(setting.name));
  }
  // Relays that route to each other's visitors must also read each other's
  // sessions.
  if (!config.RedisUrl.empty() && config.DatabaseUrl.empty()) {
    return Error("QUORVEL_REDIS_URL needs QUORVEL_DATABASE_URL: relays joined by Redis share their sessions in "
                 "PostgreSQL");
  }
  // Without it, whoever can publish on Redis could speak as a relay.
  if (!config.RedisUrl.empty() && config.ClusterKey.empty()) {
    return Error("QUORVEL_REDIS_URL needs QUORVEL_CLUSTER_KEY: relays joined by Redis take from it only what a "
                 "relay with the same key signed");
  }
  return std::nullopt;
}

}  // namespace quorvel

#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/text.h"

namespace core {

using platform::Error;

// Keeps empty parts: "a||b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> SplitAll(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

namespace {

struct FileRead {
  std::string content;
  Error err;
  std::string reason;  // the system's word for the failure alone
};

// Any failure, also one while reading (a directory, an I/O error), counts:
// a stream would report such a file as empty.
FileRead ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string reason = std::generic_category().message(errno);
    return {"", Error("open " + path + ": " + reason), reason};
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = std::generic_category().message(errno);
      ::close(fd);
      return {"", Error("read " + path + ": " + reason), reason};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {content, Error(), ""};
}

std::string Quoted(std::string_view text) { return "\"" + platform::Escaped(text) + "\""; }

// A value from the file as it may be shown: a user and password masked,
// control bytes escaped, a long one cut.
std::string ShownSetting(const std::string& value) {
  constexpr size_t kMost = 80;
  std::string shown = AddressShown(value);
  return Quoted(shown.substr(0, kMost)) + (shown.size() > kMost ? "..." : "");
}

// Where a relative path is looked for: a start from another directory
// finds nothing there.
std::string Located(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return path + " in " + cwd;
}

bool HttpUrl(const std::string& url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = (url[i] >= 'A' && url[i] <= 'Z' ? url[i] - 'A' + 'a' : url[i]) == scheme[i];
    char next = url[scheme.size()];
    if (same && next != '/' && next != '?' && next != '#') return true;
  }
  return false;
}

// The settings the start cannot do without, checked in the order they are
// needed: the exchange, then Redis (unless REDIS_URL or the sentinels
// replace the configured address).
std::string SettingsProblem(const MyConfig& cfg, const Settings& settings) {
  const std::string where = platform::Escaped(cfg.Path) + ": environment " + Quoted(cfg.Env) + ": ";
  const std::string& rest = cfg.ConnectConf->RestBaseUrl;
  if (rest.empty()) return where + "connect.restBaseUrl is empty: expected an http:// or https:// URL";
  if (!HttpUrl(rest))
    return where + "connect.restBaseUrl " + ShownSetting(rest) + ": expected an http:// or https:// URL with a host";
  bool sentinels = !settings.redisSentinels.empty() && !settings.redisMasterName.empty();
  const std::string& url = cfg.RedisConf->Url;
  if (settings.redisUrl.empty() && !sentinels) {
    if (std::string problem = RedisAddressProblem(url); !problem.empty())
      return where + "redis.url " + ShownSetting(url) + ": expected " + problem;
  }
  return "";
}

// The configuration file's text: the one named, else the first of the two
// usual places that reads. On failure the record says why (Path empty,
// Refused set) and the line is printed.
std::pair<std::string, Error> ReadConfigText(const ConfigPaths& paths, MyConfig& cfg) {
  FileRead first = ReadFile(paths.primary);
  cfg.Path = paths.primary;
  if (!first.err) return {std::move(first.content), Error()};
  if (paths.named) {
    // A file asked for by name is that file: another one in its place would
    // run with settings nobody meant.
    cfg.Path.clear();
    platform::Println("err2:", first.err);
    cfg.Refused = "COLLECTOR_CONFIG_FILE=" + platform::Escaped(paths.primary) + " cannot be read (" + first.reason +
                  "): expected a readable JSON file";
    return {"", first.err};
  }
  FileRead second = ReadFile(paths.fallback);
  cfg.Path = paths.fallback;
  if (!second.err) return {std::move(second.content), Error()};
  cfg.Path.clear();
  platform::Println("err2:", second.err);
  cfg.Refused = "no configuration file: tried " + platform::Escaped(paths.primary) + " (" + first.reason + "), " +
                platform::Escaped(Located(paths.fallback)) + " (" + second.reason +
                "): expected one of them, or COLLECTOR_CONFIG_FILE naming one";
  return {"", second.err};
}

// Why a file without the environment cannot work: its environments named
// once each, and only the first few of a file of many.
std::string NoEnvironment(const platform::json::Document& doc, const MyConfig& cfg) {
  constexpr size_t kNamed = 10;
  std::set<std::string> seen;
  std::string names;
  for (const auto& [name, value] : doc.Root().Members()) {
    if (!seen.insert(name).second) continue;
    if (seen.size() <= kNamed) names += (names.empty() ? "" : ", ") + Quoted(name);
  }
  if (seen.size() > kNamed) names += " and " + std::to_string(seen.size() - kNamed) + " more";
  return platform::Escaped(cfg.Path) + ": no environment " + Quoted(cfg.Env) + " (GO_ENV): expected " +
         (names.empty() ? "an object of environments, and the file has none" : "one of " + names);
}

// The typed records of the environment's object.
void FillRecords(MyConfig& cfg) {
  auto redis = std::make_shared<RedisConfig>();
  redis->Url = (*cfg.Config)["redis"]["url"].AsText();
  redis->Password = (*cfg.Config)["redis"]["password"].AsText();
  redis->Index = (*cfg.Config)["redis"]["index"].AsInt();
  cfg.RedisConf = redis;

  auto connect = std::make_shared<ConnectConfig>();
  auto c = (*cfg.Config)["connect"];
  connect->LoginSubUrl = c["loginSubUrl"].AsText();
  connect->WsPrivateBaseUrl = c["wsPrivateBaseUrl"].AsText();
  connect->WsPublicBaseUrl = c["wsPublicBaseUrl"].AsText();
  connect->RestBaseUrl = c["restBaseUrl"].AsText();
  cfg.ConnectConf = connect;
}

}  // namespace

std::pair<MyConfig, Error> MyConfig::Init(const Settings& settings) const {
  MyConfig cfg = *this;
  const std::string& env = settings.goEnv;
  cfg.CandleDimentions = SplitAll(settings.candleDimensions, '|');

  auto [content, err] = ReadConfigText(settings.configPaths, cfg);
  if (err) return {cfg, err};
  auto [doc, perr] = platform::json::Document::Parse(content);
  if (perr) {
    platform::Println("err2:", perr);
    cfg.Refused = platform::Escaped(cfg.Path) + " is not JSON: " + perr.message() +
                  ": expected one JSON object of environments";
    return {cfg, perr};
  }

  cfg.Env = env;
  cfg.Config = platform::json::SharedValue(doc, doc->Root()[env]);
  FillRecords(cfg);
  cfg.Refused = doc->Root()[env].present() ? SettingsProblem(cfg, settings) : NoEnvironment(*doc, cfg);
  return {cfg, Error()};
}

}  // namespace core

/*
 * Builds the configuration of one environment from a JSON file. Init reads the primary path or
 * else the fallback, picks the object named by goEnv and copies its Redis and endpoint fields into
 * typed records. Errors come back together with the partly filled copy, while the record Init is
 * called on stays unchanged.
 */
#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Any failure, also one while reading (a directory, an I/O error), counts:
// a stream would report such a file as empty.
std::pair<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error("open " + path + ": " + std::generic_category().message(errno))};
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      int e = errno;
      ::close(fd);
      return {"", Error("read " + path + ": " + std::generic_category().message(e))};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {content, Error()};
}

}  // namespace

std::pair<MyConfig, Error> MyConfig::Init(const Settings& settings) const {
  MyConfig cfg = *this;
  const std::string& env = settings.goEnv;
  cfg.CandleDimentions = SplitAll(settings.candleDimensions, '|');

  const ConfigPaths& paths = settings.configPaths;
  auto [content, err] = ReadFile(paths.primary);
  cfg.Path = paths.primary;
  if (err) {
    // Overwrites the primary's error, so only the fallback's is printed and returned.
    std::tie(content, err) = ReadFile(paths.fallback);
    cfg.Path = paths.fallback;
    if (err) {
      cfg.Path.clear();
      platform::Println("err2:", err);
      return {cfg, err};
    }
  }
  auto [doc, perr] = platform::json::Document::Parse(content);
  // A primary file that can be read but not parsed ends here; the fallback is tried only after a
  // failed read.
  if (perr) {
    platform::Println("err2:", perr);
    return {cfg, perr};
  }

  cfg.Env = env;
  // An environment the file does not have is no error: Init goes on and its lookups find nothing.
  cfg.Config = platform::json::SharedValue(doc, doc->Root()[env]);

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
  return {cfg, Error()};
}

}  // namespace core

// Sentinel discovery: the master the sentinels name, asked again after a
// failover shows (a failed connect or a READONLY answer).
#include <hiredis/hiredis.h>

#include <cstdlib>

#include "platform/redis.h"
#include "platform/redis_wire.h"

namespace platform {

using redis_detail::Send;
using redis_detail::ToTimeval;

// Picks the server to connect to and drops that choice once it is stale. Outside sentinel mode
// Server returns the fixed address; otherwise it returns the cached master_, or asks the sentinels
// in order and caches the first usable answer. Demoted recognises an error that shows the cache is
// stale, and ForgetMaster clears it along with the idle connections, so the next Server call asks
// again.
std::pair<std::pair<std::string, int>, Error> RedisClient::Server() {
  if (!SentinelMode()) return {{host_, port_}, Error()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (master_) return {*master_, Error()};
  }
  for (const std::string& sentinel : options_.sentinels) {
    // "s1:26380" gives host s1 and port 26380; a bare "s1" gets 26379.
    size_t colon = sentinel.rfind(':');
    std::string host = colon == std::string::npos ? sentinel : sentinel.substr(0, colon);
    int port = colon == std::string::npos ? 26379 : std::atoi(sentinel.c_str() + colon + 1);
    Conn s(redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.connectTimeout)));
    if (!s || s->err) continue;
    redisSetTimeout(s.get(), ToTimeval(options_.connectTimeout));
    bool broken = false;
    auto [reply, err] = Send(s.get(), {"SENTINEL", "get-master-addr-by-name", options_.masterName}, broken);
    if (err || reply.type != RedisReply::Type::Array || reply.elements.size() != 2) continue;
    std::pair<std::string, int> named{reply.elements[0].str, std::atoi(reply.elements[1].str.c_str())};
    if (named.first.empty() || named.second <= 0) continue;
    // Locked only now, so the network calls above run without holding mu_.
    std::lock_guard<std::mutex> lock(mu_);
    master_ = named;
    return {named, Error()};
  }
  return {{}, Error(ErrorKind::Connection, "redis: no sentinel names a master " + options_.masterName)};
}

// A master turned replica by a failover answers writes so.
bool RedisClient::Demoted(const Error& err) const {
  return SentinelMode() && err && err.message().rfind("READONLY", 0) == 0;
}

void RedisClient::ForgetMaster() {
  if (!SentinelMode()) return;
  // Declared before the lock and so destroyed after it: the connections are released once mu_ is
  // free.
  std::vector<Conn> closing;
  std::lock_guard<std::mutex> lock(mu_);
  master_.reset();
  // Must precede the clears, which would make both sizes zero.
  live_ -= idle_.size() + idleBlocking_.size();
  for (auto& c : idle_) closing.push_back(std::move(c));
  for (auto& c : idleBlocking_) closing.push_back(std::move(c));
  idle_.clear();
  idleBlocking_.clear();
  returned_.notify_all();
}

}  // namespace platform

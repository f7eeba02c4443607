#pragma once
// What the Redis client's connections share: the wire form of a round, its
// send and the reading of its replies, and the error count. Internal to
// the client.
#include <sys/time.h>

#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/redis.h"

namespace platform::redis_detail {

inline timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

RedisWire WireOf(const std::vector<std::vector<std::string>>& commands);
// Sends the round back to back and reads its replies in order: one round
// trip. After a failure of the connection every later command gets that
// error, and broken is set.
std::vector<std::pair<RedisReply, Error>> SendAll(redisContext* c, const RedisWire& round, bool& broken);
// Sends one command on a connection; broken says whether the connection
// is still usable (server error replies leave it intact).
std::pair<RedisReply, Error> Send(redisContext* c, const std::vector<std::string>& argv, bool& broken);
// Failed commands, for the metrics; a cancelled one is no failure.
void CountErrors(std::span<const std::pair<RedisReply, Error>> replies);

}  // namespace platform::redis_detail

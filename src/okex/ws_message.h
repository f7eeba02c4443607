#pragma once
// The messages of the exchange's business WebSocket endpoint as plain
// values: one text message decoded (a pong, an event answer, a candle push,
// or something bad), the subscribe and unsubscribe requests, and the
// endpoint's URL derived from the configured public one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okex/candle_data.h"

namespace okex {

// One channel of one instrument, as a request's argument names it.
struct WsArg {
  std::string channel;  // "candle15m"
  std::string instId;   // "BTC-USDT"
  bool operator==(const WsArg&) const = default;
  auto operator<=>(const WsArg&) const = default;
};

struct WsMessage {
  enum class Kind { Pong, Event, Push, Bad } kind = Kind::Bad;
  // Event: {"event":..,"code":..,"msg":..,"connId":..,"id":..,"arg":{..}};
  // members absent or null stay empty.
  std::string event, code, msg, connId, id;
  bool hasArg = false;
  // Event (when hasArg) and Push.
  WsArg arg;
  // Push: the rows of "data", each read as a REST page row is.
  std::vector<CandleRow> rows;
  // Bad: why, in a few words of our own (no outside text).
  std::string reason;
};

// Decodes one whole text message; never fails on any input, a message that
// is none of the known shapes is Bad with its reason.
WsMessage DecodeWsMessage(std::string_view text);

// What an event answer asks of the road.
enum class WsEventKind {
  Subscribed,     // a subscription answered: "subscribe" with its arg
  Error,          // a request refused
  UpgradeNotice,  // the server closes this connection soon for an upgrade (64008)
  Other,
};
WsEventKind EventKind(const WsMessage& event);

// The channel an error refused: the error's arg, else the one its text
// names when the code says the channel does not exist (60018), as in
// "...channel:candle1D,instId:BTC-USDT1 doesn't exist...".
std::optional<WsArg> RefusedArg(const WsMessage& error);

// One row of a candle push, read by its positions: [ts, o, h, l, c, vol,
// volCcy, volCcyQuote, confirm].
struct PushedRow {
  enum class Confirm { Missing, Forming, Closed } confirm = Confirm::Missing;  // Missing: not "0" or "1"
  int64_t ts = 0;       // the bar's open time; 0 unless a positive integer
  bool prices = false;  // open, high, low and close all finite numbers
};
PushedRow ReadPushedRow(const CandleRow& row);

// Requests under this many bytes each.
inline constexpr size_t kWsRequestBytes = 64 * 1024;

// {"id":..,"op":..,"args":[..]} messages carrying every argument in order,
// split so that each stays under maxBytes; "id" only when not empty. An
// argument that alone cannot fit is left out.
std::vector<std::string> WsRequests(std::string_view op, const std::vector<WsArg>& args, std::string_view id = "",
                                    size_t maxBytes = kWsRequestBytes);

// The business endpoint of a configured public one: the last segment of
// the path, "public", becomes "business", the query kept. Any other URL is
// returned as it stands.
std::string BusinessUrl(const std::string& publicUrl);

}  // namespace okex

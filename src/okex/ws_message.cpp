/*
 * Turns incoming text into WsMessage values and builds outgoing requests, keeping no state between
 * calls. DecodeWsMessage tests the shapes in a fixed order, and the first check that fails decides
 * the reason of the Bad value. EventKind, RefusedArg and ReadPushedRow then interpret parts of a
 * decoded message. WsRequests and BusinessUrl work in the other direction, from the caller's
 * values to the text to send or the address to use.
 */
#include "okex/ws_message.h"

#include <cmath>

#include "platform/json.h"
#include "platform/number_text.h"

namespace okex {

using platform::json::Document;
using platform::json::Value;

namespace {

WsMessage Bad(std::string reason) {
  WsMessage m;
  m.kind = WsMessage::Kind::Bad;
  m.reason = std::move(reason);
  return m;
}

// A member that must be a text when it is there at all; false for one of
// another kind.
bool TextMember(const Value& object, const char* name, std::string& out) {
  Value v = object[name];
  // Absent and null both pass and leave out untouched, so callers that need a value must test for
  // empty themselves.
  if (!v.present() || v.IsNull()) return true;
  if (!v.IsString()) return false;
  out = v.RawText();
  return true;
}

bool ReadArg(const Value& v, WsArg& arg) {
  return v.IsObject() && TextMember(v, "channel", arg.channel) && TextMember(v, "instId", arg.instId);
}

void AppendArg(std::string& out, const WsArg& arg) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("channel");
  w.String(arg.channel);
  w.Key("instId");
  w.String(arg.instId);
  w.EndObject();
  out += w.str();
}

}  // namespace

WsMessage DecodeWsMessage(std::string_view text) {
  // The bare word is not valid JSON, so it has to be caught before the parser would turn it into
  // Bad.
  if (text == "pong") {
    WsMessage m;
    m.kind = WsMessage::Kind::Pong;
    return m;
  }
  auto [doc, err] = Document::ParseWhole(text);
  if (err) return Bad("not JSON");
  Value root = doc->Root();
  if (!root.IsObject()) return Bad("not an object");

  // A message with an "event" member is read as an event even if it also carries "data".
  if (Value event = root["event"]; event.present()) {
    WsMessage m;
    m.kind = WsMessage::Kind::Event;
    if (!event.IsString()) return Bad("event not a text");
    m.event = event.RawText();
    if (!TextMember(root, "code", m.code) || !TextMember(root, "msg", m.msg) ||
        !TextMember(root, "connId", m.connId) || !TextMember(root, "id", m.id))
      return Bad("event member not a text");
    if (Value arg = root["arg"]; arg.present() && !arg.IsNull()) {
      if (!ReadArg(arg, m.arg)) return Bad("event arg not channel and instId texts");
      m.hasArg = true;
    }
    return m;
  }

  Value data = root["data"];
  if (!data.present()) return Bad("neither event nor data");
  WsMessage m;
  m.kind = WsMessage::Kind::Push;
  // ReadArg accepts missing members, hence the extra tests: a push without both names could not be
  // matched to a subscription.
  if (!ReadArg(root["arg"], m.arg) || m.arg.channel.empty() || m.arg.instId.empty())
    return Bad("push arg not channel and instId texts");
  if (m.arg.channel.rfind("candle", 0) != 0) return Bad("not a candle channel");
  if (!data.IsArray()) return Bad("data not a list");
  // As for a REST page: every number must fit a 64-bit float.
  if (data.FirstUnfitNumber().present()) return Bad("number beyond a 64-bit float");
  // One bad row rejects the whole push; the rows decoded before it are dropped with m.
  for (const Value& row : data.Items()) {
    if (!row.IsArray()) return Bad("data row not a list");
    auto [decoded, rowErr] = DecodeCandleRow(row);
    if (rowErr) return Bad("row element without a JSON form");
    m.rows.push_back(std::move(decoded));
  }
  return m;
}

WsEventKind EventKind(const WsMessage& event) {
  if (event.kind != WsMessage::Kind::Event) return WsEventKind::Other;
  if (event.event == "subscribe" && event.hasArg) return WsEventKind::Subscribed;
  if (event.event == "error") return WsEventKind::Error;
  if (event.event == "notice" && event.code == "64008") return WsEventKind::UpgradeNotice;
  return WsEventKind::Other;
}

// Does not look at the message's kind or event, so call it only for one that EventKind reported as
// Error.
std::optional<WsArg> RefusedArg(const WsMessage& error) {
  if (error.hasArg) return error.arg;
  if (error.code != "60018") return std::nullopt;
  const std::string& msg = error.msg;
  size_t c = msg.find("channel:");
  size_t i = msg.find(",instId:");
  if (c == std::string::npos || i == std::string::npos || i < c) return std::nullopt;
  WsArg arg;
  // Both markers are 8 characters long. In "channel:candle1D,instId:BTC-USDT1 doesn't exist", c is
  // 0 and i is 16, so the channel is the 8 characters from 8, and the instrument runs from 24 to
  // the space at 33.
  arg.channel = msg.substr(c + 8, i - (c + 8));
  size_t from = i + 8;
  size_t end = msg.find_first_of(" ,", from);
  arg.instId = msg.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return arg;
}

PushedRow ReadPushedRow(const CandleRow& row) {
  PushedRow out;
  // Without a valid confirm mark the row comes back with all defaults; its time and prices are not
  // read.
  if (row.size() < 9 || row[8].kind != RowValue::Kind::String || (row[8].text != "0" && row[8].text != "1"))
    return out;
  out.confirm = row[8].text == "1" ? PushedRow::Confirm::Closed : PushedRow::Confirm::Forming;
  out.prices = true;
  for (size_t i = 1; i <= 4; ++i) {
    double v = 0;
    // Once one price fails, out.prices stays false and the remaining ones are not parsed.
    out.prices = out.prices && row[i].kind == RowValue::Kind::String &&
                 platform::ParseFloat64(row[i].text, v) == platform::FloatParse::Ok && std::isfinite(v);
  }
  int64_t ts = 0;
  if (row[0].kind == RowValue::Kind::String && platform::ParseInt64(row[0].text, ts) && ts > 0) out.ts = ts;
  return out;
}

std::vector<std::string> WsRequests(std::string_view op, const std::vector<WsArg>& args, std::string_view id,
                                    size_t maxBytes) {
  std::string head = "{";
  if (!id.empty()) {
    head += "\"id\":";
    platform::json::AppendQuoted(head, id);
    head += ",";
  }
  head += "\"op\":";
  platform::json::AppendQuoted(head, op);
  head += ",\"args\":[";
  const std::string_view tail = "]}";

  std::vector<std::string> out;
  std::string current;
  for (const WsArg& arg : args) {
    std::string one;
    AppendArg(one, arg);
    if (head.size() + one.size() + tail.size() >= maxBytes) continue;  // never fits
    // The 1 is the comma. With a 26-byte head and 43-byte arguments, one argument makes 71 bytes
    // and two make 115, so a maxBytes of 115 splits them and 116 keeps them together.
    if (!current.empty() && current.size() + 1 + one.size() + tail.size() >= maxBytes) {
      out.push_back(current + std::string(tail));
      current.clear();
    }
    if (current.empty()) current = head;
    else current += ",";
    current += one;
  }
  if (!current.empty()) out.push_back(current + std::string(tail));
  return out;
}

std::string BusinessUrl(const std::string& publicUrl) {
  // The query is set aside first, so that a slash inside it is not taken for the last one of the
  // path.
  size_t queryAt = publicUrl.find('?');
  std::string base = publicUrl.substr(0, queryAt);
  std::string query = queryAt == std::string::npos ? "" : publicUrl.substr(queryAt);
  size_t scheme = base.find("://");
  // Starts after "://" so that the scheme's own slashes do not count as a path.
  size_t pathAt = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathAt == std::string::npos) return publicUrl;
  size_t last = base.rfind('/');
  if (last < pathAt || base.compare(last + 1, std::string::npos, "public") != 0) return publicUrl;
  return base.substr(0, last + 1) + "business" + query;
}

}  // namespace okex

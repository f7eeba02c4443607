// One message of the exchange's business WebSocket endpoint: any input
// decodes without a crash into one kind, and what a push keeps agrees with
// the input read apart.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "okex/ws_message.h"
#include "platform/json.h"

using fuzzsupport::Shown;
using okex::WsMessage;
using platform::json::Document;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WsMessage m = okex::DecodeWsMessage(text);
  auto [doc, err] = Document::ParseWhole(text);
  switch (m.kind) {
    case WsMessage::Kind::Pong: FUZZ_CHECK(text == "pong", Shown(text)); break;
    case WsMessage::Kind::Bad: FUZZ_CHECK(!m.reason.empty(), Shown(text)); break;
    case WsMessage::Kind::Event:
      FUZZ_CHECK(!err && doc->Root()["event"].IsString(), Shown(text));
      FUZZ_CHECK(m.event == doc->Root()["event"].RawText(), Shown(text));
      break;
    case WsMessage::Kind::Push: {
      FUZZ_CHECK(!err, Shown(text));
      auto rows = doc->Root()["data"].Items();
      FUZZ_CHECK(rows.size() == m.rows.size(), Shown(text));
      FUZZ_CHECK(m.arg.channel.rfind("candle", 0) == 0 && !m.arg.instId.empty(), Shown(text));
      for (size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(rows[i].Items().size() == m.rows[i].size(), Shown(text));
        // A row is stored as its JSON text: that text reads back as a list.
        auto [back, backErr] = Document::ParseWhole(okex::RowJson(m.rows[i]));
        FUZZ_CHECK(!backErr && back->Root().IsArray(), Shown(okex::RowJson(m.rows[i])));
        // A row read by its positions: a time only when positive, and
        // nothing read of a row without its confirm flag.
        okex::PushedRow read = okex::ReadPushedRow(m.rows[i]);
        FUZZ_CHECK(read.ts >= 0, Shown(text));
        if (read.confirm == okex::PushedRow::Confirm::Missing)
          FUZZ_CHECK(read.ts == 0 && !read.prices, Shown(text));
      }
      break;
    }
  }
  // Only an event has a kind of event, and a refusal names a channel only
  // of an error.
  if (m.kind != WsMessage::Kind::Event) FUZZ_CHECK(okex::EventKind(m) == okex::WsEventKind::Other, Shown(text));
  if (okex::EventKind(m) == okex::WsEventKind::Error) {
    if (auto refused = okex::RefusedArg(m); refused && !m.hasArg)
      FUZZ_CHECK(m.msg.find(refused->channel) != std::string::npos, Shown(text));
  }
  // A subscribe request for what the push named stays one valid JSON object.
  if (m.kind == WsMessage::Kind::Push || m.hasArg) {
    for (const std::string& req : okex::WsRequests("subscribe", {m.arg}, m.id)) {
      auto [r, rErr] = Document::ParseWhole(req);
      FUZZ_CHECK(!rErr && r->Root().IsObject() && req.size() < okex::kWsRequestBytes, Shown(req));
    }
  }
  return 0;
}

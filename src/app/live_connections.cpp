/*
 * Keeps a live websocket connection going and brings in a second one when an upgrade notice asks
 * for it. Round starts attempts, makes the switch and sends pings, while the transport's handlers
 * lead to OnOpen, OnMessage and OnClosed, which change the same state. Ids count up from 1, so 0
 * in primary_ or replacement_ means none; an id stands there from the start of the attempt, before
 * the connection opens. A lost primary goes through Retry, which sets the time Round waits for.
 */
#include "app/live_connections.h"

#include <algorithm>

#include "app/live_printable.h"
#include "core/metrics.h"
#include "platform/text.h"

namespace app {

using platform::Println;
using std::chrono::milliseconds;

LiveConnections::LiveConnections(const LiveOptions& options, LiveTransport& transport, Hooks hooks)
    : options_(options),
      transport_(transport),
      hooks_(std::move(hooks)),
      backoff_(options_.timing.backoffFirst),
      jitter_(std::random_device{}()) {}

void LiveConnections::Start(TimePoint now) { nextAttempt_ = now; }

void LiveConnections::Round(TimePoint now) {
  if (primary_ == 0 && now >= nextAttempt_) primary_ = Connect();
  if (wantReplacement_ && replacement_ == 0 && primary_ != 0 && now >= nextAttempt_) {
    replacement_ = Connect();
    // When the attempt limit made Connect return 0, the wish stays and a later round tries again.
    wantReplacement_ = replacement_ == 0;
  }
  SwitchWhenReady(now);
  // The back-off is reset only after the primary has stayed open for goodAfter. One that opens and
  // drops at once therefore keeps lengthening the waits.
  if (auto it = conns_.find(primary_); it != conns_.end() && it->second.open &&
                                       now - it->second.openedAt >= options_.timing.goodAfter)
    backoff_ = options_.timing.backoffFirst;
  KeepAlive(now);
}

// The replacement takes over once it has its answers, or at the limit.
void LiveConnections::SwitchWhenReady(TimePoint now) {
  if (replacement_ == 0) return;
  Conn& next = conns_.at(replacement_);
  // switchBy_ is set when the replacement opens, so it means nothing before that and open has to
  // be tested first.
  if (!next.open || (!hooks_.answered(replacement_) && now < switchBy_)) return;
  uint64_t old = primary_;
  primary_ = replacement_;
  replacement_ = 0;
  // The ids are swapped before the old connection is closed. Its OnClosed then matches neither id
  // and starts no retry.
  if (auto it = conns_.find(old); it != conns_.end()) it->second.ws->Close();
}

LiveConnections::TimePoint LiveConnections::NextTimer(TimePoint bound) const {
  TimePoint next = bound;
  if (primary_ == 0 || wantReplacement_) next = std::min(next, nextAttempt_);
  if (replacement_ != 0) next = std::min(next, switchBy_);
  for (const auto& [id, conn] : conns_) {
    if (!conn.open) continue;
    // The same two deadlines that KeepAlive tests: if pingAfter were 20 s, a connection last heard
    // at 100 s would wake the loop at 120 s to be pinged.
    next = std::min(next, conn.pingSent ? conn.pingAt + options_.timing.pongWithin
                                        : conn.lastMessage + options_.timing.pingAfter);
  }
  return next;
}

uint64_t LiveConnections::OpenPrimary() const {
  auto it = conns_.find(primary_);
  return it != conns_.end() && it->second.open ? primary_ : 0;
}

std::vector<uint64_t> LiveConnections::Serving() const {
  std::vector<uint64_t> out;
  for (const auto& [id, conn] : conns_)
    if (conn.open && (id == primary_ || id == replacement_)) out.push_back(id);
  return out;
}

void LiveConnections::UpgradeNotice(uint64_t id) {
  // A notice on a connection other than the primary, or a repeated one, changes nothing. The
  // connecting itself is left to Round.
  if (id != primary_ || replacement_ != 0 || wantReplacement_) return;
  Println("live upgrade notice: switching connection");
  wantReplacement_ = true;
}

bool LiveConnections::Request(uint64_t id, std::vector<std::string> messages, TimePoint now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  // ops holds one send time per message, oldest first, which makes the budget a sliding hour. With
  // a budget of 480 and 475 still counted, a change of 6 messages is refused whole and one of 5
  // goes out.
  Conn& conn = it->second;
  while (!conn.ops.empty() && now - conn.ops.front() >= std::chrono::hours(1)) conn.ops.pop_front();
  // Over the hour's budget the whole change waits for a later round.
  if (conn.ops.size() + messages.size() > options_.timing.opsPerHour) return false;
  for (std::string& text : messages) {
    conn.ws->Send(std::move(text));
    conn.ops.push_back(now);
  }
  return true;
}

void LiveConnections::Shutdown() {
  // Set before the closing starts, so that OnClosed does not schedule a new attempt.
  stopping_ = true;
  for (auto& [id, conn] : conns_) conn.ws->Close();
  auto deadline = options_.clock->now() + options_.ws.closeTimeout + milliseconds(500);
  while (!conns_.empty() && options_.clock->now() < deadline) transport_.RunFor(milliseconds(50));
  for (auto& [id, conn] : conns_) conn.ws->Abort();
  // Connections that ended during the wait had this hook called by OnClosed; these are the ones
  // still left at the deadline.
  for (auto& [id, conn] : conns_) hooks_.closed(id);
  conns_.clear();
  primary_ = replacement_ = 0;
  core::TheMetrics().liveConnected.Set(0);
}

uint64_t LiveConnections::Connect() {
  auto now = options_.clock->now();  // handlers may have run since the round began
  while (!attempts_.empty() && now - attempts_.front() >= std::chrono::seconds(1)) attempts_.pop_front();
  // With a limit of 3 and attempts at 0.0, 0.2 and 0.5 s, a call at 0.7 s moves nextAttempt_ to
  // 1.0 s, when the oldest leaves the window.
  if (attempts_.size() >= options_.timing.attemptsPerSecond) {
    nextAttempt_ = attempts_.front() + std::chrono::seconds(1);
    return 0;
  }
  attempts_.push_back(now);
  // Counts attempts, not successes: the first one is left out, replacements are included.
  if (everConnected_) core::TheMetrics().liveReconnects.Add();
  everConnected_ = true;
  uint64_t id = nextId_++;
  platform::WsHandlers handlers;
  // The handlers carry the id and not a Conn, so a call that comes after the entry is erased finds
  // nothing and returns.
  handlers.opened = [this, id] { OnOpen(id); };
  handlers.message = [this, id](std::string_view text) { OnMessage(id, text); };
  handlers.closed = [this, id](platform::Error reason) { OnClosed(id, reason); };
  Conn conn;
  conn.ws = transport_.Open(options_.ws, std::move(handlers));
  conns_.emplace(id, std::move(conn));
  return id;
}

void LiveConnections::OnOpen(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& conn = it->second;
  auto now = options_.clock->now();
  conn.open = true;
  // Opening counts as a message, so the quiet time before the first ping starts here.
  conn.openedAt = conn.lastMessage = now;
  size_t channels = hooks_.opened(id, now);
  if (id == replacement_) switchBy_ = now + options_.timing.switchWithin;
  if (id == primary_) core::TheMetrics().liveConnected.Set(1);
  Println("live connected: channels:", channels);
}

void LiveConnections::OnMessage(uint64_t id, std::string_view text) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  auto arrival = options_.clock->now();
  it->second.lastMessage = arrival;
  // Whatever arrives proves the connection alive, not just the answer to the ping.
  it->second.pingSent = false;
  hooks_.message(id, text, arrival);
}

void LiveConnections::OnClosed(uint64_t id, const platform::Error& reason) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // When this side cut the connection, its own reason says more than the transport's and goes
  // first.
  std::string why = !it->second.dropReason.empty() ? it->second.dropReason
                    : reason                      ? reason.message()
                                                  : std::string("closed");
  const bool opened = it->second.open;
  // This runs inside a handler of that same connection, so the object has to outlive the call.
  // Bury lets it go later.
  graveyard_.push_back(std::move(it->second.ws));
  conns_.erase(it);
  hooks_.closed(id);
  if (stopping_) return;
  if (id == replacement_) {
    replacement_ = 0;  // the old connection goes on
    return;
  }
  if (id != primary_) return;  // an old one, closed after the switch
  if (replacement_ != 0) {
    // Closed before the switch: the replacement takes over as it is.
    primary_ = replacement_;
    replacement_ = 0;
    // The replacement may still be connecting; the gauge then stays 0 until its OnOpen.
    core::TheMetrics().liveConnected.Set(OpenPrimary() != 0 ? 1 : 0);
    return;
  }
  Retry(opened, why);
}

void LiveConnections::Retry(bool opened, const std::string& why) {
  primary_ = 0;
  // The next primary is a new connection anyway, so a pending upgrade is met by it.
  wantReplacement_ = false;
  core::TheMetrics().liveConnected.Set(0);
  // Half the back-off or more, so that collectors dropped together come
  // back apart.
  auto half = backoff_ / 2;
  // With backoff_ at 4000 ms, half is 2000, the spread adds 0 to 2000, and the wait falls between
  // 2000 and 4000 ms. The next back-off is 8000 ms or backoffMost, whichever is less.
  std::uniform_int_distribution<int64_t> spread(0, std::max<int64_t>(0, (backoff_ - half).count()));
  milliseconds wait = half + milliseconds(spread(jitter_));
  backoff_ = std::min(backoff_ * 2, options_.timing.backoffMost);
  // A later time already set by the attempt limit is kept.
  nextAttempt_ = std::max(nextAttempt_, options_.clock->now() + wait);
  Println(opened ? "live dropped:" : "live connect failed:", PrintableUrl(options_.ws.url) + ":", Printable(why),
          "retry in:", platform::Dur{wait});
}

void LiveConnections::KeepAlive(TimePoint now) {
  std::vector<std::shared_ptr<platform::WsConnection>> silent;
  for (auto& [id, conn] : conns_) {
    if (!conn.open) continue;
    if (!conn.pingSent && now - conn.lastMessage >= options_.timing.pingAfter) {
      conn.ws->Send("ping");
      conn.pingSent = true;
      conn.pingAt = now;
    } else if (conn.pingSent && now - conn.pingAt >= options_.timing.pongWithin) {
      conn.dropReason = "no pong within " + platform::FormatDuration(options_.timing.pongWithin);
      // The copied pointer keeps the connection alive while Abort may lead to OnClosed, which
      // erases its entry from conns_.
      silent.push_back(conn.ws);
    }
  }
  // Outside the loop: a transport may end a connection at once.
  for (auto& ws : silent) ws->Abort();
}

}  // namespace app

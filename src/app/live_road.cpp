// The live road on its one thread: connection, subscriptions, keep-alive,
// back-off, the closed candles it stores and the gaps it fills. One file:
// every handler reads and changes the same per-connection and per-pair
// state, and the rules for it read best side by side.
#include "app/live_road.h"

#include <algorithm>
#include <cmath>

#include "core/bar_period.h"
#include "core/candle_audit.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/rest_queue.h"
#include "platform/clock.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace app {

using okex::WsArg;
using okex::WsMessage;
using platform::Println;
using std::chrono::milliseconds;

namespace {

// The scan loops read five members and serve all but the last.
constexpr int64_t kMembersRead = 5;
// PushJobs cuts a gap into jobs of at most this many bars: 250 missing bars become jobs of 100,
// 100 and 50.
constexpr int64_t kBarsPerJob = 100;
// Closed candles wait this long at most for others to share their store,
// and no more than this many share one.
constexpr auto kClosedWithin = std::chrono::milliseconds(2);
constexpr size_t kClosedMost = 500;
// Outside text in a line (escaped there) is cut to a size a line can carry.
constexpr size_t kShownBytes = 200;

std::string Shown(std::string_view text) {
  if (text.size() <= kShownBytes) return std::string(text);
  return std::string(text.substr(0, kShownBytes)) + "...";
}

// The endpoint as a line may show it: anything before an "@" (a user and
// password) masked.
std::string UrlShown(const std::string& url) { return Shown(core::AddressShown(url)); }

// The channel and instrument an error message of the exchange names, as
// in "...channel:candle1D,instId:BTC-USDT1 doesn't exist...".
std::optional<WsArg> NamedArg(const std::string& msg) {
  // For "channel:candle1D,instId:BTC-USDT1 doesn't exist", c is 0 and i is 16, so the channel is
  // the 8 characters from 8; the instrument runs from 24 to the space at 33. Without both markers
  // in this order there is no name to act on.
  size_t c = msg.find("channel:");
  size_t i = msg.find(",instId:");
  if (c == std::string::npos || i == std::string::npos || i < c) return std::nullopt;
  WsArg arg;
  arg.channel = msg.substr(c + 8, i - (c + 8));
  size_t from = i + 8;
  size_t end = msg.find_first_of(" ,", from);
  arg.instId = msg.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return arg;
}

// Rounds up for a positive b, without the overflow that adding b - 1 first could bring: 250 by 100
// gives 3, 200 by 100 gives 2. A negative a needs no correction, since division already truncates
// towards zero.
int64_t CeilDiv(int64_t a, int64_t b) { return a / b + (a % b > 0 ? 1 : 0); }

}  // namespace

// The address in the settings wins and is used as it stands; the configured base address goes
// through BusinessUrl first. Empty means that neither is set.
std::string LiveUrl(const core::Core& core) {
  if (!core.settings().wsUrl.empty()) return core.settings().wsUrl;
  const auto& connect = core.config().ConnectConf;
  if (!connect || connect->WsPublicBaseUrl.empty()) return "";
  return okex::BusinessUrl(connect->WsPublicBaseUrl);
}

// Opens nothing yet; Run does that. store_ is built from core_, so core_ must stay declared ahead
// of it in the class.
LiveRoad::LiveRoad(std::shared_ptr<const core::Core> core, LiveOptions options,
                   std::unique_ptr<LiveTransport> transport)
    : core_(std::move(core)),
      options_(std::move(options)),
      transport_(std::move(transport)),
      store_(core_->redis(), core_->writeLogChan(), core_->posts()),
      backoff_(options_.timing.backoffFirst),
      jitter_(std::random_device{}()) {
}

LiveRoad::~LiveRoad() = default;

// Wall-clock milliseconds, to be compared with candle times. Timers and time-outs use the steady
// Clock instead, and the two must not be mixed.
int64_t LiveRoad::Now() const { return options_.unixMillis ? options_.unixMillis() : platform::UnixMillis(); }

// Compares the whole rest of the name after the six characters of "candle", so "candle15m" gives
// "15m" and is not taken for "5m". A channel whose bar is not among the options gives an empty
// string.
std::string LiveRoad::BarOf(const std::string& channel) const {
  for (const std::string& bar : options_.bars)
    if (channel.size() == 6 + bar.size() && channel.compare(6, std::string::npos, bar) == 0 &&
        channel.rfind("candle", 0) == 0)
      return bar;
  return "";
}

// Every member paired with every bar, less what the exchange refused. OnOpen and Deltas both work
// from this set, so a refused channel is not asked for again while it stays in refused_.
std::set<WsArg> LiveRoad::Wanted() const {
  std::set<WsArg> out;
  for (const std::string& member : members_)
    for (const std::string& bar : options_.bars) {
      WsArg arg{"candle" + bar, member};
      if (!refused_.contains(arg)) out.insert(std::move(arg));
    }
  return out;
}

void LiveRoad::ReadSet() {
  auto [list, err] = core_->ReadScoreList(kMembersRead);
  if (err) return;  // the set stays as it was; the scan loops print the failure
  if (!list.empty()) list.pop_back();
  // The comparison minds the order too. Any difference clears the refusals below, which gives
  // refused channels another try with the new list.
  if (list == members_) return;
  members_ = std::move(list);
  refused_.clear();
}

void LiveRoad::Run(std::stop_token stop) {
  std::stop_callback wake(stop, [this] { transport_->Wake(); });
  auto now = Clock::now();
  nextAttempt_ = now;
  nextSetRead_ = now;
  std::vector<std::shared_ptr<okex::WsConnection>> ended;
  while (!stop.stop_requested()) {
    now = Clock::now();
    if (now >= nextSetRead_) {
      ReadSet();
      nextSetRead_ = now + options_.timing.setEvery;
      for (auto& [id, conn] : conns_)
        if (conn.open && (id == primary_ || id == replacement_)) Deltas(conn, now);
    }
    if (primary_ == 0 && now >= nextAttempt_) primary_ = Connect(now);
    if (wantReplacement_ && replacement_ == 0 && primary_ != 0 && now >= nextAttempt_) {
      replacement_ = Connect(now);
      wantReplacement_ = replacement_ == 0;
    }
    // The replacement takes over once it has its answers, or at the limit.
    if (replacement_ != 0) {
      Conn& next = conns_.at(replacement_);
      if (next.open && (next.waiting.empty() || now >= switchBy_)) {
        uint64_t old = primary_;
        primary_ = replacement_;
        replacement_ = 0;
        if (auto it = conns_.find(old); it != conns_.end()) it->second.ws->Close();
      }
    }
    if (auto it = conns_.find(primary_); it != conns_.end() && it->second.open &&
                                         now - it->second.openedAt >= options_.timing.goodAfter)
      backoff_ = options_.timing.backoffFirst;
    KeepAlive(now);

    // Sleeps in the transport until the next timer, a message or a stop.
    auto next = now + milliseconds(1000);
    next = std::min(next, nextSetRead_);
    if (primary_ == 0 || wantReplacement_) next = std::min(next, nextAttempt_);
    if (replacement_ != 0) next = std::min(next, switchBy_);
    for (auto& [id, conn] : conns_) {
      if (!conn.open) continue;
      next = std::min(next, conn.pingSent ? conn.pingAt + options_.timing.pongWithin
                                          : conn.lastMessage + options_.timing.pingAfter);
    }
    if (!closed_.empty()) next = std::min(next, firstClosed_ + kClosedWithin);
    auto wait = std::chrono::duration_cast<milliseconds>(next - Clock::now());
    transport_->RunFor(std::max(wait, milliseconds(1)));
    graveyard_.clear();
    if (!closed_.empty() && (Clock::now() >= firstClosed_ + kClosedWithin || closed_.size() >= kClosedMost))
      StoreClosed();
    auto open = conns_.find(primary_);
    core::TheMetrics().liveChannels.Set(
        open != conns_.end() && open->second.open
            ? static_cast<int64_t>(open->second.asked.size() - open->second.waiting.size())
            : 0);
  }
  StoreClosed();
  Shutdown();
}

void LiveRoad::Shutdown() {
  stopping_ = true;
  for (auto& [id, conn] : conns_) conn.ws->Close();
  auto deadline = Clock::now() + options_.ws.closeTimeout + milliseconds(500);
  while (!conns_.empty() && Clock::now() < deadline) transport_->RunFor(milliseconds(50));
  for (auto& [id, conn] : conns_) conn.ws->Abort();
  conns_.clear();
  primary_ = replacement_ = 0;
  core::TheMetrics().liveConnected.Set(0);
  core::TheMetrics().liveChannels.Set(0);
}

uint64_t LiveRoad::Connect(Clock::time_point) {
  auto now = Clock::now();  // handlers may have run since the round began
  while (!attempts_.empty() && now - attempts_.front() >= std::chrono::seconds(1)) attempts_.pop_front();
  // A sliding window of one second. With a limit of 3 and attempts at 0, 200 and 400 ms, one at
  // 500 ms is put off until 1000 ms, when the oldest leaves the window.
  if (attempts_.size() >= options_.timing.attemptsPerSecond) {
    nextAttempt_ = attempts_.front() + std::chrono::seconds(1);
    return 0;
  }
  attempts_.push_back(now);
  // Counts each attempt after the first, replacements included, whether or not it opens.
  if (everConnected_) core::TheMetrics().liveReconnects.Add();
  everConnected_ = true;
  uint64_t id = nextId_++;
  okex::WsHandlers handlers;
  // The handlers hold the id, not the Conn: each looks it up again, so a late call for a removed
  // connection does nothing.
  handlers.opened = [this, id] { OnOpen(id); };
  handlers.message = [this, id](std::string_view text) { OnMessage(id, text, Clock::now()); };
  handlers.closed = [this, id](platform::Error reason) { OnClosed(id, reason); };
  Conn conn;
  // The entry is added after Open returns, and the caller stores the id later still. A transport
  // must therefore not call the handlers from inside Open, or they would find no connection.
  conn.ws = transport_->Open(options_.ws, std::move(handlers));
  conns_.emplace(id, std::move(conn));
  return id;
}

void LiveRoad::OnOpen(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& conn = it->second;
  auto now = Clock::now();
  conn.open = true;
  // Opening counts as a message, so the first ping is due pingAfter from now.
  conn.openedAt = conn.lastMessage = now;
  std::set<WsArg> wanted = Wanted();
  std::vector<WsArg> sent = Request(conn, "subscribe", {wanted.begin(), wanted.end()}, now);
  conn.asked.insert(sent.begin(), sent.end());
  conn.waiting.insert(sent.begin(), sent.end());
  // The limit for the switch runs from the opening, not from the attempt; Run does not switch to a
  // connection that is not open.
  if (id == replacement_) switchBy_ = now + options_.timing.switchWithin;
  if (id == primary_) core::TheMetrics().liveConnected.Set(1);
  Println("live connected: channels:", conn.asked.size());
}

void LiveRoad::OnClosed(uint64_t id, const platform::Error& reason) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::string why = !it->second.dropReason.empty() ? it->second.dropReason
                    : reason                      ? reason.message()
                                                  : std::string("closed");
  const bool opened = it->second.open;
  graveyard_.push_back(std::move(it->second.ws));
  conns_.erase(it);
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
    auto next = conns_.find(primary_);
    core::TheMetrics().liveConnected.Set(next != conns_.end() && next->second.open ? 1 : 0);
    return;
  }
  primary_ = 0;
  wantReplacement_ = false;
  core::TheMetrics().liveConnected.Set(0);
  // Half the back-off or more, so that collectors dropped together come
  // back apart.
  auto half = backoff_ / 2;
  std::uniform_int_distribution<int64_t> spread(0, std::max<int64_t>(0, (backoff_ - half).count()));
  milliseconds wait = half + milliseconds(spread(jitter_));
  backoff_ = std::min(backoff_ * 2, options_.timing.backoffMost);
  nextAttempt_ = std::max(nextAttempt_, Clock::now() + wait);
  Println(opened ? "live dropped:" : "live connect failed:", UrlShown(options_.ws.url) + ":", Shown(why),
          "retry in:", platform::Dur{wait});
}

void LiveRoad::OnMessage(uint64_t id, std::string_view text, Clock::time_point arrival) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& conn = it->second;
  // Any message, even a bad one, shows that the connection is alive and settles an open ping; the
  // answer need not be a pong.
  conn.lastMessage = arrival;
  conn.pingSent = false;
  core::Metrics& metrics = core::TheMetrics();
  WsMessage m = okex::DecodeWsMessage(text);
  switch (m.kind) {
    case WsMessage::Kind::Pong: metrics.liveMessagesPong.Add(); break;
    case WsMessage::Kind::Event:
      metrics.liveMessagesEvent.Add();
      OnEvent(id, conn, m);
      break;
    case WsMessage::Kind::Push: OnPush(conn, m, arrival); break;
    case WsMessage::Kind::Bad:
      metrics.liveMessagesBad.Add();
      Println("live bad message:", m.reason);
      break;
  }
}

void LiveRoad::OnEvent(uint64_t id, Conn& conn, const WsMessage& m) {
  if (m.event == "subscribe" && m.hasArg) {
    // A confirmation also comes on a replacement connection. The covered mark of the pair keeps a
    // span already queued from being queued again.
    if (conn.waiting.erase(m.arg) > 0 || conn.asked.contains(m.arg)) FillAfterSubscribe(m.arg);
    return;
  }
  if (m.event == "error") {
    Println("live error: code:", Shown(m.code), "msg:", Shown(m.msg));
    std::optional<WsArg> named;
    if (m.hasArg) named = m.arg;
    else if (m.code == "60018") named = NamedArg(m.msg);
    // An error about a channel this connection did not ask for is printed and changes nothing. A
    // refusal also leaves waiting, so it counts as an answer and does not hold up the switch.
    if (named && conn.asked.contains(*named)) {
      refused_.insert(*named);
      conn.asked.erase(*named);
      conn.waiting.erase(*named);
    }
    return;
  }
  // Other connections' notices are ignored, and so are repeated ones while a switch is planned or
  // under way.
  if (m.event == "notice" && m.code == "64008" && id == primary_ && replacement_ == 0 && !wantReplacement_) {
    Println("live upgrade notice: switching connection");
    wantReplacement_ = true;
  }
}

void LiveRoad::OnPush(Conn& conn, const WsMessage& m, Clock::time_point arrival) {
  core::Metrics& metrics = core::TheMetrics();
  std::string bar = BarOf(m.arg.channel);
  if (!conn.asked.contains(m.arg)) {
    // A channel of ours just unsubscribed may still push once or twice.
    if (bar.empty() || std::find(members_.begin(), members_.end(), m.arg.instId) == members_.end()) {
      metrics.liveMessagesBad.Add();
      Println("live bad message: unknown channel", Shown(m.arg.channel), Shown(m.arg.instId));
    }
    return;
  }
  metrics.liveMessagesPush.Add();
  const int64_t period = core::PeriodToMinutes(bar) * 60000;
  Pair& pair = pairs_[m.arg];
  for (const okex::CandleRow& row : m.rows) {
    if (row.size() < 9 || row[8].kind != okex::RowValue::Kind::String ||
        (row[8].text != "0" && row[8].text != "1")) {
      Println("live bad row:", Shown(m.arg.channel), Shown(m.arg.instId), "no confirm flag");
      continue;
    }
    if (row[8].text == "0") continue;  // still forming: the scan loops store it
    int64_t ts = 0;
    bool prices = true;
    for (size_t i = 1; i <= 4; ++i) {
      double v = 0;
      prices = prices && row[i].kind == okex::RowValue::Kind::String &&
               platform::ParseFloat64(row[i].text, v) == platform::FloatParse::Ok && std::isfinite(v);
    }
    if (row[0].kind != okex::RowValue::Kind::String || !platform::ParseInt64(row[0].text, ts) || ts <= 0 ||
        !prices) {
      Println("live bad row:", Shown(m.arg.channel), Shown(m.arg.instId), "time or prices not numbers");
      continue;
    }
    const int64_t newestKnown = std::max(pair.stored, pair.queued);
    if (ts == newestKnown) continue;  // both connections push it across a switch
    if (ts < newestKnown) {
      // Older than the newest known: stored only when Redis lacks it final
      // (its key gone, or a forming row), and only once.
      bool waiting = std::any_of(closed_.begin(), closed_.end(),
                                 [&](const Closed& c) { return c.ts == ts && c.arg == m.arg; });
      if (waiting || !Lacking(m.arg, bar, ts)) continue;
    } else if (period > 0 && ts - period > std::max(newestKnown, pair.covered)) {
      // More than one bar after the newest known: the bars in between were
      // missed while the connection was down.
      if (std::optional<int64_t> newest = NewestStored(m.arg)) {
        int64_t from = std::max({*newest, newestKnown, pair.covered});
        int64_t horizon = Now() - core::KeyLifetime(core::PeriodToMinutes(bar)).count() * 1000;
        if (ts - period > from) PushJobs(m.arg, bar, std::max(from, horizon), ts, true);
      }
    }
    if (closed_.empty()) {
      // The loop's wait ends now and takes in what arrives with this one.
      firstClosed_ = arrival;
      transport_->Wake();
    }
    closedRows_.push_back({m.arg.instId, bar, okex::CandleOf(row)});
    closed_.push_back({m.arg, bar, ts, arrival});
    pair.queued = std::max(pair.queued, ts);
  }
}

void LiveRoad::StoreClosed() {
  if (closed_.empty()) return;
  core::StoreState state;
  store_.SaveCandles(closedRows_, core::kFromWs, &state);
  auto now = Clock::now();
  for (const Closed& c : closed_) {
    core::TheMetrics().liveStoreSeconds.Observe(now - c.arrival);
    auto it = pairs_.find(c.arg);
    if (it == pairs_.end()) continue;
    // A failed store leaves the pair at what Redis has: the next closed
    // candle then finds the gap and fills it.
    if (!state.redisFailed) {
      it->second.stored = std::max(it->second.stored, c.ts);
      if (options_.record) options_.record->Stored(c.arg.instId, c.bar, c.ts);
    }
    it->second.queued = 0;
  }
  closedRows_.clear();
  closed_.clear();
}

std::vector<WsArg> LiveRoad::Request(Conn& conn, const char* op, const std::vector<WsArg>& args,
                                     Clock::time_point now) {
  // Returns what was sent, which is all of args or nothing. Callers record just that as asked, so
  // their state matches what the exchange was told.
  if (args.empty()) return {};
  while (!conn.ops.empty() && now - conn.ops.front() >= std::chrono::hours(1)) conn.ops.pop_front();
  std::vector<std::string> messages = okex::WsRequests(op, args);
  // Over the hour's budget the whole change waits for a later round.
  if (conn.ops.size() + messages.size() > options_.timing.opsPerHour) return {};
  for (std::string& text : messages) {
    conn.ws->Send(std::move(text));
    conn.ops.push_back(now);
  }
  return args;
}

void LiveRoad::Deltas(Conn& conn, Clock::time_point now) {
  // Works from the difference between wanted and asked, so a change the budget held back turns up
  // again at the next read of the set. Unsubscribing goes first and uses the same budget.
  std::set<WsArg> wanted = Wanted();
  std::vector<WsArg> gone, added;
  for (const WsArg& arg : conn.asked)
    if (!wanted.contains(arg)) gone.push_back(arg);
  for (const WsArg& arg : wanted)
    if (!conn.asked.contains(arg)) added.push_back(arg);
  for (const WsArg& arg : Request(conn, "unsubscribe", gone, now)) {
    conn.asked.erase(arg);
    conn.waiting.erase(arg);
    // What was known of the pair is forgotten; if it returns, the newest bar is looked up in Redis
    // again.
    pairs_.erase(arg);
  }
  for (const WsArg& arg : Request(conn, "subscribe", added, now)) {
    conn.asked.insert(arg);
    conn.waiting.insert(arg);
  }
}

void LiveRoad::KeepAlive(Clock::time_point now) {
  std::vector<std::shared_ptr<okex::WsConnection>> silent;
  for (auto& [id, conn] : conns_) {
    if (!conn.open) continue;
    if (!conn.pingSent && now - conn.lastMessage >= options_.timing.pingAfter) {
      conn.ws->Send("ping");
      conn.pingSent = true;
      conn.pingAt = now;
    } else if (conn.pingSent && now - conn.pingAt >= options_.timing.pongWithin) {
      // Set before the abort below, so that OnClosed can print it as the cause.
      conn.dropReason = "no pong within " + platform::FormatDuration(options_.timing.pongWithin);
      silent.push_back(conn.ws);
    }
  }
  // Outside the loop: a transport may end a connection at once.
  for (auto& ws : silent) ws->Abort();
}

bool LiveRoad::Lacking(const WsArg& arg, const std::string& bar, int64_t ts) const {
  auto [reply, err] =
      core_->redis()->Command({"GET", "candle" + bar + "|" + arg.instId + "|ts:" + std::to_string(ts)});
  // Unread, it is stored: the store's own failure handling then applies.
  if (err || reply.type != platform::RedisReply::Type::String) return true;
  return core::StateOfRow(reply.str) == core::BarState::Forming;
}

// Nothing means that Redis could not be asked, and the callers then queue no jobs. 0 means that it
// answered without a usable score, so no bar counts as stored.
std::optional<int64_t> LiveRoad::NewestStored(const WsArg& arg) const {
  std::string bar = BarOf(arg.channel);
  auto [reply, err] = core_->redis()->Command(
      {"ZREVRANGE", "candle" + bar + "|" + arg.instId + "|sortedSet", "0", "0", "WITHSCORES"});
  if (err) {
    Println("live gap fill err:", err);
    return std::nullopt;
  }
  if (reply.type != platform::RedisReply::Type::Array || reply.elements.size() < 2) return 0;
  double score = 0;
  if (platform::ParseFloat64(reply.elements[1].str, score) != platform::FloatParse::Ok || !std::isfinite(score))
    return 0;
  return static_cast<int64_t>(score);
}

void LiveRoad::FillAfterSubscribe(const WsArg& arg) {
  std::string bar = BarOf(arg.channel);
  const int64_t period = core::PeriodToMinutes(bar) * 60000;
  if (period <= 0) return;
  std::optional<int64_t> newest = NewestStored(arg);
  if (!newest) return;
  Pair& pair = pairs_[arg];
  const int64_t now = Now();
  const int64_t horizon = now - core::KeyLifetime(core::PeriodToMinutes(bar)).count() * 1000;
  int64_t known = std::max(*newest, pair.stored);
  // The lower bound is exclusive. It skips bars already stored or queued, and those older than the
  // key lifetime.
  int64_t before = std::max({known, pair.covered, horizon});
  int64_t after;
  bool aligned;
  // With 15m bars, 10:00 known and 10:50 now, three whole periods have passed, so after is 10:45,
  // the bar now forming. Between the two lie 10:15 and 10:30.
  if (known > 0 && known + period <= now) {
    // Up to the bar forming now, which the push brings once it closes.
    after = known + (now - known) / period * period;
    aligned = true;
  } else {
    // Every bar that has closed by now.
    after = now - period + 1;
    // With nothing known and 10:50 now, after is 1 ms past 10:35, so 10:30 is the last 15m bar
    // below it. If the newest known bar is itself still forming, after does not pass before and
    // nothing is queued.
    aligned = before == known && known > 0;
  }
  if (after > before) PushJobs(arg, bar, before, after, aligned);
  // after is exclusive, hence the 1 taken off. The mark moves even when there was nothing to
  // queue.
  pair.covered = std::max(pair.covered, after - 1);
}

void LiveRoad::PushJobs(const WsArg& arg, const std::string& bar, int64_t before, int64_t after, bool aligned) {
  const int64_t period = core::PeriodToMinutes(bar) * 60000;
  if (period <= 0 || after <= before) return;
  // Both bounds are exclusive. When they fall on bar starts, 10:00 to 10:45 is three periods but
  // holds two bars, so one comes off; otherwise the rounded-up count is an upper limit.
  int64_t bars = CeilDiv(after - before, period) - (aligned ? 1 : 0);
  Pair& pair = pairs_[arg];
  pair.covered = std::max(pair.covered, after - 1);
  if (bars <= 0) return;
  size_t jobs = 0;
  for (int64_t done = 0; done < bars; done += kBarsPerJob) {
    core::RestQueue job;
    job.InstId = arg.instId;
    job.Bar = bar;
    job.Before = before + done * period;
    bool last = done + kBarsPerJob >= bars;
    // Each job but the last ends 1 ms past its hundredth bar, which includes that bar, and the
    // next begins at it, which excludes it. For 250 aligned bars of period P after 0, the spans
    // are 0 to 100P+1, 100P to 200P+1 and 200P to 251P.
    job.After = last ? after : before + (done + kBarsPerJob) * period + 1;
    job.Limit = std::to_string(std::min(kBarsPerJob, bars - done));
    job.WithWs = true;
    platform::Error err = core_->redis()->LPush("restQueue", core::RestQueueJson(job));
    if (err) {
      Println("live gap fill err:", err);
      // Jobs pushed before the failure stay in the queue and are counted below.
      break;
    }
    ++jobs;
  }
  core::TheMetrics().liveGapJobs.Add(jobs);
  if (jobs > 0)
    Println("live gap filled:", Shown(arg.instId), bar, "span: " + std::to_string(before) + ".." + std::to_string(after),
            "jobs:", jobs);
}

}  // namespace app

/*
 * Records each HTTP request a loopback server hands over and answers it by the current mode, while
 * a TcpRelay in front of that server resets or swallows connections for the modes no HTTP answer
 * can express. Clients are given the relay's port, so a request passes the relay and then Handle,
 * which stores it with its status under mu_ and wakes waiting tests before the answer leaves. The
 * query methods read that stored list back, splitting batches into single records where needed.
 * SetMode changes the shared mode first and the relay after it.
 */
#include "support/fake_collector.h"

#include <httplib.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "support/tcp_relay.h"

namespace testsupport {
namespace {

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Media type without parameters: "Application/JSON; charset=utf-8" -> "application/json".
std::string MediaType(const std::string& contentType) {
  std::string t = contentType.substr(0, contentType.find(';'));
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  t.erase(t.begin(), std::find_if(t.begin(), t.end(), notSpace));
  t.erase(std::find_if(t.rbegin(), t.rend(), notSpace).base(), t.end());
  return Lower(t);
}

// Fluent Bit takes one record (an object) or a batch (array of objects).
bool IsRecordJson(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  // Text after the first JSON value is a parse error too, so two objects on separate lines are
  // refused. An empty array is refused below, as it carries no record.
  if (doc.HasParseError()) return false;
  if (doc.IsObject()) return true;
  if (!doc.IsArray() || doc.Empty()) return false;
  return std::all_of(doc.Begin(), doc.End(), [](const auto& v) { return v.IsObject(); });
}

// The records of a body already found to be a record or a batch: the text
// of the object, or of each object in the array.
std::vector<std::string> RecordsOf(const std::string& body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  if (body[first] == '{') return {body.substr(first, body.find_last_not_of(" \t\r\n") - first + 1)};
  // Cuts by depth instead of parsing, so the text stays exactly as sent. In [{"a":1},{"b":2}] the
  // brace at index 1 opens depth 1 and the one at 7 brings it back to 0, giving substr(1, 7).
  // Brackets inside strings are skipped.
  std::vector<std::string> out;
  int depth = 0;
  bool inString = false;
  size_t start = 0;
  for (size_t i = first + 1; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 0) start = i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // the batch's own ']'
      if (--depth == 0) out.push_back(body.substr(start, i - start + 1));
    }
  }
  return out;
}

}  // namespace

FakeCollector::FakeCollector() {
  // The server has to be up first, because the relay is built around its port.
  Serve(std::make_unique<httplib::Server>(),
        [this](const httplib::Request& r, httplib::Response& res) { Handle(r, res); },
        "fake collector");
  relay_ = std::make_unique<TcpRelay>(ServerPort());
}

FakeCollector::~FakeCollector() {
  relay_.reset();
  Stop();
}

void FakeCollector::Handle(const httplib::Request& r, httplib::Response& res) {
  CollectorPost post;
  post.method = r.method;
  post.path = r.target;  // as on the wire, not decoded
  post.contentType = r.get_header_value("Content-Type");
  post.body = r.body;
  for (const auto& [k, v] : r.headers) post.headers.emplace(Lower(k), v);
  post.at = std::chrono::steady_clock::now();

  std::unique_lock<std::mutex> lk(mu_);
  // A request relayed just before the hole opened is served as in Normal.
  const Mode mode = mode_;
  const auto delay = slowDelay_;
  // Remembered so the wait below ends on the next SetMode, even one that sets NeverAnswer again;
  // comparing modes would miss that.
  const unsigned generation = modeGeneration_;
  if (mode == Mode::NeverAnswer) {
    post.status = 0;
  } else if (mode == Mode::ErrorStatus) {
    post.status = errorStatus_;
  } else if (post.method != "POST") {
    post.status = 405;
  } else if (MediaType(post.contentType) != "application/json" || !IsRecordJson(post.body)) {
    post.status = 400;
  } else {
    post.status = 201;
  }
  // Read before post is moved from. The stored status is the one that will be sent, except under
  // NeverAnswer, where it stays 0 although 503 is set on release.
  const int status = post.status;
  posts_.push_back(std::move(post));
  peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
  cv_.notify_all();

  if (mode == Mode::NeverAnswer) {
    WaitUnlessStopped(lk, [&] { return modeGeneration_ != generation; });
    res.status = 503;
  } else {
    if (mode == Mode::Slow) WaitUnlessStopped(lk, delay, [] { return false; });
    res.status = status;
  }
  --inFlight_;
  cv_.notify_all();
}

std::string FakeCollector::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

int FakeCollector::Port() const { return relay_->Port(); }

void FakeCollector::SetMode(Mode m, std::chrono::milliseconds slowDelay, int errorStatus) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    mode_ = m;
    slowDelay_ = slowDelay;
    errorStatus_ = errorStatus;
    ++modeGeneration_;
  }
  cv_.notify_all();
  // Both switches are set on each call, so going from BlackHole to Down ends the swallowing as
  // well as starting the resets.
  relay_->SetSwallow(m == Mode::BlackHole);
  relay_->SetRefuse(m == Mode::Down);
}

std::vector<CollectorPost> FakeCollector::Posts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return posts_;
}

bool FakeCollector::WaitForPosts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return posts_.size() >= count; });
}

bool FakeCollector::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    // The status is stored before the answer leaves, so in Slow mode this can be satisfied while
    // the client is still waiting.
    return static_cast<size_t>(std::count_if(posts_.begin(), posts_.end(),
                                             [](const auto& p) { return p.status == 201; })) >=
           count;
  });
}

std::vector<std::string> FakeCollector::DistinctRecords() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : posts_) {
    if (p.status != 201) continue;
    for (auto& record : RecordsOf(p.body)) {
      // The set decides and the vector keeps the order. insert copies the text, so record is still
      // whole when it is moved.
      if (seen.insert(record).second) out.push_back(std::move(record));
    }
  }
  return out;
}

std::string FakeCollector::RecordId(const std::string& record) {
  rapidjson::Document doc;
  doc.Parse(record.data(), record.size());
  if (doc.HasParseError() || !doc.IsObject()) return "";
  // HasMember rather than FindMember: clang in C++20 reads RapidJSON's
  // member iterator comparisons as ambiguous.
  if (!doc.HasMember("_id") || !doc["_id"].IsString()) return "";
  const rapidjson::Value& id = doc["_id"];
  return std::string(id.GetString(), id.GetStringLength());
}

std::map<std::string, size_t> FakeCollector::AcceptedById(const std::string& containing) const {
  std::vector<std::string> records;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : posts_) {
      if (p.status != 201) continue;
      for (auto& record : RecordsOf(p.body))
        if (record.find(containing) != std::string::npos) records.push_back(std::move(record));
    }
  }
  // Parsed outside the lock: the server's workers wait on it.
  std::map<std::string, size_t> counts;
  for (const auto& record : records) {
    std::string id = RecordId(record);
    ++counts[id.empty() ? record : id];
  }
  return counts;
}

CollectorStats FakeCollector::Stats() const {
  CollectorStats s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s.received = posts_.size();
    s.inFlight = inFlight_;
    s.peakInFlight = peakInFlight_;
  }
  // Read after mu_ is released, so the relay's counts and the ones above are not one snapshot.
  s.held = relay_->Held();
  s.swallowed = relay_->Swallowed();
  return s;
}

bool FakeCollector::WaitForHeld(size_t count, std::chrono::milliseconds timeout) const {
  return relay_->WaitForHeld(count, timeout);
}

}  // namespace testsupport

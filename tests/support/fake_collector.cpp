#include "support/fake_collector.h"

#include <httplib.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/loopback_server.h"

namespace testsupport {
namespace {

std::string Lower(std::string s) {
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
  if (doc.HasParseError()) return false;
  if (doc.IsObject()) return true;
  if (!doc.IsArray() || doc.Empty()) return false;
  return std::all_of(doc.Begin(), doc.End(), [](const auto& v) { return v.IsObject(); });
}

}  // namespace

FakeCollector::FakeCollector() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& r, httplib::Response& res) {
    CollectorPost post;
    post.method = r.method;
    post.path = r.target;  // as on the wire, not decoded
    post.contentType = r.get_header_value("Content-Type");
    post.body = r.body;
    for (const auto& [k, v] : r.headers) post.headers.emplace(Lower(k), v);
    post.at = std::chrono::steady_clock::now();

    std::unique_lock<std::mutex> lk(mu_);
    const Mode mode = mode_;
    const auto delay = slowDelay_;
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
    const int status = post.status;
    posts_.push_back(std::move(post));
    cv_.notify_all();

    if (mode == Mode::NeverAnswer) {
      cv_.wait(lk, [&] { return stopping_ || modeGeneration_ != generation; });
      res.status = 503;
      return;
    }
    if (mode == Mode::Slow) cv_.wait_for(lk, delay, [&] { return stopping_; });
    res.status = status;
  };
  port_ = ServeOnLoopback(*server_, handle, thread_, "fake collector");
}

FakeCollector::~FakeCollector() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();  // the server's workers join only after held handlers return
  server_->stop();
  thread_.join();
}

std::string FakeCollector::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int FakeCollector::Port() const { return port_; }

void FakeCollector::SetMode(Mode m, std::chrono::milliseconds slowDelay, int errorStatus) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    mode_ = m;
    slowDelay_ = slowDelay;
    errorStatus_ = errorStatus;
    ++modeGeneration_;
  }
  cv_.notify_all();
}

std::vector<CollectorPost> FakeCollector::Posts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return posts_;
}

bool FakeCollector::WaitForPosts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return posts_.size() >= count; });
}

}  // namespace testsupport

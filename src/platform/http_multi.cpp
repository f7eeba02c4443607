// The multi driver: many transfers on the thread that calls Poll, with the
// connections kept in the multi handle's cache between them.
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/http.h"
#include "platform/http_transfer.h"

namespace platform {

using http_detail::Conclude;
using http_detail::Configure;
using http_detail::EasyHandle;
using http_detail::ErrorPrefix;
using http_detail::Refusal;
using http_detail::Transfer;

// State behind HttpMulti. A transfer sits in running from a successful add until Poll sees it
// finish or TakeAll empties the map; its easy handle then moves to spare for a later Start.
struct HttpMulti::Impl {
  struct Running {
    HttpRequest req;
    Transfer transfer;
    // Declared after req and transfer, so it is destroyed before them: the handle is cleaned up
    // while the header list and error buffer it points to still exist.
    EasyHandle handle;
    Done done;
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };

  // Removes every transfer from the multi handle and hands them over.
  std::vector<std::unique_ptr<Running>> TakeAll() {
    std::vector<std::unique_ptr<Running>> all;
    for (auto& [h, r] : running) {
      curl_multi_remove_handle(multi.get(), h);
      all.push_back(std::move(r));
    }
    running.clear();
    return all;
  }

  // First member, so destroyed last, after the easy handles in running and spare.
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  // Keyed by easy handle, because that is what libcurl's completion messages name.
  std::map<CURL*, std::unique_ptr<Running>> running;
  // Handles between transfers; the connections stay in the multi handle's cache.
  std::vector<EasyHandle> spare;
};

HttpMulti::HttpMulti() : impl_(std::make_unique<Impl>()) {}

HttpMulti::~HttpMulti() {
  impl_->TakeAll();
  impl_->spare.clear();
}

void HttpMulti::Start(HttpRequest request, Done done) {
  auto r = std::make_unique<Impl::Running>();
  r->req = std::move(request);
  r->done = std::move(done);
  // This address stays good because Running lives on the heap: later moves of r, into the map or
  // out of it, move only the pointer.
  r->transfer.req = &r->req;
  r->transfer.prefix = ErrorPrefix(r->req);
  // Each failure below fills in this outcome and falls through to the single callback at the end;
  // only a transfer that was added returns before it.
  HttpOutcome refused;
  refused.sendError = Refusal(r->req, r->transfer.prefix);
  if (!refused.sendError) {
    if (!impl_->spare.empty()) {
      r->handle = std::move(impl_->spare.back());
      impl_->spare.pop_back();
    } else {
      r->handle.reset(curl_easy_init());
    }
    if (!r->handle || !impl_->multi)
      refused.sendError = Error(ErrorKind::Other, r->transfer.prefix + "cannot make an HTTP handle");
  }
  if (!refused.sendError) {
    CURL* h = r->handle.get();
    Configure(h, r->transfer);
    if (curl_multi_add_handle(impl_->multi.get(), h) == CURLM_OK) {
      impl_->running.emplace(h, std::move(r));
      return;
    }
    refused.sendError = Error(ErrorKind::Other, r->transfer.prefix + "cannot start the transfer");
    impl_->spare.push_back(std::move(r->handle));
  }
  r->done(r->req, std::move(refused));
}

void HttpMulti::Poll(std::chrono::milliseconds wait) {
  CURLM* m = impl_->multi.get();
  if (m == nullptr) return;
  int active = 0;
  curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())), nullptr);
  curl_multi_perform(m, &active);
  // Finished transfers leave the map before any callback runs: a callback
  // may start the next request.
  std::vector<std::pair<std::unique_ptr<Impl::Running>, HttpOutcome>> ended;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Both fields are read out first, since msg does not survive the removal of its handle.
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = impl_->running.find(h);
    if (it == impl_->running.end()) continue;
    curl_multi_remove_handle(m, h);
    std::unique_ptr<Impl::Running> r = std::move(it->second);
    impl_->running.erase(it);
    HttpOutcome outcome = Conclude(h, rc, r->transfer);
    // Returned before the callbacks run, so a Start made from one of them can reuse this handle
    // and its open connection.
    impl_->spare.push_back(std::move(r->handle));
    ended.emplace_back(std::move(r), std::move(outcome));
  }
  for (auto& [r, outcome] : ended) r->done(r->req, std::move(outcome));
}

void HttpMulti::Wakeup() {
  if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
}

void HttpMulti::CancelAll() {
  for (auto& r : impl_->TakeAll()) {
    CURL* h = r->handle.get();
    // Run for its side effect of detaching the handle from the transfer. The outcome is then
    // overwritten, so even a request whose headers had arrived reports just the Cancelled send
    // error.
    HttpOutcome outcome = Conclude(h, CURLE_ABORTED_BY_CALLBACK, r->transfer);
    outcome.response.reset();
    outcome.readError = {};
    outcome.sendError = Error(ErrorKind::Cancelled, r->transfer.prefix + "cancelled");
    impl_->spare.push_back(std::move(r->handle));
    r->done(r->req, std::move(outcome));
  }
}

}  // namespace platform

// The audit document as any writer of its Redis key may leave it: it reads
// or is refused, and what the pages make of it keeps every outside text in
// its escaped form (no tag of its own in the page, no line of its own in
// the metrics or the readiness line).
#include <chrono>
#include <string>
#include <string_view>

#include "app/audit_view.h"
#include "app/readiness.h"
#include "app/status_page.h"
#include "fuzz_support.h"

using fuzzsupport::Shown;

namespace {

constexpr std::string_view kTags[] = {"!DOCTYPE", "html", "head", "meta", "title", "style", "body", "header",
                                      "h1", "h2", "div", "span", "section", "table", "caption", "thead",
                                      "tbody", "tr", "th", "td", "b", "i", "p"};

// Every "<" opens or closes one of the page's own elements.
void CheckTags(const std::string& page) {
  for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    size_t from = at + 1 + (at + 1 < page.size() && page[at + 1] == '/');
    size_t end = page.find_first_of(" >", from);
    FUZZ_CHECK(end != std::string::npos, Shown(page.substr(at, 40)));
    std::string_view name(page.data() + from, end - from);
    bool ours = false;
    for (std::string_view tag : kTags) ours = ours || name == tag;
    FUZZ_CHECK(ours, Shown(page.substr(at, 40)));
  }
}

// Comments, or `name value` and `name{bar="escaped"} value`.
void CheckMetrics(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos, "a last line without its line feed");
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.rfind("# ", 0) == 0) continue;
    size_t brace = line.find('{');
    if (brace == std::string_view::npos) {
      FUZZ_CHECK(line.find(' ') != std::string_view::npos, Shown(line));
      continue;
    }
    FUZZ_CHECK(line.substr(brace, 6) == "{bar=\"", Shown(line));
    size_t i = brace + 6;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    FUZZ_CHECK(i + 2 < line.size() && line.substr(i, 3) == "\"} ", Shown(line));
    FUZZ_CHECK(line.find(' ', i + 3) == std::string_view::npos, Shown(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  app::PageInputs in;
  in.self = {"fuzz<&>\"", true, true, std::chrono::seconds(60), true};
  in.audit.text = text;
  in.doc = app::ParseAudit(text);
  in.now = std::chrono::steady_clock::now();
  in.startedAt = in.now - std::chrono::hours(1);
  in.wallNowMs = 1'767'000'000'000;

  const std::string why = app::NotReady(in);
  FUZZ_CHECK(why.find_first_of("\r\n") == std::string::npos, Shown(why));
  CheckTags(app::StatusPage(in, why, {}));
  std::string metrics;
  app::AppendAuditFamilies(metrics, in.doc ? &*in.doc : nullptr);
  FUZZ_CHECK(metrics.empty() == !in.doc, Shown(text));
  CheckMetrics(metrics);
  return 0;
}

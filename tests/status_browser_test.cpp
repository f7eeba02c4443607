// The status page in a real browser: headless Chromium loads /status from
// the real endpoint over a real Redis, and the table it rendered is checked
// cell by cell against what /audit serves. It also leaves a screenshot of
// the page in the build directory.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/audit_view.h"
#include "app/metrics_server.h"
#include "core/metrics.h"
#include "core/redis_names.h"
#include "okex/reachability.h"
#include "platform/clock.h"
#include "platform/json_reader.h"
#include "support/audit_fixture.h"
#include "support/capture.h"
#include "support/redis_server.h"
#include "support/shell.h"

using namespace std::chrono_literals;

namespace {

// COLLECTOR_TEST_CHROMIUM, else chromium (or chromium-browser) on PATH;
// empty when there is none.
std::string FindChromium() {
  if (const char* set = std::getenv("COLLECTOR_TEST_CHROMIUM"); set && *set)
    return access(set, X_OK) == 0 ? set : "";
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = dir + "/" + name;
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// Runs the browser on url with its own empty profile; its standard output,
// or the failure with what it printed.
testing::AssertionResult Browse(const std::string& chromium, const std::string& url,
                                const std::vector<std::string>& args, std::string& out) {
  testsupport::TempDir profile;
  std::string command = "timeout 120 " + testsupport::ShellQuoted(chromium) +
                        " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                        " --disable-component-update --disable-sync --user-data-dir=" +
                        testsupport::ShellQuoted(profile.path() + "/profile");
  // The browser's sandbox refuses to run as root.
  if (geteuid() == 0) command += " --no-sandbox";
  for (const std::string& a : args) command += " " + testsupport::ShellQuoted(a);
  command += " " + testsupport::ShellQuoted(url);
  const std::string stdoutFile = profile.path() + "/out", stderrFile = profile.path() + "/err";
  auto result = testsupport::Shell("(" + command + " >" + testsupport::ShellQuoted(stdoutFile) + " 2>" +
                                   testsupport::ShellQuoted(stderrFile) + ")");
  std::ifstream o(stdoutFile), e(stderrFile);
  std::stringstream outText, errText;
  outText << o.rdbuf();
  errText << e.rdbuf();
  out = outText.str();
  if (result.status != 0)
    return testing::AssertionFailure() << "chromium exit " << result.status << "\n" << errText.str();
  return testing::AssertionSuccess();
}

// One cell of the rendered table.
struct Cell {
  std::string state, missing, forming, age, counts, note;
};

// The pieces of text from each open to its close, in order.
std::vector<std::string> Pieces(const std::string& text, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end + close.size() - at));
    at = end + close.size();
  }
  return out;
}

// The value of an attribute in an element's text; none when absent.
std::optional<std::string> Attr(const std::string& element, const std::string& name) {
  const std::string open = " " + name + "=\"";
  size_t at = element.find(open);
  if (at == std::string::npos || at > element.find('>')) return std::nullopt;
  at += open.size();
  return element.substr(at, element.find('"', at) - at);
}

// The text of the first element that opens with `open`; none when absent.
std::optional<std::string> Inner(const std::string& html, const std::string& open, const std::string& close) {
  size_t at = html.find(open);
  if (at == std::string::npos) return std::nullopt;
  at = html.find('>', at) + 1;
  return html.substr(at, html.find(close, at) - at);
}

// The cells of the dumped DOM by "pair bar", with the rows' order.
std::map<std::string, Cell> CellsOf(const std::string& dom, std::vector<std::string>& rows) {
  std::map<std::string, Cell> cells;
  const std::vector<std::string> body = Pieces(dom, "<tbody>", "</tbody>");
  if (body.size() != 1) {
    ADD_FAILURE() << "no table body:\n" << dom;
    return cells;
  }
  for (const std::string& row : Pieces(body[0], "<tr>", "</tr>")) {
    std::optional<std::string> pair = Inner(row, "<th", "</th>");
    if (!pair) {
      ADD_FAILURE() << "a row without its pair: " << row;
      continue;
    }
    rows.push_back(*pair);
    for (const std::string& td : Pieces(row, "<td", "</td>")) {
      auto cls = Attr(td, "class"), inst = Attr(td, "data-inst"), bar = Attr(td, "data-bar");
      auto state = Attr(td, "data-state"), missing = Attr(td, "data-missing"), forming = Attr(td, "data-forming");
      auto age = Inner(td, "<b", "</b>"), counts = Inner(td, "<span class=\"counts\"", "</span>");
      if (!cls || !inst || !bar || !state || !missing || !forming || !age || !counts) {
        ADD_FAILURE() << "not a cell: " << td;
        continue;
      }
      EXPECT_EQ(*cls, "cell " + *state) << "the class is the state";
      EXPECT_EQ(*inst, rows.back()) << "a cell in its pair's row";
      cells[*inst + " " + *bar] = {*state, *missing, *forming, *age, *counts,
                                   Inner(td, "<span class=\"state-note\"", "</span>").value_or("")};
    }
  }
  return cells;
}

// The state a cell must show, from the document's own numbers.
std::string StateWanted(int64_t missing, int64_t forming, int64_t late, int64_t stuck, const std::string& repair) {
  if (missing == 0 && forming == 0) return "complete";
  if (repair == "exchange has none" && stuck == 0) return "exchange-has-none";
  return missing > late ? "missing" : "late";
}

std::string CountsWanted(int64_t missing, int64_t forming) {
  std::vector<std::string> parts;
  if (missing) parts.push_back(std::to_string(missing) + " missing");
  if (forming) parts.push_back(std::to_string(forming) + " forming");
  if (parts.empty()) return "complete";
  return parts.size() == 1 ? parts[0] : parts[0] + " \u00b7 " + parts[1];
}

// The first figure of an age as shown ("45s", "12m", "3h 20m", "2d 4h"),
// and the age in seconds cut to its unit.
int64_t LeadingAge(const std::string& shown, int64_t* unit = nullptr) {
  size_t digits = 0;
  while (digits < shown.size() && std::isdigit(static_cast<unsigned char>(shown[digits]))) ++digits;
  if (digits == 0 || digits == shown.size()) return -2;
  static const std::map<char, int64_t> units = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  auto u = units.find(shown[digits]);
  if (u == units.end()) return -2;
  if (unit) *unit = u->second;
  return std::stoll(shown.substr(0, digits)) * u->second;
}

TEST(StatusBrowser, TheRenderedTableIsTheAudit) {
#ifdef COLLECTOR_EMULATED
  GTEST_SKIP() << "no browser for the emulated target";
#endif
  const std::string chromium = FindChromium();
  if (chromium.empty())
    GTEST_SKIP() << "no chromium on PATH or in COLLECTOR_TEST_CHROMIUM (scripts/install-deps --test installs it)";

  testsupport::RedisServer redis;
  platform::RedisClient client(redis.address(), "", 0);
  app::MetricsSources sources{[] { return core::PostDispatcher::Counters{}; },
                              [] { return std::pair<long long, bool>{0, true}; },
                              [&client] { return app::ReadAudit(client); },
                              [] { return app::CollectorState{"collector-a", true, true, 60s, true}; }};
  app::MetricsServer server(sources);
  int port = testsupport::FreePort();
  ASSERT_TRUE(server.Start("127.0.0.1:" + std::to_string(port)));
  // A collector at work: the exchange answered, the live road holds its
  // channels, the last round a few seconds ago.
  okex::ResetReachability();
  okex::NoteAnswered();
  core::TheMetrics().liveConnected.Set(1);
  core::TheMetrics().liveChannels.Set(40);
  core::TheMetrics().watchListEmpty.Set(0);
  const int64_t checkedAt = platform::UnixMillis() - 12'000;
  redis.Cli({"SET", std::string(core::names::kAuditKey),
             testsupport::AuditJson("collector-a", checkedAt, 60, true, testsupport::WorkingDaySeries(checkedAt))});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";

  std::string dom;
  ASSERT_TRUE(Browse(chromium, url, {"--dump-dom"}, dom));
  httplib::Client http("127.0.0.1", port);
  auto audit = http.Get("/audit");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->status, 200);
  auto [doc, err] = platform::json::Document::ParseWhole(audit->body);
  ASSERT_FALSE(err) << err.message();

  std::vector<std::string> rows;
  std::map<std::string, Cell> cells = CellsOf(dom, rows);
  std::vector<std::string> pairsWanted;
  size_t seriesCount = 0;
  for (const auto& s : doc->Root()["series"].Items()) {
    ++seriesCount;
    const std::string pair = s["instId"].RawText(), bar = s["bar"].RawText();
    if (pairsWanted.empty() || pairsWanted.back() != pair) pairsWanted.push_back(pair);
    SCOPED_TRACE(pair + " " + bar);
    ASSERT_EQ(cells.count(pair + " " + bar), 1u) << dom;
    const Cell& c = cells[pair + " " + bar];
    const int64_t missing = s["missing"].AsInt(), forming = s["forming"].AsInt(), age = s["newest_age_s"].AsInt();
    EXPECT_EQ(c.missing, std::to_string(missing));
    EXPECT_EQ(c.forming, std::to_string(forming));
    EXPECT_EQ(c.counts, CountsWanted(missing, forming));
    EXPECT_EQ(c.state, StateWanted(missing, forming, s["late"].AsInt(), s["stuck"].AsInt(), s["repair"].RawText()));
    if (c.state == "exchange-has-none") {
      EXPECT_EQ(c.note, "exchange has none");
    }
    if (age < 0) {
      EXPECT_EQ(c.age, "none stored");
    } else {
      int64_t unit = 0;
      int64_t shown = LeadingAge(c.age, &unit);
      EXPECT_EQ(shown, unit ? age / unit * unit : -1) << c.age << " for " << age << " s";
    }
  }
  EXPECT_EQ(seriesCount, 40u);
  EXPECT_EQ(cells.size(), seriesCount) << "no cell beyond the document's";
  EXPECT_EQ(rows, pairsWanted);
  // Every colour is there, and what the page says of the collector.
  for (const char* state : {"complete", "late", "missing", "exchange-has-none"})
    EXPECT_NE(dom.find(std::string("data-state=\"") + state + "\""), std::string::npos) << state;
  EXPECT_NE(dom.find("runs the schedule"), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"ready ok\">ready</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("40 channels subscribed"), std::string::npos);

  // What the README shows.
  const std::string shot = std::string(COLLECTOR_BUILD_DIR) + "/status.png";
  std::remove(shot.c_str());
  std::string ignored;
  ASSERT_TRUE(Browse(chromium, url, {"--screenshot=" + shot, "--window-size=1280,800", "--hide-scrollbars"}, ignored));
  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << shot;
  okex::ResetReachability();
  core::TheMetrics().liveConnected.Set(0);
  core::TheMetrics().liveChannels.Set(0);
}

}  // namespace

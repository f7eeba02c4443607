#pragma once
// /status: the page a person looks at. Server-rendered HTML with its CSS
// inline and no script or other asset, refreshing itself every 30 s.
#include <string>
#include <string_view>

#include "app/readiness.h"
#include "core/post_dispatcher.h"

namespace app {

// How a pair and bar's cell reads: complete (green); late, with forming
// bars or only missing ones still within a round of their settling
// (amber); missing beyond those (red); missing bars the exchange has none
// of, and nothing else stuck (grey).
enum class CellState { Complete, Late, Missing, ExchangeHasNone };
const char* CellStateName(CellState state);  // "complete", "late", "missing", "exchange-has-none"
CellState StateOf(const AuditSeries& series);

std::string HtmlEscaped(std::string_view text);

// notReady: NotReady(in), shown at the top.
std::string StatusPage(const PageInputs& in, const std::string& notReady,
                       const core::PostDispatcher::Counters& posts);

}  // namespace app

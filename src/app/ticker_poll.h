#pragma once
// The ticker poll: the watch list's tickers published and forwarded.
#include <memory>
#include <stop_token>

#include "core/core.h"

namespace app {

// One ticker poll on the given context; a stop ends it early.
void RestTicker(const std::shared_ptr<const core::Core>& core, std::stop_token stop = {});

}  // namespace app

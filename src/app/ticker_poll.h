#pragma once
// The ticker poll: the watch list's tickers published and forwarded.
#include <memory>
#include <stop_token>

#include "core/core.h"
#include "okex/client.h"

namespace app {

// One ticker poll on the given context, through the exchange client given;
// a stop ends it early.
void RestTicker(const std::shared_ptr<const core::Core>& core, const okex::Client& exchange,
                std::stop_token stop = {});

}  // namespace app

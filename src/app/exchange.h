#pragma once
// The exchange client of a context, made once by the application and
// handed to what calls the exchange.
#include <memory>

#include "core/config.h"
#include "core/core.h"
#include "core/settings.h"
#include "okex/client.h"

namespace app {

// The client's settings: the configuration's base URL, the read-only
// credentials of its document ("" for anything that is not a text), the
// demo flag of the environment name, the CA bundle of the settings.
okex::ClientSettings ExchangeSettings(const core::MyConfig& cfg, const core::Settings& settings);

std::shared_ptr<const okex::Client> MakeExchange(const core::Core& core);

}  // namespace app

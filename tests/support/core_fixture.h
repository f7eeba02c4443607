#pragma once
// A context filled from given settings, without the start-up lines.
#include <memory>
#include <string>

#include "core/core.h"

namespace testsupport {

// settingsFile is the whole configuration file; the member named env is used.
std::shared_ptr<core::Core> MakeCore(const std::string& settingsFile, const std::string& env,
                                     const std::string& redisAddress = "", const std::string& caBundle = "",
                                     std::shared_ptr<core::PostDispatcher> posts = nullptr);

// A settings file with one environment.
std::string SettingsFor(const std::string& env, const std::string& restBaseUrl, const std::string& apiKey,
                        const std::string& secretKey, const std::string& passphrase,
                        const std::string& redisAddress = "", const std::string& redisPassword = "");

}  // namespace testsupport

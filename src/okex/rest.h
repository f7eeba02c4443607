#pragma once
// Signed REST client of the exchange's v5 API: builds, signs, dumps, sends
// one request and decodes the response envelope.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json_reader.h"

namespace okex {

using ParamValue = std::variant<std::string, int64_t, double, bool>;
using Params = std::map<std::string, ParamValue>;

struct APIKeyInfo {
  std::string ApiKey;
  std::string PassPhrase;
  std::string SecKey;
};

struct Okexv5APIResponse {
  std::string Code;
  std::string Msg;
  // Each element an object (or null) of untyped JSON.
  std::vector<platform::json::SharedValue> Data;
};

struct RESTAPIResult {
  std::string Url;
  std::string Param;
  std::string Header;
  int64_t Code = 0;
  std::string Body;
  Okexv5APIResponse V5Response;
  std::chrono::nanoseconds ReqUsedTime{0};
  std::chrono::nanoseconds TotalUsedTime{0};
};

struct RESTAPI {
  std::string EndPoint;
  std::string Method;
  std::string Uri;
  Params Param;
  std::chrono::nanoseconds Timeout{0};
  std::string CaBundle;  // PEM file of trusted roots; empty: the system's
  std::stop_token Cancel;  // a stop asked here ends the request early
  std::shared_ptr<APIKeyInfo> ApiKeyInfo;
  bool isSimulate = false;

  void SetSimulate(bool b) { isSimulate = b; }
  void SetAPIKey(const std::string& apiKey, const std::string& secKey, const std::string& passPhrase);
  [[nodiscard]] std::pair<std::shared_ptr<RESTAPIResult>, platform::Error> Run();
  // Request line, body text (always empty: only GET is sent), error.
  [[nodiscard]] std::tuple<std::string, std::string, platform::Error> GenReqInfo() const;
  std::string SetHeaders(platform::HttpRequest& request, const std::string& timestamp, const std::string& sign) const;
  // The request's dump, written as one diagnostic so its lines stay together.
  void PrintRequest(const platform::HttpRequest& request, const std::string& body, const std::string& preHash) const;
};

std::shared_ptr<RESTAPI> NewRESTAPI(const std::string& ep, const std::string& method, const std::string& uri,
                                    const Params* param);

// Decodes the envelope: "code"/"msg" texts, "data" a list of objects.
[[nodiscard]] std::pair<Okexv5APIResponse, platform::Error> DecodeV5Response(const std::string& body);

// The result in the default text form: &{url param header code body {code msg [map[...]]} 1.5s 2s};
// outside texts escaped, the header text keeping its line breaks.
std::string ResultText(const RESTAPIResult* result);

}  // namespace okex

/*
 * Performs one signed GET and decodes its answer. Run drives the steps in a fixed order:
 * GenReqInfo makes the path and query, the prehash is built and signed, SetHeaders adds the
 * signature, PrintRequest dumps the request, and then it is sent and DecodeV5Response reads the
 * body. The signature covers the timestamp and path, so the same values must go into the request.
 * ResultText renders the outcome for printing, with the passphrase masked in its header text.
 */
#include "okex/rest.h"

#include "okex/envelope.h"
#include "okex/utils.h"
#include "platform/ascii.h"
#include "platform/number_text.h"
#include "platform/text.h"

namespace okex {

using platform::Error;
using platform::Println;
using platform::json::Kind;
using platform::json::Value;

namespace {

// Stands in for the passphrase and the secret key in printed text; its fixed length does not give
// away theirs.
constexpr const char* kMask = "******";
constexpr const char* kPassphraseHeader = "OK-ACCESS-PASSPHRASE";

constexpr EnvelopeType kV5Response = {"okex.Okexv5APIResponse", "Go struct field Okexv5APIResponse.",
                                      "[]map[string]interface {}", "map[string]interface {}", Kind::Object};

std::string ParamText(const ParamValue& v) {
  std::string out;
  std::visit([&](const auto& x) { platform::AppendText(out, x); }, v);
  return out;
}

// How the dump shows a header name: canonical, and wholly upper case for the
// exchange's own access headers.
std::string ShownName(const std::string& name) {
  // OK-ACCESS-KEY becomes Ok-Access-Key, contains "Ok-" and is shown in upper case again;
  // x-simulated-trading is shown as X-Simulated-Trading.
  std::string canon = platform::CanonicalHeaderKey(name);
  if (canon.find("Ok-") == std::string::npos) return canon;
  return platform::ascii::ToUpper(canon);
}

// Declared ahead because it and AppendMapText call each other.
void AppendValueText(std::string& out, const Value& v, int depth);

// An object as map[k:v ...], keys sorted, the last of duplicates kept.
void AppendMapText(std::string& out, const std::vector<std::pair<std::string, Value>>& members, int depth) {
  std::map<std::string, Value> sorted;
  // Assignment lets a later duplicate overwrite an earlier one: {"b":"x","a":"y","b":"z"} comes
  // out as map[a:y b:z].
  for (auto& [k, m] : members) sorted[k] = m;
  out.append("map[");
  bool first = true;
  for (auto& [k, m] : sorted) {
    if (!first) out.push_back(' ');
    first = false;
    platform::AppendEscaped(out, k);
    out.push_back(':');
    AppendValueText(out, m, depth);
  }
  out.push_back(']');
}

// Untyped JSON in the default text form; very deep values are cut short
// rather than recursing without bound.
void AppendValueText(std::string& out, const Value& v, int depth) {
  // The members of a top map start at depth 0 and each array or object around a value adds one, so
  // a value inside 65 of them is replaced by dots.
  if (depth > 64) {
    out.append("...");
    return;
  }
  switch (v.kind()) {
    case Kind::Null: out.append("<nil>"); break;
    case Kind::Bool: out.append(v.BoolValue() ? "true" : "false"); break;
    case Kind::String: platform::AppendEscaped(out, v.RawText()); break;
    case Kind::Number: {
      double d = 0;
      // Numbers are shown by value, not by source text, so 1.0 and 1 come out alike.
      platform::ParseFloat64(v.RawText(), d);
      out.append(platform::FormatFloat(d));
      break;
    }
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.Items()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValueText(out, item, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: AppendMapText(out, v.Members(), depth + 1); break;
  }
}

}  // namespace

// Param is copied, and null means no parameters. The key is left unset, so SetAPIKey must come
// before Run.
std::shared_ptr<RESTAPI> NewRESTAPI(const std::string& ep, const std::string& method, const std::string& uri,
                                    const Params* param) {
  auto api = std::make_shared<RESTAPI>();
  api->EndPoint = ep;
  api->Method = method;
  api->Uri = uri;
  if (param) api->Param = *param;
  api->Timeout = std::chrono::seconds(150);
  return api;
}

void RESTAPI::SetAPIKey(const std::string& apiKey, const std::string& secKey, const std::string& passPhrase) {
  // An existing APIKeyInfo is overwritten in place, so anyone sharing the pointer sees the new
  // key.
  if (!ApiKeyInfo) ApiKeyInfo = std::make_shared<APIKeyInfo>();
  ApiKeyInfo->ApiKey = apiKey;
  ApiKeyInfo->SecKey = secKey;
  ApiKeyInfo->PassPhrase = passPhrase;
}

std::tuple<std::string, std::string, Error> RESTAPI::GenReqInfo() const {
  // The comparison is exact: "get" is refused, although the prehash and the dump put the method in
  // upper case.
  if (Method == "GET") {
    if (Param.empty()) return {Uri, "", Error()};
    std::string query;
    // The map iterates in key order, so b=2 and a=1 give "a=1&b=2". Names and values are joined as
    // they are and must already be fit for a URL.
    for (const auto& [k, v] : Param) {
      if (!query.empty()) query.push_back('&');
      query += k + "=" + ParamText(v);
    }
    return {Uri + "?" + query, "", Error()};
  }
  return {"", "", Error("request type unknown!")};
}

// Needs ApiKeyInfo to be set, which Run checks first. The timestamp must be the one in the signed
// prehash. The returned text becomes the result's Header.
std::string RESTAPI::SetHeaders(platform::HttpRequest& request, const std::string& timestamp,
                                const std::string& sign) const {
  std::string text;
  // The value is what is sent and shown is what goes into the text; they differ only for the
  // passphrase.
  auto add = [&](const std::string& name, const std::string& value, const std::string& shown) {
    request.headers.emplace_back(name, value);
    text += name + ":" + platform::Escaped(shown) + "\n";
  };
  add("Accept", "application/json", "application/json");
  add("Content-Type", "application/json; charset=UTF-8", "application/json; charset=UTF-8");
  add("Cookie", "locale=en_US", "locale=en_US");
  add("OK-ACCESS-KEY", ApiKeyInfo->ApiKey, ApiKeyInfo->ApiKey);
  add("OK-ACCESS-SIGN", sign, sign);
  add("OK-ACCESS-TIMESTAMP", timestamp, timestamp);
  add(kPassphraseHeader, ApiKeyInfo->PassPhrase, kMask);
  if (isSimulate) add("x-simulated-trading", "1", "1");
  return text;
}

void RESTAPI::PrintRequest(const platform::HttpRequest& request, const std::string& body,
                           const std::string& preHash) const {
  using platform::AppendEscaped;
  std::string text;
  if (ApiKeyInfo && !ApiKeyInfo->SecKey.empty()) text += std::string("  Secret-Key: ") + kMask + "\n";
  // This time is taken anew for the dump and may be later than the signed OK-ACCESS-TIMESTAMP
  // below it.
  text += "  Request(" + IsoTime() + "):\n\tUrl: ";
  AppendEscaped(text, request.url);
  text += "\n\tMethod: ";
  AppendEscaped(text, platform::ascii::ToUpper(request.method));
  text += "\n";
  if (!request.headers.empty()) {
    text += "\tHeaders: \n";
    for (const auto& [name, value] : request.headers) {
      // Both names are made canonical before comparing, so a header added in another letter case
      // is still masked.
      bool secret = platform::CanonicalHeaderKey(name) == platform::CanonicalHeaderKey(kPassphraseHeader);
      text += "\t\t";
      AppendEscaped(text, ShownName(name));
      text += ": ";
      if (secret) text += kMask;
      else AppendEscaped(text, value);
      text += "\n";
    }
  }
  text += "\tBody: ";
  AppendEscaped(text, body);
  text += "\n";
  if (!preHash.empty()) {
    text += "  PreHash: ";
    AppendEscaped(text, preHash);
    text += "\n";
  }
  platform::WriteLine(text);
}

std::pair<std::shared_ptr<RESTAPIResult>, Error> RESTAPI::Run() {
  // Errors up to the URL check return a null result; later ones return the result as far as it was
  // filled.
  if (!ApiKeyInfo) return {nullptr, Error("APIKey不可为空")};
  auto start = std::chrono::steady_clock::now();

  platform::HttpRequest request;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
  // The cast truncates, so a Timeout of 500 microseconds becomes 0 and gets the default, as do
  // zero and negative values.
  if (request.timeout.count() <= 0) request.timeout = std::chrono::seconds(150);
  request.caBundle = CaBundle;
  request.cancel = Cancel;

  auto [uri, body, genErr] = GenReqInfo();
  if (genErr) return {nullptr, genErr};
  request.method = Method;
  request.url = EndPoint + uri;
  request.body = body;
  request.hasBody = !body.empty();
  if (Error e = platform::ValidateUrl(request.url)) return {nullptr, e};

  auto result = std::make_shared<RESTAPIResult>();
  result->Url = request.url;
  result->Param = body;
  // Every exit after this point goes through finish, so TotalUsedTime is set on failures too.
  auto finish = [&](Error err) {
    result->TotalUsedTime = std::chrono::steady_clock::now() - start;
    return std::pair<std::shared_ptr<RESTAPIResult>, Error>{result, err};
  };

  // Taken once for both the prehash and the header: a second call could return another
  // millisecond, and the signature would no longer match.
  std::string timestamp = IsoTime();
  // Signs the path with its query but not EndPoint.
  std::string preHash = PreHashString(timestamp, Method, uri, body);
  auto [sign, signErr] = HmacSha256Base64Signer(preHash, ApiKeyInfo->SecKey);
  if (signErr) return finish(signErr);

  // Must come before the dump and the send, as it adds the headers to the request.
  result->Header = SetHeaders(request, timestamp, sign);
  PrintRequest(request, body, preHash);

  platform::HttpOutcome outcome = platform::Perform(request);
  if (outcome.sendError) {
    if (outcome.sendError.kind() != platform::ErrorKind::Cancelled) Println("请求失败！", outcome.sendError);
    return finish(outcome.sendError);
  }
  // Counted from the start of Run to the arrival of the headers, so signing and printing are
  // included.
  result->ReqUsedTime = outcome.headersAt - start;
  if (outcome.readError) {
    if (outcome.readError.kind() != platform::ErrorKind::Cancelled) Println("获取请求结果失败！", outcome.readError);
    // Body and Code are not stored yet here, so a cut answer leaves Code at 0.
    return finish(outcome.readError);
  }
  result->Body = outcome.response->body;
  result->Code = outcome.response->status;
  // The HTTP status is not judged: an error answer with a valid envelope returns no error, so
  // callers must look at Code and V5Response.Code. When decoding fails, the raw body and status
  // are already in the result.
  auto [envelope, decodeErr] = DecodeV5Response(result->Body);
  if (decodeErr) {
    Println("解析v5返回失败！", decodeErr);
    return finish(decodeErr);
  }
  result->V5Response = std::move(envelope);
  return finish(Error());
}

std::pair<Okexv5APIResponse, Error> DecodeV5Response(const std::string& body) {
  auto [envelope, err] = DecodeEnvelope(body, kV5Response);
  if (err) return {Okexv5APIResponse{}, err};
  return {Okexv5APIResponse{std::move(envelope.Code), std::move(envelope.Msg), std::move(envelope.Data)}, Error()};
}

std::string ResultText(const RESTAPIResult* r) {
  // Callers may pass on the null result of a Run that failed early.
  if (r == nullptr) return "<nil>";
  using platform::Escaped;
  // The header text spans lines on purpose; its values are escaped already.
  std::string out = "&{" + Escaped(r->Url) + " " + Escaped(r->Param) + " " + r->Header + " " + std::to_string(r->Code) +
                    " " + Escaped(r->Body) + " {" + Escaped(r->V5Response.Code) + " " + Escaped(r->V5Response.Msg) + " [";
  for (size_t i = 0; i < r->V5Response.Data.size(); ++i) {
    if (i) out.push_back(' ');
    AppendMapText(out, r->V5Response.Data[i]->Members(), 0);
  }
  out += "]} " + platform::FormatDuration(r->ReqUsedTime) + " " + platform::FormatDuration(r->TotalUsedTime) + "}";
  return out;
}

}  // namespace okex

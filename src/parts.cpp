// The executable's way to the parts it keeps in shared objects beside it
// (the library that tests link builds these parts in instead): each is
// loaded on its first use, so that a start maps only what its mode uses.
#include "base/part.h"
#include "local/onnx_runner.h"
#include "platform/model_download.h"
#include "platform/secret_store.h"
#include "service/http.h"

namespace korvel {
namespace {

constexpr const char* kRunnerFile = "korvel-runner.so";    // ONNX Runtime
constexpr const char* kNetFile = "korvel-net.so";          // libcurl
constexpr const char* kKeyringFile = "korvel-keyring.so";  // libsecret and GLib

// The part's table, looked up once; a part that is missing stays an error.
template <class Part>
Result<const Part*> load_part(const char* file, const char* entry) {
  auto symbol = part_symbol(file, entry);
  if (!symbol) return std::unexpected(symbol.error());
  return reinterpret_cast<const Part* (*)()>(*symbol)();
}

}  // namespace

Result<const OnnxRuntimePart*> onnx_runtime_part() {
  static const auto part = load_part<OnnxRuntimePart>(kRunnerFile, KORVEL_RUNNER_ENTRY);
  return part;
}

Result<const HttpClientPart*> http_client_part() {
  static const auto part = load_part<HttpClientPart>(kNetFile, KORVEL_HTTP_CLIENT_ENTRY);
  return part;
}

Result<const ModelFetchPart*> model_fetch_part() {
  static const auto part = load_part<ModelFetchPart>(kNetFile, KORVEL_MODEL_FETCH_ENTRY);
  return part;
}

Result<const SecretServicePart*> secret_service_part() {
  static const auto part = load_part<SecretServicePart>(kKeyringFile, KORVEL_SECRET_SERVICE_ENTRY);
  return part;
}

}  // namespace korvel

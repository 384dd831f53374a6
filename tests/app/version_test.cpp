// The application's version is written once, as the build's project version;
// every place that names it carries that one.
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"
#include "local/embedding.h"
#include "local/store.h"
#include "mcp/server.h"
#include "service/report.h"

namespace korvel {
namespace {

TEST(Version, EveryPlaceCarriesTheOneVersion) {
  EXPECT_STREQ(KORVEL_VERSION, "0.1.5");
  EXPECT_EQ(build_app_config().version, KORVEL_VERSION);  // the version query, settings page and updater
  EXPECT_EQ(build_report("error", "boom", std::nullopt).app_version, KORVEL_VERSION);
  const auto hello = mcp_answer_line(StoreAccess(StoreMode::kReadOnly, std::make_shared<EmbeddingModel>()),
                                     R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find(R"("serverInfo":{"name":"korvel","version":")" KORVEL_VERSION R"("})"), std::string::npos)
      << *hello;
}

}  // namespace
}  // namespace korvel

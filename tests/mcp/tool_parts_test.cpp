// `korvel tool` loads the model runner (ONNX Runtime) and the HTTP client
// (libcurl) only for a tool that needs them, and an executable whose part is
// missing says which file, where the part was needed.
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "search/search_fixture.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKorvel = std::string(KORVEL_BIN_DIR) + "/korvel";

// ONNX Runtime, libcurl and the libraries only libcurl brings, as the
// loader names them.
const std::regex kRuntimeOrHttpClient(
    R"(\blib(onnxruntime|curl|nghttp2|ssh2|rtmp|gssapi_krb5|ldap|gnutls)[-_.0-9a-z]*\.so)");

class ToolPartsTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    auto root = dir_.path() / "notes";
    write_file(root / "a.txt", "the query word\n");
    add_root(root);
    add_chunk(root, root / "a.txt", 1, 1, "the query word", axis_vector(0));  // so that a search embeds the query
  }

  Result<ProcessOutput> tool(const std::string& korvel, const std::vector<std::string>& args,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {korvel, "tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.end(), {{"KORVEL_DATA", dir_.path().string()},
                           {"HOME", home_.string()},
                           {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"}});  // nothing listens there
    return run_process(argv, {.deadline = std::chrono::seconds(120), .env = env});
  }

  fs::path home_ = dir_.path() / "home";
  fs::path model_ = home_ / ".cache" / "korvel" / "models" / "BAAI--bge-small-en-v1.5";
};

// The loader's own list of what it loads (LD_DEBUG=files) shows it.
TEST_F(ToolPartsTest, ToolsThatRunNoModelAndSendNoRequestLoadNeither) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"calls"}, {"grep", R"({"text":"query"})"}, {"timeline", "{}"}}) {
    auto out = tool(kKorvel, args, {{"LD_DEBUG", "files"}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << args[0] << ": " << out->err;
    std::set<std::string> loaded;
    for (std::sregex_iterator it(out->err.begin(), out->err.end(), kRuntimeOrHttpClient), end; it != end; ++it)
      loaded.insert(it->str());
    EXPECT_TRUE(loaded.empty()) << "loaded by `korvel tool " << args[0] << "`: " << ::testing::PrintToString(loaded);
  }
}

TEST_F(ToolPartsTest, AMissingPartIsNamedWhereItIsNeeded) {
  const auto alone = dir_.path() / "bin" / "korvel";
  fs::create_directories(alone.parent_path());
  fs::copy_file(kKorvel, alone);
  struct Case {
    bool model_cached;
    const char* says;
  } cases[] = {
      {true, "korvel-runner.so could not be loaded"},
      {false, "korvel-net.so could not be loaded"},  // the model is downloaded first
  };
  for (const auto& c : cases) {
    fs::remove_all(model_);
    if (c.model_cached) {
      write_file(model_ / "onnx" / "model.onnx", "never read: the runner part is missing");
      write_file(model_ / "tokenizer.json",
                 R"({"model":{"vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"query":4}}})");
    }
    auto out = tool(alone.string(), {"search", R"({"query":"query"})"});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_NE(out->err.find(c.says), std::string::npos) << out->out << out->err;
  }
}

}  // namespace
}  // namespace korvel::testing

/*
 * Runs a real server over a small web tree and checks its answers over HTTP. The fixture writes
 * the tree, hands it to the server and opens a client; each test then asks for paths and compares
 * status, body and headers. Some tests go on to change the environment, the tree in use or the
 * stored packs while the server runs, so the order of steps inside them matters. Requests that try
 * to climb out of the tree are written raw, and a few checks call the path functions directly.
 */
#include "companionapi/control_center.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>

#include "base/filepath.hpp"
#include "base/files.hpp"
#include "companionapi/server_test_support.hpp"

namespace glowdeck::companionapi {
namespace {

using testsupport::ServerHarness;

constexpr char kIndex[] = "<!doctype html><title>cc</title>";
constexpr char kNotFound[] = "404 page not found\n";

// A failed ASSERT leaves only this helper, not the test that called it, so later checks still run
// and may fail as a result.
void Put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MakeDirs(filepath::Dir(path), 0700));
  ASSERT_TRUE(WriteFileAtomic(path, data));
}

// The raw request line as written, so no client cleans the path first.
std::string RawGet(int port, std::string_view target) {
  return testsupport::RawExchange(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port));
}

// The API serving a web app tree from a folder beside a secret file.
class ControlCenterTest : public ::testing::Test {
 protected:
  // Each file has its own body, so an answer shows which file was picked. The two shipped packs
  // lie at the same paths as the render routes, which is how the fallback finds them.
  void SetUp() override {
    tree_ = harness_.home() + "/web/tree";
    Put(tree_ + "/index.html", kIndex);
    Put(tree_ + "/install/gauge.html", "gauge page");
    Put(tree_ + "/install/nested/index.html", "nested index");
    Put(tree_ + "/_next/app.js", "console.log(1)");
    // The length is given because the data starts with a NUL, at which a plain C string would end.
    Put(tree_ + "/favicon.ico", std::string("\0\1\2\3", 4));
    Put(tree_ + "/theme-packs/render/gauge.json", R"({"shipped":true})");
    Put(tree_ + "/theme-packs/render/gauge/theme-v2.json", R"({"shipped":"v2"})");
    Put(harness_.home() + "/web/secret.txt", "secret");
    std::filesystem::create_symlink("../secret.txt", tree_ + "/_next/link.txt");
    harness_.server().deps().controlCenterFiles = FolderFiles(tree_);
    harness_.Start();
    client_ = harness_.Client();
  }

  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    return client_->Get(path, headers);
  }

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  void ExpectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto res = Get(c.path);
      // Stops before a failed exchange is dereferenced; the path is printed to show which case
      // broke.
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, c.status) << c.path;
      EXPECT_EQ(res->body, c.body) << c.path;
    }
  }

  // Declared first and so destroyed last: the client goes away before the server it talks to.
  ServerHarness harness_;
  std::string tree_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ControlCenterTest, PagesFallBackToTheEntryPage) {
  // Covers each step of the page lookup, then assets, which have no fallback. An unknown page
  // gives the entry page with 200, while an unknown file gives 404.
  const std::vector<Case> cases = {
      {"/control-center", 200, kIndex},
      {"/control-center/", 200, kIndex},
      {"/control-center/install/gauge", 200, "gauge page"},
      {"/control-center/install/unknown-theme", 200, kIndex},
      {"/control-center/install/nested", 200, "nested index"},
      {"/control-center/install/nested/", 200, "nested index"},
      {"/control-center/install/gauge/", 200, kIndex},  // gauge/.html and gauge/index.html do not exist
      {"/control-center/missing.js", 404, kNotFound},   // a dot in the last element names a file
      {"/control-center/install/v1.2", 404, kNotFound},
      {"/_next/app.js", 200, "console.log(1)"},
      {"/favicon.ico", 200, std::string("\0\1\2\3", 4)},
      {"/images/none.png", 404, kNotFound},
  };
  ExpectAnswers(cases);
  auto page = Get("/control-center");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto script = Get("/_next/app.js");
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Only .html files get no-store, so the script must come without the header.
  EXPECT_FALSE(script->has_header("Cache-Control"));
  EXPECT_EQ(Get("/favicon.ico")->get_header_value("Content-Type"), "image/vnd.microsoft.icon");

  auto head = client_->Head("/control-center/install/gauge");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD runs the same handler as GET: the length is that of "gauge page", ten bytes, though no
  // body is sent.
  EXPECT_EQ(head->get_header_value("Content-Length"), "10");

  auto range = Get("/_next/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "console");
  // The script is 14 bytes long. Bytes 0 to 6 are "console", and the last three, 11 to 13, are
  // "(1)".
  EXPECT_EQ(range->get_header_value("Content-Range"), "bytes 0-6/14");
  EXPECT_EQ(Get("/_next/app.js", {{"Range", "bytes=-3"}})->body, "(1)");

  auto post = client_->Post("/control-center", "", "text/plain");
  EXPECT_EQ(post->status, 405);
}

TEST_F(ControlCenterTest, PathsNeverLeaveTheTree) {
  for (const char* target :
       {"/_next/../../secret.txt", "/_next/%2e%2e/%2e%2e/secret.txt", "/control-center/../../web/secret.txt",
        "/control-center/..%2f..%2fsecret.txt", "/_next/link.txt", "/_next/app.js%00.png", "/_next//etc/passwd",
        "/theme-packs/render/..%2f..%2f..%2fsecret.txt", "/images/%2fetc%2fpasswd"}) {
    // Several targets are percent-encoded, so their dots and slashes appear only after the HTTP
    // layer has decoded the path, and cleaning has to come after that.
    const std::string reply = RawGet(harness_.port(), target);
    EXPECT_EQ(reply.find("secret\r\n"), std::string::npos) << target;
    EXPECT_EQ(reply.find("\r\n\r\nsecret"), std::string::npos) << target;
    EXPECT_EQ(reply.find("root:"), std::string::npos) << target;
    // The status depends on which layer deals with the target, so three are allowed; the checks on
    // the content above are what the test is about.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404") || reply.starts_with("HTTP/1.1 200") ||
                reply.starts_with("HTTP/1.1 400"))
        << target << "\n" << reply;
  }
  EXPECT_EQ(NormalizeControlCenterAssetPath("../../a/./b//c"), "a/b/c");
  EXPECT_FALSE(NormalizeControlCenterAssetPath("..").has_value());
  EXPECT_FALSE(NormalizeControlCenterAssetPath(std::string("a\0b", 3)).has_value());
  // Calls Read without the handlers' cleaning, to show that the folder refuses ".." by itself. The
  // next check asks for a folder, which is not a regular file.
  EXPECT_FALSE(FolderFiles(tree_)->Read("../secret.txt").has_value());
  EXPECT_FALSE(FolderFiles(tree_)->Read("_next").has_value());
}

TEST_F(ControlCenterTest, BrowsersAreLockedOutWhenTheAppOwnsTheRuntime) {
  // Set after the server has started, so the test relies on the change being seen by later
  // requests.
  harness_.SetEnv("GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE", "1");
  // The last agent differs from the shell's only in case and is still refused. An empty entry
  // means that the test sets no User-Agent of its own.
  for (std::string agent : {"", "Mozilla/5.0 (Windows NT 10.0)", " glowdeckcontrolcenter/1.0"}) {
    httplib::Headers headers;
    if (!agent.empty()) headers.emplace("User-Agent", agent);
    auto res = Get("/control-center/install/gauge", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 410) << agent;
    EXPECT_NE(res->body.find("Glowdeck Control Center moved to the app."), std::string::npos) << agent;
    EXPECT_NE(res->body.find("Open Glowdeck Control Center from the Start menu."), std::string::npos);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
  auto head = client_->Head("/control-center");
  EXPECT_EQ(head->status, 410);
  EXPECT_EQ(head->body, "");
  // The leading space is trimmed before the prefix is compared, so this agent counts as the shell.
  auto shell = Get("/control-center/install/gauge", {{"User-Agent", " GlowdeckControlCenter/1.4.0 (12)"}});
  EXPECT_EQ(shell->status, 200);
  EXPECT_EQ(shell->body, "gauge page");
  // Only pages are locked; assets do not look at the agent.
  EXPECT_EQ(Get("/_next/app.js")->status, 200);
}

TEST_F(ControlCenterTest, WithoutAnEntryPageTheCenterIsUnavailable) {
  // Two ways to lack an entry page: a tree without index.html and no tree at all.
  for (StaticFilesPtr files : {MemoryFiles({{"favicon.ico", "ico"}}), StaticFilesPtr()}) {
    // Swapped under the running server, so the next request must already use the new tree.
    harness_.server().deps().controlCenterFiles = files;
    auto res = Get("/control-center/install/gauge");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<title>Glowdeck Control Center unavailable</title>"), std::string::npos);
    EXPECT_NE(res->body.find("Glowdeck Control Center is not bundled with this app. Run setup again."),
              std::string::npos);
    EXPECT_EQ(client_->Head("/control-center")->status, 503);
    // The asset is still served when the tree holds it, which shows that the 503 belongs to the
    // entry page and not to the whole tree.
    EXPECT_EQ(Get("/favicon.ico")->status, files ? 200 : 404);
  }
}

TEST_F(ControlCenterTest, RenderPacksWithHashMatchAndFallback) {
  const std::string spec = R"({"layout":"gauge","rev":2})";
  // Hashed with white space around it, yet it must match the bare spec stored in the revision,
  // since both are trimmed first.
  const std::string hash = ThemeRenderPackSpecHash("  " + spec + "\n");
  const std::string current = R"({"ok":true,"spec":{"rev":1},"specPath":"/themes/gauge/theme-v1.json"})";
  // Holds no specHash, so matching has to hash the spec itself. The slash at the end of specPath
  // checks that trailing slashes are ignored.
  const std::string revision =
      fmt::format(R"({{"ok":true,"spec":{},"specPath":"/themes/gauge/theme-v2.json/"}})", spec);
  const std::string home = harness_.home();
  std::string upper_hash = hash;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // No pack installed: the shipped preview.
  EXPECT_EQ(Get("/theme-packs/render/gauge.json")->body, R"({"shipped":true})");
  // Stored only after the check above, which needs home to be without a pack. From here on the
  // stored pack hides the shipped one.
  Put(ThemeRenderPackPath(home, "gauge"), current);
  Put(filepath::Join({ThemeRenderPackRevisionDir(home, "gauge"), "theme-v2.json"}), revision);

  // The zero hash is well formed but matches neither stored pack, so the shipped file answers;
  // "xyz" is malformed and gets 404 with no fallback. The upper-case hash after an encoded space
  // matches because the query is trimmed and lowered.
  const std::vector<Case> cases = {
      {"/theme-packs/render/gauge.json", 200, current},
      {"/theme-packs/render/gauge.json?specHash=" + hash, 404, kNotFound},  // a hash without a spec file
      {"/theme-packs/render/gauge.json?x=1", 404, kNotFound},
      {"/theme-packs/render/gauge/theme-v2.json", 200, revision},
      {"/theme-packs/render/gauge/theme-v2.json?specHash=" + hash, 200, revision},
      {"/theme-packs/render/gauge/theme-v2.json?specHash=%20" + upper_hash, 200, revision},
      {"/theme-packs/render/gauge/theme-v2.json?specHash=00000000", 200, R"({"shipped":"v2"})"},
      {"/theme-packs/render/gauge/theme-v2.json?specHash=xyz", 404, kNotFound},
      {"/theme-packs/render/gauge/theme-v1.json", 200, current},  // no revision: the current pack matches
      {"/theme-packs/render/ab.json", 404, kNotFound},
      {"/theme-packs/render/Gauge.json", 404, kNotFound},
      {"/theme-packs/render/gauge/v2/theme-v2.json", 404, kNotFound},
  };
  ExpectAnswers(cases);
  auto pack = Get("/theme-packs/render/gauge.json");
  EXPECT_EQ(pack->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(pack->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(ThemeRenderPackSpecHash(""), "811c9dc5");
}

}  // namespace
}  // namespace glowdeck::companionapi

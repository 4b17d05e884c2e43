/*
 * Exercises catalog loading, theme lookup and download resolution, and compares the exact error
 * texts as well as the results. Entry and Doc build JSON documents, which LoadError writes to a
 * temporary folder and loads from disk, while the fixture further down serves them over a local
 * HTTPS double. Results and errors are flattened into one string so that success and failure cases
 * can share a table. In those tables an expected text ending in a colon and a blank is matched as
 * a prefix. The fixture swaps in an address policy that admits loopback, because the default
 * policy refuses it.
 */
#include "themepack/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "testing/fakes/temp_dir.hpp"
#include "testing/https_double/https_double.hpp"

namespace glowdeck::themepack {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Has the 64 characters a hex SHA-256 digest needs, so entries built from it pass the digest check
// and only the field under test can fail.
const std::string kDigest(64, 'a');

// The extra text is spliced in just before the closing brace, so it must start with its own comma,
// as in `,"usage":"Live"`. The id is inserted without JSON escaping.
std::string Entry(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","title":"T","downloadAsset":"p.zip","sha256":"{}","bytes":10{}}})", id, kDigest,
                     extra);
}

// Joins the entries with commas and leaves them unparsed, so a case can pass a hand-written object
// next to one from Entry. An empty list gives `"themes":[]`.
std::string Doc(const std::vector<std::string>& entries, int schema = 1) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return fmt::format(R"({{"schemaVersion":{},"generation":2,"themes":[{}]}})", schema, list);
}

// Each call truncates and rewrites the same file, so cases don't see each other's document. The
// temporary stream closes at the end of its statement, which puts the bytes on disk before
// LoadCatalog opens the path. The blanks around the path check that the source is trimmed.
std::string LoadError(const testing::TempDir& dir, const std::string& doc) {
  const std::string path = dir / "catalog.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
  auto c = LoadCatalog("  " + path + " ");
  return c ? "ok" : c.error().Message();
}

TEST(CatalogTest, ValidationStopsAtTheFirstFaultAndNamesIt) {
  testing::TempDir dir("catalog");
  const std::string id64(64, 'x');
  // Limits are tested from both sides: an id of 64 characters loads and one of 65 doesn't, and
  // 33554432 bytes load while 33554433 don't. The index in a message is that of the faulty entry,
  // so a bad second entry reports themes[1]. The duplicate case shows that ids are compared after
  // trimming, since " aurora " collides with "aurora". A blank usage is accepted like an absent
  // one, but "Live" is refused, so usage is case-sensitive.
  const std::pair<std::string, std::string> cases[] = {
      {Doc({Entry("aurora")}), "ok"},
      {Doc({Entry("aurora")}, 2), "catalog schemaVersion=2 unsupported (expected 1)"},
      {Doc({}), "theme catalog is empty"},
      {R"({"schemaVersion":1})", "theme catalog is empty"},
      {Doc({Entry("-ab")}), "themes[0].id must match [a-z0-9-_]{3,64}"},
      {Doc({Entry("_ab")}), "themes[0].id must match [a-z0-9-_]{3,64}"},
      {Doc({Entry("ab")}), "themes[0].id must match [a-z0-9-_]{3,64}"},
      {Doc({Entry("Abc")}), "themes[0].id must match [a-z0-9-_]{3,64}"},
      {Doc({Entry(id64 + "x")}), "themes[0].id must match [a-z0-9-_]{3,64}"},
      {Doc({Entry(id64)}), "ok"},
      {Doc({Entry("aurora"), Entry(" aurora ")}), "themes[1].id duplicates aurora"},
      {Doc({Entry("aurora"), R"({"id":"bolt","sha256":")" + kDigest + R"(","bytes":1,"downloadUrl":" "})"}),
       "themes[1] needs downloadUrl or downloadAsset"},
      {Doc({R"({"id":"bolt","downloadAsset":"b.zip","sha256":" )" + std::string(64, 'F') + R"( ","bytes":1})"}), "ok"},
      {Doc({R"({"id":"bolt","downloadAsset":"b.zip","sha256":")" + std::string(63, 'a') + R"(","bytes":1})"}),
       "themes[0].sha256 must contain a SHA-256 digest"},
      {Doc({R"({"id":"bolt","downloadAsset":"b.zip","sha256":")" + std::string(63, 'a') + R"(g","bytes":1})"}),
       "themes[0].sha256 must contain a SHA-256 digest"},
      {Doc({Entry("aurora"), R"({"id":"bolt","downloadAsset":"b.zip","sha256":")" + kDigest + R"(","bytes":0})"}),
       "themes[1].bytes must be between 1 and 33554432"},
      {Doc({R"({"id":"bolt","downloadAsset":"b.zip","sha256":")" + kDigest + R"(","bytes":33554433})"}),
       "themes[0].bytes must be between 1 and 33554432"},
      {Doc({R"({"id":"bolt","downloadAsset":"b.zip","sha256":")" + kDigest + R"(","bytes":33554432})"}), "ok"},
      {Doc({Entry("aurora", R"(,"usage":"Live")")}),
       R"(themes[0].usage "Live" unsupported (expected "live" or "screensaver"))"},
      {Doc({Entry("aurora", R"(,"usage":" screensaver ","tags":["x"],"themeRev":3)")}), "ok"},
      {Doc({Entry("aurora", R"(,"usage":"  ")")}), "ok"},
      {"{not json", "parse theme catalog: "},
  };
  for (const auto& [doc, want] : cases) {
    const std::string got = LoadError(dir, doc);
    // The rest of such a message is the JSON parser's own wording, which the test leaves open.
    if (want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(want)) << doc;
    } else {
      EXPECT_EQ(want, got) << doc;
    }
  }
  // A source of nothing but blanks counts as no catalog at all and gets its own message instead of
  // a file error.
  EXPECT_EQ("missing theme catalog", LoadCatalog(" \t").error().Message());
  EXPECT_THAT(LoadCatalog(dir / "absent.json").error().Message(), EndsWith("no such file or directory"));
}

TEST(CatalogTest, FindThemeIgnoresCaseAndBlanks) {
  Catalog c;
  // The themes are set directly, without the validation in LoadCatalog, which is how a padded id
  // and two ids differing only in case can stand here.
  c.Themes = {CatalogTheme{.ID = " aurora "}, CatalogTheme{.ID = "bolt", .Title = "first"},
              CatalogTheme{.ID = "BOLT", .Title = "second"}};
  // The stored id is trimmed only for the comparison: the entry comes back with its blanks intact.
  EXPECT_EQ(" aurora ", c.FindTheme("AURORA").value().ID);
  // With two matching ids the earlier entry wins.
  EXPECT_EQ("first", c.FindTheme(" Bolt ").value().Title);
  EXPECT_EQ("missing theme id", c.FindTheme("  ").error().Message());
  // The message quotes the trimmed id, not the text that was passed in.
  EXPECT_EQ(R"(theme "nova" not found in catalog)", c.FindTheme(" nova ").error().Message());
}

// Turns a failure into "error: " plus its message, so one expected string covers both outcomes and
// an error can't be mistaken for a location.
std::string Resolve(std::string_view source, CatalogTheme t) {
  auto r = ResolveThemeDownload(source, t);
  return r ? *r : "error: " + r.error().Message();
}

TEST(CatalogTest, DownloadsResolveAgainstTheCatalog) {
  testing::TempDir dir("catalog");
  // Neither the v2 folder nor this file is created, so the expected paths follow from the text of
  // the source alone.
  const std::string file = dir / "v2/glowdeck-theme-packs.json";
  const std::string web = "https://packs.example.com/static/theme-packs/glowdeck-theme-packs-v2.json";
  struct Case {
    std::string source;
    std::string url;
    std::string asset;
    std::string want;
  };
  // A non-blank URL takes precedence over the asset, as the ignored.zip case shows. For a file
  // source, "packs/./a/../aurora.zip" is cleaned to "packs/aurora.zip" below v2, and
  // "../aurora.zip" climbs one folder out of it. For a web source the last path segment is
  // replaced, a leading slash restarts at the host, and two leading slashes replace the host but
  // keep https.
  const Case cases[] = {
      // A file catalog: the asset under the catalog's folder, cleaned.
      {file, "", "glowdeck-theme-aurora.zip", dir / "v2/glowdeck-theme-aurora.zip"},
      {" " + file + " ", "", " packs/./a/../aurora.zip ", dir / "v2/packs/aurora.zip"},
      {file, "", "../aurora.zip", dir / "aurora.zip"},
      {file, "", "https://cdn.example.com/a.zip", "https://cdn.example.com/a.zip"},
      {file, " https://x.example.com/u.zip ", "ignored.zip", "https://x.example.com/u.zip"},
      // A web catalog: RFC 3986 resolution.
      {web, "", "glowdeck-theme-aurora-v1.3.2.zip",
       "https://packs.example.com/static/theme-packs/glowdeck-theme-aurora-v1.3.2.zip"},
      {web, "", "../aurora.zip", "https://packs.example.com/static/aurora.zip"},
      {web, "", "/aurora.zip", "https://packs.example.com/aurora.zip"},
      {web, "", "//cdn.example.com/a.zip", "https://cdn.example.com/a.zip"},
      {web, "", "a.zip?rev=2", "https://packs.example.com/static/theme-packs/a.zip?rev=2"},
      {web, "https://cdn.example.com/u.zip", "", "https://cdn.example.com/u.zip"},
      {web, "", " ", R"(error: theme "aurora" has no download URL or asset)"},
      {web, "", "a b%zz.zip", "error: parse theme download asset: "},
  };
  for (const auto& c : cases) {
    // The padded id shows that the error message names the theme by its trimmed id.
    const std::string got = Resolve(c.source, {.ID = " aurora ", .DownloadURL = c.url, .DownloadAsset = c.asset});
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(got, StartsWith(c.want)) << c.source << " " << c.asset;
    } else {
      EXPECT_EQ(c.want, got) << c.source << " " << c.asset;
    }
  }
}

// A catalog from outside the machine cannot send the installer to this
// machine's files or network, and no catalog can name a folder (whose
// digest and size would go unchecked).
TEST(CatalogTest, RemoteCatalogsNameOnlyPublicHttpsDownloads) {
  testing::TempDir dir("catalog");
  // The folder and the archive have to exist on disk, because the folder refusal further down
  // depends on what the path really is.
  std::filesystem::create_directories(dir / "packs/aurora");
  std::ofstream(dir / "packs/bolt.zip") << "zip";
  const std::string web = "https://packs.example.com/c/catalog.json";
  // The shared start of the refusals; each case adds only the reason that follows it.
  const std::string refused = R"(error: theme "aurora" download from a remote catalog refused: )";
  const std::pair<CatalogTheme, std::string> remote[] = {
      {{.DownloadURL = dir / "packs/bolt.zip"}, refused + "remote theme downloads require HTTPS"},
      {{.DownloadURL = dir / "packs/aurora"}, refused + "remote theme downloads require HTTPS"},
      {{.DownloadURL = "file:///etc/passwd"}, refused + "remote theme downloads require HTTPS"},
      {{.DownloadURL = "http://packs.example.com/a.zip"}, refused + "remote theme downloads require HTTPS"},
      {{.DownloadAsset = "http://packs.example.com/a.zip"}, refused + "remote theme downloads require HTTPS"},
      {{.DownloadURL = "https://127.0.0.1:47832/v1/x"}, refused + "remote theme URL resolves to blocked address 127.0.0.1"},
      {{.DownloadAsset = "//192.168.1.40/a.zip"}, refused + "remote theme URL resolves to blocked address 192.168.1.40"},
      {{.DownloadAsset = "https://[::1]/a.zip"}, refused + "remote theme URL resolves to blocked address ::1"},
      {{.DownloadAsset = "//user:pw@packs.example.com/a.zip"},
       refused + "remote theme URL must not contain credentials and must include a host"},
      {{.DownloadAsset = "a.zip"}, "https://packs.example.com/c/a.zip"},
  };
  // The binding copies each pair, so the id can be filled in although the table is const.
  for (auto [entry, want] : remote) {
    entry.ID = "aurora";
    EXPECT_EQ(want, Resolve(web, entry)) << entry.DownloadURL << entry.DownloadAsset;
  }
  // A local catalog keeps its file join, but never to a folder.
  const std::string file = dir / "catalog.json";
  // The same kind of location that a remote catalog is refused is accepted when the catalog itself
  // is a local file.
  EXPECT_EQ(dir / "packs/bolt.zip", Resolve(file, {.ID = "aurora", .DownloadAsset = "packs/bolt.zip"}));
  // The trailing slash of the asset is gone from the reported path, so the folder is recognised
  // with or without it.
  EXPECT_EQ(fmt::format(R"(error: theme "aurora" download {} is a folder; a catalog's digest and size need a pack )"
                        "archive",
                        dir / "packs/aurora"),
            Resolve(file, {.ID = "aurora", .DownloadAsset = "packs/aurora/"}));
  // A local path given as the URL goes through the same folder check as an asset.
  EXPECT_THAT(Resolve(file, {.ID = "aurora", .DownloadURL = dir / "packs/aurora"}), EndsWith("need a pack archive"));
}

// Runs the catalog loader against a local HTTPS server whose answer each test sets with Serve
// before calling Load.
class RemoteCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler looks up status and body when a request arrives, so Serve can change the answer
    // after the server has started. The lock is needed because requests are handled on a server
    // thread, not on the test's.
    double_.server().Get("/c/catalog.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    ASSERT_TRUE(double_.Start());
  }

  AddressPolicy Policy() const {
    AddressPolicy p;
    p.allowed = [](const IpAddress& a) { return a.String() == "127.0.0.1"; };
    p.lookup = [](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
      if (host == "catalog.test") return std::vector<IpAddress>{*IpAddress::Parse("127.0.0.1")};
      return Fail(Errorf("lookup {}: no such host", host));
    };
    p.ca_pem = double_.ca_pem();
    return p;
  }

  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  // Reports the number of themes on success, so a test can tell that the whole document was
  // parsed.
  std::string Load() {
    auto c = LoadCatalog(double_.Url("catalog.test", "/c/catalog.json"), Policy());
    return c ? fmt::format("ok {}", c->Themes.size()) : c.error().Message();
  }

  testing::HttpsDouble double_{{"catalog.test"}};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

TEST_F(RemoteCatalogTest, ReadsUpToOneMebibyte) {
  std::string doc = Doc({Entry("aurora"), Entry("bolt")});
  // JSON allows trailing blanks, so the padding brings the document to exactly the limit without
  // changing its meaning. One more blank must then fail on size alone.
  doc.resize(kMaxCatalogBytes, ' ');
  Serve(200, doc);
  EXPECT_EQ("ok 2", Load());
  Serve(200, doc + " ");
  EXPECT_EQ("theme catalog too large: got>1048576 limit=1048576", Load());
}

TEST_F(RemoteCatalogTest, RefusalsAndStatuses) {
  // The body is 602 characters long. Its first 512 are two blanks and 510 letters, and trimming
  // after the cut leaves the 510 expected in the message.
  Serve(404, "  " + std::string(600, 'n') + " ");
  EXPECT_EQ(fmt::format("download theme catalog: status=404 body=\"{}\"", std::string(510, 'n')), Load());
  Serve(200, Doc({Entry("aurora")}, 3));
  EXPECT_EQ("catalog schemaVersion=3 unsupported (expected 1)", Load());
  // Plain http (the local API's own address included) and the production
  // rules for loopback are refused before any request.
  EXPECT_EQ("download theme catalog: remote theme downloads require HTTPS",
            LoadCatalog("http://127.0.0.1:47832/theme-packs/glowdeck-theme-packs-v2.json").error().Message());
  // No policy is passed here, so the default one applies and refuses the loopback address that
  // Policy() would admit.
  EXPECT_EQ("download theme catalog: remote theme URL resolves to blocked address 127.0.0.1",
            LoadCatalog(double_.Url("127.0.0.1", "/c/catalog.json")).error().Message());
  EXPECT_THAT(LoadCatalog(double_.Url("nowhere.test", "/c/catalog.json"), Policy()).error().Message(),
              EndsWith(": resolve remote theme host: lookup nowhere.test: no such host"));
}

}  // namespace
}  // namespace glowdeck::themepack

/*
 * Works through a chain of early exits: each setting that rules pinning out returns success, and
 * after the last of them the asset URL is built, probed and written to the environment. Hooks left
 * null in ReleasePinDeps fall back to the process environment, HeadIsMissing and ::setenv.
 */
#include "daemonhost/release_pin.hpp"

#include <stdlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "daemon/firmware_check.hpp"
#include "firmwareupdate/release.hpp"
#include "httpclient/client.hpp"
#include "versioning/versioning.hpp"

namespace glowdeck::daemonhost {

namespace {

// Only a 404 gives true; a 403 or 500 gives false, and a request without an answer gives an error.
Result<bool> HeadIsMissing(const std::string& url) {
  httpclient::Client client;
  client.timeout = kReleaseAssetProbeTimeout;
  client.follow_redirects = true;
  client.proxy_from_environment = true;
  httpclient::Request req;
  req.method = "HEAD";
  req.url = url;
  req.max_body_bytes = 0;
  auto res = client.Do(std::move(req));
  if (!res) return Fail(res.error());
  return res->status == 404;
}

}  // namespace

Status PinFirmwareManifestToAppRelease(const ReleasePinDeps& deps) {
  const daemon::EnvLookup& env = deps.getenv ? deps.getenv : daemon::ProcessEnv();
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  if (get("GLOWDECK_DISABLE_MAC_APP_SELF_UPDATE") != "1") return Ok();
  if (!TrimSpace(get(daemon::kFirmwareManifestURLEnv)).empty()) return Ok();
  auto version = versioning::ParseSemVer(get("GLOWDECK_MAC_APP_VERSION"));
  if (!version) return Ok();
  const std::string base = TrimSpace(get(kReleaseDownloadBaseEnv));
  const std::string repo = TrimSpace(get(kReleaseRepoEnv));
  // The maker's release location is a deployment setting; without it the
  // app's release cannot be named.
  if (base.empty() || repo.empty()) return Ok();

  const std::string url = firmwareupdate::GithubReleaseAssetURL(base, repo, "v" + version->String(), "firmware-manifest.json");
  auto missing = deps.assetMissing ? deps.assetMissing(url) : HeadIsMissing(url);
  // Only a definite 404 stops the pin. A probe that failed, say by timeout, still pins, so a brief
  // network fault does not lose the setting.
  if (missing && *missing) return Ok();
  if (deps.setenv) return deps.setenv(daemon::kFirmwareManifestURLEnv, url);
  // The 1 asks for overwriting: a variable holding only blanks passes the check above and must be
  // replaced.
  if (::setenv(daemon::kFirmwareManifestURLEnv, url.c_str(), 1) != 0) return Fail(SyscallError("setenv", errno));
  return Ok();
}

}  // namespace glowdeck::daemonhost

/*
 * Makes key pairs and signatures by running the minisign program, with keys, input and output
 * passed as files in one folder. The constructor writes test.key, which each later signing call
 * reads, while the public text is kept in memory. A failed run or file access surfaces as
 * std::runtime_error.
 */
#include "testing/update_signing/update_signing.hpp"

#include <stdexcept>
#include <vector>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "childproc/childproc.hpp"

namespace glowdeck::testing {
namespace {

void RunMinisign(const std::vector<std::string>& args) {
  childproc::Command cmd;
  cmd.path = "/usr/bin/minisign";
  cmd.args = args;
  cmd.env = childproc::Environ();
  // Bounds the run at 60 seconds, so a stuck minisign cannot hang the test.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto result = childproc::Run(ctx, cmd);
  cancel();
  if (result.err) throw std::runtime_error("minisign failed: " + result.err->Message());
}

std::string ReadOrThrow(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) throw std::runtime_error(text.error().Message());
  return *text;
}

}  // namespace

MinisignTestKey::MinisignTestKey(std::string dir) : dir_(std::move(dir)) {
  // -W makes the key without a password, so nothing prompts; -f overwrites a pair left in dir_.
  RunMinisign({"-G", "-f", "-W", "-p", dir_ + "/test.pub", "-s", dir_ + "/test.key"});
  public_text_ = ReadOrThrow(dir_ + "/test.pub");
}

std::string MinisignTestKey::PublicKeyBase64() const { return Base64Encode(public_text_); }

std::string MinisignTestKey::Sign(std::string_view data, bool legacy) const {
  // Fixed names: calls sharing a folder overwrite each other's files and must not overlap.
  const std::string file = dir_ + "/to-sign";
  const std::string sig = dir_ + "/to-sign.minisig";
  if (auto st = WriteFilePlain(file, data); !st) throw std::runtime_error(st.error().Message());
  std::vector<std::string> args{"-S", "-s", dir_ + "/test.key", "-m", file, "-x", sig, "-t", "glowdeck test"};
  // Goes right after the action flag, giving -S -l -s and so on.
  if (legacy) args.insert(args.begin() + 1, "-l");
  RunMinisign(args);
  return ReadOrThrow(sig);
}

std::string MinisignTestKey::SignBase64(std::string_view data, bool legacy) const {
  return Base64Encode(Sign(data, legacy));
}

}  // namespace glowdeck::testing

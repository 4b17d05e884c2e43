/*
 * Keeps both errors by value in one shared node: Message gives "first: second", and Causes hands
 * out both, first ahead of second, so a search of the chain reaches either branch.
 */
#include "usb/joined_error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace glowdeck::usb {

namespace {

class JoinedError final : public ErrorNode {
 public:
  JoinedError(Error first, Error second) : first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override { return first_.Message() + ": " + second_.Message(); }
  std::vector<Error> Causes() const override { return {first_, second_}; }

 private:
  Error first_;
  Error second_;
};

}  // namespace

Error JoinWrap(const Error& first, const Error& second) {
  return Error(std::make_shared<JoinedError>(first, second));
}

}  // namespace glowdeck::usb

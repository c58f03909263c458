/*
 * Errors hold an immutable message and cause list behind a shared pointer; is() compares pointer
 * identity and searches the causes depth-first.
 */
#include "base/error.h"

namespace velmora {

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), {}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(causes)})) {}

bool Error::is(const Error& target) const {
  if (sameAs(target)) return true;
  for (const auto& c : impl_->causes) {
    if (c.is(target)) return true;
  }
  return false;
}

}  // namespace velmora

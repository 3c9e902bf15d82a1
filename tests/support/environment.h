#pragma once
// Environment variables for tests, the same on every platform.
#include <optional>
#include <string>

namespace brenvo::testsupport {

/// The value of `name`, or nothing when it is unset.
std::optional<std::string> GetEnv(const std::string& name);

/// Sets `name` to `value` (UTF-8) for this process and the children it starts.
void SetEnv(const std::string& name, const std::string& value);

/// Removes `name` from this process's environment.
void UnsetEnv(const std::string& name);

/// Sets (or, with nothing, removes) one variable for the life of the object and
/// puts the earlier value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace brenvo::testsupport

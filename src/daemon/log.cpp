#include "daemon/log.h"

#include <string>

namespace brenvo::daemon {

void Log::Line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard lock(mu_);
  out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out_.flush();
  // A stream left in a failed state would swallow every later line too.
  if (!out_) out_.clear();
}

}  // namespace brenvo::daemon

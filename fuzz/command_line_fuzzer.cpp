// The command line through the real command tree and the real framework:
// dispatch, flag parsing, help screens, suggestions, the completion scripts
// and the hidden completion request. The input is split at NUL bytes into the
// words after the program name.
//
// The program's own actions would start a daemon or talk to one, so before
// each run they are swapped, through the framework's public API, for stand-ins
// that touch nothing: an action may run only with the words its command's
// rule accepts, and the stand-in of "add" checks its hostname as the real one
// does first. The framework's own commands (help, completion, __complete) run
// as they are and write into memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/execute.h"
#include "commands/root.h"
#include "proxy/hostname.h"

namespace {

using brenvo::Error;
using brenvo::cli::Candidate;
using brenvo::cli::Command;

// Each word ends at a NUL, as in argv; the last one may end with the input.
// So "" gives no words and "\0" one empty word.
std::vector<std::string> splitWords(std::string_view input) {
  std::vector<std::string> words;
  while (!input.empty()) {
    std::size_t nul = input.find('\0');
    words.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  return words;
}

Error standInAction(Command& command, const std::vector<std::string>& args) {
  if (Error refused = command.Args().Check(command, args)) {
    std::fprintf(stderr, "command_line_fuzzer: %s ran with words its rule refuses: %s\n",
                 command.CommandPath().c_str(), refused.message().c_str());
    std::abort();
  }
  if (command.Name() == "add") {
    auto checked = brenvo::proxy::NormalizeHostname(args.at(0));
    if (!checked) return checked.error();
  }
  return {};
}

// What a daemon with two targets would offer for the positional words.
std::vector<Candidate> standInCompletion(Command&, const std::vector<std::string>&, std::string_view) {
  return {{"alpha", "abcdefghijklmnopqrstuvwx.tcp.brenvo.io"}, {"13370", "alpha"}};
}

void replaceActions(Command& command) {
  if (command.HasAction()) command.SetAction(standInAction);
  if (command.CompleteArgs()) command.SetCompleteArgs(standInCompletion);
  for (Command* child : command.Commands()) replaceActions(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = splitWords(std::string_view(reinterpret_cast<const char*>(data), size));
  auto root = brenvo::commands::newRootCmd();
  replaceActions(*root);
  std::ostringstream out;
  std::ostringstream err;
  root->SetOut(out).SetErr(err);
  (void)brenvo::cli::Execute(*root, words);
  return 0;
}

/*
 * Answers a completion request by reading the words typed so far against the command tree.
 * Complete splits off the last word, lets Find pick the command, and has readTyped sort the other
 * words into given flags, positional words and a flag that may still wait for its value. That
 * result decides between flag names and positional candidates, and one prefix filter at the end
 * serves both. runComplete prints what is left, one candidate per line.
 */
#include "cli/complete.h"

#include <set>

#include "cli/dispatch.h"

namespace brenvo::cli {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// What the words typed after a command tell about the next one.
struct Typed {
  std::set<std::string> given_flags;
  std::vector<std::string> positional;
  const Flag* awaiting_value = nullptr;  // the last word is a value flag without its value
  bool flags_ended = false;              // a "--" was typed
};

/// Reads the words like flag parsing does, but never fails: completion must
/// still offer something on a line that does not parse yet.
Typed readTyped(const FlagSet& flags, const std::vector<std::string>& words) {
  Typed typed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool is_last = i + 1 == words.size();
    // A lone "-" has fewer than two characters and so counts as a positional word, like anything
    // after "--".
    if (typed.flags_ended || word.size() < 2 || word[0] != '-') {
      typed.positional.push_back(word);
    } else if (word == "--") {
      typed.flags_ended = true;
    } else if (word[1] == '-') {
      const auto eq = word.find('=');
      // Without "=" the length is npos and the rest of the word is taken; in "--port=80" eq is 6,
      // so the length 4 gives "port".
      const Flag* flag = flags.Lookup(std::string_view(word).substr(2, eq == std::string::npos ? eq : eq - 2));
      if (flag == nullptr) continue;
      typed.given_flags.insert(flag->name);
      if (flag->TakesValue() && eq == std::string::npos) {
        if (is_last) typed.awaiting_value = flag;
        // Steps over the value, so that "80" in "--port 80" is not taken for a positional word.
        // After a last word this merely ends the loop.
        ++i;
      }
    } else {
      // Walks a cluster such as "-vp80": a switch passes on to the next letter, while a flag with
      // a value ends the walk, its value being the rest of the word or, if nothing is left, the
      // next word.
      for (std::size_t k = 1; k < word.size(); ++k) {
        const Flag* flag = flags.LookupShorthand(word[k]);
        if (flag == nullptr) break;
        typed.given_flags.insert(flag->name);
        if (!flag->TakesValue()) continue;
        if (k + 1 == word.size()) {
          if (is_last) typed.awaiting_value = flag;
          ++i;
        }
        break;
      }
    }
  }
  return typed;
}

std::vector<Candidate> flagCandidates(const Command& command, const Typed& typed) {
  std::vector<Candidate> out;
  for (const Flag* flag : command.Flags().Sorted()) {
    if (flag->hidden || typed.given_flags.count(flag->name) != 0) continue;
    out.push_back({"--" + flag->name, flag->usage});
  }
  return out;
}

std::vector<Candidate> positionalCandidates(Command& command, const Typed& typed, std::string_view to_complete) {
  std::vector<Candidate> out;
  if (typed.positional.empty()) {
    // Help is let through by identity, whatever IsAvailable says of it, and only at the root, the
    // command without a parent.
    const Command* help = command.Parent() == nullptr ? command.HelpCommand() : nullptr;
    for (const Command* child : command.SortedCommands()) {
      if (child->IsAvailable() || child == help) out.push_back({child->Name(), child->Short()});
    }
  }
  if (command.CompleteArgs() && command.Args().Room(typed.positional.size()) > 0) {
    auto offered = command.CompleteArgs()(command, typed.positional, to_complete);
    out.insert(out.end(), offered.begin(), offered.end());
  }
  return out;
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  return line;
}

Error runComplete(Command& request, const std::vector<std::string>& args) {
  const bool with_descriptions = request.CalledAs() != kCompleteRequestNoDesc;
  for (const Candidate& candidate : Complete(request.Root(), args)) {
    request.Out() << candidate.value;
    const std::string description = firstLine(candidate.description);
    if (with_descriptions && !description.empty()) request.Out() << '\t' << description;
    request.Out() << '\n';
  }
  request.Out().flush();
  return {};
}

}  // namespace

std::vector<Candidate> Complete(Command& root, std::vector<std::string> words) {
  const std::string to_complete = words.empty() ? std::string() : words.back();
  if (!words.empty()) words.pop_back();

  Found found = Find(root, std::move(words));
  Command& command = *found.command;
  const Typed typed = readTyped(command.Flags(), found.args);
  // The word under the cursor is the value of that flag, so neither names nor positional
  // candidates fit there.
  if (typed.awaiting_value != nullptr) return {};

  std::vector<Candidate> all;
  if (!typed.flags_ended && startsWith(to_complete, "-")) {
    if (to_complete.find('=') != std::string::npos) return {};
    all = flagCandidates(command, typed);
  } else {
    all = positionalCandidates(command, typed, to_complete);
  }

  std::vector<Candidate> out;
  for (auto& candidate : all) {
    if (startsWith(candidate.value, to_complete)) out.push_back(std::move(candidate));
  }
  return out;
}

std::unique_ptr<Command> NewCompleteCmd() {
  auto request = std::make_unique<Command>(std::string(kCompleteRequest) + " [command-line]",
                                           "Request completion candidates for a command line");
  request->AddAlias(std::string(kCompleteRequestNoDesc));
  request->SetHidden(true);
  // The words belong to the line being completed. Were they parsed here, a "--help" among them
  // would print this command's own help.
  request->SetRawArgs(true);
  request->SetAction(runComplete);
  return request;
}

}  // namespace brenvo::cli

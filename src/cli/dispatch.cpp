#include "cli/dispatch.h"

#include <optional>

#include "cli/command.h"

namespace brenvo::cli {
namespace {

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

/// True when `word` is a flag that consumes the next word as its value. An
/// unknown flag is assumed to take one, so that subcommand flags written
/// before the subcommand's name ("--name x add ...") do not pass for names.
bool consumesNextWord(const FlagSet& flags, const std::string& word) {
  if (word.find('=') != std::string::npos) return false;
  if (startsWith(word, "--")) {
    const Flag* flag = flags.Lookup(std::string_view(word).substr(2));
    return flag == nullptr || flag->TakesValue();
  }
  if (word.size() == 2 && word[0] == '-') {
    const Flag* flag = flags.LookupShorthand(word[1]);
    return flag == nullptr || flag->TakesValue();
  }
  return false;
}

/// Visits the positional words of `words` up to "--"; stops when `visit` says so.
template <class Visit>
void forEachPositional(const Command& command, const std::vector<std::string>& words, Visit visit) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return;
    if (consumesNextWord(command.Flags(), word)) {
      ++i;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') continue;
    if (!visit(i)) return;
  }
}

std::optional<std::size_t> firstPositional(const Command& command, const std::vector<std::string>& words) {
  std::optional<std::size_t> first;
  forEachPositional(command, words, [&](std::size_t i) {
    first = i;
    return false;
  });
  return first;
}

}  // namespace

std::vector<std::string> PositionalWords(const Command& command, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  forEachPositional(command, words, [&](std::size_t i) {
    out.push_back(words[i]);
    return true;
  });
  return out;
}

Found Find(Command& root, std::vector<std::string> words) {
  Command* command = &root;
  for (;;) {
    const auto index = firstPositional(*command, words);
    if (!index) break;
    Command* child = command->FindChild(words[*index]);
    if (child == nullptr) break;
    child->SetCalledAs(words[*index]);
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(*index));
    command = child;
  }
  return {command, std::move(words)};
}

Error FindChecked(Command& root, const std::vector<std::string>& words, Found& found) {
  found = Find(root, words);
  const Command& command = *found.command;
  if (!command.Args().IsDefault()) return {};
  // Checked before any flag is parsed, so that a mistyped command name is
  // reported even when --help is given too.
  return command.Args().Check(command, PositionalWords(command, found.args));
}

}  // namespace brenvo::cli

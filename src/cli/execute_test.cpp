/*
 * Sends whole command lines through Execute on a small in-memory tree and checks the returned
 * error, both output streams and the list of actions that ran. A new Tree is built for each
 * command line, because Execute adds commands and flags to the tree, and the streams and the call
 * list keep what earlier runs left. Help screens are compared as complete texts, so a change of
 * layout, order or wording in the help code shows up here. In the table-driven tests the printed
 * words of the case label a failure.
 */
#include "cli/execute.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "cli/complete.h"

namespace brenvo::cli {
namespace {

/// A small tree with the shapes the framework must handle: flags of every
/// type, an exact-count command with an alias and a completion hook, a group
/// without an action, and a hidden command with a long name.
class Tree {
 public:
  Tree() : root_(std::make_unique<Command>("tool", "Does tool things")) {
    // The long text ends in two newlines, yet kRootHelp expects a single blank line before
    // "Usage:", as for the commands whose text has none.
    root_->SetLong("Tool does things.\n\n").SetVersion("1.2.3").SetOut(out_).SetErr(err_);

    auto serve = std::make_unique<Command>("serve", "Serve files");
    serve->SetArgs(ArgsRule::None());
    auto& flags = serve->Flags();
    // The returned pointers refer to the flags' values. The action reads them when it runs, and so
    // records what the parse stored.
    const auto* port = flags.Int("port", 'p', 0, "Port to listen on");
    // The line break in the usage serves two checks: kServeHelp expects the second line indented
    // under the first, and a completion request expects "Label" alone.
    const auto* label = flags.String("label", "", "Label\nshown in lists");
    (void)flags.Int("workers", 4, "Worker threads");
    (void)flags.String("root", "/srv", "Directory to serve");
    (void)flags.Bool("debug", "Debug output");
    // Lookup cannot give null here, as the flag was defined just above. Being hidden, "debug" is
    // absent from kServeHelp and from the candidates for "serve -".
    flags.Lookup("debug")->hidden = true;
    // The actions capture this, so a Tree must stay where it was built for as long as its commands
    // can run.
    serve->SetAction([this, port, label](Command&, const std::vector<std::string>&) {
      record("serve port=" + std::to_string(*port) + " label=" + *label);
      return Error{};
    });
    root_->AddCommand(std::move(serve));

    auto get = std::make_unique<Command>("get <key>", "Get one thing");
    get->AddAlias("g").SetArgs(ArgsRule::Exactly(1));
    get->SetAction([this](Command& self, const std::vector<std::string>& args) {
      record(self.Name() + " " + args.at(0));
      // The word "fail" selects the stored error, which ActionErrorIsReturnedAsIs then looks for
      // in the result.
      return args[0] == "fail" ? action_error_ : Error{};
    });
    get->SetCompleteArgs([](Command&, const std::vector<std::string>&, std::string_view) {
      // The order is not alphabetical, so the expected lines also show that candidates keep the
      // order of the hook. The empty description of "beta" must give a line without a tab.
      return std::vector<Candidate>{{"alpha", "first"}, {"beta", ""}, {"alphabet", "third"}};
    });
    root_->AddCommand(std::move(get));

    // Has neither an action nor an argument rule, so "group" alone gets past the checks and ends
    // in its help screen.
    auto group = std::make_unique<Command>("group", "Grouped commands");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->SetArgs(ArgsRule::None()).SetAction([this](Command&, const std::vector<std::string>&) {
      record("leaf");
      return Error{};
    });
    group->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(group));

    auto hidden = std::make_unique<Command>("internal-maintenance-task", "Not for users");
    hidden->SetHidden(true).SetAction([this](Command&, const std::vector<std::string>&) {
      record("internal");
      return Error{};
    });
    root_->AddCommand(std::move(hidden));
  }

  Error Run(const std::vector<std::string>& args) { return Execute(*root_, args); }
  Command& root() { return *root_; }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  const std::vector<std::string>& calls() const { return calls_; }
  const Error& actionError() const { return action_error_; }

 private:
  void record(std::string call) { calls_.push_back(std::move(call)); }

  std::ostringstream out_;
  std::ostringstream err_;
  std::vector<std::string> calls_;
  Error action_error_{"it failed"};
  // Declared last and so destroyed first: the commands were given the two streams, and their
  // actions point back into this object.
  std::unique_ptr<Command> root_;
};

// The name column is much wider than "completion" needs, because the 25 characters of
// "internal-maintenance-task" count for the width although the command is not listed. In
// kGroupHelp, with no such sibling, the column is narrower.
const std::string kRootHelp =
    "Tool does things.\n"
    "\n"
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion                Generate the autocompletion script for the specified shell\n"
    "  get                       Get one thing\n"
    "  group                     Grouped commands\n"
    "  help                      Help about any command\n"
    "  serve                     Serve files\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for tool\n"
    "  -v, --version   version for tool\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

// Flags are listed by name, not in the order of definition. Defaults appear for 4 and "/srv", but
// not for the zero of "port" or the empty text of "label".
const std::string kServeHelp =
    "Serve files\n"
    "\n"
    "Usage:\n"
    "  tool serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for serve\n"
    "      --label string   Label\n"
    "                       shown in lists\n"
    "  -p, --port int       Port to listen on\n"
    "      --root string    Directory to serve (default \"/srv\")\n"
    "      --workers int    Worker threads (default 4)\n";

// The usage line keeps "<key>" from the text given to the constructor, while the name in "help for
// get" and in the alias list is the first word alone.
const std::string kGetHelp =
    "Get one thing\n"
    "\n"
    "Usage:\n"
    "  tool get <key> [flags]\n"
    "\n"
    "Aliases:\n"
    "  get, g\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for get\n";

// A command that only groups others shows "[command]" without "[flags]", the form used for
// commands that have an action.
const std::string kGroupHelp =
    "Grouped commands\n"
    "\n"
    "Usage:\n"
    "  tool group [command]\n"
    "\n"
    "Available Commands:\n"
    "  leaf        A leaf\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for group\n"
    "\n"
    "Use \"tool group [command] --help\" for more information about a command.\n";

TEST(Execute, DispatchesToTheNamedCommandWithItsFlagsAndWords) {
  // In {"-p", "80", "serve"} the root does not know -p, so Find assumes it takes a value, skips
  // "80" and picks "serve"; the words left over, "-p 80", are then parsed with the flags of serve.
  // The value 0x50 is hexadecimal for 80. In {"get", "--", "serve"} the search stops at "--", so
  // "serve" stays an argument of get.
  const struct {
    std::vector<std::string> args;
    std::string call;
  } cases[] = {
      {{"serve"}, "serve port=0 label="},
      {{"serve", "--port", "80", "--label=x"}, "serve port=80 label=x"},
      {{"serve", "-p0x50"}, "serve port=80 label="},
      // flags of the subcommand before its name
      {{"--label", "x", "serve"}, "serve port=0 label=x"},
      {{"-p", "80", "serve"}, "serve port=80 label="},
      {{"get", "k"}, "get k"},
      {{"g", "k"}, "get k"},
      {{"get", "--", "-k"}, "get -k"},
      {{"get", "--", "serve"}, "get serve"},
      {{"group", "leaf"}, "leaf"},
      {{"internal-maintenance-task"}, "internal"},
  };
  for (const auto& c : cases) {
    Tree tree;
    Error err = tree.Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    // An Error converts to true when it holds a failure. ASSERT ends the test at the first such
    // case, since the checks below would say little after it.
    ASSERT_FALSE(err) << label << ": " << err.message();
    // Comparing the whole list also proves that the action ran exactly once and no other did.
    EXPECT_EQ(tree.calls(), std::vector<std::string>{c.call}) << label;
    EXPECT_EQ(tree.out(), "") << label;
    EXPECT_EQ(tree.err(), "") << label;
  }
}

TEST(Execute, UsageErrorsAreReturnedUnprintedAndNoActionRuns) {
  // The errors arise at different stages. FindChecked rejects "nope" before a flag is read, which
  // is why it wins over --help and --bogus. Parse then reports bad flags, and the argument rule
  // comes last. The case {"--", "nope"} passes the first stage, because PositionalWords stops at
  // "--", and is caught by the rule check after parsing. The version flag is added to the root
  // alone, so "serve --version" is unknown.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"tool\""},
      // a mistyped command beats help and flag errors
      {{"nope", "--help"}, "unknown command \"nope\" for \"tool\""},
      {{"nope", "--bogus"}, "unknown command \"nope\" for \"tool\""},
      {{"--", "nope"}, "unknown command \"nope\" for \"tool\""},
      {{"SERVE"}, "unknown command \"SERVE\" for \"tool\"\n\nDid you mean this?\n\tserve\n"},
      {{"srve"}, "unknown command \"srve\" for \"tool\"\n\nDid you mean this?\n\tserve\n"},
      // registration order, not alphabetical
      {{"se"}, "unknown command \"se\" for \"tool\"\n\nDid you mean this?\n\tserve\n\tget\n"},
      {{"completon"}, "unknown command \"completon\" for \"tool\"\n\nDid you mean this?\n\tcompletion\n"},
      // hidden commands and help are never suggested
      {{"internal"}, "unknown command \"internal\" for \"tool\""},
      {{"helpp"}, "unknown command \"helpp\" for \"tool\""},
      {{"serve", "extra"}, "unknown command \"extra\" for \"tool serve\""},
      {{"group", "leaf", "x"}, "unknown command \"x\" for \"tool group leaf\""},
      {{"completion", "tcsh"}, "unknown command \"tcsh\" for \"tool completion\""},
      {{"get"}, "accepts 1 arg(s), received 0"},
      {{"get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"serve", "--bogus", "--help"}, "unknown flag: --bogus"},
      {{"serve", "--version"}, "unknown flag: --version"},
      {{"serve", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"serve", "--port"}, "flag needs an argument: --port"},
      {{"serve", "--port", "x"}, "invalid argument \"x\" for \"-p, --port\" flag: not an integer"},
      {{"--help=x"}, "invalid argument \"x\" for \"-h, --help\" flag: not a boolean (use true or false)"},
      {{"serve", "---port"}, "bad flag syntax: ---port"},
  };
  for (const auto& c : cases) {
    Tree tree;
    Error err = tree.Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(err) << label;
    EXPECT_EQ(err.message(), c.message) << label;
    // Failing lines must leave no trace: no action has run and, as Execute leaves reporting to its
    // caller, both streams are empty.
    EXPECT_TRUE(tree.calls().empty()) << label;
    EXPECT_EQ(tree.out(), "") << label;
    EXPECT_EQ(tree.err(), "") << label;
  }
}

TEST(Execute, ActionErrorIsReturnedAsIs) {
  Tree tree;
  Error err = tree.Run({"get", "fail"});
  // Execute returns the result of Run directly, with no text of its own around it.
  EXPECT_TRUE(err.Same(tree.actionError()));
}

TEST(Execute, HelpScreens) {
  // Different routes must end in the same screen: no words at all, the flag, the help command and
  // an alias. "-hv" sets both flags in one cluster, and Execute looks at help first. "serve extra
  // --help" succeeds because the argument rule is checked only after the help flag.
  const struct {
    std::vector<std::string> args;
    // A reference to one of the constants above, which live until the program ends, so the table
    // holds no copies of the long texts.
    const std::string& screen;
  } cases[] = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      // help beats version
      {{"-v", "-h"}, kRootHelp},
      {{"-hv"}, kRootHelp},
      {{"serve", "-h"}, kServeHelp},
      {{"help", "serve"}, kServeHelp},
      // the positional rule is not applied when help is asked for
      {{"serve", "extra", "--help"}, kServeHelp},
      {{"get", "--help"}, kGetHelp},
      {{"g", "-h"}, kGetHelp},
      {{"help", "g"}, kGetHelp},
      // a command without an action shows its help
      {{"group"}, kGroupHelp},
      {{"help", "group"}, kGroupHelp},
  };
  for (const auto& c : cases) {
    Tree tree;
    Error err = tree.Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(err) << label << ": " << err.message();
    EXPECT_EQ(tree.out(), c.screen) << label;
    EXPECT_EQ(tree.err(), "") << label;
    EXPECT_TRUE(tree.calls().empty()) << label;
  }
}

TEST(Execute, HelpOfTheHelpAndCompletionCommands) {
  Tree tree;
  // The help command gets its own -h flag, since addHelpFlags runs after it has been added to the
  // tree.
  ASSERT_FALSE(tree.Run({"help", "help"}));
  EXPECT_EQ(tree.out(),
            "Help provides help for any command in the application.\n"
            "Simply type tool help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  tool help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n");

  Tree bash;
  ASSERT_FALSE(bash.Run({"completion", "bash", "--help"}));
  // Only the first line and the flag block are compared; the loading instructions between them are
  // left unchecked.
  EXPECT_EQ(bash.out().substr(0, bash.out().find('\n')), "Generate the autocompletion script for tool for the bash shell.");
  EXPECT_NE(bash.out().find("Flags:\n  -h, --help              help for bash\n"
                            "      --no-descriptions   disable completion descriptions\n"),
            std::string::npos)
      << bash.out();
}

TEST(Execute, VersionLine) {
  for (const auto& flag : {"-v", "--version", "--version=true"}) {
    Tree tree;
    ASSERT_FALSE(tree.Run({flag})) << flag;
    EXPECT_EQ(tree.out(), "tool version 1.2.3\n") << flag;
  }
  // A version flag that is given but false must not print the version. The root has no action, so
  // its help screen follows, as with no words at all.
  Tree off;
  ASSERT_FALSE(off.Run({"--version=false"}));
  EXPECT_EQ(off.out(), kRootHelp);
}

TEST(Execute, UnknownHelpTopicGoesToTheErrorStreamWithTheRootUsage) {
  Tree tree;
  Error err = tree.Run({"help", "nope", "a`b"});
  // An unknown topic is not an error to the caller: Execute succeeds, and the message is found on
  // the error stream instead.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tree.out(), "");
  // Cuts off the long text, since the message is followed by the part of the root's screen from
  // "Usage:" on.
  const std::string usage = kRootHelp.substr(kRootHelp.find("Usage:"));
  // A topic is shown between backquotes, but one that contains a backquote is put in double quotes
  // instead.
  EXPECT_EQ(tree.err(), "Unknown help topic [`nope` \"a`b\"]\n" + usage);
}

TEST(Execute, CompletionRequestCommandExistsOnlyWhenNamed) {
  Tree tree;
  // Any line that does not start with a request name would do here; the lookups below come after
  // Execute has added its parts.
  ASSERT_FALSE(tree.Run({"--help"}));
  EXPECT_EQ(tree.root().FindChild("__complete"), nullptr);
  EXPECT_EQ(tree.root().FindChild("__completeNoDesc"), nullptr);

  Tree other;
  // Only the first word can name the request. In second place it is an ordinary word, which the
  // rule of serve turns down.
  EXPECT_EQ(other.Run({"serve", "__complete"}).message(), "unknown command \"__complete\" for \"tool serve\"");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline yields no extra entry for the final newline, and empty output gives an empty list, so
  // "no candidates" differs from one blank line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Execute, CompletionRequests) {
  using Lines = std::vector<std::string>;
  // The first word picks the request and the last is the one being completed, so a bare
  // "__complete" acts like one with an empty word. After "-p1" the port flag counts as given, and
  // "--p" finds nothing. After "--port" the next word is its value, so the list is empty. "get
  // alpha" has used up its one argument, and the hook is not asked again. "--help" is offered for
  // serve although Tree does not define it, because Execute adds it before the request runs.
  const struct {
    std::vector<std::string> args;
    Lines expected;
  } cases[] = {
      {{"__complete", ""},
       {"completion\tGenerate the autocompletion script for the specified shell", "get\tGet one thing",
        "group\tGrouped commands", "help\tHelp about any command", "serve\tServe files"}},
      {{"__complete"},
       {"completion\tGenerate the autocompletion script for the specified shell", "get\tGet one thing",
        "group\tGrouped commands", "help\tHelp about any command", "serve\tServe files"}},
      {{"__completeNoDesc", "g"}, {"get", "group"}},
      {{"__complete", "internal"}, {}},
      {{"__complete", "group", ""}, {"leaf\tA leaf"}},
      {{"__complete", "completion", "f"}, {"fish\tGenerate the autocompletion script for fish"}},
      {{"__complete", "help", "gr"}, {"group\tGrouped commands"}},
      {{"__complete", "help", "group", ""}, {"leaf\tA leaf"}},
      // flags: visible ones not given yet; the description is the first line of the usage
      {{"__complete", "serve", "-"},
       {"--help\thelp for serve", "--label\tLabel", "--port\tPort to listen on", "--root\tDirectory to serve",
        "--workers\tWorker threads"}},
      {{"__complete", "serve", "--port", "1", "--r"}, {"--root\tDirectory to serve"}},
      {{"__complete", "serve", "-p1", "--p"}, {}},
      {{"__complete", "serve", "--port=8", ""}, {}},
      // a flag's value is not completed
      {{"__complete", "serve", "--port", ""}, {}},
      {{"__complete", "serve", "-p", ""}, {}},
      // the positional hook, filtered by what is typed, until the rule is satisfied
      {{"__complete", "get", ""}, {"alpha\tfirst", "beta", "alphabet\tthird"}},
      {{"__complete", "g", "alp"}, {"alpha\tfirst", "alphabet\tthird"}},
      {{"__completeNoDesc", "get", "--", "a"}, {"alpha", "alphabet"}},
      {{"__complete", "get", "alpha", ""}, {}},
  };
  for (const auto& c : cases) {
    Tree tree;
    Error err = tree.Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_FALSE(err) << label << ": " << err.message();
    EXPECT_EQ(lines(tree.out()), c.expected) << label;
    // Completing a line may call its hook, but must not run the action of the command it names.
    EXPECT_TRUE(tree.calls().empty()) << label;
  }
}

TEST(Execute, CompletionScriptsCallTheRequestCommand) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Tree with;
    ASSERT_FALSE(with.Run({"completion", shell}));
    // The blanks on both sides matter: without the trailing one the search would also match
    // "__completeNoDesc", and the test could not tell the two requests apart.
    EXPECT_NE(with.out().find(" __complete "), std::string::npos) << shell;
    EXPECT_EQ(with.out().find("__completeNoDesc"), std::string::npos) << shell;

    Tree without;
    // The flag follows the shell name because it belongs to the shell's subcommand, not to
    // "completion" itself.
    ASSERT_FALSE(without.Run({"completion", shell, "--no-descriptions"}));
    EXPECT_NE(without.out().find(" __completeNoDesc "), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace brenvo::cli

/*
 * Keeps one script template per shell and fills it in with fmt. CompletionScript picks the
 * template and hands over the same four arguments whichever shell is asked for; a template uses
 * those it needs. At completion time the script passes the words up to the cursor to the program's
 * request command and gives the returned lines to the shell in the form that shell expects. Since
 * the templates are format strings, a literal brace of the script is written twice in them.
 */
#include "cli/completion_scripts.h"

#include <fmt/format.h>

#include "cli/complete.h"

namespace brenvo::cli {
namespace {

/// A shell function name derived from the program name.
std::string identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    // Compares ranges directly, so the result does not depend on the locale as isalnum would.
    // Other bytes become "_": "my-tool" gives "my_tool", and a character of two bytes in UTF-8
    // gives two underscores.
    const bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(word_char ? c : '_');
  }
  return out;
}

// {0}: program, {1}: function, {2}: request command, {3}: 1 with descriptions.
//
// Bash hands the completion function the raw command line; readline then puts
// the reply in place of the text after an unclosed quote or after the last
// unquoted word-break character (so "host:port" is completed after the
// colon). The script reads the line the way the shell will, so that the
// program gets unquoted words, and writes each reply in the form its place on
// the line needs. It relies on nothing from bash-completion.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for {0}
# Load it with: source <({0} completion bash)

# Reads the command line up to the cursor as the shell will. Sets words to
# the unquoted words, the last being the one under the cursor (empty after a
# blank), open_quote to the quote left open in it, and typed_before to how
# much of it (unquoted) lies in front of the text that readline replaces.
__{1}_read_line() {{
    local line=$1 word='' quote='' c i in_word=0 after_break=0 after_quote=0
    words=()
    for (( i = 0; i < ${{#line}}; i++ )); do
        c=${{line:i:1}}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=''; else word+=$c; fi
        elif [[ $c == '\' ]]; then
            (( ++i ))
            c=${{line:i:1}}
            in_word=1
            [[ $c == $'\n' ]] && continue
            [[ $quote == '"' && $c != [\$\`\"\\] ]] && word+='\'
            word+=$c
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then quote=''; else word+=$c; fi
        elif [[ $c == [[:space:]] ]]; then
            (( in_word )) && words+=("$word")
            word='' in_word=0 after_break=0
        elif [[ $c == [\'\"] ]]; then
            quote=$c in_word=1 after_quote=${{#word}}
        else
            word+=$c in_word=1
            [[ $COMP_WORDBREAKS == *"$c"* ]] && after_break=${{#word}}
        fi
    done
    words+=("$word")
    open_quote=$quote
    if [[ -n $quote ]]; then typed_before=$after_quote; else typed_before=$after_break; fi
}}

# Sets REPLY to $1 as it must be typed inside the quote $2 (readline adds the
# closing one) or, with no quote open, as one shell word.
__{1}_quote() {{
    case $2 in
        "'") REPLY=${{1//\'/\'\\\'\'}} ;;
        '"')
            REPLY=${{1//\\/\\\\}}
            REPLY=${{REPLY//\"/\\\"}}
            REPLY=${{REPLY//\$/\\\$}}
            REPLY=${{REPLY//\`/\\\`}}
            ;;
        *) REPLY=''; [[ -n $1 ]] && printf -v REPLY '%q' "$1" ;;
    esac
}}

# Sets REPLY to the longest common prefix of the arguments.
__{1}_common_prefix() {{
    local word
    REPLY=$1
    for word in "${{@:2}}"; do
        while [[ ${{word:0:${{#REPLY}}}} != "$REPLY" ]]; do REPLY=${{REPLY:0:${{#REPLY}}-1}}; done
    done
}}

# Lists the candidates with their descriptions, unless readline would then
# insert some of the padding as their common start.
__{1}_describe() {{
    local i pad width=0 listed=()
    for i in "${{!values[@]}}"; do
        (( ${{#values[i]}} > width )) && width=${{#values[i]}}
    done
    for i in "${{!values[@]}}"; do
        if [[ -n ${{descriptions[i]}} ]]; then
            printf -v pad '%*s' $(( width - ${{#values[i]}} )) ''
            listed+=("${{values[i]}}$pad  (${{descriptions[i]}})")
        else
            listed+=("${{values[i]}}")
        fi
    done
    __{1}_common_prefix "${{listed[@]}}"
    local listed_start=$REPLY
    __{1}_common_prefix "${{values[@]}}"
    [[ $listed_start == "$REPLY" ]] && COMPREPLY=("${{listed[@]}}")
}}

__{1}_complete() {{
    local words open_quote typed_before
    __{1}_read_line "${{COMP_LINE:0:COMP_POINT}}"

    local program=${{words[0]}}
    program=${{program/#\~/"$HOME"}}
    local out
    out=$("$program" {2} "${{words[@]:1}}" 2>/dev/null) || return 0

    # Readline keeps what stands in front of its text; the replies are the rest.
    local kept=${{words[-1]:0:typed_before}}
    local line value REPLY values=() descriptions=()
    while IFS='' read -r line; do
        [[ -z $line ]] && continue
        value=${{line%%$'\t'*}}
        [[ $value == "$kept"* ]] || continue
        __{1}_quote "${{value:${{#kept}}}}" "$open_quote"
        values+=("$REPLY")
        if [[ $line == *$'\t'* ]]; then
            descriptions+=("${{line#*$'\t'}}")
        else
            descriptions+=("")
        fi
    done <<<"$out"

    # Readline closes the quote after a single reply, unless the reply
    # already ends with that quote character.
    if (( ${{#values[@]}} == 1 )) && [[ -n $open_quote && $values == *"$open_quote" ]]; then
        values[0]+=$open_quote
    fi
    COMPREPLY=("${{values[@]}}")
    # Several candidates are listed, not inserted: show their descriptions.
    if (( {3} && ${{#values[@]}} > 1 )); then
        __{1}_describe
    fi
    return 0
}}

complete -F __{1}_complete {0}
# bash-completion sources this file while completing a command line that
# starts with a path to {0}, then retries with that command word as typed:
# register the word too, or the first <Tab> would offer nothing.
if [[ ${{COMP_WORDS[0]-}} == */{0} ]]; then
    complete -F __{1}_complete -- "${{COMP_WORDS[0]}}"
fi
)SCRIPT";

// Passes the words from the second up to CURRENT, the one under the cursor; the quoted (@) form
// keeps an empty word as an argument, which the program needs to see that a new word begins. The
// (@f) flag splits the output at newlines. Since _describe separates value and description at a
// colon, one inside a value is escaped: "host:80" becomes "host\:80". Returning 1 tells zsh that
// nothing was added. The test at the end serves both ways of loading: an autoloaded body completes
// at once, a sourced one registers itself with compdef.
constexpr std::string_view kZsh = R"SCRIPT(#compdef {0}
# zsh completion for {0}
# Load it with: source <({0} completion zsh)   (after compinit)

_{1}() {{
  local program=${{words[1]}}
  program=${{program/#\~/$HOME}}
  local -a lines candidates
  local line value description
  lines=("${{(@f)$("$program" {2} "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
  for line in "${{lines[@]}}"; do
    [[ -z $line ]] && continue
    value=${{line%%$'\t'*}}
    if [[ $line == *$'\t'* ]]; then
      description=${{line#*$'\t'}}
      candidates+=("${{value//:/\\:}}:${{description}}")
    else
      candidates+=("${{value//:/\\:}}")
    fi
  done
  (( ${{#candidates}} )) || return 1
  _describe -t candidates '{0}' candidates
}}

# Autoloaded from $fpath the file body is the completion function itself.
if [[ ${{funcstack[1]}} == _{0} ]]; then
  _{1} "$@"
else
  compdef _{1} {0}
fi
)SCRIPT";

// The tokens before the cursor come from "commandline -opc"; the first is the program as typed and
// is removed before the rest is passed on. The current token is quoted because an empty list would
// otherwise expand to no argument, and the program would complete the word before it. The output
// goes through unchanged, as fish itself splits a line at the tab into value and description.
// Erasing with -e first keeps a second load from registering the completion twice, and -f keeps
// file names out.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for {0}
# Load it with: {0} completion fish | source

function __{1}_complete
    set -l args (commandline -opc)
    set -l program $args[1]
    set -e args[1]
    set -l current (commandline -ct)
    command $program {2} $args "$current" 2>/dev/null
end

complete -c {0} -e
complete -c {0} -f -a '(__{1}_complete)'
)SCRIPT";

// Takes the elements that start before the cursor. A partly typed word is among them and is
// dropped from $words, because it is passed separately: "tool get al" gives the words "get" and
// the current word "al". After a blank $wordToComplete is empty and nothing is dropped.
// CompletionResult rejects an empty tooltip, so the value stands in for a missing description. A
// value with blanks or special characters is put in single quotes, with inner ones doubled, while
// the list still shows it bare.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for {0}
# Load it with: {0} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '{0}', '{0}.exe' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    $elements = @($commandAst.CommandElements |
        Where-Object {{ $_.Extent.StartOffset -lt $cursorPosition }} |
        ForEach-Object {{ $_.Extent.Text }})
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) {{ $words = @($elements[1..($elements.Count - 1)]) }}
    # A word under the cursor is already the last element; it is passed as the current word.
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {{
        if ($words.Count -gt 1) {{ $words = @($words[0..($words.Count - 2)]) }} else {{ $words = @() }}
    }}

    $current = $wordToComplete
    # Windows PowerShell and the legacy argument passing drop empty arguments.
    $passing = Get-Variable -Name PSNativeCommandArgumentPassing -ValueOnly -ErrorAction Ignore
    if ($current -eq '' -and ($null -eq $passing -or $passing -eq 'Legacy')) {{ $current = '""' }}

    $lines = & $program {2} @words $current 2>$null
    foreach ($line in $lines) {{
        if ([string]::IsNullOrEmpty($line)) {{ continue }}
        $parts = $line -split "`t", 2
        $value = $parts[0]
        if (-not $value.StartsWith($wordToComplete)) {{ continue }}
        $description = $value
        if ($parts.Count -gt 1 -and $parts[1] -ne '') {{ $description = $parts[1] }}
        $text = $value
        if ($value -match '[\s''"`$(){{}};,&|<>@#]') {{ $text = "'" + ($value -replace "'", "''") + "'" }}
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }}
}}
)SCRIPT";

std::string_view templateFor(Shell shell) {
  // With no default label, a compiler can warn when a new Shell enumerator has no case here.
  switch (shell) {
    case Shell::kBash: return kBash;
    case Shell::kZsh: return kZsh;
    case Shell::kFish: return kFish;
    case Shell::kPowerShell: return kPowerShell;
  }
  // Reached only with a value that is none of the enumerators, as a cast can make; running off the
  // end without a return would be undefined behaviour.
  return kBash;
}

}  // namespace

std::string CompletionScript(Shell shell, std::string_view program, bool descriptions) {
  // The choice travels in the name of the request command, and the program then leaves the
  // descriptions out of its answer.
  const std::string_view request = descriptions ? kCompleteRequest : kCompleteRequestNoDesc;
  // The template is chosen at run time, so fmt::runtime is needed and a malformed template throws
  // fmt::format_error here instead of failing the build. For "my-tool" with descriptions the
  // arguments are "my-tool", "my_tool", "__complete" and 1. Unused arguments are no error: the
  // last one appears in the bash template alone.
  return fmt::format(fmt::runtime(templateFor(shell)), program, identifier(program), request, descriptions ? 1 : 0);
}

}  // namespace brenvo::cli

#include "cli/completion_scripts.h"

#include <fmt/format.h>

#include "cli/complete.h"

namespace brenvo::cli {
namespace {

/// A shell function name derived from the program name.
std::string identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    const bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(word_char ? c : '_');
  }
  return out;
}

// {0}: program, {1}: function, {2}: request command, {3}: 1 with descriptions.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for {0}
# Load it with: source <({0} completion bash)

__{1}_complete() {{
    local cur words cword
    # bash-completion keeps "--flag=value" and "host:port" in one word.
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${{COMP_WORDS[COMP_CWORD]}}
        words=("${{COMP_WORDS[@]}}")
        cword=$COMP_CWORD
    fi

    local program=${{words[0]}}
    program=${{program/#\~/$HOME}}
    local out
    out=$("$program" {2} "${{words[@]:1:cword-1}}" "$cur" 2>/dev/null) || return 0

    local line values=() descriptions=()
    while IFS='' read -r line; do
        [[ -z $line ]] && continue
        values+=("${{line%%$'\t'*}}")
        if [[ $line == *$'\t'* ]]; then
            descriptions+=("${{line#*$'\t'}}")
        else
            descriptions+=("")
        fi
    done <<<"$out"

    COMPREPLY=()
    if (( {3} && ${{#values[@]}} > 1 )); then
        # Several candidates are listed, not inserted: show their descriptions.
        local i width=0
        for i in "${{!values[@]}}"; do
            (( ${{#values[i]}} > width )) && width=${{#values[i]}}
        done
        for i in "${{!values[@]}}"; do
            if [[ -n ${{descriptions[i]}} ]]; then
                COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "${{values[i]}}" "${{descriptions[i]}}")")
            else
                COMPREPLY+=("${{values[i]}}")
            fi
        done
    else
        COMPREPLY=("${{values[@]}}")
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}}

complete -F __{1}_complete {0}
)SCRIPT";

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
  switch (shell) {
    case Shell::kBash: return kBash;
    case Shell::kZsh: return kZsh;
    case Shell::kFish: return kFish;
    case Shell::kPowerShell: return kPowerShell;
  }
  return kBash;
}

}  // namespace

std::string CompletionScript(Shell shell, std::string_view program, bool descriptions) {
  const std::string_view request = descriptions ? kCompleteRequest : kCompleteRequestNoDesc;
  return fmt::format(fmt::runtime(templateFor(shell)), program, identifier(program), request, descriptions ? 1 : 0);
}

}  // namespace brenvo::cli

/*
 * Generates shell completion scripts for bash, fish, powershell and zsh as subcommands under
 * "completion". It also computes the candidates those scripts request by running the program's
 * __complete command. Each script is a template over the program name, filled in by render when
 * its subcommand runs. completionCandidates walks the typed words through the command tree. It
 * answers one candidate per line, name and description split by a tab, then a final directive
 * line, ":files" or ":nofiles". The directive tells the script whether to fall back to file names.
 */
#include "src/cli/completion.h"

#include <fmt/format.h>

#include <ostream>

#include "src/cli/resolve.h"

namespace norvo::cli {
namespace {

// The scripts are templates over the program name, written as "@NAME@".
constexpr std::string_view kBashScript = R"(# bash completion for @NAME@
__@NAME@_complete() {
    local cur cword
    local -a words
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
    fi
    local out line
    out=$("${words[0]}" __complete "${words[@]:1:cword}" 2>/dev/null) || return 0
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -z $line || $line == :* ]] && continue
        COMPREPLY+=("${line%%$'\t'*}")
    done <<< "$out"
    if [[ ${#COMPREPLY[@]} -eq 0 && ${out##*$'\n'} == :files ]]; then
        compopt -o default 2>/dev/null
    fi
    return 0
}
complete -F __@NAME@_complete @NAME@
)";

// The last output line is the directive and every earlier line a candidate; colons in names are
// escaped because _describe splits a name from its description at the first colon.
constexpr std::string_view kZshScript = R"(#compdef @NAME@
# zsh completion for @NAME@
_@NAME@() {
    local out directive line name desc
    local -a lines candidates
    out=$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]}
    for line in "${(@)lines[1,-2]}"; do
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        candidates+=("${name//:/\\:}:${desc}")
    done
    if (( ${#candidates} )); then
        _describe -t commands '@NAME@' candidates
    elif [[ $directive == :files ]]; then
        _files
    else
        return 1
    fi
}

if [[ "${funcstack[1]}" == "_@NAME@" ]]; then
    _@NAME@ "$@"
else
    compdef _@NAME@ @NAME@
fi
)";

// The current token is passed quoted even when empty, so __complete always gets the partial word
// last; the directive line is removed before the candidates are printed.
constexpr std::string_view kFishScript = R"(# fish completion for @NAME@
function __@NAME@_complete
    set -l tokens (commandline -opc)
    set -l program $tokens[1]
    set -e tokens[1]
    set -l current (commandline -ct)
    set -l out ($program __complete $tokens "$current" 2>/dev/null)
    test (count $out) -gt 0; or return
    set -l directive $out[-1]
    set -e out[-1]
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test "$directive" = ":files"
        __fish_complete_path "$current"
    end
end
complete -c @NAME@ -f -a '(__@NAME@_complete)'
)";

// Only elements before the cursor are passed on; an empty word being completed is appended so
// __complete still sees an empty partial. The first tab-separated field is the completion text and
// a non-empty description becomes its tooltip.
constexpr std::string_view kPowerShellScript = R"(# powershell completion for @NAME@
Register-ArgumentCompleter -Native -CommandName '@NAME@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @($elements | Select-Object -Skip 1)
    if ($WordToComplete -eq '') {
        # Before 7.3 (or with legacy argument passing) an empty argument is dropped on its way to
        # a native program; quoting it keeps it.
        if ($PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy') {
            $words += '""'
        } else {
            $words += ''
        }
    }
    $out = @(& $program __complete @words 2>$null)
    if ($out.Count -lt 2) { return }
    foreach ($line in $out[0..($out.Count - 2)]) {
        $parts = $line -split "`t", 2
        $tip = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $tip)
    }
}
)";

struct Shell {
  std::string_view name;
  std::string_view title;
  std::string_view script;
  std::string_view loading;  // how to load the script, "{0}" standing for the program name
};

// The subcommands are added in this order. Each loading text is a runtime format string, so
// literal braces are doubled, as in the zsh entry's "${{fpath[1]}}".
constexpr Shell kShells[] = {
    {"bash", "bash", kBashScript,
     "To load completions in your current shell session:\n\n"
     "\tsource <({0} completion bash)\n\n"
     "To load completions for every new session, save the script in your bash-completion\n"
     "directory:\n\n"
     "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n"},
    {"fish", "fish", kFishScript,
     "To load completions in your current shell session:\n\n"
     "\t{0} completion fish | source\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n"},
    {"powershell", "powershell", kPowerShellScript,
     "To load completions in your current shell session:\n\n"
     "\t{0} completion powershell | Out-String | Invoke-Expression\n\n"
     "To load completions for every new session, add the output of the above command\n"
     "to your powershell profile.\n"},
    {"zsh", "zsh", kZshScript,
     "To load completions in your current shell session:\n\n"
     "\tsource <({0} completion zsh)\n\n"
     "To load completions for every new session, save the script as _{0} in a directory of\n"
     "your $fpath, for example:\n\n"
     "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
     "Shell completion must be enabled in your environment (autoload -U compinit; compinit).\n"},
};

// Scans left to right, and inserted text is not rescanned; with "norvo", "_@NAME@()" becomes
// "_norvo()".
std::string render(std::string_view script, std::string_view programName) {
  std::string result;
  for (std::size_t i = 0; i < script.size();) {
    if (script.substr(i).starts_with("@NAME@")) {
      result += programName;
      // Skips the six characters of "@NAME@".
      i += 6;
    } else {
      result += script[i++];
    }
  }
  return result;
}

// One candidate line; descriptions are single lines.
std::string candidate(std::string_view name, std::string_view description) {
  std::string line = fmt::format("{}\t{}", name, description);
  // Starts past the name and its tab, so only the description's newlines, tabs and carriage
  // returns become spaces. For example, "a\nb" yields "name\ta b\n", keeping one candidate per
  // line, which the scripts split at the first tab.
  for (std::size_t i = name.size() + 1; i < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\t' || line[i] == '\r') line[i] = ' ';
  }
  return line + "\n";
}

}  // namespace

void addCompletionCommands(Command& root) {
  // Used only for the help texts; the scripts take the name at run time from
  // invocation.root().name().
  const std::string program = root.name();
  Command& group = root.add(Command{
      .use = "completion",
      .shortText = "Generate the autocompletion script for the specified shell",
      .longText = fmt::format(
          "Generate the autocompletion script for {} for the specified shell.\n"
          "See each sub-command's help for details on how to use the generated script.\n",
          program),
  });
  for (const Shell& shell : kShells) {
    group.add(Command{
        .use = std::string(shell.name),
        .shortText = fmt::format("Generate the autocompletion script for {}", shell.title),
        .longText = fmt::format("Generate the autocompletion script for the {} shell.\n\n", shell.title) +
                    fmt::format(fmt::runtime(shell.loading), program),
        .run =
            [script = shell.script](const Invocation& invocation) -> Status {
              invocation.out() << render(script, invocation.root().name());
              return {};
            },
    });
  }
}

std::string completionCandidates(const Command& root, const std::vector<std::string>& words) {
  // The last word is the partial one being completed and the rest are whole. With {"completion",
  // "ba"}, partial is "ba" and one word is walked; with no words, partial is empty and the root's
  // children are offered.
  const std::string partial = words.empty() ? std::string() : words.back();
  const std::size_t typed = words.empty() ? 0 : words.size() - 1;

  const Command* command = &root;
  bool flagsEnded = false;      // after "--"
  bool expectingValue = false;  // the previous word is a flag that takes the next as value
  bool pathEnded = false;       // a positional word that names no subcommand was seen
  for (std::size_t i = 0; i < typed; ++i) {
    const std::string& word = words[i];
    // A flag's value is skipped whatever it looks like, even "--" or a subcommand's name.
    if (expectingValue) {
      expectingValue = false;
    } else if (!flagsEnded && word == "--") {
      flagsEnded = true;
    } else if (!flagsEnded && word.starts_with("-")) {
      // Whether the next word is consumed as this flag's value is decided against the command
      // reached so far.
      expectingValue = takesValue(*command, word);
    } else if (!pathEnded && !word.empty()) {
      // Once a positional word names no child, later words stop descending; an empty word neither
      // descends nor ends the path.
      if (const Command* child = command->findChild(word)) {
        command = child;
      } else {
        pathEnded = true;
      }
    }
  }

  std::string out;
  // Completing a flag's value, given as the next word or after "=" as in "--name=x", gets only the
  // ":files" directive.
  if (expectingValue || (partial.starts_with("-") && partial.find('=') != std::string::npos)) {
    return ":files\n";  // a flag's value: nothing to offer
  }
  // After "--", a word starting with a dash is positional and falls through to the cases below.
  if (!flagsEnded && partial.starts_with("-")) {
    for (const Flag& flag : command->flags) {
      std::string name = "--" + flag.name;
      if (name.starts_with(partial)) out += candidate(name, flag.help);
    }
    // --help is offered for every command, though it is not among any command's declared flags.
    if (std::string_view("--help").starts_with(partial)) {
      out += candidate("--help", "help for " + command->name());
    }
    return out + ":nofiles\n";
  }
  // A group offers its children only while the path is intact and no "--" was seen. Otherwise it
  // answers ":nofiles" alone, so a stray positional under a group gets no file names.
  if (!command->children.empty()) {
    if (!pathEnded && !flagsEnded) {
      for (const Command* child : sortedChildren(*command)) {
        if (child->name().starts_with(partial)) out += candidate(child->name(), child->shortText);
      }
    }
    return out + ":nofiles\n";
  }
  // With {"completion", "zsh", ""}, the walk reaches the zsh leaf, and the empty partial is
  // neither a flag nor a child name, so the shell completes file names.
  return ":files\n";  // a leaf's positional argument
}

}  // namespace norvo::cli

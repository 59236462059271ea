/*
 * Writes tab-completion scripts for five shells, as plain text built line by line.
 * CompletionScript picks a generator by shell name, and the generators take their options from
 * ListedOptions of the same command the parser uses, so a new option reaches the scripts without a
 * change here. The quoting helpers come first because the shells disagree on how a quote or
 * backslash is escaped. The scripts offer the completion word as first argument, the shell names
 * after it, and the options elsewhere.
 */
#include "cli/completion.hpp"

#include <vector>

namespace quorvel {

namespace {

// The program name as it may stand in a shell function name.
std::string Identifier(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Plain ASCII ranges keep the locale out of it; any other byte becomes an underscore, so
    // "my-tool" gives "my_tool".
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

// Single quotes for POSIX shells: only the quote itself needs care.
std::string ShQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the string, adds an escaped quote and opens the string again: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// In fish a backslash still escapes inside single quotes, so both it and the quote get one in
// front: it's becomes 'it\'s'.
std::string FishQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// PowerShell writes a quote inside single quotes by doubling it, so it's becomes 'it''s'; a
// backslash is ordinary text there.
std::string PwshQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Text inside an _arguments entry, where brackets, colons and backslashes are
// syntax.
std::string ZshEntryText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // This escaping is for _arguments itself, so it has to come before ShQuoted wraps the finished
    // entry for the shell: "a:b" becomes "a\:b" here and keeps its backslash through the quotes.
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

std::string ShellWords() {
  std::string words;
  for (const std::string_view shell : kCompletionShells) {
    if (!words.empty()) words += ' ';
    words += shell;
  }
  return words;
}

// "-p --port" for each option, in help order.
std::string OptionWords(const std::vector<OptionDef>& options) {
  std::string words;
  for (const OptionDef& option : options) {
    if (!option.short_name.empty()) words += "-" + option.short_name + " ";
    words += "--" + option.long_name + " ";
  }
  // Each word was added with a space after it. The test matters because pop_back on an empty
  // string is undefined.
  if (!words.empty()) words.pop_back();
  return words;
}

// Word 0 in COMP_WORDS is the program, so COMP_CWORD is 1 while the first argument is being typed.
std::string Bash(const CommandDef& command) {
  const std::vector<OptionDef> options = ListedOptions(command);
  const std::string fn = "_" + Identifier(command.name) + "_complete";
  std::string value_patterns;
  for (const OptionDef& option : options) {
    // After an option without a value another option may follow, so it must stay out of the
    // patterns that stop completion.
    if (option.kind == ValueKind::kNone) continue;
    if (!value_patterns.empty()) value_patterns += '|';
    // Builds the alternatives of a case pattern; for the port option it adds '-p'|'--port'.
    if (!option.short_name.empty()) value_patterns += ShQuoted("-" + option.short_name) + "|";
    value_patterns += ShQuoted("--" + option.long_name);
  }

  std::string s;
  s += "# bash completion for " + command.name + "\n";
  s += "# Load it with: source <(" + command.name + " completion bash)\n";
  s += fn + "() {\n";
  s += "    local cur=${COMP_WORDS[COMP_CWORD]}\n";
  // The ,, expansion lowers the word first, so "Completion" is recognised as well.
  s += "    if (( COMP_CWORD >= 2 )) && [[ ${COMP_WORDS[1],,} == completion ]]; then\n";
  s += "        if (( COMP_CWORD == 2 )); then\n";
  s += "            COMPREPLY=($(compgen -W " + ShQuoted(ShellWords()) + " -- \"$cur\"))\n";
  s += "        fi\n";
  s += "        return 0\n";
  s += "    fi\n";
  s += "    if (( COMP_CWORD >= 2 )); then\n";
  s += "        local prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  s += "        # A value goes here: leave it to the default completion.\n";
  // Bash by default splits words at the equals sign, so --port=80 arrives as --port, = and 80. The
  // two tests cover the cursor on the sign and just after it.
  s += "        [[ $cur == = || $prev == = ]] && return 0\n";
  // With no value-taking option the pattern would be empty, and a case branch without a pattern is
  // a syntax error in bash.
  if (!value_patterns.empty()) {
    s += "        case $prev in\n";
    s += "            " + value_patterns + ") return 0 ;;\n";
    s += "        esac\n";
  }
  s += "    fi\n";
  s += "    local words=" + ShQuoted(OptionWords(options)) + "\n";
  s += "    (( COMP_CWORD == 1 )) && words=\"" + std::string(kCompletionWord) + " $words\"\n";
  s += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  // The -o default fallback gives file names when the function produces no matches, which is what
  // the early returns for option values count on.
  s += "complete -o default -F " + fn + " " + command.name + "\n";
  return s;
}

// Zsh arrays start at 1: words[1] is the program and CURRENT is 2 for the first argument, so the
// positions tested here are one higher than in the bash script.
std::string Zsh(const CommandDef& command) {
  const std::string fn = "_" + Identifier(command.name);
  std::string s;
  s += "#compdef " + command.name + "\n";
  s += "# zsh completion for " + command.name + "\n";
  s += "# Load it with: source <(" + command.name + " completion zsh)\n";
  s += "\n";
  s += fn + "() {\n";
  s += "    if (( CURRENT > 2 )) && [[ ${(L)words[2]} == completion ]]; then\n";
  s += "        (( CURRENT == 3 )) && compadd -- " + ShellWords() + "\n";
  s += "        return 0\n";
  s += "    fi\n";
  s += "    local -a defs\n";
  s += "    defs=(\n";
  for (const OptionDef& option : ListedOptions(command)) {
    const std::string long_form = "--" + option.long_name;
    std::string def;
    if (option.short_name.empty()) {
      def = ShQuoted(long_form);
    } else {
      const std::string short_form = "-" + option.short_name;
      // Gives '(-p --port)'{-p,--port}. The braces stay outside the quotes so that zsh expands
      // them into two entries, and the list in parentheses keeps one form from being offered once
      // the other has been typed.
      def = ShQuoted("(" + short_form + " " + long_form + ")") + "{" + short_form + "," +
             long_form + "}";
    }
    std::string tail = "[" + ZshEntryText(option.help) + "]";
    // A text value completes to file names through _files. The lone space used for an unsigned
    // value is an action that offers nothing and just shows the option's name as a hint.
    if (option.kind == ValueKind::kText) tail += ":" + ZshEntryText(option.long_name) + ":_files";
    if (option.kind == ValueKind::kUnsigned) tail += ":" + ZshEntryText(option.long_name) + ": ";
    s += "        " + def + ShQuoted(tail) + "\n";
  }
  s += "    )\n";
  // The double colon marks the first argument as optional, since the program may also start with
  // an option or with nothing.
  s += "    (( CURRENT == 2 )) && defs+=(" +
       ShQuoted("1::subcommand:(" + std::string(kCompletionWord) + ")") + ")\n";
  s += "    _arguments $defs\n";
  s += "}\n";
  s += "\n";
  // Works both sourced and autoloaded from a file named for the function.
  s += "if [[ $funcstack[1] == " + fn + " ]]; then\n";
  // On an autoload, zsh runs the whole file as the body of the function's first call. The
  // definition above has just replaced it, so it must be called here or that first completion
  // would come out empty.
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + command.name + "\n";
  s += "fi\n";
  return s;
}

// commandline -opc lists the words before the one being typed, program included, so a count of 1
// means the first argument is being completed.
std::string Fish(const CommandDef& command) {
  const std::string c = "complete -c " + command.name;
  const std::string after_word = "__" + Identifier(command.name) + "_after_completion_word";
  std::string s;
  s += "# fish completion for " + command.name + "\n";
  s += "# Load it with: " + command.name + " completion fish | source\n";
  s += "function " + after_word + "\n";
  s += "    set -l words (commandline -opc)\n";
  // The count is tested first because $words[2] expands to nothing on a shorter line; -i makes the
  // match ignore case.
  s += "    test (count $words) -ge 2; and string match -qi -- " + std::string(kCompletionWord) +
       " $words[2]\n";
  s += "end\n";
  // Turns file names off for the whole command; the text options below turn them on again for
  // their own values.
  s += c + " -f\n";
  s += c + " -n 'test (count (commandline -opc)) -eq 1' -a " + std::string(kCompletionWord) +
       " -d " + FishQuoted(kCompletionHelp) + "\n";
  s += c + " -n '" + after_word + "; and test (count (commandline -opc)) -eq 2' -a " +
       FishQuoted(ShellWords()) + "\n";
  for (const OptionDef& option : ListedOptions(command)) {
    s += c + " -n 'not " + after_word + "'";
    if (!option.short_name.empty()) s += " -s " + option.short_name;
    s += " -l " + option.long_name;
    // -r demands a value and -F lets it be a file name, while -x demands a value without offering
    // files.
    if (option.kind == ValueKind::kText) s += " -r -F";
    if (option.kind == ValueKind::kUnsigned) s += " -x";
    s += " -d " + FishQuoted(option.help) + "\n";
  }
  return s;
}

std::string PowerShell(const CommandDef& command) {
  std::string s;
  s += "# PowerShell completion for " + command.name + "\n";
  s += "# Load it with: " + command.name +
       " completion powershell | Out-String | Invoke-Expression\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + PwshQuoted(command.name) +
       " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $before = @($commandAst.CommandElements |\n";
  // The word being typed ends at the cursor, so the strict comparison leaves it out. $before then
  // holds the program and the finished arguments: a count of 1 means the first argument is being
  // typed.
  s += "        Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n";
  s += "        ForEach-Object { $_.Extent.Text })\n";
  s += "    $candidates = [System.Collections.Generic.List[object]]::new()\n";
  s += "    if ($before.Count -ge 2 -and $before[1] -ieq " + PwshQuoted(kCompletionWord) + ") {\n";
  s += "        if ($before.Count -eq 2) {\n";
  s += "            foreach ($shell in @(";
  bool first = true;
  for (const std::string_view shell : kCompletionShells) {
    if (!first) s += ", ";
    first = false;
    s += PwshQuoted(shell);
  }
  s += ")) {\n";
  // A candidate is a triple of text, result type and tooltip, in the order the CompletionResult
  // call below reads them.
  s += "                $candidates.Add(@($shell, 'ParameterValue', $shell))\n";
  s += "            }\n";
  s += "        }\n";
  s += "    } else {\n";
  s += "        if ($before.Count -eq 1) {\n";
  s += "            $candidates.Add(@(" + PwshQuoted(kCompletionWord) + ", 'ParameterValue', " +
       PwshQuoted(kCompletionHelp) + "))\n";
  s += "        }\n";
  for (const OptionDef& option : ListedOptions(command)) {
    if (!option.short_name.empty()) {
      s += "        $candidates.Add(@(" + PwshQuoted("-" + option.short_name) +
           ", 'ParameterName', " + PwshQuoted(option.help) + "))\n";
    }
    s += "        $candidates.Add(@(" + PwshQuoted("--" + option.long_name) +
         ", 'ParameterName', " + PwshQuoted(option.help) + "))\n";
  }
  s += "    }\n";
  s += "    foreach ($candidate in $candidates) {\n";
  // The ordinal comparison respects case, which keeps -p and -P apart. An empty word matches every
  // candidate.
  s += "        if ($candidate[0].StartsWith($wordToComplete, [System.StringComparison]::Ordinal)) {\n";
  s += "            [System.Management.Automation.CompletionResult]::new(\n";
  s += "                $candidate[0], $candidate[0], $candidate[1], $candidate[2])\n";
  s += "        }\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

// Unlike the other scripts, this one declares the command's signature and leaves the matching to
// nushell.
std::string Nushell(const CommandDef& command) {
  const std::string module = Identifier(command.name) + "_completions";
  const std::string shells_fn = "nu-complete " + command.name + " shells";
  std::string s;
  s += "# nushell completion for " + command.name + "\n";
  s += "# Load it with: " + command.name + " completion nushell | save --force " +
       command.name + "-completions.nu\n";
  s += "# and then: source " + command.name + "-completions.nu\n";
  s += "module " + module + " {\n";
  s += "    def \"" + shells_fn + "\" [] {\n";
  s += "        [";
  bool first = true;
  for (const std::string_view shell : kCompletionShells) {
    if (!first) s += " ";
    first = false;
    s += "\"" + std::string(shell) + "\"";
  }
  s += "]\n";
  s += "    }\n";
  s += "\n";
  s += "    # " + command.description + "\n";
  s += "    export extern \"" + command.name + "\" [\n";
  for (const OptionDef& option : ListedOptions(command)) {
    // nushell gives every command its own --help (-h).
    if (option.long_name == "help") continue;
    // The port option comes out as --port(-p): string, with its help as a trailing comment that
    // nushell shows as the description.
    std::string flag = "--" + option.long_name;
    if (!option.short_name.empty()) flag += "(-" + option.short_name + ")";
    // A flag without a type is a switch in nushell. Unsigned options are declared as strings too,
    // so nushell does not check the number itself.
    if (option.kind != ValueKind::kNone) flag += ": string";
    s += "        " + flag + "  # " + option.help + "\n";
  }
  s += "    ]\n";
  s += "\n";
  s += "    # " + std::string(kCompletionHelp) + "\n";
  s += "    export extern \"" + command.name + " " + std::string(kCompletionWord) + "\" [\n";
  // The @ ties the argument to the function that lists the shells; the question mark makes it
  // optional.
  s += "        shell?: string@\"" + shells_fn + "\"\n";
  s += "    ]\n";
  s += "}\n";
  s += "\n";
  s += "use " + module + " *\n";
  return s;
}

}  // namespace

// A new shell needs a branch here as well as an entry in kCompletionShells; with the entry alone
// the scripts would offer a name that yields nothing.
std::optional<std::string> CompletionScript(std::string_view shell, const CommandDef& command) {
  if (shell == "bash") return Bash(command);
  if (shell == "zsh") return Zsh(command);
  if (shell == "fish") return Fish(command);
  if (shell == "powershell") return PowerShell(command);
  if (shell == "nushell") return Nushell(command);
  return std::nullopt;
}

}  // namespace quorvel

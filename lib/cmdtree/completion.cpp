// The framework's own commands: help, completion with its four shell scripts,
// and the hidden completion callback the scripts run.
//
// Callback protocol: "<program> __complete <words...> <current word>" prints one
// candidate per line, "value" or "value<TAB>description", then ":<directive>",
// where the directive is 0 (the shell may fall back to file names) or 4 (it must
// not). __completeNoDesc prints no descriptions.
#include <algorithm>
#include <memory>
#include <ostream>

#include "cmdtree/impl.hpp"

namespace cmdtree {

namespace {

constexpr int kDirectiveDefault = 0;
// The scripts test this as a bit of the directive and not for equality, so the value has to remain
// a single bit and match the 4 written in each script.
constexpr int kDirectiveNoFiles = 4;

// Compares the text with its escaped form: if escaping changes anything, there was something to
// escape.
bool holdsControl(std::string_view s) { return veskjson::EscapeControls(s, false) != s; }

// A tab would end the value's description early: it shows as a blank.
std::string blankTabs(std::string s) {
  for (char& ch : s) {
    if (ch == '\t') ch = ' ';
  }
  return s;
}

// Without a line break find returns npos, and substr then takes the whole text, so a one-line
// description passes through complete.
std::string firstLine(std::string_view s) { return blankTabs(std::string(s.substr(0, s.find('\n')))); }

// ---------------------------------------------------------------- __complete

struct Completer {
  // The command that the words before the cursor lead to. Its flags, children and hooks, and those
  // of its ancestors, decide what is offered.
  Command::Impl& c;
  // A view into the string held by completeWords, which must stay alive and unchanged while the
  // Completer is used.
  std::string_view toComplete;
  std::vector<Candidate> found;
  bool preRunDone = false;
  bool preRunFailed = false;

  // Cuts the description to one line and leaves the value alone, because a value has to reach the
  // shell exactly as it would be typed. Values with control characters are dropped later, in
  // completeHandler.
  void offer(std::string value, std::string_view description) {
    found.push_back(Candidate{std::move(value), firstLine(description)});
  }

  // Hooks may need what the pre-run sets up (the configuration, the context), so
  // it runs once, just before the first hook; when it fails no hook runs.
  void runHook(const CompletionHook& hook, std::vector<std::string> args, std::string_view prefix,
               std::string_view valuePrefix) {
    // Framework commands are marked internal and do without the pre-run, so completing the path
    // after help works without any configuration.
    if (!preRunDone && !c.internal) {
      // Set before the call, so a pre-run that throws is not tried again by a later hook.
      preRunDone = true;
      // Walks from the command towards the root and runs the nearest pre-run only; the break below
      // keeps those of outer commands from running as well.
      for (Command::Impl* p = &c; p; p = p->parent) {
        if (!p->preRun) continue;
        try {
          p->preRun();
        } catch (...) {
          preRunFailed = true;
        }
        break;
      }
    }
    if (preRunFailed) return;
    try {
      const std::vector<Candidate> offered = hook(CompletionRequest{std::move(args), std::string(prefix)});
      for (const Candidate& cand : offered) {
        // Filtering happens here, so a hook may return every value it knows and ignore the prefix.
        // For "--output=js" the prefix is "js" and valuePrefix is "--output=", so an offered
        // "json" goes out as "--output=json".
        if (!cand.value.starts_with(prefix)) continue;
        // Hooks describe values with names from outside: an escape sequence in one would
        // reach the terminal through the shell, a line break would end the line early.
        offer(std::string(valuePrefix) + cand.value, veskjson::EscapeControls(blankTabs(cand.description), false));
      }
    } catch (...) {
      // Best effort: a hook that fails offers nothing.
    }
  }

  // The values of a flag: its own, file names for a path, else nothing (free text,
  // numbers and the like have nothing the shell could offer).
  int completeValue(const Flag& f, const std::vector<std::string>& args, std::string_view prefix,
                    std::string_view valuePrefix) {
    // A hook takes precedence over the Files option. File names are ruled out even when the hook
    // failed or found nothing, since they would be wrong values for such a flag.
    if (f.spec.complete) {
      runHook(f.spec.complete, args, prefix, valuePrefix);
      return kDirectiveNoFiles;
    }
    return (f.spec.opts & Files) ? kDirectiveDefault : kDirectiveNoFiles;
  }

  // Gathers the command's own flags and the persistent ones of the command and its ancestors, then
  // filters the list. The lookup decides which flag a name really reaches, so collecting too many
  // is harmless.
  void offerFlags(HelpFlag& help) {
    std::vector<const Flag*> flags;
    for (const Flag& f : c.flags) flags.push_back(&f);
    for (Command::Impl* p = &c; p; p = p->parent) {
      for (const Flag& f : p->persistent) flags.push_back(&f);
    }
    // The built-in help flag is in none of the lists. It joins unless the command or an ancestor
    // declares a help flag itself; the nullptr leaves the built-in one out of this lookup.
    if (!LookupLong(c, "help", nullptr)) flags.push_back(&help.flag);
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->spec.name < b->spec.name; });
    for (const Flag* f : flags) {
      // A flag already given is offered again only when it repeats.
      if ((f->spec.opts & Hidden) || (f->changed && !f->isList())) continue;
      // An ancestor's persistent flag shadowed by a nearer one of that name.
      if (LookupLong(c, f->spec.name, &help) != f) continue;
      const std::string longForm = "--" + f->spec.name;
      if (longForm.starts_with(toComplete)) offer(longForm, f->spec.help);
      // Shorthands are offered only while at most two characters are typed, such as "-" or "-o";
      // longer text is a cluster or a long name. The lookup also drops a letter that a nearer flag
      // has taken over.
      if (f->spec.shorthand && toComplete.size() <= 2 && LookupShort(c, f->spec.shorthand, &help) == f) {
        const std::string shortForm = std::string("-") + f->spec.shorthand;
        if (shortForm.starts_with(toComplete)) offer(shortForm, f->spec.help);
      }
    }
  }
};

// Treats the last word as the one being typed and the words before it as finished. It finds the
// command from the finished words, parses their flags, and picks one of three cases: a flag
// waiting for its value, a word starting with a dash, or a command or argument.
int completeWords(Command& root, const std::vector<std::string>& line, std::vector<Candidate>& out) {
  std::vector<std::string> words = line;
  std::string toComplete;
  if (!words.empty()) {
    // The text is moved out before pop_back destroys the element. After a blank the shell sends an
    // empty last word, which means that everything can be offered.
    toComplete = std::move(words.back());
    words.pop_back();
  }
  const Walk w = FindCommand(root, words);
  Command::Impl& c = Command::Impl::of(*w.command);
  // Such a command reads its words itself, so nothing here can tell what its next word would be.
  if (c.rawArgs) return kDirectiveNoFiles;
  // The marks left by an earlier run would make offerFlags hide flags that are not on this line.
  // Ancestors are included because their persistent flags can be given here too.
  for (Command::Impl* p = &c; p; p = p->parent) ResetChanged(*p);
  HelpFlag help(c);
  const Parsed parsed = ParseFlags(c, words, w.commandWord, help, true);

  Completer k{c, toComplete, {}};
  int directive = kDirectiveDefault;
  if (parsed.pendingFlag) {
    // The previous word is a flag that takes this word as its value.
    directive = k.completeValue(*parsed.pendingFlag, parsed.positional, toComplete, "");
  } else if (!parsed.afterDash && toComplete.starts_with("-")) {
    // For "--output=js" the "=" is at 8, so the name is the 6 characters from 2, "output", the
    // prefix is "js" and the part put back in front is "--output=".
    const size_t eq = toComplete.find('=');
    if (toComplete.starts_with("--") && eq != std::string::npos) {
      const Flag* f = LookupLong(c, std::string_view(toComplete).substr(2, eq - 2), &help);
      // The substrings are temporaries that last until the call returns, so completeValue may view
      // them but must not keep the views. An unknown flag gets neither values nor file names.
      directive = f ? k.completeValue(*f, parsed.positional, toComplete.substr(eq + 1), toComplete.substr(0, eq + 1))
                    : kDirectiveNoFiles;
    } else {
      k.offerFlags(help);
      directive = kDirectiveNoFiles;
    }
  } else {
    bool listed = false;
    // A subcommand can stand only before the first argument. Once there is a positional word, the
    // names of children are no longer offered.
    if (parsed.positional.empty() && c.hasAvailableChildren()) {
      listed = true;
      for (const Command& child : c.children()) {
        const Command::Impl& ci = Command::Impl::of(child);
        if (ci.available() && ci.name.starts_with(toComplete)) k.offer(ci.name, ci.shortHelp);
      }
    }
    // Not an else: a command with both children and an argument hook offers both kinds for its
    // first word.
    if (c.runnable() && c.completeArgs) {
      listed = true;
      k.runHook(c.completeArgs, parsed.positional, toComplete, "");
    }
    // A negative argsMax means no limit. A command that takes one argument and already has it is
    // full, so the shell is told not to suggest a file for a second one.
    const bool full = c.argsMax >= 0 && parsed.positional.size() >= size_t(c.argsMax);
    // File names remain for a runnable command that still takes arguments and has nothing better
    // to offer. A group without a handler takes none, so it rules them out.
    directive = (listed || !c.runnable() || full) ? kDirectiveNoFiles : kDirectiveDefault;
  }
  out = std::move(k.found);
  return directive;
}

// The words arrive unparsed, because the callback command is marked rawArgs. The whole answer is
// collected first and written in one piece.
void completeHandler(RunContext& ctx, bool descriptions) {
  std::vector<Candidate> found;
  const int directive = completeWords(ctx.root, ctx.args, found);
  std::string text;
  for (const Candidate& cand : found) {
    // A value from outside holding a line break would add a candidate of its own, an
    // escape sequence would reach the terminal through the shell; neither can be typed.
    if (holdsControl(cand.value)) continue;
    text += cand.value;
    // The tab is written only with a description behind it, so an empty one leaves a line with the
    // value alone.
    if (descriptions && !cand.description.empty()) {
      text += '\t';
      text += cand.description;
    }
    text += '\n';
  }
  // Written even when there are no candidates, because the scripts decide about file names from
  // this line.
  text += ':' + std::to_string(directive) + '\n';
  WriteOut(ctx.out, text);
}

// ---------------------------------------------------------------- scripts

const char kBashScript[] = R"SCRIPT(# bash completion for @PROG@; generated by "@PROG@ completion bash".
# Candidates come from "@PROG@ @CALLBACK@ <words> <current word>": one per line
# ("value" or "value<TAB>description"), then ":<directive>" (4: no file names).

@FUNC@() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -r -a words <<< "$line"
    local cur=""
    if [[ $line != *[[:space:]] ]] && (( ${#words[@]} > 1 )); then
        cur=${words[${#words[@]}-1]}
        unset 'words[${#words[@]}-1]'
    fi
    (( ${#words[@]} > 0 )) || return 0

    local out
    out=$("${words[0]}" @CALLBACK@ "${words[@]:1}" "$cur" 2>/dev/null) || return 0

    local directive=0 entry
    local -a candidates=()
    while IFS='' read -r entry; do
        if [[ $entry =~ ^:[0-9]+$ ]]; then
            directive=${entry#:}
        elif [[ -n $entry ]]; then
            candidates+=("${entry%%$'\t'*}")
        fi
    done <<< "$out"

    # Bash splits the line at the characters of COMP_WORDBREAKS ("=", ":"), and
    # replaces only the part of the current word after the last of them.
    local word=${COMP_WORDS[COMP_CWORD]} prefix=""
    if [[ $cur == *"$word" ]]; then
        prefix=${cur%"$word"}
    fi

    COMPREPLY=()
    for entry in "${candidates[@]}"; do
        if [[ $entry == "$cur"* ]]; then
            COMPREPLY+=("${entry#"$prefix"}")
        fi
    done
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F @FUNC@ @PROG@
)SCRIPT";

// Zsh's _describe splits an entry at the first plain colon, so colons inside a value are escaped
// before ":description" is added. The words are unquoted with the Q flag so that the program sees
// them as it would when run. The closing test serves both ways of loading: autoloaded from a
// completion directory, the text itself is the first call and runs the function; sourced, it only
// registers the function.
const char kZshScript[] = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@; generated by "@PROG@ completion zsh".
# Candidates come from "@PROG@ @CALLBACK@ <words> <current word>": one per line
# ("value" or "value<TAB>description"), then ":<directive>" (4: no file names).

@FUNC@() {
  local out entry value desc directive=0
  local -a candidates
  out=$("${words[1]}" @CALLBACK@ "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null) || return 1
  for entry in "${(@f)out}"; do
    if [[ $entry == :<-> ]]; then
      directive=${entry#:}
      continue
    fi
    [[ -n $entry ]] || continue
    value=${entry%%$'\t'*}
    desc=""
    [[ $entry == *$'\t'* ]] && desc=${entry#*$'\t'}
    value=${value//:/\\:}
    if [[ -n $desc ]]; then
      candidates+=("$value:$desc")
    else
      candidates+=("$value")
    fi
  done
  if (( ${#candidates} )); then
    _describe -t @PROG@-candidates 'completions' candidates && return 0
  fi
  if (( ! (directive & 4) )); then
    _files
  fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  @FUNC@ "$@"
else
  compdef @FUNC@ @PROG@
fi
)SCRIPT";

// Fish reads "value<TAB>description" itself, so entries are printed unchanged. The -f in the last
// line turns file names off, and the function brings them back when nothing was found and the
// directive allows it. The bit is tested by arithmetic: 4 gives floor(4 / 4) % 2 = 1, no files; 0
// gives 0, files.
const char kFishScript[] = R"SCRIPT(# fish completion for @PROG@; generated by "@PROG@ completion fish".
# Candidates come from "@PROG@ @CALLBACK@ <words> <current word>": one per line
# ("value" or "value<TAB>description"), then ":<directive>" (4: no file names).

function @FUNC@
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l program $words[1]
    set -e words[1]
    set -l directive 0
    set -l found 0
    for entry in ($program @CALLBACK@ $words "$current" 2>/dev/null)
        if string match -qr '^:[0-9]+$' -- $entry
            set directive (string sub -s 2 -- $entry)
        else if test -n "$entry"
            printf '%s\n' $entry
            set found 1
        end
    end
    if test $found -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @PROG@ -f -a '(@FUNC@)'
)SCRIPT";

// Words that end at or after the cursor are left out of the list, and the current word is passed
// on its own. The comma before each split entry keeps value and description together as one
// element, where += would otherwise flatten them. Values with blanks or characters special to
// PowerShell are put in single quotes, with inner quotes doubled.
const char kPowerShellScript[] = R"SCRIPT(# powershell completion for @PROG@; generated by "@PROG@ completion powershell".
# Candidates come from "@PROG@ @CALLBACK@ <words> <current word>": one per line
# ("value" or "value<TAB>description"), then ":<directive>" (4: no file names).

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $words = @()
    foreach ($element in $CommandAst.CommandElements) {
        if ($element.Extent.EndOffset -ge $CursorPosition) { break }
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $words += $element.Value
        } else {
            $words += $element.Extent.Text
        }
    }
    $program = $words[0]
    $rest = @($words | Select-Object -Skip 1)
    $current = $WordToComplete
    # Before 7.3 an empty argument is dropped on its way to a native program.
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $current = '""' }

    $directive = 0
    $candidates = @()
    foreach ($entry in @(& $program @CALLBACK@ @rest $current 2>$null)) {
        if ($entry -match '^:(\d+)$') {
            $directive = [int]$Matches[1]
        } elseif ($entry -ne '') {
            $candidates += ,($entry -split "`t", 2)
        }
    }

    $results = @(foreach ($candidate in $candidates) {
        $value = $candidate[0]
        if (-not $value.StartsWith($WordToComplete)) { continue }
        $description = if ($candidate.Count -gt 1 -and $candidate[1]) { $candidate[1] } else { $value }
        $text = if ($value -match '[\s''"`$(){};,&|]') { "'" + ($value -replace "'", "''") + "'" } else { $value }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    })
    if ($results.Count -eq 0 -and ($directive -band 4)) {
        # A lone empty result keeps PowerShell from offering file names.
        return ''
    }
    $results
}
)SCRIPT";

// The two function parts go around the cleaned program name, so for vesk bash gets
// "__vesk_complete" and zsh gets "_vesk". The script and both help texts are templates whose
// markers are filled in later.
struct Shell {
  const char* name;
  const char* script;
  const char* funcPrefix;
  const char* funcSuffix;
  const char* howTo;
  const char* example;
};

// One subcommand of completion is made for each entry, in this order. The PowerShell entry has no
// function parts because its script registers a block without a name.
const Shell kShells[] = {
    {"bash", kBashScript, "__", "_complete",
     "Load it in the current shell session:\n\n"
     "\tsource <(@PROG@ completion bash)\n\n"
     "Load it in every new session (with the bash-completion package installed):\n\n"
     "\t@PROG@ completion bash > /etc/bash_completion.d/@PROG@\n\n"
     "Start a new shell for this to take effect.\n",
     "  source <(@PROG@ completion bash)\n"
     "  @PROG@ completion bash > ~/.local/share/bash-completion/completions/@PROG@"},
    {"zsh", kZshScript, "_", "",
     "Shell completion must be enabled in zsh; if it is not, add this line to ~/.zshrc once:\n\n"
     "\tautoload -Uz compinit && compinit\n\n"
     "Load it in the current shell session:\n\n"
     "\tsource <(@PROG@ completion zsh)\n\n"
     "Load it in every new session:\n\n"
     "\t@PROG@ completion zsh > \"${fpath[1]}/_@PROG@\"\n\n"
     "Start a new shell for this to take effect.\n",
     "  source <(@PROG@ completion zsh)\n"
     "  @PROG@ completion zsh > \"${fpath[1]}/_@PROG@\""},
    {"fish", kFishScript, "__", "_complete",
     "Load it in the current shell session:\n\n"
     "\t@PROG@ completion fish | source\n\n"
     "Load it in every new session:\n\n"
     "\t@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish\n\n"
     "Start a new shell for this to take effect.\n",
     "  @PROG@ completion fish | source\n"
     "  @PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish"},
    {"powershell", kPowerShellScript, "", "",
     "Load it in the current shell session:\n\n"
     "\t@PROG@ completion powershell | Out-String | Invoke-Expression\n\n"
     "Add that line to your PowerShell profile to load it in every new session.\n",
     "  @PROG@ completion powershell | Out-String | Invoke-Expression"},
};

// The search goes on behind the inserted text, so a replacement that contains the marker is not
// replaced again and the loop ends. The marker must not be empty, since an empty one would be
// found at every position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A shell function name derived from the program name.
std::string identifier(std::string_view program) {
  // Works on plain ASCII ranges, independent of the locale: "my-tool" becomes "my_tool". A leading
  // digit is kept; the prefixes in kShells stand before it.
  std::string id(program);
  for (char& ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) ch = '_';
  }
  return id;
}

// Fills in the template of one shell and gives an empty text for a name not in the table. The
// choice about descriptions is written into the script as the name of the callback it calls.
std::string completionScript(std::string_view shell, std::string_view program, bool descriptions) {
  for (const Shell& s : kShells) {
    if (shell != s.name) continue;
    std::string text = replaceAll(s.script, "@FUNC@", s.funcPrefix + identifier(program) + s.funcSuffix);
    text = replaceAll(std::move(text), "@CALLBACK@", descriptions ? "__complete" : "__completeNoDesc");
    // The program name goes in last, so nothing inside it is mistaken for one of the other
    // markers.
    return replaceAll(std::move(text), "@PROG@", program);
  }
  return {};
}

// ---------------------------------------------------------------- commands

// "Unknown help topic" lists the words the way a list of texts is printed in
// backquotes.
std::string topicList(const std::vector<std::string>& words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += ' ';
    // A word that holds a backquote itself cannot be shown between backquotes, so it goes through
    // Quote. The words a and b give [`a` `b`].
    if (words[i].find('`') == std::string::npos) {
      s += '`' + words[i] + '`';
    } else {
      s += Quote(words[i]);
    }
  }
  return s + "]";
}

// The completion hook keeps the root pointer, so the root's Impl has to live at least as long as
// this command, which it does as the command's parent.
Command helpCmd(Command::Impl* root) {
  Command help("help [command]", "Help about any command");
  help.longHelp("Help provides help for any command in the application.\nSimply type " + root->name +
                " help [path to command] for full details.");
  help.example("  " + root->name + " help completion zsh");
  Command::Impl& hi = Command::Impl::of(help);
  // Marks the command as the framework's own, so help works without the program's pre-run, even
  // where that would fail.
  hi.internal = true;
  hi.internalHandler = [](RunContext& ctx) {
    const Walk w = FindCommand(ctx.root, ctx.args);
    Command::Impl& target = Command::Impl::of(*w.command);
    // The notice appears only if the search did not leave the root and words were left over. With
    // at least one command found, as in "help compute zap", the rest is ignored and the help of
    // that command is printed.
    if (w.command == &ctx.root && !target.attached.empty() && !w.strayWords.empty()) {
      WriteOut(ctx.out, "Unknown help topic " + topicList(ctx.args) + "\n" + UsageText(target));
      return;
    }
    WriteOut(ctx.out, HelpText(target));
  };
  // Completes the command path, one level per word.
  help.completeArgs([root](const CompletionRequest& req) {
    // For "help compute in" the finished word is compute, so its available children are returned,
    // and runHook keeps those that start with "in". A word that names no child offers nothing.
    Command::Impl* c = root;
    for (const std::string& word : req.args) {
      Command* child = c->findChild(word);
      if (!child) return std::vector<Candidate>{};
      c = &Command::Impl::of(*child);
    }
    std::vector<Candidate> out;
    for (const Command& child : c->children()) {
      const Command::Impl& ci = Command::Impl::of(child);
      if (ci.available()) out.push_back(Candidate{ci.name, ci.shortHelp});
    }
    return out;
  });
  return help;
}

Command completionCmd(const std::string& program) {
  Command completion("completion", "Generate the autocompletion script for the specified shell");
  completion.longHelp("Generate the autocompletion script for " + program +
                      " for the specified shell.\n"
                      "The script asks " +
                      program +
                      " itself for candidates, so commands, flags and resource ids complete as they are now.\n"
                      "See the help of each shell's command for how to load the script.\n");
  // Words after completion other than a shell name are refused, so a typo such as "bsh" is an
  // error and not a request for help.
  completion.noArgs();
  Command::Impl::of(completion).internal = true;
  for (const Shell& s : kShells) {
    // The flag writes through a raw pointer, and this local ends with each turn of the loop. The
    // copy of the shared pointer inside the handler keeps the bool alive as long as the command
    // has its handler. Each shell gets its own, so the flag of one does not affect another.
    auto noDescriptions = std::make_shared<bool>(false);
    Command shell(s.name, std::string("Generate the autocompletion script for ") + s.name);
    shell.longHelp(std::string("Generate the autocompletion script for the ") + s.name + " shell.\n\n" +
                   replaceAll(s.howTo, "@PROG@", program));
    shell.example(replaceAll(s.example, "@PROG@", program));
    shell.noArgs();
    shell.flag(noDescriptions.get(), "no-descriptions", "disable completion descriptions");
    Command::Impl& si = Command::Impl::of(shell);
    si.internal = true;
    // Copying the name pointer is enough, since it points to a string literal in the table. The
    // program name is read from the root when the script is printed, and the flag is read then
    // too, after parsing has set it.
    si.internalHandler = [noDescriptions, name = s.name](RunContext& ctx) {
      WriteOut(ctx.out, completionScript(name, Command::Impl::of(ctx.root).name, !*noDescriptions));
    };
    completion.add(std::move(shell));
  }
  return completion;
}

// One hidden command under two names: __completeNoDesc leaves out descriptions.
Command callbackCmd() {
  Command cb("__complete [command-line]", "Request shell completion candidates");
  cb.hidden().aliases({"__completeNoDesc"});
  Command::Impl& ci = Command::Impl::of(cb);
  ci.internal = true;
  // The words belong to another command line, so flags such as "--help" or "-o" among them must
  // reach the handler as text and not be parsed as flags of this command.
  ci.rawArgs = true;
  // The name used on the line decides about descriptions, so the two names need no flag, which
  // could not be told from the words being completed.
  ci.internalHandler = [](RunContext& ctx) { completeHandler(ctx, ctx.calledAs == "__complete"); };
  return cb;
}

}  // namespace

// The root must have its final name by now, because the help texts built here contain it. The
// commands join the root's children in this order, after those added before the call.
void AddHelpAndCompletion(Command& root) {
  Command::Impl& r = Command::Impl::of(root);
  root.add(completionCmd(r.name));
  root.add(helpCmd(&r));
  root.add(callbackCmd());
}

}  // namespace cmdtree

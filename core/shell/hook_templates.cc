#include "core/shell/hook_templates.h"

namespace lanternwick::hook_templates {

// Each hook asks the tool once per change of folder and moves four variables: CLAUDE_CONFIG_DIR,
// CODEX_HOME, LANTERNWICK_CONTEXT and LANTERNWICK_CLAUDE_SOURCE_DIR. While the hook holds one it
// remembers the person's own value and gives it back when the folder no longer wants a group's;
// a value the person changed meanwhile stays theirs. Nothing prints and nothing fails the prompt.

const std::string_view kPosixCore = R"CORE(# The transition both zsh and bash run (LW-183, node A-2). POSIX words only, and bash 3.2's:
# the same text also runs in macOS's /bin/bash.
# Variables of the hook start with _lanternwick_ and are never exported.

# Forgets what the hook held of one variable ($1: claude, codex, context or source).
_lanternwick_forget() {
  unset "_lanternwick_m_$1" "_lanternwick_v_$1" "_lanternwick_w_$1" "_lanternwick_s_$1"
}

# Holds $2 as the hook's value of $1 with "not set" as the person's own (a home inherited from
# the shell that started this one).
_lanternwick_hold() {
  eval "_lanternwick_m_$1=1 _lanternwick_v_$1=\$2 _lanternwick_w_$1=0 _lanternwick_s_$1="
}

# $1: short name, $2: environment variable, $3: the wanted value (empty: nothing of the hook's).
_lanternwick_var() {
  local _lw_held _lw_set _lw_now _lw_mine
  eval "_lw_held=\${_lanternwick_m_$1-}"
  eval "_lw_set=\${$2+x}"
  eval "_lw_now=\${$2-}"
  if [ "$_lw_held" = 1 ]; then
    eval "_lw_mine=\${_lanternwick_v_$1-}"
    if [ -z "$_lw_set" ] || [ "$_lw_now" != "$_lw_mine" ]; then
      # The person changed it while the hook held it: it is theirs from now on.
      _lanternwick_forget "$1"
      return 0
    fi
  fi
  if [ -n "$3" ]; then
    if [ "$_lw_held" != 1 ]; then
      eval "_lanternwick_s_$1=\$_lw_now"
      if [ -n "$_lw_set" ]; then eval "_lanternwick_w_$1=1"; else eval "_lanternwick_w_$1=0"; fi
      eval "_lanternwick_m_$1=1"
    fi
    eval "_lanternwick_v_$1=\$3"
    eval "$2=\$3"
    export "$2"
  elif [ "$_lw_held" = 1 ]; then
    eval "_lw_set=\${_lanternwick_w_$1-}"
    if [ "$_lw_set" = 1 ]; then
      eval "$2=\${_lanternwick_s_$1-}"
      export "$2"
    else
      unset "$2"
    fi
    _lanternwick_forget "$1"
  fi
  return 0
}

# Splits the tool's answer in the caller's _lw_line into the caller's _lw_context, _lw_claude
# and _lw_codex: one line, four TAB-separated fields, a home "-" or absolute. On failure all
# three are empty.
_lanternwick_parse() {
  local _lw_rest _lw_group _lw_tab _lw_nl
  _lw_tab=$'\t'
  _lw_nl=$'\n'
  _lw_context= _lw_claude= _lw_codex=
  case $_lw_line in *"$_lw_nl"*) return 1 ;; esac
  _lw_rest=$_lw_line
  case $_lw_rest in *"$_lw_tab"*"$_lw_tab"*"$_lw_tab"*) ;; *) return 1 ;; esac
  _lw_group=${_lw_rest%%"$_lw_tab"*}
  _lw_rest=${_lw_rest#*"$_lw_tab"}
  _lw_context=${_lw_rest%%"$_lw_tab"*}
  _lw_rest=${_lw_rest#*"$_lw_tab"}
  _lw_claude=${_lw_rest%%"$_lw_tab"*}
  _lw_codex=${_lw_rest#*"$_lw_tab"}
  case $_lw_codex in *"$_lw_tab"*) _lw_group= ;; esac
  [ "$_lw_claude" = - ] && _lw_claude=
  [ "$_lw_codex" = - ] && _lw_codex=
  case $_lw_claude in ''|/*) ;; *) _lw_group= ;; esac
  case $_lw_codex in ''|/*) ;; *) _lw_group= ;; esac
  if [ -z "$_lw_group" ] || [ -z "$_lw_context" ]; then
    _lw_context= _lw_claude= _lw_codex=
    return 1
  fi
  return 0
}

# Takes over the homes a parent shell's hook exported, with "not set" as the person's own value,
# so leaving the folder never keeps a group's home.
_lanternwick_inherit() {
  local _lw_took _lw_prefix
  _lw_took=
  _lw_prefix="$_lanternwick_data/shell/"
  case ${CLAUDE_CONFIG_DIR-} in "$_lw_prefix"*) _lanternwick_hold claude "$CLAUDE_CONFIG_DIR"; _lw_took=1 ;; esac
  case ${CODEX_HOME-} in "$_lw_prefix"*) _lanternwick_hold codex "$CODEX_HOME"; _lw_took=1 ;; esac
  if [ -n "$_lw_took" ]; then
    case ${LANTERNWICK_CONTEXT-} in org:*) _lanternwick_hold context "$LANTERNWICK_CONTEXT" ;; esac
  fi
  if [ "${_lanternwick_m_claude-}" = 1 ]; then
    case ${LANTERNWICK_CLAUDE_SOURCE_DIR-} in
      /*)
        _lanternwick_src=$LANTERNWICK_CLAUDE_SOURCE_DIR
        _lanternwick_hold source "$LANTERNWICK_CLAUDE_SOURCE_DIR"
        ;;
    esac
  fi
  return 0
}

# The step at a folder change: ask the tool, then hold or give back each variable.
_lanternwick_apply() {
  local _lw_line _lw_context _lw_claude _lw_codex _lw_source
  [ -n "${LANTERNWICK_SESSION-}" ] && return 0
  _lw_line= _lw_context= _lw_claude= _lw_codex=
  if [ -f "$_lanternwick_cli" ] && [ -x "$_lanternwick_cli" ] && _lanternwick_ask; then
    _lanternwick_parse || :
  fi
  _lanternwick_var claude CLAUDE_CONFIG_DIR "$_lw_claude"
  _lanternwick_var codex CODEX_HOME "$_lw_codex"
  _lanternwick_var context LANTERNWICK_CONTEXT "$_lw_context"
  _lw_source=
  if [ -n "$_lw_claude" ] && [ "${_lanternwick_m_claude-}" = 1 ]; then
    if [ "${_lanternwick_w_claude-}" = 1 ]; then
      _lw_source=${_lanternwick_s_claude-}
    elif [ -n "${_lanternwick_src-}" ]; then
      _lw_source=$_lanternwick_src
    elif [ -n "${HOME-}" ]; then
      _lw_source=$HOME/.claude
    fi
    case $_lw_source in /*) ;; *) _lw_source= ;; esac
  fi
  _lanternwick_var source LANTERNWICK_CLAUDE_SOURCE_DIR "$_lw_source"
  return 0
})CORE";

const std::string_view kZsh = R"ZSH(# Orvane Lanternwick: shell hook for zsh (LW-183). Written by Lanternwick; it replaces changes.
# In a folder of a group bound to an organization, `claude` and `codex` run in that group's
# shell homes with LANTERNWICK_CONTEXT=org:<id>; leaving the folder gives your own values back.
# Off: `lanternwick shell off`. It prints nothing and never fails the prompt.
if [ -n "${ZSH_VERSION-}" ] && [ -z "${LANTERNWICK_SESSION-}" ] && [ -z "${_lanternwick_shell-}" ]; then
  function {
    emulate -L zsh
    typeset -g _lanternwick_shell=zsh
    typeset -g _lanternwick_cli=@CLI@
    typeset -g _lanternwick_data=@DATA@
@CORE@

    # The tool runs on its own, its output read through a pipe: its answer line within ten
    # seconds, then its exit status within two more. It answers in milliseconds; ten leave room
    # for a heavily loaded computer and for a first run of a tool an update just replaced. A tool
    # that hangs holds none of the terminal's files, so nothing waits for it after a time-out.
    # Only its first line is passed on, a last line without its line end ended, then its exit
    # status on a line of its own; an output of any other number of lines counts as status 1.
    # Both lines are read as they are, spaces kept.
    _lanternwick_ask() {
      emulate -L zsh
      local _lw_fd _lw_status _lw_out _lw_code _lw_n=0
      _lw_line=
      # The braces keep the shell's own error output: a redirection on a bare exec would stay.
      # The loop runs in the substitution's own shell, so its count is there after it.
      { exec {_lw_fd}< <(
        "$_lanternwick_cli" --data-dir "$_lanternwick_data" shell env --shell zsh --dir "$PWD" </dev/null 2>/dev/null |
          while IFS= read -r _lw_out || [ -n "$_lw_out" ]; do
            _lw_n=$((_lw_n + 1))
            [ "$_lw_n" = 1 ] && print -r -- "$_lw_out"
            _lw_out=
          done
        _lw_code=$pipestatus[1]
        [ "$_lw_n" = 1 ] || _lw_code=1
        print -r -- "$_lw_code"
      ) } 2>/dev/null || return 1
      if ! IFS= read -r -t 10 -u "$_lw_fd" _lw_line || ! IFS= read -r -t 2 -u "$_lw_fd" _lw_status; then
        exec {_lw_fd}<&-
        _lw_line=
        return 1
      fi
      exec {_lw_fd}<&-
      [ "$_lw_status" = 0 ]
    }

    _lanternwick_chpwd() {
      emulate -L zsh
      _lanternwick_apply
      return 0
    }

    export LANTERNWICK_SHELL_HOOK=1
    autoload -Uz add-zsh-hook 2>/dev/null && add-zsh-hook chpwd _lanternwick_chpwd 2>/dev/null
    _lanternwick_inherit
    _lanternwick_chpwd
  }
fi
)ZSH";

const std::string_view kBash = R"BASH(# Orvane Lanternwick: shell hook for bash (LW-183). Written by Lanternwick; it replaces changes.
# In a folder of a group bound to an organization, `claude` and `codex` run in that group's
# shell homes with LANTERNWICK_CONTEXT=org:<id>; leaving the folder gives your own values back.
# Off: `lanternwick shell off`. It prints nothing and never fails the prompt.
if [ -n "${BASH_VERSION-}" ] && [ -z "${LANTERNWICK_SESSION-}" ] && [ -z "${_lanternwick_shell-}" ]; then
  # With "set -a" every assignment would be exported: off while the hook assigns, on again after.
  case $- in
    *a*) set +a; _lanternwick_allexport=1 ;;
    *) _lanternwick_allexport= ;;
  esac
  _lanternwick_shell=bash
  _lanternwick_cli=@CLI@
  _lanternwick_data=@DATA@
  _lanternwick_pwd=$PWD
@CORE@

  # bash has no time-out for a command's output that also works in its POSIX mode, so the tool
  # is awaited; it answers in milliseconds. The x after the output keeps its line ends, of which
  # only the last one goes: a second, empty line is no answer.
  _lanternwick_ask() {
    _lw_line=$("$_lanternwick_cli" --data-dir "$_lanternwick_data" shell env --shell bash --dir "$PWD" </dev/null 2>/dev/null
      _lw_status=$?; printf x; exit $_lw_status) || return 1
    _lw_line=${_lw_line%x}
    _lw_line=${_lw_line%$'\n'}
  }

  # Runs before every prompt and hands the prompt the status of the person's last command.
  _lanternwick_prompt() {
    local _lw_status=$? _lw_allexport=
    case $- in *a*) set +a; _lw_allexport=1 ;; esac
    if [ "$_lanternwick_pwd" != "$PWD" ]; then
      _lanternwick_pwd=$PWD
      _lanternwick_apply
    fi
    if [ -n "$_lw_allexport" ]; then set -a; fi
    return $_lw_status
  }

  case ";${PROMPT_COMMAND-};" in
    *";_lanternwick_prompt;"*) ;;
    *) PROMPT_COMMAND="_lanternwick_prompt${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
  esac

  export LANTERNWICK_SHELL_HOOK=1
  _lanternwick_inherit
  _lanternwick_apply
  if [ -n "$_lanternwick_allexport" ]; then set -a; fi
fi
)BASH";

const std::string_view kFish = R"FISH(# Orvane Lanternwick: shell hook for fish (LW-183). Written by Lanternwick; it replaces changes.
# In a folder of a group bound to an organization, `claude` and `codex` run in that group's
# shell homes with LANTERNWICK_CONTEXT=org:<id>; leaving the folder gives your own values back.
# Off: `lanternwick shell off`. It prints nothing and never fails the prompt.
# fish reads conf.d in every fish, scripts too: only an interactive one is hooked.
if status is-interactive; and not set -q LANTERNWICK_SESSION; and not set -q _lanternwick_shell
    set -g _lanternwick_shell fish
    set -g _lanternwick_cli @CLI@
    set -g _lanternwick_data @DATA@

    # n: claude, codex, context or source; var: the environment variable; want: the wanted
    # value (empty: nothing of the hook's). A value the person changed meanwhile stays theirs.
    function _lanternwick_var --argument-names n var want
        set -l m _lanternwick_m_$n
        set -l v _lanternwick_v_$n
        set -l w _lanternwick_w_$n
        set -l s _lanternwick_s_$n
        if test "$$m" = 1
            if not set -q $var; or test "$$var" != "$$v"
                for x in $m $v $w $s
                    set -e -g $x
                end
                return 0
            end
        end
        if test -n "$want"
            if test "$$m" != 1
                if set -q $var
                    set -g $s "$$var"
                    set -g $w 1
                else
                    set -g $s ""
                    set -g $w 0
                end
                set -g $m 1
            end
            set -g $v $want
            set -gx $var $want
        else if test "$$m" = 1
            if test "$$w" = 1
                set -gx $var "$$s"
            else
                set -e -g $var
            end
            for x in $m $v $w $s
                set -e -g $x
            end
        end
        return 0
    end

    # The step at a folder change. fish has no time-out for a command's output, so the tool is
    # awaited; it answers in milliseconds.
    function _lanternwick_apply
        set -q LANTERNWICK_SESSION; and return 0
        set -l context ""
        set -l claude ""
        set -l codex ""
        if test -f "$_lanternwick_cli" -a -x "$_lanternwick_cli"
            set -l out ("$_lanternwick_cli" --data-dir "$_lanternwick_data" shell env --shell fish --dir "$PWD" </dev/null 2>/dev/null)
            if test $status -eq 0; and test (count $out) -eq 1
                set -l fields (string split \t -- $out[1])
                if test (count $fields) -eq 4; and test -n "$fields[1]"; and test -n "$fields[2]"
                    set -l h1 $fields[3]
                    set -l h2 $fields[4]
                    test "$h1" = -; and set h1 ""
                    test "$h2" = -; and set h2 ""
                    if string match -q -r '^(|/.*)$' -- "$h1"; and string match -q -r '^(|/.*)$' -- "$h2"
                        set context $fields[2]
                        set claude $h1
                        set codex $h2
                    end
                end
            end
        end
        _lanternwick_var claude CLAUDE_CONFIG_DIR "$claude"
        _lanternwick_var codex CODEX_HOME "$codex"
        _lanternwick_var context LANTERNWICK_CONTEXT "$context"
        set -l source ""
        if test -n "$claude"; and test "$_lanternwick_m_claude" = 1
            if test "$_lanternwick_w_claude" = 1
                set source "$_lanternwick_s_claude"
            else if test -n "$_lanternwick_src"
                set source "$_lanternwick_src"
            else if test -n "$HOME"
                set source "$HOME/.claude"
            end
            string match -q -- '/*' "$source"; or set source ""
        end
        _lanternwick_var source LANTERNWICK_CLAUDE_SOURCE_DIR "$source"
        return 0
    end

    function _lanternwick_pwd --on-variable PWD
        _lanternwick_apply
    end

    # Homes a parent shell's hook exported are held with "not set" as the person's own value.
    set -l _lw_took 0
    set -l _lw_prefix "$_lanternwick_data/shell/"
    for pair in claude:CLAUDE_CONFIG_DIR codex:CODEX_HOME
        set -l parts (string split -m 1 : -- $pair)
        if set -q $parts[2]; and string match -q -- "$_lw_prefix*" "$$parts[2]"
            set -g _lanternwick_m_$parts[1] 1
            set -g _lanternwick_v_$parts[1] "$$parts[2]"
            set -g _lanternwick_w_$parts[1] 0
            set -g _lanternwick_s_$parts[1] ""
            set _lw_took 1
        end
    end
    if test $_lw_took = 1; and string match -q -- 'org:*' "$LANTERNWICK_CONTEXT"
        set -g _lanternwick_m_context 1
        set -g _lanternwick_v_context "$LANTERNWICK_CONTEXT"
        set -g _lanternwick_w_context 0
        set -g _lanternwick_s_context ""
    end
    if test "$_lanternwick_m_claude" = 1; and string match -q -- '/*' "$LANTERNWICK_CLAUDE_SOURCE_DIR"
        set -g _lanternwick_src "$LANTERNWICK_CLAUDE_SOURCE_DIR"
        set -g _lanternwick_m_source 1
        set -g _lanternwick_v_source "$LANTERNWICK_CLAUDE_SOURCE_DIR"
        set -g _lanternwick_w_source 0
        set -g _lanternwick_s_source ""
    end

    set -gx LANTERNWICK_SHELL_HOOK 1
    _lanternwick_apply
end
)FISH";

const std::string_view kPowerShell = R"PS1(# Orvane Lanternwick: shell hook for PowerShell (LW-183). Written by Lanternwick; it replaces changes.
# In a folder of a group bound to an organization, `claude` and `codex` run in that group's
# shell homes with LANTERNWICK_CONTEXT=org:<id>; leaving the folder gives your own values back.
# Off: `lanternwick shell off`. It prints nothing and never fails the prompt.
# Windows PowerShell 5.1 and PowerShell 7 are both served, by wrapping the prompt function.
# Everything the hook keeps is a global variable, never in a child's environment, and the file
# works the same whatever scope it is read in.
# In Constrained Language Mode it does nothing.
# Only a shell a person types in asks at load: -Command, -File and -NonInteractive runs that read
# profiles do not, unless the person sets the global variable _lanternwick_interactive first.
if ($ExecutionContext.SessionState.LanguageMode -eq 'FullLanguage' -and
    [string]::IsNullOrEmpty([Environment]::GetEnvironmentVariable('LANTERNWICK_SESSION')) -and
    -not (Get-Variable -Name _lanternwick_shell -Scope Global -ErrorAction SilentlyContinue)) {
  try {
    $global:_lanternwick_shell = 'pwsh'
    $global:_lanternwick_cli = @CLI@
    $global:_lanternwick_data = @DATA@
    $global:_lanternwick_held = @{}
    $global:_lanternwick_pwd = $null

    # n: claude, codex, context or source; name: the environment variable; want: the wanted value
    # (empty: nothing of the hook's). Giving back "not set" writes the null string value: a bare
    # null reaches .NET as an empty string, and since .NET 9 (PowerShell 7.5) an empty value is
    # kept, not removed.
    function global:_lanternwick_var([string]$n, [string]$name, [string]$want) {
      $now = [Environment]::GetEnvironmentVariable($name)
      $held = $global:_lanternwick_held[$n]
      if ($null -ne $held) {
        if ($null -eq $now -or -not [string]::Equals($now, $held.v, [StringComparison]::Ordinal)) {
          $global:_lanternwick_held.Remove($n)
          return
        }
      }
      if ($want) {
        if ($null -eq $held) {
          $held = @{ v = ''; w = ($null -ne $now); s = [string]$now }
          $global:_lanternwick_held[$n] = $held
        }
        $held.v = $want
        [Environment]::SetEnvironmentVariable($name, $want)
      } elseif ($null -ne $held) {
        if ($held.w) {
          [Environment]::SetEnvironmentVariable($name, $held.s)
        } else {
          [Environment]::SetEnvironmentVariable($name, [NullString]::Value)
        }
        $global:_lanternwick_held.Remove($n)
      }
    }

    # One argument as the command line's parser reads it back.
    function global:_lanternwick_quote([string]$text) {
      $out = New-Object System.Text.StringBuilder
      [void]$out.Append('"')
      $slashes = 0
      foreach ($c in $text.ToCharArray()) {
        if ($c -eq '\') { $slashes++; continue }
        if ($c -eq '"') {
          [void]$out.Append('\' * (2 * $slashes + 1))
        } else {
          [void]$out.Append('\' * $slashes)
        }
        [void]$out.Append($c)
        $slashes = 0
      }
      [void]$out.Append('\' * (2 * $slashes))
      [void]$out.Append('"')
      $out.ToString()
    }

    # Runs the tool without a shell or a window: ten seconds to end, two more for its output.
    function global:_lanternwick_ask([string]$dir) {
      $info = New-Object System.Diagnostics.ProcessStartInfo
      $info.FileName = $global:_lanternwick_cli
      $info.Arguments = '--data-dir ' + (_lanternwick_quote $global:_lanternwick_data) +
          ' shell env --shell pwsh --dir ' + (_lanternwick_quote $dir)
      $info.UseShellExecute = $false
      $info.CreateNoWindow = $true
      $info.RedirectStandardInput = $true
      $info.RedirectStandardOutput = $true
      $info.RedirectStandardError = $true
      $info.StandardOutputEncoding = New-Object System.Text.UTF8Encoding $false
      $p = $null
      try {
        $p = [System.Diagnostics.Process]::Start($info)
        $p.StandardInput.Close()
        $out = $p.StandardOutput.ReadToEndAsync()
        $null = $p.StandardError.ReadToEndAsync()
        if (-not $p.WaitForExit(10000)) {
          try { $p.Kill() } catch {}
          return $null
        }
        if (-not $out.Wait(2000)) { return $null }
        if ($p.ExitCode -ne 0) { return $null }
        return $out.Result
      } finally {
        if ($null -ne $p) { $p.Dispose() }
      }
    }

    function global:_lanternwick_apply {
      if (-not [string]::IsNullOrEmpty([Environment]::GetEnvironmentVariable('LANTERNWICK_SESSION'))) { return }
      $context = ''
      $claude = ''
      $codex = ''
      $answer = $null
      try {
        $here = Get-Location
        if ($here.Provider.Name -eq 'FileSystem' -and (Test-Path -LiteralPath $global:_lanternwick_cli -PathType Leaf)) {
          $answer = _lanternwick_ask $here.ProviderPath
        }
      } catch {
        $answer = $null
      }
      if ($null -ne $answer) {
        if ($answer.EndsWith("`r`n")) {
          $answer = $answer.Substring(0, $answer.Length - 2)
        } elseif ($answer.EndsWith("`n")) {
          $answer = $answer.Substring(0, $answer.Length - 1)
        }
        $fields = $answer.Split("`t")
        if ($answer.IndexOfAny([char[]]"`r`n") -lt 0 -and $fields.Count -eq 4 -and $fields[0] -and $fields[1]) {
          $h1 = $fields[2]
          $h2 = $fields[3]
          if ($h1 -ceq '-') { $h1 = '' }
          if ($h2 -ceq '-') { $h2 = '' }
          if ((-not $h1 -or [IO.Path]::IsPathRooted($h1)) -and (-not $h2 -or [IO.Path]::IsPathRooted($h2))) {
            $context = $fields[1]
            $claude = $h1
            $codex = $h2
          }
        }
      }
      _lanternwick_var claude CLAUDE_CONFIG_DIR $claude
      _lanternwick_var codex CODEX_HOME $codex
      _lanternwick_var context LANTERNWICK_CONTEXT $context
      $source = ''
      $held = $global:_lanternwick_held['claude']
      if ($claude -and $null -ne $held) {
        if ($held.w) {
          $source = $held.s
        } elseif ($global:_lanternwick_src) {
          $source = $global:_lanternwick_src
        } elseif ($env:HOME) {
          $source = Join-Path $env:HOME '.claude'
        }
        if (-not ($source -and [IO.Path]::IsPathRooted($source))) { $source = '' }
      }
      _lanternwick_var source LANTERNWICK_CLAUDE_SOURCE_DIR $source
    }

    # Homes a parent shell's hook exported are held with "not set" as the person's own value.
    function global:_lanternwick_inherit {
      $prefix = (Join-Path $global:_lanternwick_data 'shell') + [IO.Path]::DirectorySeparatorChar
      $took = $false
      foreach ($pair in @(@('claude', 'CLAUDE_CONFIG_DIR'), @('codex', 'CODEX_HOME'))) {
        $value = [Environment]::GetEnvironmentVariable($pair[1])
        if ($value -and $value.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase)) {
          $global:_lanternwick_held[$pair[0]] = @{ v = $value; w = $false; s = '' }
          $took = $true
        }
      }
      $context = [Environment]::GetEnvironmentVariable('LANTERNWICK_CONTEXT')
      if ($took -and $context -and $context.StartsWith('org:', [StringComparison]::Ordinal)) {
        $global:_lanternwick_held['context'] = @{ v = $context; w = $false; s = '' }
      }
      $src = [Environment]::GetEnvironmentVariable('LANTERNWICK_CLAUDE_SOURCE_DIR')
      if ($global:_lanternwick_held.ContainsKey('claude') -and $src -and [IO.Path]::IsPathRooted($src)) {
        $global:_lanternwick_src = $src
        $global:_lanternwick_held['source'] = @{ v = $src; w = $false; s = '' }
      }
    }

    # Whether a person types in this shell, from the arguments after the program name.
    function global:_lanternwick_interactive_args {
      $stays = $false
      $script = $false
      foreach ($arg in ([Environment]::GetCommandLineArgs() | Select-Object -Skip 1)) {
        if ($arg -notmatch '^(?:--?|/)([A-Za-z]+)(?::.*)?$') { continue }
        $name = $Matches[1].ToLowerInvariant()
        if ($name.Length -ge 4 -and 'noninteractive'.StartsWith($name)) { return $false }
        if ($name.Length -ge 3 -and 'noexit'.StartsWith($name)) { $stays = $true; continue }
        if ('command'.StartsWith($name) -or 'file'.StartsWith($name) -or 'encodedcommand'.StartsWith($name) -or
            $name -eq 'ec' -or $name -eq 'cwa' -or ($name.Length -ge 8 -and 'commandwithargs'.StartsWith($name))) {
          $script = $true
          break
        }
      }
      return ($stays -or -not $script)
    }

    $global:_lanternwick_prompt = $null
    if (Test-Path -LiteralPath function:prompt) { $global:_lanternwick_prompt = (Get-Item -LiteralPath function:prompt).ScriptBlock }
    function global:prompt {
      $ok = $?
      $code = Get-Variable -Name LASTEXITCODE -Scope Global -ErrorAction SilentlyContinue
      try {
        $here = (Get-Location).Path
        if (-not [string]::Equals($here, $global:_lanternwick_pwd, [StringComparison]::Ordinal)) {
          $global:_lanternwick_pwd = $here
          _lanternwick_apply
        }
      } catch {}
      if ($code) { $global:LASTEXITCODE = $code.Value }
      if ($null -eq $global:_lanternwick_prompt) {
        return 'PS ' + (Get-Location).Path + ('>' * ($NestedPromptLevel + 1)) + ' '
      }
      if (-not $ok) { Write-Error -Message '' -ErrorAction Ignore }
      & $global:_lanternwick_prompt
    }

    [Environment]::SetEnvironmentVariable('LANTERNWICK_SHELL_HOOK', '1')
    _lanternwick_inherit
    if (-not (Get-Variable -Name _lanternwick_interactive -Scope Global -ErrorAction SilentlyContinue)) {
      $global:_lanternwick_interactive = _lanternwick_interactive_args
    }
    if ($global:_lanternwick_interactive) {
      $global:_lanternwick_pwd = (Get-Location).Path
      _lanternwick_apply
    }
  } catch {}
}
)PS1";

}  // namespace lanternwick::hook_templates

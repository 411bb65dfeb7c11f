# Orbin shell integration for zsh, sourced by the generated .zshrc (interactive shells).
# The generated .zshrc has just set USER_ZDOTDIR to the generated folder again.
USER_ZDOTDIR="${ORBIN_RESOLVED_USER_ZDOTDIR:-$HOME}"
if (( $+functions[__orbin_source_user_file] )); then
    __orbin_source_user_file .zshrc
    ORBIN_RESOLVED_USER_ZDOTDIR="$USER_ZDOTDIR"
    # A shell that is not a login shell reads no further start-up file.
    [[ -o login ]] || __orbin_restore_zdotdir
fi

# Marks for the terminal (OSC 633): prompt start and end, the command line, its start and its
# exit code, and the working folder. Added once, after the user's own hooks.
if [[ -o interactive && "$VSCODE_SHELL_INTEGRATION" == 1 && -z "$__orbin_hooks_added" ]]; then
    __orbin_hooks_added=1
    __orbin_command_ran=

    # Backslash, semicolon and control characters would end or break the sequence.
    __orbin_escape() {
        local text="$1"
        text="${text//\\/\\\\}"
        text="${text//;/\\x3b}"
        text="${text//$'\n'/\\x0a}"
        text="${text//$'\r'/\\x0d}"
        text="${text//$'\e'/\\x1b}"
        text="${text//$'\a'/\\x07}"
        print -rn -- "$text"
    }

    __orbin_precmd() {
        local code=$?
        [[ -n "$__orbin_command_ran" ]] && printf '\e]633;D;%s\a' "$code"
        __orbin_command_ran=
        printf '\e]633;P;Cwd=%s\a' "$(__orbin_escape "$PWD")"
        # Prompt themes rebuild PS1 before each prompt; wrap whatever they built.
        if [[ "$PS1" != *$'\e]633;B'* ]]; then
            PS1=$'%{\e]633;A\a%}'"$PS1"$'%{\e]633;B\a%}'
        fi
    }

    __orbin_preexec() {
        printf '\e]633;E;%s\a\e]633;C\a' "$(__orbin_escape "$1")"
        __orbin_command_ran=1
    }

    autoload -Uz add-zsh-hook
    add-zsh-hook precmd __orbin_precmd
    add-zsh-hook preexec __orbin_preexec
fi

# Orbin shell integration for zsh, sourced by the generated .zshenv.
#
# zsh reads its start-up files from $ZDOTDIR, which points at the generated folder. The user's
# own files are where zsh would have looked without it: the ZDOTDIR saved by whoever started
# this shell (ORBIN_USER_ZDOTDIR), else HOME. USER_ZDOTDIR as the generated files set it is the
# generated folder itself in that case, so it is corrected here.
ORBIN_ZDOTDIR="$ZDOTDIR"
if [[ -z "$USER_ZDOTDIR" || "$USER_ZDOTDIR" == "$ORBIN_ZDOTDIR" ]]; then
    USER_ZDOTDIR="${ORBIN_USER_ZDOTDIR:-$HOME}"
fi

# Sources one of the user's start-up files with ZDOTDIR as the user has it, then takes the
# start-up folder back, noting where the user's files are now (their .zshenv may move ZDOTDIR).
__orbin_source_user_file() {
    [[ "$USER_ZDOTDIR" != "$ORBIN_ZDOTDIR" && -f "$USER_ZDOTDIR/$1" ]] || return 0
    ZDOTDIR="$USER_ZDOTDIR"
    . "$USER_ZDOTDIR/$1"
    USER_ZDOTDIR="${ZDOTDIR:-$HOME}"
    ZDOTDIR="$ORBIN_ZDOTDIR"
}

# Once the last start-up file has run, shells started from this one use the user's own files.
__orbin_restore_zdotdir() {
    if [[ "$USER_ZDOTDIR" == "$HOME" && -z "$ORBIN_USER_ZDOTDIR" ]]; then
        unset ZDOTDIR
    else
        export ZDOTDIR="$USER_ZDOTDIR"
    fi
}

__orbin_source_user_file .zshenv
ORBIN_RESOLVED_USER_ZDOTDIR="$USER_ZDOTDIR"

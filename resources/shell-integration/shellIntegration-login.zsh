# Orbin shell integration for zsh, sourced by the generated .zlogin (login shells, last).
USER_ZDOTDIR="${ORBIN_RESOLVED_USER_ZDOTDIR:-$HOME}"
if (( $+functions[__orbin_source_user_file] )); then
    __orbin_source_user_file .zlogin
    __orbin_restore_zdotdir
fi

# shellcheck shell=bash
# The links of a desktop session for the app under test: Corvane on PATH and as the
# handler of "corvane://" links, and a fake browser that signs in on the development
# server's page as a user would (E2E_BROWSER_LOG, E2E_EMAIL, CORVANE_COORD_CA) and
# follows the redirect back. Needs LAB_TMP/bin on PATH and XDG_DATA_HOME set.
desktop_links() {  # path of Corvane
  mkdir -p "$LAB_TMP/bin" "$XDG_DATA_HOME/applications"
  ln -s "$1" "$LAB_TMP/bin/Corvane"
  cp "$SRC/client/runner/corvane.desktop" "$XDG_DATA_HOME/applications/"
  cat >"$LAB_TMP/bin/fake-browser" <<'EOF'
#!/usr/bin/env bash
# Signs in on the dev server's page as a user would, then follows the redirect.
url=$1
echo "open $url" >>"$E2E_BROWSER_LOG"
page=$(curl -sS --cacert "$CORVANE_COORD_CA" "$url") || exit 1
state=$(sed -n 's/.*name="app_state" value="\([^"]*\)".*/\1/p' <<<"$page")
[ -n "$state" ] || { echo "no sign-in form" >>"$E2E_BROWSER_LOG"; exit 1; }
link=$(curl -sS -o /dev/null -w '%{redirect_url}' --cacert "$CORVANE_COORD_CA" \
  --data "app_state=$state&email=$E2E_EMAIL" "${url%%\?*}") || exit 1
echo "link $link" >>"$E2E_BROWSER_LOG"
exec xdg-open "$link"
EOF
  chmod 755 "$LAB_TMP/bin/fake-browser"
  desktop_entry fake-browser "Fake browser" "fake-browser %u" \
    "x-scheme-handler/https;x-scheme-handler/http"
  xdg-mime default fake-browser.desktop x-scheme-handler/https x-scheme-handler/http
  xdg-mime default corvane.desktop x-scheme-handler/corvane
}

# An application entry NAME.desktop running EXEC for the MIME types (";" between them).
desktop_entry() {  # name, title, exec, MIME types
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s\nMimeType=%s;\n' "$2" "$3" "$4" \
    >"$XDG_DATA_HOME/applications/$1.desktop"
}

# The opener of the files the app hands the desktop (PDF and any other data): their
# paths go to E2E_OPENED_LOG, one a line, and nothing starts.
desktop_file_opener() {
  mkdir -p "$LAB_TMP/bin" "$XDG_DATA_HOME/applications"
  # shellcheck disable=SC2016 # the opener's own $1
  printf '#!/usr/bin/env bash\necho "$1" >>"$E2E_OPENED_LOG"\n' >"$LAB_TMP/bin/fake-open"
  chmod 755 "$LAB_TMP/bin/fake-open"
  desktop_entry fake-open "Fake opener" "fake-open %f" "application/pdf;application/octet-stream"
  xdg-mime default fake-open.desktop application/pdf application/octet-stream
}

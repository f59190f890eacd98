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
  cat >"$XDG_DATA_HOME/applications/fake-browser.desktop" <<'EOF'
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=fake-browser %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;
EOF
  xdg-mime default fake-browser.desktop x-scheme-handler/https x-scheme-handler/http
  xdg-mime default corvane.desktop x-scheme-handler/corvane
}

#!/usr/bin/env bash
# Installs the outside AI command-line tools that the real-tool tests drive offline, at
# pinned versions (their output schemas change often), each into its own prefix in a
# cache directory outside the repository:
#
#   $CORVANE_AI_TOOLS_DIR (default ~/.cache/corvane-ai-tools)/<tool>-<version>/node_modules/.bin/<tool>
#
# A tool already installed at its version is left alone. Prints "ai-tools: <tool> <path>"
# per tool, and exits non-zero when one could not be installed; the tests that need a
# missing tool then report skipped.
set -uo pipefail

DIR=${CORVANE_AI_TOOLS_DIR:-${HOME:-/root}/.cache/corvane-ai-tools}
# tool name, npm package, pinned version
TOOLS=(
  "claude @anthropic-ai/claude-code 2.1.347"
  "codex @openai/codex 0.177.3"
  "gemini @google/gemini-cli 0.61.0"
)

if ! command -v npm >/dev/null; then
  echo "ai-tools: npm is missing; the real-tool tests will be skipped" >&2
  exit 1
fi
mkdir -p "$DIR"
status=0
for entry in "${TOOLS[@]}"; do
  read -r tool pkg version <<<"$entry"
  prefix="$DIR/$tool-$version"
  bin="$prefix/node_modules/.bin/$tool"
  if [ ! -x "$bin" ]; then
    # Into a fresh folder first, so that a failed install never looks like a done one.
    rm -rf "$prefix.partial"
    if npm install --prefix "$prefix.partial" --no-audit --no-fund --loglevel=error \
         "$pkg@$version" >"$DIR/$tool.install.log" 2>&1 &&
       [ -x "$prefix.partial/node_modules/.bin/$tool" ]; then
      rm -rf "$prefix"
      mv "$prefix.partial" "$prefix"
    else
      echo "ai-tools: installing $pkg@$version failed (see $DIR/$tool.install.log)" >&2
      rm -rf "$prefix.partial"
      status=1
      continue
    fi
  fi
  echo "ai-tools: $tool $bin"
done
exit $status

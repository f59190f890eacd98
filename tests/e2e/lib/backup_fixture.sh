# shellcheck shell=bash
# A backup root with the cases folder backup must get right, and the tree a WebDAV
# target should hold for it afterwards. Source this file, then:
#
#   bf_make ROOT EXPECTED OUTSIDE [BIG_MB]
#       fills ROOT (created) with the fixture and EXPECTED (created) with what must
#       arrive under the root's remote folder: nested folders, Korean names, names in
#       decomposed form (e + combining acute, Korean as decomposed jamo) that arrive
#       composed (NFC), a BIG_MB (default 200) file of random bytes, a name with a
#       space, a plus and a percent sign; and what must not arrive: an empty file, a
#       link to a file in OUTSIDE, node_modules/, x.tmp, ~$a.docx and "Secret"
#       (excluded by the root's own list). EXPECTED shares the big file by a hard link.
#   bf_config FILE HOST ROOT
#       writes a backup configuration with target HOST, share "$BF_SHARE", an empty
#       my_device and the one root ROOT named "$BF_ROOT_NAME" (id "$BF_ROOT_ID",
#       excludes ["Secret"]).
#   bf_remote_dir
#       the root's folder on the target, relative to the share's directory.
#   bf_big
#       the big file's path relative to the root.

BF_SHARE=S
BF_ROOT_NAME='Docs: 2024?'
BF_ROOT_ID=docs
BF_LABEL=B

bf_remote_dir() { printf '%s/이 컴퓨터/Docs_ 2024_' "$BF_SHARE"; }
bf_big() { echo "media/big.bin"; }

# A file in ROOT, and the same content in EXPECTED under NAME (default: the same name).
_bf_both() {  # root, expected, relative path in root, content, [expected relative path]
  local root=$1 exp=$2 rel=$3 content=$4 erel=${5:-$3}
  mkdir -p "$(dirname "$root/$rel")" "$(dirname "$exp/$erel")"
  printf '%s' "$content" >"$root/$rel"
  printf '%s' "$content" >"$exp/$erel"
}

bf_make() {  # root, expected, outside, [big MB]
  local root=$1 exp=$2 outside=$3 big_mb=${4:-200}
  local e_acute=$'e\xcc\x81' han_nfd=$'\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xb3\xe1\x86\xaf'
  mkdir -p "$root" "$exp" "$outside"
  _bf_both "$root" "$exp" "notes.txt" "top level"
  _bf_both "$root" "$exp" "Docs/2024/q1/report.txt" "quarterly"
  _bf_both "$root" "$exp" "a/b/c/d/e/f/deep.txt" "deep down"
  _bf_both "$root" "$exp" "한글 폴더/보고서.txt" "한국어 내용"
  _bf_both "$root" "$exp" "caf${e_acute}/menu${e_acute}.txt" "decomposed" "café/menué.txt"
  _bf_both "$root" "$exp" "${han_nfd}/메모.txt" "jamo" "한글/메모.txt"
  _bf_both "$root" "$exp" "odd/a b+c%d.txt" "escapes"
  mkdir -p "$root/media" "$exp/media"
  head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"$root/$(bf_big)"
  ln "$root/$(bf_big)" "$exp/$(bf_big)"
  # Never uploaded:
  : >"$root/empty.txt"
  printf 'outside' >"$outside/secret.txt"
  ln -s "$outside/secret.txt" "$root/link.txt"
  mkdir -p "$root/node_modules/pkg" "$root/Secret" "$root/Docs/secret"
  printf 'js' >"$root/node_modules/pkg/index.js"
  printf 'tmp' >"$root/x.tmp"
  printf 'lock' >"$root/~\$a.docx"
  printf 'plan' >"$root/Secret/plan.txt"
  printf 'plan' >"$root/Docs/secret/plan.txt"
}

bf_config() {  # file, host, root
  cat >"$1" <<JSON
{
  "enabled": true,
  "target_host": "$2",
  "target_share": "$BF_SHARE",
  "target_label": "$BF_LABEL",
  "my_device": "",
  "roots": [
    {
      "id": "$BF_ROOT_ID",
      "name": "$BF_ROOT_NAME",
      "path": "$3",
      "excludes": ["Secret"]
    }
  ]
}
JSON
}

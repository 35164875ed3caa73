# Helpers of the scripts in scripts/ and bench/; sourced from the checkout's root, never run.

# Installs the packages of scripts/packages.txt whose purpose is one of the arguments and that
# are not installed yet. One dpkg-query for all of them, so a run with nothing missing costs
# no apt at all. With SETUP_SAY set, says what it installs, prefixed with it.
apt_ensure() {
  local want=() missing=() p
  mapfile -t want < <(awk -v purposes=" $* " '
    !/^[[:space:]]*(#|$)/ { tag = $1; sub(/:$/, "", tag)
      if (index(purposes, " " tag " ")) for (i = 2; i <= NF; i++) print $i }' scripts/packages.txt)
  ((${#want[@]})) || return 0
  local -A have=()
  # Unknown names make dpkg-query fail; they are simply not installed.
  while read -r p; do have[$p]=1; done < <(
    dpkg-query -W -f='${Status} ${Package}\n' "${want[@]}" 2>/dev/null |
      awk '$1 == "install" && $2 == "ok" && $3 == "installed" { print $4 }' || true)
  for p in "${want[@]}"; do [ -n "${have[$p]:-}" ] || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  [ -z "${SETUP_SAY:-}" ] || echo "$SETUP_SAY: installing ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# A digest of everything the web interface is built from: the files below frontend/ that git
# tracks or would track (so edits not yet committed count, and node_modules and dist do not),
# names and contents. Outside a git checkout, every file but node_modules and dist.
page_inputs_digest() {
  local f
  {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z -c -o --exclude-standard -- frontend
    else
      find frontend \( -path frontend/node_modules -o -path frontend/dist \) -prune -o -type f -print0
    fi
  } | sort -zu | while IFS= read -r -d '' f; do
    # A tracked file deleted in the checkout is listed but gone.
    if [ -f "$f" ]; then printf '%s\0' "$f"; fi
  done | xargs -0 -r sha256sum | sha256sum | cut -d' ' -f1
}

# Builds the web interface into frontend/dist unless it is there and was built from the inputs
# there are now. The digest lives in node_modules, so a fresh npm ci also means a new build.
page_build() {
  local stamp=frontend/node_modules/.yorvi-page-inputs digest
  digest="$(page_inputs_digest)"
  if [ -f frontend/dist/index.html ] && [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ]; then
    return 0
  fi
  rm -f "$stamp"
  (cd frontend && npm run --silent build -- --logLevel warn)
  echo "$digest" > "$stamp"
}

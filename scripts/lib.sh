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

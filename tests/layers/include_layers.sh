#!/usr/bin/env bash
# tests/layers/include_layers.sh SOURCE_DIR
# The folders include downwards only: each product folder may include the folders below it in
# the table, and nothing of the window (app/) is included outside it. A table that only points
# downwards has no cycle, so no two folders include each other.
set -euo pipefail
cd "$1"

declare -A allowed=(
  [base]=""
  [usb]="base"
  [adapter]="usb base"
  [tag]="base"
  [check]="base"
  [dfu]="adapter usb tag base"
  [jobs]="adapter usb tag check dfu base"
  [capture]="dfu adapter usb tag base"
  [sim]="usb base"
  [server]="base"
  [app]="jobs capture dfu check adapter tag usb base resources"
  [cli]="jobs capture dfu check adapter tag usb base"
  [resources]=""
)
folders=(base usb adapter tag check dfu jobs capture sim server app cli resources)
is_folder() { [[ -n "${allowed[$1]+set}" ]]; }

faults=0
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || continue
  while IFS=: read -r file _ line; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$line")
    if [[ "$target" == */* ]]; then
      top=${target%%/*}
      is_folder "$top" || continue
    elif [ -e "$folder/$target" ]; then
      continue
    elif [ -e "base/$target" ]; then
      top=base  # base/ is on every include path
    else
      # A bare name found in another folder of ours reaches across by an include path.
      top=""
      for other in "${folders[@]}"; do
        if [ "$other" != "$folder" ] && [ -e "$other/$target" ]; then top=$other; break; fi
      done
      [ -n "$top" ] || continue  # the system's, Qt's, or generated
    fi
    [ "$top" = "$folder" ] && continue
    if [[ " ${allowed[$folder]} " != *" $top "* ]]; then
      echo "$file: includes $target ($top/ is not below $folder/)"
      faults=$((faults + 1))
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" \
             --include='*.h' --include='*.cpp' || true)
done

if [ "$faults" -ne 0 ]; then
  echo "$faults include(s) against the layers"
  exit 1
fi
echo "every include points downwards"

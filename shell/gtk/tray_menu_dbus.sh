# The shell's tray menu as a panel reads and clicks it over the session bus
# (com.canonical.dbusmenu beside the Ayatana item). Sourced by the as-user
# tests; needs gdbus and python3.

# tray_menu_path: the menu's object path; nothing before the tray is up.
tray_menu_path() {
  gdbus introspect --session --dest glowdeck.control-center --object-path / --recurse 2>/dev/null |
    sed -n 's/^ *node \(\/org\/ayatana\/NotificationItem\/[^ ]*\/Menu\) .*/\1/p' | head -n1
}

# tray_menu_items <path>: one "<id> <label>" line per item, a separator
# named by its type.
tray_menu_items() {
  local layout
  layout=$(gdbus call --session --dest glowdeck.control-center --object-path "$1" \
    --method com.canonical.dbusmenu.GetLayout 0 -- -1 '@as []')
  python3 - "$layout" <<'PY'
import re, sys
for ident, props in re.findall(r"\((\d+), \{([^}]*)\}, @?a?v? ?\[\]\)", sys.argv[1]):
    label = re.search(r"'label': <'([^']*)'>", props)
    kind = re.search(r"'type': <'([^']*)'>", props)
    print(ident, label.group(1) if label else (kind.group(1) if kind else ""))
PY
}

# tray_click <path> <items> <label>: clicks the item so labelled; fails when
# there is none.
tray_click() {
  local id
  id=$(echo "$2" | awk -v want="$3" '{id=$1; $1=""; sub(/^ /, ""); if ($0 == want) print id}')
  [ -n "$id" ] || return 1
  gdbus call --session --dest glowdeck.control-center --object-path "$1" \
    --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}

# tray_property <name>: a property of the tray item (org.kde.StatusNotifierItem)
# as text, such as IconName; nothing before the tray is up.
tray_property() {
  local menu
  menu=$(tray_menu_path)
  [ -n "$menu" ] || return 1
  gdbus call --session --dest glowdeck.control-center --object-path "${menu%/Menu}" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" |
    sed -n "s/^(<'\(.*\)'>,)$/\1/p"
}

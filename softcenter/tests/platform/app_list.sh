#!/bin/sh
# A model of SoftCenter's app list, from the platform's contract: "The app list reads every dbus
# key softcenter_module_<name>_<property> by splitting it on _ and taking the third field as the
# app's name; an app whose properties lack install is dropped." Prints one line per app shown:
#   NAME<TAB>version=V<TAB>title=T<TAB>uninstall-button
dbus list softcenter_module_ | awk '
    {
        eq = index($0, "=")
        key = substr($0, 1, eq - 1)
        value = substr($0, eq + 1)
        n = split(key, part, "_")
        if (n < 4) next
        app = part[3]
        property = part[4]
        for (i = 5; i <= n; i++) property = property "_" part[i]
        props[app, property] = value
        apps[app] = 1
    }
    END {
        for (app in apps) {
            if (!((app, "install") in props)) continue
            printf "%s\tversion=%s\ttitle=%s\tuninstall-button\n", app, props[app, "version"], props[app, "title"]
        }
    }'
